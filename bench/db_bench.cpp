// Throughput of the row layer against a hand-written sqlite3 loop on the same
// filemodel schema: insert 100,000 rows in transactions of 500, update one
// column of each (page by page), then page through all rows by id.
//
//   db_bench [rows] [folder]
#include "core/constants.h"
#include "db/database.h"
#include "db/models.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace tsg;
using Clock = std::chrono::steady_clock;

namespace {

// Serves both as the number of rows in a transaction and as the page size of the selects, on the
// raw side and on the model side alike, so that the two are compared on equal batches.
constexpr int BATCH = 500;

// Everything but asset_id follows from i, so both sides insert the same names and sizes. 97 and 31
// share no factor, so a folder comes back only after 3007 rows; row 100, for example, lands in
// projects/show_003/day_07. The id stays unset because the database assigns it at the insert.
FileModel make_row(int i) {
  FileModel f;
  f.directory_path = fmt::format("projects/show_{:03d}/day_{:02d}", i % 97, i % 31);
  f.filename = fmt::format("clip_{:07d}.mov", i);
  f.file_type = "FILE";
  f.file_extension = ".mov";
  f.name_root = fmt::format("clip_{:07d}", i);
  f.size = 1000000 + i;
  f.ingest_priority = 5;
  f.asset_id = Uuid::generate_random();
  return f;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds spent in each phase, not rates; main turns them into rows per second.
struct Result {
  double insert = 0, update = 0, page = 0;
};

// Ends the whole process on an unexpected code, so callers need no error path. Steps of an INSERT
// or UPDATE pass SQLITE_DONE as `want`, because a statement that yields no rows finishes with that
// code and not with SQLITE_OK.
void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) {
    std::fprintf(stderr, "sqlite error %d: %s\n", rc, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// ---- Hand-written loop: every column bound and read by position. -----------

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call. Callers pass temporaries, such as
  // the results of format_datetime and hex(), which are gone before the statement is stepped.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
void bind_opt_text(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
  if (s) {
    bind_text(st, i, *s);
  } else {
    // The NULL has to be bound explicitly: sqlite3_reset keeps earlier bindings, so skipping the
    // call would store the previous row's value again.
    sqlite3_bind_null(st, i);
  }
}
void bind_opt_int(sqlite3_stmt* st, int i, const std::optional<int64_t>& v) {
  if (v) {
    sqlite3_bind_int64(st, i, *v);
  } else {
    sqlite3_bind_null(st, i);
  }
}
void bind_opt_uuid(sqlite3_stmt* st, int i, const std::optional<Uuid>& v) {
  // An empty Uuid is stored as NULL, just like an absent one.
  if (v && !v->empty()) {
    bind_text(st, i, v->hex());
  } else {
    sqlite3_bind_null(st, i);
  }
}
void bind_opt_dt(sqlite3_stmt* st, int i, const std::optional<DateTime>& v) {
  if (v) {
    bind_text(st, i, format_datetime(*v));
  } else {
    sqlite3_bind_null(st, i);
  }
}

// Binds by position, so the order here must be the column order of the table's insert_sql. ++i
// gives 1-based parameter numbers and id is not among them. A column added to the model needs its
// line at the same place here and in raw_read, or every later value shifts into its neighbour's
// column.
void raw_bind_all(sqlite3_stmt* st, const FileModel& f) {
  int i = 0;
  bind_text(st, ++i, f.directory_path);
  bind_text(st, ++i, f.filename);
  bind_text(st, ++i, f.file_type);
  bind_opt_text(st, ++i, f.file_extension);
  bind_opt_text(st, ++i, f.name_root);
  for (bool b : {f.subtitle, f.sidecar_metadata, f.sidecar_metadata_view_updated, f.directory_asset,
                 f.directory_asset_content, f.growing, f.possibly_rediscovered})
    sqlite3_bind_int64(st, ++i, b);
  bind_opt_text(st, ++i, f.rediscovered_status);
  for (bool b : {f.transferring, f.checksuming, f.exported}) sqlite3_bind_int64(st, ++i, b);
  bind_opt_int(st, ++i, f.size);
  bind_text(st, ++i, format_datetime(f.creation_date));
  bind_text(st, ++i, format_datetime(f.modification_date));
  bind_text(st, ++i, format_datetime(f.modification_date_update_time));
  bind_opt_text(st, ++i, f.checksum);
  if (f.metadata) {
    bind_text(st, ++i, f.metadata->dump());
  } else {
    sqlite3_bind_null(st, ++i);
  }
  for (const auto* u : {&f.local_file_id, &f.local_file_set_id, &f.remote_file_id, &f.remote_file_set_id,
                        &f.asset_id, &f.version_id})
    bind_opt_uuid(st, ++i, *u);
  sqlite3_bind_int64(st, ++i, f.version_number);
  bind_opt_uuid(st, ++i, f.format_id);
  bind_opt_text(st, ++i, f.component_ids);
  bind_opt_uuid(st, ++i, f.collection_id);
  bind_opt_uuid(st, ++i, f.previous_collection_id);
  bind_opt_dt(st, ++i, f.collection_created_at);
  sqlite3_bind_int64(st, ++i, f.skip_transcode);
  sqlite3_bind_int64(st, ++i, f.skip_upload);
  bind_opt_dt(st, ++i, f.status_checked_at);
  bind_opt_int(st, ++i, f.validated_count);
  bind_opt_text(st, ++i, f.transferring_agent_name);
  sqlite3_bind_int64(st, ++i, f.folder_scan_in_progress);
  sqlite3_bind_int64(st, ++i, f.ingest_revoked);
  sqlite3_bind_int64(st, ++i, f.ingest_priority);
  bind_opt_text(st, ++i, f.file_set_name);
}

// The text is fetched before its length, since sqlite3_column_text may convert the value and
// sqlite3_column_bytes then reports the size of the converted form. A NULL column gives an empty
// string; callers that must tell the two apart use col_opt_text.
std::string col_text(sqlite3_stmt* st, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c))) : std::string();
}
std::optional<std::string> col_opt_text(sqlite3_stmt* st, int c) {
  // The type is asked for before the text is read, because SQLite leaves the reported type
  // undefined once a value has been converted.
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return col_text(st, c);
}
std::optional<int64_t> col_opt_int(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st, c);
}
std::optional<Uuid> col_opt_uuid(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return Uuid::parse(col_text(st, c));
}
std::optional<DateTime> col_opt_dt(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return parse_datetime(col_text(st, c));
}

// Reads the columns in the order of the table's select_list. They count from 0 and id takes 0, so
// each later column has the same number as its parameter in raw_bind_all: checksum, for example,
// is parameter 21 there and column 21 here.
void raw_read(sqlite3_stmt* st, FileModel& f) {
  int c = 0;
  f.id = sqlite3_column_int64(st, c++);
  f.directory_path = col_text(st, c++);
  f.filename = col_text(st, c++);
  f.file_type = col_text(st, c++);
  f.file_extension = col_opt_text(st, c++);
  f.name_root = col_opt_text(st, c++);
  for (bool* b : {&f.subtitle, &f.sidecar_metadata, &f.sidecar_metadata_view_updated, &f.directory_asset,
                  &f.directory_asset_content, &f.growing, &f.possibly_rediscovered})
    *b = sqlite3_column_int64(st, c++) != 0;
  f.rediscovered_status = col_opt_text(st, c++);
  for (bool* b : {&f.transferring, &f.checksuming, &f.exported}) *b = sqlite3_column_int64(st, c++) != 0;
  f.size = col_opt_int(st, c++);
  f.creation_date = *parse_datetime(col_text(st, c++));
  f.modification_date = *parse_datetime(col_text(st, c++));
  f.modification_date_update_time = *parse_datetime(col_text(st, c++));
  f.checksum = col_opt_text(st, c++);
  // The NULL test and the parse look at the same column, so neither moves c; the single increment
  // after the branches serves both.
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    f.metadata.reset();
  } else {
    f.metadata = nlohmann::json::parse(col_text(st, c));
  }
  ++c;
  for (auto* u : {&f.local_file_id, &f.local_file_set_id, &f.remote_file_id, &f.remote_file_set_id, &f.asset_id,
                  &f.version_id})
    *u = col_opt_uuid(st, c++);
  f.version_number = sqlite3_column_int64(st, c++);
  f.format_id = col_opt_uuid(st, c++);
  f.component_ids = col_opt_text(st, c++);
  f.collection_id = col_opt_uuid(st, c++);
  f.previous_collection_id = col_opt_uuid(st, c++);
  f.collection_created_at = col_opt_dt(st, c++);
  f.skip_transcode = sqlite3_column_int64(st, c++) != 0;
  f.skip_upload = sqlite3_column_int64(st, c++) != 0;
  f.status_checked_at = col_opt_dt(st, c++);
  f.validated_count = col_opt_int(st, c++);
  f.transferring_agent_name = col_opt_text(st, c++);
  f.folder_scan_in_progress = sqlite3_column_int64(st, c++) != 0;
  f.ingest_revoked = sqlite3_column_int64(st, c++) != 0;
  f.ingest_priority = sqlite3_column_int64(st, c++);
  f.file_set_name = col_opt_text(st, c++);
}

// Runs the three phases through the plain C interface, with one prepared statement for each kind
// of work, reused for all rows.
Result run_raw(const std::string& path, int rows) {
  // The row layer creates the file, so both sides work on the same schema. This handle is closed
  // again before the plain one opens.
  Database schema(constants::FILES_DATABASE_NAME);
  init_database(schema, path, {.models = get_all_models(&schema), .journal_mode = "wal"});
  schema.close();

  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  // The synchronous setting belongs to a connection and has to be made again on this handle;
  // run_models asks for the same value. WAL mode is recorded in the database file and carries over
  // from the initialisation.
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  const TableInfo& t = FileModel::table();
  Result r;

  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, t.insert_sql.c_str(), -1, &ins, nullptr), db);
  auto start = Clock::now();
  // The outer loop has no step of its own, as the inner one advances i. 1200 rows give
  // transactions of 500, 500 and 200.
  for (int i = 0; i < rows;) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int k = 0; k < BATCH && i < rows; ++k, ++i) {
      FileModel f = make_row(i);
      raw_bind_all(ins, f);
      check(sqlite3_step(ins), db, SQLITE_DONE);
      f.id = sqlite3_last_insert_rowid(db);
      // A stepped statement must be reset before new values can be bound for the next row.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  r.insert = seconds_since(start);

  // Each page starts after the last id seen instead of skipping rows with OFFSET, so late pages
  // cost no more than early ones. Assigned ids start at 1, so a `last` of 0 selects the first
  // page.
  const std::string page_sql = fmt::format("SELECT {} FROM filemodel WHERE id > ? ORDER BY id LIMIT ?", t.select_list);
  sqlite3_stmt* page = nullptr;
  check(sqlite3_prepare_v2(db, page_sql.c_str(), -1, &page, nullptr), db);
  sqlite3_stmt* upd = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE filemodel SET checksum = ? WHERE id = ?", -1, &upd, nullptr), db);
  // The update phase includes reading the pages that are updated, here and in run_models.
  start = Clock::now();
  int64_t last = 0;
  while (true) {
    sqlite3_bind_int64(page, 1, last);
    sqlite3_bind_int64(page, 2, BATCH);
    std::vector<FileModel> batch;
    while (sqlite3_step(page) == SQLITE_ROW) {
      batch.emplace_back();
      raw_read(page, batch.back());
    }
    // The page is held in `batch` and its select is reset before the transaction begins, so no
    // cursor is open on the table while its rows change.
    sqlite3_reset(page);
    // Only an empty page ends the loop: 100,000 rows take 200 full pages and one more select that
    // finds nothing.
    if (batch.empty()) break;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (auto& f : batch) {
      // Pads the id to 32 hex digits, the length of an MD5 text; id 255 becomes 30 zeros followed
      // by ff.
      f.checksum = fmt::format("{:032x}", f.id);
      bind_text(upd, 1, *f.checksum);
      sqlite3_bind_int64(upd, 2, f.id);
      check(sqlite3_step(upd), db, SQLITE_DONE);
      sqlite3_reset(upd);
      // Rows come in ascending id order, so this ends as the highest id of the page, where the
      // next page begins.
      last = f.id;
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  r.update = seconds_since(start);

  start = Clock::now();
  last = 0;
  size_t seen = 0;
  while (true) {
    sqlite3_bind_int64(page, 1, last);
    sqlite3_bind_int64(page, 2, BATCH);
    std::vector<FileModel> batch;
    while (sqlite3_step(page) == SQLITE_ROW) {
      batch.emplace_back();
      raw_read(page, batch.back());
    }
    sqlite3_reset(page);
    if (batch.empty()) break;
    seen += batch.size();
    last = batch.back().id;
  }
  r.page = seconds_since(start);
  // A wrong count is only reported; the times are still returned and printed.
  if (seen != static_cast<size_t>(rows)) std::fprintf(stderr, "raw: saw %zu rows\n", seen);
  // The statements go first, because sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  sqlite3_finalize(ins);
  sqlite3_finalize(page);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return r;
}

// ---- The row layer. ---------------------------------------------------------

Result run_models(const std::string& path, int rows) {
  Database h(constants::FILES_DATABASE_NAME);
  init_database(h, path, {.models = get_all_models(&h), .journal_mode = "wal", .pragmas = {{"synchronous", "NORMAL"}}});
  Result r;
  auto start = Clock::now();
  for (int i = 0; i < rows;) {
    ExecuteAtomic scope(h, FileModel::table(), "insert");
    for (int k = 0; k < BATCH && i < rows; ++k, ++i) {
      FileModel f = make_row(i);
      save_row(scope.connection(), f);
    }
    scope.commit();
  }
  r.insert = seconds_since(start);

  start = Clock::now();
  int64_t last = 0;
  while (true) {
    auto batch = h.select<FileModel>("WHERE id > ? ORDER BY id LIMIT ?", last, BATCH);
    if (batch.empty()) break;
    auto tx = h.transaction();
    for (auto& f : batch) {
      f.checksum = fmt::format("{:032x}", f.id);
      save_row(h.connection(), f);  // an UPDATE of the changed column only
      last = f.id;
    }
    tx.commit();
  }
  r.update = seconds_since(start);

  start = Clock::now();
  last = 0;
  size_t seen = 0;
  while (true) {
    auto batch = h.select<FileModel>("WHERE id > ? ORDER BY id LIMIT ?", last, BATCH);
    if (batch.empty()) break;
    seen += batch.size();
    last = batch.back().id;
  }
  r.page = seconds_since(start);
  if (seen != static_cast<size_t>(rows)) std::fprintf(stderr, "models: saw %zu rows\n", seen);
  // make_row sets no checksum, so a NULL here marks a row the update phase missed. The query runs
  // after the last timing and does not count towards it.
  auto wrong = h.query_int("SELECT count(*) FROM filemodel WHERE checksum IS NULL");
  if (wrong && *wrong != 0) std::fprintf(stderr, "models: %lld rows not updated\n", static_cast<long long>(*wrong));
  h.close();
  return r;
}

// WAL mode keeps two companion files next to the database, and they must go with it so that a new
// database does not meet the log of an old one. Files that do not exist are passed over without an
// error.
void remove_db(const fs::path& p) {
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(p.string() + s);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tsg_db_bench";
  fs::create_directories(folder);
  const fs::path raw_path = folder / "raw.db", model_path = folder / "models.db";
  // An interrupted run can leave its databases behind, and their rows would be added to the counts
  // of this one.
  remove_db(raw_path);
  remove_db(model_path);

  // Run each twice, alternating, and keep the better time of each phase.
  Result raw{1e9, 1e9, 1e9}, models{1e9, 1e9, 1e9};
  for (int round = 0; round < 2; ++round) {
    Result a = run_raw(raw_path.string(), rows);
    remove_db(raw_path);
    Result b = run_models(model_path.string(), rows);
    remove_db(model_path);
    // The minimum is taken for each phase separately, so the three times kept for a side may come
    // from different rounds.
    raw = {std::min(raw.insert, a.insert), std::min(raw.update, a.update), std::min(raw.page, a.page)};
    models = {std::min(models.insert, b.insert), std::min(models.update, b.update), std::min(models.page, b.page)};
  }
  auto rate = [rows](double s) { return rows / s; };
  std::printf("%d filemodel rows, transactions of %d, journal mode wal\n", rows, BATCH);
  std::printf("%-22s %14s %14s %8s\n", "phase", "raw rows/s", "model rows/s", "ratio");
  auto line = [&](const char* name, double r, double m) {
    // The ratio is raw time over model time. With 100,000 rows, 2.0 s raw and 2.5 s through the
    // models print as 50000 and 40000 rows/s and a ratio of 0.80; above 1 the row layer was
    // faster.
    std::printf("%-22s %14.0f %14.0f %8.2f\n", name, rate(r), rate(m), r / m);
  };
  line("insert", raw.insert, models.insert);
  line("update one column", raw.update, models.update);
  line("page by id", raw.page, models.page);
  // Adds the times but counts the rows once, so this is the rate at which rows pass through all
  // three phases.
  line("all three", raw.insert + raw.update + raw.page, models.insert + models.update + models.page);
  return 0;
}
