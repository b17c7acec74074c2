// The time scale of the supervisor's long pauses and of the agents' waits
// that must end before them: 1 in production; the test harness lowers it with
// the hidden environment variable TSG_TEST_TIME_SCALE (e.g. 0.01: one second
// lasts 10 ms).
#pragma once

namespace tsg {

// Scale of the supervisor's pauses: 1 in production.
class TimeSource {
 public:
  explicit TimeSource(double scale = 1.0) : scale_(scale > 0 ? scale : 1.0) {}
  // The scale of TSG_TEST_TIME_SCALE (a positive number), else 1.
  static TimeSource from_environment();
  double scale() const { return scale_; }
  // Real seconds of `seconds` supervisor seconds.
  double scaled(double seconds) const { return seconds * scale_; }

 private:
  double scale_;
};

}  // namespace tsg
