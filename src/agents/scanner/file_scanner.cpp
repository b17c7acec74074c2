/*
 * Lists single folders and gives the entries of a scan walk an identity that can be compared,
 * hashed and printed. The system lister does not recurse and puts a failure into the returned
 * listing instead of throwing, so entries read before an error still reach the caller. It keeps no
 * state between calls, which lets one shared instance serve several threads. Names are passed on
 * as the raw bytes of the directory record, and the UTF-8 check is a separate step that the
 * listing does not apply.
 */
#include "agents/scanner/file_scanner.h"

#include "db/models.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tsg::scan {

bool FileIdentity::is_directory() const { return file_type == FILE_TYPE_DIRECTORY; }

std::string FileIdentity::relative_path() const { return join_relative_path(directory_path, filename); }

std::string FileIdentity::str() const { return fmt::format("{}:{}:{}", directory_path, filename, file_type); }

std::size_t FileIdentityHash::operator()(const FileIdentity& f) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(f.directory_path);
  seed ^= h(f.filename) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  // Only the length of the type is mixed in, 4 for "FILE" against anything else. Equality still
  // compares the full text, so two types that share a value here cost a collision and not a wrong
  // match.
  seed ^= (f.file_type.size() == 4 ? 1u : 2u) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

FileIdentity identity_of(const FileModel& file) { return {file.directory_path, file.filename, file.file_type}; }

namespace {

class SystemLister : public DirectoryLister {
 public:
  DirListing list(const std::string& path) override {
    DirListing out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      out.error = errno;
      return out;
    }
    const int fd = ::dirfd(dir);
    while (true) {
      // readdir returns null both at the end of the folder and on failure, and only errno tells
      // them apart. It is cleared on each turn because the stat calls below may have left a value
      // in it.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) {
        out.error = errno;
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      DirEntry entry{name};
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        // Flags of 0 make the stat follow links. A link whose target is missing fails here and
        // stays in the listing as an entry that is not a folder.
        if (::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
          entry.is_dir = true;
          entry.device = static_cast<unsigned long long>(st.st_dev);
          entry.inode = static_cast<unsigned long long>(st.st_ino);
          if (e->d_type == DT_LNK) {
            entry.is_link = true;
          } else if (e->d_type == DT_UNKNOWN) {
            struct stat lst {};
            entry.is_link = ::fstatat(fd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
          }
        } else if (e->d_type == DT_DIR) {
          // Gone or unreadable since the record was read: still a folder, of unknown identity.
          entry.is_dir = true;
        }
      }
      out.entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return out;
  }
};

}  // namespace

std::shared_ptr<DirectoryLister> system_directory_lister() {
  static auto lister = std::make_shared<SystemLister>();
  return lister;
}

std::string os_error_text(int error, const std::string& path) {
  return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path);
}

bool is_valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. For example, C0 80
    // decodes to 0, below the minimum of 0x80 for two bytes, and ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace tsg::scan
