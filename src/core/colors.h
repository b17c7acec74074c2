// Colour codes of log lines and the text wrapped in them (when the
// `log_use_colors` setting is on).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tsg {

namespace colors {
inline constexpr const char* GREEN = "\033[32m";
inline constexpr const char* RED = "\033[31m";
inline constexpr const char* BRIGHT_BLUE = "\033[94m";
inline constexpr const char* CYAN = "\033[36m";
inline constexpr const char* RESET = "\033[0m";
}  // namespace colors
// With `use_colors` (default: the `log_use_colors` setting) the codes, the text
// and the reset code; else the text.
std::string color_string(const std::string& text, const std::vector<const char*>& codes,
                         std::optional<bool> use_colors = std::nullopt);

}  // namespace tsg
