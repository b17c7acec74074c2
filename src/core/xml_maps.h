// Two-way conversion between simple XML documents and nested maps (libxml2,
// with network access and entity expansion off). Stateless and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

namespace tsg::utils {

// A document that is not well-formed XML.
class XmlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {root tag: conversion of root}. A namespace on the root's tag is removed
// from every tag. An element with children becomes a map from child tag to
// the child's conversion; a leaf becomes its text (null when empty); a tag
// that repeats becomes a list in document order. Attributes and the text of
// elements with children are ignored. The parser loads no DTD, expands no
// entity and reaches no network; a document whose entities would need that
// keeps them unexpanded (entity references give no text). Key order follows
// the document. Throws XmlParseError.
nlohmann::ordered_json xml2dict(const std::string& xml_text);

// The reverse: for each entry in order, a map value becomes an element filled
// from that map, a list value an element whose children come from each list
// item (each a map), any other value an element with the value's text form
// (strings as they are, true/false as "True"/"False", null as "None", numbers
// in decimal). Tags must be valid XML names (std::invalid_argument). Returns the XML
// text (no declaration) of the element created last at the top level; a
// one-entry map gives the whole document's root element. Throws
// std::invalid_argument for a value that is not a map at the top, or a list
// item that is not a map.
std::string dict2xml(const nlohmann::ordered_json& map);
std::string dict2xml(const nlohmann::json& map);

}  // namespace tsg::utils
