// JSON that comes from outside the process (cloud and peer answers, sidecar
// files, the output of outside programs): a parser with a nesting limit, and
// readers of record fields that take a null value as an absent one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tsg::utils {

// Deepest nesting of arrays and objects accepted in outside JSON. Deeper
// documents would exhaust the stack in the recursive copy and dump.
inline constexpr int OUTSIDE_JSON_MAX_DEPTH = 300;

// Parses outside JSON. A document nested deeper than OUTSIDE_JSON_MAX_DEPTH
// is refused like bad syntax: nlohmann::json::parse_error, or with
// `allow_exceptions` false a discarded value (is_discarded()).
nlohmann::json parse_outside_json(std::string_view text, bool allow_exceptions = true);
// The same, keeping the order of object keys.
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text, bool allow_exceptions = true);

// Whether `text` parses as outside JSON, checked without building the
// document; `reason` (when given) receives why not.
bool outside_json_readable(std::string_view text, std::string* reason = nullptr);

// Fields of an outside record. A key that is absent, or present with null, or
// a record that is not an object, gives the fallback; so does a value of a
// kind the reader does not take.
// Text: strings as they are, numbers and booleans as their JSON text.
std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback = "");
// Integers: integer numbers, floating numbers without a fraction, and texts
// of a decimal integer.
long long integer_field(const nlohmann::json& record, std::string_view key, long long fallback = 0);
// Booleans: true/false, numbers (non-zero is true), and the texts "true",
// "True", "1", "false", "False", "0".
bool bool_field(const nlohmann::json& record, std::string_view key, bool fallback = false);
// An id: text as for text_field, "" when absent.
inline std::string id_field(const nlohmann::json& record, std::string_view key = "id") {
  return text_field(record, key, "");
}
// Any value; the fallback for absent or null.
nlohmann::json json_field(const nlohmann::json& record, std::string_view key, const nlohmann::json& fallback);

// Text of a value of any kind: strings as they are, every other value
// (numbers, booleans, arrays, objects) as its JSON text. Absent, null, or a
// record that is not an object gives the fallback.
std::string any_text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback = "");
std::string any_text_field(const nlohmann::ordered_json& record, std::string_view key,
                           std::string_view fallback = "");
// As any_text_field, with std::nullopt for absent, null, or a record that is
// not an object. An empty string stays "".
std::optional<std::string> optional_any_text_field(const nlohmann::json& record, std::string_view key);
// As any_text_field, with std::nullopt wherever that gives "": absent, null,
// a record that is not an object, or an empty string.
std::optional<std::string> nonempty_any_text_field(const nlohmann::json& record, std::string_view key);
// Strings only: a value of any other kind (numbers and booleans too), absent,
// null, or a record that is not an object gives the fallback.
std::string string_field(const nlohmann::json& record, std::string_view key, std::string_view fallback = "");
// As string_field, with std::nullopt for anything but a string.
std::optional<std::string> optional_string_field(const nlohmann::json& record, std::string_view key);

}  // namespace tsg::utils
