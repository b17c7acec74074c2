// Endpoint catalogue: files, folders, uploads to issued URLs, cloud keyframe
// and subtitle requests and edit proxies.
#include <filesystem>

#include "cloud/catalogue.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/json_fields.h"

namespace tsg {

using catalogue::Call;
using catalogue::id_of;
using catalogue::opt;
using nlohmann::json;

namespace {

// Both parameters are strings, so swapped ids would compile: the asset comes first, then the file.
// Callers pass them through seg() and may append a suffix such as "keyframes/" after the trailing
// slash.
std::string file_path(const std::string& asset_id, const std::string& file_id) {
  return fmt::format("files/v1/assets/{}/files/{}/", asset_id, file_id);
}

std::string time_text(const std::optional<utils::FileTime>& t) {
  if (!t) return utils::utcnow_isoformat();
  if (const auto* s = std::get_if<std::string>(&*t)) return *s;
  if (const auto* d = std::get_if<utils::DateTime>(&*t)) return utils::isoformat(*d);
  return fmt::format("{}", std::get<double>(*t));
}

// A cloud path from a local relative one; "" stays "" (the storage root).
std::string relative(const std::string& path) { return path.empty() ? path : utils::get_relative_path(path); }

// Strings are taken out directly because dump() would wrap them in quotes. Other values use their
// JSON text, so 42 gives "42" and true gives "true".
std::string file_text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

// Sends the caller's metadata unchanged, unlike create_file(), which builds the body from the file
// on disk.
json TarnelAPI::create_file_simple(const std::string& asset_id, const json& file_data) {
  Call call;
  call.body(file_data);
  // The type check matters: get<std::string>() throws on a non-string, and a missing or odd "name"
  // should not stop the request from being sent.
  if (file_data.is_object() && file_data.contains("name") && file_data["name"].is_string())
    call.file(file_data["name"].get<std::string>());
  json file = map_of(make_request("POST", fmt::format("files/v1/assets/{}/files/", seg(asset_id)), call));
  api_log().info("Added file <{}>", id_of(file));
  return file;
}

// Registers a file's metadata only; the content is not sent here but by upload_file(). Times and
// size are read from full_path on disk, with the caller's file_size as a fallback. Optional fields
// that are unset are left out of the body instead of being sent as null.
json TarnelAPI::create_file(const std::string& asset_id, const std::string& fileset_id, const std::string& storage_id,
                            const std::string& original_name, const std::string& destination_directory_path,
                            const std::string& full_path, const std::string& filename,
                            const std::optional<std::string>& checksum, bool auto_generate_name,
                            const std::optional<std::string>& format_id, const std::optional<std::string>& status,
                            const std::optional<std::string>& version_id, std::optional<long long> file_size) {
  std::string created, modified;
  // Starts with the caller's size so that this value remains if the stats cannot be read or carry
  // no size.
  json size = opt(file_size);
  try {
    utils::FileStats stats = utils::get_file_stats(full_path, true, true, true, true);
    created = time_text(stats.c_time);
    modified = time_text(stats.m_time);
    if (stats.size) {
      // On a mismatch the size on disk wins and the call goes on: with file_size 100 and 120 bytes
      // on disk, the error is logged and 120 is sent.
      if (file_size && *file_size != *stats.size)
        api_log().error("{}:{}:{}:file sizes do not match!", full_path, *file_size, *stats.size);
      size = *stats.size;
    }
  } catch (const SkipFileError&) {
    // One timestamp is taken and reused, so the logged time and both dates in the body are
    // identical. Only SkipFileError is handled this way; other exceptions leave the method before
    // a request is made.
    const std::string now = utils::utcnow_isoformat();
    api_log().error("{}:failed to read file stats! Set time to '{}' and size to '{}'", full_path, now,
                    file_size ? std::to_string(*file_size) : std::string("None"));
    created = modified = now;
  }
  json body = {{"file_date_created", created},
               {"file_date_modified", modified},
               {"file_set_id", fileset_id},
               {"original_name", original_name},
               {"directory_path", relative(destination_directory_path)},
               {"size", size},
               {"storage_id", storage_id},
               {"type", "FILE"}};
  // With auto_generate_name the body carries no "name" at all, though the filename is still given
  // to file() below.
  if (!auto_generate_name) body["name"] = relative(filename);
  if (format_id) body["format_id"] = *format_id;
  if (checksum) body["checksum"] = *checksum;
  if (status) body["status"] = *status;
  if (version_id) body["version_id"] = *version_id;
  json file = map_of(
      make_request("POST", fmt::format("files/v1/assets/{}/files/", seg(asset_id)), Call().body(body).file(filename)));
  api_log().info("Added file <{}>", id_of(file));
  return file;
}

// The type of upload_credentials picks the protocol. An object, even an empty one, means a form
// POST with its entries as fields; anything else, such as null, means a plain PUT of the file to
// the URL.
void TarnelAPI::upload_file(const std::string& upload_url, const json& upload_credentials,
                            const std::string& full_path, std::optional<long long> /*file_size*/) {
  RequestOptions o;
  if (upload_credentials.is_object()) {
    // Each credential becomes a text part with no path. Non-string values are converted to their
    // JSON text.
    for (const auto& [name, value] : upload_credentials.items()) o.files.push_back({name, file_text_of(value), "", ""});
    // The file part is added last, after the credentials, since services that take signed form
    // posts commonly ignore fields that follow the file. Only the last path component is sent as
    // its name: "/a/b/clip.mov" gives "clip.mov".
    o.files.push_back({"file", "", full_path, std::filesystem::path(full_path).filename().string()});
    make_request("POST", upload_url, o);
  } else {
    // The body is read from the file on every attempt, so a retried PUT
    // sends the whole file again.
    o.upload_file_path = full_path;
    make_request("PUT", upload_url, o);
  }
}

// Returns the whole page, including fields such as "total", while get_storage_files() returns just
// the array. With a version_id the listing is limited to that version's path.
json TarnelAPI::get_asset_files(const std::string& asset_id, const std::optional<std::string>& version_id,
                                const json& options) {
  const std::string path = version_id
                               ? fmt::format("files/v1/assets/{}/versions/{}/files/", seg(asset_id), seg(*version_id))
                               : fmt::format("files/v1/assets/{}/files/", seg(asset_id));
  json page = map_of(make_request("GET", path, Call().query_map(options)));
  // This copy is only for counting and logging. A missing "objects" counts as zero here, and the
  // page is returned unmodified.
  const json objects = page.is_object() ? page.value("objects", json::array()) : json::array();
  // A single file is the quiet case; zero or several are logged. A null total is logged as empty
  // text, not as "null".
  if (objects.size() != 1) {
    std::string total;
    if (page.is_object() && page.contains("total") && !page["total"].is_null()) total = file_text_of(page["total"]);
    api_log().info("{}:{}:Asset files request returned {} files:{}", asset_id, version_id.value_or("None"),
                   objects.size(), total);
  }
  return page;
}

// Both query values are sent on every call, so use get_file_by_id() to request the same path
// without them.
json TarnelAPI::get_asset_file(const std::string& asset_id, const std::string& file_id,
                               const std::vector<int>& acceptable_error_codes, const std::string& content_disposition,
                               bool generate_signed_post_url) {
  return map_of(make_request("GET", file_path(seg(asset_id), seg(file_id)),
                             Call()
                                 .query({{"content_disposition", content_disposition},
                                         {"generate_signed_post_url", generate_signed_post_url}})
                                 .accept(acceptable_error_codes)));
}

json TarnelAPI::get_file_by_id(const std::string& asset_id, const std::string& file_id) {
  return map_of(make_request("GET", file_path(seg(asset_id), seg(file_id))));
}

void TarnelAPI::delete_asset_file(const std::string& asset_id, const std::string& file_id) {
  make_request("DELETE", file_path(seg(asset_id), seg(file_id)));
}

// Looks a file up by its path within a storage and expects at most one match. No match gives a
// JSON null, so callers must test is_null() before reading fields; several matches throw
// APIException.
json TarnelAPI::get_file(const std::string& storage_id, const std::optional<std::string>& relative_path,
                         const std::optional<std::string>& path_separator,
                         const std::vector<int>& acceptable_error_codes, const json& options) {
  // Without an explicit separator the local platform's is used: a backslash on Windows, a slash
  // elsewhere. The cast is there because preferred_separator is a wchar_t on Windows. Pass the
  // separator when relative_path was built on another system.
  const std::string separator =
      path_separator.value_or(std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)));
  json objects = objects_of(
      make_request("GET", fmt::format("files/v1/storages/{}/files/", seg(storage_id)),
                   Call()
                       .query({{"path", opt(relative_path)}, {"path_separator", separator}})
                       .query_map(options)
                       .accept(acceptable_error_codes)));
  if (objects.empty()) return nullptr;
  if (objects.size() > 1)
    throw APIException("Query by 'path' should give unique match but returned more than 1 object");
  return objects[0];
}

// Returns the bare array from one request. In contrast to get_asset_files(), a non-empty result is
// logged and an empty one is not.
json TarnelAPI::get_storage_files(const std::string& storage_id, const std::vector<int>& acceptable_error_codes,
                                  const json& options) {
  json page = map_of(make_request("GET", fmt::format("files/v1/storages/{}/files/", seg(storage_id)),
                                  Call().query_map(options).accept(acceptable_error_codes)));
  // at() throws if the response has no "objects" or is not an object, so a malformed answer is not
  // mistaken for an empty storage.
  json objects = page.at("objects");
  if (!objects.empty()) {
    std::string total;
    if (page.contains("total") && !page["total"].is_null()) total = file_text_of(page["total"]);
    api_log().info("{}:Storage files request returned {} file(s):{}", storage_id, objects.size(), total);
  }
  return objects;
}

json TarnelAPI::get_files_by_checksum(const std::string& checksum, const std::vector<int>& acceptable_error_codes) {
  return objects_of(make_request("GET", fmt::format("files/v1/files/checksum/{}/", seg(checksum)),
                                 Call().accept(acceptable_error_codes)));
}

// The log shows the fields that were sent, not the server's answer; the answer is what the caller
// gets back.
json TarnelAPI::update_file(const std::string& asset_id, const std::string& file_id, const json& log_context,
                            const json& json_body) {
  json file = map_of(
      make_request("PATCH", file_path(seg(asset_id), seg(file_id)), Call().body(json_body).context(log_context)));
  api_log().info("Updated file info <{}>: {}", file_id, json_body.dump());
  return file;
}

// The URL names only the storage, so json_body has to identify the file as well as carry the
// changes.
json TarnelAPI::update_file_by_path(const std::string& storage_id, const json& log_context, const json& json_body) {
  json file = map_of(make_request("PATCH", fmt::format("files/v1/storages/{}/files/", seg(storage_id)),
                                  Call().body(json_body).context(log_context)));
  api_log().info("Updated file info <{}>", id_of(file));
  return file;
}

// Registers a directory entry in a storage. file_handle must hold a string "filename", or the call
// throws before any request is made.
json TarnelAPI::create_folder(const std::string& storage_id, const json& file_handle, const std::string& storage_path,
                              bool auto_date, const json& options) {
  const std::string directory_path = utils::text_field(file_handle, "directory_path");
  const std::string filename = file_handle.at("filename").get<std::string>();
  // Both dates start as the same current time. They stay that way with auto_date, or when the
  // local folder cannot be read.
  std::string created = utils::utcnow_isoformat(), modified = created;
  if (!auto_date) {
    try {
      // This call can throw before either date is assigned, so the two empty handlers leave the
      // pair at its default. An unreadable folder, or a path outside storage_path, therefore does
      // not stop the folder from being created.
      utils::FileStats stats =
          utils::get_file_stats(utils::get_absolute_path(storage_path, directory_path, filename), false, true, true, true);
      created = time_text(stats.c_time);
      modified = time_text(stats.m_time);
    } catch (const SkipFileError&) {
    } catch (const utils::PathOutsideRootError&) {
    }
  }
  json body = {{"name", relative(filename)},
               {"original_name", filename},
               {"directory_path", relative(directory_path)},
               {"type", "DIRECTORY"},
               {"file_date_created", created},
               {"file_date_modified", modified}};
  // Options are applied last and overwrite fields already set: {"name": "x"} replaces the name
  // derived from filename. The log line below still prints the original filename.
  if (options.is_object())
    for (const auto& [k, v] : options.items()) body[k] = v;
  json folder = map_of(make_request("POST", fmt::format("files/v1/storages/{}/files/", seg(storage_id)),
                                    Call().body(body).file(filename)));
  api_log().info("Created folder '{}'",
                 directory_path.empty() ? filename : (std::filesystem::path(directory_path) / filename).string());
  return folder;
}

// Returns the raw response with 404 listed as an acceptable code, so the caller has to look at the
// status to learn whether the file was found. Getting a response back does not by itself mean that
// it exists.
utils::HttpResponse TarnelAPI::check_file_exists_on_cloud_storage(const std::string& storage_id,
                                                                  const std::string& directory_path,
                                                                  const std::string& file_name, bool get_file_size) {
  return make_request("POST", fmt::format("files/v1/files/storages/{}/", seg(storage_id)),
                      Call()
                          .query({{"get_file_size", get_file_size}})
                          .body({{"directory_path", directory_path}, {"file_name", file_name}})
                          .accept({404}));
}

json TarnelAPI::create_cloud_keyframes_and_proxy(const std::string& asset_id, const std::string& file_id,
                                                 const json& json_body) {
  Call call;
  // A null json_body means that no body is set, which differs from sending a JSON null.
  if (!json_body.is_null()) call.body(json_body);
  json answer = map_of(make_request("POST", file_path(seg(asset_id), seg(file_id)) + "keyframes/", call));
  api_log().info("Started cloud keyframe creation for asset<{}>", asset_id);
  return answer;
}

// Works like create_cloud_keyframes_and_proxy() on the "subtitles/" path, and also attaches the
// log context to the request.
json TarnelAPI::create_subtitle(const std::string& asset_id, const std::string& file_id, const json& log_context,
                                const json& json_body) {
  Call call;
  call.context(log_context);
  if (!json_body.is_null()) call.body(json_body);
  json answer = map_of(make_request("POST", file_path(seg(asset_id), seg(file_id)) + "subtitles/", call));
  api_log().info("Started cloud subtitle creation for asset<{}>", asset_id);
  return answer;
}

// Returns the created proxy only for status 201. For another status that make_request() hands
// back, the result is an empty object, so callers should check empty() before reading an id from
// it.
json TarnelAPI::create_edit_proxy(const std::string& storage_id, const std::string& asset_id,
                                  const std::optional<std::string>& version_id, const std::string& file_id,
                                  const std::string& directory_path, const std::string& original_name,
                                  const json& height, const json& width, bool force_storage_id,
                                  const std::string& file_suffix) {
  // Height and width are JSON values and go out as given. The version_id key is present even when
  // unset, and allow_mxf is fixed to true for every request.
  json body = {{"storage_id", storage_id},   {"version_id", opt(version_id)}, {"directory_path", directory_path},
               {"name", original_name},      {"height", height},              {"width", width},
               {"force_storage_id", force_storage_id}, {"file_suffix", file_suffix}, {"allow_mxf", true}};
  auto response =
      make_request("POST", file_path(seg(asset_id), seg(file_id)) + "edit_proxies/", Call().body(body));
  // The status is tested before parsing, so a body that comes with another status is only logged
  // and never passed on as a proxy.
  if (response.status == 201) return map_of(response);
  api_log().info("Didn't crete edit proxy {} {}", response.status, response.body);
  return json::object();
}

}  // namespace tsg
