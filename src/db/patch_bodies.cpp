/*
 * Carries out the patches that need more than added columns and indexes: it removes duplicate rows
 * before a unique index is built, resets file flags and moves work between databases. Each body
 * gets a migrator for the database its patch changes, and some reach files.db through db_files as
 * well. Bodies that page through rows first read a batch into vectors, close the statement, then
 * write in short transactions of their own. Where two databases are involved, the new state is
 * committed before the old mark is removed, so a run cut short can be repeated.
 */
#include "core/constants.h"
#include "core/datetime.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/models.h"
#include "db/patches_internal.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <tuple>

namespace tsg::migrations {

namespace {

// The row under the statement as "{"col": value, ...}" for the duplicate logs.
std::string row_text(const utils::Statement& st) {
  // The ordered variant keeps the columns in statement order; a plain json object would sort them
  // by name.
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  for (int c = 0; c < st.column_count(); ++c) {
    const std::string name = st.column_name(c);
    if (st.is_null(c)) {
      row[name] = nullptr;
    } else if (sqlite3_column_type(st.raw(), c) == SQLITE_INTEGER) {
      row[name] = st.column_int(c);
    } else {
      row[name] = st.column_text(c);
    }
  }
  // Stored text may be invalid UTF-8. The replace handler substitutes such bytes, where the
  // default handler would throw and end the patch over a log line.
  return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Binds the values to consecutive parameters from `first` on. SQLite counts parameters from 1, so
// a caller with a leading parameter of its own passes 2.
template <typename T>
void bind_list(utils::Statement& st, const std::vector<T>& values, int first = 1) {
  int i = first;
  for (const auto& v : values) st.bind(i++, v);
}

// Deletes, one transaction each, every row of `table` for which a row with the
// same `key_columns` and a higher id exists: the newest row of each key stays.
void delete_older_duplicates(utils::Connection& conn, const std::string& table,
                             const std::vector<std::string>& key_columns, const char* log_prefix) {
  std::string keys, match;
  for (std::size_t i = 0; i < key_columns.size(); ++i) {
    if (i) {
      keys += ", ";
      match += " AND ";
    }
    keys += fmt::format("\"{}\"", key_columns[i]);
    // IS also matches NULL with NULL. GROUP BY puts NULL keys into one group, and with "=" the
    // rows of that group would never be found again.
    match += fmt::format("\"{}\" IS ?", key_columns[i]);
  }
  struct Doomed {
    int64_t id;
    std::string text;
  };
  std::vector<Doomed> doomed;
  {
    // With ids 3, 7 and 9 under one key, the group yields 9, and the query below then collects 3
    // and 7.
    auto groups = conn.prepare(fmt::format("SELECT {}, MAX(\"id\") FROM \"{}\" GROUP BY {} HAVING COUNT(*) > 1", keys,
                                           table, keys));
    std::vector<std::vector<std::optional<std::string>>> group_keys;
    std::vector<int64_t> newest;
    while (groups.step()) {
      std::vector<std::optional<std::string>> key;
      for (std::size_t i = 0; i < key_columns.size(); ++i) key.push_back(groups.column_optional_text(static_cast<int>(i)));
      group_keys.push_back(std::move(key));
      newest.push_back(groups.column_int(static_cast<int>(key_columns.size())));
    }
    for (std::size_t g = 0; g < group_keys.size(); ++g) {
      // The id is read back as column 0, so "id" has to be the first column of the table.
      auto rows = conn.prepare(fmt::format("SELECT * FROM \"{}\" WHERE {} AND \"id\" < ? ORDER BY \"id\"", table, match));
      bind_list(rows, group_keys[g]);
      // The id limit follows the key parameters: with three key columns it is parameter 4.
      rows.bind(static_cast<int>(key_columns.size()) + 1, newest[g]);
      while (rows.step()) doomed.push_back({rows.column_int(0), row_text(rows)});
    }
  }
  // Each deletion commits alone, so after an interruption the next run finds just the duplicates
  // that are left.
  for (const auto& row : doomed) {
    root_log().info("{}{}", log_prefix, row.text);
    utils::Transaction tx(conn);
    conn.execute(fmt::format("DELETE FROM \"{}\" WHERE \"id\" = ?", table), row.id);
    tx.commit();
  }
}

// Hands the files of unfinished journal passes back: the records of `type`
// with `status` name files (by entity key); each file that `needs(growing,
// transferring)` is updated with `set_sql`; the records are then deleted.
void reopen_journaled_files(SchemaMigrator& migrator, const std::string& type, const std::string& status,
                            const std::string& tag, const char* what,
                            bool (*needs)(bool growing, bool transferring), const std::string& set_sql,
                            const std::vector<std::string>& set_values) {
  auto& records = migrator.connection();
  auto& files = db_files.connection();
  // Keys met in any batch so far. Several records may name the same file, which is then looked up
  // once.
  std::set<std::string> handled;
  while (true) {
    std::vector<int64_t> ids;
    std::vector<std::string> keys;
    {
      // No offset is needed, because the records of a batch are deleted at its end and the next
      // query starts with the following ones. The limit also bounds the parameter lists below to
      // 401 entries.
      auto st = records.prepare(
          "SELECT \"id\", \"entity_key\" FROM \"progressrecord\" WHERE \"type\" = ? AND \"status\" = ? ORDER BY "
          "\"id\" LIMIT 400");
      st.bind_all(type, status);
      while (st.step()) {
        ids.push_back(st.column_int(0));
        std::string key = st.column_text(1);
        if (handled.insert(key).second) keys.push_back(std::move(key));
      }
    }
    // Tests the ids and not the keys: a batch that holds only repeated keys still has records to
    // delete.
    if (ids.empty()) break;
    // `handled` already contains this batch's new keys; subtracting them gives the count before
    // it. After a first batch of 400 distinct keys, the second logs 400.
    root_log().info("{}:processed {}", tag, handled.size() - keys.size());
    if (!keys.empty()) {
      struct Hit {
        int64_t id;
        std::string path;
      };
      std::vector<Hit> hits;
      {
        // The entity key is compared with directory, "/" and filename joined. The separator is
        // parameter 1, so the keys start at 2. A key without a matching file gives no hit, yet its
        // record is deleted below.
        auto st = files.prepare(
            "SELECT \"id\", \"directory_path\", \"filename\", \"growing\", \"transferring\" FROM \"filemodel\" "
            "WHERE (\"directory_path\" || ? || \"filename\") IN (" +
            utils::placeholders(keys.size()) + ")");
        st.bind(1, "/");
        bind_list(st, keys, 2);
        while (st.step()) {
          if (!needs(st.column_int(3) != 0, st.column_int(4) != 0)) continue;
          hits.push_back({st.column_int(0), join_relative_path(st.column_text(1), st.column_text(2))});
        }
      }
      utils::Transaction tx(files);
      for (const auto& hit : hits) {
        root_log().info("{}:{}:{}", tag, what, hit.path);
        // The placeholders of `set_sql` come first and the id follows: parameter 2 with one set
        // value, parameter 1 with none.
        auto st = files.prepare(fmt::format("UPDATE \"filemodel\" SET {} WHERE \"id\" = ?", set_sql));
        bind_list(st, set_values);
        st.bind(static_cast<int>(set_values.size()) + 1, hit.id);
        st.execute();
      }
      tx.commit();
    }
    // The records go only after the file updates are committed. If the process stops in between,
    // the next run reads the same records again, and `needs` passes over the files already marked
    // as growing.
    utils::Transaction tx(records);
    auto st = records.prepare("DELETE FROM \"progressrecord\" WHERE \"id\" IN (" + utils::placeholders(ids.size()) + ")");
    bind_list(st, ids);
    st.execute();
    tx.commit();
  }
}

// A NOT NULL column with an integer default, which add_column requires for such columns.
ColumnDef column_of(const char* name, ColumnType type, int64_t value) {
  return ColumnDef{name, type, false, value, {}, false};
}

}  // namespace

// The duplicates have to go first, since SQLite refuses to build a unique index over rows that
// repeat a key.
void patch015_body(SchemaMigrator& m) {
  root_log().info("Apply index path 15 start");
  delete_older_duplicates(m.connection(), "filemodel", {"file_type", "directory_path", "filename"},
                          "Delete file duplicate: ");
  m.add_index("filemodel", {"directory_path", "filename", "file_type"}, true);
  root_log().info("Apply index path 15 success");
}

// Runs in the transaction of apply(), so the new column and the flag reset take effect together.
// If the column exists already, add_column throws and no flag is reset.
void patch017_body(SchemaMigrator& m) {
  m.add_column("filemodel", ColumnDef{"transferring_agent_name", ColumnType::TEXT, true, {}, {}, false});
  const std::string week_ago = format_datetime(utc_now() - std::chrono::hours(24 * 7));
  // The cutoff is bound as text, so the stored dates must share its sortable format. Rows without
  // a date fail the comparison and keep their flag.
  m.connection().execute(
      "UPDATE \"filemodel\" SET \"transferring\" = 0 WHERE \"transferring\" = 1 AND "
      "\"modification_date_update_time\" < ?",
      week_ago);
}

// Keeps the lowest id of each key, unlike delete_older_duplicates: of ids 4, 6 and 9 with equal
// keys, 4 stays. Absent values compare equal here, so rows with the same NULL columns count as
// duplicates too.
void patch021_body(SchemaMigrator& m) {
  auto& conn = m.connection();
  std::set<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>> seen;
  int64_t last_id = 0;
  while (true) {
    struct Doomed {
      int64_t id;
      std::string text;
    };
    std::vector<Doomed> doomed;
    int rows_read = 0;
    {
      // Paging by the last id read, not by offset, keeps the deletions between pages from shifting
      // the next page past unread rows.
      auto st = conn.prepare("SELECT * FROM \"collectionmaprequestmodel\" WHERE \"id\" > ? ORDER BY \"id\" LIMIT 500");
      st.bind(1, last_id);
      // SELECT * fixes no positions for the key columns, so they are found by name. If one is
      // absent, the body throws before it deletes anything.
      int type_col = -1, dir_col = -1, name_col = -1;
      for (int c = 0; c < st.column_count(); ++c) {
        const std::string n = st.column_name(c);
        if (n == "file_type") type_col = c;
        if (n == "directory_path") dir_col = c;
        if (n == "filename") name_col = c;
      }
      if (type_col < 0 || dir_col < 0 || name_col < 0)
        throw std::runtime_error("collectionmaprequestmodel has no file_type, directory_path or filename column");
      while (st.step()) {
        ++rows_read;
        last_id = st.column_int(0);
        auto key = std::make_tuple(st.column_optional_text(type_col), st.column_optional_text(dir_col),
                                   st.column_optional_text(name_col));
        if (!seen.insert(key).second) doomed.push_back({last_id, row_text(st)});
      }
    }
    for (const auto& row : doomed) {
      root_log().info("Delete duplicate: {}", row.text);
      utils::Transaction tx(conn);
      conn.execute("DELETE FROM \"collectionmaprequestmodel\" WHERE \"id\" = ?", row.id);
      tx.commit();
    }
    // A short page is the last one: 1200 rows are read as 500, 500 and 200. Exactly 500 rows cost
    // one more, empty read.
    if (rows_read < 500) break;
  }
  m.add_index("collectionmaprequestmodel", {"file_type", "directory_path", "filename"}, true);
}

void patch024_body(SchemaMigrator& m) {
  root_log().info("Remove file.metadata values started");
  // The condition spares rows that are already empty a needless rewrite.
  m.connection().execute("UPDATE \"filemodel\" SET \"metadata\" = NULL WHERE \"metadata\" IS NOT NULL");
  root_log().info("Remove file.metadata values completed");
}

void patch027_body(SchemaMigrator& m) {
  auto& conn = m.connection();
  root_log().info("Set ingest priority");
  conn.execute("UPDATE \"filemodel\" SET \"ingest_priority\" = 5 WHERE \"ingest_priority\" IS NULL");
  root_log().info("Re-ingest storage folders");
  // Folders already transferring keep their agent and priority. The IS NULL test is needed because
  // a NULL flag does not satisfy "= 0".
  conn.execute(
      "UPDATE \"filemodel\" SET \"transferring\" = 1, \"transferring_agent_name\" = ?, \"ingest_priority\" = 0 "
      "WHERE \"file_type\" = ? AND (\"transferring\" = 0 OR \"transferring\" IS NULL)",
      constants::SCANNER_RECORD_TYPE, FILE_TYPE_DIRECTORY);
}

// Takes only files with both flags clear; a file that is growing or transferring is left as it is.
// The journal is read from the migrator's database, while the files are updated through db_files.
void patch029_body(SchemaMigrator& m) {
  reopen_journaled_files(
      m, constants::SCANNER_RECORD_TYPE, constants::SCANNER_START_STATUS, "patch029", "ongoing ingest",
      [](bool growing, bool transferring) { return !growing && !transferring; },
      "\"growing\" = 1, \"transferring\" = 1, \"transferring_agent_name\" = ?", {constants::SCANNER_RECORD_TYPE});
}

// Looks at `growing` alone, so a file that is transferring is marked too and keeps that flag.
void patch030_body(SchemaMigrator& m) {
  reopen_journaled_files(
      m, constants::FILE_MONITOR_RECORD_TYPE, constants::FILE_MONITOR_START_STATUS, "patch030", "open file",
      [](bool growing, bool) { return !growing; }, "\"growing\" = 1", {});
}

// Adds the same columns as patch 026, but each in its own transaction. If one column existed and
// made 026 fail as a whole, the others can still be added here.
void patch031_body(SchemaMigrator& m) {
  struct Step {
    ColumnDef column;
    const char* done;
  };
  const Step steps[] = {
      {column_of("ingest_priority", ColumnType::INT, 5), "Added ingest_priority column to filemodel"},
      {column_of("ingest_revoked", ColumnType::BOOL, 0), "Added ingest_revoked column to filemodel"},
      {column_of("folder_scan_in_progress", ColumnType::BOOL, 0), "Added folder_scan_in_progress column to filemodel"},
  };
  auto& conn = m.connection();
  for (const auto& step : steps) {
    try {
      utils::Transaction tx(conn);
      m.add_column("filemodel", step.column);
      tx.commit();
      root_log().info("{}", step.done);
    } catch (const std::exception& e) {
      // The error stops here, so the loop goes on and the patch is recorded as "done" even if a
      // column was already there.
      root_log().info("Failed to add {} column to filemodel: {}", step.column.name, e.what());
    }
  }
}

void patch034_body(SchemaMigrator& m) {
  auto& conn = m.connection();
  delete_older_duplicates(conn, "collectionmodel", {"collection_id"}, "Delete collection duplicate: ");
  // The column and the index are committed together. The duplicates deleted above are committed
  // already and stay deleted if this part fails.
  utils::Transaction tx(conn);
  m.add_column("collectionmodel", ColumnDef{"parent_id", ColumnType::UUID, true, {}, {}, false});
  m.add_index("collectionmodel", {"collection_id"}, true);
  tx.commit();
}

void patch049_body(SchemaMigrator& m) {
  const Uuid ffmpeg(constants::FFMPEG_PREVIEW_TRANSCODER_ID);
  const Uuid magick(constants::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID);
  // Both text forms of each id are listed, so a job matches whichever form its row holds.
  m.connection().execute("DELETE FROM \"transcodingjobmodel\" WHERE \"transcoder_id\" IN (?, ?, ?, ?)", ffmpeg.hex(),
                         ffmpeg.str(), magick.hex(), magick.str());
}

void patch052_body(SchemaMigrator& m) {
  auto& queue = m.connection();
  auto& files = db_files.connection();
  while (true) {
    struct Pending {
      int64_t id;
      std::string directory_path, filename;
      std::optional<int64_t> priority, size;
      std::optional<std::string> modification_date, modification_date_update_time;
    };
    std::vector<Pending> pending;
    {
      // Revoked and exported files are not selected and keep their flag. Within a batch, the
      // highest priority is queued first, then the lowest id.
      auto st = files.prepare(
          "SELECT \"id\", \"directory_path\", \"filename\", \"ingest_priority\", \"size\", \"modification_date\", "
          "\"modification_date_update_time\" FROM \"filemodel\" WHERE \"checksuming\" = 1 AND \"ingest_revoked\" = 0 "
          "AND \"exported\" = 0 ORDER BY \"ingest_priority\" DESC, \"id\" LIMIT 100");
      while (st.step())
        pending.push_back({st.column_int(0), st.column_text(1), st.column_text(2), st.column_optional_int(3),
                           st.column_optional_int(4), st.column_optional_text(5), st.column_optional_text(6)});
    }
    if (pending.empty()) break;
    {
      // The queue is committed before the flags are cleared in the other database. A stop in
      // between leaves files flagged and queued, which the next run tolerates; the reverse order
      // could lose them.
      utils::Transaction tx(queue);
      for (const auto& p : pending) {
        try {
          // Confines a failed insert to its own row, so the rest of the batch can still be
          // committed.
          utils::Transaction one(queue);
          queue.execute(
              "INSERT INTO \"checksumqueuemodel\" (\"directory_path\", \"filename\", \"priority\", \"size\", "
              "\"modification_date\", \"modification_date_update_time\") VALUES (?, ?, ?, ?, ?, ?)",
              p.directory_path, p.filename, p.priority.value_or(5), p.size, p.modification_date,
              p.modification_date_update_time);
          one.commit();
        } catch (const AlreadyExistsError&) {
          // Queued already (by an earlier, interrupted run): that row stays.
        }
      }
      tx.commit();
    }
    // Clears the flag for the whole batch, including files that were queued before. Otherwise the
    // same rows would be selected again and the loop would not end.
    utils::Transaction tx(files);
    std::vector<int64_t> ids;
    for (const auto& p : pending) ids.push_back(p.id);
    auto st = files.prepare("UPDATE \"filemodel\" SET \"checksuming\" = 0 WHERE \"id\" IN (" +
                            utils::placeholders(ids.size()) + ")");
    bind_list(st, ids);
    st.execute();
    tx.commit();
  }
}

}  // namespace tsg::migrations
