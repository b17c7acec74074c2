/*
 * Turns an environment variable into a time scale; text that stod rejects throws and ends, like
 * zero, in scale 1.
 */
#include "platform/time_source.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace tsg {

TimeSource TimeSource::from_environment() {
  const char* text = std::getenv("TSG_TEST_TIME_SCALE");
  if (!text || !*text) return TimeSource();
  try {
    double scale = std::stod(text);
    if (scale > 0) return TimeSource(scale);
  } catch (const std::exception&) {
  }
  return TimeSource();
}

}  // namespace tsg
