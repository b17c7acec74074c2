// Writers of the metadata side files: a metadata view (the cloud's map with
// `metadata_values`, each field {`field_values`: [{`value`, ...}]}) as CSV,
// JSON or XML text, in UTF-8. sidecar_readers.h reads each back.
//
// The map's key order is the order written (fields, keys), so callers pass
// the view as it was parsed (ordered_json). No shared state; any thread may
// call. Throws std::invalid_argument for a view that is not a map (and, for
// XML, keys that are no XML names).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tsg::utils {

// Rows of comma-separated text in the common spreadsheet dialect: a cell is
// put in double quotes only when it holds a comma, a quote, CR or LF (quotes
// inside doubled); a row that is one empty cell is written as ""; every row
// ends with CR LF.
class CsvWriter {
 public:
  void writerow(const std::vector<std::string>& cells);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Row 1: the field names of `metadata_values` in the map's order. Row k + 1:
// each field's k-th `value` ("{value} ({score})" for `_gcvi_tags`), an empty
// cell where the field has no k-th value; rows stop at the first k where no
// field has one. Values that are not text are written as their plain text
// form (3, 0.5, True; null as an empty cell).
void metadata_view_write_to_csv(CsvWriter& csv_writer, const nlohmann::ordered_json& metadata_view);
std::string metadata_view_to_csv(const nlohmann::ordered_json& metadata_view);

// The whole view as one JSON text: no indentation, ", " and ": " between
// items and keys, every character outside printable ASCII escaped as \uXXXX
// (surrogate pairs above U+FFFF), numbers in their shortest exact form
// (1.0, 0.87, 1e-05, 1e+16).
std::string metadata_view_to_json(const nlohmann::ordered_json& metadata_view);
// The same text form for any value.
std::string python_json_dumps(const nlohmann::ordered_json& value);

// The element tree of {"metadata_view": view} (dict2xml), no declaration.
std::string metadata_view_to_xml(const nlohmann::ordered_json& metadata_view);

// A scalar's plain text form as a cell or a "{value}" shows it: text as it
// is, true/false as True/False, null as None, numbers as python_json_dumps.
std::string python_str(const nlohmann::ordered_json& value);

}  // namespace tsg::utils
