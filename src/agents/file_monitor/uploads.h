// The file monitor's automatic upload of originals: the upload thread that
// runs the auto-upload rows the uploader granted a slot, one upload of a
// closed file (skip decisions, the remote file set and file it goes into,
// the bytes under a change guard, retries with a growing delay), and the
// steps after an upload (the remote file CLOSED and its job FINISHED, cloud
// keyframes and proxy, subtitles, or the version ACTIVE).
//
// Threads: file_upload_target runs on the agent's upload thread; each upload
// runs on a pool thread with a cloud client of its own. Every lookup,
// creation and deletion of remote file sets and files, and the completion of
// an upload, happen under the agent's `remote_file_set_lock`.
//
// Errors: an upload whose failure was already reported (job updated, row
// re-queued or deleted) raises SkipFailedFileUploadError; handle_uploaded_file
// turns every other error into a FAILED job and a deleted row.
#pragma once

#include "db/models.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace tsg {
class TarnelAPI;
}
namespace tsg::remote_storage {
class RemoteStorage;
struct StorageContext;
}  // namespace tsg::remote_storage
namespace tsg::utils {
class FileProgressRecorder;
}

namespace tsg::agent {

class FileMonitorAgent;

// The failure was reported already; the result handler only tidies the journal.
class SkipFailedFileUploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double FILE_UPLOAD_UNMOUNTED_DELAY_SECONDS = 10;
// At a stop, the longest wait for the running uploads (each ends at its next
// part), in supervisor seconds (TimeSource); what still runs then is left as
// a crash leaves it. Well within the supervisor's own waits for the agent.
inline constexpr double FILE_UPLOAD_STOP_WAIT_SECONDS = 10;

// One running upload.
struct FileUploadData {
  FileModel file;
  std::string transfer_job_id;
  nlohmann::json component_ids = nlohmann::json::array();
  std::string remote_storage_id;
  std::string remote_storage_method;
  bool remote_storage_uuid_setting = true;
  std::string remote_file_id;
};

// Sends the file's bytes: (client, file_key, upload_url, upload_credentials,
// remote file record). Built by upload_closed_file over the backend.
using FileUploadCall = std::function<void(TarnelAPI& api, const std::string& file_key, const std::string& upload_url,
                                          const nlohmann::json& upload_credentials, const nlohmann::json& file)>;

// Seams of this module. Process-wide; set before the agent runs. They are test
// seams: no module fills them, and the program runs with every one unset.
struct FileMonitorUploadSeams {
  // The backend of a remote storage method (unset: RemoteStorage::new_storage).
  // Tests only: they swap it for backends with a test transport.
  std::function<std::unique_ptr<remote_storage::RemoteStorage>(const std::string& method,
                                                               const remote_storage::StorageContext& context)>
      remote_storage_factory;
  // A cloud client for one upload (unset: a new client of the agent's configuration).
  // Tests only; none sets it today.
  std::function<std::shared_ptr<TarnelAPI>(FileMonitorAgent& agent)> make_client;
  // The pause of the upload thread between passes (unset: up to one second,
  // cut short by a grant, an upload's end or a stop).
  // Tests only: they swap it to run passes without pauses.
  std::function<void(FileMonitorAgent& agent)> pass_sleeper;
  // The wait for running uploads at a stop (unset: FILE_UPLOAD_STOP_WAIT_SECONDS).
  // Tests only; none sets it today.
  std::optional<double> stop_wait_seconds;
};
FileMonitorUploadSeams& file_monitor_upload_seams();

// What get_or_create_ingest_remote_file_set_with_file answers.
struct RemoteFileSetWithFile {
  nlohmann::json file_response;  // the remote file record with its signed upload URL
  std::string file_set_id;
  bool file_created = false;
  bool fileset_created = false;
};

// The upload thread's body: resets STARTED rows (an earlier upload was cut
// off), then runs granted rows on a pool of `file_upload_parallel_uploads_num`
// until nothing runs and no row waits for a slot, or a stop is asked for. It
// wakes when the uploader grants rows or an upload ends. At the end the
// running uploads are waited for (at a stop each ends at its next part) up
// to the stop wait and handled; an upload still running then keeps its row
// STARTED and journal for the next start, and `uploads_left_running` is set.
// An upload stopped this way (remote_storage::UploadStopped) changes neither
// its row nor its job.
void file_upload_target(FileMonitorAgent& agent);

// A running upload as the thread keeps it.
struct RunningFileUpload {
  std::future<void> future;
  std::shared_ptr<FileUploadData> data;
  std::optional<std::string> aggregation_key;
};
using FileUploadSubmit = std::function<std::future<void>(std::function<void()> job)>;

// Starts the granted rows (up to 2 x the pool size) and answers the uploads
// submitted; `file_aggregation_keys` gets the key of each.
std::vector<RunningFileUpload> query_file_uploads(FileMonitorAgent& agent, const FileUploadSubmit& submit,
                                                  std::set<std::string>& file_aggregation_keys);
// Prepares one upload and submits it; absent when nothing was submitted.
std::optional<RunningFileUpload> upload_closed_file(FileMonitorAgent& agent, FileModel& file, FileUploadModel& row,
                                                    const FileUploadSubmit& submit);
// One upload, on a pool thread with its own client.
void upload_single_closed_file(FileMonitorAgent& agent, TarnelAPI& api, FileUploadData& data,
                               const FileUploadCall& upload_call);
// The result of one upload (the future's error, if any).
void handle_uploaded_file(FileMonitorAgent& agent, TarnelAPI& api, std::future<void>& future,
                          const FileUploadData& data);

// Under `remote_file_set_lock` (the caller holds it): the remote file set and
// file the upload goes into, reused or created. Throws std::runtime_error
// "<path>:<asset>:Failed to create a remote file" when the cloud gives no file.
RemoteFileSetWithFile get_or_create_ingest_remote_file_set_with_file(
    FileMonitorAgent& agent, FileModel& file, const nlohmann::json& component_ids, const std::string& storage_id,
    const std::string& method, TarnelAPI& api, bool auto_generate_name = true,
    const std::optional<std::string>& destination_name = std::nullopt);

// The steps after an upload or a skip: cloud keyframes and proxy, subtitles,
// or the version ACTIVE; each cloud request once per file through the journal.
void finalize_remote_file_copy(FileMonitorAgent& agent, const FileModel& file, const std::string& remote_file_id,
                               TarnelAPI& api, bool is_remote_file_deleted = false);

// Fills the file monitor's upload seam with this module.
void install_file_monitor_upload_seams();

}  // namespace tsg::agent
