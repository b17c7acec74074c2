// GoogleCloudParallelUpload in worker processes.
//
// The parent and its upload workers share three descriptors:
// - the components queue and the results queue: each a
//   socketpair(AF_UNIX, SOCK_SEQPACKET), one JSON text per message. Every
//   worker holds the same take end of the components queue; a message is
//   read whole by exactly one of them. The parent holds the take end of the
//   results queue, the workers its put end. The parent closes its copies of
//   the workers' ends once they are started, so that a put fails (EPIPE) and
//   a take sees the end of the queue when no worker is left.
// - the abort event: an eventfd that nobody reads. Writing to it sets the
//   event for good; it is set while the descriptor polls readable.
//
// A component message is {"file_key", "asset_id", "file_id", "file_path",
// "chunk_size", "component", "temporary_file", "sleep_time"}; a result is the
// uploaded component itself (its "number", "key", "generation" and URLs). An
// empty message is "{}": on the components queue it sends one worker home,
// on the results queue it is a component that was not uploaded. Messages hold
// signed URLs: they are never logged, a component is named by
// gcs_component_name().
#include "storage/backends/gcs.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"
#include "storage/job_handler.h"

namespace tsg::remote_storage {

namespace gcs_workers_detail {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Largest message taken off a queue (a component message is about 1 KiB).
constexpr size_t MAX_MESSAGE_SIZE = 256 * 1024;
// How long a worker waits for the components queue at a time, between its
// looks at the signals.
constexpr double WORKER_POLL_SECONDS = 1;
constexpr double WORKER_STOP_SECONDS = 5;
const std::string EMPTY_MESSAGE = "{}";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int poll_milliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

Clock::time_point deadline_in(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, seconds)));
}

bool event_is_set(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void set_event(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

enum class Take { MESSAGE, TIMEOUT, CLOSED, ABORTED };

// Receives one waiting message; false when none is there (or on EOF, with
// `closed` set).
bool receive_now(int fd, std::string& out, bool& closed) {
  std::string buffer(MAX_MESSAGE_SIZE, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer.resize(static_cast<size_t>(n));
      out = std::move(buffer);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }
}

// Takes one message off `fd` within `seconds`; the abort event ends the wait.
Take take_message(int fd, int abort_fd, double seconds, std::string& out) {
  const auto deadline = deadline_in(seconds);
  for (;;) {
    if (event_is_set(abort_fd)) return Take::ABORTED;
    pollfd p[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    const int ready = ::poll(p, abort_fd >= 0 ? 2 : 1, poll_milliseconds(deadline));
    if (ready < 0 && errno != EINTR) return Take::CLOSED;
    if (ready > 0 && (p[1].revents & POLLIN)) return Take::ABORTED;
    if (ready > 0 && p[0].revents) {
      bool closed = false;
      if (receive_now(fd, out, closed)) return Take::MESSAGE;
      if (closed) return Take::CLOSED;
    }
    if (Clock::now() >= deadline) return Take::TIMEOUT;
  }
}

// Puts `text` on `fd` within `seconds`; false with `error` set (ETIMEDOUT
// for a queue that stayed full) when it could not.
bool put_message(int fd, const std::string& text, double seconds, int& error) {
  const auto deadline = deadline_in(seconds);
  for (;;) {
    if (::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      error = errno;
      return false;
    }
    if (Clock::now() >= deadline) {
      error = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, poll_milliseconds(deadline));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Paging stops: the components queue takes no more.
struct StopPaging {};

const bool worker_entry_registered = utils::register_child_entry(GCS_UPLOAD_WORKER_ENTRY, upload_component_worker);

}  // namespace gcs_workers_detail

using namespace gcs_workers_detail;

// The queues, the abort event and the worker processes of one run_mp; at its
// end the workers still alive are stopped and the descriptors closed.
struct GcsWorkerPool {
  int components_put = -1;   // parent
  int components_take = -1;  // workers
  int results_put = -1;      // workers
  int results_take = -1;     // parent
  int abort_fd = -1;
  std::vector<std::shared_ptr<utils::CustomProcess>> workers;

  GcsWorkerPool() {
    int components[2] = {-1, -1}, results[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, components) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, results) != 0 ||
        (abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
      const int err = errno;
      for (int fd : {components[0], components[1], results[0], results[1]})
        if (fd >= 0) ::close(fd);
      throw RemoteStorageUploadFailed(fmt::format("Cannot create the upload worker queues: {}", std::strerror(err)));
    }
    components_put = components[0];
    components_take = components[1];
    results_take = results[0];
    results_put = results[1];
  }
  ~GcsWorkerPool() {
    for (auto& w : workers) {
      if (!w->is_alive()) continue;
      remote_storage_log().info("Terminate worker process: {}", w->name());
      w->stop(WORKER_STOP_SECONDS);
    }
    close_worker_ends();
    close_fd(components_put);
    close_fd(results_take);
    close_fd(abort_fd);
  }
  GcsWorkerPool(const GcsWorkerPool&) = delete;
  GcsWorkerPool& operator=(const GcsWorkerPool&) = delete;

  void close_worker_ends() {
    close_fd(components_take);
    close_fd(results_put);
  }
  void stop_all() {
    for (auto& w : workers)
      if (w->is_alive()) w->stop(WORKER_STOP_SECONDS);
  }
  // Forgets the workers that have ended; true while one lives.
  bool drop_ended() {
    workers.erase(std::remove_if(workers.begin(), workers.end(), [](const auto& w) { return !w->is_alive(); }),
                  workers.end());
    return !workers.empty();
  }
  std::string names() const {
    std::string out;
    for (const auto& w : workers) out += (out.empty() ? "" : ", ") + w->name();
    return out;
  }
};

void GoogleCloudParallelUpload::run_mp(double timeout_without_result) {
  if (!options.config) {
    remote_storage_log().warning("No configuration for upload workers, upload on threads");
    run();
    return;
  }
  abort_upload_ = false;
  remote_storage_log().info("Chunks number: {}, chunk_size: {}", chunks_num, chunk_size);
  GcsWorkerPool pool;
  const int abort_fd = pool.abort_fd;
  mp_aborted_ = [abort_fd] { return event_is_set(abort_fd); };
  struct ResetAborted {
    std::function<bool()>& aborted;
    ~ResetAborted() { aborted = nullptr; }
  } reset_aborted{mp_aborted_};

  // ---- the workers ----
  const long long wanted = std::max(1LL, std::min<long long>(max_workers, (chunks_num + 1) / 2));
  const json start_data = {{"config", options.config->to_json()},
                           {"db_location", db.location().value_or("")},
                           {"timeout", Config::TIMEOUT}};
  for (long long i = 0; i < wanted; ++i) {
    std::shared_ptr<utils::CustomProcess> worker;
    try {
      worker = utils::CustomProcess::create(GCS_UPLOAD_WORKER_ENTRY, start_data, fmt::format("gcs_upload_worker_{}", i));
      if (options.log_queue_fd >= 0) worker->inherit_fd("log_queue_fd", options.log_queue_fd);
      worker->inherit_fd("components_fd", pool.components_take);
      worker->inherit_fd("results_fd", pool.results_put);
      worker->inherit_fd("abort_fd", pool.abort_fd);
      worker->set_daemon(true);
      worker->start();
      pool.workers.push_back(worker);
    } catch (const std::exception& e) {
      remote_storage_log().error("Failed to start new worker: {}", e.what());
      if (worker && worker->started()) worker->stop(WORKER_STOP_SECONDS);
    }
  }
  pool.close_worker_ends();
  if (pool.workers.empty()) throw RemoteStorageUploadFailed("Failed to spawn any upload workers");
  remote_storage_log().info("Upload worker subprocesses: {}", pool.names());

  // ---- results: one slot per component ----
  std::vector<std::optional<json>> slots(static_cast<size_t>(chunks_num));
  long long filled = 0;
  auto last_result = Clock::now();
  const auto store_result = [&](const std::string& text) {
    last_result = Clock::now();
    json result = json::parse(text, nullptr, false);
    if (!result.is_object() || result.empty()) return;
    const auto number = result.find("number");
    const long long n = number != result.end() && number->is_number_integer() ? number->get<long long>() : 0;
    if (n < 1 || n > chunks_num) {
      remote_storage_log().warning("Result of an unknown component {}", gcs_component_name(result));
      return;
    }
    auto& slot = slots[static_cast<size_t>(n - 1)];
    if (slot) return;
    slot = std::move(result);
    ++filled;
    if (job_) job_->update_progress(1);
  };

  // ---- the components queue; results are taken in the meantime ----
  // False when the message could not go: the abort event, a queue that
  // stayed full, or no worker left to read it.
  const auto put_component = [&](const std::string& text) -> bool {
    const auto deadline = deadline_in(static_cast<double>(Config::TIMEOUT));
    for (;;) {
      if (event_is_set(abort_fd)) return false;
      pollfd p[3] = {{pool.components_put, POLLOUT, 0}, {pool.results_take, POLLIN, 0}, {abort_fd, POLLIN, 0}};
      const int ready = ::poll(p, 3, poll_milliseconds(deadline));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && (p[1].revents & POLLIN)) {
        std::string result;
        bool closed = false;
        while (receive_now(pool.results_take, result, closed)) store_result(result);
      }
      if (ready > 0 && (p[2].revents & POLLIN)) return false;
      if (ready > 0 && p[0].revents) {
        int error = 0;
        if (put_message(pool.components_put, text, 0, error)) return true;
        if (error != ETIMEDOUT) {
          remote_storage_log().warning("Component queue is closed: {}", std::strerror(error));
          return false;
        }
      }
      if (Clock::now() >= deadline) {
        remote_storage_log().error("Component queue is full");
        return false;
      }
    }
  };
  std::exception_ptr paging_error;
  try {
    page_components([&](json component) {
      const json message = {{"file_key", options.file_key},
                            {"asset_id", options.asset_id},
                            {"file_id", options.file_id},
                            {"file_path", options.file_path},
                            {"chunk_size", chunk_size},
                            {"component", std::move(component)},
                            {"temporary_file", options.temporary_file},
                            {"sleep_time", sleep_time}};
      if (!put_component(message.dump())) throw StopPaging{};
    });
    for (size_t i = 0; i < pool.workers.size(); ++i)
      if (!put_component(EMPTY_MESSAGE)) break;
  } catch (const StopPaging&) {
  } catch (...) {
    paging_error = std::current_exception();
  }
  if (paging_error && !event_is_set(abort_fd)) {
    // No component descriptions: the workers are sent home and the error is
    // the upload's.
    set_event(abort_fd);
    pool.stop_all();
    if (job_) job_->set_status("FAILED");
    cleanup(true);
    std::rethrow_exception(paging_error);
  }

  // ---- collection ----
  while (filled < chunks_num && !event_is_set(abort_fd)) {
    std::string text;
    const Take took = take_message(pool.results_take, abort_fd, result_wait_seconds, text);
    if (took == Take::MESSAGE) {
      store_result(text);
      continue;
    }
    if (took == Take::ABORTED) break;
    if (took == Take::CLOSED) {
      // Every worker has let go of the queue: they are ending.
      for (auto& w : pool.workers) w->join(1.0);
    }
    if (seconds_since(last_result) > timeout_without_result) {
      remote_storage_log().warning("Upload is very slow or stuck");
      if (job_) job_->set_error_message("Upload is very slow or stuck");
    }
    if (!pool.drop_ended()) {
      remote_storage_log().info("All workers exited");
      break;
    }
  }

  if (event_is_set(abort_fd)) {
    if (job_) job_->set_status("FAILED");
    pool.stop_all();
    fail_aborted();
  }
  if (filled < chunks_num) {
    const std::string message =
        fmt::format("Composite upload of {} failed: {} of {} components uploaded when every upload worker had ended",
                    options.file_key, filled, chunks_num);
    remote_storage_log().error("{}", message);
    if (job_) job_->set_status("FAILED", message);
    cleanup(true);
    throw RemoteStorageUploadFailed(message);
  }
  uploaded_components.clear();
  for (auto& slot : slots) uploaded_components.push_back(std::move(*slot));
  finish();
}

// ---- the worker process ----------------------------------------------------

int upload_component_worker(const nlohmann::json& start_data) {
  utils::SignalHandler signals(fmt::format("gcs_upload_{}", ::getpid()));
  // Logging: the child runner has set it up on the start data's
  // "log_queue_fd" for the whole run of this process.
  const Config config = Config::from_json(start_data.at("config"));
  const int components_fd = start_data.at("components_fd").get<int>();
  const int results_fd = start_data.at("results_fd").get<int>();
  const int abort_fd = start_data.at("abort_fd").get<int>();
  const double timeout = start_data.value("timeout", static_cast<double>(Config::TIMEOUT));
  const std::string db_location = start_data.value("db_location", "");
  if (!db_location.empty())
    init_database(db, db_location);
  else
    remote_storage_log().warning("No main database location: component rows cannot be recorded");
  std::string tarnel_url = config.tarnel_url;
  while (!tarnel_url.empty() && tarnel_url.back() == '/') tarnel_url.pop_back();
  TarnelAPI tarnel_api(config.app_id, tarnel_url, config.auth_token);
  const double retry_timeout = config.upload_retry_timeout > 0 ? static_cast<double>(config.upload_retry_timeout)
                                                               : static_cast<double>(Config::UPLOAD_RETRY_TIMEOUT);

  struct Running {
    std::string name;
    std::future<std::optional<json>> result;
  };
  std::vector<Running> running;
  bool results_closed = false;
  // Waits for the running uploads and puts their results; false once the
  // results queue takes no more.
  const auto send_results = [&]() {
    for (auto& r : running) {
      std::string text = EMPTY_MESSAGE;
      try {
        if (auto component = r.result.get()) text = component->dump();
      } catch (const std::exception& e) {
        remote_storage_log().error("Failed to upload component {}: {}", r.name, utils::mask_secrets_text(e.what()));
      }
      if (results_closed) continue;
      int error = 0;
      if (!put_message(results_fd, text, timeout, error)) {
        if (error == ETIMEDOUT)
          remote_storage_log().error("Result queue is full");
        else
          remote_storage_log().error("Result queue is closed: {}", std::strerror(error));
        results_closed = true;
      }
    }
    running.clear();
    return !results_closed;
  };

  auto deadline = deadline_in(timeout);
  while (!results_closed) {
    if (event_is_set(abort_fd)) {
      remote_storage_log().info("Upload canceled, exit upload worker");
      break;
    }
    if (signals.interrupted()) {
      remote_storage_log().info("Interrupted, exit upload worker");
      break;
    }
    std::string text;
    const double wait = std::min(WORKER_POLL_SECONDS, std::max(0.0, std::chrono::duration<double>(
                                                                         deadline - Clock::now()).count()));
    const Take took = take_message(components_fd, abort_fd, wait, text);
    if (took == Take::ABORTED) continue;  // said above
    if (took == Take::CLOSED) {
      remote_storage_log().info("Component queue closed, exit upload worker");
      break;
    }
    if (took == Take::TIMEOUT) {
      if (Clock::now() < deadline) continue;
      remote_storage_log().info("No more components to upload (timeout)");
      break;
    }
    deadline = deadline_in(timeout);
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || message.empty()) {
      remote_storage_log().info("Empty message, exit upload worker");
      break;
    }
    ComponentUploadContext ctx;
    ctx.file_key = utils::string_field(message, "file_key");
    ctx.file_path = utils::string_field(message, "file_path");
    ctx.asset_id = utils::string_field(message, "asset_id");
    ctx.file_id = utils::string_field(message, "file_id");
    ctx.chunk_size = message.value("chunk_size", 0LL);
    ctx.temporary_file = message.value("temporary_file", false);
    ctx.sleep_time = message.value("sleep_time", 0.1);
    ctx.retry_timeout = retry_timeout;
    ctx.tarnel_api = &tarnel_api;
    ctx.aborted = [abort_fd] { return event_is_set(abort_fd); };
    ctx.set_abort = [abort_fd] { set_event(abort_fd); };
    json component = message.value("component", json::object());
    std::string name = gcs_component_name(component);
    running.push_back({std::move(name), std::async(std::launch::async, [ctx = std::move(ctx),
                                                                        component = std::move(component)]() mutable {
                         return upload_component_with_retries(ctx, std::move(component));
                       })});
    if (static_cast<int>(running.size()) >= GoogleCloudParallelUpload::THREADS_PER_WORKER) send_results();
  }
  send_results();
  return 0;
}

}  // namespace tsg::remote_storage
