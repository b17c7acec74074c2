// Errors of the remote-storage layer.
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

}  // namespace tsg::remote_storage
