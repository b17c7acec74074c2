/*
 * Carries timing records from measured code to summary lines in the log. log_time pushes a record
 * into the bounded queue; aggr_time_loop moves queued records into per-key lists under
 * aggr_mutex_, and flush_stats turns those lists into totals per source. The consumer thread, the
 * short flush threads and join_queue all go through flush_stats, so the aggregates have one way in
 * and one way out. Shutdown stops and joins these threads before the last flush, and only then
 * closes the queue.
 */
#include "core/profiler.h"

#include <unistd.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>

#include "core/config/config.h"
#include "core/logging/logging.h"

namespace tsg::utils {

namespace {


double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::mutex g_instance_mutex;
std::shared_ptr<AppProfiler> g_instance;

const std::string FLUSH_OP = "flush_thread";
const std::string FLUSH_SOURCE = "profiler";

bool is_marker(const ProfilerRecord& r) { return r.op == FLUSH_OP && r.source == FLUSH_SOURCE; }

std::string record_text(const ProfilerRecord& r) {
  return fmt::format("({}, '{}', {}, '{}', '{}')", r.time_stamp, r.key, r.seconds, r.op, r.source);
}

}  // namespace

// ---- queue ----

struct ProfilerQueue::Cell {
  // Tells whose turn the cell is. For position p, the value p means free for the producer, p + 1
  // means filled for the consumer, and p + capacity means free for the next lap.
  std::atomic<size_t> sequence;
  ProfilerRecord data;
};

// Rounds the capacity up to a power of two, so that `pos & mask_` can stand in for a modulo:
// 100000 becomes 131072, and anything below 2 becomes 2.
ProfilerQueue::ProfilerQueue(size_t capacity) {
  size_t size = 2;
  while (size < capacity) size <<= 1;
  mask_ = size - 1;
  cells_ = new Cell[size];
  for (size_t i = 0; i < size; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

ProfilerQueue::~ProfilerQueue() { delete[] cells_; }

ProfilerQueue::PushResult ProfilerQueue::try_push(ProfilerRecord record) {
  if (closed_.load(std::memory_order_relaxed)) return PushResult::CLOSED;
  size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    size_t seq = cell.sequence.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      // Winning this exchange gives the producer sole ownership of the cell. Relaxed order is
      // enough because the release store of the sequence below is what publishes the data to the
      // consumer's acquire load.
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.data = std::move(record);
        cell.sequence.store(pos + 1, std::memory_order_release);
        return PushResult::OK;
      }
    } else if (diff < 0) {
      // The cell still belongs to the previous lap. With 4 cells, position 4 maps to cell 0, whose
      // sequence stays 1 until it is popped, so diff is -3.
      return PushResult::FULL;
    } else {
      // Another producer has already taken this position, so retry from the current one.
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<ProfilerRecord> ProfilerQueue::try_pop() {
  size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    size_t seq = cell.sequence.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        ProfilerRecord out = std::move(cell.data);
        // Hands the cell to the producer one lap ahead: with 4 cells, popping position 0 stores 4,
        // which is what the push at position 4 waits for.
        cell.sequence.store(pos + mask_ + 1, std::memory_order_release);
        return out;
      }
    } else if (diff < 0) {
      // Also reached when a producer has claimed the cell but not yet published it; records behind
      // it wait for a later pop.
      return std::nullopt;
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

// ---- instance ----

std::shared_ptr<AppProfiler> AppProfiler::get() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) g_instance = std::make_shared<AppProfiler>();
  return g_instance;
}

std::shared_ptr<AppProfiler> AppProfiler::install(std::shared_ptr<ProfilerQueue> queue, size_t limit) {
  std::shared_ptr<AppProfiler> old;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    old = g_instance;
  }
  // Runs without the instance lock, since it waits for threads and writes a full flush; get()
  // meanwhile keeps returning the old instance.
  if (old) old->join_queue();
  auto fresh = std::make_shared<AppProfiler>(std::move(queue), limit);
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  g_instance = fresh;
  return fresh;
}

// disabled_ tests the member queue_, which is declared and so initialised before it; the parameter
// is already moved from by then.
AppProfiler::AppProfiler(std::shared_ptr<ProfilerQueue> queue, size_t limit)
    : monotonic(steady_seconds), queue_(std::move(queue)), disabled_(!queue_), limit_(limit) {
  // Starts the wait for a timed full flush at construction rather than at the clock's zero.
  last_full_flush_ = monotonic();
}

// Joins the remaining threads, because destroying a joinable std::thread ends the process. Records
// still held are not logged here; join_queue does that.
AppProfiler::~AppProfiler() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (consumer_.joinable()) consumer_.join();
  std::lock_guard<std::mutex> lock(flush_threads_mutex_);
  for (auto& t : flush_threads_)
    if (t.thread.joinable()) t.thread.join();
}

std::string AppProfiler::get_default_key() {
  return fmt::format("{}_{}", ::getpid(), static_cast<long>(::syscall(SYS_gettid)));
}

double AppProfiler::get_average_time(double calls, double total) {
  // Written as a negation so that a NaN count gives 0 as well.
  if (!(calls > 0) || !std::isfinite(calls) || !std::isfinite(total)) return 0;
  return total / calls;
}

size_t AppProfiler::held() const {
  std::lock_guard<std::mutex> lock(aggr_mutex_);
  return held_;
}

void AppProfiler::log_time(double op_time, std::string_view op, std::string key, std::string_view source,
                           std::string_view logging_context, std::source_location where) {
  if (disabled_) return;
  try {
    ProfilerRecord record{monotonic(), key.empty() ? get_default_key() : std::move(key), op_time,
                          std::string(op), std::string(source)};
    if (Config::DEBUG && op_time > Config::DEBUG_STATS_FILTER_TIME) {
      std::string file = where.file_name() && *where.file_name()
                             ? std::filesystem::path(where.file_name()).filename().string()
                             : "x";
      std::string line = where.line() ? std::to_string(where.line()) : "x";
      profiler_log().debug("{}:{}:{}:{}:stats:{} took {:.6f} seconds", logging_context, file, line, source, op, op_time);
    }
    std::string text;
    // Pushes a copy, so the record is still intact for the warning when the queue is full.
    switch (queue_->try_push(record)) {
      case ProfilerQueue::PushResult::OK:
        break;
      case ProfilerQueue::PushResult::FULL:
        profiler_log().warning("queue is full, skip {}", record_text(record));
        break;
      case ProfilerQueue::PushResult::CLOSED:
        profiler_log().error("raised an error: {}", "queue is closed");
        break;
    }
  } catch (const std::exception& e) {
    profiler_log().error("caught unhandled exception: {}", e.what());
  } catch (...) {
    profiler_log().error("caught unhandled exception");
  }
}

// A disabled profiler is stored as null, which makes the destructor a no-op. Otherwise the raw
// pointer is kept, so the profiler must outlive the scope.
AppProfiler::TimeLog::TimeLog(AppProfiler* profiler, std::string context, std::string op_name, std::string source,
                              std::source_location where)
    : profiler_(profiler), where_(where) {
  if (!profiler_ || profiler_->disabled_) {
    profiler_ = nullptr;
    return;
  }
  context_ = std::move(context);
  op_ = std::move(op_name);
  source_ = std::move(source);
  // Read last, so storing the texts is not measured. It bypasses the replaceable `monotonic`,
  // which affects time stamps but not durations.
  start_ = steady_seconds();
}

AppProfiler::TimeLog::~TimeLog() {
  if (!profiler_) return;
  profiler_->log_time(steady_seconds() - start_, op_, {}, source_, context_, where_);
}

AppProfiler::TimeLog AppProfiler::time_log(std::string related_object, std::string op_name, std::string source,
                                           std::source_location where) {
  if (disabled_) return TimeLog(nullptr, {}, {}, {}, where);
  return TimeLog(this, std::move(related_object), std::move(op_name), std::move(source), where);
}

// Takes aggr_mutex_ itself, so a caller must not hold it. Keeping it over the whole drain
// preserves queue order within each key, which the milestone markers depend on.
void AppProfiler::aggr_time_loop() {
  if (disabled_) return;
  std::lock_guard<std::mutex> lock(aggr_mutex_);
  while (auto record = queue_->try_pop()) {
    auto [it, inserted] = aggregates_.try_emplace(record->key);
    // The map has no useful order, so this list remembers in which order keys first appeared.
    if (inserted) key_order_.push_back(record->key);
    it->second.push_back(std::move(*record));
    ++held_;
  }
}

// Without force, takes records up to and including the first marker, or all of them if there is
// none. With force, each marker ends one summary and the next stretch starts from zero. For
// records of 1 s and 3 s from one source, a marker and one more record, an unforced call logs 2
// calls, 4 seconds, average 2, returns 3 and leaves the last record. held_ is left to the caller.
size_t AppProfiler::log_key_stats(const std::string& key, bool force) {
  auto it = aggregates_.find(key);
  if (it == aggregates_.end() || it->second.empty()) return 0;
  auto& records = it->second;

  struct SourceTotal {
    std::string source;
    size_t calls = 0;
    double seconds = 0;
  };
  std::vector<SourceTotal> totals;
  double total = 0;
  std::optional<double> min_ts, max_ts;
  auto write_summary = [&] {
    for (const auto& s : totals)
      profiler_log().info("{}:{}:{} calls in {:.5f} seconds; avg {:.5f}", key, s.source, s.calls, s.seconds,
                  get_average_time(static_cast<double>(s.calls), s.seconds));
    profiler_log().info("{}:{}:{}:sum:{:.5f} seconds", min_ts ? fmt::format("{}", *min_ts) : "0",
                max_ts ? fmt::format("{}", *max_ts) : "0", key, total);
    totals.clear();
    total = 0;
    min_ts.reset();
    max_ts.reset();
  };

  size_t taken = 0;
  bool stopped = false;
  for (; taken < records.size() && !stopped;) {
    const ProfilerRecord& r = records[taken];
    ++taken;
    if (is_marker(r)) {
      if (force) {
        write_summary();
        continue;
      }
      stopped = true;
      break;
    }
    // Threads may share a key and stamp records before pushing them, so list order need not be
    // time order.
    min_ts = min_ts ? std::min(*min_ts, r.time_stamp) : r.time_stamp;
    max_ts = max_ts ? std::max(*max_ts, r.time_stamp) : r.time_stamp;
    total += r.seconds;
    auto s = std::find_if(totals.begin(), totals.end(), [&](const SourceTotal& t) { return t.source == r.source; });
    if (s == totals.end()) {
      totals.push_back({r.source});
      s = totals.end() - 1;
    }
    s->calls += 1;
    s->seconds += r.seconds;
    if (Config::DEBUG_DB && r.source == "db")
      profiler_log().info("{}:{}:{}:{}:{:.5f} seconds", key, r.time_stamp, r.source, r.op, r.seconds);
  }
  write_summary();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(taken));
  return taken;
}

// Force wins over a key and flushes everything; the record and time thresholds count only when no
// key is given. The record limit is exclusive: at 1000, the 1001st held record triggers the flush.
// A given slot is released on every path, including the disabled one and after an exception.
void AppProfiler::flush_stats(std::optional<std::string> key, bool force, std::optional<size_t> limit,
                              double max_flush_wait_time, std::counting_semaphore<FLUSH_SLOTS>* slot) {
  if (disabled_) {
    if (slot) slot->release();
    return;
  }
  try {
    // Must come before the lock below, as it locks the same non-recursive mutex.
    aggr_time_loop();
    std::lock_guard<std::mutex> lock(aggr_mutex_);
    size_t lim = limit.value_or(limit_);
    double now = monotonic();
    if (force || (!key && (held_ > lim || now - last_full_flush_ > max_flush_wait_time))) {
      last_full_flush_ = now;
      profiler_log().debug("queue size: {}", held_);
      // A full flush drops every record afterwards, so it summarises all of
      // them, past every milestone marker.
      for (const auto& k : key_order_) log_key_stats(k, true);
      profiler_log().debug("clear aggregated stats");
      aggregates_.clear();
      key_order_.clear();
      held_ = 0;
    } else if (key) {
      profiler_log().info("gather time for {}", *key);
      size_t taken = log_key_stats(*key, false);
      // The clamp keeps the unsigned count from wrapping below zero.
      held_ -= std::min(held_, taken);
      auto it = aggregates_.find(*key);
      if (it != aggregates_.end() && it->second.empty()) {
        // Dropping emptied keys keeps the entries of finished threads from piling up.
        aggregates_.erase(it);
        std::erase(key_order_, *key);
      }
    }
  } catch (const std::exception& e) {
    profiler_log().error("caught unhandled exception: {}", e.what());
  } catch (...) {
    profiler_log().error("caught unhandled exception");
  }
  if (slot) slot->release();
}

void AppProfiler::flush_thread_stats(std::string_view logging_context) {
  if (disabled_) return;
  // Computed here because the flush thread has a different thread id and would look up the wrong
  // key.
  std::string key = get_default_key();
  // The marker is queued before the flush thread starts, so that thread's drain finds it behind
  // the caller's earlier records.
  log_time(0, FLUSH_OP, key, FLUSH_SOURCE, logging_context);
  // Waits at most 100 ms for one of the ten slots. On failure the records stay queued for a later
  // flush.
  if (!slots_.try_acquire_for(std::chrono::milliseconds(100))) {
    profiler_log().warning("failed to acquire a free slot");
    return;
  }
  std::lock_guard<std::mutex> lock(flush_threads_mutex_);
  // Reap finished flush threads so the list stays short.
  std::erase_if(flush_threads_, [](FlushThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    flush_threads_.push_back({std::thread([this, key, done] {
                                flush_stats(key, false, std::nullopt, 300, &slots_);
                                done->store(true);
                              }),
                              done});
  } catch (const std::exception& e) {
    // No thread took over the slot, so it is given back here.
    slots_.release();
    profiler_log().error("caught unhandled exception: {}", e.what());
  }
}

void AppProfiler::queue_consumer(int avg_thead_count) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      if (stop_) return;
    }
    // Uses a higher limit than a plain flush: 1000 records times 4 threads, so more than 4000
    // held.
    flush_stats(std::nullopt, false, limit_ * static_cast<size_t>(avg_thead_count));
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // The predicate, read under stop_mutex_, ends the pause early on a stop and ignores spurious
    // wakeups.
    stop_cv_.wait_for(lock, std::chrono::duration<double>(consumer_pause_seconds), [this] { return stop_; });
    if (stop_) return;
  }
}

void AppProfiler::start_queue_consumer() {
  if (disabled_) return;
  std::lock_guard<std::mutex> lock(consumer_mutex_);
  if (consumer_.joinable()) return;
  {
    std::lock_guard<std::mutex> stop_lock(stop_mutex_);
    // Cleared before the thread starts, or the loop would return at its first test after an
    // earlier stop.
    stop_ = false;
  }
  consumer_ = std::thread([this] { queue_consumer(); });
}

void AppProfiler::join_queue() {
  if (disabled_) return;
  {
    // Released before the joins, since the consumer needs this mutex to see the stop.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(consumer_mutex_);
    if (consumer_.joinable()) consumer_.join();
  }
  {
    std::lock_guard<std::mutex> lock(flush_threads_mutex_);
    for (auto& t : flush_threads_) t.thread.join();
    flush_threads_.clear();
  }
  // With both kinds of threads joined, this forced flush drains the queue and empties the
  // aggregates.
  flush_stats(std::nullopt, true);
  profiler_log().info("Close profiler queue");
  queue_->close();
  profiler_log().info("Profiler queue closed");
}

}  // namespace tsg::utils
