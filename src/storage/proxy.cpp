/*
 * Sends a low-resolution copy of a media file to the cloud and keeps its record in step.
 * upload_proxy checks the local file and gathers its media facts before any cloud call, so a bad
 * file leaves no record to remove. It then gets a record from create_or_update_proxy, uploads with
 * the handler and pause shared with keyframes, and sets the status to CLOSED. Once the record
 * exists, a failed upload deletes it before the error goes on to the caller.
 */
#include "storage/proxy.h"

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "storage/common.h"
#include "core/storage_errors.h"
#include "cloud/objects/common.h"
#include "cloud/objects/create_lookup.h"
#include "storage/keyframe.h"
#include "cloud/tarnel_api.h"
#include "media/media_facts.h"

#include <filesystem>
#include <system_error>

namespace tsg::tarnel {

nlohmann::json create_or_update_proxy(TarnelAPI& tarnel_api, const std::string& asset_id,
                                      const std::string& remote_storage_method, const nlohmann::json& body,
                                      const std::optional<std::string>& proxy_id,
                                      const std::optional<std::string>& version_id) {
  // An empty id is treated like an absent one, and only then is a record left awaited looked for
  // by name and version.
  std::optional<std::string> reused_id = proxy_id;
  if (!reused_id || reused_id->empty()) {
    // A record made by a call whose answer was lost is used, not made twice.
    if (auto awaited = find_awaited_proxy(tarnel_api.retry_500(), asset_id, body.value("name", std::string()),
                                          version_id)) {
      // An empty text here leads past the update branch to the create call.
      reused_id = utils::any_text_field(*awaited, "id");
      remote_storage_log().info("{}:{}:Reusing proxy record <{}> left awaited", asset_id,
                                body.value("name", std::string()), *reused_id);
    }
  }
  if (reused_id && !reused_id->empty()) {
    TarnelAPI& api = tarnel_api.retry_500();
    // The whole body is patched, including the AWAITED status that upload_proxy puts in it. The
    // patch's answer is ignored, since the record handed to the upload comes from the read that
    // follows. version_id is not added on this path.
    api.update_proxy(asset_id, *reused_id, body);
    return api.get_proxy(asset_id, *reused_id, true);
  }
  // The body is a const reference, so the version is added to a copy.
  nlohmann::json full = body;
  if (version_id && !version_id->empty()) full["version_id"] = *version_id;
  return tarnel_api.create_proxy(asset_id, remote_storage_method, full,
                                 {{"file_name", body.value("name", std::string())}});
}

std::string upload_proxy(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& filename,
                         const std::string& file_path, const std::string& /*relative_path*/,
                         const std::string& remote_storage_method, const std::optional<std::string>& proxy_id,
                         const std::optional<std::string>& start_time_code, std::optional<bool> is_drop_frame,
                         const std::optional<std::string>& version_id, double retry_wait_seconds, int retry_num,
                         const std::optional<std::string>& proxy_storage_id) {
  namespace fs = std::filesystem;
  const std::string extension = fs::path(file_path).extension().string();
  // With an error code the check returns false where it would otherwise throw, so a directory or a
  // path that cannot be examined ends in the same not-found error as a missing file.
  std::error_code ec;
  if (!fs::is_regular_file(file_path, ec))
    throw fs::filesystem_error("Proxy file not found: " + file_path, file_path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  // The stem comes from the source and the extension from the proxy: "clip.mov" with "/tmp/x.mp4"
  // gives "clip-lowres.mp4".
  nlohmann::json body = {{"name", fs::path(filename).stem().string() + "-lowres" + extension}, {"status", "AWAITED"}};
  const nlohmann::json facts = utils::get_proxy_metadata(file_path, start_time_code, is_drop_frame);
  // Facts overwrite equal keys set so far, while the filename and storage_id below are set later
  // and so win over the facts.
  if (facts.is_object())
    for (const auto& [key, value] : facts.items()) body[key] = value;
  // For proxy_id "abc" and an .mp4 file this is "abc.mp4". It depends on the caller's id alone, so
  // a record found by the awaited lookup gets no filename from here.
  if (proxy_id && !proxy_id->empty()) body["filename"] = *proxy_id + extension;
  if (proxy_storage_id && !proxy_storage_id->empty()) body["storage_id"] = *proxy_storage_id;

  nlohmann::json record = create_or_update_proxy(tarnel_api, asset_id, remote_storage_method, body, proxy_id, version_id);
  const std::string id = utils::any_text_field(record, "id");
  // Shared by both handlers below. A refused delete is only logged, so the upload error remains
  // the one the caller sees.
  const auto delete_record = [&] {
    try {
      tarnel_api.retry_500().delete_proxy(asset_id, id);
    } catch (const APIException& d) {
      remote_storage_log().error("{}:{}:couldn't delete the proxy! {}", asset_id, id, d.what());
    }
  };
  try {
    // Inside the try, so that a method without a handler also deletes the record.
    auto handler = get_single_object_upload_handler(remote_storage_method);
    if (!handler)
      throw UnsupportedUploadMethod("No upload handler for storage method " + remote_storage_method);
    remote_storage::retry_timeout_errors([&] { (*handler)(record, file_path, tarnel_api); }, retry_num,
                                         retry_wait_seconds, media_upload_sleeper());
  } catch (const APIException& e) {
    // Handlers are tried in order, so this one has to stand before the general one. It alone
    // changes the exception type, carrying over the message and status code;
    // UnsupportedUploadMethod, for example, takes the next handler and is raised unchanged.
    remote_storage_log().error("Failed proxy upload {}. Deleting proxy with key {}", file_path, id);
    delete_record();
    throw ProxyUploadRequestException(e.what(), e.status_code);
  } catch (const std::exception& e) {
    remote_storage_log().error("Failed proxy upload {}. Deleting proxy with key {}: {}", file_path, id, e.what());
    delete_record();
    throw;
  }
  try {
    // The file is stored by now, so a refused close is logged and the id is still returned, with
    // the record kept.
    tarnel_api.retry_500().update_proxy(asset_id, id, {{"status", "CLOSED"}});
  } catch (const APIException& e) {
    remote_storage_log().error("{}:{}:couldn't close the proxy! {}", asset_id, id, e.what());
  }
  remote_storage_log().info("Uploaded {} with key {}", file_path, id);
  return id;
}

}  // namespace tsg::tarnel
