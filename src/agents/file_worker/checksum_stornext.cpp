/*
 * Asks the StorNext web service about one file and turns the JSON answer into a small record of
 * checksum and copy locations. The request is built from the configured base URL and optional
 * credentials, then sent, and the answer is checked layer by layer before a field is read.
 * Unusable answers give an absent result, while transport failures are thrown again with a text
 * built from the endpoint alone.
 */
#include "agents/file_worker/checksum_stornext.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/http.h"
#include "core/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tsg::agent {

namespace {

// Trailing slashes are removed first, so a configured base with or without them gives the same
// single separator.
std::string join_url(std::string base, const std::string& tail) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + tail;
}
}  // namespace

std::optional<StorNextFileInfo> get_stornext_file_info(const std::string& path, const Config& config,
                                                       long timeout_seconds) {
  // No configured URL means the source is not in use: the result is absent and no request is sent.
  if (!config.stornext_url || config.stornext_url->empty()) return std::nullopt;
  const std::string endpoint = join_url(*config.stornext_url, "sws/v2/file/fsfileinfo");
  std::string query = "checksum=true&format=json&file=" + utils::url_encode(path);
  // Each credential is added on its own when configured. Encoding keeps characters such as "&" in
  // a password or path from splitting the query.
  if (config.stornext_username) query += "&username=" + utils::url_encode(*config.stornext_username);
  if (config.stornext_password) query += "&password=" + utils::url_encode(*config.stornext_password);

  utils::HttpRequest request;
  request.method = "GET";
  request.url = endpoint + "?" + query;
  request.timeout_seconds = timeout_seconds;
  request.verify_tls = config.stornext_verify_cert;
  request.headers.emplace_back("User-Agent", utils::user_agent());
  utils::HttpResponse response;
  try {
    response = utils::perform(request);
  } catch (const utils::HttpTimeoutError& e) {
    // The transport's text may carry the URL: only the query-free one leaves here.
    throw utils::HttpTimeoutError(fmt::format("StorNext request timed out: GET {}", endpoint));
  } catch (const utils::HttpConnectionError& e) {
    // Keeps the connect_failed flag of the caught error, so callers can still tell a failed
    // connect from a connection lost later.
    throw utils::HttpConnectionError(fmt::format("StorNext connection failed: GET {}", endpoint), e.connect_failed);
  } catch (const utils::HttpError& e) {
    // The general type is caught last, after the time-out and connection errors that have their
    // own text and type.
    throw utils::HttpError(fmt::format("StorNext request failed: GET {}", endpoint));
  }
  if (response.status >= 400) {
    file_worker_log().error("Failed to communicate with StorNext: {} GET {}", response.status, endpoint);
    return std::nullopt;
  }

  nlohmann::json body = utils::parse_outside_json(response.body, false);
  if (body.is_discarded() || !body.is_object()) {
    file_worker_log().warning("StorNext answered without JSON for \"{}\"", path);
    return std::nullopt;
  }
  auto infos = body.find("fileInfos");
  // The first entry is touched only once the list is known to be a non-empty array, and it must be
  // an object itself.
  if (infos == body.end() || !infos->is_array() || infos->empty() || !(*infos)[0].is_object()) return std::nullopt;
  const nlohmann::json& first = (*infos)[0];

  StorNextFileInfo info;
  if (auto it = first.find("fileName"); it != first.end() && it->is_string()) info.path = it->get<std::string>();
  if (auto it = first.find("location"); it != first.end() && it->is_string()) {
    const std::string location = it->get<std::string>();
    // The location is searched as text, so a value naming both places sets both flags. Without a
    // location string both stay false.
    info.on_disk = location.find("DISK") != std::string::npos;
    info.on_archive = location.find("ARCHIVE") != std::string::npos;
  }
  std::vector<std::string> values;
  if (auto it = first.find("checksums"); it != first.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      auto value = entry.find("checksumValue");
      if (value != entry.end() && value->is_string() && !value->get<std::string>().empty())
        values.push_back(value->get<std::string>());
    }
  }
  if (!values.empty()) {
    // Two entries "a1" and "a1" give the checksum "a1"; "a1" and "b2" leave it absent, with a
    // warning. The record is returned in both cases, as its location flags are still of use.
    bool agree = std::all_of(values.begin(), values.end(), [&](const std::string& v) { return v == values[0]; });
    if (agree)
      info.checksum = values[0];
    else
      file_worker_log().warning("Found multiple checksums for file {}: {}", path, fmt::join(values, ", "));
  }
  return info;
}

}  // namespace tsg::agent
