// Two-way conversion between simple XML documents and nested maps.
#include "core/xml_maps.h"

#include <nlohmann/json.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <memory>

namespace tsg::utils {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

std::string to_s(const xmlChar* c) { return c ? reinterpret_cast<const char*>(c) : ""; }

// Gives the key for an element: the bare name when it has no namespace or shares the root's, else
// the namespace URI in braces before the name, as in "{urn:b}item". URIs are compared, not
// prefixes, so two prefixes bound to one URI give the same key.
std::string tag_of(const xmlNode* node, const xmlNs* stripped_ns) {
  std::string name = to_s(node->name);
  if (!node->ns || !node->ns->href) return name;
  if (stripped_ns && xmlStrEqual(node->ns->href, stripped_ns->href)) return name;
  return "{" + to_s(node->ns->href) + "}" + name;
}

// Chooses between map and leaf in convert. Comments do not count, so an element holding just a
// comment is still a leaf.
bool has_element_children(const xmlNode* node) {
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

// The element's own text: text and CDATA children only, so an entity
// reference left unexpanded contributes nothing.
nlohmann::ordered_json leaf_text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) text += to_s(c->content);
  if (text.empty()) return nullptr;
  return text;
}

// Converts the children of node, not node itself; the caller stores the result under the node's
// own tag. The depth limit bounds the recursion, so deep nesting ends in an exception and not in
// an exhausted stack.
nlohmann::ordered_json convert(const xmlNode* node, const xmlNs* stripped_ns, int depth) {
  if (depth > 256) throw XmlParseError("XML document nested too deeply");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string tag = tag_of(c, stripped_ns);
    nlohmann::ordered_json value = has_element_children(c) ? convert(c, stripped_ns, depth + 1) : leaf_text(c);
    auto it = out.find(tag);
    if (it == out.end()) {
      out[tag] = std::move(value);
    } else if (it->is_array()) {  // a conversion is never a list itself: this is a repeat list
      it->push_back(std::move(value));
    } else {
      // Second sight of a tag: the value stored first moves into a new list, followed by this one.
      // Three a elements holding 1, 2 and 3 go from "1" to ["1", "2"] and then, through the branch
      // above, to ["1", "2", "3"].
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      list.push_back(std::move(*it));
      list.push_back(std::move(value));
      *it = std::move(list);
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json xml2dict(const std::string& xml_text) {
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw XmlParseError("Cannot create an XML parser");
  // No network, no DTD loading, no entity substitution; errors are collected
  // here instead of being printed.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml_text.data(), static_cast<int>(xml_text.size()), nullptr, nullptr,
                               options));
  if (!doc || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err && err->message ? err->message : "not well-formed";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw XmlParseError(fmt::format("Invalid XML: {}", msg));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) throw XmlParseError("Invalid XML: no root element");
  // This pointer belongs to doc, so it is good only while doc lives. A root without a namespace
  // gives null, and then namespaced children keep their braces.
  const xmlNs* stripped = root->ns && root->ns->href ? root->ns : nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[tag_of(root, stripped)] = convert(root, stripped, 0);
  return out;
}

namespace {

// Python's str() of a JSON scalar.
std::string text_form(const nlohmann::ordered_json& v) {
  // Strings are taken first because dump() would put quotes around them.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// Checks the name before it allocates, so a bad tag leaves nothing to free. The element goes under
// parent, or becomes the root if the document has none; a later top-level element stays detached,
// and build must note it.
xmlNode* new_element(xmlDoc* doc, xmlNode* parent, const std::string& tag) {
  if (xmlValidateName(reinterpret_cast<const xmlChar*>(tag.c_str()), 0) != 0)
    throw std::invalid_argument(fmt::format("\"{}\" is not a valid XML element name", tag));
  xmlNode* el = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(tag.c_str()), nullptr);
  if (!el) throw std::bad_alloc();
  if (parent)
    xmlAddChild(parent, el);
  else if (!xmlDocGetRootElement(doc))
    xmlDocSetRootElement(doc, el);
  return el;
}

// Fills `parent` (or makes top-level elements) from `map`; returns the
// element made last at this level (null for an empty map).
xmlNode* build(xmlDoc* doc, const nlohmann::ordered_json& map, xmlNode* parent, std::vector<xmlNode*>& loose,
               int depth) {
  if (!map.is_object()) throw std::invalid_argument("dict2xml needs a map");
  if (depth > 256) throw std::invalid_argument("dict2xml: map nested too deeply");
  xmlNode* last = nullptr;
  for (const auto& [key, value] : map.items()) {
    xmlNode* el = new_element(doc, parent, key);
    // xmlFreeDoc does not reach a detached element, so it is listed here for dict2xml to free.
    if (!parent && xmlDocGetRootElement(doc) != el) loose.push_back(el);
    if (value.is_object()) {
      build(doc, value, el, loose, depth + 1);
    } else if (value.is_array()) {
      // Items share one element: under key a, the list [{"x": 1}, {"y": 2}] gives a single a with
      // children x and y. An empty list leaves the element empty.
      for (const auto& item : value) {
        if (!item.is_object()) throw std::invalid_argument("dict2xml: list items must be maps");
        build(doc, item, el, loose, depth + 1);
      }
    } else {
      std::string text = text_form(value);
      // Takes raw text: an ampersand or angle bracket in the value is escaped later, when the node
      // is dumped.
      xmlNodeAddContentLen(el, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
    }
    last = el;
  }
  return last;
}

}  // namespace

std::string dict2xml(const nlohmann::ordered_json& map) {
  DocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  std::vector<xmlNode*> loose;  // top-level elements beyond the first: freed with the document below
  std::string out;
  try {
    xmlNode* last = build(doc.get(), map, nullptr, loose, 0);
    if (!last) throw std::invalid_argument("dict2xml needs a non-empty map");
    xmlBuffer* buf = xmlBufferCreate();
    xmlNodeDump(buf, doc.get(), last, 0, 0);
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
  } catch (...) {
    // Detached elements must go before doc is destroyed, since xmlFreeNode looks into the node's
    // document.
    for (xmlNode* n : loose) xmlFreeNode(n);
    throw;
  }
  for (xmlNode* n : loose) xmlFreeNode(n);
  return out;
}

// nlohmann::json keeps keys sorted, so here the last top-level element is the last in key order,
// not in insertion order.
std::string dict2xml(const nlohmann::json& map) { return dict2xml(nlohmann::ordered_json(map)); }

}  // namespace tsg::utils
