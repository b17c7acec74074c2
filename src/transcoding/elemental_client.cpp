/*
 * Builds requests to the Elemental server, signs and sends them, and turns the XML or JSON answers
 * into plain strings, pairs and JSON arrays. Public calls fill a `Call`, which `send` turns into
 * an HTTP request; apart from the connectivity test they go through `checked`, so error statuses
 * have already thrown before a body is parsed. The signature covers `signed_path`, not the path
 * actually requested, so both must be kept in step when an endpoint changes. Parsed documents are
 * owned by `EcDoc`, and the node pointers taken from them are borrowed and end with it.
 */
#include "transcoding/elemental_client.h"

#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace tsg::utils {

namespace {

const logging::Logger& ec_log() {
  static const auto& logger = logging::get_logger("elemental");
  return logger;
}

constexpr const char* EC_XML_TYPE = "application/xml";
constexpr const char* EC_JSON_TYPE = "application/json";

// ---- XML -------------------------------------------------------------------------------

struct EcDocFree {
  // libxml2 allocates the tree in C, so the default `delete` of unique_ptr must not be used on it;
  // freeing the document also frees every node attached to it.
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using EcDoc = std::unique_ptr<xmlDoc, EcDocFree>;

// Parsed without network, DTD loading or entity expansion.
EcDoc ec_parse_xml(const std::string& text, const char* what) {
  // The NOERROR and NOWARNING options keep libxml2 from printing parse messages itself; the caller
  // learns of a bad answer through the exception below.
  xmlDoc* doc = text.empty() ? nullptr
                             : xmlReadMemory(text.data(), static_cast<int>(text.size()), "elemental.xml", nullptr,
                                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Callers use the root element without a null check, so a document without one is refused here
  // too. It is not yet owned by an EcDoc at this point and has to be freed by hand before the
  // throw.
  if (!doc || !xmlDocGetRootElement(doc)) {
    if (doc) xmlFreeDoc(doc);
    throw ElementalResponseError(fmt::format("Elemental server answered {} that is not XML", what));
  }
  return EcDoc(doc);
}

// Accepts null and non-element nodes (answering false), so callers can pass any sibling, including
// the whitespace text nodes between elements. Only the local name is compared; a namespace plays
// no part.
bool ec_named(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Looks at direct children only. A null node gives an empty list, and the pointers stay valid only
// while the owning document lives.
std::vector<const xmlNode*> ec_children(const xmlNode* node, const char* name) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
    if (ec_named(c, name)) out.push_back(c);
  return out;
}

// xmlNodeGetContent joins the text of all descendants into a newly allocated buffer, which is
// copied and then released with xmlFree.
std::string ec_text_of(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  if (content) xmlFree(content);
  return out;
}

// The texts of the elements at `path` (child names) below `node`, in document order.
void ec_collect(const xmlNode* node, const std::vector<const char*>& path, size_t depth, std::vector<std::string>& out) {
  // `depth` counts the names already matched. With the path {"output_group", "output",
  // "full_uri"}, depth 3 means `node` is itself a `full_uri`, and its text is taken. A branch that
  // lacks one of the names adds nothing, while an empty final element adds an empty string.
  if (depth == path.size()) {
    out.push_back(ec_text_of(node));
    return;
  }
  for (const xmlNode* c : ec_children(node, path[depth])) ec_collect(c, path, depth + 1, out);
}

std::string ec_trim(std::string s) {
  const char* ws = " \t\r\n";
  // For a string of blanks only, find_first_not_of gives npos and this erase empties the string;
  // the search from the end then finds nothing either, and the result is "".
  s.erase(0, s.find_first_not_of(ws));
  auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::string ec_strip_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int ec_order_setting(const nlohmann::json& settings, const char* key, int fallback) {
  long long value = integer_field(settings, key, fallback);
  // The range is checked on the long long, before narrowing, so an oversized number is rejected
  // instead of wrapping into a valid-looking int. The limits 1 and 1000 are themselves accepted.
  if (value < 1 || value > 1000)
    throw std::invalid_argument(fmt::format("Elemental setting `{}` must be a positive order", key));
  return static_cast<int>(value);
}

}  // namespace

// The base class is initialised first and formats its text from `url_`, so moving the strings into
// the members afterwards is harmless. A 404 gives a text that starts "404 Not Found for url:".
ElementalStatusError::ElementalStatusError(int status, std::string url_, std::string body_)
    : std::runtime_error(fmt::format("{} {} for url: {}", status, reason_phrase(status), url_)),
      status_code(status),
      url(std::move(url_)),
      body(std::move(body_)) {}

ElementalServer ElementalServer::from_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("Elemental server settings missing");
  ElementalServer s;
  s.settings = settings;
  // Request paths begin with "/", so trailing slashes are dropped to avoid a double one when the
  // two are joined. A value made of slashes only becomes empty and is refused as missing on the
  // next line.
  s.base_url = ec_strip_trailing_slash(text_field(settings, "base_url"));
  if (s.base_url.empty()) throw std::invalid_argument("Elemental setting `base_url` missing");
  // Presence is tested apart from content: an absent or null key is an error, but an empty string
  // passes and later makes create_elemental_auth_token return no headers, which leaves the
  // requests unsigned.
  for (const char* key : {"username", "api_key"})
    if (!settings.contains(key) || settings[key].is_null())
      throw std::invalid_argument(fmt::format("Elemental setting `{}` missing", key));
  s.username = text_field(settings, "username");
  s.api_key = text_field(settings, "api_key");
  s.mount_point = text_field(settings, "mount_point");
  s.profile = text_field(settings, "profile");
  s.proxy_output_group_order = ec_order_setting(settings, "proxy_output_group_order", 1);
  s.keyframe_output_group_order = ec_order_setting(settings, "keyframe_output_group_order", 2);
  s.keyframe_map_output_group_order = ec_order_setting(settings, "keyframe_map_output_group_order", 3);
  s.remove_uploaded_transcode_files = bool_field(settings, "remove_uploaded_transcode_files", true);
  return s;
}

HttpHeaders create_elemental_auth_token(const std::string& path, const std::string& user, const std::string& key,
                                        int64_t now_seconds) {
  if (user.empty() || key.empty()) return {};
  // The same `expires` string goes into the hash and into the X-Auth-Expires header; the two must
  // match for the server to recompute the key. With `now_seconds` 1000 both carry "4600".
  const std::string expires = std::to_string(now_seconds + 3600);
  const std::string inner = md5_hex(path + user + key + expires);
  return {{"X-Auth-User", user}, {"X-Auth-Expires", expires}, {"X-Auth-Key", md5_hex(key + inner)}};
}

// Produces a `job` root holding the input URI, one `output_group` per destination in ascending
// order number (the map's order), and the profile. With no destinations there are no
// `output_group` elements, so the document names just the input and the profile.
std::string elemental_job_document(const std::string& input_uri, const std::map<int, std::string>& destinations,
                                   const std::string& profile) {
  EcDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "job");
  xmlDocSetRootElement(doc.get(), root);
  auto text_child = [](xmlNode* parent, const char* name, const std::string& text) {
    // xmlNewTextChild escapes characters such as "&" and "<" in the text, whereas xmlNewChild
    // expects content that is already escaped. Values therefore go through this helper, and
    // xmlNewChild is used for empty containers only.
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
  };
  xmlNode* input = xmlNewChild(root, nullptr, BAD_CAST "input", nullptr);
  xmlNode* file_input = xmlNewChild(input, nullptr, BAD_CAST "file_input", nullptr);
  text_child(file_input, "uri", input_uri);
  for (const auto& [order, destination] : destinations) {
    xmlNode* group = xmlNewChild(root, nullptr, BAD_CAST "output_group", nullptr);
    text_child(group, "order", std::to_string(order));
    xmlNode* settings = xmlNewChild(group, nullptr, BAD_CAST "file_group_settings", nullptr);
    xmlNode* dest = xmlNewChild(settings, nullptr, BAD_CAST "destination", nullptr);
    text_child(dest, "uri", destination);
  }
  text_child(root, "profile", profile);
  xmlChar* out = nullptr;
  int size = 0;
  // The dump allocates `out` and sets `size` in bytes; the text is copied before the buffer is
  // freed, while the tree itself goes with `doc`.
  xmlDocDumpMemoryEnc(doc.get(), &out, &size, "UTF-8");
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
  xmlFree(out);
  return text;
}

std::vector<std::string> elemental_profile_destinations(const std::string& profile_document) {
  EcDoc doc = ec_parse_xml(profile_document, "a job profile");
  std::vector<std::string> out;
  // Positions in the result count the URIs found, not the output groups: a group without this path
  // leaves no gap.
  ec_collect(xmlDocGetRootElement(doc.get()), {"output_group", "file_group_settings", "destination", "uri"}, 0, out);
  for (auto& s : out) s = ec_trim(s);
  return out;
}

// ---- client --------------------------------------------------------------------------------

ElementalClient::ElementalClient(ElementalServer s, long timeout) : server(std::move(s)), timeout_seconds(timeout) {
  // Zero or a negative value falls back to 60 seconds, so the default that `send` uses for calls
  // without their own time-out is always positive.
  if (timeout_seconds <= 0) timeout_seconds = 60;
}

HttpHeaders ElementalClient::default_headers(const std::string& url) const {
  HttpHeaders headers = {{"content-type", EC_XML_TYPE}, {"accept", EC_XML_TYPE}, {"User-Agent", user_agent()}};
  const double now = clock ? clock()
                           : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // `url` here is the REST path to sign. The fraction of a second is cut off, and the time is read
  // anew for each request, so an expiry is never carried over from an earlier one.
  for (auto& h : create_elemental_auth_token(url, server.username, server.api_key, static_cast<int64_t>(now)))
    headers.push_back(std::move(h));
  return headers;
}

HttpResponse ElementalClient::send(const Call& call) const {
  HttpRequest request;
  request.method = call.method;
  request.url = server.base_url + call.path;
  request.headers = default_headers(call.signed_path);
  // The JSON types are set after default_headers has put the XML ones in place; the order matters,
  // since these calls are meant to win. The signature does not cover either header.
  if (call.json_accept) set_header(request.headers, "accept", EC_JSON_TYPE);
  if (call.json_content) set_header(request.headers, "content-type", EC_JSON_TYPE);
  request.body = call.body;
  request.timeout_seconds = call.timeout > 0 ? call.timeout : timeout_seconds;
  request.follow_redirects = false;
  request.verify_tls = true;
  // A POST is never re-sent by the transport on a reused connection.
  request.fresh_connection = call.method == "POST";
  ec_log().debug("{} {}", call.method, strip_url_query(request.url));
  return transport ? transport(request) : perform(request);
}

// Shared by the calls that need a usable answer; the URL in the error has its query removed, and
// the body is kept whole in the exception for the caller.
HttpResponse ElementalClient::checked(const Call& call) const {
  HttpResponse response = send(call);
  if (response.status >= 400) {
    ec_log().warning("Elemental server returned: {}", response.body);
    throw ElementalStatusError(response.status, strip_url_query(server.base_url + call.path), response.body);
  }
  return response;
}

bool ElementalClient::test_connectivity() {
  Call call{"GET", "/api/preset_categories?per_page=1&format=json", "/preset_categories", 3};
  // Uses `send` and not `checked`, because anything but 200 counts as a failure here, including a
  // redirect (a 302, say), and the caller expects ElementalConnectivityError, not
  // ElementalStatusError.
  HttpResponse response = send(call);
  if (response.status == 200) return true;
  const std::string reason = fmt::format("{} {}", response.status, reason_phrase(response.status));
  ec_log().warning("Failed to connect to Elemental server {}: {} {}", strip_url_query(server.base_url), reason,
                          response.body);
  std::string text;
  // A body that is not JSON comes back discarded instead of throwing, and `text` stays empty so
  // that the raw body is used next, then the reason phrase.
  nlohmann::json body = parse_outside_json(response.body, false);
  if (!body.is_discarded() && body.is_object() && body.contains("error")) text = any_text_field(body, "error");
  if (text.empty()) text = response.body;
  if (text.empty()) text = reason_phrase(response.status);
  throw ElementalConnectivityError(response.status, text);
}

bool ElementalClient::check_mount(const std::string& file_path) {
  HttpResponse response = checked({"GET", "/settings/mount_points", "/settings/mount_points", 30});
  EcDoc doc = ec_parse_xml(response.body, "a mount point list");
  // Walks the whole tree with an explicit stack, so `mount_folder` is found at any depth. The
  // visiting order is of no importance, as one mounted match is enough.
  std::vector<const xmlNode*> stack = {xmlDocGetRootElement(doc.get())};
  while (!stack.empty()) {
    const xmlNode* node = stack.back();
    stack.pop_back();
    for (const xmlNode* c = node->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    if (!ec_named(node, "mount_folder")) continue;
    std::string folder = ec_trim(ec_text_of(node));
    // Only the last part of the folder counts: "/mnt/nas/media" gives "media" and the prefix
    // "/data/mnt/media".
    auto slash = folder.find_last_of('/');
    std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    std::string prefix = "/data/mnt/" + last;
    if (file_path.rfind(prefix, 0) != 0) continue;
    // The mount state is a sibling of the folder element, hence the step up to the parent. A
    // matching folder that is not "mounted" does not end the search; a later one may still match.
    for (const xmlNode* status : ec_children(node->parent, "status"))
      if (ec_trim(ec_text_of(status)) == "mounted") return true;
  }
  return false;
}

namespace {
// The same key is read twice: first for the list in the body, then inside each entry to unwrap it,
// as in {"presets": [{"presets": {...}}]}. A value that is not a list gives an empty array, but a
// body that is not JSON throws.
nlohmann::json ec_entries_of(const HttpResponse& response, const char* key) {
  nlohmann::json body = parse_outside_json(response.body, false);
  if (body.is_discarded()) throw ElementalResponseError("Elemental server answered a list that is not JSON");
  nlohmann::json out = nlohmann::json::array();
  const nlohmann::json list = json_field(body, key, nlohmann::json::array());
  if (list.is_array())
    for (const auto& item : list) out.push_back(json_field(item, key, nullptr));
  return out;
}
}  // namespace

nlohmann::json ElementalClient::preset_categories() {
  Call call{"GET", "/api/preset_categories?per_page=1000&format=json", "/preset_categories"};
  call.json_accept = call.json_content = true;
  return ec_entries_of(checked(call), "preset_categories");
}

nlohmann::json ElementalClient::presets() {
  Call call{"GET", "/api/presets?per_page=1000&format=json", "/presets"};
  call.json_accept = true;
  return ec_entries_of(checked(call), "presets");
}

std::string ElementalClient::job_profile(const std::string& job_profile_id) {
  // The id is encoded before it enters both the request path and the signed path, so the two name
  // the same resource even when it holds special characters.
  const std::string id = url_encode(job_profile_id);
  return checked({"GET", "/api/job_profiles/" + id, "/job_profiles/" + id}).body;
}

std::pair<std::string, int> ElementalClient::job_status(const std::string& job_id) {
  const std::string id = url_encode(job_id);
  HttpResponse response = checked({"GET", "/api/jobs/" + id + "/status?format=xml", "/jobs/" + id + "/status"});
  EcDoc doc = ec_parse_xml(response.body, "a job status");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  std::string status = "unknown";
  if (auto found = ec_children(root, "status"); !found.empty()) status = ec_trim(ec_text_of(found[0]));
  int progress = 0;
  if (auto found = ec_children(root, "pct_complete"); !found.empty()) {
    const std::string text = ec_trim(ec_text_of(found[0]));
    try {
      size_t used = 0;
      // `used` guards against partial numbers: "45" is consumed whole and gives 45, while "45%"
      // stops after two of three characters and leaves 0. Text without a number or out of int
      // range makes stoi throw, which also leaves 0 and does not fail the poll.
      int value = std::stoi(text, &used);
      if (used == text.size()) progress = value;
    } catch (const std::exception&) {
    }
  }
  return {status, progress};
}

std::vector<std::string> ElementalClient::get_output_filenames(const std::string& job_id) {
  const std::string id = url_encode(job_id);
  HttpResponse response = checked({"GET", "/api/jobs/" + id + "?format=xml", "/jobs/" + id});
  EcDoc doc = ec_parse_xml(response.body, "a job");
  std::vector<std::string> out;
  // The URIs are returned as the server wrote them, apart from trimming; they are server paths and
  // have not been mapped to local ones.
  ec_collect(xmlDocGetRootElement(doc.get()), {"output_group", "output", "full_uri"}, 0, out);
  for (auto& s : out) s = ec_trim(s);
  return out;
}

std::string ElementalClient::create_job(const std::string& input_file,
                                        const std::map<int, std::string>& new_output_destinations) {
  // The server opens the file itself, so the relative path is joined to the mount point as the
  // server sees it, not as this host does.
  const std::string input_uri = get_absolute_path_posix(server.mount_point, input_file);
  Call call{"POST", "/api/jobs?format=xml", "/jobs"};
  call.body = elemental_job_document(input_uri, new_output_destinations, server.profile);
  HttpResponse response = checked(call);
  EcDoc doc = ec_parse_xml(response.body, "a job submission");
  // xmlGetProp returns an allocated copy, or null without the attribute. A null becomes an empty
  // link and ends in the error below.
  xmlChar* href = xmlGetProp(xmlDocGetRootElement(doc.get()), BAD_CAST "href");
  std::string link = href ? reinterpret_cast<const char*>(href) : "";
  if (href) xmlFree(href);
  const std::string marker = "/jobs/";
  // Removes the marker where it first occurs, so "/jobs/42" becomes "42", the form that job_status
  // and get_output_filenames take as `job_id`.
  if (auto at = link.find(marker); at != std::string::npos) link.erase(at, marker.size());
  link = ec_trim(link);
  if (link.empty()) throw ElementalResponseError("Elemental server linked no job to the submission");
  return link;
}

}  // namespace tsg::utils
