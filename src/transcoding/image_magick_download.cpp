// The edge worker's whole-file download of an image that cannot be read
// through its URL (RAW files, PDF, HEIC ...): a streamed GET, counted against
// max_image_download_file_size whether or not the answer announces its
// length, written to a hidden part file and renamed into place when whole.
#include "transcoding/image_magick.h"
#include "transcoding/ffmpeg_commands.h"

#include "core/config/config.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::transcoding {

namespace {

struct RawDownload {
  std::FILE* out = nullptr;
  long long limit = 0;
  long long written = 0;
  bool too_large = false;
  bool write_failed = false;
};

// Refuses the answer as soon as its announced length reaches the limit.
size_t im_raw_header(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<RawDownload*>(user);
  std::string line(data, size * count);
  const std::string name = "content-length:";
  if (line.size() > name.size()) {
    std::string head = line.substr(0, name.size());
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head == name) {
      try {
        if (std::stoll(line.substr(name.size())) >= d->limit) {
          d->too_large = true;
          return 0;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return size * count;
}

size_t im_raw_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<RawDownload*>(user);
  const size_t n = size * count;
  if (d->written + static_cast<long long>(n) >= d->limit) {
    d->too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, n, d->out) != n) {
    d->write_failed = true;
    return 0;
  }
  d->written += static_cast<long long>(n);
  return n;
}

}  // namespace

std::string ImageMagick::download_raw_image(const TranscodingJobModel& job, const std::string& dir) {
  const std::string url = job.input_url.value_or("");
  if (url.empty()) throw TranscoderError("No input URL to download");
  std::string target;
  try {
    target = utils::get_absolute_path(dir, job.filename);
  } catch (const utils::PathOutsideRootError& e) {
    throw TranscoderError(fmt::format("File name leaves the download folder: {}", job.filename));
  }
  fs::create_directories(fs::path(target).parent_path());
  const std::string part = (fs::path(target).parent_path() / ("." + fs::path(target).filename().string() + ".part")).string();
  RawDownload d;
  d.limit = std::max<long long>(config->max_image_download_file_size, 1 << 20);
  d.out = std::fopen(part.c_str(), "wbe");
  if (!d.out) throw TranscoderError("Cannot write " + part);
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(d.out);
    fs::remove(part);
    throw TranscoderError("Cannot start the download");
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The URL comes from the cloud: it may name a web peer, never a local file.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // The client's time-out bounds the connect and every silence of the peer.
  const long timeout = std::max<long>(1, static_cast<long>(config->timeout));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 10240L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, im_raw_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, im_raw_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  const bool closed = std::fclose(d.out) == 0;
  if (d.too_large || rc != CURLE_OK || !closed || d.write_failed) {
    std::error_code ec;
    fs::remove(part, ec);
    if (d.too_large) throw TranscoderError(RAW_FILE_TOO_LARGE_MESSAGE);
    throw TranscoderError(fmt::format("Download of {} failed: {}", utils::strip_url_query(url),
                                      strip_text_url_queries(error[0] ? error : curl_easy_strerror(rc))));
  }
  fs::rename(part, target);
  logging::get_logger(IMAGEMAGICK_WORKER_NAME)
      .info("Downloaded {} bytes of {} to {}", d.written, utils::strip_url_query(url), target);
  return target;
}

}  // namespace tsg::transcoding
