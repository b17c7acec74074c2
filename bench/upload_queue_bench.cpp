// A grant pass over the auto-upload queue: read every offered row (QUEUED,
// delay passed, retry_num below 10; priority descending, then id) and move
// each to AWAITING_START in its own transaction, as the uploader grants
// slots. Once through the queue's own functions (ScannedFileUpload), once
// through hand-written prepared statements on the same main.db; two rounds
// each, alternated, the best time of each kept.
//
//   upload_queue_bench [rows] [folder]
#include "agents/transfers/queues.h"
#include "core/constants.h"
#include "db/database.h"
#include "db/models.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace tsg;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Ends the whole process on an unexpected code, so no timing is printed for a broken pass. Calls
// to sqlite3_step pass SQLITE_DONE as the wanted code, because a finished statement does not
// return SQLITE_OK.
void check(int rc, sqlite3* conn, int want = SQLITE_OK) {
  if (rc != want) {
    std::fprintf(stderr, "sqlite error %d: %s\n", rc, sqlite3_errmsg(conn));
    std::exit(1);
  }
}

// Inserts in transactions of up to 1000 rows, so the default 100000 rows need 100 commits instead
// of one each. Every row has a past delay_time and a retry_num of 1, which makes all of them
// eligible for the pass.
void fill(int rows) {
  const DateTime past = *parse_datetime("2026-01-01 00:00:00");
  int i = 0;
  while (i < rows) {
    auto tx = db.transaction();
    for (int k = 0; k < 1000 && i < rows; ++k, ++i) {
      FileUploadModel row;
      row.directory_path = fmt::format("projects/show_{:03d}/day_{:02d}", i % 97, i % 31);
      row.filename = fmt::format("clip_{:07d}.mov", i);
      row.retry_num = 1;
      row.delay_time = past;
      row.status = "QUEUED";
      row.asset_id = Uuid::generate_random();
      row.remote_storage_id = Uuid::generate_random();
      row.tarnel_job_id = Uuid::generate_random();
      // Cycles through 1 to 9: row 0 gets 1, row 8 gets 9, row 9 gets 1 again. Insertion order
      // therefore differs from the offered order, and the query has real sorting to do.
      row.priority = 1 + i % 9;
      save_row(db.connection(), row);
    }
    tx.commit();
  }
}

// Resets the status of every row, so each pass starts with the full queue.
void requeue() { db.execute("UPDATE \"fileuploadmodel\" SET \"status\" = 'QUEUED'"); }

int64_t granted() {
  return db.query_int("SELECT COUNT(*) FROM \"fileuploadmodel\" WHERE \"status\" = 'AWAITING_START'").value_or(0);
}

// The limit equals the row count, so one call fetches the whole queue before the first grant. The
// clock stops before the count check, and a short result only prints a warning.
double through_queue_functions(int rows) {
  transfers::ScannedFileUpload view(nullptr, "/srv/storage");
  auto start = Clock::now();
  auto offered = view.get_queued_uploads(rows);
  for (auto& row : offered) view.start_next_upload(row);
  double t = seconds_since(start);
  if (static_cast<int>(offered.size()) != rows) std::fprintf(stderr, "queue: %zu rows offered\n", offered.size());
  return t;
}

// Works on its own connection to the same database file. Opening it and preparing the statements
// happen before the clock starts, so only binding, reading and granting are measured.
double through_raw_statements(const std::string& path, int rows) {
  sqlite3* conn = nullptr;
  check(sqlite3_open(path.c_str(), &conn), conn);
  // Waits up to ten minutes for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(conn, 600000);
  // This setting belongs to a connection, not to the file, so it is repeated here to match what
  // main gives db.
  sqlite3_exec(conn, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  const TableInfo& t = FileUploadModel::table();
  const std::string select_sql = fmt::format(
      "SELECT {} FROM \"fileuploadmodel\" WHERE (\"status\" IS NULL OR \"status\" = 'QUEUED') AND "
      "\"delay_time\" < ? AND \"retry_num\" < ? ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?",
      t.select_list);
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  check(sqlite3_prepare_v2(conn, select_sql.c_str(), -1, &select, nullptr), conn);
  check(sqlite3_prepare_v2(conn, "UPDATE \"fileuploadmodel\" SET \"status\" = ? WHERE \"id\" = ?", -1, &update, nullptr),
        conn);
  check(sqlite3_prepare_v2(conn, "BEGIN IMMEDIATE", -1, &begin, nullptr), conn);
  check(sqlite3_prepare_v2(conn, "COMMIT", -1, &commit, nullptr), conn);

  auto start = Clock::now();
  // Taken inside the timed part, once for the whole pass, so all rows are compared with the same
  // moment.
  const std::string now = format_datetime(utc_now());
  sqlite3_bind_text(select, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(select, 2, constants::MAX_FAILED_FILE_UPLOAD_RETRY_NUM);
  sqlite3_bind_int64(select, 3, rows);
  // Each row read whole, as the queue functions read it.
  struct Row {
    int64_t id;
    std::string directory_path, filename, status, delay_time;
    int64_t retry_num, priority;
  };
  std::vector<Row> offered;
  offered.reserve(rows);
  // Reads the result to its end before any update. That finishes the query's read transaction, so
  // the grants below don't run with it still open.
  while (sqlite3_step(select) == SQLITE_ROW) {
    Row r;
    // The column numbers follow the order of select_list, so adding or moving a model column means
    // adjusting them; priority is read from position 11.
    r.id = sqlite3_column_int64(select, 0);
    // SQLite's text pointer is valid only until the next step, hence the copy into a string.
    r.directory_path = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    r.filename = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
    r.retry_num = sqlite3_column_int64(select, 3);
    r.delay_time = reinterpret_cast<const char*>(sqlite3_column_text(select, 4));
    r.status = reinterpret_cast<const char*>(sqlite3_column_text(select, 5));
    r.priority = sqlite3_column_int64(select, 11);
    offered.push_back(std::move(r));
  }
  for (auto& r : offered) {
    // IMMEDIATE takes the write lock at the start of the transaction rather than at the update.
    check(sqlite3_step(begin), conn, SQLITE_DONE);
    // A statement must be reset before it can be bound or run again, and all three are reused for
    // each row.
    sqlite3_reset(begin);
    r.status = "AWAITING_START";
    sqlite3_bind_text(update, 1, r.status.data(), static_cast<int>(r.status.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(update, 2, r.id);
    check(sqlite3_step(update), conn, SQLITE_DONE);
    sqlite3_reset(update);
    check(sqlite3_step(commit), conn, SQLITE_DONE);
    sqlite3_reset(commit);
  }
  double elapsed = seconds_since(start);
  if (static_cast<int>(offered.size()) != rows) std::fprintf(stderr, "raw: %zu rows offered\n", offered.size());
  // Statements must be finalized first, because sqlite3_close refuses to close a connection that
  // still has some.
  for (auto* st : {select, update, begin, commit}) sqlite3_finalize(st);
  sqlite3_close(conn);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tsg_upload_queue_bench";
  // The folder is emptied here and deleted at the end, so a folder given on the command line must
  // hold nothing worth keeping.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string path = (folder / "main.db").string();
  init_database(db, path, {.models = get_all_models(&db), .journal_mode = "wal", .pragmas = {{"synchronous", "NORMAL"}}});
  fill(rows);

  double queue_best = 1e30, raw_best = 1e30;
  // Each pass is preceded by a requeue, since the one before it has moved the rows out of QUEUED.
  // A wrong count of granted rows only prints a warning, and its time still competes for the best.
  for (int round = 0; round < 2; ++round) {
    requeue();
    raw_best = std::min(raw_best, through_raw_statements(path, rows));
    if (granted() != rows) std::fprintf(stderr, "raw: %lld granted\n", static_cast<long long>(granted()));
    requeue();
    queue_best = std::min(queue_best, through_queue_functions(rows));
    if (granted() != rows) std::fprintf(stderr, "queue: %lld granted\n", static_cast<long long>(granted()));
  }
  std::printf("grant pass over %d auto-upload rows\n", rows);
  std::printf("  queue functions (ScannedFileUpload): %.3f s\n", queue_best);
  std::printf("  raw prepared statements:             %.3f s\n", raw_best);
  // With 2.0 s raw and 2.5 s through the queue functions this prints 0.80; 1.00 means they cost
  // the same.
  std::printf("  ratio raw / queue functions:          %.2f\n", raw_best / queue_best);
  // Releases the database before its files are deleted.
  db.unbind();
  fs::remove_all(folder);
  return 0;
}
