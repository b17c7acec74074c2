/*
 * Checks the value types, table metadata and row helpers of the database models in memory, with no
 * database opened. The value tests take Uuid and DateTime text through parsing and formatting, the
 * table tests walk the metadata behind each model, and the row tests build models and call their
 * comparison, text, update and change-tracking helpers. The tests share no fixture and can run in
 * any order. The one that captures log output registers its own sink and removes it again.
 */
#include "db/models.h"

#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

namespace fs = std::filesystem;
using namespace tsg;

namespace {

TEST(ModelValues, UuidIsNormalisedToHexDigits) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The valid texts differ in case, dashes and braces and must all reduce to the same 32 digits.
  // The invalid ones have 31 digits, a letter outside a-f, or 32 digits with the dashes in the
  // wrong places, so counting digits alone is not enough.
  const std::vector<Case> cases = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567E89B12D3A456426614174000", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", true},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e-4567e89b-12d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    // The assertion ends the test before u is dereferenced if a valid text failed to parse.
    ASSERT_EQ(u.has_value(), c.valid) << c.text;
    if (c.valid) EXPECT_EQ(u->hex(), "123e4567e89b12d3a456426614174000") << c.text;
  }
  EXPECT_EQ(Uuid("123e4567e89b12d3a456426614174000").str(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_THROW(Uuid("nope"), std::invalid_argument);
  Uuid t = Uuid::generate_time();
  EXPECT_EQ(t.hex().size(), 32u);
  // In the undashed form the version digit sits at index 12, after the first groups of 8 and 4
  // digits.
  EXPECT_EQ(t.hex()[12], '1');  // version 1
  EXPECT_NE(Uuid::generate_time(), t);
}

TEST(ModelValues, DateTimeTextRoundTripsAndSortsAsText) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: invalid
  };
  // Offsets are folded into UTC, so 01:00 on 1 January at +0200 becomes 23:00 on 31 December. A
  // fraction is written with six digits, .5 as .500000, and left out when absent. A one-digit
  // offset hour, an offset of 24 hours, trailing text, an impossible day or absent seconds give no
  // value.
  const std::vector<Case> cases = {
      {"2026-12-15 10:20:30", "2026-12-15 10:20:30"},
      {"2026-12-15 10:20:30.000120", "2026-12-15 10:20:30.000120"},
      {"2026-12-15T10:20:30.5Z", "2026-12-15 10:20:30.500000"},
      {"2026-12-15 10:20:30+00:00", "2026-12-15 10:20:30"},
      {"2026-12-15", "2026-12-15 00:00:00"},
      {"2026-12-15T12:20:30+02:00", "2026-12-15 10:20:30"},
      {"2026-12-15T08:50:30.25-01:30", "2026-12-15 10:20:30.250000"},
      {"2026-01-01T01:00:00+0200", "2025-12-31 23:00:00"},
      {"2026-12-15 10:20:30+2:00", nullptr},
      {"2026-12-15 10:20:30+24:00", nullptr},
      {"2026-12-15 10:20:30+02:00x", nullptr},
      {"2026-02-30 10:20:30", nullptr},
      {"2026-12-15 10:20", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_datetime(c.text);
    ASSERT_EQ(d.has_value(), c.normal != nullptr) << c.text;
    if (d) EXPECT_EQ(format_datetime(*d), c.normal) << c.text;
  }
  // Text order is time order, with and without a fraction.
  EXPECT_LT(std::string("2026-12-15 10:20:30"), std::string("2026-12-15 10:20:30.000001"));
  // The last digit of the seconds decides here before the fraction is reached. In the comparison
  // above, the shorter text is a prefix of the longer one and therefore sorts first.
  EXPECT_LT(std::string("2026-12-15 10:20:30.999999"), std::string("2026-12-15 10:20:31"));
}

TEST(ModelTables, EveryTableIsListedOnceInClassNameOrder) {
  const auto& tables = all_tables();
  EXPECT_EQ(tables.size(), 33u);  // 4 + 2 + 25 + 1 + 1, migrationmodel three times
  // Strict less-than proves uniqueness as well as order, since two equal neighbours would fail.
  for (size_t i = 1; i < tables.size(); ++i) EXPECT_LT(tables[i - 1]->class_name, tables[i]->class_name);
  for (const TableInfo* t : tables) {
    // Indexes refer to columns by name, so a column renamed in its definition alone shows up here
    // as a failed lookup.
    for (const auto& ix : t->indexes)
      for (const auto& c : ix.columns) EXPECT_NE(t->find(c), nullptr) << t->name << "." << c;
  }
}

TEST(ModelTables, ColumnTypeAndNullabilityFollowTheMembers) {
  const TableInfo& t = FileModel::table();
  struct Case {
    const char* column;
    ColumnType type;
    bool nullable;
  };
  // Nullability follows the member's type: size is an optional and gives a nullable column, while
  // creation_date is a plain DateTime and does not.
  for (const auto& c : std::vector<Case>{{"directory_path", ColumnType::TEXT, false},
                                         {"size", ColumnType::INT, true},
                                         {"growing", ColumnType::BOOL, false},
                                         {"creation_date", ColumnType::DATETIME, false},
                                         {"collection_created_at", ColumnType::DATETIME, true},
                                         {"asset_id", ColumnType::UUID, true},
                                         {"metadata", ColumnType::JSON, true}}) {
    const ColumnInfo* col = t.find(c.column);
    ASSERT_NE(col, nullptr) << c.column;
    EXPECT_EQ(col->type, c.type) << c.column;
    EXPECT_EQ(col->nullable, c.nullable) << c.column;
  }
  EXPECT_EQ(t.indexes.front().name("filemodel"), "filemodel_directory_path_filename_file_type");
}

TEST(ModelRows, DefaultsAreTheApplicationDefaults) {
  FileModel f;
  EXPECT_TRUE(f.growing);
  EXPECT_TRUE(f.possibly_rediscovered);
  EXPECT_FALSE(f.transferring);
  EXPECT_EQ(f.version_number, 1);
  EXPECT_EQ(f.ingest_priority, 5);
  // The default is the time of construction, so it is compared within five seconds in either
  // direction.
  EXPECT_LE(std::chrono::abs(f.creation_date - utc_now()), std::chrono::seconds(5));
  TaskModel task;
  EXPECT_FALSE(task.task_id.empty());
  EXPECT_EQ(task.worker_name, "default");
  EXPECT_EQ(FileUploadModel{}.status, "QUEUED");
  EXPECT_EQ(FileSetRequestUploadModel{}.status, "AWAITING_START");
  EXPECT_EQ(MigrationModel{}.status, "done");
}

TEST(ModelRows, FileRowsCompareAndHashByPath) {
  FileModel a, b, folder;
  a.directory_path = b.directory_path = folder.directory_path = "x/y";
  a.filename = b.filename = folder.filename = "a";
  a.file_type = b.file_type = "FILE";
  folder.file_type = "DIRECTORY";
  // The two rows differ in id and size but must still be equal, as neither takes part in the
  // comparison.
  a.id = 1;
  b.id = 2;
  b.size = 99;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == folder);
  std::unordered_set<FileModel> set{a, b, folder};
  // Merging a and b needs equal hashes as well as equality. The folder has the same path and name
  // and stays apart by its file_type.
  EXPECT_EQ(set.size(), 2u);
}

TEST(ModelRows, TextForms) {
  FileModel root_file;
  root_file.filename = "clip.mov";
  root_file.file_type = "FILE";
  FileModel folder;
  folder.directory_path = "a/b";
  folder.filename = "c";
  folder.file_type = "DIRECTORY";
  EXPECT_EQ(root_file.str(), "<root>:clip.mov (FILE)");
  EXPECT_EQ(folder.str(), "a/b:c/ (DIRECTORY)");
  EXPECT_EQ(root_file.full_path(), "clip.mov");
  EXPECT_EQ(folder.full_path(), "a/b/c");
  // The flag decides whether a directory gets its trailing slash; full_path() leaves it off.
  EXPECT_EQ(folder.full_path_from_storage_root(true), "a/b/c/");
  EXPECT_EQ(folder.full_path_from_storage_root(false), "a/b/c");

  TranscodingJobModel job;
  job.directory_path = "d";
  job.filename = "f.mov";
  EXPECT_EQ(job.str(), "d:f.mov");
  for (auto [status, done] : std::vector<std::pair<const char*, bool>>{
           {"Finished", true}, {"Failed", true}, {"Abort", true}, {"Started", false}, {"Queued", false}}) {
    job.job_status = status;
    EXPECT_EQ(job.is_done(), done) << status;
  }

  DeleteCollectionModel del;
  EXPECT_EQ(del.retry_log_text(), "");
  del.retry_count = 3;
  EXPECT_EQ(del.retry_log_text(), " retry:3");

  SkippedFilePathModel skipped;
  skipped.reason = 1;
  EXPECT_NE(skipped.reason_text(), "unknown");
  skipped.reason = 7;
  EXPECT_EQ(skipped.reason_text(), "unknown");

  FileModel mapped;
  EXPECT_TRUE(mapped.map_collection_ids().empty());
  mapped.previous_collection_id = Uuid("123e4567e89b12d3a456426614174000");
  EXPECT_EQ(mapped.map_collection_ids(), std::vector<std::string>{"123e4567e89b12d3a456426614174000"});
}

TEST(ModelRows, UpdateModelFieldsSetsKnownColumnsOnly) {
  FileModel f;
  // Text is converted to the column's type, as for the UUID and the date. An unknown key is
  // ignored without an error, and filename is a real column kept out by the exclusion list.
  nlohmann::json data = {{"size", 10},
                         {"checksum", "abc"},
                         {"asset_id", "123e4567-e89b-12d3-a456-426614174000"},
                         {"modification_date", "2026-01-02 03:04:05"},
                         {"not_a_column", 1},
                         {"filename", "excluded.mov"}};
  update_model_fields(f, data, {"filename"});
  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.checksum, "abc");
  EXPECT_EQ(f.asset_id->hex(), "123e4567e89b12d3a456426614174000");
  EXPECT_EQ(format_datetime(f.modification_date), "2026-01-02 03:04:05");
  EXPECT_EQ(f.filename, "");
  // JSON null empties a nullable column instead of being skipped.
  update_model_fields(f, {{"size", nullptr}});
  EXPECT_FALSE(f.size.has_value());
}

TEST(ModelRows, UpdateModelFieldsConvertsLosslesslyAndSkipsTheRest) {
  auto sink = std::make_shared<tsg::testing::CaptureSink>();
  logging::add_sink(sink);
  FileModel f;
  f.directory_path = "dir";
  f.size = 10;
  f.version_number = 4;
  f.growing = true;
  f.collection_created_at = *parse_datetime("2026-01-01 00:00:00");
  const auto before_asset = f.asset_id;
  // A value is taken when nothing is lost: 3.0 becomes 3 and 1 becomes true, but 2.5 is no integer
  // and "yes" no boolean. Null clears collection_created_at, which is nullable, but not
  // directory_path.
  nlohmann::json data = {
      // converted
      {"checksum", 123},
      {"file_set_name", 1.5},
      {"modification_date", "2026-01-02T05:04:05+02:00"},
      {"status_checked_at", "2026-01-02T03:04:05.5-01:30"},
      {"validated_count", 3.0},
      {"subtitle", 1},
      {"collection_created_at", nullptr},
      // skipped: the row keeps its value
      {"size", "big"},
      {"version_number", 2.5},
      {"asset_id", "not-a-uuid"},
      {"growing", "yes"},
      {"directory_path", nullptr},
      {"ingest_priority", {{"high", true}}},
  };
  EXPECT_NO_THROW(update_model_fields(f, data));
  // The sink is removed before the checks, because a failing ASSERT returns early and would leave
  // it registered.
  logging::remove_sink(sink);

  EXPECT_EQ(f.checksum, "123");
  EXPECT_EQ(f.file_set_name, "1.5");
  EXPECT_EQ(format_datetime(f.modification_date), "2026-01-02 03:04:05");
  ASSERT_TRUE(f.status_checked_at);
  // An offset of -01:30 lies behind UTC, so 03:04:05.5 moves forward to 04:34:05.5.
  EXPECT_EQ(format_datetime(*f.status_checked_at), "2026-01-02 04:34:05.500000");
  EXPECT_EQ(f.validated_count, 3);
  EXPECT_TRUE(f.subtitle);
  EXPECT_FALSE(f.collection_created_at.has_value());

  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.version_number, 4);
  EXPECT_EQ(f.asset_id, before_asset);
  EXPECT_TRUE(f.growing);
  EXPECT_EQ(f.directory_path, "dir");
  EXPECT_EQ(f.ingest_priority, 5);

  std::vector<std::string> skipped;
  for (const auto& r : sink->from("db"))
    if (r.level == logging::Level::WARNING) skipped.push_back(r.message);
  ASSERT_EQ(skipped.size(), 6u);
  for (const char* column : {"size", "version_number", "asset_id", "growing", "directory_path", "ingest_priority"}) {
    bool named = false;
    for (const auto& m : skipped) named = named || m.find(fmt::format("filemodel.{}", column)) != std::string::npos;
    EXPECT_TRUE(named) << column;
  }

  // An unsigned number beyond the integer range is skipped as well.
  update_model_fields(f, {{"version_number", 18446744073709551615ULL}});
  // The number is 2^64-1, which a plain cast to a signed 64-bit integer would turn into -1.
  // Keeping 4 shows that the range is checked first.
  EXPECT_EQ(f.version_number, 4);
}

TEST(ModelRows, ChangedColumnsAreTrackedAgainstStoredValues) {
  FileModel f;
  EXPECT_EQ(changed_columns(f).size(), FileModel::table().columns.size());  // nothing stored: all
  remember_values(f);
  EXPECT_TRUE(changed_columns(f).empty());
  f.checksum = "d41d8cd98f00b204e9800998ecf8427e";
  f.growing = false;
  auto changed = changed_columns(f);
  ASSERT_EQ(changed.size(), 2u);
  // The result does not follow the order of assignment: checksum was set first and comes second.
  EXPECT_EQ(changed[0]->name, "growing");
  EXPECT_EQ(changed[1]->name, "checksum");
}

}  // namespace
