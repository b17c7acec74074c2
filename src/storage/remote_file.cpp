/*
 * Works out where a local file belongs on a cloud storage and tells whether an object of the right
 * size is already there. prepare_remote_file turns a database row into a cleaned folder, name and
 * set of id texts. The existence check takes a folder and name of that kind, plus a URL when there
 * is one. It reduces each way of asking to a single size, which is compared with the expected one
 * at the end. A server error leads to one repeat of the whole check, made by a recursive call with
 * `retry` set.
 */
#include "storage/remote_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/logging/logging.h"
#include "db/models.h"
#include "core/storage_errors.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/files.h"
#include "platform/http.h"
#include "core/text.h"

namespace tsg::remote_storage {

namespace {

using utils::cut;

// Accepts the text only if the number reaches its end: "1024" gives 1024, while "12ab" stops after
// two characters and gives nothing. Empty, non-numeric and overflowing texts make std::stoll
// throw, which also gives nothing.
std::optional<long long> header_integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::string get_safe_remote_file_path(const std::string& remote_path, const std::string& method) {
  std::string path = remote_path;
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#else
  // For B2 "a\b/c" becomes "a_b/c". The comparison is exact, so a method spelt "b2" does not get
  // this replacement.
  if (method == "B2") std::replace(path.begin(), path.end(), '\\', '_');
#endif
  // Comes after the replacement so that converted separators count: on Windows "..\x" is already
  // "../x" here and is seen as climbing above the start.
  return utils::get_relative_path_posix(path);
}

RemoteFile prepare_remote_file(const FileModel& file, const std::optional<std::string>& remote_path,
                               const std::string& remote_storage_method,
                               const std::optional<std::string>& destination_name) {
  // An empty destination name falls back to the row's file name, just like an absent one.
  const std::string name = destination_name && !destination_name->empty() ? *destination_name : file.filename;
  const std::string directory = utils::get_remote_upload_destination_path(
      file.directory_path, name, utils::process_remote_storage_remote_path(remote_path));
  // The values follow the order in which RemoteFile declares its fields. All six are strings, so
  // two swapped entries would still compile and put an id in the wrong place. The folder is
  // cleaned after the join, which covers the storage's own remote path too.
  return RemoteFile{get_safe_remote_file_path(directory, remote_storage_method),
                    get_safe_remote_file_path(name, remote_storage_method),
                    tarnel::id_text(file.version_id),
                    tarnel::id_text(file.asset_id),
                    tarnel::id_text(file.format_id),
                    file.checksum.value_or("")};
}

bool object_already_present_on_remote_storage(TarnelAPI& api, const std::string& url, long long expected_size,
                                              const std::string& remote_storage_id,
                                              const std::string& remote_directory_path,
                                              const std::string& remote_file_name, bool retry, double retry_delay,
                                              bool raise_on_size_match) {
  // Without a folder the name stands alone, so the path gets no leading "/".
  const std::string object_path = remote_directory_path.empty() ? remote_file_name
                                                                : remote_directory_path + "/" + remote_file_name;
  // Messages built here show the URL without its query, the part where signed URLs carry their
  // signature.
  const std::string shown_url = url.empty() ? object_path : utils::strip_url_query(url);
  // Passing true for `retry` limits the check to two attempts, and a caller that starts with true
  // gets just one. Without a sleeper the repeat follows at once.
  auto again = [&]() {
    if (api.sleeper) api.sleeper(retry_delay);
    return object_already_present_on_remote_storage(api, url, expected_size, remote_storage_id, remote_directory_path,
                                                    remote_file_name, true, retry_delay, raise_on_size_match);
  };

  // One attempt: the size found, or absent for "not there"; `server_error`
  // asks for the one repeat.
  std::optional<long long> size;
  bool server_error = false;
  try {
    if (!url.empty()) {
      Requester requester;
      RequestOptions options;
      options.headers_only = true;  // the size is in the headers; the body is never fetched
      options.timeout = Config::TIMEOUT;
      utils::HttpResponse response = requester.get(url, options);
      if (response.status >= 500) {
        app_log().error("Request raised unexpected error for \"{}\"! {}: {}", shown_url, response.status,
                    cut(response.body, 10000));
        // On the second attempt this exception is caught by the APIException handler below, which
        // logs it and raises it again because `retry` is set.
        if (retry)
          throw APIException(fmt::format("{} Server Error for url: {}", response.status, shown_url),
                             response.status);
        server_error = true;
      } else if (response.status == 404) {
        return false;
      } else if (response.status == 403) {
        // A refused URL doesn't show whether the object exists, so the service is asked by path
        // instead. An APIException from this call also leads to the one repeat, which starts again
        // with the URL.
        size = tarnel::get_remote_object_size_by_path(api, remote_storage_id, remote_directory_path, remote_file_name);
        if (!size) return false;
      } else if (response.status >= 400) {
        // 404 and 403 must be tested before this branch, which turns the remaining 4xx answers,
        // such as 401 or 410, into a conflict.
        throw RemoteStorageConflictException(
            fmt::format("Cannot access the remote file location!url: \"{}\"; status code: {}, response: {}",
                        shown_url, response.status, cut(response.body, 10000)));
      } else {
        size = header_integer(response.header("Content-Length"));
        // An answer without a usable length is an error and not "not there", since the object may
        // well exist with a size that can't be compared.
        if (!size) {
          app_log().warning("Bad response headers: {}", utils::format_headers_masked(response.headers));
          throw RemoteStorageConflictException(
              fmt::format("Failed to extract the remote file size!url: \"{}\"; content: {}; headers: {}", shown_url,
                          cut(response.body, 5000), utils::format_headers_masked(response.headers)));
        }
      }
    } else {
      size = tarnel::get_remote_object_size_by_path(api, remote_storage_id, remote_directory_path, remote_file_name);
      if (!size) return false;
    }
  } catch (const utils::HttpError& e) {
    app_log().error("Remote file existence check failed: {}", e.what());
    throw;
  } catch (const APIException& e) {
    app_log().error("{}:Request raised unexpected error!", e.what());
    if (retry) throw;
    server_error = true;
  }
  // Called outside the try so that errors of the repeat do not pass through this attempt's
  // handlers and get logged again. It must also come before the comparison, because no size is set
  // in this case.
  if (server_error) return again();

  // A size is certain to be present here: every path that found none has returned or thrown. With
  // 1000 bytes expected, 1000 found is a match and 999 ends in RemoteFileValidationError below.
  if (*size == expected_size) {
    // This flag is on by default, so a caller that leaves it alone gets either false or an
    // exception; true is returned only when it is switched off.
    if (raise_on_size_match)
      throw RemoteStorageConflictException(
          fmt::format("File already present on the remote storage! url: \"{}\"; tarnel file size: {}; cloud file "
                      "size: {}",
                      shown_url, expected_size, *size));
    app_log().debug("{}:Remote file found with exact size match={}", object_path, *size);
    return true;
  }
  throw RemoteFileValidationError(
      fmt::format("File size present on the remote storage does not match with tarnel data! url: \"{}\"; tarnel file "
                  "size: {}; cloud file size: {}",
                  shown_url, expected_size, *size));
}

}  // namespace tsg::remote_storage
