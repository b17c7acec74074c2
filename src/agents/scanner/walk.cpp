// The scanner agent's walk: priority directories, ancestor folders, the
// listing of one folder and the parallel breadth-first walk.
#include "agents/scanner/scanner.h"
#include "agents/scanner/process.h"

#include "agents/file_worker/checksum_queue.h"
#include "agents/scanner/ignore_patterns.h"
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/files.h"
#include "core/path_rules.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_set>

namespace tsg::agent {

namespace {


using Clock = std::chrono::steady_clock;

// Fills in the record type only if the caller left it open, so another type can be passed in. It
// runs before the base class is built, which receives the result.
AgentOptions scanner_options(AgentOptions options) {
  if (!options.record_type) options.record_type = "scanner";
  return options;
}

// Serves as the depth of a path. Both paths compared must be normalised, or doubled slashes would
// count as levels.
std::size_t separator_count(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// stat follows links, so a link to a folder counts as a folder. A path that cannot be read counts
// as none.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Avoids a doubled slash when the folder already ends in one, as "/" does.
std::string join_abs(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Hidden files and folders are left out of the listing, and with a folder everything below it.
bool dropped_name(const std::string& name) { return name.starts_with('.') || name == "Thumbs.db"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// ---- report properties and counts ------------------------------------------

int64_t ReportProperties::get(const std::string& name) const { return utils::CachedProperty(key(name)).get_value(); }
// The key carries the prefix of this set of properties, so the main and the priority scanner can
// store the same names side by side.
void ReportProperties::set(const std::string& name, int64_t value) const {
  utils::CachedProperty(key(name)).set_value(value);
}
// The main scanner uses the plain names; the priority scanner's are prefixed, so
// "scanned_files_count" becomes "prio_scanner_scanned_files_count".
ReportProperties main_report_properties() { return {""}; }
ReportProperties prio_report_properties() { return {"prio_scanner_"}; }

// Writes the counts to the shared properties, but only after enough progress, to keep the writes
// few. With a threshold of 100 and 250 files last written, the next write comes at 350. Files and
// folders are judged separately.
void update_scanned_files_and_folders_count(const ReportProperties& report_properties,
                                            const ScannedFileCounter& counter, ScannedFileCounter* cached,
                                            int64_t threshold) {
  // Without a cache there is nothing to compare with and both counts are written at once, which
  // suits a final update.
  if (!cached) {
    report_properties.set("scanned_files_count", counter.files);
    report_properties.set("scanned_folders_count", counter.folders);
    return;
  }
  if (counter.files >= cached->files + threshold) {
    report_properties.set("scanned_files_count", counter.files);
    cached->files = counter.files;
  }
  if (counter.folders >= cached->folders + threshold) {
    report_properties.set("scanned_folders_count", counter.folders);
    cached->folders = counter.folders;
  }
}

// Estimates the progress from the previous scan's total: 50 of 200 files gives 25.0. Without a
// previous total it is 0, and from that total on it stays at 99.9, since the walk may still find
// more files than last time.
double get_scanner_progress(int64_t scanned_files_count, int64_t prev_scan_files_count) {
  if (prev_scan_files_count <= 0) return 0;
  if (scanned_files_count < prev_scan_files_count)
    return static_cast<double>(scanned_files_count) / static_cast<double>(prev_scan_files_count) * 100.0;
  return 99.9;
}

// ---- priority directories ----------------------------------------------------

std::vector<std::string> get_scan_queue(const std::vector<std::string>& scan_dirs) {
  // Reduces the directories to those that must be walked, dropping any that lie inside another.
  // "/m/a/b" and "/m/a" leave only "/m/a", whose walk reaches the other anyway.
  std::vector<std::string> sorted;
  for (const auto& d : scan_dirs) sorted.push_back(utils::path_rules::normpath_posix(d));
  // Parents must come before their subfolders, because each directory is compared only with those
  // already kept. The stable sort keeps the given order among equals.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return separator_count(a) < separator_count(b); });
  std::vector<std::string> out;
  for (const auto& d : sorted) {
    bool inside = std::any_of(out.begin(), out.end(),
                              [&](const std::string& kept) { return utils::path_rules::is_under(d, kept); });
    if (!inside) out.push_back(d);
  }
  return out;
}

// Returns the priority of the deepest configured directory that contains the file, or 5 when there
// is none.
int64_t get_prio_for_file(const scan::FileIdentity& file, const PrioDirs& prio_dirs, const std::string& mount_point) {
  if (prio_dirs.empty()) return 5;
  // The sort works on a copy, as the caller's list is constant. Deepest first means that "/m/a/b"
  // decides before "/m/a" for a file in both.
  PrioDirs ordered = prio_dirs;
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return separator_count(a.first) > separator_count(b.first);
  });
  // Both sides end in a separator, so "/m/a" does not claim files of "/m/ab", while the entry of
  // the directory "/m/a" itself still matches.
  const std::string path = utils::add_tailing_separator(join_abs(mount_point, file.relative_path()));
  for (const auto& [dir, priority] : ordered)
    if (path.starts_with(utils::add_tailing_separator(dir))) return priority;
  return 5;
}

// Sets up the lister, the checksum scheduling, the priority directories with their reduced queue,
// and the proxy suffixes. The base class comes first, since the settings and the configuration are
// read from it.
ScannerAgent::ScannerAgent(const Config& cfg, AgentOptions options) : Agent(cfg, scanner_options(std::move(options))) {
  directory_lister = scan::system_directory_lister();
  // The setting is looked up at each call. The last argument grows with the batch: 10 files give
  // 60, and an empty batch is counted as one and gives 6.
  schedule_checksum_calculation = [this](const std::vector<FileModel>& files) {
    // The requests of one diff chunk go in as one batch: one transaction.
    if (config->enable_checksum_calculation)
      agent::schedule_checksum_calculation(files, 0, static_cast<int>(6 * std::max<std::size_t>(files.size(), 1)));
  };
  // The queue below is derived from these directories, so they have to be read first.
  prio_dirs = set_prio_scan_dirs();
  std::vector<std::string> keys;
  for (const auto& [dir, priority] : prio_dirs) keys.push_back(dir);
  _prio_scan_queue = get_scan_queue(keys);
  // The configured suffixes come before the standard one, and handle_proxy_sidecar_files takes the
  // first that fits. Empty ones are dropped.
  for (const auto& s : config->custom_proxy_suffixes)
    if (!s.empty()) proxy_suffixes.push_back(s);
  proxy_suffixes.push_back(config->edit_proxy_suffix);
}

ScannerAgent::~ScannerAgent() {
  // The status and mount monitor threads use this agent: end them first.
  if (process_state) process_state->join_threads();
}

// Reads the priority directories from the storage settings as absolute paths with their values.
// Missing or malformed settings give an empty list. A path that is not relative to the mount point
// throws, while an unusable priority only drops its own entry.
PrioDirs ScannerAgent::set_prio_scan_dirs() {
  PrioDirs out;
  if (!storage_settings.is_object() || !storage_settings.contains("prio_dirs")) return out;
  const auto& entries = storage_settings["prio_dirs"];
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    std::string directory = entry.value("directory", std::string());
    const nlohmann::json priority = entry.contains("priority") ? entry["priority"] : nlohmann::json();
    // A priority of null, 0 or false switches the entry off, and its directory is then not even
    // checked.
    if (priority.is_null() || priority == 0 || priority == false) continue;
    if (directory.starts_with('/')) throw std::invalid_argument("only relative paths are allowed in scan settings");
    std::string normalised = utils::path_rules::normpath_posix(directory);
    // "." stands for the mount point itself, which is written as an empty relative path.
    if (normalised == ".") normalised.clear();
    std::string absolute;
    try {
      // Any failure to resolve the path is reported as the same configuration error as a leading
      // slash.
      absolute = utils::path_rules::normpath_posix(utils::get_absolute_path(mount_point, normalised));
    } catch (const std::exception&) {
      throw std::invalid_argument("only relative paths are allowed in scan settings");
    }
    // If scanning is limited to certain directories, a priority directory outside them is logged
    // and left out. Without such a limit each one is accepted.
    if (!_scan_directories.empty() && !utils::inside_directory_list(absolute, all_scan_directories, true)) {
      scanner_log().error("directory not in scan directories: {}", normalised);
      continue;
    }
    int64_t value = 0;
    try {
      if (priority.is_number_integer()) {
        value = priority.get<int64_t>();
      } else if (priority.is_number()) {
        // Fractions are cut off, so 3.7 becomes 3.
        value = static_cast<int64_t>(priority.get<double>());
      } else if (priority.is_string()) {
        std::size_t used = 0;
        const std::string text = priority.get<std::string>();
        value = std::stoll(text, &used);
        // stoll stops at the first character that is no digit. For "7x" it returns 7 with one
        // character used out of two, and the check turns that into an error.
        if (used != text.size()) throw std::invalid_argument(text);
      } else {
        throw std::invalid_argument(priority.dump());
      }
    } catch (const std::exception&) {
      scanner_log().warning("error when configuring watched directories {}", entry.dump());
      continue;
    }
    // Two spellings of one directory, such as "a" and "./a", end up as the same path. The later
    // value replaces the earlier, and the entry keeps its place.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == absolute; });
    if (it != out.end()) {
      it->second = value;
    } else {
      out.emplace_back(absolute, value);
    }
  }
  return out;
}

// Lists the scan directories together with all their parent folders up to the mount point, which a
// walk starting at those directories would not report itself. An empty argument means the agent's
// own scan directories.
std::vector<scan::FileIdentity> ScannerAgent::scan_folders_in_path(const std::vector<std::string>& scan_dirs) {
  const std::vector<std::string>& dirs = scan_dirs.empty() ? _scan_directories : scan_dirs;
  std::vector<scan::FileIdentity> out;
  // Shared by all directories, so a common parent of "a/b" and "a/c" is listed once.
  IdentitySet seen;
  for (const auto& d : dirs) {
    std::string path = utils::path_rules::normpath_posix(d);
    if (path == ".") path.clear();
    // Works from the directory upwards: "a/b/c" gives "a/b/c", then "a/b", then "a". The mount
    // point is the empty path and ends the loop without an entry.
    while (!path.empty()) {
      auto slash = path.rfind('/');
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
      // A folder that does not exist gets no entry, but its parents are still looked at.
      if (!last.empty() && is_directory(join_abs(mount_point, path))) {
        scan::FileIdentity folder{parent, last, FILE_TYPE_DIRECTORY};
        if (seen.insert(folder).second) out.push_back(std::move(folder));
      }
      path = parent;
    }
  }
  return out;
}

bool ScannerAgent::should_stop_scan() {
  const auto& dirs = scan_directories();
  return utils::directories_are_empty(is_idle_event.is_set(), dirs, dirs, true);
}

// Returns a copy, because the pool threads read the list while another call may replace it.
std::vector<std::string> ScannerAgent::unmounted_snapshot() const {
  std::lock_guard lock(unmounted_mutex_);
  return unmounted_;
}

// The mounts are examined before the lock is taken, so that readers do not wait for a slow file
// system.
void ScannerAgent::take_unmounted_snapshot() {
  auto fresh = unmounted_scan_directories();
  std::lock_guard lock(unmounted_mutex_);
  unmounted_ = std::move(fresh);
}

// Ends the walk by an exception, which unwinds through perform_scan and its pool.
void ScannerAgent::check_interrupted() {
  if (agent_interrupted()) throw StopAgent("scanner");
}

// ---- listing of one folder -----------------------------------------------------

std::optional<FolderListing> ScannerAgent::perform_folder_scan(const std::string& folder) {
  // Lists one folder and sorts its entries into subfolders and files. Null means that the folder
  // is passed over and the walk goes on; an exception ends the whole walk. It runs on the pool
  // threads.
  if (stop_requested()) return std::nullopt;
  // A folder on an unmounted directory is passed over, so it is not reported as scanned with
  // whatever the bare mount point holds.
  auto unmounted = unmounted_snapshot();
  if (!unmounted.empty() && utils::inside_directory_list(folder, unmounted, true)) return std::nullopt;

  scan::DirListing listing = directory_lister->list(folder);
  const bool log_found = config->log_scan_result;
  std::vector<std::string> dir_names, file_names;
  std::unordered_map<std::string, std::pair<FolderKey, bool>> dir_facts;
  for (auto& e : listing.entries) {
    if (log_found) scanner_log().info("found {}", join_abs(folder, e.name));
    // The facts are stored under the name before the next statement moves the name away.
    if (e.is_dir) dir_facts[e.name] = {FolderKey{e.device, e.inode}, e.is_link};
    (e.is_dir ? dir_names : file_names).push_back(std::move(e.name));
  }
  FolderListing result;
  // A failed listing may still have brought some entries, so the error alone does not discard
  // them.
  if (listing.error != 0) {
    const std::string text = scan::os_error_text(listing.error, folder);
    // A timeout suggests that the storage as a whole does not answer, so it is thrown and not
    // treated as a fault of this one folder.
    if (listing.error == ETIMEDOUT || text.find("Operation timed out") != std::string::npos)
      throw ScanTimeoutError(text);
    if (listing.error == EACCES || listing.error == EPERM) {
      scanner_log().error("Permission error: {}", text);
    } else if (listing.error == ENOENT) {
      scanner_log().error("File not found error: {}", text);
    } else {
      scanner_log().error("Folder/file skipped: {}", text);
    }
    // With no entries at all the folder is skipped. Otherwise the entries are used and the result
    // is marked incomplete, which perform_scan passes on in partial_dirs.
    if (dir_names.empty() && file_names.empty()) return std::nullopt;
    result.complete = false;
  }
  if (belongs_to_forbidden_directory(folder)) {
    scanner_log().debug("Skip folder scan: {}", folder);
    return std::nullopt;
  }
  // Dropped and ignored folders disappear from the results and from the walk, because the list of
  // subfolders to visit is built from the same names.
  std::erase_if(dir_names, dropped_name);
  std::erase_if(file_names, dropped_name);
  if (!scan_ignore_patterns.entries.empty()) {
    // perform_scan prepares the patterns once per pass. A call outside a walk finds none prepared
    // and derives them here.
    auto patterns = ignore_patterns_ ? ignore_patterns_
                                     : patterns_of(scan_ignore_patterns.compiled, scan_ignore_patterns.entries);
    if (patterns) {
      dir_names = exclude_ignored(dir_names, *patterns, folder);
      file_names = exclude_ignored(file_names, *patterns, folder);
    }
  }
  std::string relative = utils::get_relpath(folder, mount_point);
  // Names are stored as text, so a path that is not valid UTF-8 cannot be kept. A bad folder path
  // drops the whole folder, a bad entry name below only that entry.
  if (!scan::is_valid_utf8(relative)) {
    scanner_log().error("Failed to encode directory path to unicode: {}", relative);
    return std::nullopt;
  }
  result.scanned_folder = relative;
  result.files.reserve(dir_names.size() + file_names.size());
  for (auto& name : dir_names) {
    // A stop in the middle throws, so that a half-built listing is not handed on as a complete
    // one.
    if (stop_requested()) throw StopAgent("scanner");
    if (!scan::is_valid_utf8(name)) {
      scanner_log().error("Failed to encode directory path to unicode: {}", join_abs(folder, name));
      continue;
    }
    // dirs, dir_keys and dir_links grow together and share their index, on which perform_scan
    // relies. The name is moved only in the last statement, after its uses.
    result.dirs.push_back(join_abs(folder, name));
    const auto& facts = dir_facts[name];
    result.dir_keys.push_back(facts.first);
    result.dir_links.push_back(facts.second);
    result.files.push_back({relative, std::move(name), FILE_TYPE_DIRECTORY});
  }
  auto last_log = Clock::now();
  std::size_t listed = 0;
  for (auto& name : file_names) {
    if (stop_requested()) throw StopAgent("scanner");
    if (!scan::is_valid_utf8(name)) {
      scanner_log().error("Failed in dir {} to encode filename to unicode: {}", folder, name);
      continue;
    }
    ++listed;
    // Very large folders can take long, so a sign of life is logged at most every ten seconds.
    if (seconds_since(last_log) > 10) {
      scanner_log().info("Listed {} files in {}, current: {}", listed, folder, name);
      last_log = Clock::now();
    }
    if (log_found) scanner_log().info("scanned as file {}", join_abs(folder, name));
    result.files.push_back({relative, std::move(name), FILE_TYPE_FILE});
  }
  return result;
}

// ---- the parallel walk -------------------------------------------------------------

namespace {

// One folder on its way through the pool. The worker fills in the outcome under the pool's lock
// and sets done last. A finished job with neither result nor error stands for a folder that was
// passed over.
struct ListingJob {
  std::string folder;
  std::optional<FolderListing> result;
  std::exception_ptr error;
  bool done = false;
};

// A fixed pool that lists folders; its destructor drops the jobs not started
// and waits for the running ones.
class ListingPool {
 public:
  ListingPool(int workers, std::function<std::optional<FolderListing>(const std::string&)> list)
      : list_(std::move(list)) {
    // At least one thread is started, even for a count of 0 or less, or no job would ever finish.
    // The threads start in the body because run uses the members at once.
    for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { run(); });
  }
  ~ListingPool() {
    {
      // The flag is set under the lock, so a worker cannot miss it between its check and its wait.
      // A worker in the middle of a listing finishes it first, then sees the flag and ends.
      std::lock_guard lock(mutex_);
      closing_ = true;
      jobs_.clear();
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The job is shared between the pool and the caller, so it stays alive whichever lets go of it
  // first.
  std::shared_ptr<ListingJob> submit(std::string folder) {
    auto job = std::make_shared<ListingJob>();
    job->folder = std::move(folder);
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    work_cv_.notify_one();
    return job;
  }
  // The first finished job of `pending` (submission order), waiting up to
  // `seconds` for one when none has finished; null when none did.
  std::deque<std::shared_ptr<ListingJob>>::iterator take_finished(std::deque<std::shared_ptr<ListingJob>>& pending,
                                                                  double seconds) {
    // The iterator points into the caller's list, and the job stays there. The caller erases it
    // and then calls taken.
    std::unique_lock lock(mutex_);
    auto first_done = [&] {
      return std::find_if(pending.begin(), pending.end(), [](const auto& j) { return j->done; });
    };
    auto it = first_done();
    // With a time of 0 or less this is a plain look without waiting.
    if (it != pending.end() || seconds <= 0) return it;
    // The wait is on the count of finished jobs not yet taken, which is held under the same lock,
    // so a job finishing just before the wait is not missed.
    done_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ready_ > 0; });
    return first_done();
  }
  // Must follow each job removed from the list. If the count stayed too high, the wait in
  // take_finished would return at once and the walk would spin.
  void taken() {
    std::lock_guard lock(mutex_);
    if (ready_ > 0) --ready_;
  }

 private:
  // The loop of each worker: take the oldest job, list its folder, store the outcome and wake the
  // waiting walk.
  void run() {
    while (true) {
      std::shared_ptr<ListingJob> job;
      {
        std::unique_lock lock(mutex_);
        work_cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        // Checked before a job is taken, so nothing new is started once the pool is closing.
        if (closing_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::optional<FolderListing> result;
      std::exception_ptr error;
      try {
        // The listing runs without the lock, otherwise only one folder could be read at a time.
        result = list_(job->folder);
      } catch (...) {
        // An exception that left the thread would end the process. It is kept in the job instead
        // and thrown again in perform_scan.
        error = std::current_exception();
      }
      {
        // The outcome is written under the lock that take_finished holds while it looks at done,
        // so a job seen as done has its result complete.
        std::lock_guard lock(mutex_);
        job->result = std::move(result);
        job->error = error;
        job->done = true;
        ++ready_;
      }
      done_cv_.notify_all();
    }
  }

  std::function<std::optional<FolderListing>(const std::string&)> list_;
  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<ListingJob>> jobs_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
  // Jobs finished but not yet reported through taken.
  std::size_t ready_ = 0;
};

}  // namespace

// Walks the folders breadth first: the pool lists them in parallel, while this thread alone keeps
// the queue, filters the results and calls the consumer. The consumer therefore needs no locking
// against itself, but a slow one holds up the walk.
void ScannerAgent::perform_scan(const std::function<void(ScanBatch& batch)>& consumer,
                                const PerformScanOptions& options) {
  // Taken once for the pass, before any worker starts, so all listings work from the same set of
  // mounts and patterns.
  take_unmounted_snapshot();
  ignore_patterns_ = scan_ignore_patterns.entries.empty()
                         ? nullptr
                         : patterns_of(scan_ignore_patterns.compiled, scan_ignore_patterns.entries);
  std::deque<std::string> queue;
  // Keeps a path from being queued twice, while walked below recognises the same folder under
  // different paths by its device and inode.
  std::unordered_set<std::string> queued;
  // Each folder is walked once in a pass, however many paths lead to it: a
  // link to a folder of the walk (a loop, or a second way in) is passed over.
  std::unordered_map<FolderKey, std::string, FolderKeyHash> walked;
  auto first_visit = [&](const FolderKey& key, const std::string& folder) {
    // Without a known device and inode the folder cannot be compared, so only its path guards
    // against a second visit.
    if (!key.known()) return true;
    auto [it, fresh] = walked.emplace(key, folder);
    // The log set belongs to the agent and outlives the pass, so a lasting link is reported once
    // and not in each scan.
    if (!fresh && repeated_folders_logged_.insert(folder).second)
      scanner_log().warning("Skip folder {}: it is the folder {}, walked already in this pass", folder, it->second);
    return fresh;
  };
  for (const auto& d : options.scan_dirs_queue ? *options.scan_dirs_queue : scan_directories()) {
    std::string folder = utils::path_rules::normpath_posix(d);
    struct stat st {};
    // stat follows links, so a start directory that is a link is known by its target. If it cannot
    // be read it is queued all the same, and the listing reports the error.
    const FolderKey key = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                              ? FolderKey{static_cast<unsigned long long>(st.st_dev),
                                          static_cast<unsigned long long>(st.st_ino)}
                              : FolderKey{};
    // The path is tested first, so a directory given twice is dropped silently and not logged as a
    // repeated folder.
    if (queued.insert(folder).second && first_visit(key, folder)) queue.push_back(folder);
  }
  std::unordered_set<std::string> excluded;
  // Normalised like the subfolders they are compared with. The start directories themselves are
  // not checked against this set.
  for (const auto& d : options.exclude_dirs) excluded.insert(utils::path_rules::normpath_posix(d));

  ScanBatch batch;
  int64_t seen = 0;
  auto last_progress = Clock::now();
  double sleep_seconds = options.sleep_seconds;
  // The consumer may move things out of the batch, as it is replaced afterwards. This also clears
  // the scanned and partial folders.
  auto hand_on = [&] {
    consumer(batch);
    batch = ScanBatch{};
  };

  // Leaving the function, also by an exception, destroys the pool, which waits for the listings
  // still running on this agent.
  ListingPool pool(options.max_workers, [this](const std::string& folder) { return perform_folder_scan(folder); });
  std::deque<std::shared_ptr<ListingJob>> pending;
  // An empty queue is not the end, because a listing still pending can bring new subfolders.
  while (!pending.empty() || !queue.empty()) {
    check_interrupted();
    // Limits the listings under way, so that finished results do not pile up in memory while the
    // consumer is busy.
    while (pending.size() < options.max_threads_num && !queue.empty()) {
      pending.push_back(pool.submit(std::move(queue.front())));
      queue.pop_front();
    }
    auto it = pool.take_finished(pending, 0);
    // On a slow walk the batch may take long to fill, so it is handed on after this time whatever
    // its size. The list of pending jobs is not changed here, so the iterator found above stays
    // valid.
    if (seconds_since(last_progress) > options.max_iteration_time) {
      scanner_log().info("{:.2f}%:Scanned {} folders and files. Buffer: {}",
                 get_scanner_progress(seen, options.previous_scan_total), seen, batch.candidates.size());
      last_progress = Clock::now();
      if (!batch.candidates.empty()) hand_on();
    }
    if (it == pending.end()) {
      // Wait for a listing to finish, at most the current pause.
      pool.take_finished(pending, sleep_seconds);
      // The pause grows while nothing finishes: 0.1 becomes 0.4, 1.6 and then 6.4, where it stays.
      // The next finished listing sets it back.
      if (sleep_seconds < 5) sleep_seconds *= 4;
      continue;
    }
    sleep_seconds = options.sleep_seconds;
    // The pointer is copied before the entry is erased, since the job is still needed below.
    std::shared_ptr<ListingJob> job = *it;
    pending.erase(it);
    pool.taken();
    // An error from any folder, a timeout or a stop among them, ends the whole walk. Entries not
    // yet handed on are lost with it.
    if (job->error) std::rethrow_exception(job->error);
    // A folder that was passed over does not enter scanned_dirs, so the consumer can tell it from
    // a folder found empty.
    if (!job->result) continue;
    FolderListing& listing = *job->result;
    // Only files are filtered. Folders stay, because files with a sidecar may lie further down.
    if (sidecar_metadata_required) {
      std::vector<std::string> names;
      for (const auto& f : listing.files)
        if (!f.is_directory()) names.push_back(f.filename);
      auto kept = exclude_files_without_sidecar_metadata(names, listing.scanned_folder);
      std::unordered_set<std::string> keep(kept.begin(), kept.end());
      std::erase_if(listing.files, [&](const scan::FileIdentity& f) { return !f.is_directory() && !keep.count(f.filename); });
    }
    // Subfolders in their own right first, then links: of a folder and a
    // link to it side by side, the folder is walked.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < listing.dirs.size(); ++i)
      if (!listing.dir_links[i]) order.push_back(i);
    for (std::size_t i = 0; i < listing.dirs.size(); ++i)
      if (listing.dir_links[i]) order.push_back(i);
    std::unordered_set<std::string> repeated;
    for (std::size_t i : order) {
      std::string folder = utils::path_rules::normpath_posix(listing.dirs[i]);
      // An excluded folder is not walked, but its own entry stays among the candidates of its
      // parent.
      if (excluded.count(folder)) continue;
      if (!first_visit(listing.dir_keys[i], folder)) {
        // The folder is reached by another path already, so its entry here is removed below as
        // well. The last part of the path is the name under which it stands in the listing.
        repeated.insert(folder.substr(folder.rfind('/') + 1));
        continue;
      }
      if (queued.insert(folder).second) queue.push_back(std::move(folder));
    }
    if (!repeated.empty())
      std::erase_if(listing.files, [&](const scan::FileIdentity& f) { return f.is_directory() && repeated.count(f.filename); });
    // Recorded even if the folder contributed no candidates, together with a mark if its listing
    // was incomplete.
    batch.scanned_dirs.insert(listing.scanned_folder);
    if (!listing.complete) batch.partial_dirs.insert(listing.scanned_folder);
    seen += static_cast<int64_t>(listing.files.size());
    for (auto& f : listing.files) batch.candidates.push_back(std::move(f));
    // Checked after a whole listing was added, so a folder's entries are never split between two
    // batches, and a large folder can take a batch well beyond chunk_size.
    if (batch.candidates.size() > options.chunk_size) hand_on();
  }
  // Hands on the rest that did not fill a batch.
  if (!batch.candidates.empty()) hand_on();
}

}  // namespace tsg::agent
