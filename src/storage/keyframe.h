// Upload of a keyframe image made by a local transcoder: a cloud keyframe
// record is created in state AWAITED (or an existing one updated), the image
// goes up with the single-object handler of the storage's method, and the
// record is closed. A failed upload never leaves the record behind: it is
// deleted and the error raised again.
//
// Handlers by storage method: "S3" (remote_storage::s3_upload), "GCS"
// (remote_storage::gcs_upload), "AZURE" (remote_storage::azure_upload); other methods (B2, FILE)
// have none and fail with UnsupportedUploadMethod. Cloud calls go through
// the client's twin that also retries status 500. Blocking; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tsg {
class TarnelAPI;
}

namespace tsg::tarnel {

// A storage method whose single-object upload is not built yet.
class NotImplementedUploadMethod : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A storage method without a single-object upload (B2, FILE).
class UnsupportedUploadMethod : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The single-object upload of a cloud keyframe or proxy record.
using SingleObjectUploadHandler =
    std::function<void(const nlohmann::json& record, const std::string& file_path, TarnelAPI& api)>;
// The handler of a storage method; absent when the method has none.
std::optional<SingleObjectUploadHandler> get_single_object_upload_handler(const std::string& remote_storage_method);

// Pause between repeated uploads (unset: a real sleep); tests set it.
std::function<void(double)>& media_upload_sleeper();

// The cloud record named `name`: with `keyframe_id` a PATCH of the body's
// `format`, `storage_id` and `resolution` (then a GET with a signed POST URL
// when the answer lacks `upload_url`); without, a POST of {name, type,
// status "AWAITED", every key of keyframe_info, version_id}.
nlohmann::json create_or_update_keyframe(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& name,
                                         const std::string& remote_storage_method,
                                         const nlohmann::json& keyframe_info,
                                         const std::optional<std::string>& keyframe_id,
                                         const std::string& keyframe_type,
                                         const std::optional<std::string>& version_id);

// Uploads `file_path` as the keyframe of `filename` (named
// "<filename stem>-<file_suffix or type in lower case><file_path's extension>");
// answers the keyframe id. Upload time-outs and RemoteStorageUploadFailed are
// repeated `retry_num` more times, `retry_wait_seconds` apart.
std::string upload_keyframe(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& filename,
                            const std::string& file_path, const std::string& relative_path,
                            const std::string& remote_storage_method, nlohmann::json keyframe_info,
                            const std::optional<std::string>& keyframe_id = std::nullopt,
                            const std::string& keyframe_type = "KEYFRAME_MAP",
                            const std::optional<std::string>& version_id = std::nullopt,
                            double retry_wait_seconds = 5, int retry_num = 2,
                            const std::optional<std::string>& keyframe_storage_id = std::nullopt,
                            const std::string& file_suffix = "");

}  // namespace tsg::tarnel
