// Client of the cloud service's REST API.
//
// `GenericAPI` is a session client with a base URL (`url_prefix`): status
// retries, a connection retry, session renewal, the rate-limit pause, the call
// log lines and the `APIException` of a failed call. `TarnelAPI` adds the
// service's headers (`App-ID`, `Auth-Token`), the retry views `retry_500` and
// `retry_errors`, the connectivity and role checks, and one member function per
// REST operation (the endpoint catalogue, spread over tarnel_api_*.cpp files).
// `Requester` is a bare session for URLs the service issued (object storages,
// a peer gateway): one attempt, never raises on a status.
//
// Errors of every endpoint method:
//   - APIException(message, status) for a status of 400 and above (after the
//     retries) and for a redirect answer (redirects are never followed);
//   - APIConnectionError (status 500) when no connection could be made;
//   - utils::HttpTimeoutError when a POST or PATCH to the service, or a request
//     to another host, got no answer within the time-out;
//   - APIException with status 502 when a success answer that should be JSON
//     does not parse (also when it nests deeper than outside JSON may), after
//     the retries of a 502;
//   - nlohmann::json::exception when a success answer is not the JSON expected.
// Messages and log lines show URLs without their query part and never hold a
// credential or signature.
//
// Thread safety: one client may be used by several threads at once; each
// thread performs its requests on its own libcurl handle. Session renewal
// swaps an immutable session snapshot, so a request in flight is unaffected.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/colors.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "platform/http.h"

namespace tsg {

namespace utils {
class AppProfiler;
}

// Query parameters in sending order. A null value is left out, true/false are
// sent as "True"/"False", numbers as decimal text, a list repeats its key.
using QueryParams = std::vector<std::pair<std::string, nlohmann::json>>;

// Everything a call may carry besides its method and URL.
struct RequestOptions {
  QueryParams params;                   // appended to the URL
  std::optional<nlohmann::json> json;   // JSON body (application/json)
  std::optional<std::string> data;      // raw body
  std::string content_type;             // for `data`
  std::vector<utils::MultipartField> files;  // multipart/form-data body
  std::string upload_file_path;         // file streamed as the body (re-read on each attempt)
  std::string download_file_path;       // the body is written to this file
  bool headers_only = false;            // a 2xx answer ends after its headers (utils::HttpRequest)
  utils::HttpHeaders headers;           // extra headers
  std::optional<bool> allow_redirects;  // cloud calls: never followed; Requester: default true except HEAD
  std::string ca_file;                  // TLS: trust only this PEM file (empty: the system's authorities)

  // make_request only:
  std::vector<int> acceptable_error_codes;  // lower the log level of these failures; they still raise
  std::optional<logging::Level> request_log_level;
  long timeout = 0;                     // seconds; 0: the `timeout` setting
  nlohmann::json log_context;           // a map; its `file_name` is appended to the call log line
  bool enable_logging = true;
};

// Text of a query: "a=1&b=True&c=x&c=y" (values percent-encoded).
std::string encode_query(const QueryParams& params);
// Appends a JSON object's entries (in key order) to `params`.
void append_query(QueryParams& params, const nlohmann::json& object);

// Runs `request_call` and repeats it, pausing `retry_wait_seconds` with
// `sleeper`, while its status is in `error_codes` and no more than `retry_num`
// retries were made (so at most retry_num + 2 requests). Returns the last answer.
utils::HttpResponse retry_on_server_error(const std::function<utils::HttpResponse()>& request_call, int retry_num,
                                          double retry_wait_seconds, const std::vector<int>& error_codes,
                                          const std::function<void(double)>& sleeper);

// ---- call log helpers (logger "app") ----

// Writes the call's log lines; returns absent for a success, else the error
// text (without colour codes).
std::optional<std::string> log_api_call(std::string_view function_string, const utils::HttpResponse& response,
                                        const std::vector<int>& acceptable_error_codes = {},
                                        logging::Level log_lvl = logging::Level::INFO,
                                        const nlohmann::json& log_context = nullptr, bool enable_logging = true,
                                        std::optional<double> request_time = std::nullopt);
// The body as a log shows it, secrets masked: "<Empty response>", pretty JSON,
// pretty XML, or the raw text.
std::string get_logging_message(const utils::HttpResponse& response);
// The text of the body's `errors`, absent when there is none.
std::optional<std::string> get_response_errors_message(const utils::HttpResponse& response);
std::vector<std::string> add_dots_to_error_strings(const nlohmann::json& errors);
std::string apply_logging_context(const std::string& message, const nlohmann::json& log_context);
nlohmann::json deserialize_response(const utils::HttpResponse& response);

// scheme://host/path (the query is never shown), each piece cyan with colours on.
std::string urlunsplit_colored(const utils::UrlParts& components, std::optional<bool> use_colors = std::nullopt);
std::string prettify_xml(const std::string& text);
std::string pretty_print_json(const nlohmann::json& value);

// ---- GenericAPI ----

class GenericAPI {
 public:
  struct Options {
    std::optional<std::vector<int>> retry_error_codes;
    std::optional<double> retry_wait_seconds;
  };

  explicit GenericAPI(std::string url_prefix, const Options& options = {});
  GenericAPI(const GenericAPI&) = delete;
  GenericAPI& operator=(const GenericAPI&) = delete;
  virtual ~GenericAPI();

  std::string url_prefix;
  std::vector<int> retry_error_codes{429};
  double retry_wait_seconds = 60;
  std::shared_ptr<utils::AppProfiler> ingest_profiler;

  // Seams: wall clock (seconds since the epoch), sleeper, and the transport
  // (one attempt of one request). Set them before the client is shared.
  std::function<double()> clock;
  std::function<void(double)> sleeper;
  std::function<utils::HttpResponse(const utils::HttpRequest&)> transport;

  double session_start_time() const;
  // Default headers of the current session.
  utils::HttpHeaders session_headers() const;

  void start_session(const utils::HttpHeaders& headers);
  void restart_session();

  // One logical request with session renewal, status retries (with `codes`,
  // default `retry_error_codes`) and the connection retry.
  utils::HttpResponse request_call(std::string_view function_string, const std::string& api_url, long timeout,
                                   const RequestOptions& options, const std::vector<int>* codes = nullptr);

  // Pauses 1 s (with `sleeper`) when `RateLimit-Remaining` is below the minimum.
  static void check_rate_limit_remaining(const utils::HttpHeaders& response_headers,
                                         const std::function<void(double)>& sleeper);

  // The one entry of every endpoint method: returns the answer of a success
  // (status below 400, no redirect), else throws (see the file comment).
  utils::HttpResponse make_request(std::string_view function_string, std::string api_url,
                                   const RequestOptions& options = {});

 protected:
  // Headers that only requests under `url_prefix` carry (the service's credentials).
  virtual bool prefix_only_header(std::string_view name) const;

 private:
  struct Session {
    utils::HttpHeaders headers;
    double start_time = 0;
  };
  std::shared_ptr<const Session> session() const;
  utils::HttpResponse perform_with_transport_retries(const utils::HttpRequest& request, bool under_prefix);
  utils::HttpRequest build_request(std::string_view method, const std::string& url, long timeout,
                                   const RequestOptions& options) const;

  mutable std::mutex session_mutex_;
  std::shared_ptr<const Session> session_;
};

// ---- TarnelAPI ----

class TarnelAPI : public GenericAPI {
 public:
  // `tarnel_url` without a trailing "/"; the base is its host with the path "/API/".
  TarnelAPI(std::string app_id, std::string tarnel_url, std::string auth_token);
  ~TarnelAPI() override;

  const std::string app_id;
  const std::string tarnel_url;

  // Twin clients with wider retry codes (500; 404 and 500), built on first
  // use. Each view has its own twin, so a call through one view retries
  // exactly that view's codes whatever other threads do with the other. The
  // twins copy this client's clock, sleeper and transport when they are built.
  TarnelAPI& retry_500();
  TarnelAPI& retry_errors();

  // GET files/, assets/ and jobs/ all succeed; logs the first failure and
  // returns false.
  bool tarnel_connectable();
  // An administrator, or a user holding every role of MINIMUM_ROLES_REQUIRED.
  bool user_has_enough_roles(const nlohmann::json& user);

  // ================= Storages =================
  nlohmann::json create_file_storage(const nlohmann::json& args);
  nlohmann::json get_storage(const std::string& storage_id);
  nlohmann::json get_remote_storage(const std::string& storage_id);
  nlohmann::json update_storage(const std::string& storage_id, const std::string& scanner_status = "INACTIVE",
                                const std::optional<std::string>& public_certificate = std::nullopt,
                                const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_matching_remote_storage(const std::string& purpose,
                                             const std::optional<std::string>& method = std::nullopt);
  nlohmann::json get_storages(const nlohmann::json& params = nlohmann::json::object());
  nlohmann::json transfer_objects_bulk(const std::string& storage_id, const std::string& object_type,
                                       const nlohmann::json& object_ids);
  utils::HttpResponse get_storage_report(const std::string& storage_id);
  utils::HttpResponse update_storage_report(const std::string& storage_id, const nlohmann::json& options);
  utils::HttpResponse update_storage_status(const std::string& storage_id,
                                            const std::string& scanner_status = "INACTIVE");
  nlohmann::json post_storage_log_file(const std::string& storage_id, const std::string& filename, long timeout = 10);
  nlohmann::json get_log_files(const std::string& storage_id);

  // ================= Transcoders =================
  nlohmann::json create_transcoder(const nlohmann::json& json_body, const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_transcoder(const std::string& transcoder_id, const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json connect_transcoder_to_storage(const nlohmann::json& args, const std::string& storage_id);
  nlohmann::json get_storage_transcoders(const std::string& storage_id,
                                         const std::optional<std::string>& last_id = std::nullopt, int per_page = 100);
  nlohmann::json get_transcoder_storages(const std::string& transcoder_id);
  nlohmann::json post_transcoder_log_file(const std::string& transcoder_id, const std::string& filename,
                                          long timeout = 10);

  // ================= Storage-gateway events =================
  nlohmann::json get_tarnel_storage_events(const std::string& storage_id,
                                           const std::optional<std::string>& last_event_id = std::nullopt);
  void delete_tarnel_storage_event(const std::string& storage_id, const std::string& event_id);
  void delete_tarnel_storage_events_in_bulk(const std::string& storage_id, const nlohmann::json& event_ids);

  // ================= Transfer queues and signed URLs =================
  nlohmann::json get_transfers_to_storage(const std::string& local_storage_id,
                                          const std::optional<std::string>& last_id = std::nullopt);
  nlohmann::json get_transfer_to_storage_by_id(const std::string& local_storage_id, const std::string& transfer_id);
  utils::HttpResponse delete_transfer_to_storage_job(const std::string& local_storage_id,
                                                     const std::string& transfer_id,
                                                     std::optional<bool> failed = std::nullopt, bool completed = true);
  utils::HttpResponse delete_transfer_to_storage_job_by_file_set(const std::string& local_storage_id,
                                                                 const std::string& file_set_id,
                                                                 std::optional<bool> failed = std::nullopt);
  nlohmann::json queue_transfer_to_storage(const std::string& destination_storage_id, const std::string& file_set_id,
                                           const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_transfers_from_storage(const std::string& local_storage_id,
                                            const std::optional<std::string>& last_id = std::nullopt);
  nlohmann::json get_transfer_from_storage_by_id(const std::string& local_storage_id, const std::string& transfer_id);
  utils::HttpResponse delete_transfer_from_storage_job(const std::string& storage_id, const std::string& transfer_id,
                                                       bool failed = false, bool completed = true);
  utils::HttpResponse delete_transfer_from_storage_job_by_file_set(const std::string& storage_id,
                                                                   const std::string& file_set_id,
                                                                   bool failed = false);
  nlohmann::json get_signed_file_url(const std::string& transfer_id);
  nlohmann::json verify_signed_file_url(const std::string& transfer_id, const std::string& user_id,
                                        const std::string& signature);

  // ================= Deletion queue =================
  nlohmann::json get_deletions_from_storage(const std::string& local_storage_id,
                                            const std::optional<std::string>& last_id = std::nullopt);
  void delete_deletion_job_from_storage(const std::string& storage_id, const std::string& file_id);
  void delete_deletion_job_from_storage_by_id(const std::string& storage_id, const std::string& deletion_id);

  // ================= Multipart and composite uploads =================
  utils::HttpResponse get_multipart_upload_urls(const std::string& asset_id, const std::string& object_type,
                                                const std::string& object_id, const std::string& upload_id,
                                                const nlohmann::json& options = nlohmann::json::object());
  utils::HttpResponse get_multipart_complete_upload_url(const std::string& asset_id, const std::string& object_type,
                                                        const std::string& object_id, const std::string& upload_id,
                                                        bool temporary = false);
  utils::HttpResponse get_multipart_upload_list_parts_url(const std::string& asset_id,
                                                          const std::string& object_type,
                                                          const std::string& object_id, const std::string& upload_id,
                                                          long long max_part_number, bool temporary = false);
  utils::HttpResponse get_multipart_part_upload_url(const std::string& asset_id, const std::string& object_type,
                                                    const std::string& object_id, const std::string& upload_id,
                                                    long long parts_num, long long page, long long per_page = 10,
                                                    bool temporary = false);
  utils::HttpResponse get_s3_multipart_part_upload_url(const std::string& asset_id, const std::string& file_id,
                                                       const nlohmann::json& parts_data, bool temporary = false);
  nlohmann::json create_s3_multipart_urls(const std::string& asset_id, const std::string& file_id,
                                          const std::string& upload_id, const nlohmann::json& checksum_data);
  utils::HttpResponse multipart_upload_cleanup(const std::string& asset_id, const std::string& object_id,
                                               const std::string& object_type = "files", bool temporary = false,
                                               bool abort_upload = false,
                                               const std::optional<std::string>& upload_id = std::nullopt,
                                               long long parts_group_number = 1, long long parts_number = 1);
  utils::HttpResponse get_parallel_component_upload_url(const std::string& asset_id, const std::string& file_id,
                                                        long long parts_num, long long page,
                                                        std::optional<long long> per_page = std::nullopt,
                                                        bool temporary = false);
  utils::HttpResponse get_compose_object_url(const std::string& asset_id, const std::string& file_id,
                                             const nlohmann::json& parts_group, bool temporary = false);
  utils::HttpResponse b2_start_multipart_upload(const std::string& asset_id, const std::string& file_id,
                                                const std::optional<std::string>& upload_file_id = std::nullopt,
                                                bool temporary = false);
  utils::HttpResponse b2_complete_multipart_upload(const std::string& asset_id, const std::string& file_id,
                                                   const std::string& upload_file_id, const nlohmann::json& sha1_list,
                                                   bool temporary = false);
  utils::HttpResponse b2_cancel_multipart_upload(const std::string& asset_id, const std::string& file_id,
                                                 const std::string& upload_file_id, bool temporary = false);

  // ================= Cloud jobs =================
  nlohmann::json get_tarnel_job(const std::string& job_id, const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_tarnel_jobs(const std::vector<int>& acceptable_error_codes = {}, bool facets = false,
                                 const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json create_tarnel_job(const nlohmann::json& options);
  nlohmann::json update_tarnel_job(const std::string& tarnel_job_id, const nlohmann::json& options);
  nlohmann::json update_tarnel_job_step(const std::string& job_id, const std::string& job_step_id,
                                        const nlohmann::json& options);
  // An empty map; null for an empty list (no request made).
  nlohmann::json delete_jobs_bulk(const std::vector<std::string>& job_ids);

  // ================= Transcode records and edge transcoding =================
  nlohmann::json get_re_transcode_records(const std::string& storage_id,
                                          const std::optional<std::string>& last_id = std::nullopt,
                                          const std::vector<int>& acceptable_error_codes = {}, int per_page = 100);
  nlohmann::json get_re_transcode_record(const std::string& storage_id, const std::string& record_id,
                                         const std::vector<int>& acceptable_error_codes = {});
  utils::HttpResponse delete_re_transcode_record_by_id(const std::string& storage_id, const std::string& record_id);
  utils::HttpResponse delete_re_transcode_record(const std::string& storage_id, const std::string& file_id,
                                                 const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_edge_transcode_jobs(const std::string& storage_id, long long limit);
  nlohmann::json create_edge_transcode_worker(const nlohmann::json& json_body,
                                              const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_edge_transcode_worker(const std::string& worker_id,
                                           const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json update_edge_transcode_worker(const std::string& worker_id, const nlohmann::json& options);
  void acknowledge_edge_transcode_job(const std::string& job_id,
                                      const nlohmann::json& options = nlohmann::json::object());

  // ================= ACLs =================
  nlohmann::json get_acl_template(const std::string& template_id);
  nlohmann::json get_acl_group(const std::string& group_id);
  nlohmann::json create_group_acl_record(const std::string& group_id, const std::string& acl_type,
                                         const std::string& object_key, const nlohmann::json& permissions,
                                         const nlohmann::json& log_context = nullptr);
  nlohmann::json apply_acl_template(const std::string& acl_template_id, const std::string& object_type,
                                    const std::string& object_key);

  // ================= Metadata views and search =================
  nlohmann::json get_metadata_view(const std::string& asset_id, const std::string& metadata_view_id,
                                   const std::optional<std::string>& version_id = std::nullopt,
                                   const std::vector<int>& acceptable_error_codes = {});
  // The same view with the cloud's key order kept (for side files that list
  // the fields in that order).
  nlohmann::ordered_json get_metadata_view_ordered(const std::string& asset_id, const std::string& metadata_view_id,
                                                   const std::optional<std::string>& version_id = std::nullopt,
                                                   const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_metadata_views(const std::vector<int>& acceptable_error_codes = {},
                                    const nlohmann::json& log_context = nullptr);
  nlohmann::json edit_metadata_view(const std::string& asset_id, const std::string& metadata_view_id,
                                    const nlohmann::json& metadata_view_json,
                                    const std::vector<int>& acceptable_error_codes = {},
                                    const nlohmann::json& log_context = nullptr);
  nlohmann::json search(const nlohmann::json& dsl_query, long long page, long long per_page,
                        bool save_search_history = false);

  // ================= Current user, assets, versions and collections =================
  // (cloud/api_assets.cpp)
  //
  // Shared conventions of this section and the next ones: an absent optional
  // argument is left out of the query or body; "objects" results are the
  // page's `objects` list; a method returning `void` reads no answer. Every
  // method throws as the file comment says.
  nlohmann::json get_current_user();
  nlohmann::json get_current_user_roles();

  nlohmann::json get_asset(const std::string& asset_id, const nlohmann::json& log_context = nullptr,
                           const std::vector<int>& acceptable_error_codes = {});
  // The page's objects, or an empty list when it has none.
  nlohmann::json get_assets_by_external_id(const std::string& external_id,
                                           const std::optional<std::string>& asset_type = "PLACEHOLDER",
                                           const std::optional<std::string>& asset_status = "ACTIVE");
  // The ACTIVE assets of type ASSET with this title (the page's objects).
  nlohmann::json get_assets_by_title(const std::string& title);
  // The title create_asset gives a file's asset: the name without its last
  // extension unless `title_includes_extension`.
  static std::string asset_title(const std::string& filename, bool title_includes_extension = false);
  nlohmann::json create_asset(const std::string& filename, bool title_includes_extension = false);
  nlohmann::json update_asset(const std::string& asset_id, const nlohmann::json& data);
  nlohmann::json create_asset_version(const std::string& asset_id, const std::string& filename);
  nlohmann::json update_asset_version(const std::string& asset_id, const std::string& version_id,
                                      const nlohmann::json& data,
                                      const std::optional<std::string>& filename = std::nullopt);
  nlohmann::json create_asset_version_from_another_version(const std::string& asset_id,
                                                           const std::string& source_version_id,
                                                           const std::optional<std::string>& filename = std::nullopt,
                                                           const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json promote_asset_version(const std::string& asset_id, const std::string& version_id);
  void create_asset_history_entry(const std::string& asset_id, const nlohmann::json& options);
  // The answer's body as text.
  std::string get_transcription(const std::string& asset_id, const std::string& transcription_format,
                                const std::vector<int>& acceptable_error_codes = {});

  nlohmann::json create_collection(const std::string& title, const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& external_id, const std::optional<std::string>& storage_id,
                                   const nlohmann::json& log_context = nullptr);
  nlohmann::json get_collection(const std::string& collection_id, const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json get_collections(const std::vector<int>& acceptable_error_codes = {},
                                 const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json restore_collection(const std::string& collection_id,
                                    const std::vector<int>& acceptable_error_codes = {});
  // `options` are accepted and not sent.
  nlohmann::json get_root_collections_by_path(const std::string& external_id,
                                              const nlohmann::json& options = nlohmann::json::object());
  // `params` (a map, or null) is the query, `options` the body.
  nlohmann::json edit_collection(const std::string& collection_id, const std::vector<int>& acceptable_error_codes = {},
                                 const nlohmann::json& params = nullptr,
                                 const nlohmann::json& options = nlohmann::json::object());
  void delete_collection(const std::string& collection_id, bool trigger_storage_event = true);
  nlohmann::json create_collection_content(const std::string& collection_id, const std::string& object_type,
                                           const std::string& object_id);
  nlohmann::json get_collection_contents(const std::string& collection_id, long long page = 1, long long per_page = 100,
                                         const std::vector<int>& acceptable_error_codes = {},
                                         const nlohmann::json& options = nlohmann::json::object());
  void delete_collection_content(const std::string& collection_id, const std::string& object_type,
                                 const std::string& object_id, const std::vector<int>& acceptable_error_codes = {});

  // ================= Formats and file sets =================
  // (cloud/api_formats.cpp)
  nlohmann::json get_asset_formats(const std::string& asset_id,
                                   const std::optional<std::string>& version_id = std::nullopt,
                                   const std::vector<int>& acceptable_error_codes = {},
                                   const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_format(const std::string& asset_id, const std::string& format_id,
                            const std::vector<int>& acceptable_error_codes = {});
  // `metadata` is a file metadata map (`components`, `format_metadata`,
  // `has_video`, ...). When the service refuses the body as too large (413 or
  // 500) the components are cut down (media types only, then none) and the cut
  // list is written back into `metadata["components"]`; the last refusal is
  // rethrown.
  nlohmann::json create_format(const std::string& asset_id, nlohmann::json& metadata, const std::string& format_name,
                               const std::optional<std::string>& version_id = std::nullopt,
                               const nlohmann::json& log_context = nullptr, int retries_num = 0,
                               bool is_archive = false);
  nlohmann::json transfer_format(const std::string& asset_id, const std::string& format_id,
                                 const std::string& storage_id, const std::string& destination_directory_path = "",
                                 bool delete_local_file_set_after_upload = false);
  // The answer's map, or null when the answer has no body.
  nlohmann::json delete_format(const std::string& asset_id, const std::string& format_id, bool immediately = false,
                               const std::vector<int>& acceptable_error_codes = {});
  // On a 413 or 500 of the first attempt, `components` is removed from `data`
  // (the caller's map) and the update is sent once more.
  nlohmann::json update_format(const std::string& asset_id, const std::string& format_id, nlohmann::json& data,
                               const nlohmann::json& log_context = nullptr, int retries_num = 0);

  nlohmann::json create_fileset(const std::string& asset_id, const nlohmann::json& component_ids,
                                const std::string& format_id, const std::string& storage_id,
                                const std::string& base_dir, const std::string& name, bool is_archive = false,
                                const std::optional<std::string>& original_storage_id = std::nullopt,
                                const std::optional<std::string>& version_id = std::nullopt);
  nlohmann::json create_fileset_simple(const std::string& asset_id, const nlohmann::json& fileset_data);
  nlohmann::json get_file_sets_for_format(const std::string& asset_id, const std::string& format_id,
                                          std::optional<long long> per_page = std::nullopt,
                                          const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_file_sets_by_format_and_storage(const std::string& asset_id, const std::string& format_id,
                                                     const std::string& storage_id,
                                                     std::optional<long long> per_page = std::nullopt,
                                                     const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_file_sets_sources_for_format(const std::string& asset_id, const std::string& format_id,
                                                  std::optional<long long> per_page = std::nullopt);
  // The whole page.
  nlohmann::json get_files_for_file_set_response(const std::string& asset_id, const std::string& file_set_id,
                                                 std::optional<long long> per_page = std::nullopt);
  // The page's objects.
  nlohmann::json get_files_for_file_set(const std::string& asset_id, const std::string& file_set_id,
                                        std::optional<long long> per_page = std::nullopt);
  nlohmann::json get_file_set(const std::string& asset_id, const std::string& file_set_id,
                              const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json restore_file_set(const std::string& asset_id, const std::string& file_set_id,
                                  const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json update_file_set(const std::string& asset_id, const std::string& file_set_id,
                                 const nlohmann::json& file_set_data,
                                 const std::vector<int>& acceptable_error_codes = {},
                                 const nlohmann::json& log_context = nullptr);
  void delete_file_set(const std::string& asset_id, const std::string& file_set_id, bool immediately = false,
                       bool keep_source = false);
  void purge_file_set(const std::string& asset_id, const std::string& file_set_id);

  // ================= Files =================
  // (cloud/api_files.cpp)
  nlohmann::json create_file_simple(const std::string& asset_id, const nlohmann::json& file_data);
  // Registers the file at `full_path`; its size and dates are read from disk
  // (the current time and `file_size` when it cannot be read).
  nlohmann::json create_file(const std::string& asset_id, const std::string& fileset_id, const std::string& storage_id,
                             const std::string& original_name, const std::string& destination_directory_path,
                             const std::string& full_path, const std::string& filename,
                             const std::optional<std::string>& checksum, bool auto_generate_name,
                             const std::optional<std::string>& format_id = std::nullopt,
                             const std::optional<std::string>& status = std::nullopt,
                             const std::optional<std::string>& version_id = std::nullopt,
                             std::optional<long long> file_size = std::nullopt);
  // Sends the file at `full_path` to a URL the service issued: a multipart
  // form (the fields of `upload_credentials`, then `file`) when the
  // credentials are a map, else a PUT of the bytes (the whole file again on
  // each retry). The service's headers are not sent. `file_size` is unused.
  void upload_file(const std::string& upload_url, const nlohmann::json& upload_credentials,
                   const std::string& full_path, std::optional<long long> file_size = std::nullopt);
  nlohmann::json get_asset_files(const std::string& asset_id,
                                 const std::optional<std::string>& version_id = std::nullopt,
                                 const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_asset_file(const std::string& asset_id, const std::string& file_id,
                                const std::vector<int>& acceptable_error_codes = {},
                                const std::string& content_disposition = "inline",
                                bool generate_signed_post_url = false);
  nlohmann::json get_file_by_id(const std::string& asset_id, const std::string& file_id);
  void delete_asset_file(const std::string& asset_id, const std::string& file_id);
  // The one file of the storage at `relative_path`, or null when there is
  // none; several matches throw APIException without a status. The separator
  // defaults to the host's.
  nlohmann::json get_file(const std::string& storage_id,
                          const std::optional<std::string>& relative_path = std::nullopt,
                          const std::optional<std::string>& path_separator = std::nullopt,
                          const std::vector<int>& acceptable_error_codes = {},
                          const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_storage_files(const std::string& storage_id, const std::vector<int>& acceptable_error_codes = {},
                                   const nlohmann::json& options = nlohmann::json::object());
  nlohmann::json get_files_by_checksum(const std::string& checksum,
                                       const std::vector<int>& acceptable_error_codes = {});
  // `json_body` is the PATCH body.
  nlohmann::json update_file(const std::string& asset_id, const std::string& file_id,
                             const nlohmann::json& log_context = nullptr,
                             const nlohmann::json& json_body = nlohmann::json::object());
  nlohmann::json update_file_by_path(const std::string& storage_id, const nlohmann::json& log_context = nullptr,
                                     const nlohmann::json& json_body = nlohmann::json::object());
  // `file_handle`: a map with `directory_path` and `filename` (relative to
  // `storage_path`). `options` are added to the body.
  nlohmann::json create_folder(const std::string& storage_id, const nlohmann::json& file_handle,
                               const std::string& storage_path, bool auto_date = false,
                               const nlohmann::json& options = nlohmann::json::object());
  // The same for a row with `directory_path` and `filename` fields (a FileModel).
  template <typename Handle>
    requires requires(const Handle& h) {
      h.directory_path;
      h.filename;
    }
  nlohmann::json create_folder(const std::string& storage_id, const Handle& file_handle,
                               const std::string& storage_path, bool auto_date = false,
                               const nlohmann::json& options = nlohmann::json::object()) {
    return create_folder(storage_id,
                         nlohmann::json{{"directory_path", file_handle.directory_path},
                                        {"filename", file_handle.filename}},
                         storage_path, auto_date, options);
  }
  // 404 (logged at debug level, still thrown) means the object is absent.
  utils::HttpResponse check_file_exists_on_cloud_storage(const std::string& storage_id,
                                                         const std::string& directory_path,
                                                         const std::string& file_name, bool get_file_size = false);
  // `json_body` null sends no body.
  nlohmann::json create_cloud_keyframes_and_proxy(const std::string& asset_id, const std::string& file_id,
                                                  const nlohmann::json& json_body = nullptr);
  nlohmann::json create_subtitle(const std::string& asset_id, const std::string& file_id,
                                 const nlohmann::json& log_context = nullptr, const nlohmann::json& json_body = nullptr);
  // The edit-proxy settings of a 201 answer; an empty map for any other success.
  nlohmann::json create_edit_proxy(const std::string& storage_id, const std::string& asset_id,
                                   const std::optional<std::string>& version_id, const std::string& file_id,
                                   const std::string& directory_path, const std::string& original_name,
                                   const nlohmann::json& height, const nlohmann::json& width,
                                   bool force_storage_id = false, const std::string& file_suffix = "");

  // ================= Temporary file sets, exports, keyframes, proxies, subtitles =================
  // (cloud/api_media.cpp)
  nlohmann::json create_temporary_fileset(const std::string& asset_id, const nlohmann::json& component_ids,
                                          const std::string& format_id, const std::string& storage_id,
                                          const std::string& base_dir, const std::string& name,
                                          const std::string& job_id);
  nlohmann::json create_temporary_file(const std::string& file_set_id, const std::string& storage_id,
                                       const std::string& asset_id, const std::string& name,
                                       const std::string& original_name, const std::string& directory_path,
                                       const std::string& full_path, const std::string& format_id,
                                       bool store = false);
  nlohmann::json update_temporary_file(const std::string& asset_id, const std::string& file_id,
                                       const nlohmann::json& file_data);
  nlohmann::json get_files_for_temporary_file_set(const std::string& asset_id, const std::string& file_set_id);
  utils::HttpResponse delete_files_for_temporary_file_set(const std::string& asset_id, const std::string& file_set_id,
                                                          bool delete_cloud_objects = true);
  nlohmann::json complete_export_to_storages(const std::string& destination_storage_id,
                                             const std::string& file_set_id,
                                             const nlohmann::json& options = nlohmann::json::object());

  nlohmann::json get_keyframe(const std::string& asset_id, const std::string& keyframe_id,
                              bool generate_signed_post_url = true);
  nlohmann::json get_keyframes(const std::string& asset_id, bool generate_signed_post_url = true);
  nlohmann::json get_asset_keyframes(const std::string& asset_id);
  nlohmann::json create_keyframe(const std::string& asset_id, const std::string& remote_storage_method,
                                 const nlohmann::json& json_body, const nlohmann::json& log_context = nullptr);
  nlohmann::json update_keyframe(const std::string& asset_id, const std::string& keyframe_id,
                                 const nlohmann::json& json_body, const nlohmann::json& log_context = nullptr);
  utils::HttpResponse delete_keyframe(const std::string& asset_id, const std::string& keyframe_id);
  nlohmann::json get_asset_proxies(const std::string& asset_id,
                                   const std::optional<std::string>& version_id = std::nullopt,
                                   const std::vector<int>& acceptable_error_codes = {});
  nlohmann::json create_proxy(const std::string& asset_id, const std::string& remote_storage_method,
                              const nlohmann::json& json_body, const nlohmann::json& log_context = nullptr);
  nlohmann::json get_proxy(const std::string& asset_id, const std::string& proxy_id,
                           bool generate_signed_post_url = true);
  nlohmann::json update_proxy(const std::string& asset_id, const std::string& proxy_id, const nlohmann::json& options);
  utils::HttpResponse delete_proxy(const std::string& asset_id, const std::string& proxy_id);
  nlohmann::json add_subtitle(const std::string& asset_id, const std::string& content, const std::string& name,
                              const std::string& format_id, const std::string& language = "UNKNOWN",
                              bool closed_captions = false);

 protected:
  bool prefix_only_header(std::string_view name) const override;

  // Helpers for the endpoint files: the parsed body, and its `objects` list.
  static nlohmann::json map_of(const utils::HttpResponse& response);
  static nlohmann::json objects_of(const utils::HttpResponse& response);
  // One path segment filled in from outside text, percent-encoded.
  static std::string seg(const std::string& value);

 private:
  TarnelAPI& twin(std::unique_ptr<TarnelAPI>& slot, const std::vector<int>& codes);

  std::string auth_token_;

 public:
  const std::string& auth_token() const { return auth_token_; }

 private:
  std::mutex twin_mutex_;
  std::unique_ptr<TarnelAPI> twin_500_;
  std::unique_ptr<TarnelAPI> twin_errors_;
};

// ---- Requester ----

class Requester {
 public:
  Requester();

  // Seam: one attempt of one request.
  std::function<utils::HttpResponse(const utils::HttpRequest&)> transport;

  utils::HttpResponse get(const std::string& url, const RequestOptions& options = {});
  utils::HttpResponse options(const std::string& url, const RequestOptions& options = {});
  utils::HttpResponse head(const std::string& url, const RequestOptions& options = {});
  utils::HttpResponse post(const std::string& url, const RequestOptions& options = {});
  utils::HttpResponse put(const std::string& url, const RequestOptions& options = {});
  utils::HttpResponse patch(const std::string& url, const RequestOptions& options = {});
  utils::HttpResponse del(const std::string& url, const RequestOptions& options = {});
  // `method` one of get, options, head, post, put, patch, delete (any case);
  // anything else throws std::invalid_argument.
  utils::HttpResponse request(std::string_view method, const std::string& url, const RequestOptions& options = {});

 private:
  utils::HttpResponse _make_request(const std::string& method, const std::string& url,
                                    const RequestOptions& options);
  std::string user_agent_;
};

}  // namespace tsg
