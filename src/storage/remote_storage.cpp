/*
 * Picks a storage backend by its method name and holds the behaviour that backends share.
 * new_storage walks the table from storage_backends() and hands the context to the first factory
 * whose name matches. The built object keeps its own const copy of that context, from which
 * upload_client later takes a cloud client. A backend overrides the virtual upload methods it
 * supports, and the versions here throw. Downloads check the destination path first and then go to
 * the namespace-level download_file.
 */
#include "storage/remote_storage.h"

#include <fmt/format.h>

#include "core/config/config.h"
#include "core/exceptions.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/text.h"

namespace tsg::remote_storage {

namespace {
using utils::cut;
}  // namespace

std::unique_ptr<RemoteStorage> RemoteStorage::new_storage(const std::string& storage_method,
                                                          const StorageContext& context) {
  // An empty record is refused just like a null one, before any factory runs.
  if (storage_method == "FILE" && (context.transfer.is_null() || context.transfer.empty()))
    throw NotImplementedError(fmt::format("Storage method {} needs a transfer record", storage_method));
  for (const auto& [method, factory] : storage_backends())
    if (method == storage_method) return factory(context);
  throw NotImplementedError(fmt::format("Storage method {} is not implemented", storage_method));
}

long long RemoteStorage::get_download_chunks_num(std::optional<long long> file_size, const std::string& download_url) {
  const long long chunk = Config::DOWNLOAD_CHUNK_SIZE;
  // Adding chunk - 1 rounds the division up: with a chunk of 10, size 25 gives 34 / 10 = 3 and
  // size 20 gives 29 / 10 = 2. A size of zero counts as unknown and goes to the request below.
  if (file_size && *file_size > 0) return (*file_size + chunk - 1) / chunk;
  Requester requester;
  RequestOptions options;
  options.timeout = Config::TIMEOUT;
  utils::HttpResponse response = requester.options(download_url, options);
  auto length = response.header("Content-Length");
  long long size = 0;
  try {
    if (!length) throw std::invalid_argument("missing");
    // std::stoll throws on text without a leading number and on overflow, so both end in the same
    // APIException as an absent header.
    size = std::stoll(*length);
  } catch (const std::exception&) {
    throw APIException(fmt::format("'Content-Length' in headers is missing: {}", cut(response.body, 1000)));
  }
  return (size + chunk - 1) / chunk;
}

bool RemoteStorage::file_path_forbidden(const std::string& full_file_path,
                                        const std::vector<std::string>& forbidden_dirs,
                                        const std::vector<std::string>& access_directories) {
  // The forbidden list is asked first, so a forbidden folder inside an access folder still wins.
  if (utils::inside_forbidden_directory(full_file_path, forbidden_dirs)) return true;
  return !utils::inside_directory_list(full_file_path, access_directories, true);
}

TarnelAPI& RemoteStorage::upload_client(TarnelAPI* given, std::unique_ptr<TarnelAPI>& own) const {
  if (given) return *given;
  if (context.tarnel_api) return *context.tarnel_api;
  // The caller owns the new client through `own`, which must live as long as the returned
  // reference is used.
  if (!own) own = std::make_unique<TarnelAPI>(context.app_id, context.tarnel_url, context.auth_token);
  return *own;
}

long long RemoteStorage::get_upload_chunks_num(const std::string& file_path) {
  throw NotImplementedError("get_upload_chunks_num is not implemented for this storage");
}

void RemoteStorage::upload_file_by_path(const std::string& file_key, const std::string& file_path,
                                        const nlohmann::json& options) {
  throw NotImplementedError("upload_file_by_path is not implemented for this storage");
}

void RemoteStorage::download_file(const std::string& output_path, const DownloadOptions& options,
                                  const std::vector<std::string>& forbidden_dirs,
                                  const std::vector<std::string>& access_directories) {
  if (file_path_forbidden(output_path, forbidden_dirs, access_directories))
    throw PermissionError(fmt::format("Download to destination is not allowed {}", output_path));
  remote_storage::download_file(output_path, options);
}

}  // namespace tsg::remote_storage
