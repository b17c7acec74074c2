// Endpoint catalogue: temporary file sets and exports, keyframes, proxies and
// subtitles.
#include "cloud/catalogue.h"
#include "core/datetime.h"
#include "core/files.h"

namespace tsg {

using catalogue::Call;
using catalogue::id_of;
using catalogue::opt;
using nlohmann::json;

namespace {
// Expects an id already passed through seg() and ends in a slash, so the callers below add their
// tail straight after it.
std::string asset_files(const std::string& asset_id) { return fmt::format("files/v1/assets/{}/", asset_id); }

// Turns a file time of one of several kinds into text for a request body. A missing time gives the
// fallback, a string passes unchanged, a DateTime goes through isoformat, and the remaining case
// is a plain number, so 12.5 becomes "12.5".
std::string time_text(const std::optional<utils::FileTime>& t, const std::string& fallback) {
  if (!t) return fallback;
  if (const auto* s = std::get_if<std::string>(&*t)) return *s;
  if (const auto* d = std::get_if<utils::DateTime>(&*t)) return utils::isoformat(*d);
  return fmt::format("{}", std::get<double>(*t));
}

// An empty path is returned as it is and never reaches get_relative_path, so a blank name or
// directory stays blank in the request.
std::string relative_or_empty(const std::string& path) { return path.empty() ? path : utils::get_relative_path(path); }
}  // namespace

// ================= Temporary file sets and exports =================

json TarnelAPI::create_temporary_fileset(const std::string& asset_id, const json& component_ids,
                                         const std::string& format_id, const std::string& storage_id,
                                         const std::string& base_dir, const std::string& name,
                                         const std::string& job_id) {
  // The job id is part of the body here, which sets this request apart from the one in
  // create_fileset; that one sends is_archive instead.
  json body = {{"base_dir", base_dir},   {"name", name},             {"component_ids", component_ids},
               {"format_id", format_id}, {"storage_id", storage_id}, {"job_id", job_id}};
  json file_set =
      map_of(make_request("POST", asset_files(seg(asset_id)) + "temporary_file_sets/", Call().body(body)));
  api_log().info("Added temporary file set <{}>", id_of(file_set));
  return file_set;
}

// Registers a file using the times and size read from full_path. The local path itself is not
// sent; it serves just to collect those values.
json TarnelAPI::create_temporary_file(const std::string& file_set_id, const std::string& storage_id,
                                      const std::string& asset_id, const std::string& name,
                                      const std::string& original_name, const std::string& directory_path,
                                      const std::string& full_path, const std::string& format_id, bool store) {
  // Taken once so that both dates are identical when neither can be read from the file.
  const std::string now = utils::utcnow_isoformat();
  std::string created = now, modified = now;
  long long size = 0;
  // If get_file_stats throws SkipFileError, none of the three assignments has run, so the file is
  // still registered with the current time for both dates and a size of 0. Other exceptions leave
  // the function before anything is posted.
  try {
    utils::FileStats stats = utils::get_file_stats(full_path, true, true, true, true);
    created = time_text(stats.c_time, now);
    modified = time_text(stats.m_time, now);
    // A missing size is sent as 0, the same value as for an empty file.
    size = stats.size.value_or(0);
  } catch (const SkipFileError&) {
  }
  // The name and directory are made relative, while original_name is sent exactly as given.
  json body = {{"file_date_created", created},
               {"file_date_modified", modified},
               {"file_set_id", file_set_id},
               {"name", relative_or_empty(name)},
               {"original_name", original_name},
               {"directory_path", relative_or_empty(directory_path)},
               {"size", size},
               {"storage_id", storage_id},
               {"format_id", format_id},
               {"type", "FILE"}};
  json file = map_of(make_request("POST", asset_files(seg(asset_id)) + "temporary_files/",
                                  Call().query({{"store", store}}).body(body)));
  const std::string id = id_of(file);
  // A reply without an id is logged as "+", which keeps the brackets from being empty. The reply
  // is returned unchanged either way.
  api_log().info("Added temporary file <{}>", id.empty() ? "+" : id);
  return file;
}

json TarnelAPI::update_temporary_file(const std::string& asset_id, const std::string& file_id,
                                      const json& file_data) {
  // Both ids pass through seg() before they enter the path, while file_data is sent without checks
  // or changes.
  json file = map_of(make_request("PATCH", fmt::format("{}temporary_files/{}/", asset_files(seg(asset_id)), seg(file_id)),
                                  Call().body(file_data)));
  api_log().info("Temporary file updated <{}>", file_id);
  return file;
}

json TarnelAPI::get_files_for_temporary_file_set(const std::string& asset_id, const std::string& file_set_id) {
  // Returns what objects_of takes from the reply, so callers get the file entries and not the
  // surrounding page. No page size is sent.
  return objects_of(make_request(
      "GET", fmt::format("{}temporary_file_sets/{}/files/", asset_files(seg(asset_id)), seg(file_set_id))));
}

utils::HttpResponse TarnelAPI::delete_files_for_temporary_file_set(const std::string& asset_id,
                                                                   const std::string& file_set_id,
                                                                   bool delete_cloud_objects) {
  api_log().info("Delete temporary file set files: delete_cloud_objects={}", delete_cloud_objects ? "True" : "False");
  // The path names the temporary file set itself, without the files/ tail used for listing. The
  // raw response is returned, so the caller can inspect the outcome.
  return make_request("DELETE", fmt::format("{}temporary_file_sets/{}/", asset_files(seg(asset_id)), seg(file_set_id)),
                      Call().query({{"delete_cloud_objects", delete_cloud_objects}}));
}

json TarnelAPI::complete_export_to_storages(const std::string& destination_storage_id,
                                            const std::string& file_set_id, const json& options) {
  // This path starts at exports/ and carries no asset id. The order of the ids is the reverse of
  // the parameters: file set first, then destination storage. Null options are replaced by an
  // empty object, so the body is {} and not null.
  return map_of(make_request("POST",
                             fmt::format("files/v1/exports/temporary_file_sets/{}/storages/{}/", seg(file_set_id),
                                         seg(destination_storage_id)),
                             Call().body(options.is_null() ? json::object() : options)));
}

// ================= Keyframes =================

json TarnelAPI::get_keyframe(const std::string& asset_id, const std::string& keyframe_id,
                             bool generate_signed_post_url) {
  // The flag is sent in both states, so false is stated explicitly instead of being left to the
  // server's default.
  return map_of(make_request("GET", fmt::format("{}keyframes/{}/", asset_files(seg(asset_id)), seg(keyframe_id)),
                             Call().query({{"generate_signed_post_url", generate_signed_post_url}})));
}

json TarnelAPI::get_keyframes(const std::string& asset_id, bool generate_signed_post_url) {
  return map_of(make_request("GET", asset_files(seg(asset_id)) + "keyframes/",
                             Call().query({{"generate_signed_post_url", generate_signed_post_url}})));
}

json TarnelAPI::get_asset_keyframes(const std::string& asset_id) {
  // Requests the same path as get_keyframes but omits generate_signed_post_url, leaving that
  // choice to the server.
  return map_of(make_request("GET", asset_files(seg(asset_id)) + "keyframes/"));
}

json TarnelAPI::create_keyframe(const std::string& asset_id, const std::string& remote_storage_method,
                                const json& json_body, const json& log_context) {
  // The storage method is a path segment ahead of keyframes/, so it selects the endpoint and is
  // not part of the body. create_proxy builds its path the same way.
  return map_of(make_request(
      "POST", fmt::format("{}method/{}/keyframes/", asset_files(seg(asset_id)), seg(remote_storage_method)),
      Call().body(json_body).context(log_context)));
}

json TarnelAPI::update_keyframe(const std::string& asset_id, const std::string& keyframe_id, const json& json_body,
                                const json& log_context) {
  // Passes json_body through as it is, including null; update_proxy, by contrast, turns null into
  // an empty object.
  return map_of(make_request("PATCH", fmt::format("{}keyframes/{}/", asset_files(seg(asset_id)), seg(keyframe_id)),
                             Call().body(json_body).context(log_context)));
}

utils::HttpResponse TarnelAPI::delete_keyframe(const std::string& asset_id, const std::string& keyframe_id) {
  // Hands back the raw response without map_of, so a reply with no JSON in it causes no parsing
  // here. delete_proxy does the same.
  return make_request("DELETE", fmt::format("{}keyframes/{}/", asset_files(seg(asset_id)), seg(keyframe_id)));
}

// ================= Proxies =================

json TarnelAPI::get_asset_proxies(const std::string& asset_id, const std::optional<std::string>& version_id,
                                  const std::vector<int>& acceptable_error_codes) {
  // Follows the same rule as get_asset_formats: a version id selects the version's own path, and
  // its absence selects the asset's path.
  const std::string path = version_id
                               ? fmt::format("{}versions/{}/proxies/", asset_files(seg(asset_id)), seg(*version_id))
                               : asset_files(seg(asset_id)) + "proxies/";
  return map_of(make_request("GET", path, Call().accept(acceptable_error_codes)));
}

json TarnelAPI::create_proxy(const std::string& asset_id, const std::string& remote_storage_method,
                             const json& json_body, const json& log_context) {
  return map_of(make_request(
      "POST", fmt::format("{}method/{}/proxies/", asset_files(seg(asset_id)), seg(remote_storage_method)),
      Call().body(json_body).context(log_context)));
}

json TarnelAPI::get_proxy(const std::string& asset_id, const std::string& proxy_id, bool generate_signed_post_url) {
  return map_of(make_request("GET", fmt::format("{}proxies/{}/", asset_files(seg(asset_id)), seg(proxy_id)),
                             Call().query({{"generate_signed_post_url", generate_signed_post_url}})));
}

json TarnelAPI::update_proxy(const std::string& asset_id, const std::string& proxy_id, const json& options) {
  // Null options mean no changes and are sent as {}, which keeps the PATCH body a JSON object.
  return map_of(make_request("PATCH", fmt::format("{}proxies/{}/", asset_files(seg(asset_id)), seg(proxy_id)),
                             Call().body(options.is_null() ? json::object() : options)));
}

utils::HttpResponse TarnelAPI::delete_proxy(const std::string& asset_id, const std::string& proxy_id) {
  return make_request("DELETE", fmt::format("{}proxies/{}/", asset_files(seg(asset_id)), seg(proxy_id)));
}

// ================= Subtitles =================

json TarnelAPI::add_subtitle(const std::string& asset_id, const std::string& content, const std::string& name,
                             const std::string& format_id, const std::string& language, bool closed_captions) {
  // The subtitle text travels inside the JSON body, so a single request creates the subtitle with
  // its content and no separate upload is made here.
  json body = {{"language", language},
               {"closed_captions", closed_captions},
               {"name", name},
               {"format_id", format_id},
               {"content", content}};
  json subtitle = map_of(make_request("POST", asset_files(seg(asset_id)) + "subtitles/", Call().body(body)));
  // Reached after the reply has been read, so the line marks a completed request. It names the
  // asset, not the new subtitle.
  api_log().info("Added subtitle for asset<{}>", asset_id);
  return subtitle;
}

}  // namespace tsg
