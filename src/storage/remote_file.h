// Where and as what a local file is stored on a cloud storage, and the check
// whether an object is already there.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::remote_storage {

// The place and identity of a local file on a cloud storage. Ids and the
// checksum are texts ("" when the row has none).
struct RemoteFile {
  const std::string directory_path;
  const std::string filename;
  const std::string version_id;
  const std::string asset_id;
  const std::string format_id;
  const std::string checksum;
};

// `remote_path` with its separators made safe for the storage method: on
// Windows "\" becomes "/"; elsewhere, for B2 only, every "\" becomes "_".
// The result is a normalised relative POSIX path; a path that climbs above
// its start throws utils::PathOutsideRootError.
std::string get_safe_remote_file_path(const std::string& remote_path, const std::string& method);

// The RemoteFile of a row: the folder is the storage's `remote_path` ("."
// counts as empty) joined with the row's folder, "/" stripped at both ends (a
// key length warning is logged at the limit); folder and name
// (`destination_name`, else the row's file name) are made safe for the method.
RemoteFile prepare_remote_file(const FileModel& local_file_model, const std::optional<std::string>& remote_path,
                               const std::string& remote_storage_method,
                               const std::optional<std::string>& destination_name = std::nullopt);

// Whether an object of `expected_size` is at `url` (a GET that ends once its
// headers arrived: no body byte is fetched), or, without a URL or when the URL
// is refused with 403, at the storage path
// `<remote_directory_path>/<remote_file_name>` (the service's existence
// check). A 404 gives false. An equal size raises
// RemoteStorageConflictException with `raise_on_size_match`, else gives true;
// another size raises RemoteFileValidationError. A status of 500 or more, or
// an APIException, is tried once more after `retry_delay` seconds (the
// client's sleeper) and then raised; a connection failure or time-out
// propagates at once (utils::HttpError).
bool object_already_present_on_remote_storage(TarnelAPI& api, const std::string& url, long long expected_size,
                                              const std::string& remote_storage_id,
                                              const std::string& remote_directory_path,
                                              const std::string& remote_file_name, bool retry = false,
                                              double retry_delay = 10, bool raise_on_size_match = true);

}  // namespace tsg::remote_storage
