/*
 * Parses JSON text under a nesting limit and reads single fields out of the parsed records. The
 * limit is kept twice: by a parser callback that throws while a document is being built, and by a
 * SAX handler that returns false when the text is only checked. The field readers go through one
 * lookup that turns a missing key, a null and a record that is no object into the same null
 * pointer. Each reader then only decides which kinds of value it converts and what it falls back
 * to.
 */
#include "core/json_fields.h"

#include "core/numbers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tsg::utils {

namespace {

// Thrown from the parser callback to stop at the first level too deep.
struct NestedTooDeep {};

// The value under `key`, or null when absent or when `record` is no object.
template <typename Json>
const Json* field_at(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  // The pointer leads into `record`, so it holds only while the record lives unchanged.
  return &*it;
}

// A string as it is, any other value as its JSON text.
template <typename Json>
std::string any_text(const Json& value) {
  // dump() would keep the quotes and escapes of a string: the value abc would come back as "abc"
  // with its quotes.
  return value.is_string() ? value.template get<std::string>() : value.dump();
}

}  // namespace

namespace {

template <typename Json>
Json parse_outside(std::string_view text, bool allow_exceptions) {
  // The outermost container arrives with depth 0, so the 300th level has depth 299 and passes, and
  // the 301st has depth 300 and throws.
  auto limit = [](int depth, typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= OUTSIDE_JSON_MAX_DEPTH)
      throw NestedTooDeep{};
    // Returning false would only drop the value and let the parser go on, hence the throw above.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit, allow_exceptions);
  } catch (const NestedTooDeep&) {
    // The parser's own no-exceptions mode does not cover what the callback throws, so that case is
    // turned into a discarded value here.
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    // Using the library's own error type lets one handler for parse_error cover both bad syntax
    // and excess depth.
    throw nlohmann::json::parse_error::create(
        101, 0, fmt::format("JSON nested deeper than {} levels", OUTSIDE_JSON_MAX_DEPTH), nullptr);
  }
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text, bool allow_exceptions) {
  return parse_outside<nlohmann::json>(text, allow_exceptions);
}

nlohmann::ordered_json parse_outside_ordered_json(std::string_view text, bool allow_exceptions) {
  return parse_outside<nlohmann::ordered_json>(text, allow_exceptions);
}

namespace {

// A SAX reader that keeps nothing and stops at the first level too deep.
struct DepthCheck {
  using Json = nlohmann::json;
  // Number of containers open at this point of the text.
  int depth = 0;
  std::string reason;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) { return enter(); }
  // Closing a container gives its level back, so siblings do not add up: [[],[]] reaches depth 2,
  // not 3.
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Copied as text, since the exception is only lent for the call.
    reason = e.what();
    return false;
  }
  // Counts the new container first, then tests it: the 301st open level fails. A false return ends
  // the parse without a call to parse_error, so the reason has to be set here.
  bool enter() {
    if (++depth <= OUTSIDE_JSON_MAX_DEPTH) return true;
    reason = fmt::format("JSON nested deeper than {} levels", OUTSIDE_JSON_MAX_DEPTH);
    return false;
  }
};

}  // namespace

bool outside_json_readable(std::string_view text, std::string* reason) {
  DepthCheck check;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &check);
  // On success `reason` is left as the caller had it.
  if (!ok && reason) *reason = check.reason;
  return ok;
}

std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  const nlohmann::json* v = field_at(record, key);
  if (!v) return std::string(fallback);
  if (v->is_string()) return v->get<std::string>();
  // 5 gives "5" and true gives "true"; arrays and objects take the fallback, unlike in
  // any_text_field.
  if (v->is_number() || v->is_boolean()) return v->dump();
  return std::string(fallback);
}

long long integer_field(const nlohmann::json& record, std::string_view key, long long fallback) {
  const nlohmann::json* v = field_at(record, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) return static_cast<long long>(v->get<unsigned long long>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast in range. 3.0 gives 3,
    // while 3.5, NaN and infinity give the fallback.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    return fallback;
  }
  if (v->is_string()) return parse_integer(v->get<std::string>()).value_or(fallback);
  return fallback;
}

bool bool_field(const nlohmann::json& record, std::string_view key, bool fallback) {
  const nlohmann::json* v = field_at(record, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    if (s == "true" || s == "True" || s == "1") return true;
    if (s == "false" || s == "False" || s == "0") return false;
  }
  // Unlisted texts such as "yes" or "TRUE" end here too, so they give the fallback and not false.
  return fallback;
}

nlohmann::json json_field(const nlohmann::json& record, std::string_view key, const nlohmann::json& fallback) {
  const nlohmann::json* v = field_at(record, key);
  return v ? *v : fallback;
}

std::string any_text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  const nlohmann::json* v = field_at(record, key);
  return v ? any_text(*v) : std::string(fallback);
}

std::string any_text_field(const nlohmann::ordered_json& record, std::string_view key, std::string_view fallback) {
  const nlohmann::ordered_json* v = field_at(record, key);
  return v ? any_text(*v) : std::string(fallback);
}

std::optional<std::string> optional_any_text_field(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* v = field_at(record, key);
  if (!v) return std::nullopt;
  return any_text(*v);
}

std::optional<std::string> nonempty_any_text_field(const nlohmann::json& record, std::string_view key) {
  std::string text = any_text_field(record, key);
  // any_text_field falls back to "" here, so one test covers an absent value and an empty string.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string string_field(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  const nlohmann::json* v = field_at(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> optional_string_field(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* v = field_at(record, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace tsg::utils
