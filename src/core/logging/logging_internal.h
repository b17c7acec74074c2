// Helpers shared by the logging units (logging*.cpp); not for other modules.
#pragma once

#include <ctime>
#include <string>

namespace tsg::logging::detail {

// `secs` in local time with an strftime format.
std::string local_strftime(std::time_t secs, const char* format);

// "True" / "False", as the settings and scan trace lines spell them.
inline std::string py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace tsg::logging::detail
