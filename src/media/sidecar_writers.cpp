// Writers of the metadata side files.
#include "media/sidecar_writers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/xml_maps.h"
#include "media/sidecar_readers.h"

namespace tsg::utils {

namespace {

using ojson = nlohmann::ordered_json;

// The shortest text that reads back as `d`, laid out as Python's repr does:
// fixed notation for decimal exponents -4..15 (always with a fraction, "1.0"),
// otherwise "<digits>e<sign><two or more digits>".
std::string float_repr(double d) {
  // These have no digits to lay out, so they must leave before the text is split at its exponent.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly; only their
  // layout is changed below. 150.0 becomes "1.5e+02", that is digits "15" and exponent 2.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  // The sign is set aside so that digits holds digits alone and can be counted; negative zero
  // keeps its sign.
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_at = sci.find('e');
  std::string mantissa = sci.substr(0, e_at);
  const int exponent = std::atoi(sci.c_str() + e_at + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    // Pads the exponent to two digits: 0.00001 gives "1e-05".
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
    return out;
  }
  // For 0.00012 the exponent is -4 and the digits are "12": three zeros go after the point.
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  // The number of digits before the decimal point. For 150.0 it is 3, so "15" is padded with one
  // zero to "150.0"; for 12.5 it is 2, and "125" is split into "12.5".
  const auto point = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0') + ".0";
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

// Whole numbers are dumped as they are; only floats need the layout of float_repr.
std::string number_text(const ojson& v) {
  if (v.is_number_float()) return float_repr(v.get<double>());
  return v.dump();
}

// One code point from UTF-8 at `i` (advanced past it). Text held by a parsed
// map is valid UTF-8; a stray byte is taken as itself.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte tells how many bytes follow it.
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the text is not followed, so the loop below never reads past
  // the end.
  if (i + static_cast<std::size_t>(extra) >= s.size()) extra = 0;
  // The shifted mask strips the length bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
  // three following bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = extra == 0 ? b0 : (b0 & (0x3F >> extra));
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + static_cast<std::size_t>(extra);
  return cp;
}

// Writes exactly four hex digits, so unit must fit in 16 bits; larger code points have to be split
// by the caller first.
void append_u_escape(std::string& out, std::uint32_t unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

void append_json_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      // Each continue goes on with the for loop, not the switch, so these characters skip the
      // general path below.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    // 0x7F (DEL) is left out on purpose of the range and is escaped like the other control
    // characters.
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::uint32_t cp = next_code_point(s, i);
    if (cp > 0xFFFF) {
      // U+1F600 leaves v = 0xF600: the upper ten bits give d83d, the lower ten de00.
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// Calls itself for nested items, so the depth of the value is the depth of the recursion. The
// default case takes the number types.
void dump_to(std::string& out, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        dump_to(out, item);
      }
      out.push_back('}');
      return;
    }
    case ojson::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        dump_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case ojson::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case ojson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case ojson::value_t::null:
    case ojson::value_t::discarded: out += "null"; return;
    default: out += number_text(v); return;
  }
}

// The repr of a text inside a list or map's plain form: single quotes unless
// the text holds one and no double quote.
std::string text_repr(const std::string& s) {
  // it's is put in double quotes and needs no escape; a text with both kinds of quote gets single
  // quotes, with its single quotes escaped.
  const bool double_quoted = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char quote = double_quoted ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

// Works in turn with python_str, which sends lists and maps here and gets back only scalars that
// are not text, so the two cannot call each other forever. Text is quoted here but bare at the top
// level: the list ["a", true] gives ['a', True].
std::string repr(const ojson& v) {
  if (v.is_string()) return text_repr(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      out += repr(item);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += text_repr(key) + ": " + repr(item);
    }
    return out + "}";
  }
  return python_str(v);
}

// The result points into field, which must outlive it. A null result stands for a field without a
// list and makes an empty column.
const ojson* field_values_of(const ojson& field) {
  if (!field.is_object()) return nullptr;
  const auto it = field.find("field_values");
  if (it == field.end() || !it->is_array()) return nullptr;
  return &*it;
}

// An item that is not a map counts as the value itself. In a scored column a missing part shows as
// None, so {"value": "car"} gives "car (None)"; elsewhere a null value gives an empty cell.
std::string csv_cell(const ojson& value_map, bool scored) {
  const ojson value = value_map.is_object() ? value_map.value("value", ojson()) : value_map;
  if (scored) {
    const ojson score = value_map.is_object() ? value_map.value("score", ojson()) : ojson();
    return python_str(value) + " (" + python_str(score) + ")";
  }
  return value.is_null() ? std::string() : python_str(value);
}

}  // namespace

std::string python_str(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number()) return number_text(value);
  return repr(value);
}

std::string python_json_dumps(const ojson& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

void CsvWriter::writerow(const std::vector<std::string>& cells) {
  // A bare line end would read back as a row with no cells, so a lone empty cell is written as a
  // quoted one. A row without cells is just the line end.
  if (cells.size() == 1 && cells[0].empty()) {
    text_ += "\"\"\r\n";
    return;
  }
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) text_.push_back(',');
    first = false;
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
      text_ += cell;
      continue;
    }
    text_.push_back('"');
    for (char c : cell) {
      if (c == '"') text_.push_back('"');
      text_.push_back(c);
    }
    text_.push_back('"');
  }
  text_ += "\r\n";
}

void metadata_view_write_to_csv(CsvWriter& csv_writer, const ojson& metadata_view) {
  if (!metadata_view.is_object()) throw std::invalid_argument("A metadata view must be a map");
  const auto it = metadata_view.find("metadata_values");
  // The columns below keep pointers into this map, so it must live until the last row is written.
  // A view without a map of values gives an empty header row and nothing more.
  const ojson values = it != metadata_view.end() && it->is_object() ? *it : ojson::object();
  std::vector<std::string> header;
  std::vector<std::pair<const ojson*, bool>> columns;  // (field values, scored)
  for (const auto& [name, field] : values.items()) {
    header.push_back(name);
    columns.emplace_back(field_values_of(field), name == GCVI_TAGS_FIELD);
  }
  csv_writer.writerow(header);
  for (std::size_t k = 0;; ++k) {
    std::vector<std::string> row;
    bool any = false;
    for (const auto& [list, scored] : columns) {
      if (list && k < list->size()) {
        row.push_back(csv_cell((*list)[k], scored));
        any = true;
      } else {
        // Holds the place of a field that has run out, so that later cells stay under their own
        // names.
        row.emplace_back();
      }
    }
    // Counts positions, not content: a row whose values are all null is still written, and the
    // loop ends one past the longest list.
    if (!any) break;
    csv_writer.writerow(row);
  }
}

std::string metadata_view_to_csv(const ojson& metadata_view) {
  CsvWriter writer;
  metadata_view_write_to_csv(writer, metadata_view);
  return writer.text();
}

// Writes every key of the view, where the CSV form takes only metadata_values.
std::string metadata_view_to_json(const ojson& metadata_view) {
  if (!metadata_view.is_object()) throw std::invalid_argument("A metadata view must be a map");
  return python_json_dumps(metadata_view);
}

std::string metadata_view_to_xml(const ojson& metadata_view) {
  if (!metadata_view.is_object()) throw std::invalid_argument("A metadata view must be a map");
  ojson root = ojson::object();
  // Gives the tree the single root that metadata_view_read_from_xml looks for.
  root["metadata_view"] = metadata_view;
  return dict2xml(root);
}

}  // namespace tsg::utils
