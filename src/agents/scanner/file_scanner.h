// The file-system side of the scan walk: the identity of a scanned entry and
// the listing of one folder.
//
// A walk candidate is named by its identity, the triple directory path (relative
// to the mount point, empty at the mount point), file name and file type
// ("FILE" or "DIRECTORY"); two entries with the same triple are the same row.
//
// Folders are listed through a DirectoryLister, so that a test can make a
// listing fail after some entries were read. Listers are used from the
// walk's pool threads and must be thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tsg {
struct FileModel;
}

namespace tsg::scan {

struct FileIdentity {
  std::string directory_path;
  std::string filename;
  std::string file_type;

  bool is_directory() const;
  // directory_path/filename (just the name at the mount point).
  std::string relative_path() const;
  std::string str() const;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& f) const noexcept;
};

FileIdentity identity_of(const FileModel& file);

// One entry of a folder: its name and whether it is a folder (links followed).
// For a folder, `device` and `inode` name the folder it leads to (0 and 0 when
// unknown), and `is_link` tells that the entry is a link to it.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// What a listing read. `error` is 0 when the folder was read to its end,
// otherwise the errno of the failure that ended it, with `entries` holding
// what was read before.
struct DirListing {
  std::vector<DirEntry> entries;
  int error = 0;
};

class DirectoryLister {
 public:
  virtual ~DirectoryLister() = default;
  virtual DirListing list(const std::string& absolute_path) = 0;
};

// opendir/readdir; the entry type from the directory record, a stat (which
// follows links) when the record does not tell, names a link or names a folder.
std::shared_ptr<DirectoryLister> system_directory_lister();

// The Python-like text of an OS error: "[Errno 13] Permission denied: '/x'".
std::string os_error_text(int error, const std::string& path);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(const std::string& text);

}  // namespace tsg::scan
