// Reading and editing the XML answers of the Vantage REST interface
// (libxml2; no network, no DTD, no entity expansion). XPath queries have the
// prefixes of VANTAGE_NAMESPACES bound. Used by the Vantage transcoder only;
// one document belongs to one thread.
#pragma once

#include "transcoding/errors.h"

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

namespace tsg::transcoding::vantage_xml {

// An answer that is not XML, or lacks what the gateway needs. Its text names
// the call ("Vantage answer of <what> is not XML: ...").
class VantageAnswerError : public TranscoderError {
 public:
  using TranscoderError::TranscoderError;
};

class Document {
 public:
  // Parses `text`; throws VantageAnswerError naming `what` when it is not XML.
  Document(const std::string& text, const std::string& what);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  xmlNodePtr root() const;
  // The nodes that `xpath` selects (relative to `context`, the document
  // when null), in document order; an expression that does not compile
  // throws std::invalid_argument.
  std::vector<xmlNodePtr> select(const std::string& xpath, xmlNodePtr context = nullptr) const;
  // The text of the first selected node; absent when none.
  std::optional<std::string> first_text(const std::string& xpath, xmlNodePtr context = nullptr) const;
  // The document as text (with its declaration); `pretty` indents it.
  std::string serialize(bool pretty = false) const;

 private:
  xmlDocPtr doc_ = nullptr;
};

// The whole text content of a node.
std::string node_text(xmlNodePtr node);
// The namespace URI bound to a prefix of VANTAGE_NAMESPACES ("" when unknown).
std::string namespace_uri(const std::string& prefix);

}  // namespace tsg::transcoding::vantage_xml
