// Children that send one JSON answer back over a pipe (ResultChild).
#include "media/media_info_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace tsg::utils {

ResultChild::ResultChild(const std::string& target, nlohmann::json start_data, const std::string& name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_fd_ = fds[0];
  try {
    process_ = CustomProcess::create(target, std::move(start_data), name);
    process_->set_daemon(true);
    process_->inherit_fd("result_fd", fds[1]);
    process_->start();
  } catch (...) {
    ::close(fds[1]);
    ::close(read_fd_);
    read_fd_ = -1;
    throw;
  }
  // Only the child holds the write end now: its close or its end ends the pipe.
  ::close(fds[1]);
}

ResultChild::~ResultChild() {
  close();
  if (process_ && process_->started() && process_->is_alive()) process_->stop(1, 10);
}

void ResultChild::close() {
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
}

bool ResultChild::wait(double seconds) {
  if (ended_ || read_fd_ < 0) return ended_;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p {};
    p.fd = read_fd_;
    p.events = POLLIN;
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;  // time used up (or a poll error: treated as no news)
    ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // End of the pipe (or a read error): whatever arrived is the answer.
    ended_ = true;
    auto doc = nlohmann::json::parse(buffer_, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
      answer_ = std::move(doc);
      text_ = std::move(buffer_);
    }
    buffer_.clear();
    close();
    return true;
  }
}

bool send_child_result_text(int fd, const std::string& text) {
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

bool send_child_result(int fd, const nlohmann::json& answer) { return send_child_result_text(fd, answer.dump()); }

}  // namespace tsg::utils
