// CRC-32C (Castagnoli), as Google Cloud Storage reports it in `x-goog-hash`.
//
// `crc32c_extend` continues a running value: crc32c_extend(crc32c_extend(0, a), b)
// equals crc32c(a + b). Uses the SSE4.2 instruction when the processor has
// it, a table otherwise; both give the same values. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsg::remote_storage {

uint32_t crc32c_extend(uint32_t crc, const void* data, std::size_t size);
inline uint32_t crc32c(std::string_view data) { return crc32c_extend(0, data.data(), data.size()); }
// The table implementation alone (for tests comparing both paths).
uint32_t crc32c_extend_portable(uint32_t crc, const void* data, std::size_t size);

// Base64 text of the four big-endian bytes of `crc` ("AAAAAA==" for 0).
std::string crc32c_base64(uint32_t crc);

// CRC-32C of a whole file read in blocks of `block_size` bytes; throws
// std::system_error when it cannot be read.
uint32_t crc32c_file(const std::string& path, std::size_t block_size = 1 << 20);

}  // namespace tsg::remote_storage
