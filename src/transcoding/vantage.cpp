// The Vantage transcoder: REST client, Windows paths, workflow variables,
// the readers of the job and its items, polling, submission and the row
// lifecycle. The outputs of a completed job are in vantage_outputs.cpp.
#include "transcoding/vantage.h"

#include "cloud/job_status_task.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common_assets.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "transcoding/transcoder_registry.h"
#include "transcoding/vantage_namespaces.h"
#include "transcoding/vantage_xml.h"

#include <fmt/format.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <charconv>

using json = nlohmann::json;

namespace tsg::transcoding {

namespace c = constants;
using vantage_xml::Document;
using vantage_xml::VantageAnswerError;
namespace fs = std::filesystem;

namespace {
// Strips spaces, tabs and line ends from both ends; text made of nothing else gives an empty
// string. Values read from XML answers may carry such padding, which would break guid comparison
// and number parsing.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}
}  // namespace

// ---- Windows paths ----------------------------------------------------------------------------

namespace nt_path {

namespace {

// Windows accepts both slashes, so the path functions here test for either one.
bool is_sep(char ch) { return ch == '\\' || ch == '/'; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower_ascii(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// ("C:" or "\\server\share", rest); a UNC prefix needs both names.
std::pair<std::string, std::string> splitdrive(const std::string& p) {
  // For "\\srv\media\a.mov" i stops at 5 and j at 11, giving the drive "\\srv\media" and the rest
  // "\a.mov". A third leading separator rules the UNC form out.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]) && (p.size() < 3 || !is_sep(p[2]))) {
    std::size_t i = 2;
    while (i < p.size() && !is_sep(p[i])) ++i;
    // A server name without a share, such as "\\srv", has no drive part; the whole text is
    // returned as the rest.
    if (i >= p.size() || i == 2) return {"", p};
    std::size_t j = i + 1;
    while (j < p.size() && !is_sep(p[j])) ++j;
    if (j == i + 1) return {"", p};
    return {p.substr(0, j), p.substr(j)};
  }
  // The character before the colon is not checked to be a letter.
  if (p.size() >= 2 && p[1] == ':') return {p.substr(0, 2), p.substr(2)};
  return {"", p};
}

// Runs of separators and those at either end yield no empty names: "\a\\b\" gives "a" and "b".
// Whether the path was rooted is lost here, so callers test that themselves.
std::vector<std::string> components(const std::string& rest) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : rest) {
    if (is_sep(ch)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

// Joins by Windows rules, where a later part can replace what came before. With "\\srv\media",
// "in\day1" and "a.mov" the drive is "\\srv\media" and the path grows to "in\day1\a.mov"; the last
// step puts the backslash between them. Dot components are kept; normpath resolves those.
std::string join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  auto [result_drive, result_path] = splitdrive(parts[0]);
  for (std::size_t k = 1; k < parts.size(); ++k) {
    auto [p_drive, p_path] = splitdrive(parts[k]);
    if (!p_path.empty() && is_sep(p_path[0])) {
      // A rooted part discards the path so far but keeps the current drive if it brings none:
      // "C:\a" joined with "\b" gives "C:\b".
      if (!p_drive.empty() || result_drive.empty()) result_drive = p_drive;
      result_path = p_path;
      continue;
    }
    if (!p_drive.empty() && p_drive != result_drive) {
      // Drives that differ in case alone count as the same, so "C:\a" joined with "c:b" continues
      // the path and gives "c:\a\b" in the later spelling. A truly different drive starts the path
      // again.
      if (lower_ascii(p_drive) != lower_ascii(result_drive)) {
        result_drive = p_drive;
        result_path = p_path;
        continue;
      }
      result_drive = p_drive;
    }
    // An empty part after a non-empty path still adds the separator, so "a" joined with "" gives
    // "a\".
    if (!result_path.empty() && !is_sep(result_path.back())) result_path += '\\';
    result_path += p_path;
  }
  // A UNC share needs a separator before a relative path. A drive ending in a colon gets none,
  // because "C:a" means a path relative to the current directory of that drive.
  if (!result_path.empty() && !is_sep(result_path[0]) && !result_drive.empty() && result_drive.back() != ':')
    return result_drive + "\\" + result_path;
  return result_drive + result_path;
}

// Works on the text alone and never touches the disk: "\\srv\media\a\.\b\..\c.mov" becomes
// "\\srv\media\a\c.mov".
std::string normpath(const std::string& path) {
  auto [prefix, rest] = splitdrive(path);
  std::replace(prefix.begin(), prefix.end(), '/', '\\');
  const bool rooted = !rest.empty() && is_sep(rest[0]);
  // The root separator moves into the prefix, so the loop below handles names alone. A bare share
  // without a trailing separator stays bare, a case relpath has to allow for.
  if (rooted) prefix += '\\';
  std::vector<std::string> comps;
  for (const auto& comp : components(rest)) {
    if (comp == ".") continue;
    if (comp == "..") {
      // A ".." removes the name before it, unless that is itself a kept ".."; thus "..\..\a" keeps
      // both steps up.
      if (!comps.empty() && comps.back() != "..") comps.pop_back();
      else if (!rooted) comps.push_back(comp);  // at the root ".." stays at the root
      continue;
    }
    comps.push_back(comp);
  }
  // An empty path, or one that cancels itself out such as "a\..", is written as ".".
  if (prefix.empty() && comps.empty()) return ".";
  std::string out = prefix;
  for (std::size_t i = 0; i < comps.size(); ++i) out += (i ? "\\" : "") + comps[i];
  return out;
}

// Gives the way from start to path, and throws std::invalid_argument when either is not absolute
// or the two are on different drives. From "\\SRV\media" to "\\srv\media\proxy\x.mp4" it gives
// "proxy\x.mp4", since names are compared without regard to case.
std::string relpath(const std::string& path, const std::string& start) {
  const std::string path_n = normpath(path);
  const std::string start_n = normpath(start);
  auto [start_drive, start_rest] = splitdrive(start_n);
  auto [path_drive, path_rest] = splitdrive(path_n);
  const bool start_abs = !start_drive.empty() && !start_rest.empty() && start_rest[0] == '\\';
  const bool path_abs = !path_drive.empty() && !path_rest.empty() && path_rest[0] == '\\';
  // A drive longer than two characters is a UNC share, which is absolute even with nothing after
  // it; a bare "C:" is not.
  const bool start_unc_root = start_drive.size() > 2 && start_rest.empty();
  const bool path_unc_root = path_drive.size() > 2 && path_rest.empty();
  if (!(start_abs || start_unc_root) || !(path_abs || path_unc_root))
    throw std::invalid_argument(fmt::format("'{}' and '{}' must both be absolute Windows paths", path, start));
  if (lower_ascii(start_drive) != lower_ascii(path_drive))
    throw std::invalid_argument(fmt::format("path is on mount '{}', start on mount '{}'", path_drive, start_drive));
  const auto start_list = components(start_rest);
  const auto path_list = components(path_rest);
  std::size_t i = 0;
  while (i < start_list.size() && i < path_list.size() && lower_ascii(start_list[i]) == lower_ascii(path_list[i])) ++i;
  // One ".." is needed for each name of start beyond the common part. From "C:\a\b" to "C:\a\c"
  // one name is shared, so the result is "..\c".
  std::vector<std::string> rel(start_list.size() - i, "..");
  rel.insert(rel.end(), path_list.begin() + static_cast<std::ptrdiff_t>(i), path_list.end());
  if (rel.empty()) return ".";
  return join(rel);
}

// Changes separators and nothing else; a drive or share prefix stays in the text, so it suits
// relative paths such as those from relative_to_share.
std::string to_posix(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace nt_path

// ---- client ----------------------------------------------------------------------------------

VantageAPI::VantageAPI(const std::string& base_url) : GenericAPI(base_url) {}

utils::HttpResponse VantageAPI::get(const std::string& path, const QueryParams& params,
                                    const std::vector<int>& acceptable_error_codes) {
  RequestOptions options;
  options.params = params;
  options.acceptable_error_codes = acceptable_error_codes;
  options.timeout = static_cast<long>(Config::TIMEOUT);
  return make_request("GET", path, options);
}

// The values travel as query parameters and no body is set, which includes the whole variables
// document that start_vantage_job sends.
utils::HttpResponse VantageAPI::post(const std::string& path, const QueryParams& params) {
  RequestOptions options;
  options.params = params;
  options.timeout = static_cast<long>(Config::TIMEOUT);
  return make_request("POST", path, options);
}

std::string vantage_base_url(const std::string& host, const std::string& port) {
  std::string base = host;
  if (!(base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0)) base = "http://" + base;
  base += ":" + port;
  return base + "/";
}

// ---- construction ------------------------------------------------------------------------------

namespace {

// The fallback applies when the list is absent. A list that is given but empty stays empty, which
// switches that group of nicknames off.
std::vector<std::string> or_default(const std::optional<std::vector<std::string>>& given, const std::string& fallback) {
  if (given) return *given;
  return {fallback};
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Settings may be null when the record has none; they then read as empty text instead of failing.
std::string settings_text(const json& settings, const char* key) {
  return settings.is_object() ? utils::any_text_field(settings, key) : std::string();
}

}  // namespace

// The initialisers move storage_id, config and overrides out of args, while the body still reads
// other fields from it. A field that the body uses must not be moved above.
Vantage::Vantage(VantageArgs args)
    : storage_id(std::move(args.storage_id)),
      config(std::move(args.config)),
      proxy_bitrate(args.proxy_bitrate),
      proxy_resolution(args.proxy_resolution),
      skip_nicknames(or_default(args.skip_nicknames, c::VANTAGE_ORIGINAL_NICKNAME)),
      lowres_nicknames(or_default(args.lowres_nicknames, c::VANTAGE_LOWRES_NICKNAME)),
      keyframe_nicknames(or_default(args.keyframe_nicknames, c::VANTAGE_KEYFRAME_NICKNAME)),
      keyframe_map_nicknames(or_default(args.keyframe_map_nicknames, c::VANTAGE_KEYFRAME_MAP_NICKNAME)),
      overrides(std::move(args.overrides)) {
  type = VANTAGE_TRANSCODER_TYPE;
  transcoder_id_value = args.transcoder_id;
  max_allowed_jobs = std::max(1, args.max_allowed_jobs);
  settings = args.settings;
  mount_point = args.mount_point;
  share_name = settings_text(settings, "share_name");
  temp_proxy_folder = settings_text(settings, "temp_proxy_folder");
  workflow_id = settings_text(settings, "workflow_id");
  base_url = vantage_base_url(settings_text(settings, "host"), settings_text(settings, "port"));
  // The client takes the address built on the line above, so base_url has to be set first.
  client = std::make_unique<VantageAPI>(base_url);
}

Vantage::~Vantage() = default;

// The name is lowercased but the configured lists are not, so an entry with capitals never
// matches. A name found in two lists gets the lower number, because the lists are tried in that
// order.
int Vantage::get_media_item_priority(const std::string& name) const {
  const std::string key = utils::lower(name);
  if (listed(skip_nicknames, key)) return 0;
  if (listed(lowres_nicknames, key)) return 1;
  if (listed(keyframe_nicknames, key)) return 2;
  if (listed(keyframe_map_nicknames, key)) return 3;
  return 4;
}

// Pads the number at the end of a name to six digits so that sorting by name follows the index.
// Base "map12" with index 12 loses two characters and becomes "map000012" before the suffix and
// extension.
std::string Vantage::sorted_keyframe_map_image_name(const std::string& file_base, long index,
                                                    const std::string& file_ext) {
  // An index of -1 stands for a name without a number: nothing is cut off and zeros are appended,
  // so "map" becomes "map000000" and sorts first.
  if (index == -1) return file_base + "000000" + c::VANTAGE_KEYFRAMES_MAP_SUFIX + file_ext;
  const std::string digits = std::to_string(index);
  // The cut goes by the digit count of the index and does not check the characters removed. A base
  // no longer than the digits becomes empty.
  const std::string base = file_base.size() > digits.size() ? file_base.substr(0, file_base.size() - digits.size()) : "";
  return fmt::format("{}{:06d}{}{}", base, index, c::VANTAGE_KEYFRAMES_MAP_SUFIX, file_ext);
}

// ---- paths -----------------------------------------------------------------------------------

std::string Vantage::get_vantage_file_input_path__nt(const std::string& filename,
                                                      const std::string& directory_path) const {
  // The directory must be relative. With a share_name of "\\srv\media\sub", a leading separator in
  // it would make join drop "\sub".
  std::string dir = directory_path;
  std::replace(dir.begin(), dir.end(), '/', '\\');
  return nt_path::join({share_name, dir, filename});
}

// Names one folder in two ways: as a Windows path on the share for the Vantage server, and as a
// path below mount_point for this agent's own file access.
std::string Vantage::get_vantage_base_output_path(bool for_vantage) const {
  if (for_vantage) return nt_path::join({share_name, temp_proxy_folder, c::TRANSCODE_FOLDER});
#ifdef _WIN32
  const std::string folder = temp_proxy_folder;
#else
  // Outside Windows a backslash is an ordinary file name character, so "tmp\proxy" would otherwise
  // name a single directory.
  const std::string folder = nt_path::to_posix(temp_proxy_folder);
#endif
  return utils::get_absolute_path(mount_point, std::vector<std::string>{folder, c::TRANSCODE_FOLDER});
}

// Gives each file id its own folder below the base. run and update hand the local form to the
// crash guard, and update deletes it when a job fails or is aborted.
std::string Vantage::get_vantage_file_output_path(const std::string& file_id, bool for_vantage) const {
  if (for_vantage) return nt_path::join({get_vantage_base_output_path(true), file_id});
  return utils::get_absolute_path(get_vantage_base_output_path(false), std::vector<std::string>{file_id});
}

// Turns a path as Vantage reports it into one relative to the share, with the separators of this
// platform. A path elsewhere makes relpath throw std::invalid_argument, which made_relative
// records on the item.
std::string Vantage::relative_to_share(const std::string& full_path) const {
  const std::string rel = nt_path::relpath(full_path, share_name);
#ifdef _WIN32
  return rel;
#else
  return nt_path::to_posix(rel);
#endif
}

// Accepts an output path from Vantage if it lies below the folder of this job. With the folder
// "/mnt/tmp/42", the path "tmp/42/a.mp4" leaves "a.mp4" and passes, while "tmp/43/a.mp4" leaves
// "../43/a.mp4" and is refused.
std::string Vantage::contained_output_path(const TranscodingJobModel& job, const std::string& relative_path) const {
  const std::string folder = get_vantage_file_output_path(job.file_id.str());
  try {
    const std::string full = utils::get_absolute_path(mount_point, std::vector<std::string>{relative_path});
    const fs::path f = fs::path(folder).lexically_normal();
    const fs::path p = fs::path(full).lexically_normal();
    const fs::path inside = p.lexically_relative(f);
    // The folder itself, seen as ".", is refused too, and an empty result means that no relative
    // path exists. Comparing components rather than text keeps "/mnt/tmp/421" from passing as part
    // of "/mnt/tmp/42".
    if (inside.empty() || inside == "." || *inside.begin() == "..")
      throw utils::PathOutsideRootError("outside the job's folder");
    // Links inside the folder must not lead out of it either.
    utils::resolve_under_root(folder, std::vector<std::string>{inside.string()});
    return full;
  } catch (const utils::PathOutsideRootError&) {
    // The refusals raised above reach the caller as one error type that names both the path and
    // the folder.
    throw TranscoderError(
        fmt::format("Output path '{}' lies outside the job's folder '{}'", relative_path, folder));
  }
}

// Starts from the table of defaults and replaces the resolution and, if configured, the bitrate.
// The keyframe sizes keep their defaults. A key missing from the table makes at() throw.
VantageVariables Vantage::transcoding_variables() const {
  VantageVariables out;
  for (const char* key :
       {"proxy_resolution_width", "proxy_resolution_height", "proxy_bitrate", "keyframe_width", "keyframe_height"}) {
    std::string value = c::TRANSCODING_VARIABLES.at(key);
    const std::string k = key;
    if (k == "proxy_resolution_width") value = std::to_string(proxy_resolution.first);
    if (k == "proxy_resolution_height") value = std::to_string(proxy_resolution.second);
    if (k == "proxy_bitrate" && proxy_bitrate) value = std::to_string(*proxy_bitrate);
    out.emplace_back(k, value);
  }
  return out;
}

// ---- variables and submission ------------------------------------------------------------------

std::string Vantage::get_workflow_variables() {
  // The answer serves as the template that apply_vantage_variables fills in and that goes back to
  // Vantage as the job context.
  return client->get("WorkflowRest/GetWorkflowVariableRequirements", {{"identifier", workflow_id}}).body;
}

// Writes each value into the default text of the condition with the same name and returns the
// changed document. A variable the workflow does not declare is skipped without an error, so the
// same set can be sent to different workflows.
std::string Vantage::apply_vantage_variables(const std::string& document, const VantageVariables& variables) {
  Document doc(document, "GetWorkflowVariableRequirements");
  const std::string b_uri = vantage_xml::namespace_uri("b");
  const std::string i_uri = vantage_xml::namespace_uri("i");
  const auto conditions = doc.select("//a:Condition");
  for (const auto& [name, value] : variables) {
    xmlNodePtr condition = nullptr;
    for (xmlNodePtr candidate : conditions) {
      auto found = doc.first_text("main:Name", candidate);
      // The first condition with the name is taken; a later one with the same name keeps its
      // value.
      if (found && *found == name) {
        condition = candidate;
        break;
      }
    }
    if (!condition) continue;
    auto texts = doc.select("main:ConditionValue/main:Default/main:Text", condition);
    // A condition without a default text element has no place for the value and is left as it is.
    if (texts.empty()) continue;
    xmlNodePtr text = texts.front();
    auto strings = doc.select("b:string", text);
    xmlNodePtr target = nullptr;
    if (!strings.empty()) {
      target = strings.front();
      // The old content is removed first, since the new text would otherwise be appended to it.
      // The next pointer is read before the node is freed.
      xmlNodePtr child = target->children;
      while (child) {
        xmlNodePtr next = child->next;
        xmlUnlinkNode(child);
        xmlFreeNode(child);
        child = next;
      }
    } else {
      // An existing declaration of the namespace is reused whatever its prefix, and a new one is
      // added if none is in scope. Passing a null namespace would make xmlNewChild take over that
      // of the parent, and the later search for b:string would miss the element.
      xmlNsPtr ns = xmlSearchNsByHref(text->doc, text, reinterpret_cast<const xmlChar*>(b_uri.c_str()));
      if (!ns) ns = xmlNewNs(text, reinterpret_cast<const xmlChar*>(b_uri.c_str()), reinterpret_cast<const xmlChar*>("b"));
      target = xmlNewChild(text, ns, reinterpret_cast<const xmlChar*>("string"), nullptr);
      // The nil mark declares the element empty, which is no longer true now that it has a child.
      if (xmlAttrPtr nil = xmlHasNsProp(text, reinterpret_cast<const xmlChar*>("nil"),
                                        reinterpret_cast<const xmlChar*>(i_uri.c_str())))
        xmlRemoveProp(nil);
    }
    // The value goes in as a raw text node and is escaped on output, so a path containing "&" is
    // kept. The content argument of xmlNewChild would read it as the start of an entity.
    xmlAddChild(target, xmlNewText(reinterpret_cast<const xmlChar*>(value.c_str())));
  }
  return doc.serialize(false);
}

// The template is fetched again for each submission, so a change to the workflow takes effect with
// the next job.
std::string Vantage::set_vantage_variables(const VantageVariables& variables) {
  return apply_vantage_variables(get_workflow_variables(), variables);
}

// An empty guid is treated like a missing one, because a row without a guid could not be polled
// afterwards.
std::string Vantage::get_job_guid(const std::string& submit_response) {
  Document doc(submit_response, "SubmitFile");
  auto guid = doc.first_text("/ser:guid");
  std::string text = guid ? trim((*guid)) : std::string();
  if (text.empty()) throw VantageAnswerError("Vantage answer of SubmitFile holds no job guid");
  return text;
}

// Submits one file: builds the input and output paths as Vantage sees them, fills in the workflow
// variables, posts the job and returns its guid. Errors are left to the caller, which runs this
// under the crash guard.
json Vantage::start_vantage_job(const std::string& file_id, const std::string& filename,
                                const std::string& directory_path, const VantageVariables& variables) {
  const std::string input = get_vantage_file_input_path__nt(filename, directory_path);
  const std::string output = get_vantage_file_output_path(file_id, true);
  vantage_log().info("Input file: {}", input);
  vantage_log().info("Output folder: {}", output);
  // The folder values end in a backslash that is added by hand, because join puts none after its
  // last part.
  VantageVariables all = {{"keyframes_folder", nt_path::join({output, c::KEYFRAMES_FOLDER}) + "\\"},
                          {"lowres_folder", nt_path::join({output, c::LOWRES_FOLDER}) + "\\"},
                          {"ppro_folder", nt_path::join({output, c::PPRO_PROXY_FOLDER}) + "\\"}};
  // The caller's variables come last, so on a repeated name they overwrite the folder values set
  // above.
  all.insert(all.end(), variables.begin(), variables.end());
  const std::string context = set_vantage_variables(all);
  vantage_log().debug("Vantage job variables:\n{}", prettify_xml(context));
  auto answer = client->post("SubmitRest/SubmitFile", {{"workflowIdentifier", workflow_id},
                                                       {"sourceFilename", input},
                                                       {"jobName", file_id},
                                                       {"context", context}});
  vantage_log().debug("Vantage submission answer:\n{}", prettify_xml(answer.body));
  // run reads the guid back under this same key.
  return {{"transcoder_job_id", get_job_guid(answer.body)}};
}

// ---- job readers -------------------------------------------------------------------------------

std::string Vantage::require_xml_text(const std::string& body, const std::string& xpath, const std::string& what) {
  // A missing element is an error, but one that is present and blank comes back as an empty
  // string.
  Document doc(body, what);
  auto text = doc.first_text(xpath);
  if (!text) throw VantageAnswerError(fmt::format("Vantage answer of {} lacks {}", what, xpath));
  return trim((*text));
}

// Looks through the jobs of the configured workflow, so a job of another workflow counts as
// missing. The guid must match exactly, including case.
bool Vantage::job_exists(const std::string& job_guid) {
  auto answer = client->get("WorkflowRest/GetJobsForWorkflow", {{"identifier", workflow_id}, {"filter", "All"}});
  Document doc(answer.body, "GetJobsForWorkflow");
  for (xmlNodePtr id : doc.select("//main:JobType/main:Identifier"))
    if (trim(vantage_xml::node_text(id)) == job_guid) return true;
  return false;
}

int Vantage::get_job_progress(const std::string& job_guid) {
  auto answer = client->get("JobRest/GetPercentageJobCompleted", {{"identifier", job_guid}});
  const std::string text = require_xml_text(answer.body, "/*", "GetPercentageJobCompleted");
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one integer. "45" is accepted, while "45.5" stops at the point and is
  // refused, as is an empty answer.
  if (ec != std::errc() || end != text.data() + text.size())
    throw VantageAnswerError(fmt::format("Vantage answer of GetPercentageJobCompleted is no percentage: '{}'", text));
  return value;
}

std::string Vantage::get_job_contents(const std::string& job_id) {
  return client->get("JobRest/GetContentsForJob", {{"identifier", job_id}}).body;
}

std::vector<std::string> Vantage::get_job_content_ids(const std::string& job_id) {
  Document doc(get_job_contents(job_id), "GetContentsForJob");
  std::vector<std::string> ids;
  for (xmlNodePtr id : doc.select("//main:ContentType/main:Identifier"))
    ids.emplace_back(trim(vantage_xml::node_text(id)));
  return ids;
}

std::string Vantage::get_job_content_media_items_response(const std::string& content_id) {
  return client->get("ContentRest/GetContentMedia", {{"identifier", content_id}}).body;
}

// Keeps the items in document order and allows a name to occur more than once, which the map built
// from this list cannot do.
std::vector<std::pair<std::string, std::string>> Vantage::get_job_content_media_items(const std::string& content_id) {
  Document doc(get_job_content_media_items_response(content_id), "GetContentMedia");
  std::vector<std::pair<std::string, std::string>> items;
  for (xmlNodePtr item : doc.select("//main:ItemType")) {
    auto id = doc.first_text("main:Identifier", item);
    auto name = doc.first_text("main:Item/main:Name", item);
    // One incomplete item is logged and skipped so that the rest of the content can still be used.
    if (!id || !name) {
      vantage_log().warning("Vantage content {}: a media item without identifier or name is left out", content_id);
      continue;
    }
    items.emplace_back(trim((*id)), trim((*name)));
  }
  return items;
}

std::map<std::string, std::string> Vantage::get_job_content_media_item_ids(const std::string& content_id) {
  std::map<std::string, std::string> ids;
  // When two items share a name the later one replaces the earlier. The map also orders the result
  // by name instead of by document position.
  for (const auto& [id, name] : get_job_content_media_items(content_id)) ids[name] = id;
  return ids;
}

std::vector<std::string> Vantage::get_media_item_file_paths(const std::string& media_item_id) {
  auto answer = client->get("ItemRest/GetItemFilePaths", {{"identifier", media_item_id}});
  Document doc(answer.body, "GetItemFilePaths");
  std::vector<std::string> paths;
  for (xmlNodePtr p : doc.select("//b:string")) paths.emplace_back(trim(vantage_xml::node_text(p)));
  return paths;
}

std::optional<std::string> Vantage::get_media_item_file_path(const std::string& media_item_id) {
  auto paths = get_media_item_file_paths(media_item_id);
  // Further paths of the item are ignored here; get_job_content_media_items_full_paths returns
  // them as well.
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

// Gives one entry per distinct name with its first path. An item without a path stays in the list
// with an error text, so the caller can tell it from an item that was never there.
std::vector<VantageItemPath> Vantage::get_job_content_media_item_full_paths(const std::string& content_id) {
  std::vector<VantageItemPath> out;
  for (const auto& [name, id] : get_job_content_media_item_ids(content_id)) {
    auto path = get_media_item_file_path(id);
    if (path) out.push_back({name, *path, std::nullopt});
    else out.push_back({name, "", fmt::format("Vantage media item {} ({}) has no file path", id, name)});
  }
  return out;
}

// Unlike the variant above, this one keeps repeated names and lists each path of an item. An item
// without paths adds no entry and no error.
std::vector<VantageItemPath> Vantage::get_job_content_media_items_full_paths(const std::string& content_id) {
  std::vector<VantageItemPath> out;
  for (const auto& [id, name] : get_job_content_media_items(content_id))
    for (const auto& path : get_media_item_file_paths(id)) out.push_back({name, path, std::nullopt});
  return out;
}

namespace {
std::vector<VantageItemPath> made_relative(const Vantage& v, std::vector<VantageItemPath> items) {
  for (auto& item : items) {
    // An entry that already has an error holds no usable path and passes through unchanged.
    if (item.error) continue;
    try {
      item.path = v.relative_to_share(item.path);
    } catch (const std::invalid_argument& e) {
      // The failure is noted on the item and the loop goes on, so one path off the share does not
      // spoil the others. The item keeps its full path.
      item.error = fmt::format("Output path '{}' is not on the share '{}': {}", item.path, v.share_name, e.what());
    }
  }
  return items;
}
}  // namespace

std::vector<VantageItemPath> Vantage::get_job_content_media_item_relative_paths(const std::string& content_id) {
  return made_relative(*this, get_job_content_media_item_full_paths(content_id));
}

std::vector<VantageItemPath> Vantage::get_job_content_media_items_relative_paths(const std::string& content_id) {
  return made_relative(*this, get_job_content_media_items_full_paths(content_id));
}

std::string Vantage::get_job(const std::string& job_guid) {
  return client->get("JobRest/GetJob", {{"identifier", job_guid}}).body;
}

std::string Vantage::get_job_state(const std::string& job_guid) {
  // Code 400 is passed as acceptable because get_job_status deals with that answer itself.
  auto answer = client->get("JobRest/GetJobState", {{"identifier", job_guid}}, {400});
  return require_xml_text(answer.body, "/main:WorkflowJobState", "GetJobState");
}

std::string Vantage::get_job_error_message_response(const std::string& job_guid) {
  return client->get("JobRest/GetJobErrorMessage", {{"identifier", job_guid}}).body;
}

std::string Vantage::get_job_error_message(const std::string& job_guid) {
  Document doc(get_job_error_message_response(job_guid), "GetJobErrorMessage");
  return trim((vantage_xml::node_text(doc.root())));
}

VantageJobStatus Vantage::classify_job_state(const std::string& state) {
  VantageJobStatus s;
  s.completed = state == "Complete";
  // A job that Vantage reports as unknown counts as failed, just like one that ran and failed.
  s.failed = state == "Failed" || state == "DoesNotExist";
  s.aborted = state == "StoppedByUser";
  // This flag is defined by exclusion: a state other than these three counts as finished, even if
  // it sets none of the flags above.
  s.finished = !(state == "Active" || state == "Waiting" || state == "WaitingToRetry");
  return s;
}

// Combines the state with the progress. A job that has vanished from Vantage is returned as failed
// rather than as an error, so that its row can be closed.
VantageJobStatus Vantage::get_job_status(const std::string& job_guid) {
  std::string state;
  try {
    state = get_job_state(job_guid);
  } catch (const APIException& e) {
    // A 400 alone does not prove that the job is gone, so the job list is asked as well. If the
    // job is still listed, or the code is another one, the error goes on to the caller.
    if (e.status_code == 400 && !job_exists(job_guid)) {
      vantage_log().warning("Vantage job is missing. Marking as failed.");
      VantageJobStatus missing;
      missing.finished = true;
      missing.failed = true;
      return missing;
    }
    throw;
  }
  VantageJobStatus s = classify_job_state(state);
  // A failed job returns before the progress request, so progress stays empty and update leaves
  // that field out of its report.
  if (s.failed) {
    vantage_log().info("Vantage job ID '{}' has status {}", job_guid, state);
    return s;
  }
  s.progress = get_job_progress(job_guid);
  vantage_log().info("Vantage job ID '{}' has status {} (Progress {}%)", job_guid, state, *s.progress);
  return s;
}

// ---- submission and polling ---------------------------------------------------------------------

namespace {

std::optional<std::string> version_of(const TranscodingJobModel& job) {
  return job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt;
}

}  // namespace

// Submits each queued row to Vantage and returns without waiting for the result; update follows
// the jobs later. No child process is involved, hence the unused log descriptor.
void Vantage::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int /*log_queue_fd*/,
                  const QueryFilters& query_filters) {
  // Computed once, as the values come from the configuration and are the same for each row in the
  // batch.
  const VantageVariables variables = transcoding_variables();
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        const std::string folder = get_vantage_file_output_path(job.file_id.str());
        CrashGuardOptions options;
        options.activate_asset_version = false;
        options.tmp_dir = folder;
        options.job_temp_root = folder;
        update_job_on_crash(
            api, job, mount_point,
            [&] {
              if (skip_transcode_job(api, job)) return;
              // Old keyframes and proxies are removed after the skip check, so a skipped job keeps
              // them, and before the submission, so nothing the new job produces can be hit.
              tarnel::remove_asset_keyframes_and_proxies(api, job.asset_id.str(), version_of(job).value_or(""));
              json started = start_vantage_job(job.file_id.str(), job.filename, job.directory_path, variables);
              // The guid ties the row to the Vantage job; update throws for a row without one.
              create_tarnel_job(job, transcoder_id(), started["transcoder_job_id"].get<std::string>(), std::nullopt);
            },
            options);
      },
      std::nullopt, query_filters);
}

// Polls Vantage once per row. A job that has ended has its outputs handled or its folder deleted,
// then its row removed or saved for a later upload, and last its cloud job updated. A running job
// gets a new modification time and a progress report.
void Vantage::update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs, const std::string& /*mount_point*/) {
  for (auto& job : jobs) {
    const std::string folder = get_vantage_file_output_path(job.file_id.str());
    CrashGuardOptions options;
    // The branches below activate the asset version themselves, by way of the activate lambda.
    options.activate_asset_version = false;
    options.tmp_dir = folder;
    options.job_temp_root = folder;
    auto poll = [&] {
      // The error is thrown inside the guarded function, so the crash guard deals with the row.
      if (!job.transcoder_job_id || job.transcoder_job_id->empty())
        throw TranscoderError("The row is linked to no Vantage job");
      const std::string guid = *job.transcoder_job_id;
      const VantageJobStatus status = get_job_status(guid);
      // Stays empty while the job is still running, which later selects a plain progress update
      // instead of a final report.
      std::optional<std::string> end_status;
      std::optional<std::string> error_message;
      // The row may already be gone here: a failure is logged, never left
      // to the crash guard (which would report the finished job again).
      auto activate = [&] {
        try {
          tarnel::set_asset_version_to_active(api, job.asset_id.str(), job.file_id.str(), job.filename,
                                              version_of(job));
        } catch (const std::exception& e) {
          vantage_log().warning("{}:Failed to set asset version active: {}", job.str(), e.what());
        }
      };
      if (status.completed) {
        end_status = c::TARNEL_JOB_STATUS_FINISHED;
        try {
          // The outputs are handled before the row is deleted, so an upload error can still decide
          // what becomes of the row. Exceptions other than the two caught below go to the crash
          // guard and skip the activation and the report.
          handle_completed_vantage_job(api, job);
          db.atomic_delete_instance(job);
        } catch (const ProxyUploadRetryError&) {
          end_status = c::TARNEL_JOB_STATUS_FAILED;
          error_message = "Proxy upload failed";
          // This is the one ended case that keeps its row: it is saved with the result upload
          // status, while the cloud job is reported as failed.
          job.job_status = c::TRANSCODING_STATUS_RESULT_UPLOAD;
          db.atomic_save(job);
        } catch (const GenericUploadException& e) {
          end_status = c::TARNEL_JOB_STATUS_FAILED;
          // The error text is limited to 10000 before it goes into the status report.
          error_message = utils::cut(e.what(), 10000);
          db.atomic_delete_instance(job);
        }
        // Runs after a successful upload and after both kinds of upload failure.
        activate();
      } else if (status.failed) {
        delete_dir(folder, folder);
        end_status = c::TARNEL_JOB_STATUS_FAILED;
        try {
          error_message = get_job_error_message(guid);
        } catch (const APIException& e) {
          vantage_log().warning("{}:Failed to read the Vantage error message: {}", job.str(), e.what());
          // An API error while reading the reason becomes the reason, so the row is still closed
          // and the failure still reported.
          error_message = std::string("Vantage job failed; its error message could not be read: ") + e.what();
        }
        activate();
        db.atomic_delete_instance(job);
      } else if (status.aborted) {
        delete_dir(folder, folder);
        end_status = c::TARNEL_JOB_STATUS_ABORTED;
        error_message = "Job was aborted by user.";
        activate();
        db.atomic_delete_instance(job);
      } else {
        // The row stays, and the new time records that this poll reached it.
        job.modified_at = utc_now();
        db.atomic_save(job);
      }
      // A row without a cloud job has nothing to report to. The job object is still readable here
      // even when its row has been deleted above.
      if (!job.tarnel_job_id) return;
      const std::string job_id = job.tarnel_job_id->str();
      json fields = {{"job_id", job_id}, {"date_modified", utils::utcnow_isoformat()}};
      if (status.progress) fields["progress_processed"] = *status.progress;
      if (end_status) {
        fields["status"] = *end_status;
        if (error_message) fields["error_message"] = *error_message;
        // The end of a job goes through the status task, while the interim progress below is sent
        // directly and may be lost.
        tasks::update_job_status_task(api, job.directory_path, job.filename, false, fields);
        return;
      }
      // The direct call takes the id as its own argument, so it is removed from the fields.
      fields.erase("job_id");
      try {
        api.update_tarnel_job(job_id, fields);
      } catch (const APIException& e) {
        // A lost progress report is logged and nothing more, so that it does not reach the crash
        // guard and fail a running job.
        vantage_log().warning("{}:Failed to update job progress: {}", job.str(), e.what());
      }
    };
    // Only API errors are absorbed here; another exception that the guard lets through ends the
    // loop, and the rows after it are not polled in this call.
    try {
      update_job_on_crash(api, job, mount_point, poll, options);
    } catch (const APIException& e) {
      // The crash guard failed this row; the other rows are still polled.
      vantage_log().error("{}:Vantage poll failed: {}", job.str(), e.what());
    }
  }
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Copies what the transcoder needs out of the context, whose references end with this call. The
// paths come from the facts, the identity and settings from the record, and the rest from the
// configuration.
agent::TranscoderPtr build_vantage_transcoder(const agent::TranscoderContext& ctx) {
  const Config& cfg = ctx.config;
  VantageArgs args;
  args.transcoder_id = utils::text_field(ctx.record, "id");
  args.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  // A record without settings gives null, which settings_text reads as empty values.
  args.settings = ctx.record.contains("settings") ? ctx.record["settings"] : json();
  args.storage_id = ctx.facts.local_storage_id;
  args.mount_point = ctx.facts.mount_point;
  // The transcoder outlives the call, so it gets its own shared copy of the configuration instead
  // of the reference.
  args.config = std::make_shared<const Config>(cfg);
  args.proxy_bitrate = cfg.proxy_bitrate;
  args.proxy_resolution = cfg.proxy_resolution;
  args.skip_nicknames = cfg.vantage_transcode_skip_nicknames;
  args.lowres_nicknames = cfg.vantage_transcode_lowres_nicknames;
  args.keyframe_nicknames = cfg.vantage_transcode_keyframe_nicknames;
  args.keyframe_map_nicknames = cfg.vantage_transcode_keyframe_map_nicknames;
  args.overrides = {cfg.image_extensions_override, cfg.video_extensions_override, cfg.audio_extensions_override};
  return std::make_shared<Vantage>(std::move(args));
}

}  // namespace

// Registration happens when this is called, not from a static initialiser, so the call must come
// before the first lookup of the type. Calling it again replaces the entry with the same factory.
void install_vantage_transcoder() { agent::register_transcoder_type(VANTAGE_TRANSCODER_TYPE, build_vantage_transcoder); }

}  // namespace tsg::transcoding
