// Readers of the metadata side files.
#include "media/sidecar_readers.h"

#include "core/logging/logging.h"
#include "core/xml_maps.h"
#include "core/text.h"
#include "core/json_fields.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tsg::utils {

namespace {

using nlohmann::json;

// Rows of a CSV text: comma separated, double quotes around a field that
// holds commas, quotes or line breaks (a doubled quote inside is one quote),
// rows ended by LF or CR LF.
std::vector<std::vector<std::string>> sidecar_readers_csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // row_started tells a blank line from a row whose only field is empty: a line holding just ""
  // sets it and gives one empty field, while a blank line gives a row with no fields.
  bool quoted = false, row_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Looks one ahead: a doubled quote yields one quote and stays inside the quoted part, so
        // "a""b" reads as a"b.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    // A quote opens a quoted part anywhere in a field, and text after the closing quote joins the
    // same field: ab"c,d"e reads as abc,de.
    if (c == '"') {
      quoted = true;
      row_started = true;
    } else if (c == ',') {
      // The field is moved from here, so the clear that follows is needed before it is filled
      // again.
      row.push_back(std::move(field));
      field.clear();
      row_started = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (row_started || !field.empty()) row.push_back(std::move(field));
      rows.push_back(std::move(row));
      row.clear();
      field.clear();
      row_started = false;
    } else {
      field.push_back(c);
      row_started = true;
    }
  }
  // Takes in a last row that has no line end. A quote left open also ends here, with the text read
  // so far as its field.
  if (row_started || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

json sidecar_readers_gcvi_value(const std::string& cell) {
  // The first group is greedy, so the last bracketed number wins: "a (1) b (2)" gives value "a (1)
  // b" and score "2". Text after that bracket is dropped. A score may start with a point (".5")
  // but not end with one.
  static const std::regex scored(R"(^(.*)\s\((\d*\.?[\d]+)\))");
  std::smatch m;
  if (std::regex_search(cell, m, scored)) return {{"value", m[1].str()}, {"score", m[2].str()}};
  return {{"value", cell}, {"score", "1"}};
}

// Keeps only metadata_values and drops the other keys of the view; at() throws when the key is
// missing, which lets the caller try the next reader. The shape of the values is not checked.
json sidecar_readers_read_json(const std::string& text) {
  json doc = parse_outside_json(text);
  if (!doc.is_object()) throw std::runtime_error("not a metadata view");
  return {{"metadata_values", doc.at("metadata_values")}};
}

}  // namespace

json metadata_view_read_from_csv(const std::string& csv_text) {
  if (csv_text.find('\0') != std::string::npos) throw std::runtime_error("line contains NUL");
  if (invalid_utf8_at(csv_text) != std::string::npos) throw std::runtime_error("text is not UTF-8");
  auto rows = sidecar_readers_csv_rows(csv_text);
  if (rows.empty()) throw std::runtime_error("no header row");
  const auto& header = rows.front();
  json values = json::object();
  // Goes column by column, so that the cells of one field are gathered in row order.
  for (std::size_t column = 0; column < header.size(); ++column) {
    const std::string& name = header[column];
    json field_values = json::array();
    for (std::size_t r = 1; r < rows.size(); ++r) {
      // A skipped cell leaves no gap: the cells "a", "", "b" give two values, and "b" moves up to
      // second place.
      if (column >= rows[r].size() || rows[r][column].empty()) continue;
      const std::string& cell = rows[r][column];
      if (name == GCVI_TAGS_FIELD)
        field_values.push_back(sidecar_readers_gcvi_value(cell));
      else
        field_values.push_back({{"value", cell}});
    }
    // When two columns share a name, the later one that has values replaces the earlier.
    if (!field_values.empty()) values[name] = {{"field_values", std::move(field_values)}};
  }
  return {{"metadata_values", std::move(values)}};
}

json metadata_view_read_from_xml(const std::string& xml_body) {
  nlohmann::ordered_json doc = xml2dict(xml_body);
  // Both at() calls throw when their key is missing or the parent is not a map, so a tree with
  // another root fails here.
  const auto& fields = doc.at("metadata_view").at("metadata_values");
  json values = json::object();
  if (fields.is_null()) return {{"metadata_values", values}};
  if (!fields.is_object()) throw std::runtime_error("metadata_values is not a map");
  for (const auto& [name, content] : fields.items()) {
    json field_values = json::array();
    if (content.is_object() && content.contains("field_values") && content["field_values"].is_object() &&
        !content["field_values"].empty()) {
      const auto& children = content["field_values"];
      // Lists under every key mean several values; with any single child among them the field is
      // read as one value.
      bool all_lists = true;
      for (const auto& [key, child] : children.items())
        if (!child.is_array()) all_lists = false;
      if (all_lists) {
        // Several values: the i-th map takes the i-th item of each list.
        std::size_t count = SIZE_MAX;
        // The shortest list sets the count, which keeps child[i] in range. Lists value [a, b] and
        // score [1, 2] give {value a, score 1} and {value b, score 2}. The children are known not
        // to be empty here, so count is always lowered from its start value.
        for (const auto& [key, child] : children.items()) count = std::min(count, child.size());
        for (std::size_t i = 0; i < count; ++i) {
          json one = json::object();
          for (const auto& [key, child] : children.items()) one[key] = json(child[i]);
          field_values.push_back(std::move(one));
        }
      } else {
        json one = json::object();
        for (const auto& [key, child] : children.items()) one[key] = json(child);
        field_values.push_back(std::move(one));
      }
    }
    // Unlike the CSV reader, this keeps a field without values, with an empty list.
    values[name] = {{"field_values", std::move(field_values)}};
  }
  return {{"metadata_values", std::move(values)}};
}

json convert_sidecar_metadata_body_to_json(const std::string& full_file_path) {
  std::string body;
  bool read = false;
  {
    // Binary mode hands the readers the bytes unchanged, line ends included.
    std::ifstream in(full_file_path, std::ios::binary);
    if (in) {
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      read = !in.bad();
    }
  }
  if (read) {
    using Reader = std::function<json(const std::string&)>;
    const std::vector<std::pair<std::string, Reader>> readers = {
        {".json", sidecar_readers_read_json},
        {".csv", metadata_view_read_from_csv},
        {".xml", metadata_view_read_from_xml}};
    const std::string name = lower(full_file_path);
    // Holds pointers into readers, which must therefore stay unchanged until the loop below is
    // done.
    std::vector<const Reader*> order;
    for (const auto& [extension, reader] : readers)
      if (name.size() >= extension.size() && name.compare(name.size() - extension.size(), extension.size(),
                                                           extension) == 0)
        order.push_back(&reader);
    // Adds the rest without repeating the reader chosen by extension: "x.csv" gives CSV, JSON,
    // XML. With no match the first pass fills the empty list and the order stays JSON, CSV, XML.
    for (const auto& entry : readers)
      if (order.empty() || order.front() != &entry.second) order.push_back(&entry.second);
    for (const Reader* reader : order) {
      try {
        return (*reader)(body);
      } catch (const std::exception& e) {
        // A failed reader is only a debug note, since a later one may still succeed; the warning
        // below comes once, after all have failed or the file could not be read.
        metadata_log().debug("{}:sidecar metadata reader failed: {}", full_file_path, e.what());
      }
    }
  }
  metadata_log().warning("Failed to read sidecar metadata \"{}\"", full_file_path);
  return json::object();
}

}  // namespace tsg::utils
