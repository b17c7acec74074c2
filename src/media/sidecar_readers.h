// Readers of the metadata side files (CSV, JSON and XML exports of a metadata
// view) that turn a scanned side file back into metadata values.
//
// Each reader gives a map with the one key `metadata_values`: for each field
// name a map {`field_values`: [value maps]}, each value map holding `value`
// (and, for the field `_gcvi_tags`, `score`), all as text.
//
// The single readers throw (std::exception subclasses) when the text is not
// of their kind; convert_sidecar_metadata_body_to_json never throws and gives
// an empty map when no reader could read the file. No shared state; any
// thread may call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tsg::utils {

// The field whose values carry a score.
inline constexpr const char* GCVI_TAGS_FIELD = "_gcvi_tags";

// A CSV side file: the first row names the fields, each later row holds the
// next value of each field (empty cells and short rows are skipped). A
// `_gcvi_tags` cell "car (0.87)" reads as value "car", score "0.87"; a cell
// without a score in brackets gets score "1". Fields without values are left
// out. Throws std::runtime_error for text that is empty, holds a NUL byte or
// is not UTF-8.
nlohmann::json metadata_view_read_from_csv(const std::string& csv_text);

// An XML side file (root `metadata_view`, then `metadata_values`): each field
// gets its `field_values` list; several values of a field read back as one
// map per position. Throws XmlParseError for text that is not XML and
// std::exception subclasses for a tree of another shape.
nlohmann::json metadata_view_read_from_xml(const std::string& xml_body);

// The file at `full_file_path` read by the reader of its lower-case extension
// (".json", ".csv", ".xml") first, then by the others in the order JSON, CSV,
// XML; the first that succeeds gives the result. When none does (or the file
// cannot be read), logs the warning "Failed to read sidecar metadata "<path>""
// and gives an empty map.
nlohmann::json convert_sidecar_metadata_body_to_json(const std::string& full_file_path);

}  // namespace tsg::utils
