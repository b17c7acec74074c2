// Data extraction in a child process with a time-out (XMP and EXIF readers).
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/child_entry.h"
#include "media/media_info_internal.h"
#include "media/metadata.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include "core/text.h"

namespace tsg::utils {

namespace {

// Runs a named extractor in a child process and hands its JSON value back under a time limit. The
// registry maps names to extractors behind one mutex; the parent sends just the name, the source
// and the arguments, and the child looks the name up in its own registry. An extractor must
// therefore be registered in the child as well, before the entry function runs. The parent waits
// for the answer or the end of the pipe, then reaps the child, or kills it at the deadline.
std::mutex& extractors_mutex() {
  static std::mutex m;
  return m;
}
// The map is built on the first call, so registrations made during static initialization in other
// files work in whatever order they run. Hold extractors_mutex while using the reference.
std::map<std::string, DataExtractor>& extractors() {
  static std::map<std::string, DataExtractor> registry;
  return registry;
}

// Gives back a copy, so the extractor runs without the lock and a later registration under the
// same name does not disturb it.
std::optional<DataExtractor> find_extractor(const std::string& name) {
  std::lock_guard<std::mutex> lock(extractors_mutex());
  auto it = extractors().find(name);
  if (it == extractors().end()) return std::nullopt;
  return it->second;
}

using utils::monotonic_seconds;

// Child entry: runs the extractor "func" on "source" with "args" and answers
// {"result": value}. An error (or an unknown name) answers nothing and fails.
int extract_data_entry(const nlohmann::json& start_data) {
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = start_data.value("result_fd", -1);
  const std::string func = start_data.value("func", "");
  const std::string source = start_data.value("source", "");
  auto extractor = find_extractor(func);
  if (!extractor) {
    utils_metadata_log().error("no data extractor named {}", func);
    // Closing without writing ends the pipe, which the parent reads as "ended, no answer" and does
    // not wait out the time-out.
    if (fd >= 0) ::close(fd);
    return 1;
  }
  nlohmann::json result;
  try {
    result = (*extractor)(source, start_data.value("args", nlohmann::json::object()));
  } catch (const std::exception& e) {
    utils_metadata_log().error("data extraction {} failed for {}: {}", func, source_for_log(source), e.what());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  return send_child_result(fd, nlohmann::json{{"result", std::move(result)}}) ? 0 : 1;
}

// The constant exists for its initializer, which registers the entry during static initialization.
const bool g_extract_data_registered = register_child_entry(EXTRACT_DATA_CHILD_ENTRY, extract_data_entry);
}  // namespace

// A second registration under the same name replaces the first.
bool register_data_extractor(const std::string& name, DataExtractor extractor) {
  std::lock_guard<std::mutex> lock(extractors_mutex());
  extractors()[name] = std::move(extractor);
  return true;
}

std::pair<std::optional<nlohmann::json>, std::string> extract_data_with_timeout(const std::string& source,
                                                                                const std::string& func,
                                                                                std::optional<double> timeout,
                                                                                const nlohmann::json& args) {
  const std::string shown = source_for_log(source);
  // Zero means "do not extract", not "no limit"; an absent time-out takes the configured value, or
  // 60 seconds.
  if (timeout && *timeout == 0) {
    utils_metadata_log().debug("{}:Timeout set to 0. Skip", shown);
    return {std::nullopt, ""};
  }
  const double limit = timeout ? *timeout : static_cast<double>(Config::EXTRACT_MEDIAINFO_TIMEOUT.value_or(60));
  utils_metadata_log().info("extracting data for {}", shown);
  std::unique_ptr<ResultChild> child;
  try {
    child = std::make_unique<ResultChild>(EXTRACT_DATA_CHILD_ENTRY,
                                          nlohmann::json{{"func", func}, {"source", source}, {"args", args}},
                                          "data_extraction");
  } catch (const std::exception& e) {
    utils_metadata_log().error("Failed to start data extraction for {}: {}", shown, e.what());
    return {std::nullopt, ""};
  }
  const double deadline = monotonic_seconds() + limit;
  // Waits in slices of at most a second: a limit of 2.5 gives waits of up to 1, 1 and about 0.5
  // seconds.
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0 || child->wait(std::min(1.0, left))) break;
  }
  CustomProcess& process = child->process();
  std::optional<nlohmann::json> result;
  if (child->ended() && child->answer()) {
    const auto& answer = *child->answer();
    // A null value counts as no result, so the caller cannot tell it from a failed extractor.
    if (auto it = answer.find("result"); it != answer.end() && !it->is_null()) result = *it;
  }
  if (result || child->ended()) {
    // The answer (or the end of the pipe) is in: the child is about to exit.
    // Reap it; one that lingers is stopped, and the answer is kept.
    child->close();
    process.join_or_stop(1, 1, 10);
    return {std::move(result), ""};
  }
  // No answer within the time-out and the child still holds the pipe.
  utils_metadata_log().info("kill data extraction by timeout");
  try {
    process.kill();
    // The throw lands in the catch below; the caller gets the time-out text either way.
    if (!process.join(10)) throw std::runtime_error("still running after SIGKILL");
    utils_metadata_log().info("successfully killed data extraction process");
  } catch (const std::exception& e) {
    utils_metadata_log().error("failed to kill data extraction process: {}", e.what());
  }
  child->close();
  return {std::nullopt, "Metadata extraction failed with timeout"};
}

}  // namespace tsg::utils
