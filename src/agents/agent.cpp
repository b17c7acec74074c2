// Agent base: app data, construction, transcoder objects, the previous
// storage record. The loop, pipe, exits, scan directories and databases are in
// loop.cpp.
#include "agents/agent.h"
#include "agents/file_worker/checksum_queue.h"
#include "cloud/objects/report.h"
#include "media/media_info.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "platform/wake_channel.h"
#include "platform/process.h"
#include "core/numbers.h"
#include "core/path_rules.h"
#include "core/profiler.h"
#include "db/progress_recorder.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "core/json_fields.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::agent {

// Both constructors and get_tarnel_data call this before they do anything else.
void link_agent_entries();  // entries.cpp

namespace {


std::string red(const std::string& text) { return color_string(text, {colors::RED}); }

// The default applies only when the key is missing or map is not an object. A key that is present
// with null goes to json_truthy, unlike in setting_as_bool below.
bool truthy(const nlohmann::json& map, const std::string& key, bool default_value = false) {
  if (!map.is_object() || !map.contains(key)) return default_value;
  return utils::json_truthy(map[key]);
}

// Null counts as "not set" here and gives the default, and the conversion is done by as_bool
// instead of json_truthy. Swapping the two helpers can change how a stored setting is read.
bool setting_as_bool(const nlohmann::json& map, const std::string& key, bool default_value = false) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return default_value;
  return utils::as_bool(map[key]);
}

// Tolerant reader: a missing key or a value that is not a list gives an empty list, and entries
// that are not strings are dropped. Empty strings are kept, so callers must skip them where they
// matter.
std::vector<std::string> text_list(const nlohmann::json& map, const std::string& key, bool lower = false) {
  std::vector<std::string> out;
  if (!map.is_object() || !map.contains(key) || !map[key].is_array()) return out;
  for (const auto& v : map[key]) {
    if (!v.is_string()) continue;
    std::string s = v.get<std::string>();
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes of UTF-8 text can be as plain char. The change works byte by byte.
    if (lower) std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(s);
  }
  return out;
}

// Integers are tested first so that large ones do not pass through double. Fractions are cut
// towards zero, so 2.9 gives 2. Null, lists and objects throw, and construct relies on that: one
// caller stops the start, the other falls back to 0.
long long whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return utils::parse_integer(v.get<std::string>()).value();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw std::invalid_argument("not a number");
}

// An empty path is handed back as it is and does not reach normpath_posix, so "empty" can still be
// told from a real path.
std::string normpath(const std::string& path) { return path.empty() ? path : utils::path_rules::normpath_posix(path); }

// The cloud calls of the agent base over TarnelAPI.
class TarnelAgentCloud : public AgentCloud {
 public:
  // Shares ownership of the client. When construct builds it, this is the same object as
  // agent.API, so the base and the helpers work through one client.
  explicit TarnelAgentCloud(std::shared_ptr<TarnelAPI> api) : api_(std::move(api)) {}
  bool tarnel_connectable() override { return api_->tarnel_connectable(); }
  nlohmann::json get_current_user() override {
    return api_->get_current_user();
  }
  bool user_has_enough_roles(const nlohmann::json& user) override { return api_->user_has_enough_roles(user); }
  nlohmann::json get_storage(const std::string& storage_id) override { return api_->get_storage(storage_id); }
  nlohmann::json get_storage_transcoders(const std::string& storage_id) override {
    auto answer = api_->get_storage_transcoders(storage_id);
    // The transcoder list may come wrapped in "objects" or as a bare list. Any other answer
    // becomes an empty list, so callers can count on iterating the result unless "objects" itself
    // holds something else.
    if (answer.is_object() && answer.contains("objects")) return answer["objects"];
    return answer.is_array() ? answer : nlohmann::json::array();
  }
  void update_storage_status(const std::string& storage_id, const std::string& status) override {
    api_->update_storage_status(storage_id, status);
  }
  void send_app_report(const std::string& storage_id, const nlohmann::json& fields) override {
    utils::send_app_report(*api_, storage_id, &agent_log(), fields);
  }

 private:
  std::shared_ptr<TarnelAPI> api_;
};

// Trailing slashes are removed so that the address has one form both for the client and in log
// messages.
std::string tarnel_url_of(const Config& config) {
  std::string url = config.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A name containing a slash is tested directly and PATH is not searched, as a shell would do. An
// empty name or an unset PATH gives false.
bool program_on_path(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  std::size_t start = 0;
  // The bound is inclusive so that the loop can end after the last entry. With "a:b" the steps
  // start at 0 and 2, then 4 exceeds the size 3. Empty entries are skipped below and not taken as
  // the current directory.
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Python's re.escape (3.7 and later): escapes the characters special in a pattern.
std::string python_re_escape(const std::string& text) {
  // The '#' in this list matters to construct: it finds the version placeholder by searching the
  // escaped suffix for a backslash followed by '#'.
  static const std::string special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// --- Event ---------------------------------------------------------------------

void Event::set() {
  {
    // The flag changes under the mutex although it is atomic. Otherwise a waiter could test it,
    // find it false, and miss the notification before going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    flag_.store(true);
  }
  cv_.notify_all();
}

// The event stays set until this is called, so after one set() every later wait returns at once.
// Clear it before waiting for the next signal.
void Event::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  flag_.store(false);
}

// Returns at once if the flag is already set, and otherwise sleeps until set() or the timeout. The
// predicate absorbs spurious wake-ups. The result tells the two apart: true for set, false for a
// timeout.
bool Event::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_.load(); });
  return flag_.load();
}

// --- hooks and cloud -------------------------------------------------------------

AgentHooks& agent_hooks() {
  // Created on first use, so hooks can be installed from other static initialisers without
  // depending on their order. There is one table per process, shared by its agents.
  static AgentHooks hooks;
  return hooks;
}

std::shared_ptr<AgentCloud> make_cloud(const Config& config, std::shared_ptr<TarnelAPI> api) {
  // A client is made only when the caller has none. construct passes its own so that no second
  // client is created.
  if (!api) api = std::make_shared<TarnelAPI>(config.app_id, tarnel_url_of(config), config.auth_token);
  return std::make_shared<TarnelAgentCloud>(std::move(api));
}

// --- app data --------------------------------------------------------------------

AppData get_tarnel_data(const Config& config, std::shared_ptr<AgentCloud> cloud) {
  // Returns an empty object for each failure it handles: no connection, failed user lookup, too
  // few roles, no storage id, failed storage lookup. load_app_data treats empty as "try again", so
  // a new failure path should return the same.
  link_agent_entries();
  if (!cloud) cloud = make_cloud(config);
  if (!cloud->tarnel_connectable()) {
    agent_log().error("Cannot connect to {}", tarnel_url_of(config));
    return nlohmann::json::object();
  }
  nlohmann::json user;
  try {
    user = cloud->get_current_user();
  } catch (const APIException& e) {
    agent_log().error("Unable to retreive roles at this time: {}", e.what());
    return nlohmann::json::object();
  }
  if (!cloud->user_has_enough_roles(user)) {
    agent_log().error("Grant user more roles");
    return nlohmann::json::object();
  }
  // Checked last among the preconditions, so connection and role problems are logged even when no
  // storage id is configured.
  if (config.storage_id.empty()) return nlohmann::json::object();
  try {
    nlohmann::json data = nlohmann::json::object();
    data["storage"] = cloud->get_storage(config.storage_id);
    data["transcoders"] = cloud->get_storage_transcoders(config.storage_id);
    // The domain comes from the user record and not from the storage; it is null when the user has
    // none, and construct then uses "undefined".
    data["system_domain_id"] = user.is_object() && user.contains("system_domain_id") ? user["system_domain_id"]
                                                                                      : nlohmann::json();
    return data;
  } catch (const APIException& e) {
    // Only the refused and not-found answers are logged here. Other cloud errors end in the same
    // empty result and show up as the general message of load_app_data.
    if (e.status_code == 403 || e.status_code == 404) agent_log().error("{}", e.what());
    return nlohmann::json::object();
  }
}

// Repeats get_tarnel_data until it yields data. Returns nullopt only when interrupted or when no
// storage id is configured, so the caller can take nullopt as a reason to end. The cloud and
// sleeper arguments replace the real client and sleep.
std::optional<AppData> load_app_data(const Config& config, const std::function<bool()>& is_interrupted,
                                     std::shared_ptr<AgentCloud> cloud, Sleeper sleeper) {
  if (!sleeper) sleeper = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!cloud) cloud = make_cloud(config);
  // Seconds between attempts. The doubling is capped at 60, so the waits run 20, 40, 60, 60 and so
  // on.
  int pause = 20;
  while (true) {
    agent_log().info("Loading tarnel data");
    AppData data = get_tarnel_data(config, cloud);
    if (data.is_object() && !data.empty()) return data;
    agent_log().error("Could not load storage settings!");
    // A missing storage id cannot be cured by waiting, so the loop ends here instead of retrying.
    if (config.storage_id.empty()) {
      agent_log().error("storage-id is required!");
      return std::nullopt;
    }
    // The pause is slept in steps of one second so that an interrupt is noticed within about a
    // second and not after a full minute.
    for (int i = 0; i < pause; ++i) {
      if (is_interrupted && is_interrupted()) return std::nullopt;
      sleeper(1);
    }
    // Catches an interrupt that arrives during the last second, before another round of cloud
    // calls starts.
    if (is_interrupted && is_interrupted()) return std::nullopt;
    pause = std::min(pause * 2, 60);
  }
}

// --- construction ------------------------------------------------------------------

Agent::Agent(const Config& cfg, AgentOptions options) : options_(std::move(options)) {
  link_agent_entries();
  config = std::make_shared<Config>(cfg);
  construct();
}

// Stops after the configuration is copied: construct() is not run, so the databases, mount point
// and cloud client are not set up by this constructor.
Agent::Agent(const Config& cfg, AgentOptions options, Unconstructed) : options_(std::move(options)) {
  link_agent_entries();
  config = std::make_shared<Config>(cfg);
}

// Takes the process-wide database timers down if they feed this agent's profiler, and leaves those
// of another profiler alone.
Agent::~Agent() { stop_database_timings(); }

namespace {
// The profiler that the database timers of this process feed, if any.
std::mutex g_db_timings_mutex;
// Held only to compare identity and not to reach the object, so it does not keep the profiler
// alive. Read and written under the mutex above.
const utils::AppProfiler* g_db_timings_profiler = nullptr;
}  // namespace

void Agent::start_database_timings() {
  if (!app_profiler || app_profiler->disabled()) return;
  std::lock_guard lock(g_db_timings_mutex);
  // The timer captures a shared pointer to the profiler and not the agent. The timers are
  // process-wide and may fire in other threads, so what they use must stay alive as long as they
  // are installed.
  auto profiler = app_profiler;
  auto record = [profiler](const std::string& name, double seconds) {
    profiler->log_time(seconds, name, {}, "db");
  };
  utils::set_statement_timer(record);
  set_db_operation_timer(record);
  // The last agent to start owns the timers. An earlier agent with a different profiler then
  // leaves them alone when it is destroyed.
  g_db_timings_profiler = profiler.get();
}

void Agent::stop_database_timings() {
  std::lock_guard lock(g_db_timings_mutex);
  // Only the agent whose profiler they feed takes them away.
  if (!app_profiler || g_db_timings_profiler != app_profiler.get()) return;
  utils::set_statement_timer({});
  set_db_operation_timer({});
  g_db_timings_profiler = nullptr;
}

// Fills the agent in numbered steps whose order matters: settings come before the mount point, the
// mount point before the scan directories, and the databases before the cached record is compared
// and replaced. With initialize set, it also validates, logs, raises toggles and reports the
// start; other agents mostly just read.
void Agent::construct() {
  const Config& c = *config;
  AgentHooks& hooks = agent_hooks();
  initialize = options_.initialize;
  main_scanner_agent = options_.main_scanner_agent;
  record_type = options_.record_type;

  // 1. Process fields.
  if (initialize) agent_log().info("PATH=\"{}\"", std::getenv("PATH") ? std::getenv("PATH") : "");
  debug_mode = c.debug;
  sleep_time = static_cast<int>(c.sleep_time);
  logging_queue = options_.logging_queue;
  signal_handler = options_.signal_handler;
  parent_pid = options_.parent_pid;
  // A working agent in performance mode installs a new profiler. In all other cases it takes the
  // one the process has now, and start_database_timings is then not called from here.
  app_profiler = (Config::DEBUG_PERFORMANCE && !initialize)
                     ? utils::AppProfiler::install(std::make_shared<utils::ProfilerQueue>())
                     : utils::AppProfiler::get();
  if (Config::DEBUG_PERFORMANCE && !initialize) start_database_timings();
  pipe_connection = options_.pipe_conn;
  if (c.forbidden_dirs) forbidden_dirs.assign(c.forbidden_dirs->begin(), c.forbidden_dirs->end());
  local_storage_id = c.storage_id;
  // The agents of this storage wake each other through topics of its id.
  utils::set_wake_scope(local_storage_id);
  {
    // Files the journal gives back after a crash are queued for their
    // checksum through the file worker's own queue (duplicates logged).
    utils::ProgressRecorderOptions journal_options;
    // The journal gets a callback and not a queue, so the recorder does not depend on the file
    // worker.
    journal_options.schedule_checksum_calculation = [](const std::vector<FileModel>& files) {
      schedule_checksum_calculation(files);
    };
    // The record type identifies whose journal this is. Agents without one use an empty text, so
    // two such agents would share the same type.
    progress_recorder = std::make_shared<utils::FileProgressRecorder>(
        record_type.value_or(""), std::nullopt, std::nullopt, utils::PROGRESS_RECORDER_DEFAULT_LIMIT,
        utils::PROGRESS_RECORDER_RETRIES_NUMBER, std::move(journal_options));
  }

  // 2. Start-up facts.
  if (initialize) {
    agent_log().info("Version: {}", TSG_VERSION);
    agent_log().info("Timeout: {}", Config::TIMEOUT);
    agent_log().info("MediaInfo version: {}", utils::get_mediainfo_version());
    agent_log().info("Mediainfo extraction timeouts: {}; {}", c.fast_extract_mediainfo_timeout, c.extract_mediainfo_timeout);
    agent_log().info("Missing files queue size: {}", c.missing_files_queue_size);
    agent_log().info("Missing files wait threshold: {}", c.missing_files_time_threshold);
    agent_log().info("Uploads:{}:{}:{}", c.file_upload_parallel_uploads_num, c.file_upload_parallel_upload_threads_num,
               c.upload_chunk_size);
    agent_log().info("Downloads:{}:{}:{}", c.file_download_parallel_downloads_num,
               c.file_download_parallel_downloads_threads_num, c.download_chunk_size);
  }

  // 3. Cloud client and storage record.
  // The agent's own client serves both the base's calls and the helpers'.
  if (options_.cloud) {
    // With an injected cloud object no client is created and API stays null. Helpers that go
    // through api_of then throw, so such an agent needs seams for them.
    cloud = options_.cloud;
  } else {
    API = std::make_shared<TarnelAPI>(c.app_id, tarnel_url_of(c), c.auth_token);
    cloud = make_cloud(c, API);
  }
  // Missing app data becomes an empty object and not an error at this point; the check for
  // required settings below then reports what is lacking. The type is forced to object because
  // value() throws on other JSON types.
  tarnel_data = options_.tarnel_data.value_or(nlohmann::json::object());
  if (!tarnel_data.is_object()) tarnel_data = nlohmann::json::object();
  storage_data = tarnel_data.value("storage", nlohmann::json::object());
  storage_settings = storage_data.is_object() ? utils::json_field(storage_data, "settings", nlohmann::json::object())
                                              : nlohmann::json::object();
  if (!storage_settings.is_object()) storage_settings = nlohmann::json::object();
  // A const alias, on which operator[] with a missing key is undefined in nlohmann::json. Each
  // direct s[...] below therefore needs a contains() test first, or one made earlier in this
  // function.
  const nlohmann::json& s = storage_settings;

  if (initialize) {
    if (utils::text_field(storage_data, "method") != constants::STORAGE_METHOD_FILE)
      stop("Only FILE storages are supported at the moment");
    std::string purpose = utils::text_field(storage_data, "purpose");
    // An unsupported purpose is logged and the start goes on, whereas a storage method other than
    // FILE above calls stop.
    if (purpose != "FILES" && purpose != "EXPORTS" && purpose != "ARCHIVE")
      agent_log().error("Storage purpose is not currently supported by KDN: {}. Use one of the supported purposes: {}.",
                  purpose, "FILES, EXPORTS, ARCHIVE");
  }
  // Only the presence of these keys is checked. Values are read later, so "upload_files": false
  // passes and simply turns uploads off.
  for (const char* key : {"upload_files", "mount_point", "local_keyframe_creation", "local_proxy_creation"})
    if (!s.contains(key)) stop(fmt::format("Required storage setting is missing: {}", key));
  if (!c.growing_files_threshold_override && !s.contains("growing_files_threshold"))
    stop("Required storage setting is missing: growing_files_threshold");

  upload_files = truthy(s, "upload_files");
  skip_upload_on_any_remote_copy_found = setting_as_bool(s, "skip_upload_on_any_remote_copy_found");
  remote_storage_id = utils::optional_any_text_field(s, "remote_storage_id");
  enable_collection_directory_mapping = truthy(s, "enable_collection_directory_mapping");
  // The local configuration wins over the storage setting; the latter is read only when no group
  // is configured.
  access_group_id = c.access_group_id ? c.access_group_id : utils::optional_any_text_field(s, "access_group_id");
  acl_template_id = utils::optional_any_text_field(s, "acl_template_id");
  metadata_view_id = utils::optional_any_text_field(s, "metadata_view_id");
  allow_access_outside_scan_directories = truthy(s, "allow_access_outside_scan_directories");
  archive_scanned_files = utils::text_field(storage_data, "purpose") == "ARCHIVE";
  root_collection_id = c.root_collection_id;
  if (initialize) agent_log().info("Allow access outside scan directories: {}", allow_access_outside_scan_directories);

  // 4. Mount point.
  std::string raw_mount = utils::any_text_field(s, "mount_point");
  // Tested on the raw text, before normalisation, so that an unset mount point is reported and not
  // turned into some other path.
  if (raw_mount.empty()) stop("Mount point is empty.");
  mount_point = normpath(raw_mount);

  // 5. Remote path and scan directories.
  if (auto rp = utils::optional_any_text_field(s, "remote_path"); rp && !rp->empty()) {
    // Brings the remote path into a relative form with forward slashes and no slash in front:
    // "/a//b/" becomes "/a/b" and then "a/b".
    std::string p = normpath(*rp);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    // A path naming the current folder means the storage root and is stored as empty text, which
    // _init_transcoders later passes on as "no remote path".
    remote_path = p == "." ? "" : p;
  }
  // Entries are taken relative to the mount point. An absolute one is logged in red and skipped
  // while the others stay in use, so one bad entry does not end the start.
  for (const auto& entry : text_list(s, "scan_directories")) {
    if (entry.empty()) continue;
    std::string d = normpath(entry);
    if (fs::path(d).is_absolute()) {
      agent_log().error("{}", red(fmt::format("Only relative paths are allowed for scan_directories: {}", d)));
      continue;
    }
    _scan_directories.push_back(d);
  }

  // 6. Databases, scan directories.
  initialize_databases();
  // Two lists are kept: the configured folders, including those not present now, and the mounted
  // ones. The root test and the transcoder facts use the first; the "nothing to scan" test uses
  // the second.
  all_scan_directories = get_scan_directories(std::nullopt, /*only_existing=*/false);
  mounted_scan_directories = get_mounted_scan_directories();
  // A steady clock, so a change of the system time cannot make the next check come early or late.
  scan_directories_last_check = std::chrono::steady_clock::now();
  if (!forbidden_dirs.empty()) agent_log().info("Exclude from scan: {}", fmt::join(forbidden_dirs, ", "));

  // 7. Nothing mounted.
  if (initialize && mounted_scan_directories.empty()) {
    if (!_scan_directories.empty())
      agent_log().warning(
          "Nothing to scan. Make sure that at least one of the scan directories exist and has at least a single file "
          "inside: {}",
          fmt::join(all_scan_directories, ", "));
    else
      agent_log().warning(
          "Nothing to scan. Make sure that the mount point exist and has at least a single file inside: {}",
          mount_point);
    // Having nothing to scan is not fatal: the storage is marked inactive and construction goes
    // on. A cloud error in that call is logged and has no further effect.
    try {
      update_scanner_status_to_inactive(storage_data);
    } catch (const APIException& e) {
      agent_log().error("Failed to update storage scanner status: {}", e.what());
    }
  }

  // 8. The root folder is never scanned (a stop like any other, so the
  // initialisation reports its failure).
  for (const auto& d : all_scan_directories)
    if (d == "/" || d == "//") {
      sys_exit("Can't scan root directory.");
    }

  // 9. Edit proxy folders.
  if (tarnel_data.contains("transcoders") && hooks.get_edge_proxy_folders_list)
    edit_proxy_folders = hooks.get_edge_proxy_folders_list(tarnel_data["transcoders"], mount_point, initialize);

  // 10. Bound-variable limit.
  if (c.sqlite_max_variable_number > 999) {
    // Probes what this SQLite accepts when more than 999 variables are configured; smaller
    // settings are used without a probe. The result replaces the configured value in this agent's
    // copy and in the static, so both must be changed together.
    long long estimate = get_sqlite_max_variable_number_estimate(c.sqlite_max_variable_number);
    config->sqlite_max_variable_number = estimate;
    Config::SQLITE_MAX_VARIABLE_NUMBER = estimate;
    if (initialize) agent_log().info("max variable number estimate: {}", estimate);
  }

  // 11. Transcoding and growing files.
  local_keyframe_transcoding = truthy(s, "local_keyframe_creation");
  local_proxy_transcoding = truthy(s, "local_proxy_creation");
  // Local transcoding as a whole follows the keyframe setting. Turning on proxies alone sets
  // local_proxy_transcoding but leaves this false, and validate_local_transcode then has nothing
  // to check.
  local_transcoding = local_keyframe_transcoding;
  if (c.growing_files_threshold_override) {
    growing_files_threshold = *c.growing_files_threshold_override;
  } else {
    try {
      // The key is known to exist here, because its absence without an override was caught above.
      // Numbers, numeric text and booleans are accepted.
      growing_files_threshold = whole_number(s["growing_files_threshold"]);
    } catch (const std::exception&) {
      stop(fmt::format("Invalid growing_files_threshold: {}", s["growing_files_threshold"].dump()));
    }
  }
  growing_files_timedelta = std::chrono::seconds(growing_files_threshold);
  // Subtitles wait five seconds at most: a threshold of 60 gives 5, while a threshold of 3 stays
  // 3.
  subtitles_growing_timedelta = std::min(std::chrono::seconds(5), growing_files_timedelta);
  // Keeps the raw entries next to the compiled set. Without the hook only the entries are filled,
  // and the matchers in access.cpp pass both on.
  auto compile = [&](IgnoreSetting& target, const char* key) {
    target.entries = text_list(s, key);
    if (hooks.compile_ignore_patterns) target.compiled = hooks.compile_ignore_patterns(target.entries);
  };
  auto log_patterns = [&](const std::string& title, const IgnoreSetting& set) {
    if (hooks.log_ignore_patterns) {
      hooks.log_ignore_patterns(title, set.entries);
    } else if (set.entries.empty()) {
      agent_log().info("{} are not set", title);
    } else {
      agent_log().info("{} unix: {}", title, fmt::join(set.entries, ","));
    }
  };
  compile(scan_ignore_patterns, "scan_ignore");
  compile(transcode_ignore_patterns, "transcode_ignore");

  // 12. Version suffix.
  raw_asset_versions_suffix = utils::optional_any_text_field(s, "asset_versions_suffix");
  // An empty suffix is turned into "not set", so the test for '#' below does not stop agents that
  // have no versioning suffix.
  if (raw_asset_versions_suffix && raw_asset_versions_suffix->empty()) raw_asset_versions_suffix.reset();
  if (raw_asset_versions_suffix) {
    if (initialize) agent_log().info("Asset version suffix: {}", *raw_asset_versions_suffix);
    // Exactly one placeholder is required, since the regex below has room for one version number.
    // Both "_v" and "_v##" are rejected.
    if (std::count(raw_asset_versions_suffix->begin(), raw_asset_versions_suffix->end(), '#') != 1)
      stop(fmt::format("Invalid version pattern {}. Example: _v#", *raw_asset_versions_suffix));
    // The regex is built from a lower-cased copy, while raw_asset_versions_suffix keeps the
    // configured case. A name must therefore be lower-cased, or matched without regard to case, to
    // fit a suffix such as "_V#".
    std::string lower = *raw_asset_versions_suffix;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string escaped = python_re_escape(lower);
    auto pos = escaped.find("\\#");
    // Swaps the two characters of the escaped placeholder for a named digit group. For "_v#" the
    // escaped text is `_v\#`, pos is 2, and the result is `_v(?P<version>\d+)`.
    asset_versions_suffix = escaped.substr(0, pos) + "(?P<version>\\d+)" + escaped.substr(pos + 2);
  }

  // 13. Auto-versioning.
  enable_auto_versioning = setting_as_bool(s, "enable_auto_versioning");
  if (s.contains("auto_version_ingest_throttle_value") && !s["auto_version_ingest_throttle_value"].is_null()) {
    try {
      auto_version_ingest_throttle_value = whole_number(s["auto_version_ingest_throttle_value"]);
    } catch (const std::exception&) {
      // A throttle value that cannot be read falls back to 0, unlike the growing-files threshold,
      // where the same failure calls stop.
      auto_version_ingest_throttle_value = 0;
    }
  }
  compile(auto_version_ignore_patterns, "auto_version_ignore");
  if (initialize && enable_auto_versioning) {
    // Missing checksums stop the start, while disabled uploads below only cause a warning. The
    // checks run in the initialising agent alone.
    if (!c.enable_checksum_calculation) stop("Auto-version requires enabled checksum calculation");
    if (!upload_files)
      agent_log().warning(
          "The \"Automatically Upload Original Files\" option is turned off. Auto-version requires a cloud copy in "
          "order to create a new version.");
    agent_log().info("Auto-version enabled. Ingest throttle value: {}", auto_version_ingest_throttle_value);
    log_patterns("Auto-version ignore patterns", auto_version_ignore_patterns);
  }

  // 14. Transcoders.
  if (options_.transcoding) {
    // A hook may answer for the real PATH search. The flags set here only record what was found;
    // _init_transcoders decides whether a missing program is fatal.
    auto probe = [&](const std::string& program) {
      return hooks.program_available ? hooks.program_available(program) : program_on_path(program);
    };
    ffmpeg_enabled = probe("ffmpeg");
    magick_convert_enabled = probe("convert");
    magick_montage_enabled = probe("montage");
    pdftoppm_enabled = probe("pdftoppm");
    max_allowed_jobs = static_cast<int>(c.max_transcoding_jobs);
    if (local_keyframe_transcoding) {
      // Guarantees a list before the configured local transcoders are appended. Without it,
      // push_back on an absent or wrongly typed value would not give a usable list.
      if (!tarnel_data.contains("transcoders") || !tarnel_data["transcoders"].is_array())
        tarnel_data["transcoders"] = nlohmann::json::array();
      if (c.local_transcoders && !c.local_transcoders->empty()) {
        try {
          // Parsing and the list test come before anything is added, so malformed text leaves the
          // transcoders of the storage untouched and costs just a warning.
          auto local = nlohmann::json::parse(*c.local_transcoders);
          if (!local.is_array()) throw std::invalid_argument("not a list");
          std::vector<std::string> names;
          for (const auto& record : local) {
            tarnel_data["transcoders"].push_back(record);
            // Records may hold credentials: only their types and names are logged.
            names.push_back(fmt::format("{}:{}", utils::text_field(record, "type"),
                                        utils::text_field(record, "name")));
          }
          if (initialize) agent_log().warning("Local transcoders found: {}", fmt::join(names, ", "));
        } catch (const std::exception& e) {
          // The value is kept out of this message because the records may carry credentials.
          agent_log().warning("Failed to load local transcoders: {}. Local transcoders value: {}", e.what(),
                        "<not shown>");
        }
      }
      std::optional<std::string> domain;
      if (tarnel_data.contains("system_domain_id") && tarnel_data["system_domain_id"].is_string())
        domain = tarnel_data["system_domain_id"].get<std::string>();
      // Runs after the local records are appended, so cloud and local transcoders are built in one
      // pass, cloud records first.
      _init_transcoders(tarnel_data["transcoders"], initialize, domain.value_or("undefined"));
    }
  }

  // 15. Upload ignore patterns, change detection.
  compile(upload_ignore_patterns, "upload_ignore");
  if (initialize) {
    log_patterns("Upload ignore patterns", upload_ignore_patterns);
    log_patterns("Scan ignore patterns", scan_ignore_patterns);
    // Compares with the record saved at the previous start. This has to happen before step 21,
    // which overwrites that record; afterwards nothing would look changed.
    bool ignore_changed = storage_settings_field_value_changed(local_storage_id, s, "scan_ignore");
    bool dirs_changed = hooks.scan_directories_changed ? hooks.scan_directories_changed(*this) : false;
    // An installed hook takes over both changes. The toggles below are the fallback without it.
    if (hooks.enable_missing_files_from_local_queues_removal) {
      hooks.enable_missing_files_from_local_queues_removal(ignore_changed, dirs_changed);
    } else if (ignore_changed || dirs_changed) {
      agent_log().info("Refresh ingestion queue.");
      // Each queue gets its own toggle per cause, for example ingest_queue_ignore_pattern_changed,
      // so one queue's toggle can be handled without touching another's.
      for (const char* queue : {"ingest", "checksum", "growing", "file_upload", "transcode"}) {
        if (ignore_changed) turn_on_toggle(fmt::format("{}_queue_ignore_pattern_changed", queue));
        if (dirs_changed) turn_on_toggle(fmt::format("{}_queue_scan_directories_changed", queue));
      }
    }
    if (storage_settings_field_value_changed(local_storage_id, s, "transcode_ignore"))
      turn_on_toggle("remove_ignored_files_from_transcode_queue");
  }

  // 16. Aggregation and directory assets.
  compile(aggregate_ignore_patterns, "aggregate_ignore");
  enable_directory_assets = truthy(s, "enable_directory_assets");
  // Directory asset patterns are lower-cased on reading, unlike the ignore patterns, which keep
  // their case.
  directory_assets_settings = {{"original_patterns", text_list(s, "directory_assets_original_patterns", true)},
                               {"transcode_patterns", text_list(s, "directory_assets_transcode_patterns", true)}};
  aggregate_identical_files = truthy(s, "aggregate_identical_files");
  aggregate_only_on_same_storage = truthy(s, "aggregate_only_on_same_storage");
  // The two options exclude each other, and this is checked in every agent and not just in the
  // initialising one.
  if (enable_directory_assets && aggregate_identical_files)
    stop("`enable_directory_assets` and `aggregate_identical_files` options  could not yet be enabled together!");

  // 17. Root collection.
  bool root_collection_created = false;
  if (enable_collection_directory_mapping) {
    if (initialize) {
      // Only the initialising agent calls the hook that may create the root collection. Other
      // agents look the id up, and only when the configuration gives none, so they do not compete
      // to create it.
      if (hooks.init_root_collection) root_collection_created = hooks.init_root_collection(*this);
    } else if (!root_collection_id && hooks.get_root_collection_id) {
      root_collection_id = hooks.get_root_collection_id(*this);
      agent_log().info("Root collection id {}", root_collection_id.value_or("None"));
    }
  }

  // 18. Collection-map toggles.
  if (initialize) {
    if (enable_collection_directory_mapping) {
      // A root collection created in this start asks for a restore without looking at the previous
      // record. Otherwise the mapping must have been switched from off to on since the last start.
      if (root_collection_created || restore_storage_collection_map(local_storage_id, s)) {
        // Restore and delete are opposites, so the other toggle is taken away first. A request
        // left over from an earlier start would otherwise undo this one.
        turn_off_toggle("delete_storage_collection_map");
        turn_on_toggle("restore_storage_collection_map");
      }
    } else if (delete_storage_collection_map(local_storage_id, s)) {
      turn_off_toggle("restore_storage_collection_map");
      turn_on_toggle("delete_storage_collection_map");
    }
  }

  // 19. Remaining settings.
  title_includes_extension = c.title_includes_extension_override || truthy(s, "title_includes_extension");
  filename_is_external_id = c.filename_is_external_id_override || truthy(s, "filename_is_external_id");
  sidecar_metadata_required = truthy(s, "sidecar_metadata_required");
  folder_name_tags_metadata_view_id = utils::optional_any_text_field(s, "folder_name_tags_metadata_view_id");
  folder_name_tags_metadata_field_name = utils::optional_any_text_field(s, "folder_name_tags_metadata_field_name");
  if (initialize) {
    // Tags need both the view and the field; with one missing, the log reports them as off.
    bool tags = folder_name_tags_metadata_view_id && folder_name_tags_metadata_field_name;
    agent_log().info("Add directory path folder names as tags: {}. {}", tags ? "True" : "False",
               tags ? fmt::format("Metadata view id: {}. Metadata tag field name: {}.",
                                  *folder_name_tags_metadata_view_id, *folder_name_tags_metadata_field_name)
                    : std::string());
  }

  // 20. ImageMagick limits.
  if (initialize && local_keyframe_transcoding && hooks.validate_image_magick_resource_limits) {
    bool identify = hooks.program_available ? hooks.program_available("identify") : program_on_path("identify");
    if (identify) {
      try {
        // ProcessExit is caught first and passed on, so an exit asked for by the hook is not
        // turned into a second stop. Other failures become a stop with their own message.
        hooks.validate_image_magick_resource_limits(*this);
      } catch (const utils::ProcessExit&) {
        throw;
      } catch (const std::exception& e) {
        stop(e.what());
      }
    }
  }

  // 21. Record this start.
  if (initialize) {
    add_cache_value("empty_collection_map_check", "0");
    // Saves the current record as the base for the comparisons of the next start. It stays near
    // the end so that steps 15 and 18 still see the old one.
    reset_local_storage_data(local_storage_id, storage_data);
    // Success is reported only here, after the checks above have let the start through.
    cloud->send_app_report(local_storage_id,
                           {{"start_status", "SUCCESS"}, {"start_status_message", "Started successfully."}});
  }

  // 22.
  if (!c.enable_delete_source_file_set_after_download) agent_log().info("Delete source file set after download disabled");
}

// --- transcoders -----------------------------------------------------------------

void Agent::_init_transcoders(const nlohmann::json& transcoders, bool init,
                              const std::optional<std::string>& system_domain_id) {
  const Config& c = *config;
  AgentHooks& hooks = agent_hooks();
  // Reached only with local keyframes enabled, where an empty list means no work could be done.
  if (!transcoders.is_array() || transcoders.empty()) stop("No transcoders configured for storage");
  auto probe = [&](const std::string& program) {
    return hooks.program_available ? hooks.program_available(program) : program_on_path(program);
  };
  // Collected in a pass of its own so that each transcoder can see the full list of edit proxies,
  // even those that come later in the records.
  nlohmann::json edit_proxies = nlohmann::json::array();
  for (const auto& r : transcoders)
    if (utils::text_field(r, "type") == constants::TRANSCODER_TYPE_EDIT_PROXY) edit_proxies.push_back(r);

  // Clearing first keeps a second call from doubling the transcoders.
  storage_transcoders.clear();
  // Gathers the agent values that factories need. They must be final by now, which is why
  // construct fills the mount point, scan directories and version suffix in earlier steps.
  const TranscoderAgentFacts facts{mount_point,
                                   local_storage_id,
                                   enable_collection_directory_mapping,
                                   allow_access_outside_scan_directories,
                                   all_scan_directories,
                                   asset_versions_suffix,
                                   remote_storage_id,
                                   remote_path.empty() ? std::nullopt : std::optional<std::string>(remote_path)};
  // Asks the registered factory for the object. A factory error stops the start, while a missing
  // factory, or one that returns null, yields a placeholder that keeps the record. The caller thus
  // gets a non-null pointer back.
  auto build = [&](const std::string& type, const nlohmann::json& record) -> TranscoderPtr {
    TranscoderContext ctx{record, *this, facts, c, init, system_domain_id.value_or("undefined"), max_allowed_jobs,
                          edit_proxies, storage_transcoders};
    if (auto factory = find_transcoder_type(type)) {
      try {
        auto object = (*factory)(ctx);
        if (object) return object;
      } catch (const utils::ProcessExit&) {
        throw;
      } catch (const std::exception& e) {
        stop(e.what());
      }
    }
    agent_log().debug("{}:{}: transcoder class not available, record kept", type,
                utils::text_field(record, "id"));
    // The placeholder keeps its type and position in the list, so the summary below still names
    // it.
    return std::make_shared<PendingTranscoder>(type, record);
  };
  // A record counts as local only if its settings object says so; missing or malformed settings
  // mean "not local".
  auto is_local = [](const nlohmann::json& record) {
    return record.is_object() && record.contains("settings") && record["settings"].is_object() &&
           utils::json_truthy(record["settings"].value("local", nlohmann::json(false)));
  };

  for (const auto& record : transcoders) {
    std::string type = utils::text_field(record, "type");
    std::string name = utils::text_field(record, "name");
    // These two types need neither the local flag nor a program on this machine.
    if (type == constants::TRANSCODER_TYPE_VANTAGE || type == constants::TRANSCODER_TYPE_ELEMENTAL_SERVER) {
      storage_transcoders.push_back(build(type, record));
    } else if (type == constants::TRANSCODER_TYPE_REDLINE) {
      // The program test runs only at initialisation. Other agents build the same object without
      // repeating it.
      if (init) {
        std::string program = c.redline_binary.value_or("REDline");
        bool present = probe(program);
        agent_log().info("redline present: {}", present ? "True" : "False");
        if (!present) {
          agent_log().error("redline binary is missing.");
          stop("redline must be available through system PATH or specified in config.ini (redline-binary)");
        }
      }
      storage_transcoders.push_back(build(type, record));
    } else if (type == constants::TRANSCODER_TYPE_FFMPEG) {
      // The local flag is checked in every agent, whereas the search for the program below is left
      // to the initialising one.
      if (!is_local(record)) stop("Only local Ffmpeg instances can be local transcoders");
      if (init && !probe("ffmpeg")) stop("ffmpeg must be available through system PATH.");
      storage_transcoders.push_back(build(type, record));
      storage_transcoders.push_back(build(TRANSCODER_KIND_SUBTITLES, nullptr));
    } else if (type == constants::TRANSCODER_TYPE_EDIT_PROXY) {
      // No object is built for this type. Its record already sits in edit_proxies, through which
      // the other transcoders receive it.
      agent_log().debug("{}:Edit proxy transcoder", utils::text_field(record, "id"));
    } else if (type == constants::TRANSCODER_TYPE_IMAGEMAGICK) {
      if (!is_local(record)) stop("Only local ImageMagick instances can be local transcoders");
      if (init) {
        if (const char* path = std::getenv("MAGICK_CONFIGURE_PATH")) agent_log().info("ImageMagick configure path: {}", path);
        for (const char* program : {"convert", "montage"})
          if (!probe(program))
            stop(fmt::format("ImageMagick `{}` must be available through system PATH.", program));
        // A missing exiftool only causes a warning, because it serves the optional embedded
        // images; convert and montage above are required.
        if (c.use_embedded_raw_images && !probe("exiftool"))
          agent_log().warning("Install exiftool to extract embedded images");
      }
      storage_transcoders.push_back(build(type, record));
    } else if (type == constants::TRANSCODER_TYPE_WATCH_FOLDER_VIDEO) {
      if (!is_local(record)) stop("Only local instances can be local transcoders");
      if (init) {
        // Either the global option or the record's own setting selects symbolic links. The value
        // is used here just to choose which message to log.
        bool soft = c.force_soft_link_on_all_watch_folder_transcoders ||
                    (record.contains("settings") && record["settings"].is_object() &&
                     utils::json_truthy(record["settings"].value("use_soft_link", nlohmann::json(false))));
        if (soft)
          agent_log().info("{}", color_string(fmt::format("init \"{}\": some transcoding software known to not support "
                                                    "symbolic links!",
                                                    name),
                                        {"\033[33m"}));
        else
          agent_log().info(
              "init \"{}\": a hard link is used for adding originals to watch folder. This means that if a watch "
              "folder is on another file system the original can`t be linked and must be copied instead.",
              name);
      }
      storage_transcoders.push_back(build(type, record));
    } else if (type == constants::TRANSCODER_TYPE_EDITREADY) {
      if (!is_local(record)) stop("Only local instances can be local transcoders");
      if (init) {
        // There is no default program name. Left unset, the name is empty, program_on_path answers
        // false and the start is stopped.
        std::string program = c.editready_binary.value_or("");
        if (!probe(program)) {
          agent_log().error("editready binary {} is missing", program);
          stop(fmt::format("EditReady binary not found at {}", program));
        }
      }
      storage_transcoders.push_back(build(type, record));
    } else {
      // An unknown type stops the start instead of being skipped, so a new type needs a branch
      // here as well as a factory.
      stop(fmt::format("Transcoders of type '{}' not supported", type));
    }
  }
  // Built from a made-up record, since no storage record describes this transcoder. Assigning the
  // member is also what lets queue_transcoding_job accept files.
  mediainfo_extractor = build(TRANSCODER_KIND_MEDIAINFO, nlohmann::json{{"id", MEDIAINFO_EXTRACTOR_TRANSCODER_ID},
                                                                        {"type", TRANSCODER_KIND_MEDIAINFO}});
  storage_transcoders.push_back(mediainfo_extractor);
  storage_transcoders.push_back(build(TRANSCODER_KIND_SUBTITLES, nullptr));
  std::vector<std::string> summary;
  for (const auto& t : storage_transcoders) summary.push_back(t->transcoder_type());
  agent_log().debug("Transcoders: {}", fmt::join(summary, ", "));
}

// --- previous storage record --------------------------------------------------------

std::optional<nlohmann::json> Agent::get_local_storage_data(const std::string& storage_id) {
  agent_log().info("Load storage data.");
  // The previous record is kept in the cache under the storage id itself, as JSON text written by
  // reset_local_storage_data.
  auto text = get_cache_value(storage_id);
  if (!text) return std::nullopt;
  // Unreadable text is handled like a missing record: the start goes on, and the comparisons below
  // treat it as a first start.
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    agent_log().info("Failed to read storage data {} {}.", storage_id, *text);
    return std::nullopt;
  }
}

// Replaces what the comparison methods read, so they must be called before this.
void Agent::reset_local_storage_data(const std::string& storage_id, const nlohmann::json& data) {
  agent_log().info("Set new storage data.");
  add_cache_value(storage_id, data.dump());
}

bool Agent::storage_settings_field_value_changed(const std::string& storage_id, const nlohmann::json& settings,
                                                 const std::string& field) {
  auto previous = get_local_storage_data(storage_id);
  nlohmann::json old_value;  // absent without a previous record
  // Presence is tracked apart from the value, because a missing field and a field set to null
  // would otherwise both compare as null.
  bool old_present = false;
  if (previous && previous->is_object() && previous->contains("settings") && (*previous)["settings"].is_object() &&
      (*previous)["settings"].contains(field)) {
    old_value = (*previous)["settings"][field];
    old_present = true;
  }
  bool new_present = settings.is_object() && settings.contains(field);
  nlohmann::json new_value = new_present ? settings[field] : nlohmann::json();
  // On a first start there is no old record, so a configured field counts as changed and an absent
  // one does not.
  if (old_present != new_present) return true;
  return old_value != new_value;
}

// True only for a switch from off to on. Without a previous record it answers false: on a first
// start construct relies on a newly created root collection instead.
bool Agent::restore_storage_collection_map(const std::string& storage_id, const nlohmann::json& settings) {
  if (!truthy(settings, "enable_collection_directory_mapping")) return false;
  auto previous = get_local_storage_data(storage_id);
  if (!previous) return false;
  return !truthy(previous->value("settings", nlohmann::json::object()), "enable_collection_directory_mapping");
}

bool Agent::delete_storage_collection_map(const std::string& storage_id, const nlohmann::json& settings) {
  bool now_on = truthy(settings, "enable_collection_directory_mapping");
  auto previous = get_local_storage_data(storage_id);
  // Without a previous record the old state is unknown, so a mapping that is off now asks for the
  // deletion. This differs from the restore test above, which then answers false.
  if (!previous) return !now_on;
  // Otherwise only a switch from on to off counts; a mapping that was off before and still is asks
  // for nothing.
  return truthy(previous->value("settings", nlohmann::json::object()), "enable_collection_directory_mapping") &&
         !now_on;
}

// Turns a null client into an exception at the point of use. The reference is valid only as long
// as the agent keeps its client.
TarnelAPI& api_of(Agent& agent) {
  if (!agent.API) throw AgentException("agent has no cloud client");
  return *agent.API;
}

}  // namespace tsg::agent
