// Errors of the remote-storage layer (the cloud's lookups of remote objects
// raise some of them too).
//
//   RemoteStorageException          any backend failure
//   +- RemoteStorageConflictException   the remote object conflicts with what is
//   |  |                                expected (already present, unreadable,
//   |  |                                no size)
//   |  +- RemoteFileValidationError     present with another size or checksum
//   +- RemoteStorageUploadFailed        an upload request failed; may be repeated
//
// Each may carry the cloud file record involved (`file_response_json`), which
// the upload-skip decision attaches before the error reaches the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace tsg::remote_storage {

class RemoteStorageException : public std::runtime_error {
 public:
  explicit RemoteStorageException(const std::string& message,
                                  std::optional<nlohmann::json> file_response_json = std::nullopt)
      : std::runtime_error(message), file_response_json(std::move(file_response_json)) {}
  std::optional<nlohmann::json> file_response_json;
};

class RemoteStorageConflictException : public RemoteStorageException {
 public:
  using RemoteStorageException::RemoteStorageException;
};

class RemoteStorageUploadFailed : public RemoteStorageException {
 public:
  using RemoteStorageException::RemoteStorageException;
};

class RemoteFileValidationError : public RemoteStorageConflictException {
 public:
  using RemoteStorageConflictException::RemoteStorageConflictException;
};

// A stop of the agent ended a multipart upload between its parts. Nothing
// was aborted or completed: the parts sent stay in S3 and the journal keeps
// the upload id, so the next start resumes it.
class UploadStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors of a download through a URL:
//
//   RetryDownload               the whole download must be repeated (side
//   |                           files of a chunked download stay for a resume)
//   +- RetryPartDownload        one byte range must be fetched again
//   +- ChecksumValidationError  the finished bytes differ from the source's
//                               size or checksum
class RetryDownload : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RetryPartDownload : public RetryDownload {
 public:
  using RetryDownload::RetryDownload;
};

class ChecksumValidationError : public RetryDownload {
 public:
  using RetryDownload::RetryDownload;
};

// A destination that this storage may not write ("Download to destination is
// not allowed <path>"), or a local write refused for the same reason.
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation that the backend does not have (yet).
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tsg::remote_storage
