/*
 * Carries pokes between threads and processes as one-byte datagrams. A channel binds a socket to
 * an address made from the process-wide scope and its topic, and wake() builds the same address to
 * send to it. The scope must be set before a channel is constructed, since the address is not
 * computed again later. Without a bound socket, wait() falls back to sleeping in slices.
 */
#include "platform/wake_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tsg::utils {

namespace {

std::mutex& wake_scope_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold wake_scope_mutex() while they use this reference.
std::string& wake_scope_value() {
  static std::string scope;
  return scope;
}

std::string wake_scope_copy() {
  std::lock_guard<std::mutex> lock(wake_scope_mutex());
  return wake_scope_value();
}

#ifdef __linux__
// The abstract socket address of a topic; false when the scope is not set or
// the name does not fit.
bool wake_address(const std::string& topic, sockaddr_un& addr, socklen_t& length) {
  const std::string scope = wake_scope_copy();
  if (scope.empty() || topic.empty()) return false;
  const std::string name = "tsg-wake/" + scope + "/" + topic;
  // The extra byte is the leading NUL that marks an abstract address.
  if (name.size() + 1 > sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Each byte within the length belongs to an abstract name, so the unused tail is left out. Scope
  // "s1" and topic "jobs" give a 16-byte name, plus 1 for the NUL.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}
#endif

}  // namespace

void set_wake_scope(const std::string& storage_id) {
  std::lock_guard<std::mutex> lock(wake_scope_mutex());
  wake_scope_value() = storage_id;
}

std::string wake_scope() { return wake_scope_copy(); }

void wake(const std::string& topic) {
#ifdef __linux__
  sockaddr_un addr{};
  socklen_t length = 0;
  if (!wake_address(topic, addr, length)) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const char byte = 1;
  // Nobody listening (ECONNREFUSED) or a full queue (EAGAIN): the waiter
  // wakes by its time-out, or is woken already.
  (void)::sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
  ::close(fd);
#else
  (void)topic;
#endif
}

WakeChannel::WakeChannel(const std::string& topic) {
#ifdef __linux__
  sockaddr_un addr{};
  socklen_t length = 0;
  if (!wake_address(topic, addr, length)) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // Fails when another socket holds the name; fd_ then stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
#else
  (void)topic;
#endif
}

WakeChannel::~WakeChannel() {
#ifdef __linux__
  if (fd_ >= 0) ::close(fd_);
#endif
}

bool WakeChannel::wait(double seconds, const std::function<bool()>& stop) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (stop && stop()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    // Tested before polling, so a wait of 0 seconds returns false even if a poke is queued.
    if (left <= 0) return false;
    // Short slices let `stop` be asked again: 250 ms runs as about 100, 100 and 50.
    const int slice = static_cast<int>(std::min<long long>(left, 100));
#ifdef __linux__
    if (fd_ >= 0) {
      pollfd p{};
      p.fd = fd_;
      p.events = POLLIN;
      const int rc = ::poll(&p, 1, slice);
      if (rc > 0 && (p.revents & POLLIN)) {
        char buffer[16];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        return true;
      }
      // An empty slice or an interrupted poll goes round again; the fixed deadline still ends the
      // wait.
      continue;
    }
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

}  // namespace tsg::utils
