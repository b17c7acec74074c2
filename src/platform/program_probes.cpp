/*
 * Looks up outside programs by name: the ffmpeg and exiftool probes pass a fixed name to one
 * shared lookup, which logs an error only when that fails.
 */
#include "platform/program_probes.h"

#include "core/colors.h"
#include "core/logging/logging.h"
#include "platform/outside_program.h"

namespace tsg::utils {

namespace {
}  // namespace

bool can_run_util(const std::string& util, bool silent) {
  if (find_executable(util)) return true;
  if (!silent) transcoding_log().error("{}", color_string(util + " is missing.", {colors::RED}));
  return false;
}

bool can_run_ffmpeg(bool silent) { return can_run_util("ffmpeg", silent); }

bool can_run_exiftool(bool silent) { return can_run_util("exiftool", silent); }

}  // namespace tsg::utils
