/*
 * Gives an asset a keyframe image in the cloud: a record is made or reused, the image is sent, and
 * the record is closed. upload_keyframe drives this. It works out the record's name, gets the
 * record from create_or_update_keyframe, hands it to the handler chosen by storage method, and
 * then patches the status to CLOSED. The record's id ties the steps together, since the delete
 * after a failed upload and the closing patch both use it. Errors before the record exists simply
 * propagate, while those during the upload delete it first.
 */
#include "storage/keyframe.h"

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "storage/common.h"
#include "storage/backends/azure.h"
#include "storage/backends/gcs.h"
#include "storage/backends/s3.h"
#include "cloud/objects/common.h"
#include "cloud/objects/create_lookup.h"
#include "cloud/tarnel_api.h"
#include "core/text.h"
#include "core/json_fields.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace tsg::tarnel {

// The reference leads to one function object shared by the whole process, so assigning to it
// changes the pause of proxy uploads as well, which pass the same object to their retries.
std::function<void(double)>& media_upload_sleeper() {
  static std::function<void(double)> sleeper = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  return sleeper;
}

std::optional<SingleObjectUploadHandler> get_single_object_upload_handler(const std::string& remote_storage_method) {
  // Upper-casing first makes the choice independent of case: "s3" and "S3" get the same handler.
  const std::string method = utils::upper(remote_storage_method);
  if (method == "S3")
    return SingleObjectUploadHandler([](const nlohmann::json& record, const std::string& file_path, TarnelAPI& api) {
      remote_storage::s3_upload(record, file_path, api);
    });
  if (method == "GCS")
    return SingleObjectUploadHandler([](const nlohmann::json& record, const std::string& file_path, TarnelAPI& api) {
      remote_storage::gcs_upload(record, file_path, api);
    });
  if (method == "AZURE")
    return SingleObjectUploadHandler([](const nlohmann::json& record, const std::string& file_path, TarnelAPI& api) {
      remote_storage::azure_upload(record, file_path, api);
    });
  return std::nullopt;
}

nlohmann::json create_or_update_keyframe(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& name,
                                         const std::string& remote_storage_method,
                                         const nlohmann::json& keyframe_info,
                                         const std::optional<std::string>& keyframe_id,
                                         const std::string& keyframe_type,
                                         const std::optional<std::string>& version_id) {
  nlohmann::json body = {{"name", name}, {"type", keyframe_type}, {"status", "AWAITED"}};
  // Keys of keyframe_info are copied over the defaults, so a "status" or "name" given there
  // replaces the one set above. Anything that isn't an object is skipped.
  if (keyframe_info.is_object())
    for (const auto& [key, value] : keyframe_info.items()) body[key] = value;
  TarnelAPI& api = tarnel_api.retry_500();
  const nlohmann::json log_context = {{"file_name", name}};
  std::optional<std::string> reused_id = keyframe_id;
  // An empty id counts as no id. The lookup runs only then, because a caller that names a record
  // has already decided which one to use.
  if (!reused_id || reused_id->empty()) {
    // A record made by a call whose answer was lost is used, not made twice.
    if (auto awaited = find_awaited_keyframe(api, asset_id, name, keyframe_type, version_id)) {
      // Should this text come out empty, the test below fails and a new record is created after
      // all.
      reused_id = utils::any_text_field(*awaited, "id");
      remote_storage_log().info("{}:{}:Reusing keyframe record <{}> left awaited", asset_id, name, *reused_id);
    }
  }
  if (reused_id && !reused_id->empty()) {
    const std::string& keyframe_id_text = *reused_id;
    // Only these three keys are sent, and only when present, so an existing record's name, type
    // and status are not touched by this patch. version_id is not sent on this path either.
    nlohmann::json patch = nlohmann::json::object();
    for (const char* key : {"format", "storage_id", "resolution"})
      if (body.contains(key)) patch[key] = body[key];
    nlohmann::json record = api.update_keyframe(asset_id, keyframe_id_text, patch, log_context);
    // The upload handler works from the record returned here, so an answer that is not an object
    // or has no upload_url is replaced by a fresh read.
    if (!record.is_object() || !record.contains("upload_url")) record = api.get_keyframe(asset_id, keyframe_id_text, true);
    return record;
  }
  // Set after the merge, so a version_id argument that is not empty wins over a "version_id" key
  // in keyframe_info.
  if (version_id && !version_id->empty()) body["version_id"] = *version_id;
  return api.create_keyframe(asset_id, remote_storage_method, body, log_context);
}

std::string upload_keyframe(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& filename,
                            const std::string& file_path, const std::string& /*relative_path*/,
                            const std::string& remote_storage_method, nlohmann::json keyframe_info,
                            const std::optional<std::string>& keyframe_id, const std::string& keyframe_type,
                            const std::optional<std::string>& version_id, double retry_wait_seconds, int retry_num,
                            const std::optional<std::string>& keyframe_storage_id, const std::string& file_suffix) {
  // Assigning by key to a JSON array or string would throw, so any other kind of value is swapped
  // for an empty object first.
  if (!keyframe_info.is_object()) keyframe_info = nlohmann::json::object();
  if (keyframe_storage_id && !keyframe_storage_id->empty()) keyframe_info["storage_id"] = *keyframe_storage_id;
  // For filename "clip.mov", file_path "/tmp/a.JPG" and type "KEYFRAME_MAP" the name is
  // "clip-keyframe_map.JPG"; with file_suffix "poster" it is "clip-poster.JPG". Only the type is
  // lower-cased, while a suffix and the extension keep their case. The awaited-record lookup
  // searches by this name, so changing the pattern stops it from matching records made earlier.
  const std::string name = std::filesystem::path(filename).stem().string() + "-" +
                           (file_suffix.empty() ? utils::lower(keyframe_type) : file_suffix) +
                           std::filesystem::path(file_path).extension().string();
  nlohmann::json record = create_or_update_keyframe(tarnel_api, asset_id, name, remote_storage_method, keyframe_info,
                                                    keyframe_id, keyframe_type, version_id);
  const std::string id = utils::any_text_field(record, "id");
  try {
    // Looked up inside the try so that an unsupported method also removes the record just
    // obtained. Every repeat of the upload uses that same record.
    auto handler = get_single_object_upload_handler(remote_storage_method);
    if (!handler)
      throw UnsupportedUploadMethod("No upload handler for storage method " + remote_storage_method);
    remote_storage::retry_timeout_errors([&] { (*handler)(record, file_path, tarnel_api); }, retry_num,
                                         retry_wait_seconds, media_upload_sleeper());
  } catch (const std::exception& e) {
    remote_storage_log().error("Failed keyframe upload {}. Deleting keyframe with key {}: {}", file_path, id, e.what());
    try {
      // The delete applies equally to a record the caller named by keyframe_id, not just to one
      // created here.
      tarnel_api.retry_500().delete_keyframe(asset_id, id);
    } catch (const APIException& d) {
      remote_storage_log().error("{}:{}:couldn't delete the keyframe! {}", asset_id, id, d.what());
    }
    // The inner handler has ended by this point, so this raises the upload error again and not the
    // logged failure of the delete.
    throw;
  }
  // Kept out of the upload's try because the image is already stored: a refused close must not
  // delete its record. The refusal is logged and the id is still returned.
  try {
    tarnel_api.retry_500().update_keyframe(asset_id, id, {{"status", "CLOSED"}}, {{"file_name", name}});
  } catch (const APIException& e) {
    remote_storage_log().error("{}:{}:couldn't close the keyframe! {}", asset_id, id, e.what());
  }
  remote_storage_log().info("Uploaded {} with key {}", file_path, id);
  return id;
}

}  // namespace tsg::tarnel
