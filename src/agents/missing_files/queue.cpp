/*
 * Keeps a database queue of file and folder identities: rows go in by chunks, are counted by type,
 * read back in pages and deleted by folder and name. Scheduling splits its input into folders and
 * the rest, lowers each group's limit by what that group already has queued, and hands each group
 * to one routine that sorts and inserts it. The FileModel overload only converts its rows to
 * identities and joins the same path. Nothing is remembered between calls except the table itself.
 */
#include "agents/missing_files/queue.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <algorithm>

namespace tsg::agent {

namespace {


constexpr std::size_t INSERT_CHUNK = 100;

HandleMissingFileQueueModel entry_of(const scan::FileIdentity& f) {
  HandleMissingFileQueueModel row;
  row.directory_path = f.directory_path;
  row.filename = f.filename;
  row.file_type = f.file_type;
  return row;
}

}  // namespace

int64_t collection_depth(const scan::FileIdentity& row) {
  // Rows that are not folders share one value, so the stable sort in
  // schedule_missing_files_handling_target leaves them in the caller's order.
  if (!row.is_directory()) return 10000;
  if (row.directory_path.empty()) return 0;
  // Only the parent path counts, not the folder's own name: "a/b/c" has two slashes and gives 1 +
  // 2 = 3. A leading or trailing slash would make the depth too high.
  int64_t depth = 1;
  for (char c : row.directory_path)
    if (c == '/') ++depth;
  return depth;
}

int64_t schedule_missing_files_handling_target(std::vector<scan::FileIdentity> files, bool force, int64_t limit,
                                               Database& database) {
  std::stable_sort(files.begin(), files.end(), [](const scan::FileIdentity& a, const scan::FileIdentity& b) {
    return collection_depth(a) < collection_depth(b);
  });
  int64_t added = 0;
  for (std::size_t start = 0; start < files.size(); start += INSERT_CHUNK) {
    // A negative limit, the result of more entries being queued than allowed, stops before the
    // first chunk, since 0 > -5 holds. With limit 100 and 300 new rows the first chunk brings
    // added to 100, which is not above the limit, so a second chunk goes in and the loop ends at
    // 200.
    if (!force && added > limit) break;
    const std::size_t end = std::min(files.size(), start + INSERT_CHUNK);
    std::vector<HandleMissingFileQueueModel> rows;
    rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) rows.push_back(entry_of(files[i]));
    const auto inserted = atomic_insert_new_rows(database, rows, "Mark missing");
    for (std::size_t i = start; i < end; ++i) {
      // The flags run parallel to rows, which begins at start, hence the offset. Entries that were
      // already queued do not use up the limit.
      if (inserted[i - start]) {
        ++added;
      } else {
        agent_log().debug("{}:already enqueued", files[i].str());
      }
    }
  }
  return added;
}

int64_t schedule_missing_files_handling(const std::vector<scan::FileIdentity>& files, bool force, int64_t limit,
                                        int64_t dir_limit, Database& database) {
  std::vector<scan::FileIdentity> folders, others;
  for (const auto& f : files) (f.is_directory() ? folders : others).push_back(f);
  int64_t added = 0;
  if (!folders.empty()) {
    int64_t queued = get_handle_missing_files_queue_size(std::string(FILE_TYPE_DIRECTORY), std::nullopt, database);
    // With 30 folders queued and a dir_limit of 100, this group gets a limit of 70.
    added += schedule_missing_files_handling_target(std::move(folders), force, dir_limit - queued, database);
  }
  if (!others.empty()) {
    int64_t queued = get_handle_missing_files_queue_size(std::nullopt, std::string(FILE_TYPE_DIRECTORY), database);
    added += schedule_missing_files_handling_target(std::move(others), force, limit - queued, database);
  }
  return added;
}

int64_t schedule_missing_files_handling(const std::vector<FileModel>& files, bool force, int64_t limit,
                                        int64_t dir_limit, Database& database) {
  std::vector<scan::FileIdentity> ids;
  ids.reserve(files.size());
  for (const auto& f : files) ids.push_back(scan::identity_of(f));
  return schedule_missing_files_handling(ids, force, limit, dir_limit, database);
}

void remove_from_handle_missing_files_queue(const std::string& directory_path, const std::string& filename,
                                            Database& database) {
  ExecuteAtomic tx(database, HandleMissingFileQueueModel::table(), "delete");
  tx.connection().execute("DELETE FROM \"handlemissingfilequeuemodel\" WHERE \"directory_path\" = ? AND \"filename\" = ?",
                          directory_path, filename);
  tx.commit();
}

void remove_from_handle_missing_files_queue(const std::vector<scan::FileIdentity>& rows, Database& database) {
  if (rows.empty()) return;
  ExecuteAtomic tx(database, HandleMissingFileQueueModel::table(), "delete");
  auto& st = tx.connection().cached(
      "DELETE FROM \"handlemissingfilequeuemodel\" WHERE \"directory_path\" = ? AND \"filename\" = ?");
  for (const auto& row : rows) {
    // One statement serves all rows, and SQLite refuses new bindings on a statement that was
    // stepped and not reset.
    st.reset();
    st.bind_all(row.directory_path, row.filename);
    st.execute();
  }
  tx.commit();
}

int64_t get_handle_missing_files_queue_size(const std::optional<std::string>& file_type,
                                            const std::optional<std::string>& exclude_file_type, Database& database) {
  // file_type wins when both filters are given.
  if (file_type)
    return database
        .query_int("SELECT COUNT(*) FROM \"handlemissingfilequeuemodel\" WHERE \"file_type\" = ?", *file_type)
        .value_or(0);
  if (exclude_file_type)
    return database
        .query_int("SELECT COUNT(*) FROM \"handlemissingfilequeuemodel\" WHERE \"file_type\" != ?", *exclude_file_type)
        .value_or(0);
  return database.query_int("SELECT COUNT(*) FROM \"handlemissingfilequeuemodel\"").value_or(0);
}

std::vector<scan::FileIdentity> get_all_unhandled_missing_files(int64_t chunk_size, Database& database) {
  std::vector<scan::FileIdentity> out;
  int64_t last_id = 0;
  while (true) {
    auto page = database.select<HandleMissingFileQueueModel>("WHERE \"id\" > ? ORDER BY \"id\" LIMIT ?", last_id,
                                                             chunk_size);
    // Moving the strings out leaves the id intact, so the last row can still supply the next
    // page's start.
    for (auto& row : page) out.push_back({std::move(row.directory_path), std::move(row.filename), std::move(row.file_type)});
    // A short page is the last one. The empty test matters for a chunk_size of 0, where the size
    // comparison is false and back() would be called on an empty page.
    if (static_cast<int64_t>(page.size()) < chunk_size || page.empty()) break;
    last_id = page.back().id;
  }
  return out;
}

}  // namespace tsg::agent
