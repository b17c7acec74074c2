// Reading what a running child (an outside program or pipeline) writes to
// the pipe this process holds the read end of, with a time-out on silence.
//
// follow_child_output(fd, follow, on_chunk) loops, on the calling thread:
//   - reads `follow.clock`; once `follow.idle_limit_seconds` have passed since
//     the call (whose first clock reading starts the count) or since the last
//     chunk read, it returns ChildOutputEnd::idle (the child is left running:
//     killing it is the caller's part);
//   - waits for output with poll(), at most the rest of the idle limit plus
//     1 ms and never more than `follow.longest_wait_ms`; a poll that times out
//     starts the loop again;
//   - reads at most CHILD_OUTPUT_CHUNK bytes, reads the clock again (the time
//     of the last output) and hands the bytes to `on_chunk` as they came (no
//     line splitting: a partial line stays the caller's to keep). `on_chunk`
//     returning false ends the loop with ChildOutputEnd::stopped.
// A poll() or read() interrupted by a signal (EINTR), and a read() that finds
// nothing (EAGAIN), start the loop again, clock reading included. read()
// giving 0 (every writer closed the pipe) returns ChildOutputEnd::end_of_output;
// any other poll() or read() error returns ChildOutputEnd::failed.
//
// The clock is read once at the call, once per pass and once per chunk read
// (before `on_chunk`), and nowhere else: a test clock that moves at each
// reading sees the readings in that order.
// An exception of `on_chunk` leaves the loop as it is thrown. The descriptor
// stays the caller's (never closed here). Any thread may call it, one thread
// per descriptor; it blocks that thread until it returns.
#pragma once

#include <cstddef>
#include <functional>

namespace tsg::utils {

// The largest chunk one read() takes.
inline constexpr std::size_t CHILD_OUTPUT_CHUNK = 8192;

// Why follow_child_output returned.
enum class ChildOutputEnd {
  end_of_output,  // read() gave 0
  idle,           // nothing came for the idle limit
  stopped,        // on_chunk returned false
  failed,         // poll() or read() failed (not EINTR or EAGAIN)
};

struct ChildOutputFollow {
  // Seconds without output after which the loop returns `idle`.
  double idle_limit_seconds = 0;
  // The longest single poll() wait, in milliseconds.
  int longest_wait_ms = 1000;
  // Monotonic seconds (unset: the steady clock).
  std::function<double()> clock;
};

ChildOutputEnd follow_child_output(int fd, const ChildOutputFollow& follow,
                                   const std::function<bool(const char* data, std::size_t size)>& on_chunk);

}  // namespace tsg::utils
