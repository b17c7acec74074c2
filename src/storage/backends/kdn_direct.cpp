/*
 * Pulls a transferred file straight from the gateway that holds it. download_file has
 * parse_storage look up the source storage and write its certificate to a temporary file, then
 * asks the cloud for a signed URL and passes both to the base class download. The methods share
 * transfer_id and remote_identity_path, so parse_storage has to come first. The certificate file
 * lives until the next parse_storage or the destructor.
 */
#include "storage/backends/kdn_direct.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/exceptions.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "platform/http.h"

namespace tsg::remote_storage {

namespace {

constexpr size_t kErrorTextLimit = 1000;

// A new owner-only file in the gateway's temporary folder holding `text`.
// Returns its path; the file stays (empty) when writing fails.
std::string write_identity_file(const std::string& text) {
  std::string folder;
  try {
    folder = utils::get_root_tmp_dir(std::nullopt);
  } catch (const std::exception&) {
    folder = utils::get_system_tmp_dir();
  }
  std::string pattern = (std::filesystem::path(folder) / "peer_identity_XXXXXX.pem").string();
  // mkstemps replaces the six X in place, so pattern becomes the real path that is returned; 4 is
  // the length of the ".pem" suffix it leaves alone.
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create a file in {}", folder));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int err = utils::write_all(fd, text);
  ::close(fd);
  if (err != 0) {
    remote_storage_log().error("error: {}", std::strerror(err));
    (void)!::truncate(pattern.c_str(), 0);  // an unwritable file stays empty at worst
  }
  return pattern;
}

}  // namespace

RemoteKDNStorage::RemoteKDNStorage(StorageContext ctx) : RemoteStorage(std::move(ctx)) {
  remote_storage_log().info("transfer: {}", context.transfer.dump());
}

RemoteKDNStorage::~RemoteKDNStorage() { remove_identity_file(); }

void RemoteKDNStorage::remove_identity_file() {
  if (remote_identity_path.empty()) return;
  // The error_code overload keeps remove from throwing, which matters because the destructor comes
  // through here.
  std::error_code ignored;
  std::filesystem::remove(remote_identity_path, ignored);
  remote_identity_path.clear();
}

void RemoteKDNStorage::parse_storage(TarnelAPI& api, const nlohmann::json& transfer) {
  transfer_id = utils::any_text_field(transfer, "id");
  remote_storage = api.get_storage(utils::any_text_field(transfer, "original_storage_id"));
  std::string identity;
  if (remote_storage.is_object() && remote_storage.contains("settings") && remote_storage["settings"].is_object())
    identity = utils::any_text_field(remote_storage["settings"], "public_identity");
  // The old file goes before its path is overwritten, or it would stay on disk with nothing
  // pointing to it. If get_storage throws, the earlier file and path are left as they were.
  remove_identity_file();
  remote_identity_path = write_identity_file(identity);
}

void RemoteKDNStorage::download_file(const std::string& output_path, const DownloadOptions& options,
                                     const std::vector<std::string>& forbidden_dirs,
                                     const std::vector<std::string>& access_directories) {
  TarnelAPI* api = options.tarnel_api;
  try {
    // Thrown inside the try so that a missing client ends in the same HttpError; the job is then
    // not reported, as that needs the client too.
    if (!api) throw std::runtime_error("a pull from another gateway needs the cloud client");
    parse_storage(*api, context.transfer);
    const nlohmann::json answer = api->get_signed_file_url(transfer_id);
    std::string url = utils::any_text_field(answer, "url");
    if (url.empty()) throw APIException("The cloud gave no signed URL for the transfer");
    // "a?s=1" becomes "a?s=1&file_id=7", a plain "a" becomes "a?file_id=7".
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "file_id=" + utils::url_encode(options.file_id);
    DownloadOptions pull = options;
    pull.download_url = url;
    pull.verify = remote_identity_path;
    pull.transfer_id = transfer_id;
    RemoteStorage::download_file(output_path, pull, forbidden_dirs, access_directories);
  } catch (const std::exception& e) {
    remote_storage_log().error("Failed to get file from remote KDN: {}", e.what());
    if (api && !options.job_id.empty()) {
      // Has its own try so that a failed report is only logged and the caller still gets the
      // HttpError below.
      try {
        tarnel::update_job_to_failed(*api, options.job_id,
                                     "Transfer failed: " + utils::cut_to_chars(e.what(), kErrorTextLimit));
      } catch (const std::exception& report) {
        remote_storage_log().error("Failed to report the job<{}>: {}", options.job_id, report.what());
      }
    }
    throw utils::HttpError("");
  }
  remote_storage_log().info("Performed direct download from another KDN({})) to '{}'",
                            utils::any_text_field(remote_storage, "id"), output_path);
}

}  // namespace tsg::remote_storage
