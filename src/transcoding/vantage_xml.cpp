/*
 * Parses XML text into a libxml2 tree, runs XPath queries on it and writes it back as text. A
 * Document owns its tree from construction to destruction, and the nodes handed out by select
 * point into that tree, so they must not outlive it. first_text combines select with node_text.
 * Queries and namespace_uri share the same prefix table, so a prefix means the same in both.
 */
#include "transcoding/vantage_xml.h"

#include "transcoding/vantage_namespaces.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace tsg::transcoding::vantage_xml {

namespace {

std::string parse_error_text() {
  const xmlError* error = xmlGetLastError();
  if (!error || !error->message) return "no document";
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Document::Document(const std::string& text, const std::string& what) {
  // Clears the thread's last error, so the reason given below can't stem from an earlier parse.
  xmlResetLastError();
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "vantage.xml", nullptr, options);
  if (!doc_ || !xmlDocGetRootElement(doc_)) {
    const std::string reason = parse_error_text();
    // The destructor does not run when a constructor throws, so the tree is freed here.
    if (doc_) xmlFreeDoc(doc_);
    doc_ = nullptr;
    throw VantageAnswerError(fmt::format("Vantage answer of {} is not XML: {}", what, reason));
  }
}

Document::~Document() {
  if (doc_) xmlFreeDoc(doc_);
}

xmlNodePtr Document::root() const { return xmlDocGetRootElement(doc_); }

std::vector<xmlNodePtr> Document::select(const std::string& xpath, xmlNodePtr context) const {
  std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> ctx(xmlXPathNewContext(doc_), xmlXPathFreeContext);
  if (!ctx) throw std::runtime_error("no XPath context");
  for (const auto& ns : VANTAGE_NAMESPACES)
    xmlXPathRegisterNs(ctx.get(), reinterpret_cast<const xmlChar*>(ns.prefix),
                       reinterpret_cast<const xmlChar*>(ns.uri));
  // Relative expressions start at this node; one that begins with a slash still starts at the
  // document.
  if (context) ctx->node = context;
  std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx.get()), xmlXPathFreeObject);
  if (!result) throw std::invalid_argument("bad XPath expression: " + xpath);
  std::vector<xmlNodePtr> nodes;
  // An expression that yields a number, string or boolean, such as count(//a), gives an empty
  // list.
  if (result->type == XPATH_NODESET && result->nodesetval)
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
  return nodes;
}

std::optional<std::string> Document::first_text(const std::string& xpath, xmlNodePtr context) const {
  auto nodes = select(xpath, context);
  if (nodes.empty()) return std::nullopt;
  return node_text(nodes.front());
}

std::string Document::serialize(bool pretty) const {
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc_, &buffer, &size, "utf-8", pretty ? 1 : 0);
  std::string out = buffer ? std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size)) : "";
  if (buffer) xmlFree(buffer);
  return out;
}

std::string node_text(xmlNodePtr node) {
  // libxml2 returns an allocated copy, which has to be released with xmlFree once the text is
  // taken over.
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return "";
  std::string out(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return out;
}

std::string namespace_uri(const std::string& prefix) {
  for (const auto& ns : VANTAGE_NAMESPACES)
    if (prefix == ns.prefix) return ns.uri;
  return "";
}

}  // namespace tsg::transcoding::vantage_xml
