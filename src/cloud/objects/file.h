// Rules that connect a local FileModel row with its cloud file records: the
// record of the local copy (on the gateway's storage) and of the uploaded copy
// (on a cloud storage).
//
// Lookups give absent for "no record" (a 404); statuses of 500 and above are
// raised (APIException). Rows changed here are saved to files.db. Every
// function takes the caller's client and keeps no state.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::tarnel {

// ---- lookups ----

// The local copy's record by the row's path from the storage root and its
// type; absent when none or on a status in `acceptable_error_codes`.
std::optional<nlohmann::json> get_file_by_path(TarnelAPI& api, const FileModel& file,
                                               const std::string& local_storage_id,
                                               const std::vector<int>& acceptable_error_codes = {404});
// By id when the row has asset and local file ids, else (or when that read
// failed) by path; every failure is logged and gives absent.
std::optional<nlohmann::json> get_local_storage_file(TarnelAPI& api, const FileModel& file,
                                                     const std::string& local_storage_id);
// The FILE record at a "/"-separated path on a remote storage; absent on 404.
std::optional<nlohmann::json> get_remote_file_by_path(TarnelAPI& api, const std::string& remote_storage_id,
                                                      const std::string& full_path);
// The size of the object at a cloud storage path (the service's existence
// check); absent on 404. An answer without a numeric size raises
// remote_storage::RemoteStorageConflictException.
std::optional<long long> get_remote_object_size_by_path(TarnelAPI& api, const std::string& storage_id,
                                                        const std::string& directory_path,
                                                        const std::string& file_name);
// The first record with the checksum whose asset exists and is not in the
// recycle bin (optionally only on the latest version); absent when none.
std::optional<nlohmann::json> get_first_file_by_checksum_not_in_recycle_bin(
    TarnelAPI& api, const std::string& checksum, const std::optional<std::string>& storage_id = std::nullopt,
    bool check_only_storage_id = false, bool only_latest_version = false);
// Whether the file set's format is ACTIVE and named ORIGINAL; failures below
// 500 give false.
bool file_belongs_to_active_original_format(TarnelAPI& api, const std::string& asset_id,
                                            const std::string& file_set_id);
// False when the version has a CLOSED proxy; a 403 or 404 on the list gives true.
bool file_transcode_required(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
                             const std::string& filename);
// Earlier versions of the row's file by name in its folder, highest version
// first, as unsaved rows. Failures of the listing are logged: empty list.
std::vector<FileModel> search_for_file_version_matches(TarnelAPI& api, const FileModel& file,
                                                       const std::string& local_storage_id,
                                                       const std::optional<std::string>& asset_versions_suffix,
                                                       const std::optional<std::string>& raw_asset_versions_suffix);
// False (logged) when the uploaded copy's size differs from the row's.
bool remote_and_local_files_of_same_size(TarnelAPI& api, const FileModel& local_file);
// A record counts as deleted when its status, file-set status or format
// status is DELETED.
bool tarnel_file_is_deleted(const nlohmann::json& file_json);
// The record with only the fields worth a log line (an empty map for none).
nlohmann::json log_file_response_helper(const std::optional<nlohmann::json>& file_response,
                                        const std::vector<std::string>& fields_to_log = {});

// ---- checks that raise ----

// FileIngestError when the record's asset is DELETED or missing.
void raise_on_file_in_recycle_bin(TarnelAPI& api, const nlohmann::json& file_json);
// remote_storage::RemoteFileValidationError when the record belongs to another
// asset, counts as deleted, or has another checksum than the row.
void validate_remote_file_against_local_file_record(const nlohmann::json& remote_file_json, const FileModel& file);
// True (logged) when a value is given and the record's field differs from it.
bool check_file_field_mismatch(const std::string& field_name, const std::optional<std::string>& field_value,
                               const nlohmann::json& file_json);

// ---- changes in the cloud ----

// Creates the folder record; clears the row's `growing` and saves it. False
// (logged) when the service refuses or the folder is gone.
bool create_folder(TarnelAPI& api, FileModel& file, const std::string& local_storage_id, const std::string& mount_point,
                   const nlohmann::json& options = nlohmann::json::object());
// Writes MISSING by path; false (logged) on any failure. `failed_status`, when
// given, gets the failed answer's HTTP status (0 without one).
bool mark_file_missing(TarnelAPI& api, const FileModel& missing_file, const std::string& storage_id,
                       int* failed_status = nullptr);
void patch_rediscovered_file(TarnelAPI& api, const FileModel& file_model, const nlohmann::json& file_json,
                             const std::string& local_storage_id);
// Reads the local copy's record by id; on 404 clears the row's cloud ids
// (saved). A row without asset or local file id is only warned about: no
// request is made and nothing changes.
void unlink_file_if_not_found(TarnelAPI& api, FileModel& file);
// After an asset merge: on 404 of the record by id, relinks the row to the
// record found by checksum and id on the local storage, or raises the 404. A
// row without asset or local file id is warned about and raises as for a
// record not found (APIException, status 404), with no request made.
void relink_file_if_not_found(TarnelAPI& api, FileModel& file, const std::string& local_storage_id);

// Whether the row is a rediscovered missing file or folder at its path
// (FileIngestError when the path's record is deleted or its asset is in the
// recycle bin). The caller queues its collection map (the agent's
// possibly_rediscovered_file does).
bool possibly_rediscovered_file(TarnelAPI& api, FileModel& file, const std::string& local_storage_id);
// Finds the edit proxy's record (by id, else by path) and links the row to it;
// a MISSING record is closed. Returns the record or absent.
std::optional<nlohmann::json> rediscover_edit_proxy(TarnelAPI& api, FileModel& file_model,
                                                    const std::string& local_storage_id);
void delete_asset_file_record(TarnelAPI& api, const std::string& asset_id, const std::string& file_id,
                              const std::string& file_set_id);
// Keeps the format's (and for ORIGINAL the version's) archive status right
// after an archived copy went missing. Failures are logged.
void handle_missing_file_archive_status(TarnelAPI& api, const FileModel& missing_file);

// Whether the upload of the row to a cloud storage may be skipped because an
// equal copy is already there: (skip, the matching cloud record or absent).
// remote_storage::RemoteStorageException (validation errors among them) is
// raised with the current record attached.
std::pair<bool, std::optional<nlohmann::json>> skip_upload_for_already_uploaded_file(
    TarnelAPI& api, const FileModel& file, const std::string& remote_storage_id,
    const std::optional<std::string>& remote_path, const std::string& remote_storage_method, bool match_exact_path,
    bool auto_generate_filename_for_remote_upload, const std::string& local_storage_id,
    const std::optional<std::string>& match_format_id = std::nullopt,
    const std::optional<std::string>& match_original_name = std::nullopt,
    const std::optional<std::string>& destination_name = std::nullopt);

}  // namespace tsg::tarnel
