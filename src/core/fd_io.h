// Writing a whole buffer to a file descriptor; reading a range of a file.
#pragma once

#include <string>
#include <string_view>

namespace tsg::utils {

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed (the descriptor stays
// open either way).
int write_all(int fd, std::string_view data);

// Up to `size` bytes of the file at `path` from `offset` (fewer at its end),
// going on after short reads and EINTR. Throws std::system_error when the file
// cannot be opened or read.
std::string read_file_range(const std::string& path, long long offset, long long size);

}  // namespace tsg::utils
