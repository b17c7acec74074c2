// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace tsg::utils {

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed (the descriptor stays
// open either way).
int write_all(int fd, std::string_view data);

}  // namespace tsg::utils
