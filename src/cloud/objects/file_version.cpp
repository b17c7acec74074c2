#include "cloud/objects/file_version.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "cloud/objects/common.h"
#include "core/files.h"
#include "core/text.h"

namespace tsg::tarnel {

namespace {
using utils::lower;

constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr uint32_t DEPTH_LIMIT = 10'000;

// The text before the suffix and the `version` digits, when `name` ends in
// the suffix pattern.
std::optional<std::pair<std::string, std::string>> match_suffix(const std::string& name, const std::string& suffix) {
  const std::string pattern = "^(?<tsg_root>.*)(?:" + suffix + ")$";
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_DOTALL, &errcode,
                    &erroffset, nullptr),
      pcre2_code_free);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(errcode, buffer, sizeof(buffer));
    throw std::invalid_argument(fmt::format("Invalid version pattern {}: {}", suffix, reinterpret_cast<char*>(buffer)));
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), MATCH_LIMIT);
  pcre2_set_depth_limit(context.get(), DEPTH_LIMIT);
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data.get(),
                       context.get());
  if (rc < 0) return std::nullopt;
  auto group = [&](const char* group_name) -> std::optional<std::string> {
    int n = pcre2_substring_number_from_name(code.get(), reinterpret_cast<PCRE2_SPTR>(group_name));
    if (n < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    if (ov[2 * n] == PCRE2_UNSET) return std::nullopt;
    return name.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
  };
  auto root = group("tsg_root");
  auto version = group("version");
  if (!root || !version) return std::nullopt;
  return std::make_pair(*root, *version);
}
}  // namespace

FileVersion parse_file_version(const std::string& filename, const std::optional<std::string>& asset_versions_suffix) {
  const std::string ext_with_dot = utils::get_file_extension(filename);
  FileVersion out;
  out.name_root = lower(filename.substr(0, filename.size() - ext_with_dot.size()));
  out.extension = lower(ext_with_dot.empty() ? "" : ext_with_dot.substr(1));
  if (!asset_versions_suffix || asset_versions_suffix->empty()) return out;
  auto match = match_suffix(out.name_root, *asset_versions_suffix);
  if (!match) return out;
  try {
    size_t used = 0;
    long long number = std::stoll(match->second, &used);
    if (used != match->second.size()) throw std::invalid_argument(match->second);
    out.version_number = number;
  } catch (const std::exception&) {
    app_log().error("Failed to parse file version number.");
    throw std::out_of_range("Failed to parse file version number: " + match->second);
  }
  out.name_root = match->first;
  return out;
}


}  // namespace tsg::tarnel
