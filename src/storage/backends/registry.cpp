// The table of remote-storage backends: the one place where a backend is
// registered under its storage method.
//
// The object storages (S3, GCS, B2, AZURE) upload and download through the
// URLs the cloud signs; FILE (another gateway) pulls from that gateway's file
// server.
#include "storage/remote_storage.h"
#include "storage/backends/azure.h"
#include "storage/backends/b2.h"
#include "storage/backends/gcs.h"
#include "storage/backends/kdn_direct.h"
#include "storage/backends/s3.h"

namespace tsg::remote_storage {

namespace {

template <typename Backend>
StorageFactory backend() {
  return [](const StorageContext& context) -> std::unique_ptr<RemoteStorage> {
    return std::make_unique<Backend>(context);
  };
}

}  // namespace

const std::vector<std::pair<std::string, StorageFactory>>& storage_backends() {
  static const std::vector<std::pair<std::string, StorageFactory>> table = {
      {"S3", backend<S3Storage>()},
      {"GCS", backend<GoogleCloudStorage>()},
      {"B2", backend<B2Storage>()},
      {"AZURE", backend<AzureStorage>()},
      {"FILE", backend<RemoteKDNStorage>()},
  };
  return table;
}

}  // namespace tsg::remote_storage
