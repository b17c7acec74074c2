// Endpoint catalogue: formats and file sets.
#include <algorithm>

#include "core/constants.h"
#include "cloud/objects/file_version.h"
#include "cloud/catalogue.h"
#include "cloud/objects/format_name.h"

namespace tsg {

using catalogue::Call;
using catalogue::id_of;
using catalogue::opt;
using nlohmann::json;

namespace {

// Inserts both ids as given, so callers pass them through seg() first. The result ends in a slash,
// which lets callers append a tail directly: "a1" and "f2" give files/v1/assets/a1/formats/f2/,
// and adding "file_sets/" needs no separator.
std::string format_path(const std::string& asset_id, const std::string& format_id) {
  return fmt::format("files/v1/assets/{}/formats/{}/", asset_id, format_id);
}
// Same contract as format_path: ids already passed through seg(), trailing slash kept so that
// "files/", "restore/" or "purge/" can be appended.
std::string file_set_path(const std::string& asset_id, const std::string& file_set_id) {
  return fmt::format("files/v1/assets/{}/file_sets/{}/", asset_id, file_set_id);
}

// A 500 is treated like a 413, so a server error of either kind sends create_format and
// update_format into their reduced-body retry. Other statuses are rethrown there at once.
bool body_too_large(const APIException& e) { return e.status_code == 413 || e.status_code == 500; }

// Builds a new array with the components whose type is in the list below, in their original order.
// Input that is not an array gives an empty array, so the caller can store the result without
// checking it.
json media_components(const json& components) {
  using namespace constants;
  static const std::vector<std::string> media = {COMPONENT_TYPE_VIDEO, COMPONENT_TYPE_AUDIO, COMPONENT_TYPE_IMAGE,
                                                 COMPONENT_TYPE_TEXT, COMPONENT_TYPE_NON_MEDIA};
  json kept = json::array();
  if (!components.is_array()) return kept;
  for (const auto& c : components) {
    // The checks run left to right and must stay ahead of get<std::string>(), which throws on a
    // value that is not a string. An entry with no type, or with a non-string type, is dropped.
    if (c.is_object() && c.contains("type") && c["type"].is_string() &&
        std::count(media.begin(), media.end(), c["type"].get<std::string>()))
      kept.push_back(c);
  }
  return kept;
}

}  // namespace

// ================= Formats =================

json TarnelAPI::get_asset_formats(const std::string& asset_id, const std::optional<std::string>& version_id,
                                  const std::vector<int>& acceptable_error_codes, const json& options) {
  // A version id narrows the listing to that version's path; without one the path covers the asset
  // itself. The optional is dereferenced solely in the branch that has tested it.
  const std::string path = version_id
                               ? fmt::format("files/v1/assets/{}/versions/{}/formats/", seg(asset_id), seg(*version_id))
                               : fmt::format("files/v1/assets/{}/formats/", seg(asset_id));
  return map_of(make_request("GET", path, Call().query_map(options).accept(acceptable_error_codes)));
}

json TarnelAPI::get_format(const std::string& asset_id, const std::string& format_id,
                           const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET", format_path(seg(asset_id), seg(format_id)), Call().accept(acceptable_error_codes)));
}

// Posts the format and, when the body is too large, retries with fewer components. The metadata
// argument is changed in place, so after a retry the caller sees the reduced components too. The
// caller's retries_num is the number of the first attempt, not a count of retries.
json TarnelAPI::create_format(const std::string& asset_id, json& metadata, const std::string& format_name,
                              const std::optional<std::string>& version_id, const json& log_context, int retries_num,
                              bool is_archive) {
  // Name, archive status and version stay the same over the retries; only
  // the components shrink.
  const std::string name = format_name.empty() ? utils::format_name_from_metadata(metadata) : format_name;
  // Starting at 0 there are up to three posts: full components, then media components, then an
  // empty array. Starting at 1 skips the media step and leaves two posts; starting at 2 leaves
  // one. The loop ends by return or throw.
  for (int attempt = retries_num;; ++attempt) {
    // The body is rebuilt on each pass because the catch block changes metadata and the previous
    // body was moved into the request. Missing components are sent as null, and format_metadata is
    // wrapped in a one-element array even when it is null.
    json body = {{"name", name},
                 {"components", metadata.is_object() ? metadata.value("components", json(nullptr)) : json(nullptr)},
                 {"metadata", json::array({metadata.is_object() ? metadata.value("format_metadata", json(nullptr))
                                                                : json(nullptr)})}};
    // Both keys below are added on demand, so a format that is not archived or has no version
    // omits them instead of sending false or null.
    if (is_archive) body["archive_status"] = "ARCHIVED";
    if (version_id) body["version_id"] = *version_id;
    try {
      json format = map_of(make_request("POST", fmt::format("files/v1/assets/{}/formats/", seg(asset_id)),
                                        Call().body(std::move(body)).context(log_context)));
      api_log().info("Added format <{}>", id_of(format));
      return format;
    } catch (const APIException& e) {
      // This test comes before the logging and shrinking, so the last failure reaches the caller
      // as the original exception. With a start at 0 or 1, the components are already empty by
      // attempt 2 and nothing is left to cut.
      if (!body_too_large(e) || attempt >= 2) throw;
      api_log().error("{}:Body size limit exceeded: {}", attempt, e.what());
      if (attempt == 0) {
        api_log().warning("XMP metadata removed from format components due to size limits!");
        // Drops whatever media_components does not recognise, not just XMP entries. A missing
        // components key counts as an empty array.
        metadata["components"] = media_components(metadata.value("components", json::array()));
      } else {
        api_log().warning("Using empty format components due to size limits!");
        metadata["components"] = json::array();
      }
    }
  }
}

json TarnelAPI::transfer_format(const std::string& asset_id, const std::string& format_id,
                                const std::string& storage_id, const std::string& destination_directory_path,
                                bool delete_local_file_set_after_upload) {
  // The body carries the ids as passed in, while the copies placed in the URL go through seg().
  // The asset id travels in the body alone, since this path starts at formats/ and not at an
  // asset.
  json body = {{"asset_id", asset_id},
               {"delete_local_file_set_after_upload", delete_local_file_set_after_upload},
               {"format_id", format_id},
               {"destination_storage_id", storage_id},
               {"destination_directory_path", destination_directory_path}};
  auto response = make_request("POST", fmt::format("files/v1/formats/{}/storages/{}/", seg(format_id), seg(storage_id)),
                               Call().body(body));
  // Logs the raw reply before map_of reads it, so the text is on record even if reading it fails.
  api_log().info("Copy format {}", response.body);
  return map_of(response);
}

json TarnelAPI::delete_format(const std::string& asset_id, const std::string& format_id, bool immediately,
                              const std::vector<int>& acceptable_error_codes) {
  auto response = make_request("DELETE", format_path(seg(asset_id), seg(format_id)),
                               Call().query({{"immediately", immediately}}).accept(acceptable_error_codes));
  api_log().info("Deleted format <{}>", format_id);
  // An empty reply becomes JSON null and skips map_of. Callers must therefore accept null as well
  // as a parsed reply.
  if (response.body.empty()) return nullptr;
  return map_of(response);
}

// Sends data as a PATCH and allows one reduced retry, made by erasing components from the caller's
// own object. That retry is available when retries_num is 0; a start at 1 makes the first size
// failure final.
json TarnelAPI::update_format(const std::string& asset_id, const std::string& format_id, json& data,
                              const json& log_context, int retries_num) {
  for (int attempt = retries_num;; ++attempt) {
    try {
      json format = map_of(make_request("PATCH", format_path(seg(asset_id), seg(format_id)),
                                        Call().body(data).context(log_context)));
      api_log().info("Updated format <{}>", format_id);
      return format;
    } catch (const APIException& e) {
      if (!body_too_large(e)) throw;
      api_log().error("Body size limit exceeded: {}", e.what());
      // Rethrows when the reduced attempt has already been made or there are no components to
      // remove, since repeating the same body would gain nothing. The error line above is logged
      // in these cases too.
      if (attempt != 0 || !data.is_object() || !data.contains("components")) throw;
      api_log().warning("Using empty format components due to size limits!");
      // The key is removed, so the retry leaves components out of the PATCH altogether, whereas
      // create_format sends an empty array.
      data.erase("components");
    }
  }
}

// ================= File sets =================

json TarnelAPI::create_fileset(const std::string& asset_id, const json& component_ids, const std::string& format_id,
                               const std::string& storage_id, const std::string& base_dir, const std::string& name,
                               bool is_archive, const std::optional<std::string>& original_storage_id,
                               const std::optional<std::string>& version_id) {
  json body = {{"base_dir", base_dir},     {"name", name},           {"component_ids", component_ids},
               {"format_id", format_id},   {"storage_id", storage_id}, {"is_archive", is_archive}};
  // Optional ids are added as keys when present, so an absent one is left out of the body and not
  // sent as null.
  if (original_storage_id) body["original_storage_id"] = *original_storage_id;
  if (version_id) body["version_id"] = *version_id;
  // The name is given to Call::file as well as to the body, and create_fileset_simple does the
  // same when it finds a usable name.
  json file_set = map_of(make_request("POST", fmt::format("files/v1/assets/{}/file_sets/", seg(asset_id)),
                                      Call().body(body).file(name)));
  api_log().info("Created file set <{}>", id_of(file_set));
  return file_set;
}

json TarnelAPI::create_fileset_simple(const std::string& asset_id, const json& fileset_data) {
  Call call;
  call.body(fileset_data);
  // Call::file needs a string, so the name is tested for presence and type before it is read.
  // Without a usable name the request still goes out with fileset_data unchanged.
  if (fileset_data.is_object() && fileset_data.contains("name") && fileset_data["name"].is_string())
    call.file(fileset_data["name"].get<std::string>());
  json file_set = map_of(make_request("POST", fmt::format("files/v1/assets/{}/file_sets/", seg(asset_id)), call));
  api_log().info("Added fileset <{}>", id_of(file_set));
  return file_set;
}

json TarnelAPI::get_file_sets_for_format(const std::string& asset_id, const std::string& format_id,
                                         std::optional<long long> per_page, const json& options) {
  // The fixed per_page parameter and the caller's free-form options are both added to the query of
  // one GET.
  return objects_of(make_request("GET", format_path(seg(asset_id), seg(format_id)) + "file_sets/",
                                 Call().query({{"per_page", opt(per_page)}}).query_map(options)));
}

json TarnelAPI::get_file_sets_by_format_and_storage(const std::string& asset_id, const std::string& format_id,
                                                    const std::string& storage_id, std::optional<long long> per_page,
                                                    const json& options) {
  // The storage narrows the format's listing through the path, not the query: format "f2" and
  // storage "s3" end in formats/f2/storages/s3/file_sets/.
  return objects_of(
      make_request("GET", fmt::format("{}storages/{}/file_sets/", format_path(seg(asset_id), seg(format_id)), seg(storage_id)),
                   Call().query({{"per_page", opt(per_page)}}).query_map(options)));
}

json TarnelAPI::get_file_sets_sources_for_format(const std::string& asset_id, const std::string& format_id,
                                                 std::optional<long long> per_page) {
  return objects_of(make_request("GET", format_path(seg(asset_id), seg(format_id)) + "file_sets/sources/",
                                 Call().query({{"per_page", opt(per_page)}})));
}

// Returns the whole reply, including fields beside the file list, and logs when the number of
// files is not exactly one. An unusual count is reported but is not an error.
json TarnelAPI::get_files_for_file_set_response(const std::string& asset_id, const std::string& file_set_id,
                                                std::optional<long long> per_page) {
  json page = map_of(make_request("GET", file_set_path(seg(asset_id), seg(file_set_id)) + "files/",
                                  Call().query({{"per_page", opt(per_page)}})));
  // Works on a copy used for counting. A reply that is not an object, or has no objects key,
  // counts as zero files, while page itself is returned untouched.
  const json objects = page.is_object() ? page.value("objects", json::array()) : json::array();
  if (objects.size() != 1) {
    std::string total;
    if (page.is_object() && page.contains("total") && !page["total"].is_null())
      total = page["total"].is_string() ? page["total"].get<std::string>() : page["total"].dump();
    api_log().info("{}:{}:Fileset files request returned {} files:{}", asset_id, file_set_id, objects.size(), total);
  }
  return page;
}

json TarnelAPI::get_files_for_file_set(const std::string& asset_id, const std::string& file_set_id,
                                       std::optional<long long> per_page) {
  // Makes one request and returns that reply's list, with no loop over further pages. Unlike the
  // counting above, at() throws when objects is missing, so a malformed reply does not pass for an
  // empty file set.
  return get_files_for_file_set_response(asset_id, file_set_id, per_page).at("objects");
}

json TarnelAPI::get_file_set(const std::string& asset_id, const std::string& file_set_id,
                             const std::vector<int>& acceptable_error_codes) {
  return map_of(
      make_request("GET", file_set_path(seg(asset_id), seg(file_set_id)), Call().accept(acceptable_error_codes)));
}

json TarnelAPI::restore_file_set(const std::string& asset_id, const std::string& file_set_id,
                                 const std::vector<int>& acceptable_error_codes) {
  // The PUT has no body; the file set to restore is named by the path alone.
  return map_of(make_request("PUT", file_set_path(seg(asset_id), seg(file_set_id)) + "restore/",
                             Call().accept(acceptable_error_codes)));
}

json TarnelAPI::update_file_set(const std::string& asset_id, const std::string& file_set_id,
                                const json& file_set_data, const std::vector<int>& acceptable_error_codes,
                                const json& log_context) {
  // Sends file_set_data as it is. There is no reduced retry here, so a size error goes straight to
  // the caller, unlike in update_format.
  return map_of(make_request("PATCH", file_set_path(seg(asset_id), seg(file_set_id)),
                             Call().body(file_set_data).accept(acceptable_error_codes).context(log_context)));
}

void TarnelAPI::delete_file_set(const std::string& asset_id, const std::string& file_set_id, bool immediately,
                                bool keep_source) {
  // Logged before the request, so the line records an attempt and appears even when the DELETE
  // fails. delete_format logs after its request instead.
  api_log().warning("Deleting file set<{}> of asset<{}>", file_set_id, asset_id);
  make_request("DELETE", file_set_path(seg(asset_id), seg(file_set_id)),
               Call().query({{"immediately", immediately}, {"keep_source", keep_source}}));
}

void TarnelAPI::purge_file_set(const std::string& asset_id, const std::string& file_set_id) {
  api_log().warning("Purging file set<{}> of asset<{}>", file_set_id, asset_id);
  // Purging has its own path below the file set and takes neither of the flags that
  // delete_file_set sends. The reply is discarded, so a failure shows up solely as an exception.
  make_request("DELETE", file_set_path(seg(asset_id), seg(file_set_id)) + "purge/");
}

}  // namespace tsg
