// Endpoint catalogue: storages, transcoders, gateway events, transfer and
// deletion queues, multipart upload URLs, jobs, transcoding, ACLs, metadata
// views and search.
#include <fmt/format.h>

#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"

namespace tsg {

namespace {


// Wraps query parameters in a fresh RequestOptions and leaves its other fields at their defaults.
// Methods that also need a body or accepted error codes start from this helper and set the extra
// field afterwards. The parameter is taken by value and moved, so a caller's named map stays
// untouched while a temporary costs no copy.
RequestOptions with_query(QueryParams params) {
  RequestOptions o;
  o.params = std::move(params);
  return o;
}

// Body counterpart of with_query. Callers often pass a braced list: nlohmann turns a list made
// entirely of two-element pairs with string first elements into an object, so {{"filename",
// "a.log"}} is sent as {"filename":"a.log"}. An entry of any other shape would turn the whole body
// into an array.
RequestOptions with_body(nlohmann::json body) {
  RequestOptions o;
  o.json = std::move(body);
  return o;
}

// For calls that need neither query nor body, only a list of error codes handed to make_request.
// Where a call needs both, the code sets acceptable_error_codes on the result of with_query or
// with_body instead, because these helpers each build a separate options object and cannot be
// chained.
RequestOptions acceptable(std::vector<int> codes) {
  RequestOptions o;
  o.acceptable_error_codes = std::move(codes);
  return o;
}

// Maps an absent value to JSON null, so the key stays in the query or body instead of
// disappearing. An empty but present string stays an empty string, which keeps "not given" and
// "given as empty" apart up to this point. Both arms are spelled as json because the conditional
// operator needs a common type.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// ================= Storages =================

nlohmann::json TarnelAPI::create_file_storage(const nlohmann::json& args) {
  // The only argument that must be present: at() throws when "path" is missing and get throws when
  // it is not a string, both before any request is sent. The other arguments are read with
  // defaults or guarded by contains checks.
  const std::string path = args.at("path").get<std::string>();
  auto [mount_point, relative] = utils::split_on_mount_point(path);
  // Turns a scalar into text: a string is taken as it is, anything else is serialised, so both
  // "30" and 30 give "30". The string branch matters because dump() on a string would keep the
  // JSON quotes and yield "\"30\"".
  auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  // The scan directory is the part of the path relative to the mount point, wrapped with
  // json::array so that it is sent as a one-element list. The scan, read, write and delete flags
  // are fixed to true and cannot be changed through args. Local keyframe and proxy settings
  // default to null, not false, when the caller leaves them out.
  nlohmann::json settings = {
      {"mount_point", mount_point},
      {"scan_directories", nlohmann::json::array({relative})},
      {"scan_interval_seconds", text(args.value("scan_interval", nlohmann::json(nullptr)))},
      {"local_keyframe_creation", args.value("local_keyframes", nlohmann::json(nullptr))},
      {"local_proxy_creation", args.value("local_proxy", nlohmann::json(nullptr))},
      {"upload_files", args.value("upload", nlohmann::json(nullptr))},
      {"scan", true},
      {"read", true},
      {"write", true},
      {"delete", true},
  };
  // Read a second time with a different default: the settings above carry null for a missing
  // "upload", while this copy falls back to false so that the test below has a plain boolean to
  // work with.
  const nlohmann::json upload = args.value("upload", nlohmann::json(false));
  // A boolean decides by its value, and any other type counts as yes unless it is null. So true, 1
  // and "yes" all look up a remote storage, and so do 0 and an empty string, while false, null and
  // a missing key do not.
  if (upload.is_boolean() ? upload.get<bool>() : !upload.is_null()) {
    // Stays empty when cloud_storage_type is missing, not a string or blank, which makes the
    // lookup below use the path without a method. The is_string test comes before get because
    // get<std::string> throws on other types.
    std::optional<std::string> method;
    if (args.contains("cloud_storage_type") && args["cloud_storage_type"].is_string() &&
        !args["cloud_storage_type"].get<std::string>().empty())
      method = args["cloud_storage_type"].get<std::string>();
    // This lookup is a separate GET that runs before the storage is created. If it throws, or if
    // its answer lacks "id" or "method", the function leaves through the exception and the POST is
    // never sent, so no storage is created without its remote counterpart.
    nlohmann::json remote = get_matching_remote_storage("FILES", method);
    settings["remote_storage_id"] = remote.at("id");
    settings["remote_storage_method"] = remote.at("method");
  }
  // The key is left out entirely when the threshold is absent or null, unlike the settings above
  // that are sent as null. The value is passed on unchanged, whatever its type.
  if (args.contains("growing_files_threshold") && !args["growing_files_threshold"].is_null())
    settings["growing_files_threshold"] = args["growing_files_threshold"];
  // The fallback name applies when storage_name is missing, not a string or empty. Nothing here
  // makes it unique, so two storages created without a name are both sent as "local-storage".
  std::string name = "local-storage";
  if (args.contains("storage_name") && args["storage_name"].is_string() &&
      !args["storage_name"].get<std::string>().empty())
    name = args["storage_name"].get<std::string>();
  nlohmann::json body = {{"method", "FILE"}, {"settings", settings}, {"name", name}, {"purpose", "FILES"}};
  return map_of(make_request("POST", "files/v1/storages/", with_body(body)));
}

// A plain GET by id, and the pattern for most methods here: build the path with fmt, pass each id
// through seg, send with make_request and convert the response with map_of. Keep ids going through
// seg in new endpoints, since a raw slash in an id would add a path segment and address another
// resource.
nlohmann::json TarnelAPI::get_storage(const std::string& storage_id) {
  return map_of(make_request("GET", fmt::format("files/v1/storages/{}/", seg(storage_id))));
}

// Remote storages are read from the same endpoint as local ones, so this forwards to get_storage
// and any change there applies here as well.
nlohmann::json TarnelAPI::get_remote_storage(const std::string& storage_id) { return get_storage(storage_id); }

// Sends a partial update. The scanner status is part of every call, so a caller that only wants to
// change the certificate must still supply a status.
nlohmann::json TarnelAPI::update_storage(const std::string& storage_id, const std::string& scanner_status,
                                         const std::optional<std::string>& public_certificate,
                                         const std::vector<int>& acceptable_error_codes) {
  nlohmann::json body = {{"scanner_status", scanner_status}};
  // The certificate is nested under settings and sent as public_identity. Without one, the
  // settings key is missing from the PATCH body altogether, rather than being sent as null or as
  // an empty object.
  if (public_certificate) body["settings"] = {{"public_identity", *public_certificate}};
  RequestOptions o = with_body(body);
  o.acceptable_error_codes = acceptable_error_codes;
  return map_of(make_request("PATCH", fmt::format("files/v1/storages/{}/", seg(storage_id)), o));
}

// Chooses the path by whether a method is given. With purpose "FILES" alone the path ends in
// matching/FILES/, and with method "S3" it ends in matching/FILES/method/S3/. An empty string
// still counts as given and would leave an empty segment, which is why create_file_storage turns a
// blank type into an absent one first.
nlohmann::json TarnelAPI::get_matching_remote_storage(const std::string& purpose,
                                                      const std::optional<std::string>& method) {
  std::string path = method ? fmt::format("files/v1/storages/matching/{}/method/{}/", seg(purpose), seg(*method))
                            : fmt::format("files/v1/storages/matching/{}/", seg(purpose));
  return map_of(make_request("GET", path));
}

// Copies the caller's params into the query through append_query and sends a single request. It
// does not follow further pages, so a caller that wants a complete listing has to drive the paging
// through params.
nlohmann::json TarnelAPI::get_storages(const nlohmann::json& params) {
  QueryParams q;
  append_query(q, params);
  return objects_of(make_request("GET", "files/v1/storages/", with_query(q)));
}

// One POST carries the whole id list together with a single object_type, so ids of different types
// need separate calls.
nlohmann::json TarnelAPI::transfer_objects_bulk(const std::string& storage_id, const std::string& object_type,
                                                const nlohmann::json& object_ids) {
  return map_of(make_request("POST", fmt::format("files/v1/storages/{}/bulk/", seg(storage_id)),
                             with_body({{"object_ids", object_ids}, {"object_type", object_type}})));
}

utils::HttpResponse TarnelAPI::get_storage_report(const std::string& storage_id) {
  return make_request("GET", fmt::format("files/v1/storages/{}/gateway/report/", seg(storage_id)));
}

// The report is sent as given, with no checks or added fields. Like its GET counterpart, it hands
// back the raw HttpResponse, so the caller is the one to look at status and body.
utils::HttpResponse TarnelAPI::update_storage_report(const std::string& storage_id, const nlohmann::json& options) {
  return make_request("PUT", fmt::format("files/v1/storages/{}/gateway/report/", seg(storage_id)),
                      with_body(options));
}

// Differs from update_storage although both take a scanner status: this is a PUT to the gateway
// status path with the key "status", while the other is a PATCH on the storage itself with the key
// "scanner_status". The two bodies are not interchangeable.
utils::HttpResponse TarnelAPI::update_storage_status(const std::string& storage_id,
                                                     const std::string& scanner_status) {
  return make_request("PUT", fmt::format("files/v1/storages/{}/gateway/status/", seg(storage_id)),
                      with_body({{"status", scanner_status}}));
}

namespace {
// Shared by the storage and transcoder log methods so that both send the same options. The body
// holds only the file name, not the contents of the log. A 503 is listed as an acceptable code,
// the timeout comes from the caller, and the request's own logging flag is switched off.
RequestOptions log_upload_options(const std::string& filename, long timeout) {
  RequestOptions o = with_body({{"filename", filename}});
  o.acceptable_error_codes = {503};
  o.timeout = timeout;
  o.enable_logging = false;
  return o;
}
}  // namespace

// Announces a log file by name; the contents are not part of this request, so whatever the caller
// does with the file next depends on the returned JSON. As 503 is an accepted code, callers should
// not assume that a normal return means the service took the request.
nlohmann::json TarnelAPI::post_storage_log_file(const std::string& storage_id, const std::string& filename,
                                                long timeout) {
  return map_of(make_request("POST", fmt::format("files/v1/storages/{}/logs/", seg(storage_id)),
                             log_upload_options(filename, timeout)));
}

nlohmann::json TarnelAPI::get_log_files(const std::string& storage_id) {
  return map_of(make_request("GET", fmt::format("files/v1/storages/{}/logs/", seg(storage_id))));
}

// ================= Transcoders =================

nlohmann::json TarnelAPI::create_transcoder(const nlohmann::json& json_body,
                                            const std::vector<int>& acceptable_error_codes) {
  RequestOptions o = with_body(json_body);
  o.acceptable_error_codes = acceptable_error_codes;
  return map_of(make_request("POST", "files/v1/transcoders/", o));
}

// The accepted codes come from the caller, so a caller that lists 404, for example, has to tell an
// error answer from a real transcoder record in the returned JSON.
nlohmann::json TarnelAPI::get_transcoder(const std::string& transcoder_id,
                                         const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET", fmt::format("files/v1/transcoders/{}/", seg(transcoder_id)),
                             acceptable(acceptable_error_codes)));
}

// Links an existing transcoder to a storage with a PUT that carries no body, as both ids are in
// the path. A missing "transcoder_id" throws from at() before anything is sent.
nlohmann::json TarnelAPI::connect_transcoder_to_storage(const nlohmann::json& args, const std::string& storage_id) {
  const auto& id = args.at("transcoder_id");
  // The id may arrive as text or as a number: "ab12" is used as it is and 42 becomes "42". Calling
  // dump() on a string would put quotes into the path.
  const std::string transcoder_id = id.is_string() ? id.get<std::string>() : id.dump();
  auto result = map_of(make_request(
      "PUT", fmt::format("files/v1/storages/{}/transcoders/{}/", seg(storage_id), seg(transcoder_id))));
  // Logged after the request has returned, so an exception from make_request or map_of leaves no
  // line claiming a connection.
  api_log().info("Connected transcoder '{}' to storage", transcoder_id);
  return result;
}

// Fetches one page per call and keeps no position between calls. The caller continues a listing by
// passing last_id; when it is absent the key is still added to the parameters, with a null value.
nlohmann::json TarnelAPI::get_storage_transcoders(const std::string& storage_id,
                                                  const std::optional<std::string>& last_id, int per_page) {
  return objects_of(make_request("GET", fmt::format("files/v1/storages/{}/transcoders/", seg(storage_id)),
                                 with_query({{"last_id", optional_text(last_id)}, {"per_page", per_page}})));
}

nlohmann::json TarnelAPI::get_transcoder_storages(const std::string& transcoder_id) {
  return objects_of(make_request("GET", fmt::format("files/v1/transcoders/{}/storages/", seg(transcoder_id))));
}

// Uses the same options as the storage variant, including the accepted 503 and the disabled
// logging flag, and differs only in the path.
nlohmann::json TarnelAPI::post_transcoder_log_file(const std::string& transcoder_id, const std::string& filename,
                                                   long timeout) {
  return map_of(make_request("POST", fmt::format("files/v1/transcoders/{}/logs/", seg(transcoder_id)),
                             log_upload_options(filename, timeout)));
}

// ================= Storage-gateway events =================

nlohmann::json TarnelAPI::get_tarnel_storage_events(const std::string& storage_id,
                                                    const std::optional<std::string>& last_event_id) {
  return objects_of(make_request("GET", fmt::format("files/v1/storages/{}/gateway/events/", seg(storage_id)),
                                 with_query({{"last_id", optional_text(last_event_id)}})));
}

// Discards the response and lists no accepted error codes. The bulk variant below does accept 404,
// so removing an event that is already gone can behave differently in the two methods.
void TarnelAPI::delete_tarnel_storage_event(const std::string& storage_id, const std::string& event_id) {
  make_request("DELETE", fmt::format("files/v1/storages/{}/gateway/events/{}/", seg(storage_id), seg(event_id)));
}

// Deletes through a POST to a purge path, because the ids travel in the body as one list. With 404
// accepted and the response dropped, the caller gets no word on which of the ids were actually
// removed.
void TarnelAPI::delete_tarnel_storage_events_in_bulk(const std::string& storage_id, const nlohmann::json& event_ids) {
  RequestOptions o = with_body({{"event_ids", event_ids}});
  o.acceptable_error_codes = {404};
  make_request("POST", fmt::format("files/v1/storages/{}/gateway/events/purge/", seg(storage_id)), o);
}

// ================= Transfer queues and signed URLs =================

nlohmann::json TarnelAPI::get_transfers_to_storage(const std::string& local_storage_id,
                                                   const std::optional<std::string>& last_id) {
  // The page size is fixed at 100 here and not exposed to callers, so a longer queue takes
  // repeated calls with last_id.
  return objects_of(make_request("GET", fmt::format("files/v1/storages/{}/transfers_to/", seg(local_storage_id)),
                                 with_query({{"per_page", 100}, {"last_id", optional_text(last_id)}})));
}

// Accepts 404, so a transfer that no longer exists does not have to surface as an error. The
// caller must therefore check that the returned JSON really describes a transfer before reading
// its fields.
nlohmann::json TarnelAPI::get_transfer_to_storage_by_id(const std::string& local_storage_id,
                                                        const std::string& transfer_id) {
  return map_of(make_request(
      "GET", fmt::format("files/v1/storages/{}/transfers_to/{}/", seg(local_storage_id), seg(transfer_id)),
      acceptable({404})));
}

// Here failed has three states: true, false and not stated, the last being passed as null. Keep
// the optional when changing this, since a plain bool would merge "not stated" with "did not
// fail". A 404 is accepted, so removing a job a second time is tolerated.
utils::HttpResponse TarnelAPI::delete_transfer_to_storage_job(const std::string& local_storage_id,
                                                              const std::string& transfer_id,
                                                              std::optional<bool> failed, bool completed) {
  RequestOptions o = with_query(
      {{"failed", failed ? nlohmann::json(*failed) : nlohmann::json(nullptr)}, {"completed", completed}});
  o.acceptable_error_codes = {404};
  return make_request(
      "DELETE", fmt::format("files/v1/storages/{}/transfers_to/{}/", seg(local_storage_id), seg(transfer_id)), o);
}

// Addresses the job by file set instead of transfer id. The path puts the file set first and the
// storage second, the reverse of the parameter order; both are strings, so swapping them compiles
// without complaint. Unlike deletion by transfer id, this call does not list 404 as acceptable.
utils::HttpResponse TarnelAPI::delete_transfer_to_storage_job_by_file_set(const std::string& local_storage_id,
                                                                          const std::string& file_set_id,
                                                                          std::optional<bool> failed) {
  return make_request(
      "DELETE", fmt::format("files/v1/file_sets/{}/transfers_to/{}/", seg(file_set_id), seg(local_storage_id)),
      with_query({{"failed", failed ? nlohmann::json(*failed) : nlohmann::json(nullptr)}}));
}

// The destination storage is the first parameter but the last path segment, after the file set.
// The options become the whole request body and are not merged with anything.
nlohmann::json TarnelAPI::queue_transfer_to_storage(const std::string& destination_storage_id,
                                                    const std::string& file_set_id, const nlohmann::json& options) {
  return map_of(make_request(
      "POST", fmt::format("files/v1/file_sets/{}/storages/{}/", seg(file_set_id), seg(destination_storage_id)),
      with_body(options)));
}

// Pages like get_transfers_to_storage, but converts the response with map_of where that one uses
// objects_of. Code that walks one listing should not be reused for the other without checking the
// shape it receives.
nlohmann::json TarnelAPI::get_transfers_from_storage(const std::string& local_storage_id,
                                                     const std::optional<std::string>& last_id) {
  return map_of(make_request("GET", fmt::format("files/v1/storages/{}/transfers_from/", seg(local_storage_id)),
                             with_query({{"per_page", 100}, {"last_id", optional_text(last_id)}})));
}

nlohmann::json TarnelAPI::get_transfer_from_storage_by_id(const std::string& local_storage_id,
                                                          const std::string& transfer_id) {
  return map_of(make_request(
      "GET", fmt::format("files/v1/storages/{}/transfers_from/{}/", seg(local_storage_id), seg(transfer_id)),
      acceptable({404})));
}

// Both flags are plain booleans here, so failed is sent as true or false and has no "not stated"
// form, in contrast to delete_transfer_to_storage_job. The two adjacent bools are easy to swap at
// a call site: failed comes first, then completed.
utils::HttpResponse TarnelAPI::delete_transfer_from_storage_job(const std::string& storage_id,
                                                                const std::string& transfer_id, bool failed,
                                                                bool completed) {
  RequestOptions o = with_query({{"failed", failed}, {"completed", completed}});
  o.acceptable_error_codes = {404};
  return make_request("DELETE",
                      fmt::format("files/v1/storages/{}/transfers_from/{}/", seg(storage_id), seg(transfer_id)), o);
}

utils::HttpResponse TarnelAPI::delete_transfer_from_storage_job_by_file_set(const std::string& storage_id,
                                                                            const std::string& file_set_id,
                                                                            bool failed) {
  return make_request("DELETE",
                      fmt::format("files/v1/file_sets/{}/transfers_from/{}/", seg(file_set_id), seg(storage_id)),
                      with_query({{"failed", failed}}));
}

// Uses POST although it takes no body; the transfer id in the path is the only input.
nlohmann::json TarnelAPI::get_signed_file_url(const std::string& transfer_id) {
  return map_of(make_request("POST", fmt::format("files/v1/transfers/{}/urls/", seg(transfer_id))));
}

nlohmann::json TarnelAPI::verify_signed_file_url(const std::string& transfer_id, const std::string& user_id,
                                                 const std::string& signature) {
  // Names the transfer and the user but leaves the signature out of the message. Keep it that way,
  // because the signature is what the request below asks the service to verify.
  api_log().debug("Verifying transfer signature transfer_id: {} user_id: {}", transfer_id, user_id);
  return map_of(make_request("GET", fmt::format("files/v1/transfers/{}/urls/verify/", seg(transfer_id)),
                             with_query({{"user_id", user_id}, {"signature", signature}})));
}

// ================= Deletion queue =================

nlohmann::json TarnelAPI::get_deletions_from_storage(const std::string& local_storage_id,
                                                     const std::optional<std::string>& last_id) {
  return objects_of(make_request("GET", fmt::format("files/v1/storages/{}/deletions/", seg(local_storage_id)),
                                 with_query({{"last_id", optional_text(last_id)}})));
}

// Finds the deletion job by file, with the file id first in the path and the storage id second,
// opposite to the parameter order. Use the variant below when the id of the deletion entry itself
// is known; a file id and a deletion id are not interchangeable.
void TarnelAPI::delete_deletion_job_from_storage(const std::string& storage_id, const std::string& file_id) {
  make_request("DELETE", fmt::format("files/v1/files/{}/deletions_from/{}/", seg(file_id), seg(storage_id)));
}

void TarnelAPI::delete_deletion_job_from_storage_by_id(const std::string& storage_id, const std::string& deletion_id) {
  make_request("DELETE", fmt::format("files/v1/storages/{}/deletions/{}/", seg(storage_id), seg(deletion_id)));
}

// ================= Multipart and composite uploads =================

utils::HttpResponse TarnelAPI::get_multipart_upload_urls(const std::string& asset_id, const std::string& object_type,
                                                         const std::string& object_id, const std::string& upload_id,
                                                         const nlohmann::json& options) {
  // The upload id is always placed first and the caller's options are added after it. The two
  // wrappers below choose the kind of URL through a "type" option, so this method works for any
  // type the service knows without being changed.
  QueryParams q = {{"upload_id", upload_id}};
  append_query(q, options);
  return make_request("GET",
                      fmt::format("files/v1/assets/{}/{}/{}/multipart_url/", seg(asset_id), seg(object_type),
                                  seg(object_id)),
                      with_query(q));
}

// Asks the shared endpoint for the URL that completes an upload by setting type to "complete_url".
// It only fetches the URL and does not complete the upload.
utils::HttpResponse TarnelAPI::get_multipart_complete_upload_url(const std::string& asset_id,
                                                                 const std::string& object_type,
                                                                 const std::string& object_id,
                                                                 const std::string& upload_id, bool temporary) {
  return get_multipart_upload_urls(asset_id, object_type, object_id, upload_id,
                                   {{"type", "complete_url"}, {"temporary", temporary}});
}

// Same route as the completion URL, with type "list_parts_url" and the extra max_part_number. A
// change to the path or the upload_id handling in get_multipart_upload_urls affects both wrappers.
utils::HttpResponse TarnelAPI::get_multipart_upload_list_parts_url(const std::string& asset_id,
                                                                   const std::string& object_type,
                                                                   const std::string& object_id,
                                                                   const std::string& upload_id,
                                                                   long long max_part_number, bool temporary) {
  return get_multipart_upload_urls(
      asset_id, object_type, object_id, upload_id,
      {{"type", "list_parts_url"}, {"max_part_number", max_part_number}, {"temporary", temporary}});
}

// Uses its own path ending in part/ and sends no type. The part URLs are requested in pages:
// parts_num, page and per_page are three neighbouring integers of the same type, so check their
// order at each call site.
utils::HttpResponse TarnelAPI::get_multipart_part_upload_url(const std::string& asset_id,
                                                             const std::string& object_type,
                                                             const std::string& object_id,
                                                             const std::string& upload_id, long long parts_num,
                                                             long long page, long long per_page, bool temporary) {
  return make_request("GET",
                      fmt::format("files/v1/assets/{}/{}/{}/multipart_url/part/", seg(asset_id), seg(object_type),
                                  seg(object_id)),
                      with_query({{"upload_id", upload_id},
                                  {"parts_num", parts_num},
                                  {"page", page},
                                  {"per_page", per_page},
                                  {"temporary", temporary}}));
}

// Sends its inputs in two places: temporary goes into the query and the parts into the JSON body.
// It posts to the same path as create_s3_multipart_urls, and the two differ only in what they send
// and in how the answer is returned.
utils::HttpResponse TarnelAPI::get_s3_multipart_part_upload_url(const std::string& asset_id,
                                                                const std::string& file_id,
                                                                const nlohmann::json& parts_data, bool temporary) {
  RequestOptions o = with_query({{"temporary", temporary}});
  o.json = nlohmann::json{{"parts_data", parts_data}};
  return make_request("POST",
                      fmt::format("files/v1/assets/{}/files/{}/multipart_url/s3/part/", seg(asset_id), seg(file_id)),
                      o);
}

// Here the body holds upload_id next to the checksum list under the key "parts", and no temporary
// flag is sent. The method above uses the key "parts_data" on the same path, so a change to the
// route has to be made in both places.
nlohmann::json TarnelAPI::create_s3_multipart_urls(const std::string& asset_id, const std::string& file_id,
                                                   const std::string& upload_id, const nlohmann::json& checksum_data) {
  return map_of(make_request(
      "POST", fmt::format("files/v1/assets/{}/files/{}/multipart_url/s3/part/", seg(asset_id), seg(file_id)),
      with_body({{"upload_id", upload_id}, {"parts", checksum_data}})));
}

// Takes object_id before object_type, whereas the URL methods above take object_type first. All
// are strings, so arguments copied from one of those calls would compile and build a path with the
// two segments exchanged. Among the numbers, parts_group_number comes before parts_number.
utils::HttpResponse TarnelAPI::multipart_upload_cleanup(const std::string& asset_id, const std::string& object_id,
                                                        const std::string& object_type, bool temporary,
                                                        bool abort_upload, const std::optional<std::string>& upload_id,
                                                        long long parts_group_number, long long parts_number) {
  nlohmann::json body = {{"temporary", temporary},
                         {"parts_number", parts_number},
                         {"parts_group_number", parts_group_number},
                         {"abort_upload", abort_upload}};
  // Added only when known, so the body has no upload_id key at all for an upload without one. This
  // differs from b2_start_multipart_upload, which sends an explicit null.
  if (upload_id) body["upload_id"] = *upload_id;
  return make_request("POST",
                      fmt::format("files/v1/assets/{}/{}/{}/multipart/cleanup/", seg(asset_id), seg(object_type),
                                  seg(object_id)),
                      with_body(body));
}

// Reaches the same path as get_multipart_part_upload_url does with object type "files", but
// without an upload_id. That missing parameter is what sets the two requests apart, so do not fold
// them together with an empty upload id. An absent per_page is passed as null.
utils::HttpResponse TarnelAPI::get_parallel_component_upload_url(const std::string& asset_id,
                                                                 const std::string& file_id, long long parts_num,
                                                                 long long page, std::optional<long long> per_page,
                                                                 bool temporary) {
  return make_request(
      "GET", fmt::format("files/v1/assets/{}/files/{}/multipart_url/part/", seg(asset_id), seg(file_id)),
      with_query({{"parts_num", parts_num},
                  {"page", page},
                  {"per_page", per_page ? nlohmann::json(*per_page) : nlohmann::json(nullptr)},
                  {"temporary", temporary}}));
}

// The query and the body are both used: temporary is a query parameter and the group of parts to
// compose is the JSON body. The method obtains the URL and leaves the composing itself to the
// caller.
utils::HttpResponse TarnelAPI::get_compose_object_url(const std::string& asset_id, const std::string& file_id,
                                                      const nlohmann::json& parts_group, bool temporary) {
  RequestOptions o = with_query({{"temporary", temporary}});
  o.json = nlohmann::json{{"parts_group", parts_group}};
  return make_request(
      "POST", fmt::format("files/v1/assets/{}/files/{}/multipart/gcs/compose_url/", seg(asset_id), seg(file_id)), o);
}

// First of the three B2 steps; finish and cancel both require an upload_file_id, while here it is
// optional and goes into the body as null when absent. The key is therefore present in every start
// request.
utils::HttpResponse TarnelAPI::b2_start_multipart_upload(const std::string& asset_id, const std::string& file_id,
                                                         const std::optional<std::string>& upload_file_id,
                                                         bool temporary) {
  RequestOptions o = with_query({{"temporary", temporary}});
  o.json = nlohmann::json{{"upload_file_id", optional_text(upload_file_id)}};
  return make_request("POST",
                      fmt::format("files/v1/assets/{}/files/{}/multipart/b2/start/", seg(asset_id), seg(file_id)), o);
}

// The checksum list is forwarded as given, with no check of its length or order here. The caller
// must have it ready for the finished parts, since this method does not compute any SHA-1.
utils::HttpResponse TarnelAPI::b2_complete_multipart_upload(const std::string& asset_id, const std::string& file_id,
                                                            const std::string& upload_file_id,
                                                            const nlohmann::json& sha1_list, bool temporary) {
  RequestOptions o = with_query({{"temporary", temporary}});
  o.json = nlohmann::json{{"upload_file_id", upload_file_id}, {"sha1_list", sha1_list}};
  return make_request("POST",
                      fmt::format("files/v1/assets/{}/files/{}/multipart/b2/finish/", seg(asset_id), seg(file_id)), o);
}

utils::HttpResponse TarnelAPI::b2_cancel_multipart_upload(const std::string& asset_id, const std::string& file_id,
                                                          const std::string& upload_file_id, bool temporary) {
  RequestOptions o = with_query({{"temporary", temporary}});
  o.json = nlohmann::json{{"upload_file_id", upload_file_id}};
  return make_request("POST",
                      fmt::format("files/v1/assets/{}/files/{}/multipart/b2/cancel/", seg(asset_id), seg(file_id)), o);
}

// ================= Cloud jobs =================

nlohmann::json TarnelAPI::get_tarnel_job(const std::string& job_id, const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET", fmt::format("jobs/v1/jobs/{}/", seg(job_id)), acceptable(acceptable_error_codes)));
}

// Starts the query with facets and appends the caller's options to it. The accepted codes have to
// be set on the options object afterwards, because with_query only fills in the parameters.
nlohmann::json TarnelAPI::get_tarnel_jobs(const std::vector<int>& acceptable_error_codes, bool facets,
                                          const nlohmann::json& options) {
  QueryParams q = {{"facets", facets}};
  append_query(q, options);
  RequestOptions o = with_query(q);
  o.acceptable_error_codes = acceptable_error_codes;
  return map_of(make_request("GET", "jobs/v1/jobs/", o));
}

nlohmann::json TarnelAPI::create_tarnel_job(const nlohmann::json& options) {
  auto job = map_of(make_request("POST", "jobs/v1/jobs/", with_body(options)));
  // The id is extracted purely for the log line and copes with text and numeric ids, so 42 is
  // logged as <42>. If the answer is not an object or has no id, the line shows empty brackets and
  // the job is still returned unchanged.
  std::string id;
  if (job.is_object() && job.contains("id")) id = job["id"].is_string() ? job["id"].get<std::string>() : job["id"].dump();
  api_log().info("Created Tarnel job <{}>", id);
  return job;
}

// Sends the given options as a partial update and logs once the request has returned. The logged
// id is the one passed in, not one read from the answer.
nlohmann::json TarnelAPI::update_tarnel_job(const std::string& tarnel_job_id, const nlohmann::json& options) {
  auto job = map_of(make_request("PATCH", fmt::format("jobs/v1/jobs/{}/", seg(tarnel_job_id)), with_body(options)));
  api_log().info("Updated Tarnel job <{}>", tarnel_job_id);
  return job;
}

nlohmann::json TarnelAPI::update_tarnel_job_step(const std::string& job_id, const std::string& job_step_id,
                                                 const nlohmann::json& options) {
  return map_of(make_request("PATCH", fmt::format("jobs/v1/jobs/{}/steps/{}/", seg(job_id), seg(job_step_id)),
                             with_body(options)));
}

nlohmann::json TarnelAPI::delete_jobs_bulk(const std::vector<std::string>& job_ids) {
  // An empty list returns early without a request, so a collection-wide DELETE never goes out with
  // no ids in its body. The caller can tell the cases apart: null means nothing was sent, an empty
  // object means the request was made.
  if (job_ids.empty()) {
    api_log().info("Delete tarnel jobs got empty jobs list");
    return nullptr;
  }
  api_log().debug("Delete tarnel jobs: {}", fmt::join(job_ids, ","));
  // Addresses the whole jobs collection and relies on the body to name the jobs, so job_ids must
  // not be dropped from this call. The response is ignored, and the empty object returned below
  // says nothing about individual jobs.
  make_request("DELETE", "jobs/v1/jobs/", with_body({{"job_ids", job_ids}}));
  return nlohmann::json::object();
}

// ================= Transcode records and edge transcoding =================

nlohmann::json TarnelAPI::get_re_transcode_records(const std::string& storage_id,
                                                   const std::optional<std::string>& last_id,
                                                   const std::vector<int>& acceptable_error_codes, int per_page) {
  RequestOptions o = with_query({{"per_page", per_page}, {"last_id", optional_text(last_id)}});
  o.acceptable_error_codes = acceptable_error_codes;
  return objects_of(make_request("GET", fmt::format("transcode/v1/storages/{}/transcode/", seg(storage_id)), o));
}

nlohmann::json TarnelAPI::get_re_transcode_record(const std::string& storage_id, const std::string& record_id,
                                                  const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET",
                             fmt::format("transcode/v1/storages/{}/transcode/{}/", seg(storage_id), seg(record_id)),
                             acceptable(acceptable_error_codes)));
}

// Takes the id of the transcode record, while the method below finds the record through the file
// id and a different path. Both parameters are plain strings, so choose by which id is at hand.
// This one has no way to pass accepted error codes.
utils::HttpResponse TarnelAPI::delete_re_transcode_record_by_id(const std::string& storage_id,
                                                                const std::string& record_id) {
  return make_request("DELETE",
                      fmt::format("transcode/v1/storages/{}/transcode/{}/", seg(storage_id), seg(record_id)));
}

utils::HttpResponse TarnelAPI::delete_re_transcode_record(const std::string& storage_id, const std::string& file_id,
                                                          const std::vector<int>& acceptable_error_codes) {
  return make_request("DELETE",
                      fmt::format("transcode/v1/storages/{}/files/{}/transcode/", seg(storage_id), seg(file_id)),
                      acceptable(acceptable_error_codes));
}

// Returns up to one batch, bounded by the caller's limit, and has no last_id to continue from.
// Jobs are reported back one at a time through acknowledge_edge_transcode_job.
nlohmann::json TarnelAPI::get_edge_transcode_jobs(const std::string& storage_id, long long limit) {
  return objects_of(make_request("GET",
                                 fmt::format("transcode/v1/storages/{}/edge_transcode/jobs/", seg(storage_id)),
                                 with_query({{"limit", limit}})));
}

nlohmann::json TarnelAPI::create_edge_transcode_worker(const nlohmann::json& json_body,
                                                       const std::vector<int>& acceptable_error_codes) {
  RequestOptions o = with_body(json_body);
  o.acceptable_error_codes = acceptable_error_codes;
  return map_of(make_request("POST", "transcode/v1/edge_transcode/workers/", o));
}

nlohmann::json TarnelAPI::get_edge_transcode_worker(const std::string& worker_id,
                                                    const std::vector<int>& acceptable_error_codes) {
  return map_of(make_request("GET", fmt::format("transcode/v1/edge_transcode/workers/{}/", seg(worker_id)),
                             acceptable(acceptable_error_codes)));
}

nlohmann::json TarnelAPI::update_edge_transcode_worker(const std::string& worker_id, const nlohmann::json& options) {
  return map_of(make_request("PATCH", fmt::format("transcode/v1/edge_transcode/workers/{}/", seg(worker_id)),
                             with_body(options)));
}

// The response is dropped and no error codes are accepted here, so a normal return is the only
// signal that the caller gets.
void TarnelAPI::acknowledge_edge_transcode_job(const std::string& job_id, const nlohmann::json& options) {
  make_request("POST", fmt::format("transcode/v1/edge_transcode/jobs/{}/acknowledge/", seg(job_id)),
               with_body(options));
}

// ================= ACLs =================

nlohmann::json TarnelAPI::get_acl_template(const std::string& template_id) {
  return map_of(make_request("GET", fmt::format("acls/v1/templates/{}/", seg(template_id))));
}

nlohmann::json TarnelAPI::get_acl_group(const std::string& group_id) {
  return map_of(make_request("GET", fmt::format("acls/v1/groups/{}/", seg(group_id))));
}

// The group id appears twice, in the path and in the body, and both must name the same group. The
// body's type is always "Group"; acl_type is something else, the kind of object the record applies
// to, and goes only into the path.
nlohmann::json TarnelAPI::create_group_acl_record(const std::string& group_id, const std::string& acl_type,
                                                  const std::string& object_key, const nlohmann::json& permissions,
                                                  const nlohmann::json& log_context) {
  RequestOptions o = with_body({{"type", "Group"}, {"permissions", permissions}, {"group", group_id}});
  o.log_context = log_context;
  return map_of(make_request(
      "PUT", fmt::format("acls/v1/groups/{}/acl/{}/{}/", seg(group_id), seg(acl_type), seg(object_key)), o));
}

// Template, object type and object key are all in the path, so the POST has no body.
nlohmann::json TarnelAPI::apply_acl_template(const std::string& acl_template_id, const std::string& object_type,
                                             const std::string& object_key) {
  return map_of(make_request("POST", fmt::format("acls/v1/acl/templates/{}/{}/{}/", seg(acl_template_id),
                                                 seg(object_type), seg(object_key))));
}

// ================= Metadata views and search =================

nlohmann::json TarnelAPI::get_metadata_view(const std::string& asset_id, const std::string& metadata_view_id,
                                            const std::optional<std::string>& version_id,
                                            const std::vector<int>& acceptable_error_codes) {
  // With a version the path becomes assets/A/versions/V/views/M/, and without one it is
  // assets/A/views/M/. The same choice is repeated in get_metadata_view_ordered, so a change to
  // either route must be made in both methods.
  std::string path = version_id ? fmt::format("metadata/v1/assets/{}/versions/{}/views/{}/", seg(asset_id),
                                              seg(*version_id), seg(metadata_view_id))
                                : fmt::format("metadata/v1/assets/{}/views/{}/", seg(asset_id), seg(metadata_view_id));
  return map_of(make_request("GET", path, acceptable(acceptable_error_codes)));
}

// Reads the same resource as get_metadata_view but keeps the fields in the order the service sent
// them. nlohmann::json stores object keys sorted, so going through map_of would lose that order
// for good; this is why the raw body is parsed here directly.
nlohmann::ordered_json TarnelAPI::get_metadata_view_ordered(const std::string& asset_id,
                                                            const std::string& metadata_view_id,
                                                            const std::optional<std::string>& version_id,
                                                            const std::vector<int>& acceptable_error_codes) {
  std::string path = version_id ? fmt::format("metadata/v1/assets/{}/versions/{}/views/{}/", seg(asset_id),
                                              seg(*version_id), seg(metadata_view_id))
                                : fmt::format("metadata/v1/assets/{}/views/{}/", seg(asset_id), seg(metadata_view_id));
  const utils::HttpResponse response = make_request("GET", path, acceptable(acceptable_error_codes));
  // An empty body gives JSON null instead of a parse error, since parsing an empty string would
  // throw.
  if (response.body.empty()) return nullptr;
  try {
    return utils::parse_outside_ordered_json(response.body);
  } catch (const nlohmann::json::exception& e) {
    // Turns a parse failure into the APIException type used for failed calls, with code 502 to
    // mark a bad answer from upstream. The query is stripped from the URL so that its parameters
    // do not end up in the error text.
    throw APIException(fmt::format("GET call to {} answered a body that is not JSON: {}",
                                   utils::strip_url_query(response.url), e.what()),
                       502);
  }
}

nlohmann::json TarnelAPI::get_metadata_views(const std::vector<int>& acceptable_error_codes,
                                             const nlohmann::json& log_context) {
  RequestOptions o = acceptable(acceptable_error_codes);
  o.log_context = log_context;
  return map_of(make_request("GET", "metadata/v1/views/", o));
}

// Replaces the view's values on the asset itself; there is no version parameter, so the versioned
// path that the getters can read is not reachable from here. The log context is attached to the
// request options and is not part of the JSON body.
nlohmann::json TarnelAPI::edit_metadata_view(const std::string& asset_id, const std::string& metadata_view_id,
                                             const nlohmann::json& metadata_view_json,
                                             const std::vector<int>& acceptable_error_codes,
                                             const nlohmann::json& log_context) {
  RequestOptions o = with_body(metadata_view_json);
  o.acceptable_error_codes = acceptable_error_codes;
  o.log_context = log_context;
  return map_of(make_request(
      "PUT", fmt::format("metadata/v1/assets/{}/views/{}/", seg(asset_id), seg(metadata_view_id)), o));
}

nlohmann::json TarnelAPI::search(const nlohmann::json& dsl_query, long long page, long long per_page,
                                 bool save_search_history) {
  RequestOptions o =
      with_query({{"page", page}, {"per_page", per_page}, {"save_search_history", save_search_history}});
  // The search expression is the entire body, while paging and the history flag stay in the query.
  // Adding page or per_page to dsl_query would therefore not replace the values sent here.
  o.json = dsl_query;
  return map_of(make_request("POST", "search/v1/search/", o));
}

}  // namespace tsg
