// Splitting sequences into chunks and grouping rows by folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tsg::utils {

// The items in first-seen order without repeats (T ordered by <).
template <typename T>
std::vector<T> remove_duplicates(const std::vector<T>& sequence) {
  std::set<T> seen;
  std::vector<T> out;
  for (const auto& item : sequence)
    if (seen.insert(item).second) out.push_back(item);
  return out;
}

// Consecutive slices of `n` items, the last possibly shorter; none for an
// empty list. Throws std::invalid_argument when n is 0.
template <typename T>
std::vector<std::vector<T>> split_list_to_chunks(const std::vector<T>& list, std::size_t n) {
  if (n == 0) throw std::invalid_argument("chunk size must be positive");
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < list.size(); i += n)
    out.emplace_back(list.begin() + i, list.begin() + std::min(list.size(), i + n));
  return out;
}

// The same for a sequence that can be walked once: `next()` returns the next
// item or absent at the end; `on_chunk(std::vector<T>&&)` receives each chunk
// of up to `n` items as soon as it is full (the last may be shorter; none
// when the sequence is empty). Throws std::invalid_argument when n is 0.
template <typename T, typename Next, typename OnChunk>
void split_generator_to_chunks(Next&& next, std::size_t n, OnChunk&& on_chunk) {
  if (n == 0) throw std::invalid_argument("chunk size must be positive");
  std::vector<T> chunk;
  chunk.reserve(n);
  while (std::optional<T> item = next()) {
    chunk.push_back(std::move(*item));
    if (chunk.size() == n) {
      on_chunk(std::move(chunk));
      chunk = {};
      chunk.reserve(n);
    }
  }
  if (!chunk.empty()) on_chunk(std::move(chunk));
}

// Exactly `n` consecutive sub-lists whose lengths differ by at most one, the
// longer first: 10 items in 3 give 4, 3, 3; 2 in 3 give 1, 1, 0. n = 0 gives
// no lists.
template <typename T>
std::vector<std::vector<T>> split_list_in_sub_lists(const std::vector<T>& list, std::size_t n) {
  std::vector<std::vector<T>> out;
  if (n == 0) return out;
  const std::size_t base = list.size() / n, extra = list.size() % n;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = base + (i < extra ? 1 : 0);
    out.emplace_back(list.begin() + start, list.begin() + start + len);
    start += len;
  }
  return out;
}

// (directory path, rows of that directory) in order of first appearance; Row
// has a `directory_path` field convertible to std::string.
template <typename Row>
std::vector<std::pair<std::string, std::vector<Row>>> group_files_by_directory_path(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::vector<Row>>> out;
  std::map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    std::string dir = row.directory_path;
    auto [it, inserted] = index.emplace(dir, out.size());
    if (inserted) out.emplace_back(dir, std::vector<Row>{});
    out[it->second].second.push_back(row);
  }
  return out;
}

}  // namespace tsg::utils
