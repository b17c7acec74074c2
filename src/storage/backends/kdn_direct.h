// The backend of a FILE source: the local storage of another gateway, whose
// file server hands out the file through a URL the cloud signs for the
// transfer. The TLS connection trusts only the certificate the source
// gateway published in its storage settings (`public_identity`), written to
// an owner-only file in this gateway's temporary folder; a source without
// one leaves the file empty, so that the pull fails on TLS.
#pragma once

#include <string>
#include <vector>

#include "storage/remote_storage.h"

namespace tsg::remote_storage {

class RemoteKDNStorage : public RemoteStorage {
 public:
  // `context.transfer` is the transfer record (logged).
  explicit RemoteKDNStorage(StorageContext context);
  // Removes the certificate file; errors are ignored.
  ~RemoteKDNStorage() override;

  // Reads the source storage (`original_storage_id`) and writes its
  // published certificate into a new file (empty when it has none or the
  // write fails, "error: <text>" logged); keeps its path.
  void parse_storage(TarnelAPI& api, const nlohmann::json& transfer);

  // A signed URL of the transfer (with `file_id` added; the caller's URL is
  // not used) through the common download, verified against the source's
  // certificate alone. Any failure sets the cloud job FAILED with
  // "Transfer failed: <first 1000 characters of the error>" and raises
  // utils::HttpError without a message. Needs `options.tarnel_api`.
  void download_file(const std::string& output_path, const DownloadOptions& options,
                     const std::vector<std::string>& forbidden_dirs,
                     const std::vector<std::string>& access_directories) override;

  std::string transfer_id;
  nlohmann::json remote_storage;
  std::string remote_identity_path;

 private:
  void remove_identity_file();
};

}  // namespace tsg::remote_storage
