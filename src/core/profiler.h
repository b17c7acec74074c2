// Per-process timing statistics (`AppProfiler`).
//
// Timing points (`log_time`, `time_log`) put a record into a bounded lock-free
// queue and return; a consumer thread and short flush threads drain it and log
// per-thread summaries under the logger "profiler". Without a queue the
// profiler is disabled and every call returns at its first test.
//
// One instance per process: `AppProfiler::get()` returns the current one (a
// disabled one when none was installed); `AppProfiler::install(queue)` replaces
// it, closing the old one with `join_queue` first. Instances are shared_ptrs so
// that a replaced instance stays valid for holders that kept it.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tsg::utils {

struct ProfilerRecord {
  double time_stamp = 0;  // monotonic seconds
  std::string key;
  double seconds = 0;
  std::string op;
  std::string source;
};

// Bounded multi-producer multi-consumer queue; `try_push` and `try_pop` never
// block. A closed queue refuses pushes.
class ProfilerQueue {
 public:
  explicit ProfilerQueue(size_t capacity = 100000);
  ~ProfilerQueue();
  ProfilerQueue(const ProfilerQueue&) = delete;
  ProfilerQueue& operator=(const ProfilerQueue&) = delete;

  enum class PushResult { OK, FULL, CLOSED };
  PushResult try_push(ProfilerRecord record);
  std::optional<ProfilerRecord> try_pop();
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  struct Cell;
  size_t mask_;
  Cell* cells_;
  alignas(64) std::atomic<size_t> enqueue_pos_{0};
  alignas(64) std::atomic<size_t> dequeue_pos_{0};
  std::atomic<bool> closed_{false};
};

class AppProfiler : public std::enable_shared_from_this<AppProfiler> {
 public:
  static constexpr size_t FLUSH_SLOTS = 10;

  // The current instance; creates a disabled one when none exists.
  static std::shared_ptr<AppProfiler> get();
  // Replaces the current instance with one fed by `queue` (absent: disabled).
  static std::shared_ptr<AppProfiler> install(std::shared_ptr<ProfilerQueue> queue, size_t limit = 1000);

  explicit AppProfiler(std::shared_ptr<ProfilerQueue> queue = nullptr, size_t limit = 1000);
  ~AppProfiler();
  AppProfiler(const AppProfiler&) = delete;
  AppProfiler& operator=(const AppProfiler&) = delete;

  bool disabled() const { return disabled_; }

  // Queues one record; never throws, never blocks.
  void log_time(double op_time, std::string_view op = "default", std::string key = {},
                std::string_view source = "unknown", std::string_view logging_context = {},
                std::source_location where = std::source_location::current());

  // Scope that measures its lifetime and queues it with `log_time`, also when
  // the body throws. `context` is the logging context (a table name, or the
  // text form of the related object).
  class TimeLog {
   public:
    TimeLog(AppProfiler* profiler, std::string context, std::string op_name, std::string source,
            std::source_location where);
    ~TimeLog();
    TimeLog(const TimeLog&) = delete;
    TimeLog& operator=(const TimeLog&) = delete;

   private:
    AppProfiler* profiler_;
    double start_ = 0;
    std::string context_, op_, source_;
    std::source_location where_;
  };
  [[nodiscard]] TimeLog time_log(std::string related_object, std::string op_name, std::string source,
                                 std::source_location where = std::source_location::current());

  // Milestone of the calling thread: summarises its records up to now in a
  // flush thread.
  void flush_thread_stats(std::string_view logging_context = {});
  void start_queue_consumer();
  void join_queue();

  // `key` absent: full flush when forced, over `limit` records held, or
  // `max_flush_wait_time` seconds since the last full flush. `slot` (may be
  // null) is released at the end.
  void flush_stats(std::optional<std::string> key = std::nullopt, bool force = false,
                   std::optional<size_t> limit = std::nullopt, double max_flush_wait_time = 300,
                   std::counting_semaphore<FLUSH_SLOTS>* slot = nullptr);
  void aggr_time_loop();
  // Summarises one key's records; returns how many were taken (marker included).
  // The caller holds the aggregate lock (the public flushes take it).
  size_t log_key_stats(const std::string& key, bool force);
  void queue_consumer(int avg_thead_count = 4);

  static std::string get_default_key();
  static double get_average_time(double calls, double total);

  // Test seams: the monotonic clock (seconds) and the consumer's pause.
  std::function<double()> monotonic;
  double consumer_pause_seconds = 2.0;

  // Number of records held in the aggregates.
  size_t held() const;

 private:
  std::shared_ptr<ProfilerQueue> queue_;
  bool disabled_;
  size_t limit_;
  mutable std::mutex aggr_mutex_;
  std::mutex consumer_mutex_;
  std::thread consumer_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::counting_semaphore<FLUSH_SLOTS> slots_{FLUSH_SLOTS};
  std::mutex flush_threads_mutex_;
  struct FlushThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<FlushThread> flush_threads_;
  std::unordered_map<std::string, std::vector<ProfilerRecord>> aggregates_;
  std::vector<std::string> key_order_;
  size_t held_ = 0;
  double last_full_flush_ = 0;
};

}  // namespace tsg::utils
