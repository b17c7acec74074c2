// Errors that cross module boundaries.
//
// Every class carries a message; only the fields named here besides. Catch sites
// rely on the hierarchy: a MissingFileError is a SkipFileError, an
// APIConnectionError is an APIException with status 500, an ExportError is a
// TransferError.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tsg {

// A configuration value that stops the start (the program exits with code 1).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed cloud call. `status_code` is the HTTP status, or absent when the
// call never produced one.
class APIException : public std::runtime_error {
 public:
  explicit APIException(const std::string& message, std::optional<int> status_code = std::nullopt)
      : std::runtime_error(message), status_code(status_code) {}
  std::optional<int> status_code;
};

// No connection could be made after the client's retries; always status 500.
class APIConnectionError : public APIException {
 public:
  explicit APIConnectionError(const std::string& message) : APIException(message, 500) {}
};

// A refused proxy-upload request, with the status of the refusal.
class ProxyUploadRequestException : public APIException {
 public:
  using APIException::APIException;
};

#define TSG_DECLARE_ERROR(Name, Base)      \
  class Name : public Base {                                   \
   public:                                                     \
    explicit Name(const std::string& message) : Base(message) {} \
  };

TSG_DECLARE_ERROR(ProxyUploadFailedException, std::runtime_error)
TSG_DECLARE_ERROR(MediaInfoException, std::runtime_error)
TSG_DECLARE_ERROR(FilePathExist, std::runtime_error)
TSG_DECLARE_ERROR(ForbiddenPath, std::runtime_error)
TSG_DECLARE_ERROR(AbortScan, std::runtime_error)
TSG_DECLARE_ERROR(FileRestoredFromDeletedError, std::runtime_error)
TSG_DECLARE_ERROR(SelectTranscoderError, std::runtime_error)
TSG_DECLARE_ERROR(FileIngestError, std::runtime_error)
TSG_DECLARE_ERROR(TransferError, std::runtime_error)
TSG_DECLARE_ERROR(ExportError, TransferError)
TSG_DECLARE_ERROR(EditMetadataViewValidationError, std::runtime_error)
// A file that cannot be read now and is skipped this round.
TSG_DECLARE_ERROR(SkipFileError, std::runtime_error)
// A file that is gone; handlers of SkipFileError catch it too.
TSG_DECLARE_ERROR(MissingFileError, SkipFileError)

#undef TSG_DECLARE_ERROR

// A file that changed while it was read or uploaded. `file_stats` holds the
// facts read when the change was seen (`size`, `m_time`).
class FileModifiedException : public std::runtime_error {
 public:
  FileModifiedException(const std::string& message, const nlohmann::json& file_stats);
  FileModifiedException(const FileModifiedException&);
  FileModifiedException& operator=(const FileModifiedException&);
  ~FileModifiedException() override;

  const nlohmann::json& file_stats() const;
  // The `size` entry when it is an integer, else absent.
  std::optional<long long> stats_size() const;
  // The `m_time` entry as ISO 8601 text when it holds a date-time (stored as a
  // number of seconds since the epoch), else absent. A `m_time` that is already
  // text gives absent.
  std::optional<std::string> stats_mtime() const;

 private:
  std::unique_ptr<nlohmann::json> file_stats_;
};

}  // namespace tsg
