// Whether an outside program is installed: the probes the transcoders and the
// metadata readers ask before they run one. Each looks the name up on the
// search path of this process, every time it is called (nothing is cached
// here). A missing program logs the error "<name> is missing." (in red when
// colours are on) unless `silent`. Thread-safe.
#pragma once

#include <string>

namespace tsg::utils {

// True when an executable named `util` is on the search path.
bool can_run_util(const std::string& util, bool silent = false);
bool can_run_ffmpeg(bool silent = false);     // "ffmpeg"
bool can_run_exiftool(bool silent = false);   // "exiftool"

}  // namespace tsg::utils
