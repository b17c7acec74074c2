// Helpers shared by the units of the configuration (config.cpp, ini.cpp,
// keys.cpp, probes.cpp); not for other modules.
#pragma once

#include "core/text.h"
#include <optional>
#include <string>
#include <vector>

#include "core/logging/logging.h"

namespace tsg::config_detail {

// The logger of the construction: "config".

extern const std::string MAIN_SECTION;     // "main"
extern const std::string DEFAULT_SECTION;  // "DEFAULT"
inline constexpr long long MIB = 1048576;

using utils::lower;
// Without the blanks (space, tab, CR, LF, FF, VT) at both ends.
std::string strip(const std::string& s);
std::string dashed(const std::string& name);       // '_' -> '-'
std::string underscored(const std::string& name);  // '-' -> '_'
// Absent for an empty text.
std::optional<std::string> non_empty(std::optional<std::string> v);
// Raises the configuration error "<dashed key> must be between / at least /
// at most ..." when `value` is out of bounds.
void check_bounds(const std::string& name, long long value, std::optional<long long> min_value,
                  std::optional<long long> max_value);
// The program's path found on PATH, absent when not there.
std::optional<std::string> which(const std::string& program);
// Python's repr of a list of texts: ['a', 'b'].
std::string repr_list(const std::vector<std::string>& items);

// ---- local HTTP probes (probes.cpp) ----
struct HttpAnswer {
  long status = 0;
  std::string body;
};
// Plain GET without proxies or redirects. Absent (with `error` filled) when no
// answer came.
std::optional<HttpAnswer> http_get(const std::string& url, long timeout_seconds, std::string* error);
// A host as it goes into a URL (an IPv6 address in brackets).
std::string host_for_url(const std::string& host);

}  // namespace tsg::config_detail
