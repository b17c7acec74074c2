// The StorNext checksum source: the file facts that StorNext web services keep
// for one file (its stored checksums and where its copies lie).
//
// get_stornext_file_info asks "<stornext_url>/sws/v2/file/fsfileinfo" for one
// absolute path. The service reads its credentials from the query, so the
// user name and password go there; every log line and error text shows the
// URL without its query. Any thread may call it (one request on the calling
// thread's connection).
#pragma once

#include <optional>
#include <string>

namespace tsg {
class Config;
}

namespace tsg::agent {

struct StorNextFileInfo {
  std::string path;
  std::optional<std::string> checksum;  // absent: none, or several that disagree
  bool on_disk = false;
  bool on_archive = false;
};

inline constexpr long STORNEXT_REQUEST_TIMEOUT_SECONDS = 60;

// The service's facts of `path` (absolute), or absent when it answered with an
// error status ("Failed to communicate with StorNext" logged), with a body that
// is not JSON or lacks `fileInfos`, or with no entry. A transport failure (no
// answer, refused, time-out) throws utils::HttpError with the query-free URL.
std::optional<StorNextFileInfo> get_stornext_file_info(const std::string& path, const Config& config,
                                                       long timeout_seconds = STORNEXT_REQUEST_TIMEOUT_SECONDS);

}  // namespace tsg::agent
