/*
 * Waits with poll() and then reads, in one loop on the calling thread, so that silence is noticed
 * without a second thread or a timer. The state between passes is one local time stamp, which
 * moves only when a read gave bytes.
 */
#include "platform/child_output.h"

#include "core/text.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tsg::utils {

ChildOutputEnd follow_child_output(int fd, const ChildOutputFollow& follow,
                                   const std::function<bool(const char* data, std::size_t size)>& on_chunk) {
  auto now = [&] { return follow.clock ? follow.clock() : monotonic_seconds(); };
  double last_output = now();
  char buffer[CHILD_OUTPUT_CHUNK];
  while (true) {
    const double waited = now() - last_output;
    if (waited >= follow.idle_limit_seconds) return ChildOutputEnd::idle;
    // The added 1 ms makes up for the cast to whole milliseconds: with 0.4 ms left, the bare value
    // would become a wait of 0 and the loop would spin; 1.4 waits 1 ms.
    const double rest_ms = std::min((follow.idle_limit_seconds - waited) * 1000.0 + 1,
                                    static_cast<double>(follow.longest_wait_ms));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(rest_ms));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ChildOutputEnd::failed;
    }
    if (r == 0) continue;
    // Also reached when poll() reports a hang-up or an error without data: read() then tells
    // which, by 0 or by errno.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ChildOutputEnd::failed;
    }
    if (n == 0) return ChildOutputEnd::end_of_output;
    last_output = now();
    if (!on_chunk(buffer, static_cast<std::size_t>(n))) return ChildOutputEnd::stopped;
  }
}

}  // namespace tsg::utils
