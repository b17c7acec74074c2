// File facts with the one mapping of file-system errors to the shared file
// errors, MD5 reads and the "modified during upload" checks.
#include "core/files.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "core/profiler.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsg::utils {

namespace {


// A double near today's epoch seconds resolves about a quarter of a microsecond, so the
// nanoseconds do not survive exactly.
double to_seconds(const struct statx_timestamp& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Like the other real_ functions, returns a negative errno on failure, so callers need not read
// errno later. Flags of 0 make statx follow symbolic links and describe the target.
int real_stat(const std::string& path, RawFileFacts& out) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return -errno;
  out.size = static_cast<long long>(stx.stx_size);
  out.m_time = to_seconds(stx.stx_mtime);
  out.c_time = to_seconds(stx.stx_ctime);
  // The kernel sets this bit when the file system supplied a birth time; without it the field
  // means nothing, so the fact is left absent.
  if (stx.stx_mask & STATX_BTIME)
    out.birth_time = to_seconds(stx.stx_btime);
  else
    out.birth_time.reset();
  return 0;
}

int real_open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int real_rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

int real_remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }

// Copies the contents through a 1 MiB buffer, replacing what the target held; times and ownership
// are not carried over. Success is returned after the data was synced and the target closed. A
// failed copy does not delete the target.
int real_copy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -errno;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return -err;
  }
  int rc = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    if (got == 0) break;
    // A write may take less than asked: if 400000 of 1048576 bytes go out, the next pass sends the
    // remaining 648576.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        rc = -errno;
        // Leaves the inner loop; the test of `rc` after it ends the outer one.
        break;
      }
      done += put;
    }
    if (rc != 0) break;
  }
  // Sync before close, so that a delayed write error shows up in the result. The close below
  // replaces `rc` only when nothing failed earlier, which keeps the first error.
  if (rc == 0 && ::fsync(out) != 0) rc = -errno;
  if (::close(out) != 0 && rc == 0) rc = -errno;
  ::close(in);
  return rc;
}

int real_remove_dir(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : -errno; }

int real_sync(const std::string& path) {
  // A read-only descriptor is enough for fsync on Linux and also lets a directory be synced, which
  // opening for writing would refuse.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = ::fsync(fd) == 0 ? 0 : -errno;
  ::close(fd);
  return rc;
}

// Every set of operations ever installed stays alive: a thread that read the
// old set just before a swap may still be calling it. Tests swap a few
// thousand times at most, so nothing is freed.
std::vector<std::unique_ptr<const FileSystemOps>>& installed_ops() {
  // Created on first use, so it is ready even when another static initializer needs it. Hold
  // installed_ops_mutex() while touching the list.
  static std::vector<std::unique_ptr<const FileSystemOps>> installed;
  return installed;
}

std::mutex& installed_ops_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<const FileSystemOps*>& current_ops() {
  // The first call installs the default set, and this initializer takes installed_ops_mutex().
  // Calling current_ops() for the first time with that mutex already held would therefore
  // deadlock.
  static std::atomic<const FileSystemOps*> current{[] {
    std::lock_guard<std::mutex> lock(installed_ops_mutex());
    installed_ops().push_back(std::make_unique<const FileSystemOps>(default_file_system_ops()));
    return installed_ops().back().get();
  }()};
  return current;
}

// The text of an operating-system error as the gateway has always shown it:
// "[Errno 2] No such file or directory: '/path'".
std::string os_error_text(int err, const std::string& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
}

// The one mapping of a failed stat or open to the shared file errors.
[[noreturn]] void raise_file_error(int err, const std::string& full_path) {
  // Expects a positive errno. The folder names are examined first, so a hint about trailing spaces
  // is logged ahead of the error itself.
  const auto& log = file_log();
  log_file_path_errors(full_path);
  std::string text = os_error_text(err, full_path);
  std::string path_line = fmt::format("{}, \"{}\"", text, full_path);
  switch (err) {
    case ENOENT:
      // A missing file gets its own type, which handlers of SkipFileError also catch; the
      // remaining cases differ in log level and wording but throw SkipFileError.
      log.error("File not found at \"{}\"", full_path);
      throw MissingFileError(text);
    case ETIMEDOUT:
      log.error("{}", path_line);
      throw SkipFileError(text);
    case EACCES:
    case EPERM:
      log.warning("{}", path_line);
      throw SkipFileError(text);
    case ENAMETOOLONG:
      log.error("{}", path_line);
      throw SkipFileError(text);
    default:
      log.error("Failed to get file stats at \"{}\": {}", full_path, text);
      throw SkipFileError(text);
  }
}

RawFileFacts stat_or_raise(const std::string& full_path) {
  RawFileFacts raw;
  int rc = file_system_ops().stat ? file_system_ops().stat(full_path, raw) : real_stat(full_path, raw);
  // The operations return negative errno values, while the mapping takes positive ones.
  if (rc != 0) raise_file_error(-rc, full_path);
  return raw;
}

// Gives one of three kinds: a date-time, its ISO text, or the raw number. The number appears when
// conversion failed and `skip_convert_on_error` is set; otherwise a failure has already become the
// 1980 default.
FileTime convert_time(double raw, bool isoformat_text, bool skip_convert_on_error) {
  TimestampOrDateTime t = convert_from_timestamp(raw, skip_convert_on_error);
  if (auto* dt = std::get_if<DateTime>(&t)) {
    if (isoformat_text) return isoformat(*dt);
    return *dt;
  }
  return std::get<double>(t);
}

// Python's str() of a file time, for messages.
std::string time_text(const FileTime& t) {
  if (auto* dt = std::get_if<DateTime>(&t)) {
    std::string s = isoformat(*dt);
    // Index 10 is the "T" after a ten-character date such as 2024-05-01.
    s[10] = ' ';
    return s;
  }
  if (auto* s = std::get_if<std::string>(&t)) return *s;
  return fmt::format("{}", std::get<double>(t));
}

std::string size_text(const std::optional<long long>& s) { return s ? std::to_string(*s) : "None"; }

nlohmann::json time_json(const FileTime& t) {
  // A date-time is stored as seconds since the epoch, the form FileModifiedException::stats_mtime
  // reads; a time kept as text gives absent there.
  if (auto* dt = std::get_if<DateTime>(&t)) return to_timestamp(*dt);
  if (auto* s = std::get_if<std::string>(&t)) return *s;
  return std::get<double>(t);
}

// Whether `later` is a later time than `earlier`, both of the same kind.
bool later_than(const FileTime& later, const FileTime& earlier) {
  // Two reads can differ in kind when one conversion failed. They cannot be ordered, so this
  // counts as not later.
  if (later.index() != earlier.index()) return false;
  if (auto* a = std::get_if<DateTime>(&later)) return *a > std::get<DateTime>(earlier);
  // ISO texts with four-digit years sort in time order as plain strings, and one without a
  // fraction sorts before the same second with one.
  if (auto* a = std::get_if<std::string>(&later)) return *a > std::get<std::string>(earlier);
  return std::get<double>(later) > std::get<double>(earlier);
}

}  // namespace

FileSystemOps default_file_system_ops() {
  // The braces fill the fields in declaration order and leave the sixth empty, so reordering
  // FileSystemOps would put functions in the wrong slots.
  FileSystemOps ops{real_stat, real_open_read, real_rename, real_remove, real_sync, {}, real_copy};
  ops.remove_dir = real_remove_dir;
  return ops;
}

// The acquire load pairs with the release store in set_file_system_ops, so a reader that sees a
// new pointer also sees the finished set behind it. The reference stays valid after a later swap.
const FileSystemOps& file_system_ops() { return *current_ops().load(std::memory_order_acquire); }

FileSystemOps set_file_system_ops(FileSystemOps ops) {
  // Fetched before the lock is taken, because the first call to current_ops() locks the same
  // mutex.
  std::atomic<const FileSystemOps*>& current = current_ops();
  std::lock_guard<std::mutex> lock(installed_ops_mutex());
  // Copied under the lock, so that with two concurrent swaps each caller gets back the set it
  // replaced.
  FileSystemOps previous = *current.load(std::memory_order_acquire);
  // Operations left empty fall back to the real ones, so a caller can replace a single function
  // and the rest stay callable.
  if (!ops.stat) ops.stat = real_stat;
  if (!ops.open_read) ops.open_read = real_open_read;
  if (!ops.rename) ops.rename = real_rename;
  if (!ops.remove) ops.remove = real_remove;
  if (!ops.sync) ops.sync = real_sync;
  if (!ops.copy) ops.copy = real_copy;
  if (!ops.remove_dir) ops.remove_dir = real_remove_dir;
  // The list takes ownership before the pointer is published. When the vector grows it moves the
  // owning pointers, not the sets, so addresses handed out earlier remain valid.
  installed_ops().push_back(std::make_unique<const FileSystemOps>(std::move(ops)));
  current.store(installed_ops().back().get(), std::memory_order_release);
  return previous;
}

nlohmann::json FileStats::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (size) out["size"] = *size;
  if (m_time) out["m_time"] = time_json(*m_time);
  if (c_time) out["c_time"] = time_json(*c_time);
  return out;
}

// Logs each folder name that ends in a space and throws nothing for such a name. In "/media/day 1
// /clip.mov" the last separator is at 13: the empty name before the first slash and "media" pass,
// "day 1 " is logged, and the file name is not examined.
void log_file_path_errors(const std::string& full_path) {
  if (full_path.empty()) return;
  std::size_t start = 0;
  const std::size_t last_sep = full_path.rfind('/');
  // Folder names only: every component before the last separator.
  while (last_sep != std::string::npos && start < last_sep) {
    std::size_t end = full_path.find('/', start);
    if (end == std::string::npos || end > last_sep) break;
    std::string name = full_path.substr(start, end - start);
    if (!name.empty() && name.back() == ' ')
      file_log().error(
          "{}:Folder \"{}\" has trailing spaces in the name. This can stop ingest from progressing! Please, remove the "
          "trailing spaces from the folder name",
          full_path, name);
    start = end + 1;
  }
}

// One stat reads the facts together; the flags choose which are converted and returned, and the
// others stay absent.
FileStats get_file_stats(const std::string& full_path, bool get_size, bool get_mtime, bool get_ctime, bool isoformat,
                         bool skip_convert_on_error) {
  auto timer = AppProfiler::get()->time_log("", "get file stats", "system");
  RawFileFacts raw = stat_or_raise(full_path);
  FileStats out;
  if (get_size) out.size = raw.size;
  if (get_mtime) out.m_time = convert_time(raw.m_time, isoformat, skip_convert_on_error);
  // The birth time is preferred because the change time also moves on a rename or permission
  // change; it serves as the fallback where no birth time exists.
  if (get_ctime) out.c_time = convert_time(raw.birth_time.value_or(raw.c_time), isoformat, skip_convert_on_error);
  return out;
}

double get_creation_time(const std::string& path) {
  RawFileFacts raw = stat_or_raise(path);
  return raw.birth_time.value_or(raw.c_time);
}

// Returns the lower-case hex digest of the contents, read block by block so that memory use does
// not grow with the file.
std::string calc_hash_md5(const std::string& path, const std::function<bool()>& is_interrupted,
                          const std::function<void(const std::string&)>& raise_interrupted) {
  const auto& log = file_log();
  // The open goes through the installed operations but the reads below are plain system calls, so
  // a replaced `open_read` must still return a real descriptor.
  int fd = file_system_ops().open_read(path);
  if (fd < 0) {
    int err = -fd;
    std::string text = os_error_text(err, path);
    if (err == ENOENT) throw MissingFileError(text);
    throw SkipFileError(text);
  }
  // Closes the descriptor on every way out, including the throws for interruption and read errors.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 is not available");

  const bool count = Config::DEBUG;
  const auto start = std::chrono::steady_clock::now();
  long long total = 0;
  std::vector<unsigned char> block(MD5_BLOCK_SIZE);
  for (;;) {
    // Asked once per block, before reading, so an interruption waits for at most the block in
    // progress.
    if (is_interrupted && is_interrupted()) {
      log.info("Checksum calculation interrupted \"{}\"", path);
      // The callback can throw the caller's own error type; if it returns, the runtime_error below
      // still ends the calculation.
      if (raise_interrupted) raise_interrupted("checksum interrupted");
      throw std::runtime_error("checksum interrupted");
    }
    // One block: fill it completely unless the file ends first.
    std::size_t filled = 0;
    while (filled < block.size()) {
      ssize_t n = ::read(fd, block.data() + filled, block.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SkipFileError(os_error_text(errno, path));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    // Reached when the size is an exact multiple of the block or the file is empty: a file of two
    // blocks needs a third round that reads nothing. A partly filled block already proves the end
    // and stops below.
    if (filled == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), filled);
    total += static_cast<long long>(filled);
    if (filled < block.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (count) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double mb = static_cast<double>(total) / 1048576.0;
    // The speed divides by at least one microsecond, so a tiny file cannot cause a division by
    // zero.
    log.debug("stats:md5:{}:Calculating for {:.2f} seconds; processed total {:.2f} Mb; speed {:.2f} Mb/sec.", path,
              seconds, mb, mb / std::max(seconds, 1e-6));
  }
  return hex;
}

std::string md5_digest(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
  // The length is passed because the raw digest may contain zero bytes, which would cut a C string
  // short.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string md5_hex(std::string_view data) {
  std::string raw = md5_digest(data), hex;
  // Unsigned matters here: byte 255 must print as "ff", while a signed char could print as "-1".
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string sha1_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  // Three input bytes give four characters, rounded up, plus one for the terminating zero
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops
  // the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex_bytes(std::string_view hex) {
  // Takes two digits at a time, so "4a6f" gives the two bytes 0x4a and 0x6f; an unpaired last
  // digit is ignored.
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// Gives no answer either way, so callers must treat absent as unknown, not as false.
std::optional<bool> file_is_growing__win(const std::string&) { return std::nullopt; }

void raise_exception_if_file_model_is_outdated(const std::string& file_path, const FileModelFacts& file_model,
                                               bool compare_mtime) {
  // Conversion errors are skipped so that an unusable time arrives as a number, which the check
  // below passes over, and is not mistaken for a date in 1980.
  FileStats stats = get_file_stats(file_path, true, compare_mtime, false, false, true);
  // Compares optionals, so a model without a size differs from the size just read and is reported
  // with "None" in the message.
  if (stats.size != file_model.size)
    throw FileModifiedException(fmt::format("File {} was modified during upload. ({}:{})", file_model.full_path,
                                            size_text(file_model.size), size_text(stats.size)),
                                stats.to_json());
  if (compare_mtime && file_model.modification_date && stats.m_time) {
    // A newer time on disk counts as a change; an equal or older one does not.
    if (auto* mt = std::get_if<DateTime>(&*stats.m_time); mt && *mt > *file_model.modification_date)
      throw FileModifiedException(fmt::format("File {} was modified during upload. ({}:{})", file_model.full_path,
                                              time_text(*file_model.modification_date), time_text(*mt)),
                                  stats.to_json());
  }
}

void raise_exception_if_file_was_modified(const std::string& file_path, bool compare_mtime,
                                          const std::function<void()>& body,
                                          const std::function<void(const std::string&)>& raise_remote_storage_error) {
  // Used before and after the body. A file that cannot be read goes to the callback first, which
  // may throw its own error; if it returns or is absent, the original exception continues.
  auto read = [&]() {
    try {
      return get_file_stats(file_path, true, compare_mtime, false, false, true);
    } catch (const SkipFileError& e) {
      if (raise_remote_storage_error) raise_remote_storage_error(e.what());
      throw;
    }
  };
  FileStats before = read();
  // An exception from the body passes straight through, and the second read and the comparison do
  // not happen.
  body();
  FileStats after = read();
  // Size is compared first and regardless of `compare_mtime`, so a file that grew is reported by
  // its sizes even when its time moved as well.
  if (before.size != after.size)
    throw FileModifiedException(fmt::format("File {} was modified during upload. ({}:{})", file_path,
                                            size_text(before.size), size_text(after.size)),
                                after.to_json());
  if (compare_mtime && before.m_time && after.m_time && later_than(*after.m_time, *before.m_time))
    throw FileModifiedException(fmt::format("File {} was modified during upload. ({}:{})", file_path,
                                            time_text(*before.m_time), time_text(*after.m_time)),
                                after.to_json());
}

}  // namespace tsg::utils
