// Whole numbers read from text (configuration values, command-line values,
// header values): the one integer parser of the code base.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tsg::utils {

// The decimal integer that `text` spells as Python's int() reads it: blanks
// (space, tab, CR, LF, FF, VT) around it, an optional sign, digits with single
// underscores between them ("1_000"). Absent for anything else, and for a
// value outside the range of long long.
inline std::optional<long long> parse_integer(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  std::string digits;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') digits += '-';
    i = 1;
  }
  bool last_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < text.size()) {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!last_digit) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace tsg::utils
