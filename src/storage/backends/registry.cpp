// The table of remote-storage backends: the one place where a backend is
// registered under its storage method.
//
// The object storages download through signed URLs with the common download;
// their uploads arrive with each backend. FILE (another gateway) pulls from
// that gateway's file server.
#include <fmt/format.h>

#include "core/config/config.h"
#include "storage/remote_storage.h"
#include "storage/backends/azure.h"
#include "storage/backends/gcs.h"
#include "storage/backends/kdn_direct.h"
#include "storage/backends/s3.h"
#include "core/files.h"

namespace tsg::remote_storage {

namespace {

// An object storage reached only through URLs the cloud signs; `max_parts`
// is its limit of upload parts.
class SignedUrlStorage : public RemoteStorage {
 public:
  SignedUrlStorage(StorageContext context, std::string method, long long max_parts)
      : RemoteStorage(std::move(context)), method_(std::move(method)), max_parts_(max_parts) {}

  long long get_upload_chunks_num(const std::string& file_path) override {
    const long long size = utils::get_file_stats(file_path).size.value_or(0);
    return get_upload_chunks_count(size, get_upload_chunk_size(size, Config::UPLOAD_CHUNK_SIZE, max_parts_));
  }

  void upload_file_by_path(const std::string& file_key, const std::string& file_path,
                           const nlohmann::json& options) override {
    throw NotImplementedError(fmt::format("Uploads to {} storages are not implemented yet", method_));
  }

 private:
  std::string method_;
  long long max_parts_;
};

template <long long MaxParts>
StorageFactory signed_url(const char* method) {
  return [method](const StorageContext& context) -> std::unique_ptr<RemoteStorage> {
    return std::make_unique<SignedUrlStorage>(context, method, MaxParts);
  };
}

}  // namespace

const std::vector<std::pair<std::string, StorageFactory>>& storage_backends() {
  static const std::vector<std::pair<std::string, StorageFactory>> table = {
      {"S3", [](const StorageContext& context) -> std::unique_ptr<RemoteStorage> {
         return std::make_unique<S3Storage>(context);
       }},
      {"GCS", [](const StorageContext& context) -> std::unique_ptr<RemoteStorage> {
         return std::make_unique<GoogleCloudStorage>(context);
       }},
      {"B2", signed_url<10000>("B2")},
      {"AZURE", [](const StorageContext& context) -> std::unique_ptr<RemoteStorage> {
         return std::make_unique<AzureStorage>(context);
       }},
      {"FILE", [](const StorageContext& context) -> std::unique_ptr<RemoteStorage> {
         return std::make_unique<RemoteKDNStorage>(context);
       }},
  };
  return table;
}

}  // namespace tsg::remote_storage
