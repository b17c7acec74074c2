// Endpoint catalogue: the current user, assets, asset versions and collections.
#include "cloud/catalogue.h"

namespace tsg {

using catalogue::Call;
using catalogue::id_of;
using catalogue::opt;
using nlohmann::json;

// ================= Current user =================

json TarnelAPI::get_current_user() { return map_of(make_request("GET", "users/v1/users/current/")); }

json TarnelAPI::get_current_user_roles() { return map_of(make_request("GET", "users/v1/users/current/roles/")); }

// ================= Assets and versions =================

namespace {
// The id goes into the path as given, so callers run it through seg() first. The result ends in a
// slash so that suffixes such as "versions/" can be appended directly: "a1" gives
// "assets/v1/assets/a1/".
std::string asset_path(const std::string& asset_id) { return fmt::format("assets/v1/assets/{}/", asset_id); }
}  // namespace

json TarnelAPI::get_asset(const std::string& asset_id, const json& log_context,
                          const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET", asset_path(seg(asset_id)), Call().context(log_context).accept(acceptable_error_codes)));
}

// Returns the bare "objects" array instead of the page around it, so callers can iterate without
// unwrapping. Only one request is made, so the result holds no more than the server puts into that
// one response.
json TarnelAPI::get_assets_by_external_id(const std::string& external_id, const std::optional<std::string>& asset_type,
                                          const std::optional<std::string>& asset_status) {
  json page = map_of(make_request(
      "GET", "assets/v1/assets/",
      Call()
          .query({{"external_id", external_id}, {"asset_type", opt(asset_type)}, {"status", opt(asset_status)}})
          .file(external_id)));
  // An answer that is not an object, or has no "objects" key, counts as "nothing found" and gives
  // an empty array, not an error.
  if (page.is_object() && page.contains("objects")) return page["objects"];
  return json::array();
}

// The search is pinned to type ASSET and status ACTIVE. An asset in another state is not asked
// for, so an empty result does not prove that the title is unused.
json TarnelAPI::get_assets_by_title(const std::string& title) {
  json page = map_of(make_request("GET", "assets/v1/assets/",
                                  Call().query({{"title", title}, {"asset_type", "ASSET"}, {"status", "ACTIVE"}}).file(title)));
  if (page.is_object() && page.contains("objects")) return page["objects"];
  return json::array();
}

// Works on the whole string and does not strip directories, so pass a bare filename:
// "clip.final.mov" becomes "clip.final", while "v1.2/clip" would be cut to "v1". With
// title_includes_extension set, the name comes back unchanged.
std::string TarnelAPI::asset_title(const std::string& filename, bool title_includes_extension) {
  std::string title = filename;
  if (!title_includes_extension) {
    // The name without its last extension; a leading dot does not start one.
    const auto dot = title.rfind('.');
    // A dot at position 0 is skipped so that ".env" keeps its name and does not become an empty
    // title. A name without a dot, or an empty one, also passes through untouched.
    if (dot != std::string::npos && dot > 0) title = title.substr(0, dot);
  }
  return title;
}

// Sends a POST on every call without first looking for an asset of the same title; a caller that
// wants to reuse one has to search beforehand, for example with get_assets_by_title(). The title
// comes from asset_title(), so the extension is dropped unless the flag keeps it.
json TarnelAPI::create_asset(const std::string& filename, bool title_includes_extension) {
  const std::string title = asset_title(filename, title_includes_extension);
  json asset = map_of(make_request("POST", "assets/v1/assets/",
                                   Call().query({{"apply_default_acls", false}}).body({{"title", title}}).file(title)));
  api_log().info("Added asset <{}>", id_of(asset));
  return asset;
}

// The data is sent as a PATCH body exactly as given, and the return value is the server's answer,
// not a merge made here.
json TarnelAPI::update_asset(const std::string& asset_id, const json& data) {
  json asset = map_of(make_request("PATCH", asset_path(seg(asset_id)), Call().body(data)));
  api_log().info("Updated asset <{}>", id_of(asset));
  return asset;
}

// The JSON body is an empty object. The filename is handed to file() and does not become a field
// of the new version.
json TarnelAPI::create_asset_version(const std::string& asset_id, const std::string& filename) {
  json version = map_of(make_request("POST", asset_path(seg(asset_id)) + "versions/",
                                     Call().body(json::object()).file(filename)));
  api_log().info("Added asset <{}> version: {}", asset_id, version.dump());
  return version;
}

// The file name is attached only when the caller gives one; data goes out as the PATCH body
// unchanged.
json TarnelAPI::update_asset_version(const std::string& asset_id, const std::string& version_id, const json& data,
                                     const std::optional<std::string>& filename) {
  Call call;
  call.body(data);
  if (filename) call.file(*filename);
  // The response is kept in a variable so that its raw body can be logged before map_of()
  // interprets it.
  auto response =
      make_request("PATCH", fmt::format("{}versions/{}/", asset_path(seg(asset_id)), seg(version_id)), call);
  api_log().info("Updated asset <{}> version <{}> response was: {}", asset_id, version_id, response.body);
  return map_of(response);
}

// The source version is part of the path and belongs to the same asset_id as the new version, so
// this call has no way to name a source in a different asset.
json TarnelAPI::create_asset_version_from_another_version(const std::string& asset_id,
                                                          const std::string& source_version_id,
                                                          const std::optional<std::string>& filename,
                                                          const json& options) {
  Call call;
  // Null options are replaced by an empty object so that the request body is a JSON object and not
  // a JSON null.
  call.body(options.is_null() ? json::object() : options);
  if (filename) call.file(*filename);
  json version = map_of(make_request(
      "POST", fmt::format("{}versions/from/versions/{}/", asset_path(seg(asset_id)), seg(source_version_id)), call));
  api_log().info("Added asset <{}> version: {}", asset_id, version.dump());
  return version;
}

// Both ids are in the path and the PUT is sent without a body.
json TarnelAPI::promote_asset_version(const std::string& asset_id, const std::string& version_id) {
  return map_of(
      make_request("PUT", fmt::format("{}versions/{}/promote/", asset_path(seg(asset_id)), seg(version_id))));
}

void TarnelAPI::create_asset_history_entry(const std::string& asset_id, const json& options) {
  make_request("POST", asset_path(seg(asset_id)) + "history/", Call().body(options));
}

// Returns the response body as raw text, not parsed JSON. The format is lowercased for the path,
// so "SRT" and "srt" both request "segments/srt/".
std::string TarnelAPI::get_transcription(const std::string& asset_id, const std::string& transcription_format,
                                         const std::vector<int>& acceptable_error_codes) {
  std::string lower = transcription_format;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return make_request("GET", fmt::format("{}segments/{}/", asset_path(seg(asset_id)), seg(lower)),
                      Call().query({{"segment_type", "TRANSCRIPTION"}}).accept(acceptable_error_codes))
      .body;
}

// ================= Collections =================

namespace {
// Follows the same convention as asset_path(): the id must already have gone through seg(), and
// the trailing slash lets callers append "contents/" or "restore/".
std::string collection_path(const std::string& id) { return fmt::format("assets/v1/collections/{}/", id); }
}  // namespace

json TarnelAPI::create_collection(const std::string& title, const std::optional<std::string>& parent_id,
                                  const std::optional<std::string>& external_id,
                                  const std::optional<std::string>& storage_id, const json& log_context) {
  // The four keys are present in every request. An unset optional is not left out but sent as
  // whatever opt() makes of it.
  json body = {{"title", title}, {"parent_id", opt(parent_id)}, {"external_id", opt(external_id)},
               {"storage_id", opt(storage_id)}};
  return map_of(make_request("POST", "assets/v1/collections/",
                             Call().query({{"apply_default_acls", false}}).body(body).context(log_context)));
}

json TarnelAPI::get_collection(const std::string& collection_id, const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET", collection_path(seg(collection_id)), Call().accept(acceptable_error_codes)));
}

// Filters and paging are up to the caller: options go straight into the query and one request is
// made per call.
json TarnelAPI::get_collections(const std::vector<int>& acceptable_error_codes, const json& options) {
  return objects_of(
      make_request("GET", "assets/v1/collections/", Call().query_map(options).accept(acceptable_error_codes)));
}

json TarnelAPI::restore_collection(const std::string& collection_id, const std::vector<int>& acceptable_error_codes) {
  return map_of(
      make_request("PUT", collection_path(seg(collection_id)) + "restore/", Call().accept(acceptable_error_codes)));
}

// The lookup is an external_id query on the collections endpoint; no path is split or resolved
// here.
json TarnelAPI::get_root_collections_by_path(const std::string& external_id, const json& /*options*/) {
  return objects_of(make_request("GET", "assets/v1/collections/", Call().query({{"external_id", external_id}})));
}

// Two JSON arguments with different roles: params become the query string and options become the
// PATCH body. Swapping them still compiles. Null options are sent as an empty object.
json TarnelAPI::edit_collection(const std::string& collection_id, const std::vector<int>& acceptable_error_codes,
                                const json& params, const json& options) {
  return map_of(make_request(
      "PATCH", collection_path(seg(collection_id)),
      Call().query_map(params).body(options.is_null() ? json::object() : options).accept(acceptable_error_codes)));
}

// The flag is sent in both states, so false is an explicit value and not a reliance on the
// server's default.
void TarnelAPI::delete_collection(const std::string& collection_id, bool trigger_storage_event) {
  make_request("DELETE", collection_path(seg(collection_id)),
               Call().query({{"trigger_storage_event", trigger_storage_event}}));
}

// The collection id is used twice: through seg() in the path, and unescaped in the JSON body,
// where it is plain data.
json TarnelAPI::create_collection_content(const std::string& collection_id, const std::string& object_type,
                                          const std::string& object_id) {
  return map_of(make_request(
      "POST", collection_path(seg(collection_id)) + "contents/",
      Call().body({{"collection_id", collection_id}, {"object_type", object_type}, {"object_id", object_id}})));
}

// Fetches a single page. To read a longer collection the caller has to raise page and call again.
json TarnelAPI::get_collection_contents(const std::string& collection_id, long long page, long long per_page,
                                        const std::vector<int>& acceptable_error_codes, const json& options) {
  return objects_of(make_request(
      "GET", collection_path(seg(collection_id)) + "contents/",
      Call().query({{"page", page}, {"per_page", per_page}}).query_map(options).accept(acceptable_error_codes)));
}

// Type and id are separate path segments, so each goes through seg() on its own; joining them
// first would mix the separator with the data.
void TarnelAPI::delete_collection_content(const std::string& collection_id, const std::string& object_type,
                                          const std::string& object_id,
                                          const std::vector<int>& acceptable_error_codes) {
  make_request("DELETE",
               fmt::format("{}contents/{}/{}/", collection_path(seg(collection_id)), seg(object_type), seg(object_id)),
               Call().accept(acceptable_error_codes));
}

}  // namespace tsg
