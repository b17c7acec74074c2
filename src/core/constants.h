// Names and values shared by the whole gateway.
//
// Every module uses these named values, never bare literals. Values that the
// cloud service defines (statuses, event types, job types, purposes, methods)
// are sent and compared exactly as written here, case included. Nothing here
// changes at run time.
//
// Scalars are `inline constexpr` numbers or `inline const std::string`s;
// sequences whose order matters are std::vector (in their listed order); sets
// tested by membership are std::set; lookup tables are std::map. All of them
// are initialised before any namespace-scope object of a file that includes
// this header, so they are safe to use in static initialisers.
//
// The names live in namespace tsg::constants.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsg::constants {

// True when `value` is one of `items` (for the ordered sequences below).
inline bool contains(const std::vector<std::string>& items, std::string_view value) {
  // Scans from the front and compares exact bytes, so contains(FFMPEG_HDR_COLOR_PRIMARIES,
  // "BT.2020") is false although the list holds "bt.2020". An empty list gives false.
  return std::find(items.begin(), items.end(), value) != items.end();
}
inline bool contains(const std::set<std::string>& items, std::string_view value) {
  // The set orders its items with std::less<std::string>, which cannot search by string_view, so a
  // temporary std::string is built for the lookup. The conversion has to be explicit, or the call
  // does not compile.
  return items.find(std::string(value)) != items.end();
}

// ---- Database files of one storage ----
inline const std::string MAIN_DATABASE_NAME = "main.db";
// A bare file name without a folder, like the others of this group. Opened as it stands, it would
// land in the process's working directory, so it has to be joined to a folder first.
inline const std::string CACHE_DATABASE_NAME = "cache.db";
inline const std::string FILES_DATABASE_NAME = "files.db";
inline const std::string FILES_CACHE_DATABASE_NAME = "files_cache.db";
// The one database name here that is shortened, so a search for "progress.db" finds nothing.
// Changing the value points to a different file; rows in an existing pr.db do not move with it.
inline const std::string PROGRESS_DATABASE_NAME = "pr.db";

// ---- Agent names (process names and the worker_name of log lines) ----
inline const std::string AGENT_NAME_SCANNER = "scanner";
// These names are also the keys of WORKER_PROCESS_CATEGORIES. The map is built from the constants,
// so a changed value changes its key too, while a literal written elsewhere would stop matching.
inline const std::string AGENT_NAME_SCANNER_INGEST_WORKER = "scanner_ingest_worker";
inline const std::string AGENT_NAME_SCANNER_MISSING_FILES_WORKER = "scanner_missing_files_worker";
inline const std::string AGENT_NAME_FILE_MONITOR = "file_monitor";
inline const std::string AGENT_NAME_FILE_WORKER = "file_worker";
inline const std::string AGENT_NAME_TRANSCODE_WORKER = "transcode_worker";
// Has no entry in WORKER_PROCESS_CATEGORIES, although "transcode_worker" has one. The map's at()
// would throw std::out_of_range for this name, so look names up with find().
inline const std::string AGENT_NAME_TRANSCODE_PREVIEW_WORKER = "transcode_preview_worker";
inline const std::string AGENT_NAME_TRANSCODE_STATUS_UPDATER = "transcode_status_updater";
inline const std::string AGENT_NAME_FILE_SET_DELETER = "file_set_deleter";
inline const std::string AGENT_NAME_FILE_SET_DOWNLOADER = "file_set_downloader";
inline const std::string AGENT_NAME_FILE_SET_UPLOADER = "file_set_uploader";
inline const std::string AGENT_NAME_FILE_SERVER = "file_server";
// Besides the preview worker, the one agent name without a category; a lookup has to accept its
// absence.
inline const std::string AGENT_NAME_CHECKPOINTER = "checkpointer";
inline const std::string AGENT_NAME_PRIORITY_SCANNER = "priority_scanner";

// Scan-report category of each agent; agents without a category are absent.
inline const std::map<std::string, std::string> WORKER_PROCESS_CATEGORIES = {
    {AGENT_NAME_SCANNER, "SCANNING"},
    {AGENT_NAME_SCANNER_INGEST_WORKER, "FILE INGEST"},
    {AGENT_NAME_SCANNER_MISSING_FILES_WORKER, "FILE VERIFICATION"},
    {AGENT_NAME_FILE_MONITOR, "FILE VERIFICATION"},
    {AGENT_NAME_FILE_WORKER, "FILE VERIFICATION"},
    {AGENT_NAME_TRANSCODE_WORKER, "TRANSCODING"},
    {AGENT_NAME_TRANSCODE_STATUS_UPDATER, "TRANSCODING"},
    {AGENT_NAME_FILE_SET_DELETER, "FILE DELETION"},
    {AGENT_NAME_FILE_SET_DOWNLOADER, "DOWNLOADS"},
    {AGENT_NAME_FILE_SET_UPLOADER, "UPLOADS"},
    {AGENT_NAME_FILE_SERVER, "FILE SERVER"},
    {AGENT_NAME_PRIORITY_SCANNER, "SCANNING"},
};

// ---- Agent actions ----
// Pipe message actions.
inline const std::string AGENT_ACTION_STOP = "stop_agent";
// The value spells out "application" where the constant says APP; the text is what gets compared.
inline const std::string AGENT_ACTION_RESTART_APP = "restart_application";
inline const std::string AGENT_ACTION_REQUEST_JOBS = "request_jobs";
inline const std::string AGENT_ACTION_UPDATE_MOUNTED_SCAN_DIRECTORIES = "update_mounted_scan_directories";
// Types of agent-action table rows.
inline const std::string AGENT_ACTION_ASSET_MERGED = "asset_merged";
// The row types are the lower-case forms of cloud event types: "transcode_abort" here,
// "TRANSCODE_ABORT" there. Comparison is exact, so an event type has to be translated to its
// action before it is compared with a row.
inline const std::string AGENT_ACTION_TRANSCODE_ABORT = "transcode_abort";
inline const std::string AGENT_ACTION_TRANSCODE_CHANGE_PRIORITY = "transcode_change_priority";
inline const std::string AGENT_ACTION_DOWNLOAD_ABORT = "download_abort";
inline const std::string AGENT_ACTION_DOWNLOAD_CHANGE_PRIORITY = "download_change_priority";
inline const std::string AGENT_ACTION_UPLOAD_ABORT = "upload_abort";
// Follows the word order of the event INGEST_UPLOAD, not the "upload_" prefix of its neighbours,
// so a test for that prefix misses it.
inline const std::string AGENT_ACTION_INGEST_UPLOAD = "ingest_upload";
inline const std::string AGENT_ACTION_UPLOAD_CHANGE_PRIORITY = "upload_change_priority";
inline const std::string AGENT_ACTION_COLLECTION_DELETED = "collection_deleted";
inline const std::string AGENT_ACTION_REQUEST_COLLECTION_MAP = "request_collection_map";
inline const std::string AGENT_ACTION_ABORT_COLLECTION_MAP = "abort_collection_map";
inline const std::string AGENT_ACTION_RESET_INGEST_VALIDATION = "reset_ingest_validation";
inline const std::string AGENT_ACTION_SCHEDULE_CHECKSUM_CALCULATION = "schedule_checksum_calculation";
// Pairs with the event type ABORT_JOBS_BULK. A new event that leads to a table row needs a
// constant in both groups, since neither is derived from the other.
inline const std::string AGENT_ACTION_ABORT_JOBS_BULK = "abort_jobs_bulk";
inline const std::string AGENT_ACTION_MARK_MISSING_OUTSIDE_SCAN_DIRS = "mark_missing_outside_scan_dirs";

// ---- Storage-gateway event types ----
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_RESTART = "RESTART";
// Fifteen of the twenty event types have a lower-case row type above. The five without one are
// RESTART, DOWNLOAD, UPLOAD, DELETE and TRANSCODE, which are exactly the members of
// TARNEL_STORAGE_GATEWAY_BULK_EVENTS.
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_DOWNLOAD = "DOWNLOAD";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_DOWNLOAD_ABORT = "DOWNLOAD_ABORT";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_DOWNLOAD_CHANGE_PRIORITY = "DOWNLOAD_CHANGE_PRIORITY";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_UPLOAD = "UPLOAD";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_UPLOAD_ABORT = "UPLOAD_ABORT";
// Not a member of TARNEL_STORAGE_GATEWAY_BULK_EVENTS, although UPLOAD is. Code that reduces a
// batch by that list keeps two INGEST_UPLOAD events as two.
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_INGEST_UPLOAD = "INGEST_UPLOAD";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_UPLOAD_CHANGE_PRIORITY = "UPLOAD_CHANGE_PRIORITY";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_DELETE = "DELETE";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_TRANSCODE = "TRANSCODE";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_ASSET_MERGED = "ASSET_MERGED";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_TRANSCODE_ABORT = "TRANSCODE_ABORT";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_TRANSCODE_CHANGE_PRIORITY = "TRANSCODE_CHANGE_PRIORITY";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_REQUEST_COLLECTION_MAP = "REQUEST_COLLECTION_MAP";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_ABORT_COLLECTION_MAP = "ABORT_COLLECTION_MAP";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_COLLECTION_DELETED = "COLLECTION_DELETED";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_RESET_INGEST_VALIDATION = "RESET_INGEST_VALIDATION";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_SCHEDULE_CHECKSUM_CALCULATION = "SCHEDULE_CHECKSUM_CALCULATION";
// Despite the word BULK, this type is not in TARNEL_STORAGE_GATEWAY_BULK_EVENTS. Two such events
// in one batch may name different jobs, so the list gives no leave to drop the second.
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_ABORT_JOBS_BULK = "ABORT_JOBS_BULK";
inline const std::string TARNEL_STORAGE_GATEWAY_EVENT_TYPE_MARK_MISSING_OUTSIDE_SCAN_DIRS = "MARK_MISSING_OUTSIDE_SCAN_DIRS";
// Event types of which one handling per fetched batch is enough.
inline const std::vector<std::string> TARNEL_STORAGE_GATEWAY_BULK_EVENTS = {
    TARNEL_STORAGE_GATEWAY_EVENT_TYPE_RESTART, TARNEL_STORAGE_GATEWAY_EVENT_TYPE_DOWNLOAD,
    TARNEL_STORAGE_GATEWAY_EVENT_TYPE_UPLOAD, TARNEL_STORAGE_GATEWAY_EVENT_TYPE_DELETE,
    TARNEL_STORAGE_GATEWAY_EVENT_TYPE_TRANSCODE};

// ---- Cloud queues of a storage ----
inline const std::string STORAGE_EVENT_QUEUE = "EVENT_QUEUE";
// The values leave out the STORAGE_ prefix of the constants, so a queue name read from a log or
// message has to be searched for without it.
inline const std::string STORAGE_TRANSFER_TO_QUEUE = "TRANSFER_TO_QUEUE";
inline const std::string STORAGE_TRANSFER_FROM_QUEUE = "TRANSFER_FROM_QUEUE";
inline const std::string STORAGE_TRANSCODE_QUEUE = "TRANSCODE_QUEUE";
inline const std::string STORAGE_DELETE_QUEUE = "DELETE_QUEUE";

// ---- Cloud job statuses ----
inline const std::string TARNEL_JOB_STATUS_READY = "READY";
inline const std::string TARNEL_JOB_STATUS_STARTED = "STARTED";
inline const std::string TARNEL_JOB_STATUS_FINISHED = "FINISHED";
inline const std::string TARNEL_JOB_STATUS_FINISHED_WITH_WARNING = "FINISHED_WITH_WARNING";
// In TARNEL_JOB_HANDLED_STATUSES but not in TARNEL_JOB_COMPLETED_STATUSES: a failed job counts as
// handled, yet can still be taken up again. Adding it to the completed list would close that way.
inline const std::string TARNEL_JOB_STATUS_FAILED = "FAILED";
// Like READY and STARTED, in neither of the two lists below, so contains() gives false for it with
// both.
inline const std::string TARNEL_JOB_STATUS_WAITING = "WAITING";
// Counts as completed before the abort has gone through, so a job with a pending abort is left
// alone just like one that is already ABORTED.
inline const std::string TARNEL_JOB_STATUS_ABORT_PENDING = "ABORT_PENDING";
inline const std::string TARNEL_JOB_STATUS_ABORTED = "ABORTED";
inline const std::string TARNEL_JOB_STATUS_SKIPPED = "SKIPPED";
// A job in one of these is not touched again.
inline const std::vector<std::string> TARNEL_JOB_COMPLETED_STATUSES = {
    TARNEL_JOB_STATUS_FINISHED, TARNEL_JOB_STATUS_FINISHED_WITH_WARNING, TARNEL_JOB_STATUS_SKIPPED,
    TARNEL_JOB_STATUS_ABORTED, TARNEL_JOB_STATUS_ABORT_PENDING};
// The completed statuses plus FAILED. The two lists are written out separately, so a new final
// status has to be added to both or they drift apart.
inline const std::vector<std::string> TARNEL_JOB_HANDLED_STATUSES = {
    TARNEL_JOB_STATUS_FAILED, TARNEL_JOB_STATUS_FINISHED, TARNEL_JOB_STATUS_FINISHED_WITH_WARNING,
    TARNEL_JOB_STATUS_SKIPPED, TARNEL_JOB_STATUS_ABORTED, TARNEL_JOB_STATUS_ABORT_PENDING};

// ---- Cloud job step statuses and step ids ----
inline const std::string TARNEL_JOB_STEP_STATUS_IN_PROGRESS = "IN_PROGRESS";
// FAILED, WAITING and SKIPPED are spelled the same for steps and for jobs. A swapped constant
// compiles and still matches, so the slip shows up only when one of the values changes.
inline const std::string TARNEL_JOB_STEP_STATUS_FAILED = "FAILED";
// A finished step is "DONE" whereas a finished job is "FINISHED"; comparing a step with
// TARNEL_JOB_STATUS_FINISHED is never true.
inline const std::string TARNEL_JOB_STEP_STATUS_DONE = "DONE";
inline const std::string TARNEL_JOB_STEP_STATUS_WAITING = "WAITING";
inline const std::string TARNEL_JOB_STEP_STATUS_SKIPPED = "SKIPPED";
inline const std::string TARNEL_JOB_STEP_EXPORT_METADATA = "export_metadata";
inline const std::string TARNEL_JOB_STEP_EXPORT_TRANSCRIPTION = "export_transcription";
// The value is plural, "export_posters", though the constant is singular. Step ids are lower case
// and step statuses upper case, which helps tell them apart in a payload.
inline const std::string TARNEL_JOB_STEP_EXPORT_POSTER = "export_posters";
inline const std::string TARNEL_JOB_STEP_TRANSFER = "transfer_file";
inline const std::string TARNEL_JOB_STEP_EXPORT_PROXY = "export_proxy";

// ---- Job types ----
inline const std::string JOB_TYPE_TRANSCODE = "TRANSCODE";
inline const std::string JOB_TYPE_TRANSFER = "TRANSFER";
inline const std::string JOB_TYPE_MARK_MISSING = "MARK_MISSING";
inline const std::string JOB_CONTEXT_TYPE_TRANSFER_FROM_LOCAL_STORAGE_LOCAL = "TRANSFER_FROM_LOCAL_STORAGE_LOCAL";

// ---- Cloud object statuses ----
inline const std::string ASSET_STATUS_ACTIVE = "ACTIVE";
// "DELETED" is also the deleted status of files, file sets, formats and collections. All are plain
// strings, so the compiler does not notice when the constant of one object type is used for
// another.
inline const std::string ASSET_STATUS_DELETED = "DELETED";

inline const std::string ARCHIVE_STATUS_NOT_ARCHIVED = "NOT_ARCHIVED";
inline const std::string ARCHIVE_STATUS_ARCHIVING = "ARCHIVING";
inline const std::string ARCHIVE_STATUS_FAILED_TO_ARCHIVE = "FAILED_TO_ARCHIVE";
// The same text as FILE_STATUS_ARCHIVED and FILE_SET_STATUS_ARCHIVED, but a value of another
// group: here it closes the series that has ARCHIVING and FAILED_TO_ARCHIVE in it, neither of
// which is a file or file set status.
inline const std::string ARCHIVE_STATUS_ARCHIVED = "ARCHIVED";

inline const std::string FILE_STATUS_OPEN = "OPEN";
inline const std::string FILE_STATUS_GROWING = "GROWING";
inline const std::string FILE_STATUS_AWAITED = "AWAITED";
inline const std::string FILE_STATUS_CLOSED = "CLOSED";
inline const std::string FILE_STATUS_FAILED = "FAILED";
inline const std::string FILE_STATUS_ARCHIVED = "ARCHIVED";
inline const std::string FILE_STATUS_MISSING = "MISSING";
// Not to be mixed up with REDISCOVERED_MOVED_FILE_STATUS, which belongs to the separate field
// rediscovered_status and is written in lower case.
inline const std::string FILE_STATUS_REDISCOVERED = "REDISCOVERED";
inline const std::string FILE_STATUS_DELETED = "DELETED";
// Holds all nine file statuses defined above. The list is written by hand: a status added above
// but not here exists as a constant, yet contains() reports it as unknown.
inline const std::vector<std::string> FILE_STATUSES = {
    FILE_STATUS_OPEN,     FILE_STATUS_GROWING, FILE_STATUS_AWAITED,      FILE_STATUS_CLOSED, FILE_STATUS_FAILED,
    FILE_STATUS_ARCHIVED, FILE_STATUS_MISSING, FILE_STATUS_REDISCOVERED, FILE_STATUS_DELETED};

inline const std::string FILE_SET_STATUS_ACTIVE = "ACTIVE";
inline const std::string FILE_SET_STATUS_ARCHIVED = "ARCHIVED";
inline const std::string FILE_SET_STATUS_DELETED = "DELETED";
// Has to list every file set status, as FILE_STATUSES does for files. GROWING or MISSING are
// statuses of a single file and are not found here.
inline const std::vector<std::string> FILE_SET_STATUSES = {FILE_SET_STATUS_ACTIVE, FILE_SET_STATUS_ARCHIVED,
                                                           FILE_SET_STATUS_DELETED};

inline const std::string FORMAT_STATUS_ACTIVE = "ACTIVE";
inline const std::string FORMAT_STATUS_DELETED = "DELETED";
// Formats have no archived state: contains() with "ARCHIVED" is true for FILE_SET_STATUSES and
// false here.
inline const std::vector<std::string> FORMAT_STATUSES = {FORMAT_STATUS_ACTIVE, FORMAT_STATUS_DELETED};

inline const std::string COLLECTION_STATUS_ACTIVE = "ACTIVE";
// A third state between active and deleted that assets, file sets and formats lack. A test for
// "not DELETED" therefore lets hidden collections through, while a test for ACTIVE leaves them
// out.
inline const std::string COLLECTION_STATUS_HIDDEN = "HIDDEN";
inline const std::string COLLECTION_STATUS_DELETED = "DELETED";

inline const std::string STORAGE_SCANNER_STATUS_INACTIVE = "INACTIVE";
inline const std::string STORAGE_SCANNER_STATUS_ACTIVE = "ACTIVE";
// The value is "FAILING", not "FAILED", although the cache key and the restore time-out of this
// state further down say FAILED in their names.
inline const std::string STORAGE_SCANNER_STATUS_FAILING = "FAILING";

inline const std::string TARNEL_STORAGE_GATEWAY_OFFLINE_STATUS = "OFFLINE";
inline const std::string TARNEL_STORAGE_GATEWAY_LIVE_STATUS = "LIVE";
// A full member of TARNEL_STORAGE_GATEWAY_STATUSES, so passing the contains() test does not mean
// that the gateway is known to be live or offline.
inline const std::string TARNEL_STORAGE_GATEWAY_UNKNOWN_STATUS = "UNKNOWN";
inline const std::vector<std::string> TARNEL_STORAGE_GATEWAY_STATUSES = {
    TARNEL_STORAGE_GATEWAY_OFFLINE_STATUS, TARNEL_STORAGE_GATEWAY_LIVE_STATUS, TARNEL_STORAGE_GATEWAY_UNKNOWN_STATUS};

inline const std::string TARNEL_STORAGE_GATEWAY_SUCCESS_START_STATUS = "SUCCESS";
// Start results use the pair SUCCESS and FAILED. They are separate from the OFFLINE, LIVE and
// UNKNOWN statuses and are not in TARNEL_STORAGE_GATEWAY_STATUSES.
inline const std::string TARNEL_STORAGE_GATEWAY_FAILED_START_STATUS = "FAILED";

inline const std::string EDGE_TRANSCODE_WORKER_STATUS_ACTIVE = "ACTIVE";
inline const std::string EDGE_TRANSCODE_WORKER_STATUS_INACTIVE = "INACTIVE";

inline const std::string ASSET_HISTORY_TYPE_MODIFY_FILESET = "MODIFY_FILESET";

// Lower case and plural, unlike the statuses around it, and compared exactly like them.
inline const std::string TARNEL_COLLECTIONS_OBJECT_TYPE = "collections";
// FileModel.rediscovered_status of a file found again under a new path.
inline const std::string REDISCOVERED_MOVED_FILE_STATUS = "rediscovered_moved_file_status";

// ---- File types and formats ----
inline const std::string FILE_TYPE_FILE = "FILE";
inline const std::string FILE_TYPE_DIRECTORY = "DIRECTORY";
// Both file types, in a fixed order; a path that is neither has no value here.
inline const std::vector<std::string> FILE_TYPES = {FILE_TYPE_FILE, FILE_TYPE_DIRECTORY};
inline const std::string FORMAT_NAME_ORIGINAL = "ORIGINAL";
inline const std::string FORMAT_NAME_METADATA = "METADATA";
// The value, "PPRO_PROXY", cannot be guessed from the constant's name, so search for both when
// tracing this format.
inline const std::string FORMAT_NAME_PREMIERE_PRO = "PPRO_PROXY";

// ---- Transfers ----
inline const std::string TRANSFER_TYPE_GENERAL = "GENERAL";
inline const std::string TRANSFER_TYPE_ARCHIVE = "ARCHIVE";
inline const std::string TRANSFER_TYPE_RESTORE = "RESTORE";
inline const std::string TRANSFER_TYPE_EXPORT = "EXPORT";
// Covers the four transfer types above and has to grow with them, or contains() rejects the new
// type.
inline const std::vector<std::string> TRANSFER_TYPES = {TRANSFER_TYPE_GENERAL, TRANSFER_TYPE_ARCHIVE,
                                                        TRANSFER_TYPE_RESTORE, TRANSFER_TYPE_EXPORT};
inline constexpr int TRANSFER_PRIORITY_DEFAULT = 5;
// Has to stay different from TRANSFER_PRIORITY_DEFAULT, or restarted transfers can no longer be
// ordered apart from ordinary ones: 7 against 5.
inline constexpr int RESTART_TRANSFER_PRIORITY = 7;

// ---- Local queue statuses ----
inline const std::string FILE_UPLOAD_STATUS_QUEUED = "QUEUED";
inline const std::string FILE_UPLOAD_STATUS_AWAITING_START = "AWAITING_START";
inline const std::string FILE_UPLOAD_STATUS_STARTED = "STARTED";
// Upload requests, download requests and file uploads share the same three texts. They have
// separate constants so that the statuses of one queue can change without touching the others.
inline const std::string UPLOAD_REQUEST_STATUS_QUEUED = "QUEUED";
inline const std::string UPLOAD_REQUEST_STATUS_AWAITING_START = "AWAITING_START";
inline const std::string UPLOAD_REQUEST_STATUS_STARTED = "STARTED";
inline const std::string DOWNLOAD_REQUEST_STATUS_QUEUED = "QUEUED";
inline const std::string DOWNLOAD_REQUEST_STATUS_AWAITING_START = "AWAITING_START";
inline const std::string DOWNLOAD_REQUEST_STATUS_STARTED = "STARTED";
// File set requests have no "QUEUED" constant, in either direction: their statuses here begin with
// "AWAITING_START". A query for queued rows copied from the other queues would match nothing
// written with these two.
inline const std::string FILE_SET_REQUEST_UPLOAD_STATUS_AWAITING_START = "AWAITING_START";
inline const std::string FILE_SET_REQUEST_UPLOAD_STATUS_STARTED = "STARTED";
inline const std::string FILE_SET_REQUEST_DOWNLOAD_STATUS_AWAITING_START = "AWAITING_START";
inline const std::string FILE_SET_REQUEST_DOWNLOAD_STATUS_STARTED = "STARTED";

// ---- Local transcoding job statuses (mixed case, compared exactly) ----
inline const std::string TRANSCODING_STATUS_QUEUED = "Queued";
// "Started" and the cloud's "STARTED" are different strings, so a local status has to be mapped
// before it is sent to the cloud or compared with a TARNEL_JOB_STATUS_ constant.
inline const std::string TRANSCODING_STATUS_STARTED = "Started";
inline const std::string TRANSCODING_STATUS_FINISHED = "Finished";
inline const std::string TRANSCODING_STATUS_FAILED = "Failed";
// The value is just "Upload". Since TRANSCODING_JOB_STATUSES leaves it out, a check against that
// set rejects a job in this state, even though the state can occur locally.
inline const std::string TRANSCODING_STATUS_RESULT_UPLOAD = "Upload";
// One local status stands against two in the cloud, ABORT_PENDING and ABORTED, so mapping it needs
// a choice between them.
inline const std::string TRANSCODING_STATUS_ABORT = "Abort";
// Without "Upload".
inline const std::set<std::string> TRANSCODING_JOB_STATUSES = {
    TRANSCODING_STATUS_QUEUED, TRANSCODING_STATUS_STARTED, TRANSCODING_STATUS_FINISHED, TRANSCODING_STATUS_FAILED,
    TRANSCODING_STATUS_ABORT};

// ---- Storage methods and purposes ----
inline const std::string STORAGE_METHOD_FILE = "FILE";
inline const std::string STORAGE_METHOD_HTTP = "HTTP";
inline const std::string STORAGE_METHOD_FTP = "FTP";
inline const std::string STORAGE_METHOD_SFTP = "SFTP";
inline const std::string STORAGE_METHOD_S3 = "S3";
inline const std::string STORAGE_METHOD_OMMS = "OMMS";
// The value is the short "GCS"; the long name exists only in the constant. The same holds for the
// next one, "B2".
inline const std::string STORAGE_METHOD_GOOGLE_CLOUD_STORAGE = "GCS";
inline const std::string STORAGE_METHOD_BACKBLAZE_B2 = "B2";
inline const std::string STORAGE_METHOD_AZURE = "AZURE";
// The nine methods defined above. Membership means that the name is known and says nothing about
// whether it is a cloud method; CLOUD_STORAGE_METHODS answers that.
inline const std::vector<std::string> STORAGE_METHODS = {
    STORAGE_METHOD_FILE, STORAGE_METHOD_HTTP,        STORAGE_METHOD_FTP,
    STORAGE_METHOD_SFTP, STORAGE_METHOD_S3,          STORAGE_METHOD_OMMS,
    STORAGE_METHOD_GOOGLE_CLOUD_STORAGE, STORAGE_METHOD_BACKBLAZE_B2, STORAGE_METHOD_AZURE};
// Four of the nine methods. FILE, HTTP, FTP, SFTP and OMMS give false, so a storage reached over
// the network is not a cloud storage by that fact alone. Being a std::set, it uses the second
// contains() overload.
inline const std::set<std::string> CLOUD_STORAGE_METHODS = {STORAGE_METHOD_S3, STORAGE_METHOD_GOOGLE_CLOUD_STORAGE,
                                                            STORAGE_METHOD_BACKBLAZE_B2, STORAGE_METHOD_AZURE};

inline const std::string STORAGE_PURPOSE_KEYFRAMES = "KEYFRAMES";
inline const std::string STORAGE_PURPOSE_FILES = "FILES";
// KEYFRAMES, PROXIES and EXPORTS are absent from SCANNING_STORAGE_TYPES. Adding one there would
// turn the gateway's own output into scanned input.
inline const std::string STORAGE_PURPOSE_PROXIES = "PROXIES";
inline const std::string STORAGE_PURPOSE_EXPORTS = "EXPORTS";
// The same text as TRANSFER_TYPE_ARCHIVE, but a storage purpose, and one that is scanned.
inline const std::string STORAGE_PURPOSE_ARCHIVE = "ARCHIVE";
// Purposes of storages that are scanned.
inline const std::vector<std::string> SCANNING_STORAGE_TYPES = {STORAGE_PURPOSE_FILES, STORAGE_PURPOSE_ARCHIVE};

// ---- Transcoders ----
inline const std::string TRANSCODER_TYPE_MEDIAINFO = "MEDIAINFO";
inline const std::string TRANSCODER_TYPE_VANTAGE = "VANTAGE";
inline const std::string TRANSCODER_TYPE_FFMPEG = "FFMPEG";
inline const std::string TRANSCODER_TYPE_EDIT_PROXY = "EDIT_PROXY";
inline const std::string TRANSCODER_TYPE_IMAGEMAGICK = "IMAGEMAGICK";
inline const std::string TRANSCODER_TYPE_SUBTITLES = "SUBTITLES";
inline const std::string TRANSCODER_TYPE_ENCODING_COM = "ENCODING_COM";
inline const std::string TRANSCODER_TYPE_ELEMENTAL_SERVER = "ELEMENTAL_SERVER";
inline const std::string TRANSCODER_TYPE_REDLINE = "REDLINE";
// Not in TRANSCODER_TYPES_REQUIRE_RESTART. The same goes for VANTAGE, ENCODING_COM,
// ELEMENTAL_SERVER and WATCH_FOLDER_VIDEO, so unfinished jobs of these five are not queued again
// by that list after a restart.
inline const std::string TRANSCODER_TYPE_TARNEL_EDGE_TRANSCODER = "TARNEL_EDGE_TRANSCODER";
inline const std::string TRANSCODER_TYPE_WATCH_FOLDER_VIDEO = "WATCH_FOLDER_VIDEO";
// A member of the restart list below. A new transcoder type needs a decision there too: left out,
// its interrupted jobs are not queued again.
inline const std::string TRANSCODER_TYPE_EDITREADY = "EDITREADY";
// Local transcoders whose unfinished jobs are queued again after a restart.
inline const std::vector<std::string> TRANSCODER_TYPES_REQUIRE_RESTART = {
    TRANSCODER_TYPE_MEDIAINFO, TRANSCODER_TYPE_FFMPEG,  TRANSCODER_TYPE_EDIT_PROXY, TRANSCODER_TYPE_IMAGEMAGICK,
    TRANSCODER_TYPE_SUBTITLES, TRANSCODER_TYPE_REDLINE, TRANSCODER_TYPE_EDITREADY};
inline constexpr int TRANSCODER_PRIORITY_DEFAULT = 5;
// The same step as for restarted transfers: 7 against a default of 5. The transcoding and transfer
// values are separate constants, so changing one leaves the other queue's order as it is.
inline constexpr int TRANSCODER_PRIORITY_RE_TRANSCODE_QUEUE = 7;

// The ids are held as text, and std::string compares case, so the same UUID in upper case does not
// match. Stored rows and cloud objects that carry an id do not follow when the constant is
// changed.
inline const std::string EXTRACT_MEDIAINFO_TRANSCODER_ID = "0e512736-8818-11ec-a2e7-acde48001122";
inline const std::string SUBTITLES_TRANSCODER_ID = "21ce91d2-f5ea-11e7-acd4-f45c89b15ba1";
inline const std::string FFMPEG_PREVIEW_TRANSCODER_ID = "8c73a0f6-70a4-11e8-b632-6a0001cea350";
inline const std::string IMAGE_MAGICK_PREVIEW_TRANSCODER_ID = "913ad78a-70a4-11e8-94ef-6a0001cea350";
// Default folder of temporary keyframe uploads.
inline const std::string TMP_FOLDER_ID = "dd3741b2-5601-11ee-851f-ce394bd710f1";
// External id of the storage's root collection row.
inline const std::string MOUNT_COLLECTION_EXTERNAL_ID = "ebb41a68-e4cb-11e7-af85-f45c89b15ba1";

inline constexpr int FFMPEG_PREVIEW_LIMIT = 100;
// Equal to FFMPEG_PREVIEW_LIMIT today but set apart from it, so that the two kinds of preview can
// be limited differently.
inline constexpr int IMAGE_MAGICK_PREVIEW_LIMIT = 100;
// Retries of a local transcoding job found unfinished after a restart; at the
// limit its cloud job fails with "Reached max retries: " + limit.
inline constexpr int TRANSCODE_RETRY_LOCAL_LIMIT = 5;
// Lower than the local limit of 5, and a count of its own: reaching 2 here says nothing about the
// local retries.
inline constexpr int TRANSCODE_RETRY_CLOUD_LIMIT = 2;

// The leading dot hides the folder from plain listings on Linux and macOS; it is part of the name
// and must be kept when paths are compared.
inline const std::string TRANSCODE_FOLDER = ".transcode";
inline const std::string LOWRES_FOLDER = "lowres";
// Singular in the value, plural in the constant. Changing a folder name does not move what was
// written under the old one.
inline const std::string KEYFRAMES_FOLDER = "keyframe";
inline const std::string PPRO_PROXY_FOLDER = "ppro";
inline const std::string VANTAGE_ORIGINAL_NICKNAME = "original";
inline const std::string VANTAGE_LOWRES_NICKNAME = "lowres";
inline const std::string VANTAGE_KEYFRAME_NICKNAME = "keyframe";
// Written with an underscore and a singular, while VANTAGE_KEYFRAMES_MAP_SUFIX just below is
// "_keyframesmap". Neither can be built from the other.
inline const std::string VANTAGE_KEYFRAME_MAP_NICKNAME = "keyframe_map";
// Brings its own leading underscore, so it is appended directly: "clip" becomes
// "clip_keyframesmap".
inline const std::string VANTAGE_KEYFRAMES_MAP_SUFIX = "_keyframesmap";

// ---- Keyframes and proxies ----
struct Resolution {
  // Width comes before height in positional initialisers. Both are int, so a swapped pair
  // compiles: {180, 320} is a portrait size.
  int width;
  int height;
  // Compares width, then height, for an exact match. There is no ordering, so a "smaller than"
  // test has to look at each side by itself.
  bool operator==(const Resolution&) const = default;
};

// Describes one kind of keyframe image: its size, how its files are told apart by suffix, and how
// many there may be. The constants below fill it by position, so a new field belongs at the end,
// or their values shift.
struct KeyframeSpec {
  int width;
  int height;
  // Carries no separator and no file extension, so both have to be added when a file name is
  // built.
  std::string file_suffix;
  std::optional<int> min_interval;  // absent: no minimum interval
  // An upper bound, not a target: a short video may yield fewer. It is 1 for the single pictures
  // and 160 for the map.
  int max_number;
};

inline constexpr Resolution KEYFRAME_RESOLUTION{320, 180};
// Three times KEYFRAME_RESOLUTION on each side, so the shape stays 16:9 and the picture has nine
// times the pixels: 518400 against 57600.
inline constexpr Resolution KEYFRAME_MAX_RESOLUTION{960, 540};
// The size repeats KEYFRAME_RESOLUTION as literals, and TRANSCODING_VARIABLES holds it once more
// as "320" and "180". A change of size has to reach all three, and KEYFRAME_MAP as well.
inline const KeyframeSpec KEYFRAME_DEFAULT{320, 180, "keyframe", std::nullopt, 1};
// The one spec here with a minimum interval, 200; the others leave it empty, so test min_interval
// before reading it. Its 160 is repeated in TRANSCODING_MAX_KEYFRAME_MAP_FILES and has to be
// changed together with it.
inline const KeyframeSpec KEYFRAME_MAP{320, 180, "keyframe_map", 200, 160};
// Repeats KEYFRAME_MAX_RESOLUTION as literals. The suffix has a hyphen, "max-keyframe", while the
// map's has an underscore, so code that splits names must not assume one style.
inline const KeyframeSpec KEYFRAME_MAX{960, 540, "max-keyframe", std::nullopt, 1};
// In the order map, default, max.
inline const std::vector<KeyframeSpec> KEYFRAMES = {KEYFRAME_MAP, KEYFRAME_DEFAULT, KEYFRAME_MAX};

inline const std::string TRANSCODING_KEYFRAME_TYPE = "KEYFRAME";
// An upper-case type name; the lower-case "keyframe_map" of KEYFRAME_MAP is a file suffix. The two
// do not compare equal.
inline const std::string TRANSCODING_KEYFRAME_MAP_TYPE = "KEYFRAME_MAP";
inline const std::string TRANSCODING_KEYFRAME_TYPE_POSTER = "POSTER";
// Has to equal KEYFRAME_MAP.max_number. If this one were smaller, part of the pictures allowed by
// the spec would exceed the file limit.
inline constexpr int TRANSCODING_MAX_KEYFRAME_MAP_FILES = 160;

// Defaults of the substitution variables of transcoder presets.
inline const std::map<std::string, std::string> TRANSCODING_VARIABLES = {
    {"proxy_resolution_width", "1280"}, {"proxy_resolution_height", "720"}, {"proxy_bitrate", "800000"},
    {"keyframe_width", "320"},          {"keyframe_height", "180"},
};

// Two corner sizes, checked side by side because Resolution has no ordering: with the range below,
// 1920x300 has an allowed width but a height under 360.
struct ResolutionRange {
  Resolution min;
  Resolution max;
};
// Holds the ends as long long, so comparing a large parsed bit rate with them does not narrow it
// to int first.
struct BitrateRange {
  long long min;
  long long max;
};
// Both corners are 16:9, and the preset default of 1280x720 in TRANSCODING_VARIABLES lies between
// them. A changed default should still do so.
inline constexpr ResolutionRange TRANSCODING_RESOLUTION_RANGE{{640, 360}, {1920, 1080}};
// Encloses both defaults: 3000000 in TRANSCODING_DEFAULT_BITRATE and 800000 as "proxy_bitrate".
// Raising the minimum above 800000 would put the preset's own default out of range.
inline constexpr BitrateRange TRANSCODING_BITRATE_RANGE{200000, 99000000};
// Not the default of the preset variables: "proxy_bitrate" there is 800000. Which one applies
// depends on whether a preset variable or this constant is read.
inline constexpr long long TRANSCODING_DEFAULT_BITRATE = 3000000;
inline constexpr int TRANSCODING_JOB_UPDATE_INTERVAL = 5;  // seconds
// An int, so it cannot hold a rate such as 29.97, and dividing another int by it truncates: 60 /
// 25 is 2. Convert to double before computing a duration.
inline constexpr int FALLBACK_VIDEO_FRAME_RATE = 25;

// HDR tone mapping of ffmpeg.
inline const std::vector<std::string> FFMPEG_HDR_COLOR_PRIMARIES = {"bt.2020"};
// With ffmpeg's tonemap filter, a desaturation of 0 turns that step off, so bright colours are not
// washed towards white.
inline constexpr double FFMPEG_HDR_TONEMAP_DESAT = 0;
inline constexpr double FFMPEG_HDR_TONEMAP_PEAK = 10;
// On the scale of ffmpeg's eq filter, brightness 0 leaves the picture unchanged, so 0.15 lifts it
// slightly.
inline constexpr double FFMPEG_HDR_BRIGHTNESS = 0.15;
// 1 is the neutral contrast of the eq filter. It is still named here, so the four picture settings
// can be tuned side by side.
inline constexpr double FFMPEG_HDR_CONTRAST = 1;
// Below the neutral 1, which darkens the middle tones and so works against the raised brightness.
// Judge the two together when tuning.
inline constexpr double FFMPEG_HDR_GAMMA = 0.65;
// Twice the neutral 1, to strengthen the colours. Changing it alone also shifts the look that
// brightness and gamma were set for.
inline constexpr double FFMPEG_HDR_SATURATION = 2;

// ---- REDline options ----
inline const std::string REDLINE_TRANSCODE_ARG_QT_CODEC = "qt_codec";
inline const std::string REDLINE_TRANSCODE_QT_CODEC_H264 = "H264";
// Turns a codec name into the option's number, kept as text so it can go on a command line
// unchanged. Names match exactly, hyphen and underscores included. For a name not listed, at()
// throws std::out_of_range, and operator[] is not available on a const map.
inline const std::map<std::string, std::string> REDLINE_TRANSCODE_ARG_QT_CODEC_OPTIONS = {
    {REDLINE_TRANSCODE_QT_CODEC_H264, "2"},
    {"H263", "6"},
    {"AVID_1080P_DNxHD_36_8-bit", "20"},
    {"AVID_1080P_DNxHD_115/120_8-bit", "21"},
    {"AVID_1080P_DNxHD_175/185_8-bit", "22"},
    {"AVID_1080P_DNxHD_175/185_10-bit", "23"},
    {"AVID_720P_DNxHD_60/75_8-bit", "24"},
    {"AVID_720P_DNxHD_90/110_8-bit", "25"},
    {"AVID_720P_DNxHD_90/110_10-bit", "26"},
    {"AVID_720P_DNxHD_120/145_8-bit", "27"},
    {"AVID_720P_DNxHD_185/220_8-bit", "28"},
    {"AVID_720P_DNxHD_185/220_10-bit", "29"},
    {"Apple_ProRes_422_HQ", "0"},
    {"Apple_ProRes_422", "1"},
    {"Apple_ProRes_4444", "30"},
    {"Apple_ProRes_422_LT", "31"},
    {"Apple_ProRes_422_Proxy", "32"},
};
inline const std::string REDLINE_TRANSCODE_ARG_FORMAT = "format";
inline const std::string REDLINE_TRANSCODE_FORMAT_QT_TRANSCODE = "QT transcode";
// Both format names contain a space, whereas the codec names use underscores: "Apple ProRes" is a
// format and "Apple_ProRes_422" a codec.
inline const std::string REDLINE_TRANSCODE_APPLE_PRO_RES_OPTION = "Apple ProRes";
// Keyed by the two names above: "QT transcode" gives "11" and "Apple ProRes" gives "201". The
// format and codec options are separate, so a changed format may call for a changed codec.
inline const std::map<std::string, std::string> REDLINE_TRANSCODE_ARG_FORMAT_OPTIONS = {
    {REDLINE_TRANSCODE_FORMAT_QT_TRANSCODE, "11"},
    {REDLINE_TRANSCODE_APPLE_PRO_RES_OPTION, "201"},
};
inline const std::string REDLINE_TRANSCODE_ARG_OPENCL_DEVICE_INDEXES = "opencl_device_indexes";

// ---- EditReady options ----
// Codec name to its four-character code read as a 32-bit big-endian integer.
inline const std::map<std::string, long long> EDITREADY_VIDEO_CODECS = {
    {"Apple_ProRes_422_HQ", 1634755432},  // apch
    {"Apple_ProRes_422", 1634755438},     // apcn
    {"Apple_ProRes_4444", 1634743400},    // ap4h
    {"Apple_ProRes_422_LT", 1634755443},  // apcs
    {"Apple_ProRes_422_Proxy", 1634755439},  // apco
};
// The codes follow no single pattern: 640x480 gives "6480", 1280x720 gives "1207". A new size
// therefore needs a looked-up code, not a computed one. Keep them as text: "0705" read as a number
// would lose its leading zero. Keys use a lower-case x without spaces.
inline const std::map<std::string, std::string> EDITREADY_FRAME_SIZES = {
    {"640x480", "6480"},   {"640x486", "6486"},   {"720x480", "7480"},   {"720x486", "7486"},
    {"720x576", "0705"},   {"960x720", "0907"},   {"1280x720", "1207"},  {"1280x1080", "1210"},
    {"1440x1080", "1410"}, {"1920x1080", "1910"}, {"2048x1080", "2010"}, {"2048x1556", "2015"},
    {"3840x2160", "3821"}, {"4096x2160", "4021"},
};

// ---- Metadata vocabulary ----
inline const std::string COMPONENT_TYPE_VIDEO = "VIDEO";
inline const std::string COMPONENT_TYPE_AUDIO = "AUDIO";
inline const std::string COMPONENT_TYPE_IMAGE = "IMAGE";
inline const std::string COMPONENT_TYPE_TEXT = "TEXT";
inline const std::string COMPONENT_TYPE_OTHER = "OTHER";
// Serves as both name and type of the one component in NO_METADATA, so changing it changes that
// value as well.
inline const std::string COMPONENT_TYPE_NON_MEDIA = "NON_MEDIA";
inline const std::string COMPONENT_TYPE_EXIF = "EXIF";
inline const std::string COMPONENT_TYPE_IPTC = "IPTC";
inline const std::string COMPONENT_TYPE_XMP = "XMP";
inline const std::string COMPONENT_TYPE_GENERAL = "GENERAL";
// Holds all ten component types above, in an order that is not the order of definition. A new type
// has to be added by hand, or contains() does not recognise it.
inline const std::vector<std::string> COMPONENT_TYPES = {
    COMPONENT_TYPE_VIDEO,     COMPONENT_TYPE_AUDIO, COMPONENT_TYPE_IMAGE, COMPONENT_TYPE_TEXT,
    COMPONENT_TYPE_OTHER,     COMPONENT_TYPE_NON_MEDIA, COMPONENT_TYPE_EXIF, COMPONENT_TYPE_IPTC,
    COMPONENT_TYPE_XMP,       COMPONENT_TYPE_GENERAL};
// Reached through EXCLUDE_COMPONENTS_MAP, which has an entry for GENERAL alone. For any other type
// the lookup finds nothing, which means that no field is dropped.
inline const std::vector<std::string> EXCLUDE_COMPONENT_TYPE_GENERAL_FIELDS = {"complete_name", "folder_name"};
// Fields dropped from a component of the given type.
inline const std::map<std::string, std::vector<std::string>> EXCLUDE_COMPONENTS_MAP = {
    {COMPONENT_TYPE_GENERAL, EXCLUDE_COMPONENT_TYPE_GENERAL_FIELDS}};

// Metadata map of a file without media: `components` [{"name":"NON_MEDIA",
// "type":"NON_MEDIA"}], `format_metadata` {}, has_video/has_audio/has_image
// false. Defined in core/constants.cpp (include <nlohmann/json.hpp> to use it).
extern const nlohmann::json NO_METADATA;

// Track keys copied into a format's metadata, compared exactly. "tim" (three
// letters) is deliberate: a track key "time" is not copied.
inline const std::vector<std::string> FORMAT_METADATA_INCLUDE_KEYS = {
    "codec", "format", "frame_count", "frame_rate", "internet_media_type", "overall_bit_rate",
    "overall_bit_rate_mode", "tim"};

// Extension without dot to format name.
inline const std::map<std::string, std::string> IMAGE_FILE_EXTENSIONS_MAP = {
    {"ai", "Adobe Illustrator"},
    {"svg", "Scalable Vector Graphics"},
    {"eps", "Encapsulated PostScript"},
    {"rw2", "Panasonic RAW"},
    {"cr2", "Canon RAW"},
    {"cr3", "Canon RAW (3)"},
    {"nef", "Nikon RAW"},
    {"jpg", "JPEG"},
    {"jpeg", "JPEG"},
    {"psd", "Adobe Photoshop"},
    {"png", "PNG"},
    {"gif", "GIF"},
    {"tif", "TIFF"},
    {"tiff", "TIFF"},
    {"bmp", "Bitmap"},
    {"mpo", "Multi-Picture Format"},
    {"psb", "Large Document Format"},
    {"pcx", "Personal Computer Exchange"},
    {"jpf", "JPEG 2000"},
    {"raf", "Fuji Camera Raw"},
};
// Keys are lower case and without a dot, so "DOC" and ".doc" are not found. Both "xls" and "xlsx"
// give the same name, so a name cannot be turned back into one extension.
inline const std::map<std::string, std::string> NON_MEDIA_FILE_EXTENSIONS_MAP = {
    {"doc", "Microsoft Word Document"},
    {"docx", "Microsoft Word Document 2007+"},
    {"xls", "Microsoft SpreadSheet Document"},
    {"xlsx", "Microsoft SpreadSheet Document"},
    {"ppt", "Microsoft PowerPoint Presentation"},
    {"pptx", "Microsoft PowerPoint Presentation"},
};
// Lists the extension with and without its dot, so contains() works for either form. Upper-case
// "XML" still needs lowering first.
inline const std::vector<std::string> IGNORE_METADATA_EXTRACTION_EXTENSIONS = {"xml", ".xml"};
// Mixed case, compared exactly: "quicktime" is not found where "QuickTime" is.
inline const std::vector<std::string> EXIFTOOL_AUDIO_TAGS = {"AIFF", "MPEG", "ID3", "XMP", "QuickTime", "RIFF"};

// IPTC-IIM record 2: dataset number to the lower-case name used as metadata key.
inline const std::map<int, std::string> IPTC_IIM_DATASETS = {
    {5, "object name"},
    {7, "edit status"},
    {8, "editorial update"},
    {10, "urgency"},
    {12, "subject reference"},
    {15, "category"},
    {20, "supplemental category"},
    {22, "fixture identifier"},
    {25, "keywords"},
    {26, "content location code"},
    {27, "content location name"},
    {30, "release date"},
    {35, "release time"},
    {37, "expiration date"},
    {38, "expiration time"},
    {40, "special instructions"},
    {42, "action advised"},
    {45, "reference service"},
    {47, "reference date"},
    {50, "reference number"},
    {55, "date created"},
    {60, "time created"},
    {62, "digital creation date"},
    {63, "digital creation time"},
    {65, "originating program"},
    {70, "program version"},
    {75, "object cycle"},
    {80, "by-line"},
    {85, "by-line title"},
    {90, "city"},
    {92, "sub-location"},
    {95, "province/state"},
    {100, "country/primary location code"},
    {101, "country/primary location name"},
    {103, "original transmission reference"},
    {105, "headline"},
    {110, "credit"},
    {115, "source"},
    {116, "copyright notice"},
    {118, "contact"},
    {120, "caption/abstract"},
    {121, "local caption"},
    {122, "writer/editor"},
    {130, "image type"},
    {131, "image orientation"},
    {135, "language identifier"},
};

// Pixel-count unit to multiplier (an unknown unit counts as 1). Doubles: 10^21
// and 10^24 do not fit a 64-bit integer.
inline const std::map<std::string, double> PIXEL_SIZE_UNIT_MULTIPLIERS = {
    {"P", 1.0},    {"KP", 1e3},   {"MP", 1e6},   {"GP", 1e9},   {"TP", 1e12},
    {"PP", 1e15},  {"EP", 1e18},  {"ZP", 1e21},  {"YP", 1e24},
};
// Fields kept per metadata component.
inline constexpr int MAX_METADATA_FIELDS_NUM = 10000;

// ---- Sizes ----
inline constexpr long long MEGABYTE = 1048576;
// 50 * 1048576 is 52428800 bytes. MEGABYTE is long long, so products of this kind are computed in
// 64 bits and larger factors do not overflow an int.
inline constexpr long long DEFAULT_UPLOAD_CHUNK_SIZE = 50 * MEGABYTE;
inline constexpr long long DEFAULT_DOWNLOAD_CHUNK_SIZE = 100 * MEGABYTE;
// With at most 10000 parts (MAX_AWS_CHUNK_NUMBER), parts of this size reach 524288000000 bytes,
// about 488 GiB. A larger file needs larger parts. Lowering this value lowers that ceiling in
// proportion.
inline constexpr long long MULTIPART_CHUNK_SIZE = 50 * MEGABYTE;
inline constexpr long long PARALLEL_UPLOAD_CHUNK_SIZE = 50 * MEGABYTE;
// 1073741824 bytes. It bounds a whole proxy sent in one piece, whereas the chunk sizes above bound
// one part of a file.
inline constexpr long long SINGLE_PART_UPLOAD_PROXY_MAX_SIZE = 1024 * MEGABYTE;
// 100 MB times BACKBLAZE_B2_MAX_PART_NUMBER, 10000, gives 1048576000000 bytes, about 977 GiB, as
// the largest file that parts of this size can cover.
inline constexpr long long BACKBLAZE_B2_PART_SIZE = 100 * MEGABYTE;
inline constexpr long long TRANSCODE_TEMP_DIR_MIN_SIZE = 100 * MEGABYTE;
// A tenth of TRANSCODE_TEMP_DIR_MIN_SIZE: 10485760 bytes against 104857600.
inline constexpr long long IMAGEMAGICK_TEMP_DIR_MIN_SIZE = 10 * MEGABYTE;
inline constexpr long long CLOUD_EXTRACT_METADATA_CHUNK_SIZE = 8 * MEGABYTE;
// With LOG_FILE_BACKUPS_NUM at 3, a log and its full backups take about 400 MB. Allow for that on
// a small disk when raising either value.
inline constexpr long long LOG_FILE_SIZE = 100 * MEGABYTE;

// ---- Sidecars ----
inline const std::string SIDECAR_METADATA = "sidecar metadata";
// These extensions include the dot, unlike the keys of IMAGE_FILE_EXTENSIONS_MAP. An extension
// stripped for one table has to get its dot back for the other.
inline const std::vector<std::string> SIDECAR_METADATA_EXTENSIONS = {".json", ".xml", ".csv"};
inline const std::string SIDECAR_TYPE_SUBTITLES = "SUBTITLES";
inline const std::string SIDECAR_TYPE_METADATA = "METADATA";
inline const std::string SIDECAR_TYPE_GENERIC = "GENERIC";
// The same text as TRANSCODER_TYPE_EDIT_PROXY, and "SUBTITLES" is likewise shared with a
// transcoder type; the meaning comes from the field that holds it.
inline const std::string SIDECAR_TYPE_EDIT_PROXY = "EDIT_PROXY";
// Pairs ".cube" with ".r3d", dots included. The lookup goes one way: starting from ".r3d", the
// lists have to be searched for the key.
inline const std::map<std::string, std::vector<std::string>> SIDECAR_GENERIC_FILE_EXT_MAP = {{".cube", {".r3d"}}};
inline constexpr long long SIDECAR_METADATA_MAX_SIZE = 5 * MEGABYTE;
inline constexpr long long RED_METADATA_MAX_SIZE = 5 * MEGABYTE;
inline constexpr long long CUBE_MAX_SIZE = 5 * MEGABYTE;
// 104857600 bytes, twenty times the limit of the other sidecar kinds, which is 5242880.
inline constexpr long long RED_THUMBNAILS_MAX_SIZE = 100 * MEGABYTE;
// Skip reasons of skippedfilepathmodel.
inline constexpr int REQUIRED_ORIGINAL_FILE_MISSING = 1;
// The reasons are kept as numbers in rows, so renumbering would give existing rows another
// meaning. A new reason takes an unused number and needs its text in FILE_SKIP_REASONS.
inline constexpr int REQUIRED_SIDECAR_FILE_MISSING = 2;
// Any other reason reads "unknown".
inline const std::map<int, std::string> FILE_SKIP_REASONS = {
    {REQUIRED_ORIGINAL_FILE_MISSING, "Original file not found"},
    {REQUIRED_SIDECAR_FILE_MISSING, "Sidecar file not found"},
};

// ---- Metadata export formats ----
inline const std::string EXPORT_METADATA_FORMAT_CSV = "CSV";
// Upper case and without a dot, so it matches neither ".json" in SIDECAR_METADATA_EXTENSIONS nor a
// file extension.
inline const std::string EXPORT_METADATA_FORMAT_JSON = "JSON";
inline const std::string EXPORT_METADATA_FORMAT_XML = "XML";

// ---- Object-storage limits ----
inline constexpr int MAX_AWS_CHUNK_NUMBER = 10000;
// One compose request of Google Cloud Storage takes at most 32 source objects, so more parts than
// that have to be joined in rounds.
inline constexpr int MAX_GCS_COMPONENTS_NUMBER = 32;
// 32 * 32, the number of parts that two rounds of composing can join: 32 groups of 32, then the 32
// results. Raising it would call for a third round.
inline constexpr int MAX_GCS_COMPOSE_OBJECTS_NUMBER = 1024;
inline constexpr int BACKBLAZE_B2_MAX_PART_NUMBER = 10000;
// The three URL types name the steps that follow or end a multipart upload: list, complete, abort.
// They are keys for URLs, not URLs themselves.
inline const std::string MULTIPART_UPLOAD_LIST_PARTS_URL_TYPE = "list_parts_url";
inline const std::string MULTIPART_UPLOAD_COMPLETE_URL_TYPE = "complete_url";
inline const std::string MULTIPART_UPLOAD_ABORT_URL_TYPE = "abort_url";

// ---- Time-outs, intervals and counts ----
inline constexpr int DEFAULT_TIMEOUT = 60;                   // seconds, request time-out
inline constexpr int EXTRACT_METADATA_TIMEOUT = 60;          // seconds
// A double, unlike its int neighbours, and a twelfth of EXTRACT_METADATA_TIMEOUT: the quick run
// gives up after 5 seconds where the full one has 60.
inline constexpr double FAST_EXTRACT_MEDIAINFO_TIMEOUT = 5;  // seconds, quick MediaInfo run
inline constexpr int PART_UPLOAD_TIMEOUT = 600;              // seconds, connect and read of one part
inline constexpr int DEFAULT_UPLOAD_RETRY_TIMEOUT = 300;     // seconds
inline constexpr int MEDIAINFO_CACHE_TTL = 2592000;          // seconds (30 days)
inline constexpr int AGENT_FILE_SERVER_CERT_TTL = 31536000;  // seconds (365 days)
// In minutes, while the two delays below are in seconds. 10 minutes equals the 600 seconds of
// UPDATE_STORAGE_LAST_SCANNED_DELAY_SECONDS, so the bare numbers must not be compared.
inline constexpr int UPDATE_STORAGE_GATEWAY_STATUS_DELAY_MINUTES = 10;
inline constexpr int UPDATE_STORAGE_LAST_SCANNED_DELAY_SECONDS = 600;
inline constexpr int UPDATE_STORAGE_SCAN_REPORT_DELAY_SECONDS = 300;
inline constexpr int SYNC_APP_DATA_SECONDS = 900;  // minimum age of a database backup before an unforced one
inline constexpr int COLLECTION_MAX_INDEX_TIME = 4;  // seconds a just-created collection counts as recent
// A typed duration, so the unit travels with it and comparing it with a bare int does not compile.
// The int constants around it rely on their names and comments for the unit.
inline constexpr std::chrono::seconds NON_MEDIA_GROWING_TIMEDELTA{5};
// 2 means 120 seconds here; passed on as seconds, it would restore the status far too early.
inline constexpr int FAILED_SCANNER_STATUS_RESTORE_TIMEOUT = 2;  // minutes
// Measures silence, not total run time: a program that keeps writing output may run longer than an
// hour, and one that works silently for an hour is killed.
inline constexpr int SUBPROCESS_IDLE_TIME_LIMIT = 3600;  // seconds without output before an outside program is killed
inline constexpr int FILE_VALIDATION_ITERATION_NUMBER = 2;
inline constexpr int MAX_FAILED_FILE_UPLOAD_RETRY_NUM = 10;
inline constexpr int MAX_REQUESTED_UPLOADS_LOCAL_QUEUE_SIZE = 2000;
// 250 requests make three chunks, of 100, 100 and 50.
inline constexpr int REQUEST_COLLECTION_MAP_BULK_CHUNK_LIMIT = 100;
// A list longer than 100 objects has to be read page by page: 250 objects take three pages, and
// the last one is not full.
inline constexpr int API_MAX_PER_PAGE = 100;
// Counted in bytes, as std::string::size() does, not in characters: "é" takes two. S3 allows keys
// of 1024 bytes, so the warning comes 37 bytes before that limit.
inline constexpr int MAX_KEY_LENGTH = 987;  // UTF-8 bytes of an object key at which a warning is logged
inline constexpr int EXIT_CODE_ERROR = 1;

// ---- Priorities ----
inline constexpr int COLLECTION_MAP_REQUEST_DEFAULT_PRIORITY = 5;
// Equal to the other default priorities, all 5, but separate, so one kind of work can be moved
// without shifting the rest.
inline constexpr int CHECKSUMMING_DEFAULT_PRIORITY = 5;
inline constexpr int INGEST_DEFAULT_PRIORITY = 5;

// ---- HTTP retry ----
inline const std::vector<int> RETRY_ERROR_CODES_DEFAULTS = {429, 502, 503, 504};
// The default codes plus 500. A 500 may come after the server has already acted, so this list
// suits requests that can be repeated without a second effect. The contains() overloads take
// strings; search these ints with std::find.
inline const std::vector<int> RETRY_500_ERROR_CODES = {500, 429, 502, 503, 504};

// ---- SQLite ----
inline constexpr int DEFAULT_SQLITE_MAX_VARIABLE_NUMBER = 999;
inline const std::vector<std::string> SQLITE_JOURNAL_MODES = {"delete", "wal"};
inline constexpr int SQLITE_WAL_CHECKPOINT_MULTI = 8;

// ---- Logging and report ----
inline const std::string LOGGING_FORMAT =
    "[%(asctime)s]:%(levelname)s:%(worker_name)s:%(process)d:%(thread)d:%(name)s:%(message)s";
// ".uuu" is not a strftime conversion, so strftime alone copies it to the output as written; it
// has to be replaced by the fraction of the second. "%z" gives the UTC offset without a colon,
// such as +0000.
inline const std::string LOGGING_DATE_FORMAT = "%Y-%m-%dT%H:%M:%S.uuu%z";
inline constexpr int LOG_FILE_BACKUPS_NUM = 3;
inline constexpr int TARNEL_STORAGE_GATEWAY_REPORT_LOG_LINES_NUM = 50;
inline constexpr int TARNEL_STORAGE_GATEWAY_REPORT_ERROR_LOG_LINES_NUM = 10;
// Caps a single message. If 50 ordinary and 10 error lines all reached it, the messages would come
// to 120000, which keeps the report bounded.
inline constexpr int TARNEL_STORAGE_GATEWAY_REPORT_LOG_MESSAGE_MAX_SIZE = 2000;

// ---- File server ----
inline constexpr int AGENT_FILE_SERVER_PORT = 8443;
// Storage setting that holds the file server's address.
inline const std::string AGENT_URL = "storage_addr";

// ---- Scanner status cache key ----
inline const std::string FAILED_SCANNER_STATUS_CACHE_KEY = "storage_scanner_status_set_to_failed";

// ---- User roles the gateway's user must hold unless it is an administrator ----
inline const std::vector<std::string> MINIMUM_ROLES_REQUIRED = {
    "can_read_acls",          "can_write_acls",          "can_write_asset_subtitles", "can_read_asset_subtitles",
    "can_read_assets",        "can_delete_assets",       "can_write_assets",          "can_create_assets",
    "can_read_collections",   "can_create_collections",  "can_delete_collections",    "can_write_collections",
    "can_read_files",         "can_delete_files",        "can_write_files",           "can_read_storages",
    "can_read_formats",       "can_write_formats",       "can_create_formats",        "can_delete_formats",
    "can_read_jobs",          "can_write_jobs",          "can_delete_proxies",        "can_write_proxies",
    "can_read_proxies",       "is_storage_worker",       "can_write_transcode_jobs",  "can_create_transcode_jobs",
    "can_read_transcode_jobs", "can_read_transfers",     "can_write_transfers",       "can_read_transcoders",
    "can_read_metadata_values", "can_write_assets_history", "can_search",             "can_create_poster",
    "can_write_versions",     "can_write_keyframes",     "can_read_metadata_views",   "can_write_metadata_views",
    "can_delete_metadata_views"};

// ---- Fixed locations ----
inline const std::string APP_DATA_LOCATION = "/var/tarnel/tarnel_storage_gateway/data";
inline const std::string PID_FOLDER_LOCATION = "/var/tarnel/tarnel_storage_gateway/run";
inline const std::string APP_LOG_LOCATION = "/var/log/tarnel/tarnel_storage_gateway";
// Contains a space, like the other Application Support paths, so it must be quoted or passed as
// one argument when handed to a shell.
inline const std::string APP_DATA_LOCATION_OSX = "/Library/Application Support/Ostwick/TarnelStorageGateway/Data";
inline const std::string PID_FOLDER_LOCATION_OSX = "/Library/Application Support/Ostwick/TarnelStorageGateway/Run";
inline const std::string APP_LOG_LOCATION_OSX = "/Library/Logs/Ostwick/TarnelStorageGateway";
inline const std::string APP_LINUX_CONFIG_DEFAULT_LOCATION = "/etc/tarnel/tarnel_storage_gateway/config.ini";
// Has no drive letter, so Windows resolves it against the current drive; prefix a drive to get a
// fixed place. The doubled backslashes are C++ escapes for single ones.
inline const std::string APP_WIN_INSTALL_LOCATION = "\\Program Files\\Ostwick\\Tarnel Storage Gateway";
// The edge transcoder has its own run, data and log folders, so that both programs can live on one
// machine without overwriting each other's PID files or databases.
inline const std::string EDGE_TRANSCODER_PID_FOLDER_LOCATION = "/var/tarnel/tarnel_edge_transcoder/run";
inline const std::string EDGE_TRANSCODER_PID_FOLDER_LOCATION_OSX =
    "/Library/Application Support/Ostwick/TarnelEdgeTranscoder/Run";
inline const std::string EDGE_TRANSCODER_DATA_LOCATION = "/var/tarnel/tarnel_edge_transcoder/data";
inline const std::string EDGE_TRANSCODER_DATA_LOCATION_OSX =
    "/Library/Application Support/Ostwick/TarnelEdgeTranscoder/Data";
inline const std::string EDGE_TRANSCODER_LOG_LOCATION = "/var/log/tarnel/tarnel_edge_transcoder";
inline const std::string EDGE_TRANSCODER_LOG_LOCATION_OSX = "/Library/Logs/Ostwick/TarnelEdgeTranscoder";
inline const std::string EDGE_TRANSCODER_LINUX_CONFIG_DEFAULT_LOCATION = "/etc/tarnel/tarnel_edge_transcoder/config.ini";

// ---- Progress journal ----
inline const std::string PROGRESS_RECORDER_JSON_TYPE = "json";
// Names the type of a recorded value as text, so a reader can choose how to parse it back. A value
// written under one type name must be read under the same one.
inline const std::string PROGRESS_RECORDER_BOOL_TYPE = "bool";

// The same text as AGENT_NAME_SCANNER, but a key of PROGRESS_RECORDER_TYPE_MAP; renaming the agent
// does not rename the record type.
inline const std::string SCANNER_RECORD_TYPE = "scanner";
inline const std::string SCANNER_START_STATUS = "scan_start";
inline const std::string SCANNER_START_PROCESSING_STATUS = "scan_start_processing";
inline const std::string SCANNER_FINISH_STATUS = "scan_finish";
// Ends in "_json", unlike the other created_ statuses, and the file status is
// "created_asset_file". The values do not follow one pattern, so use the constants and do not
// build them from a type name.
inline const std::string SCANNER_ASSET_CREATED_STATUS = "created_asset_json";
inline const std::string SCANNER_FORMAT_CREATED_STATUS = "created_format";
inline const std::string SCANNER_FILESET_CREATED_STATUS = "created_fileset";
inline const std::string SCANNER_FILE_CREATED_STATUS = "created_asset_file";
inline const std::string SCANNER_FOLDER_CREATED_STATUS = "created_folder";
inline const std::string SCANNER_COLLECTION_CREATED_STATUS = "created_collection";
// Holds all nine scanner statuses: the three stages of a run and the six kinds of created object.
// A status missing here would not be recognised by contains().
inline const std::vector<std::string> SCANNER_RECORD_STATUSES = {
    SCANNER_START_STATUS,           SCANNER_START_PROCESSING_STATUS, SCANNER_FINISH_STATUS,
    SCANNER_ASSET_CREATED_STATUS,   SCANNER_FORMAT_CREATED_STATUS,   SCANNER_FILESET_CREATED_STATUS,
    SCANNER_FILE_CREATED_STATUS,    SCANNER_FOLDER_CREATED_STATUS,   SCANNER_COLLECTION_CREATED_STATUS};

inline const std::string FILE_MONITOR_RECORD_TYPE = "file_monitor";
// Puts the verb first, "start_file_monitor", where the scanner has "scan_start". Code must not
// search for a common prefix or suffix to find a start record; PROGRESS_RECORDER_TYPE_MAP gives
// the right text.
inline const std::string FILE_MONITOR_START_STATUS = "start_file_monitor";
inline const std::string FILE_MONITOR_START_PROCESSING_STATUS = "start_file_monitor_processing";
inline const std::string FILE_MONITOR_FINISH_STATUS = "finish_file_monitor";
inline const std::string FILE_MONITOR_TRANSCODING_JOB_CREATED_STATUS = "transcoding_job_created";
inline const std::string FILE_MONITOR_SUBTITLE_CREATED_STATUS = "subtitle_created";
inline const std::string FILE_MONITOR_CLOUD_TRANSCODING_STATUS = "cloud_transcoding_executed";
// One of two file monitor statuses whose constant lacks the _STATUS ending;
// FILE_MONITOR_FILE_PREVIEW_CREATED is the other. A search for that ending misses both.
inline const std::string FILE_MONITOR_FETCHED_REMOTE_STORAGE_FOR_FILESET = "fetched_remote_storage_for_fileset";
inline const std::string FILE_MONITOR_REMOTE_FILESET_CREATED_STATUS = "remote_storage_fileset_created";
inline const std::string FILE_MONITOR_REMOTE_FILE_CREATED_STATUS = "remote_storage_file_created";
inline const std::string FILE_MONITOR_REMOTE_FILE_UPLOADED_STATUS = "remote_file_uploaded";
inline const std::string FILE_MONITOR_FILE_PREVIEW_CREATED = "file_preview_created";

inline const std::string FILE_SET_DELETER_RECORD_TYPE = "file_set_deleter";
inline const std::string FILE_SET_DELETER_START_STATUS = "start_file_set_deletion";
inline const std::string FILE_SET_DELETER_PROCESSING_STATUS = "start_file_set_deletion_processing";
inline const std::string FILE_SET_DELETER_FINISH_STATUS = "finish_file_set_deletion";

// "remapper" matches none of the agent names above, whereas the other three record types do, so a
// record type cannot simply be taken for an agent name.
inline const std::string REMAP_RECORD_TYPE = "remapper";
inline const std::string REMAP_START_STATUS = "start_remapping";
inline const std::string REMAP_PROCESSING_STATUS = "start_remap_processing";
inline const std::string REMAP_FINISH_STATUS = "finish_remapping";

// The three stages that each record type has in common, so shared code can handle a run without
// knowing its type. The fields are all strings filled by position: swapping two compiles and would
// mark a run finished when it starts.
struct ProgressRecordStatuses {
  std::string start_status;
  std::string start_processing_status;
  std::string finish_status;
};
// Gives the stage texts of a record type: "scanner" leads to "scan_start", "scan_start_processing"
// and "scan_finish". Statuses in between, such as "created_format", are not part of it. A new
// record type needs a row here, or find() returns end() and at() throws.
inline const std::map<std::string, ProgressRecordStatuses> PROGRESS_RECORDER_TYPE_MAP = {
    {SCANNER_RECORD_TYPE, {SCANNER_START_STATUS, SCANNER_START_PROCESSING_STATUS, SCANNER_FINISH_STATUS}},
    {FILE_MONITOR_RECORD_TYPE,
     {FILE_MONITOR_START_STATUS, FILE_MONITOR_START_PROCESSING_STATUS, FILE_MONITOR_FINISH_STATUS}},
    {FILE_SET_DELETER_RECORD_TYPE,
     {FILE_SET_DELETER_START_STATUS, FILE_SET_DELETER_PROCESSING_STATUS, FILE_SET_DELETER_FINISH_STATUS}},
    {REMAP_RECORD_TYPE, {REMAP_START_STATUS, REMAP_PROCESSING_STATUS, REMAP_FINISH_STATUS}},
};

}  // namespace tsg::constants
