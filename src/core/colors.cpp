/*
 * An explicit `use_colors` beats the process-wide Config::USE_COLORS; codes are joined in order,
 * and one reset ends them all.
 */
#include "core/colors.h"

#include "core/config/config.h"

namespace tsg {

std::string color_string(const std::string& text, const std::vector<const char*>& codes,
                         std::optional<bool> use_colors) {
  if (!use_colors.value_or(Config::USE_COLORS)) return text;
  std::string out;
  for (const char* c : codes) out += c;
  return out + text + colors::RESET;
}

}  // namespace tsg
