/*
 * Fetches one large object in byte ranges on several threads and moves it onto its final name once
 * size and stated checksums match. run() resumes from the side record or starts afresh, then hands
 * the open chunks to workers in passes; each worker writes its range into the shared data file,
 * flushes it, and only then marks the chunk in the map and the record under write_mutex_. That
 * order lets a later run believe the record after a crash. Parts that fail with RetryPartDownload
 * go into the next pass, while another error ends the download. Data file and record stay behind
 * when parts are missing, and are removed when validation fails.
 */
#include "storage/concurrent_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "storage/crc32c.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "platform/http_sink.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::remote_storage {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

using utils::cut;

// JSON text with ", " and ": " separators and non-ASCII escaped.
void dump_spaced(const ordered& value, std::string& out) {
  // Containers are walked by recursion and scalars go through nlohmann's own dump, so {"a":[1,2]}
  // comes out as {"a": [1, 2]}.
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a JSON value gives it the same quoting and escaping as any string.
      out += ordered(it.key()).dump(-1, ' ', true);
      out += ": ";
      dump_spaced(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      dump_spaced(value[i], out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true);
  }
}

// An absent value is written as null rather than left out, because is_metadata_valid() asks for
// the key to be there.
ordered opt_text(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); }

// Turns the "" of DownloadOptions into an absent value, which compares equal to the null that
// read_metadata() finds in a record written without that id.
std::optional<std::string> opt_of(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

// Replaces `path` with `text` in one rename of a file written beside it.
void write_file_atomically(const std::string& path, const std::string& text) {
  // The temporary file lies in the same folder, so the rename stays within one file system and a
  // reader sees either the old text or the new one. Its name is fixed, so two writers of the same
  // path must not overlap; the workers call in here under write_mutex_.
  const std::string tmp = path + ".tmp";
  // O_TRUNC drops what an interrupted write left under this name, and O_NOFOLLOW makes the open
  // fail if the name is a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() and unlink() may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), tmp);
    }
    // write() may take fewer bytes than asked for, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  ::fdatasync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path);
  }
}

// Any failure of stat(), not just a missing file, gives an absent size, which read_metadata() and
// validate_downloaded_file() both treat as a mismatch.
std::optional<long long> file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

}  // namespace

// Reads the file in blocks of 128 KiB, so memory use doesn't grow with the file, and returns the
// digest as lowercase hex. The comparison in checksum_mismatch() is an exact string match, so the
// case of the digits matters.
std::string get_content_sha1(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), filename);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::vector<char> buf(131072);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually sets end-of-file and still delivers a partial block; gcount() tells
    // how much of the buffer is valid.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa5 becomes "a5".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Collects the checksums the source states. A field stays absent when its header is missing or
// says "none", and checksum_mismatch() then skips that check.
SourceChecksums source_checksums(const utils::HttpHeaders& headers) {
  SourceChecksums sums;
  if (auto sha1 = utils::find_header(headers, "x-bz-content-sha1"); sha1 && *sha1 != "none") sums.content_sha1 = *sha1;
  if (auto goog = utils::find_header(headers, "x-goog-hash")) {
    std::string entry;
    std::stringstream ss(*goog);
    while (std::getline(ss, entry, ',')) {
      while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
      // The header is a comma-separated list such as "crc32c=AAAAAA==,md5=...". Cutting by
      // position after the 7 characters of "crc32c=" keeps the '=' padding at the end of the
      // base64 value.
      if (entry.rfind("crc32c=", 0) == 0) sums.crc32c_google_value = entry.substr(7);
    }
  }
  return sums;
}

// Returns the text of the first mismatch, or nothing when the stated checksums match or none was
// stated. Each check reads the whole file once.
std::optional<std::string> checksum_mismatch(const std::string& path, const SourceChecksums& sums,
                                             long long block_size) {
  if (sums.content_sha1) {
    const std::string got = get_content_sha1(path);
    if (got != *sums.content_sha1) return fmt::format("SHA1 doesn't match {} != {}", *sums.content_sha1, got);
  }
  if (sums.crc32c_google_value) {
    // The read block follows the chunk size but stays between 4 KiB and 16 MiB: a chunk size of
    // 100000000 gives 16777216.
    const size_t block = static_cast<size_t>(std::clamp<long long>(block_size, 4096, 1 << 24));
    const std::string got = crc32c_base64(crc32c_file(path, block));
    if (got != *sums.crc32c_google_value)
      return fmt::format("crc32c doesn't match {} != {}", *sums.crc32c_google_value, got);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// ConcurrentDownloadDataFile
// ---------------------------------------------------------------------------

ConcurrentDownloadDataFile::ConcurrentDownloadDataFile(const std::string& output_path)
    : metadata_file_path(download_metadata_path(output_path)),
      data_file_path(download_data_path(output_path)),
      output_path(output_path) {}

// Undoes download_metadata_path(): "/d/.a.bin.kdndownload" gives an object for "/d/a.bin". A name
// without the leading dot and the suffix, or with nothing between them, is taken as the
// destination name itself.
ConcurrentDownloadDataFile ConcurrentDownloadDataFile::from_metadata_path(const std::string& metadata_file_path) {
  fs::path p(metadata_file_path);
  std::string name = p.filename().string();
  const std::string suffix = ".kdndownload";
  if (name.size() > suffix.size() + 1 && name[0] == '.' && name.ends_with(suffix))
    name = name.substr(1, name.size() - 1 - suffix.size());
  return ConcurrentDownloadDataFile((p.parent_path() / name).string());
}

void ConcurrentDownloadDataFile::init(long long size, long long chunk, long long num, std::optional<std::string> job,
                                      std::optional<std::string> asset, std::optional<std::string> file,
                                      const std::optional<std::map<long long, int>>& status) {
  file_size = size;
  chunk_size = chunk;
  chunks_num = num;
  job_id = std::move(job);
  // An absent asset or file id leaves the present one in place, whereas job_id above is replaced
  // even by an absent value.
  if (asset) source_asset_id = std::move(asset);
  if (file) source_file_id = std::move(file);
  if (status) {
    chunks_download_status = *status;
  } else {
    chunks_download_status.clear();
    // Chunks are numbered from 1, and each gets an entry even while it is open; read_metadata()
    // refuses a record whose map has another number of entries.
    for (long long n = 1; n <= chunks_num; ++n) chunks_download_status[n] = 0;
  }
}

// A chunk number that isn't in the map counts as not downloaded.
bool ConcurrentDownloadDataFile::is_downloaded(long long n) const {
  auto it = chunks_download_status.find(n);
  return it != chunks_download_status.end() && it->second == 1;
}

// A file that can't be opened, broken JSON and JSON that isn't an object all give an empty object,
// which is_metadata_valid() then refuses.
nlohmann::json ConcurrentDownloadDataFile::read_file_metadata() const {
  std::ifstream in(metadata_file_path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(text.str());
    return j.is_object() ? j : nlohmann::json::object();
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json::object();
  }
}

// Only the presence of the keys is checked, so null passes. Types, values and the chunk map are
// checked in read_metadata().
bool ConcurrentDownloadDataFile::is_metadata_valid(const nlohmann::json& m) {
  for (const char* key : {"file_size", "chunk_size", "chunks_num", "job_id", "source_asset_id", "source_file_id"})
    if (!m.contains(key)) return false;
  return true;
}

// Takes over the stored state if it fits `expected`. False with `invalid` unset means there was no
// record; false with it set means an unusable one, which run() deletes together with its data. The
// fields of this object change only on success.
bool ConcurrentDownloadDataFile::read_metadata(const ConcurrentDownloadDataFile& expected, bool* invalid) {
  if (invalid) *invalid = false;
  if (!fs::exists(metadata_file_path)) {
    app_log().debug("{}:file not found.", metadata_file_path);
    return false;
  }
  app_log().debug("{}:read download metadata", metadata_file_path);
  const nlohmann::json m = read_file_metadata();
  auto refuse = [&](const std::string& why) {
    app_log().warning("{}:Download record not usable ({}); starting afresh.", metadata_file_path, why);
    if (invalid) *invalid = true;
    return false;
  };
  if (!is_metadata_valid(m)) return refuse("incomplete");
  // A value of the wrong type becomes absent and so differs from the expected number, which
  // refuses the record instead of throwing.
  auto integer = [&](const char* key) -> std::optional<long long> {
    const auto& v = m[key];
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<long long>();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto& v = m[key];
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  };
  // A record of another object must never skip chunks of this one.
  if (integer("file_size") != expected.file_size || integer("chunk_size") != expected.chunk_size ||
      integer("chunks_num") != expected.chunks_num || text("source_file_id") != expected.source_file_id)
    return refuse("another source");
  long long header = 0;
  if (m.contains("header_size")) {
    if (!m["header_size"].is_number_integer() || m["header_size"].get<long long>() != 0)
      return refuse("header offset");
    header = 0;
  }
  const auto& status = m.value("chunks_download_status", nlohmann::json());
  // The right number of entries here, together with the loop below finding each number from 1 to
  // chunks_num, proves that the map has no foreign keys.
  if (!status.is_object() || static_cast<long long>(status.size()) != expected.chunks_num)
    return refuse("chunk map");
  std::map<long long, int> chunks;
  long long needed = 0;
  for (long long n = 1; n <= expected.chunks_num; ++n) {
    const auto it = status.find(std::to_string(n));
    if (it == status.end() || !it->is_number_integer()) return refuse("chunk map");
    const int v = it->get<int>();
    if (v != 0 && v != 1) return refuse("chunk map");
    chunks[n] = v;
    // The end of the highest finished chunk is the least length the data file must have. With a
    // file of 250 bytes and chunks of 100, a finished chunk 3 needs min(300, 250) = 250 bytes, a
    // finished chunk 2 needs 200.
    if (v == 1) needed = std::max(needed, std::min(n * expected.chunk_size, expected.file_size));
  }
  // The stored flags are believed only if the data file reaches that far; a missing data file
  // refuses the record even when no chunk is marked.
  const auto data_size = file_size_of(data_file_path);
  if (!data_size || *data_size < needed) return refuse("data file shorter than the record");
  // Job and asset id come from the record and may differ from the expected ones; only sizes, chunk
  // count and source file id decide whether it is the same object.
  init(expected.file_size, expected.chunk_size, expected.chunks_num, text("job_id"), text("source_asset_id"),
       text("source_file_id"), chunks);
  header_size = header;
  return true;
}

// Builds the whole record from the fields. header_size isn't written, and read_metadata() accepts
// a record without it.
void ConcurrentDownloadDataFile::write_metadata() const {
  app_log().debug("{}:write download metadata", metadata_file_path);
  ordered status = ordered::object();
  for (const auto& [n, v] : chunks_download_status) status[std::to_string(n)] = v;
  ordered record = ordered::object();
  record["chunks_download_status"] = status;
  record["file_size"] = file_size;
  record["chunk_size"] = chunk_size;
  record["chunks_num"] = chunks_num;
  record["job_id"] = opt_text(job_id);
  record["source_asset_id"] = opt_text(source_asset_id);
  record["source_file_id"] = opt_text(source_file_id);
  std::string text;
  dump_spaced(record, text);
  write_file_atomically(metadata_file_path, text);
}

// Replaces only the chunk map in the stored record and keeps its other keys. A failure is logged
// and swallowed: the map in memory still drives this run, and at worst a later resume fetches
// those chunks again. While workers run, the caller must hold write_mutex_.
void ConcurrentDownloadDataFile::update_chunks_status() const {
  try {
    ordered stored;
    bool have = false;
    {
      std::ifstream in(metadata_file_path, std::ios::binary);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        try {
          stored = ordered::parse(text.str());
          have = stored.is_object();
        } catch (const nlohmann::json::exception&) {
        }
      }
    }
    // With no readable record to amend, the full one is written instead.
    if (!have) {
      write_metadata();
      return;
    }
    ordered status = ordered::object();
    for (const auto& [n, v] : chunks_download_status) status[std::to_string(n)] = v;
    stored["chunks_download_status"] = status;
    std::string text;
    dump_spaced(stored, text);
    write_file_atomically(metadata_file_path, text);
  } catch (const std::exception& e) {
    app_log().error("{}:Failed to write download progress to {}: {}", output_path, metadata_file_path, e.what());
    utils::log_folder_exists_info(fs::path(metadata_file_path).parent_path().string());
  }
}

// pwrite() carries its own offset and doesn't move the file position, so the workers can share one
// descriptor without a lock as long as their ranges don't overlap.
void ConcurrentDownloadDataFile::write_chunk_part(int fd, long long n, long long offset_in_chunk,
                                                  std::string_view data) const {
  // With chunks of 100 bytes and no header, byte 20 of chunk 3 lands at (3 - 1) * 100 + 20 = 220.
  const off_t offset = static_cast<off_t>(header_size + (n - 1) * chunk_size + offset_in_chunk);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), data_file_path);
    }
    done += static_cast<size_t>(w);
  }
}

void ConcurrentDownloadDataFile::flush_data(int fd) const {
  // The record may claim a chunk only once its bytes are on disk.
  if (::fdatasync(fd) != 0) throw std::system_error(errno, std::generic_category(), data_file_path);
}

// The data file goes first. A crash right after that leaves a record without data, which
// read_metadata() refuses.
void ConcurrentDownloadDataFile::remove_download() const {
  app_log().info("{}:Remove previous file download", output_path);
  delete_file(data_file_path);
  app_log().info("{}:Data file removed \"{}\"", output_path, data_file_path);
  delete_file(metadata_file_path);
  delete_file(metadata_file_path + ".tmp");
  app_log().info("{}:Download cache removed \"{}\"", output_path, metadata_file_path);
}

// ---------------------------------------------------------------------------
// ConcurrentDownload
// ---------------------------------------------------------------------------

ConcurrentDownload::ConcurrentDownload(const std::string& output_path, long long file_size,
                                       const DownloadOptions& options, const utils::HttpHeaders& response_headers)
    : output_path_(output_path), options_(options), url_(options.download_url), file_size_(file_size),
      data_file_(output_path) {
  // Must run before the chunk count is worked out, because a valid Content-Length replaces the
  // file_size argument.
  load_file_size(response_headers);
  const SourceChecksums sums = source_checksums(response_headers);
  content_sha1_ = sums.content_sha1;
  crc32c_google_value_ = sums.crc32c_google_value;
  chunk_size_ = options.chunk_size > 0 ? options.chunk_size : Config::DOWNLOAD_CHUNK_SIZE;
  // Rounds up: 250 bytes in chunks of 100 give (250 + 99) / 100 = 3 chunks. An empty object has
  // none, so run() requests no range for it.
  chunks_num_ = file_size_ > 0 ? (file_size_ + chunk_size_ - 1) / chunk_size_ : 0;
  if (!options.job_id.empty())
    job_ = std::make_unique<TarnelJobHandler>(options.job_id, options.job_progress_total.value_or(chunks_num_),
                                              options.job_progress_processed, std::nullopt, options.tarnel_api);
}

ConcurrentDownload::~ConcurrentDownload() = default;

// A missing, negative, overflowing or malformed length is logged, and the size given to the
// constructor stays.
void ConcurrentDownload::load_file_size(const utils::HttpHeaders& headers) {
  auto length = utils::find_header(headers, "Content-Length");
  try {
    if (!length) throw std::invalid_argument("missing");
    size_t used = 0;
    long long v = std::stoll(*length, &used);
    // stoll() stops at the first character that isn't a digit, so "12abc" would pass as 12 without
    // comparing the number of characters used.
    if (used != length->size() || v < 0) throw std::invalid_argument("bad");
    file_size_ = v;
  } catch (const std::exception&) {
    app_log().warning("Failed to recover file size from headers.");
  }
}

void ConcurrentDownload::fail_job(const std::string& message) {
  if (job_) job_->set_status("FAILED", message);
}

// Asks the API for a fresh signed URL for the transfer. On false url_ is unchanged and run() stops
// making passes. It is called between passes, when no worker is reading url_.
bool ConcurrentDownload::get_new_download_url() {
  if (!options_.tarnel_api) {
    app_log().error("There's not URL! leaving everything.");
    return false;
  }
  try {
    nlohmann::json answer = options_.tarnel_api->get_signed_file_url(options_.transfer_id);
    std::string url = utils::text_field(answer, "url");
    if (url.empty()) {
      app_log().error("There's not URL! leaving everything.");
      return false;
    }
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "file_id=" + utils::url_encode(options_.file_id);
    url_ = url;
    // The query is left out of the log, since in a signed URL it carries the signature.
    app_log().info("set new url: {}", utils::strip_url_query(url_));
    return true;
  } catch (const std::exception& e) {
    app_log().error("There's not URL! leaving everything. {}", e.what());
    return false;
  }
}

// Fetches chunk `n` on a worker thread. RetryPartDownload means the part may be tried again in the
// next pass; another exception, such as a failed disk write, ends the whole download in run().
void ConcurrentDownload::download_file_range(long long n, int fd) {
  const long long a = (n - 1) * chunk_size_;
  const long long b = n * chunk_size_ - 1;
  // The last chunk is shorter: with 250 bytes and chunks of 100, chunk 3 asks for bytes 200-299
  // and expects min(299, 249) - 200 + 1 = 50. HTTP lets a range run past the end, and the server
  // cuts it there.
  const long long expected = std::min(b, file_size_ - 1) - a + 1;
  Requester requester;
  RequestOptions request;
  request.headers.emplace_back("Range", fmt::format("bytes={}-{}", a, b));
  request.timeout = Config::TIMEOUT;
  request.ca_file = options_.verify;

  // The range's bytes go to their place in the data file as they arrive, in
  // writes of up to 1 MiB, rather than being held whole in memory. Only a
  // partial answer is written, and never past this range's end: a whole-object
  // 200 or an overlong body would put wrong bytes at this or the next chunk's
  // offset. Bytes of an answer refused later (cut short) are never claimed by
  // the record and are written over by the retry.
  constexpr size_t staged_limit = 1 << 20;
  std::string staged;
  long long received = 0, written = 0;
  int answer_status = 0;
  bool overlong = false;
  std::exception_ptr write_error;
  // Appends at `written`, so calls must come in the order in which the bytes arrived.
  auto put = [&](std::string_view bytes) {
    data_file_.write_chunk_part(fd, n, written, bytes);
    // Start writing these bytes back now, so that the flush before the record
    // claims the chunk finds little left to do.
    ::sync_file_range(fd, static_cast<off_t>(data_file_.header_size + a + written),
                      static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
    written += static_cast<long long>(bytes.size());
  };
  auto write_staged = [&] {
    put(staged);
    staged.clear();
  };
  // Returning false refuses the rest of the answer. The status, `overlong` and `write_error` tell
  // the code after the request why.
  const utils::BodySink sink = [&](int status, std::string_view data) {
    answer_status = status;
    if (status != 206) return false;
    if (received + static_cast<long long>(data.size()) > expected) {
      overlong = true;
      return false;
    }
    received += static_cast<long long>(data.size());
    try {
      // Staged bytes go out before newer ones, which keeps the order. With 900 KiB staged and 200
      // KiB arriving, the 900 are written and the 200 staged; a piece of 1 MiB or more finds the
      // buffer already emptied and is written directly.
      if (staged.size() + data.size() > staged_limit && !staged.empty()) write_staged();
      if (data.size() >= staged_limit) {
        put(data);
      } else {
        staged.append(data);
      }
    } catch (...) {
      // Kept aside so that the handler around the request can tell a disk failure from a network
      // one.
      write_error = std::current_exception();
      return false;
    }
    return true;
  };
  requester.transport = [&sink](const utils::HttpRequest& r) { return utils::perform_to_sink(r, sink); };
  staged.reserve(staged_limit);

  const auto refused_answer = [&](size_t body_size) {
    if (overlong)
      return RetryPartDownload(
          fmt::format("Range {}-{} answered {} with more than the {} bytes expected", a, b, answer_status, expected));
    return RetryPartDownload(fmt::format("Range {}-{} answered {} with {} bytes, {} expected", a, b, answer_status,
                                         body_size, expected));
  };
  utils::HttpResponse response;
  try {
    response = requester.get(url_, request);
  } catch (const utils::HttpError& e) {
    // A data file that cannot be written is not the peer's fault: no retry.
    if (write_error) std::rethrow_exception(write_error);
    // The sink saw an answer and refused it, so the error describes that answer rather than the
    // broken-off transfer. A 206 that simply broke off falls through to the transport's own
    // message.
    if (answer_status != 0 && (answer_status != 206 || overlong))
      throw refused_answer(static_cast<size_t>(received));
    throw RetryPartDownload(e.what());
  }
  if (response.status >= 400) {
    // run() sees the flag before its next pass and fetches a new URL; without a transfer id there
    // is nothing to refresh, and the part is just retried.
    if (response.status == 403 && !options_.transfer_id.empty()) unauthorized_ = true;
    throw RetryPartDownload(cut(response.body, 10000));
  }
  // Covers an answer without a body, for which the sink may not have run.
  answer_status = response.status;
  if (response.status != 206 || received != expected)
    throw refused_answer(response.status == 206 ? static_cast<size_t>(received) : response.body.size());
  // The remainder is written only after the byte count proved right, and before the flush that has
  // to cover it.
  if (!staged.empty()) write_staged();
  // Flushed outside the lock, so that ranges finishing together do not wait
  // on each other's disk writes; the lock only guards the record.
  data_file_.flush_data(fd);
  {
    // Guards the chunk map, the record file and chunks_written_, which the workers share.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (data_file_.is_downloaded(n)) {
      app_log().info("{}:{}:Skip already downloaded chunk.", options_.file_key, n);
    } else {
      data_file_.chunks_download_status[n] = 1;
      data_file_.update_chunks_status();
      ++chunks_written_;
    }
  }
  if (job_) job_->update_progress(1);
  app_log().info("File '{}' part {} downloaded", options_.file_key, n);
}

// Checks the data file while it still has its hidden name. `drop` always throws, and it deletes
// data and record first: a kept record would mark all chunks as done, so the next run would fetch
// nothing and fail the same check again.
void ConcurrentDownload::validate_downloaded_file() {
  auto drop = [&](const std::string& message) {
    app_log().error("{}:{}", options_.file_key, message);
    fail_job(message);
    data_file_.remove_download();
    throw ChecksumValidationError(message);
  };
  const auto size = file_size_of(data_file_.data_file_path);
  if (!size || *size != file_size_)
    drop(fmt::format("Size doesn't match {} != {}", file_size_, size ? std::to_string(*size) : "none"));
  if (auto mismatch = checksum_mismatch(data_file_.data_file_path, {content_sha1_, crc32c_google_value_}, chunk_size_))
    drop(*mismatch);
}

void ConcurrentDownload::run() {
  app_log().info("Chunks number: {}, chunk_size: {}", chunks_num_, chunk_size_);
  ConcurrentDownloadDataFile expected(output_path_);
  expected.init(file_size_, chunk_size_, chunks_num_, opt_of(options_.job_id), opt_of(options_.asset_id),
                opt_of(options_.file_id));
  bool invalid = false;
  // On success data_file_ holds the stored chunk map, and the first pass skips what is marked
  // there.
  if (data_file_.read_metadata(expected, &invalid)) {
    app_log().info("Pick up previous download for \"{}\"", output_path_);
  } else {
    // Nothing usable: no stale bytes may survive into a fresh start.
    if (invalid || fs::exists(data_file_.data_file_path)) data_file_.remove_download();
    data_file_ = expected;
  }

  // A part file that is a link is never written through (it may lead out of
  // the storage): it goes, and the download starts over.
  if (std::error_code ec; fs::is_symlink(data_file_.data_file_path, ec)) {
    app_log().warning("{}: partial download is a link, starting over", output_path_);
    ::unlink(data_file_.data_file_path.c_str());
    data_file_ = expected;
  }
  bool placeholder_made = false;
  // Opened without O_CREAT, so this succeeds only for a data file that is being resumed. A fresh
  // start fails here and goes through the set-up below.
  int fd = ::open(data_file_.data_file_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    try {
      // The placeholder never replaces a file that stands there.
      int p = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (p >= 0) {
        ::close(p);
        // Remembered so that the clean-up deletes the destination only if this run created it.
        placeholder_made = true;
      } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), output_path_);
      }
      // A resumable data file that couldn't be opened also ends up here. It is truncated below, so
      // the chunk map has to go back to nothing downloaded.
      data_file_ = expected;
      data_file_.write_metadata();
      fd = ::open(data_file_.data_file_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), data_file_.data_file_path);
    } catch (const std::system_error& e) {
      app_log().error("{}: Download failed: {}. Cannot open/write to target location to start download - {}",
                  output_path_, e.what(), data_file_.data_file_path);
      utils::log_folder_exists_info(fs::path(data_file_.data_file_path).parent_path().string());
      // Clean-up errors are swallowed so that the caller gets the reason the start failed.
      auto quiet_delete = [](const std::string& path) {
        try {
          delete_file(path, 0, 1);
        } catch (const std::exception&) {
        }
      };
      if (placeholder_made) quiet_delete(output_path_);
      quiet_delete(data_file_.metadata_file_path);
      quiet_delete(data_file_.data_file_path);
      throw std::runtime_error(fmt::format(
          "Download to file location<{}> failed. Cannot open/write to target location to start download: {}",
          output_path_, e.what()));
    }
  }

  try {
    std::vector<long long> pending;
    for (long long n = 1; n <= chunks_num_; ++n) pending.push_back(n);
    int passes = 0;
    int refreshes_without_progress = 0;
    // At most five counted passes; what is still pending after them is reported as missing.
    while (passes < 5 && !pending.empty()) {
      bool refreshed = false;
      if (unauthorized_ && !options_.transfer_id.empty()) {
        // Leaves `pending` filled, so the code after the loop reports the missing parts and throws
        // RetryDownload.
        if (!get_new_download_url()) break;
        unauthorized_ = false;
        refreshed = true;
      }
      const long long written_before = chunks_written_;
      std::vector<long long> submitted;
      std::vector<long long> still;
      for (long long n : pending) {
        if (data_file_.is_downloaded(n)) {
          app_log().info("Skip part upload {} for \"{}\"", n, output_path_);
          // Chunks resumed from the record still count towards the job's progress. Later passes
          // hold only failed parts, so this happens once for each.
          if (job_) job_->update_progress(1);
        } else {
          submitted.push_back(n);
        }
      }
      // One slot for each submitted part: a worker writes only the slot of the index it drew, so
      // no lock is needed.
      std::vector<std::exception_ptr> results(submitted.size());
      {
        std::atomic<size_t> next{0};
        // Never more threads than parts, and at least one if there are parts: 5 workers for 3
        // parts give 3 threads, max_workers 0 gives one.
        const size_t workers = std::min<size_t>(std::max(1, options_.max_workers), submitted.size());
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers; ++w)
          threads.emplace_back([&] {
            // The atomic increment hands each index to exactly one worker.
            for (size_t i = next++; i < submitted.size(); i = next++) {
              try {
                download_file_range(submitted[i], fd);
              } catch (...) {
                // An exception leaving a thread function would terminate the process, so it is
                // carried over to the calling thread.
                results[i] = std::current_exception();
              }
            }
          });
        // All workers must end before `next` goes out of scope and before `results` is read.
        for (auto& t : threads) t.join();
      }
      std::exception_ptr fatal;
      for (size_t i = 0; i < submitted.size(); ++i) {
        if (!results[i]) continue;
        try {
          std::rethrow_exception(results[i]);
        } catch (const RetryPartDownload& e) {
          app_log().warning("{}:Retry part {}", output_path_, submitted[i]);
          still.push_back(submitted[i]);
        } catch (...) {
          // Only the first such error in part order is kept. It is thrown after all results were
          // looked at, and by then the other parts of the pass have run too.
          if (!fatal) fatal = std::current_exception();
        }
      }
      if (fatal) std::rethrow_exception(fatal);
      pending = std::move(still);
      // A refreshed URL does not use up a pass, unless refreshes keep bringing
      // nothing: after three of those in a row they count like any other.
      if (chunks_written_ > written_before) refreshes_without_progress = 0;
      else if (refreshed) ++refreshes_without_progress;
      // If each pass ends in 403 and each refresh succeeds, pass 1 counts, the next three are
      // free, and from the fourth refresh on they count again: the loop ends after 1 + 3 + 4 = 8
      // rounds.
      if (!refreshed || refreshes_without_progress > 3) ++passes;
    }
    ::close(fd);
    // Keeps the handler below from closing the number a second time, when it may already belong to
    // another file.
    fd = -1;
    // Data file and record are kept on this path, so the next run fetches only the parts named
    // here.
    if (!pending.empty()) {
      std::string missing;
      for (long long n : pending) missing += (missing.empty() ? "" : ", ") + std::to_string(n);
      app_log().error("{}:File was not downloaded successfully! Missing parts [{}]", output_path_, missing);
      fail_job("File download was unsuccessful! Retry required.");
      throw RetryDownload("File download was unsuccessful! Retry required.");
    }
    validate_downloaded_file();
    app_log().info("{}:Complete file download", output_path_);
    if (auto existing = file_size_of(output_path_); existing && *existing > 0)
      app_log().warning("{}:file will be overwritten (size:{})", output_path_, *existing);
    move_file_into_place(data_file_.data_file_path, output_path_);
    app_log().info("{}:File download completed", output_path_);
    // The record goes last. A crash between the move and this line leaves a record without its
    // data file, which the next run refuses and removes.
    delete_file(data_file_.metadata_file_path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    // An empty destination is taken for a placeholder and removed, while one with content is kept.
    // Trouble in this clean-up is only logged or swallowed, so that the original error is the one
    // rethrown.
    struct stat st {};
    if (::stat(output_path_.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        // Never ours: a destination that is not a regular file is left alone.
      } else if (st.st_size == 0) {
        app_log().info("{}:Remove empty file {}", options_.file_key, output_path_);
        try {
          delete_file(output_path_, 0, 1);
        } catch (const std::exception&) {
        }
      } else {
        app_log().warning("{}:Destination file not empty! {}", options_.file_key, output_path_);
      }
    } else if (errno != ENOENT) {
      app_log().error("{}:Failed to read file stats", options_.file_key);
    }
    throw;
  }
}

}  // namespace tsg::remote_storage
