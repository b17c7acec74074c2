// Data utilities shared by many modules: time conversions, a random-suffixed
// file name, a two-way conversion between simple XML documents and nested
// maps, splitting sequences into chunks, and the statistics line logged after
// a transfer. Stateless and thread-safe. Logs under the logger "app".
#pragma once

#include "core/logging/logging.h"
#include "core/datetime.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tsg {
class SqliteExtDatabaseWrapper;
}

namespace tsg::utils {

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// A converted time stamp, or the raw time stamp when conversion failed and the
// caller asked to skip conversion errors.
using TimestampOrDateTime = std::variant<DateTime, double>;

// 1980-01-01 00:00:00, the date-time of a time stamp that cannot be converted.
DateTime default_file_datetime();

// The UTC date-time of a POSIX time stamp (years 1 to 9999). Out of range
// logs "Failed to covert timestamp." with the stack; NaN/infinity logs
// "Failed to covert timestamp: <error>". Then the raw stamp when
// `skip_convert_on_error`, else default_file_datetime().
TimestampOrDateTime convert_from_timestamp(double seconds, bool skip_convert_on_error = false);

// Seconds since the epoch of a date-time.
double to_timestamp(DateTime date_time);

// ISO 8601 text without zone: "2024-05-01T10:20:30", with ".ffffff" only when
// the microseconds are not zero (as Python's isoformat).
std::string isoformat(DateTime date_time);
// Text back to a date-time: parse_datetime (utils/datetime.h).

DateTime utcnow();
// The current UTC time as ISO 8601 text without zone.
std::string utcnow_isoformat();
// Adds the host's current offset from UTC at `date_time` (so a date on the
// other side of a daylight-saving change gets that date's offset).
DateTime datetime_from_utc_to_local(DateTime date_time);

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// root + "_" + random UUID4 (36 characters) + extension: "clip.mov" gives
// "clip_<uuid>.mov".
std::string pad_name_with_random_id(const std::string& name);

// ---------------------------------------------------------------------------
// Text limits
// ---------------------------------------------------------------------------

// The first `max_chars` characters (UTF-8 code points) of `text`, the whole
// text when it is not longer. A cut never splits a character, so a valid
// UTF-8 text stays valid: texts with a length limit in the cloud (the start
// report's fields) are cut with it.
std::string cut_to_chars(const std::string& text, std::size_t max_chars);

// ---------------------------------------------------------------------------
// XML and maps
// ---------------------------------------------------------------------------

// A document that is not well-formed XML.
class XmlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {root tag: conversion of root}. A namespace on the root's tag is removed
// from every tag. An element with children becomes a map from child tag to
// the child's conversion; a leaf becomes its text (null when empty); a tag
// that repeats becomes a list in document order. Attributes and the text of
// elements with children are ignored. The parser loads no DTD, expands no
// entity and reaches no network; a document whose entities would need that
// keeps them unexpanded (entity references give no text). Key order follows
// the document. Throws XmlParseError.
nlohmann::ordered_json xml2dict(const std::string& xml_text);

// The reverse: for each entry in order, a map value becomes an element filled
// from that map, a list value an element whose children come from each list
// item (each a map), any other value an element with the value's text form
// (strings as they are, true/false as "True"/"False", null as "None", numbers
// in decimal). Tags must be valid XML names (std::invalid_argument). Returns the XML
// text (no declaration) of the element created last at the top level; a
// one-entry map gives the whole document's root element. Throws
// std::invalid_argument for a value that is not a map at the top, or a list
// item that is not a map.
std::string dict2xml(const nlohmann::ordered_json& map);
std::string dict2xml(const nlohmann::json& map);

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Transfer statistics
// ---------------------------------------------------------------------------

// The statistics line: "stats:<key>:<operation> for <s.ss> seconds; <speed>"
// with speed " processed total <X> MB; speed <Y> MB/sec." when `bytes_total`
// is non-zero (X = bytes/1048576, Y = X/seconds; with zero seconds Y is taken
// over one microsecond, so it is finite), else "". With `use_colors` the
// operation and seconds are wrapped in the green colour codes.
std::string format_transfer_stats(const std::string& key, const std::string& operation_name, double seconds,
                                  long long bytes_total, bool use_colors);

// A scope that measures the seconds until it ends and then, when enabled, logs
// the statistics line at info level (also when the scope ends by an
// exception). `logger` absent means the logger "app"; the logger must outlive
// the scope (get_logger's loggers do). `use_colors` absent means the process
// setting `log_use_colors`. Not copyable.
class TransferProfile {
 public:
  TransferProfile(std::string key, long long bytes_total, std::string operation_name = "Uploading",
                  const logging::Logger* logger = nullptr, bool enabled = true,
                  std::optional<bool> use_colors = std::nullopt);
  ~TransferProfile();
  TransferProfile(const TransferProfile&) = delete;
  TransferProfile& operator=(const TransferProfile&) = delete;

  // The byte count may be known only after the transfer.
  void set_bytes_total(long long bytes_total) { bytes_total_ = bytes_total; }

 private:
  std::string key_;
  long long bytes_total_;
  std::string operation_name_;
  const logging::Logger* logger_;
  bool enabled_;
  std::optional<bool> use_colors_;
  std::chrono::steady_clock::time_point start_;
};

// Runs `body` inside a TransferProfile and returns its result.
template <typename F>
auto transfer_profile(const std::string& key, long long bytes_total, F&& body,
                      const std::string& operation_name = "Uploading", const logging::Logger* logger = nullptr,
                      bool enabled = true) {
  TransferProfile scope(key, bytes_total, operation_name, logger, enabled);
  return body();
}

// ---------------------------------------------------------------------------
// Auto-upload purge
// ---------------------------------------------------------------------------

// Deletes, each in its own transaction, every `fileuploadmodel` row of
// main.db (or of `database`) whose `retry_num` is
// MAX_FAILED_FILE_UPLOAD_RETRY_NUM or more, logging "Max number of retries
// reached "<absolute path>", removed from file upload" for each. Returns the
// rows deleted. Throws tsg::DatabaseError.
int remove_crashing_file_uploads(const std::string& mount_point);
int remove_crashing_file_uploads(const std::string& mount_point, SqliteExtDatabaseWrapper& database);

}  // namespace tsg::utils
