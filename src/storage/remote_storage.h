// RemoteStorage: the common interface of the cloud object-storage backends,
// and the factory that picks one by the storage's `method`.
//
// A backend holds no object-storage credentials: it moves bytes only through
// the URLs the cloud service issues per file. Backends are listed in one
// table (backends/registry.cpp); each declares its abilities by what it
// overrides. Every operation that a backend does not have raises
// NotImplementedError.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/common.h"

namespace tsg {
struct Config;
}

namespace tsg::remote_storage {

// The values a backend is built with (those of `new_storage`).
struct StorageContext {
  std::string app_id;
  std::string tarnel_url;
  std::string auth_token;
  bool disable_gcs_parallel_upload = false;
  nlohmann::json transfer;          // the transfer record, null when none
  nlohmann::json storage_settings;  // the storage's `settings`
  const Config* config = nullptr;
  int log_queue_fd = -1;  // the process's log queue, for upload worker processes
  // The cloud client of uploads whose arguments give none (null: one is built
  // from the credentials above). Must outlive the backend.
  TarnelAPI* tarnel_api = nullptr;
};

class RemoteStorage {
 public:
  explicit RemoteStorage(StorageContext context) : context(std::move(context)) {}
  virtual ~RemoteStorage() = default;

  // The backend of `storage_method` (FILE only with a transfer record); any
  // other method raises NotImplementedError.
  static std::unique_ptr<RemoteStorage> new_storage(const std::string& storage_method, const StorageContext& context);

  // ceil(size / download_chunk_size) when the size is known and not zero; else
  // the size from an OPTIONS request to the URL ("'Content-Length' in headers
  // is missing: <body>" as APIException without it).
  static long long get_download_chunks_num(std::optional<long long> file_size, const std::string& download_url);

  // True when the path lies in a forbidden folder or outside every access folder.
  static bool file_path_forbidden(const std::string& full_file_path, const std::vector<std::string>& forbidden_dirs,
                                  const std::vector<std::string>& access_directories);

  // Number of progress steps an upload of the file reports.
  virtual long long get_upload_chunks_num(const std::string& file_path);
  // Uploads one local file.
  virtual void upload_file_by_path(const std::string& file_key, const std::string& file_path,
                                   const nlohmann::json& options);
  // The module's download_file, after refusing a forbidden destination with
  // PermissionError "Download to destination is not allowed <path>".
  virtual void download_file(const std::string& output_path, const DownloadOptions& options,
                             const std::vector<std::string>& forbidden_dirs,
                             const std::vector<std::string>& access_directories);
  // Removes temporary objects that an upload left in the cloud; nothing here.
  virtual void delete_trash(TarnelAPI& tarnel_api) {}

  const StorageContext context;

 protected:
  // The cloud client of an upload: `given`, else the context's, else one
  // built into `own` from the context's credentials (once).
  TarnelAPI& upload_client(TarnelAPI* given, std::unique_ptr<TarnelAPI>& own) const;
};

using StorageFactory = std::function<std::unique_ptr<RemoteStorage>(const StorageContext&)>;
// The backend table: method to factory.
const std::vector<std::pair<std::string, StorageFactory>>& storage_backends();

}  // namespace tsg::remote_storage
