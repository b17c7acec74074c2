// Guarded deletion of files against the same work as raw statements: 100,000
// closed files, each with its row in files.db and a row in each queue that
// names it (checksum, missing files, transcoding, auto-upload) in main.db, on
// a real disk. The databases are opened as the initialisation process opens
// them, schema patches (and so their indexes) included. First delete_file_with_database_entry for each file (with the
// deleter's journal, as the agent runs it), then, on the same tree and rows
// laid out again, the same unlinks and the same deletes as statements
// prepared once (each deleting statement its own transaction, as in the
// guarded path). Prints both rates and their ratio (raw time / guarded time).
//
//   file_deletion_bench [files] [folder]   (folder default /var/tmp/tsg_file_deletion_bench; never tmpfs)
#include "agents/file_deletion.h"
#include "agents/helpers.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/patches.h"
#include "db/progress_recorder.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tsg;
using Clock = std::chrono::steady_clock;

namespace {

// Files per transaction while the tree is laid out. The timed passes do not use it.
constexpr int BATCH = 500;

// What a deletion pass needs to know of a file once its rows are written; file_id is the row's
// local_file_id.
struct Entry {
  std::string directory_path, filename;
  Uuid file_id;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Wipes the folder and binds every registered database to a new file in it, so both passes start
// from empty tables. The databases must not be bound at that point, which is why main calls
// close_databases between the passes.
void open_databases(const fs::path& data) {
  fs::remove_all(data);
  fs::create_directories(data);
  for (auto& record : databases) {
    Database& database = record.db();
    init_database(database, (data / database.name()).string(),
                  {.models = get_all_models(&database),
                   .initialize = true,
                   .journal_mode = "wal",
                   .pragmas = {{"synchronous", "NORMAL"}}});
  }
}

// Releases the global database objects so that the next open_databases can bind them to new files.
void close_databases() {
  for (auto& record : databases) record.db().unbind();
}

// The files on disk and their rows, in transactions of BATCH.
std::vector<Entry> lay_out(const fs::path& mount, int files) {
  // Clears what the previous pass left, down to its empty folders, so that both passes delete from
  // the same tree.
  fs::remove_all(mount);
  std::vector<Entry> entries;
  entries.reserve(files);
  const Uuid asset = Uuid::generate_random();
  for (int i = 0; i < files;) {
    // Marks where this batch begins in `entries`; the queue loop below starts there and adds rows
    // for just the files whose own rows were committed above.
    const std::size_t first = entries.size();
    {
      ExecuteAtomic rows(db_files, FileModel::table(), "insert");
      for (int k = 0; k < BATCH && i < files; ++k, ++i) {
        // A thousand files share a folder: file 12345 becomes scan/d012/clip_012345.mov, and
        // 100,000 files fill d000 to d099.
        Entry e{fmt::format("scan/d{:03d}", i / 1000), fmt::format("clip_{:06d}.mov", i), Uuid::generate_random()};
        fs::create_directories(mount / e.directory_path);
        // The temporary stream closes at the end of the statement, so the file is complete and
        // closed, and its single byte agrees with the size stored in the row.
        std::ofstream(mount / e.directory_path / e.filename) << "x";
        FileModel f;
        f.directory_path = e.directory_path;
        f.filename = e.filename;
        f.file_type = constants::FILE_TYPE_FILE;
        f.size = 1;
        f.modification_date = utc_now() + std::chrono::hours(1);
        f.local_file_id = e.file_id;
        f.asset_id = asset;
        save_row(rows.connection(), f);
        // Comes last because the move empties the strings that were copied into the row above.
        entries.push_back(std::move(e));
      }
      rows.commit();
    }
    // The queues live in the main database, apart from the file rows, and so need a transaction of
    // their own.
    ExecuteAtomic queues(db, ChecksumQueueModel::table(), "insert");
    for (std::size_t at = first; at < entries.size(); ++at) {
      const Entry& e = entries[at];
      ChecksumQueueModel checksum;
      checksum.directory_path = e.directory_path;
      checksum.filename = e.filename;
      save_row(queues.connection(), checksum);
      HandleMissingFileQueueModel missing;
      missing.directory_path = e.directory_path;
      missing.filename = e.filename;
      missing.file_type = constants::FILE_TYPE_FILE;
      missing.created_at = utc_now();
      save_row(queues.connection(), missing);
      TranscodingJobModel transcode;
      transcode.storage_id = asset;
      transcode.file_id = e.file_id;
      transcode.asset_id = asset;
      transcode.directory_path = e.directory_path;
      transcode.filename = e.filename;
      transcode.job_status = "Queued";
      save_row(queues.connection(), transcode);
      FileUploadModel upload;
      upload.directory_path = e.directory_path;
      upload.filename = e.filename;
      save_row(queues.connection(), upload);
    }
    queues.commit();
  }
  return entries;
}

// Counts the rows a pass should have deleted, so a complete pass gives 0. A count without a result
// adds -1 and does not pass for an empty table.
int64_t rows_left() {
  int64_t n = db_files.query_int("SELECT COUNT(*) FROM filemodel WHERE file_type = 'FILE'").value_or(-1);
  for (const char* t : {"checksumqueuemodel", "handlemissingfilequeuemodel", "transcodingjobmodel", "fileuploadmodel"})
    n += db.query_int(std::string("SELECT COUNT(*) FROM ") + t).value_or(-1);
  return n;
}

// Times one call for each file. The journal, the empty ignore patterns and the access list are
// built before the clock starts, as they are shared by all calls.
double run_guarded(const fs::path& mount, const std::vector<Entry>& entries) {
  utils::FileProgressRecorder journal(constants::FILE_SET_DELETER_RECORD_TYPE);
  const agent::IgnorePatterns none;
  // Covers the folder under which lay_out puts every file.
  const std::vector<std::string> access = {(mount / "scan").string()};
  int refused = 0;
  const auto start = Clock::now();
  for (const auto& e : entries)
    if (!agent::delete_file_with_database_entry(nullptr, e.directory_path, e.filename, e.file_id.str(), mount.string(),
                                                access, none, &journal, {}, true, nullptr))
      ++refused;
  const double took = seconds_since(start);
  // Refused files are reported but stay in the rate, because main divides the full number of files
  // by this time.
  if (refused) std::fprintf(stderr, "guarded: %d files refused\n", refused);
  return took;
}

sqlite3_stmt* prepare(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s: %s\n", sql.c_str(), sqlite3_errmsg(handle));
    std::exit(1);
  }
  return st;
}

// Binds the arguments to parameters 1, 2 and so on, runs the statement to its end and resets it
// for the next file. There must be one argument for each placeholder, since a missing one would
// keep its earlier binding.
void run_one(sqlite3_stmt* st, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_STATIC);
  // Rows are stepped over and dropped, which only the SELECT produces; a DELETE is done after the
  // first step.
  while (sqlite3_step(st) == SQLITE_ROW) {
  }
  sqlite3_reset(st);
}

// Uses the connections the databases already hold, and therefore the same settings as the guarded
// pass. With no BEGIN around them, the seven deletes for a file (five in the main database, the
// journal entry and the file row) each commit on their own.
double run_raw(const fs::path& mount, const std::vector<Entry>& entries) {
  sqlite3* files = db_files.connection().raw();
  sqlite3* main = db.connection().raw();
  sqlite3* progress = db_progress.connection().raw();
  const std::string by_path = " WHERE directory_path = ? AND filename = ?";
  sqlite3_stmt* row = prepare(files, "SELECT id FROM filemodel" + by_path);
  std::vector<sqlite3_stmt*> main_deletes;
  // The order matters: the loop below runs the first two by index before the journal delete and
  // the rest after it. lay_out writes nothing to the first table, so that statement runs without
  // finding a row.
  for (const char* t : {"filereingestcountmodel", "checksumqueuemodel", "handlemissingfilequeuemodel",
                        "transcodingjobmodel", "fileuploadmodel"})
    main_deletes.push_back(prepare(main, std::string("DELETE FROM ") + t + by_path));
  sqlite3_stmt* journal = prepare(progress, "DELETE FROM progressrecord WHERE entity_key = ?");
  sqlite3_stmt* file_row = prepare(files, "DELETE FROM filemodel" + by_path);
  const auto start = Clock::now();
  for (const auto& e : entries) {
    const std::vector<std::string> path = {e.directory_path, e.filename};
    // Looks the row up before the unlink, although the result is not used, so that the read is
    // part of the measured work.
    run_one(row, path);
    ::unlink((mount / e.directory_path / e.filename).c_str());
    run_one(main_deletes[0], path);
    run_one(main_deletes[1], path);
    run_one(journal, {utils::file_entity_key(e.directory_path, e.filename)});
    for (std::size_t i = 2; i < main_deletes.size(); ++i) run_one(main_deletes[i], path);
    // The file row goes last, after the file itself and the rows that name it.
    run_one(file_row, path);
  }
  const double took = seconds_since(start);
  // The handles belong to the database objects, which main unbinds after this, so the statements
  // prepared on them are finalized here.
  for (auto* st : main_deletes) sqlite3_finalize(st);
  sqlite3_finalize(row);
  sqlite3_finalize(journal);
  sqlite3_finalize(file_row);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  // The folder is removed with everything in it at the end, also when it was given as an argument,
  // so it must be one that holds nothing else.
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp/tsg_file_deletion_bench");
  const fs::path mount = folder / "mnt", data = folder / "data";
  agent::install_journal_and_cloud_helper_seams();
  // Has to come before open_databases, whose initialisation applies the patches and with them the
  // indexes that the deletes search by.
  migrations::install_schema_patches();
  logging::set_level(logging::Level::WARNING);

  open_databases(data);
  auto entries = lay_out(mount, files);
  const double guarded = run_guarded(mount, entries);
  // Counted while the databases are still bound and before the second pass replaces their files.
  const int64_t left_guarded = rows_left();
  close_databases();

  open_databases(data);
  entries = lay_out(mount, files);
  const double raw = run_raw(mount, entries);
  const int64_t left_raw = rows_left();
  close_databases();

  // Walks the tree of the raw pass, since the second lay_out removed the earlier one. The folders
  // themselves remain after a pass, so only regular files count.
  std::size_t on_disk = 0;
  for (const auto& p : fs::recursive_directory_iterator(mount))
    if (p.is_regular_file()) ++on_disk;
  std::printf("%d files, each with its file row and four queue rows, journal mode wal, on %s\n", files,
              folder.c_str());
  std::printf("%-34s %12s %10s\n", "", "files/s", "seconds");
  std::printf("%-34s %12.0f %10.2f\n", "delete_file_with_database_entry", files / guarded, guarded);
  std::printf("%-34s %12.0f %10.2f\n", "raw prepared statements + unlink", files / raw, raw);
  // With 20 s for the raw statements and 25 s for the guarded path this prints 0.80; 1.0 would
  // mean that the guards cost nothing.
  std::printf("ratio (raw time / guarded time): %.2f\n", raw / guarded);
  if (left_guarded || left_raw || on_disk)
    std::printf("left behind: guarded %lld rows, raw %lld rows, %zu files\n", static_cast<long long>(left_guarded),
                static_cast<long long>(left_raw), on_disk);
  fs::remove_all(folder);
  return 0;
}
