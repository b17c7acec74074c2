// The storage scan report: statistics of seeded databases, worker restart
// statuses, and the report request against the cloud fake.
#include "agents/scanner/scan_report.h"

#include "agents/scanner/scanner.h"
#include "agents/scanner/process.h"
#include "agents/helpers_fixture.h"
#include "core/constants.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace tsg::testing {
namespace {

// Seeds the file and agent databases with rows, then compares what the report code derives from
// them: the counters of calculate_report_stats, the verdicts of worker_process_statuses, and the
// body that update_storage_scan_report sends to the cloud fake. Tests that read the databases call
// make_agent before saving the first row. The worker status test needs neither, since it passes in
// its own restart history and its own current time. The request test joins the parts: rows, scan
// properties and restart times all have to come out in one PUT.
class ScanReportTest : public AgentCloudTest {
 protected:
  // The defaults describe a plain ten-byte file with no asset, checksum or agent, so a case names
  // only what differs. Designated initializers have to follow the declaration order, so moving a
  // member here breaks the cases that name it.
  struct Flags {
    std::string type = "FILE";
    bool revoked = false, exported = false, asset = false, checksum = false, checksuming = false,
         transferring = false;
    std::optional<std::string> agent = std::nullopt;
    int64_t size = 10;
  };
  // The asset id is random and the checksum a fixed text because the cases vary only whether they
  // are set, not their values.
  void add(const std::string& dir, const std::string& name, const Flags& f) {
    FileModel row;
    row.directory_path = dir;
    row.filename = name;
    row.file_type = f.type;
    row.ingest_revoked = f.revoked;
    row.exported = f.exported;
    if (f.asset) row.asset_id = Uuid::generate_random();
    if (f.checksum) row.checksum = "abc";
    row.checksuming = f.checksuming;
    row.transferring = f.transferring;
    row.transferring_agent_name = f.agent;
    row.size = f.size;
    db_files.atomic_save(row);
  }
  // Goes into db, while add writes to db_files. No file row has to exist for the name, which is
  // what lets a test queue a file that is already gone.
  void queue_missing(const std::string& dir, const std::string& name, const std::string& type) {
    HandleMissingFileQueueModel q;
    q.directory_path = dir;
    q.filename = name;
    q.file_type = type;
    db.atomic_save(q);
  }
};

// One group of two rows per case: where it counts, with checksums required or not.
TEST_F(ScanReportTest, StatisticsTableOfFlagSets) {
  struct Case {
    std::string name;
    Flags flags;
    // Handed to calculate_report_stats. It decides where a transferring row without a checksum
    // lands: with agent "scanner", true counts it as awaiting a checksum and false leaves it in
    // the total only.
    bool required;
    std::string counter;  // empty: the total only; "none": not even the total
  };
  // Neighbouring cases show which condition wins. A zero-size row counts as empty, but once it has
  // a checksum and is transferring under the scanner it counts as ingesting and no longer as
  // empty. A revoked row drops out of the total even though it has an asset.
  const std::vector<Case> cases = {
      {"revoked", {.revoked = true, .asset = true}, true, "none"},
      {"exported", {.exported = true, .asset = true}, true, "exported_files_number"},
      {"ingested", {.asset = true, .checksum = true}, true, "ingested_files_number"},
      {"checksum running", {.checksuming = true}, false, "await_checksum_files_number"},
      {"awaiting checksum", {.transferring = true, .agent = "scanner"}, true, "await_checksum_files_number"},
      {"awaiting checksum, nobody", {.transferring = true}, true, "await_checksum_files_number"},
      {"checksum not required", {.transferring = true, .agent = "scanner"}, false, ""},
      {"other agent", {.transferring = true, .agent = "file_worker"}, true, ""},
      {"empty", {.size = 0}, true, "empty_files_number"},
      {"empty ingesting", {.checksum = true, .transferring = true, .agent = "scanner", .size = 0}, true,
       "ingesting_files_number"},
      {"ingesting", {.checksum = true, .transferring = true, .agent = "scanner"}, true, "ingesting_files_number"},
      {"checksum, not transferring", {.checksum = true}, true, ""},
  };
  // Each case checks this whole list, so a row counted under two headings fails as well as one
  // counted under the wrong heading.
  const std::vector<std::string> counters = {"exported_files_number",      "ingested_files_number",
                                             "await_checksum_files_number", "ingesting_files_number",
                                             "empty_files_number"};
  make_agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the rows of earlier cases would add to the counts.
    db_files.execute("DELETE FROM \"filemodel\"");
    add("d", "a", c.flags);
    add("d", "b", c.flags);
    // The folder must raise only the folder count: the file total stays 2, not 3.
    add("", "d", {.type = "DIRECTORY"});
    json stats = agent::calculate_report_stats(c.required);
    EXPECT_EQ(stats["total_folders_number"], 1);
    EXPECT_EQ(stats["total_files_number"], c.counter == "none" ? 0 : 2);
    for (const auto& k : counters) EXPECT_EQ(stats[k], k == c.counter ? 2 : 0) << k;
    // Rows that reach the total but no counter leave this message in the log. Revoked rows, marked
    // "none", must not.
    EXPECT_EQ(sink->contains(":raw-report-data:excl:FILE"), c.counter.empty());
    sink->clear();
  }
}

TEST_F(ScanReportTest, QueuedFolderCountsWithItsRows) {
  make_agent();
  add("q", "x", {});
  add("q/sub", "y", {});
  add("qq", "z", {});  // beside the folder, not in it
  add("", "lone", {});
  queue_missing("", "q", "DIRECTORY");
  queue_missing("", "lone", "FILE");
  queue_missing("", "gone", "FILE");
  // Five is the three queue entries plus the two rows below q, at either depth. Matching "q" as a
  // bare prefix would take in qq/z and give 6. The queued file "gone" counts although it has no
  // row.
  EXPECT_EQ(agent::calculate_report_stats()["missing_files"], 2 + 2 + 1);
}

TEST_F(ScanReportTest, WorkerStatusesFromRestarts) {
  const double now = 10000;
  std::vector<double> twelve(12, now - 10);
  // One restart is a warning, three are failing with the number spelled out, and twelve are
  // reported as "multiple times". The file_monitor restart, 301 seconds old, lies just outside the
  // five minutes (300 seconds), so that worker is still listed, but as OK with an empty message.
  agent::RestartHistory history = {
      {"scanner_ingest_worker", {now - 20}},
      {"file_worker", {now - 10, now - 20, now - 30}},
      {"file_set_uploader", twelve},
      {"file_monitor", {now - 301}},
      {"checkpointer", {now - 1}},
  };
  json out = agent::worker_process_statuses(history, now);
  std::map<std::string, json> by_name;
  for (const auto& w : out) by_name[w["worker_name"]] = w;
  ASSERT_EQ(by_name.size(), 4u);  // the checkpointer has no category
  EXPECT_EQ(by_name["scanner_ingest_worker"],
            (json{{"worker_name", "scanner_ingest_worker"},
                  {"status", "WARNING"},
                  {"category", "FILE INGEST"},
                  {"error_message", "scanner_ingest_worker restarted in the last 5 minutes"}}));
  EXPECT_EQ(by_name["file_worker"]["status"], "FAILING");
  EXPECT_EQ(by_name["file_worker"]["error_message"], "file_worker restarted 3 times in the last 5 minutes");
  EXPECT_EQ(by_name["file_set_uploader"]["error_message"],
            "file_set_uploader restarted multiple times in the last 5 minutes");
  EXPECT_EQ(by_name["file_monitor"]["status"], "OK");
  EXPECT_EQ(by_name["file_monitor"]["error_message"], "");
}

TEST_F(ScanReportTest, ReportReachesTheCloud) {
  fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "gw"}, {"settings", json::object()}}})}});
  make_agent();
  add("", "a.mov", {.asset = true, .checksum = true});
  add("", "empty.txt", {.size = 0});
  // The main and priority counts are added in the report: 5 + 3 gives the 8 expected below.
  agent::main_report_properties().set("scanned_files_count", 5);
  agent::prio_report_properties().set("scanned_files_count", 3);
  agent::main_report_properties().set("last_scan_time", 7);
  agent::main_report_properties().set("skipped_files_count", 2);
  FileUploadModel upload;
  upload.directory_path = "";
  upload.filename = "a.mov";
  db.atomic_save(upload);
  // The two jobs differ in nothing that is fixed here but the transcoder, and the report must
  // count just one of them as waiting.
  for (const auto& transcoder : {constants::FFMPEG_PREVIEW_TRANSCODER_ID, std::string("0c0c0c0c-1111-4222-8333-444444444444")}) {
    TranscodingJobModel job;
    job.storage_id = Uuid(HELPER_STORAGE_ID);
    job.file_id = Uuid::generate_random();
    job.asset_id = Uuid::generate_random();
    job.transcoder_id = Uuid(transcoder);
    job.job_status = "Queued";
    db.atomic_save(job);
  }
  FaultyFileModel faulty;
  faulty.filename = "bad.mov";
  db.atomic_save(faulty);

  // Restart times are read against the scanner module's monotonic clock.
  agent::scanner_clocks().monotonic = [] { return 5000.0; };
  // With the clock held at 5000, the restart at 4990 is ten seconds old and yields a warning.
  agent::update_storage_scan_report(HELPER_STORAGE_ID, "app-1", fake_->url + "/", "token-1", true, false,
                                    {{"scanner", {4990.0}}});
  // The clocks outlive the test, so a fixed time left in place would reach later tests.
  agent::scanner_clocks().reset();
  auto sent = fake_->requests("gateway/report/");
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0]["body"];
  EXPECT_EQ(sent[0]["method"], "PUT");
  EXPECT_EQ(body["scanned_files_number"], 8);
  EXPECT_EQ(body["ingested_files_number"], 1);
  EXPECT_EQ(body["empty_files_number"], 1);
  EXPECT_EQ(body["total_files_number"], 2);
  EXPECT_EQ(body["ingested_files_uploads_number"], 1);
  EXPECT_EQ(body["waiting_transcode_jobs_number"], 1);
  EXPECT_EQ(body["faulty_files_number"], 1);
  EXPECT_EQ(body["missing_files_number"], 0);
  EXPECT_EQ(body["last_scan_time"], 7);
  EXPECT_EQ(body["skipped_files_number"], 2);
  EXPECT_EQ(body["worker_process_status"],
            json::array({{{"worker_name", "scanner"},
                          {"status", "WARNING"},
                          {"category", "SCANNING"},
                          {"error_message", "scanner restarted in the last 5 minutes"}}}));
  EXPECT_TRUE(body.contains("host_name"));
  EXPECT_TRUE(body.contains("version"));
  EXPECT_TRUE(sink->contains("Last scan took less than 7 second(s)"));
}

}  // namespace
}  // namespace tsg::testing
