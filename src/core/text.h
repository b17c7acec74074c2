// Small text and clock helpers shared by many source files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tsg::utils {

// ASCII case mapping; bytes outside A-Z / a-z are left as they are.
inline std::string lower(std::string_view view) {
  std::string text(view);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}
// Appends code point `cp` to `out` as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline std::string upper(std::string_view view) {
  std::string text(view);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The first `n` bytes of `text` (all of it when shorter).
inline std::string cut(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(0, n) : text; }

// "?, ?, ?" for an SQL IN list of `n` values.
inline std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Length of the well-formed UTF-8 sequence at `i` (1 to 4), or 0 when the
// bytes there are not one; `*good` (when given) receives the length of the
// longest well-formed start of a sequence there (at least 1). Overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t* good = nullptr) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (good) *good = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    if (good) *good = k + 1;
  }
  return n;
}

// Position of the first byte that breaks UTF-8, or npos.
inline std::size_t invalid_utf8_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string::npos;
}

// Outside text (file names, tool output, embedded metadata) made fit for JSON:
// each ill-formed part of a sequence becomes U+FFFD; valid text is unchanged.
inline std::string to_valid_utf8(std::string_view s) {
  if (invalid_utf8_at(s) == std::string::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t good = 1;
    const std::size_t n = utf8_sequence_at(s, i, &good);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += good;
    }
  }
  return out;
}

// Seconds on the steady clock.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The message of a caught exception; "unknown error" when it is no std::exception.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// root + "_" + random UUID4 (36 characters) + extension: "clip.mov" gives
// "clip_<uuid>.mov".
std::string pad_name_with_random_id(const std::string& name);

// The first `max_chars` characters (UTF-8 code points) of `text`, the whole
// text when it is not longer. A cut never splits a character, so a valid
// UTF-8 text stays valid: texts with a length limit in the cloud (the start
// report's fields) are cut with it.
std::string cut_to_chars(const std::string& text, std::size_t max_chars);

}  // namespace tsg::utils
