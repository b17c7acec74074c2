// The local transfer queues against real main.db and files.db and the cloud fake.
#include "agents/transfers/delete_in_bulk.h"
#include "agents/transfers/queues.h"
#include "agents/transfers/transfer_agents.h"

#include "agents/helpers_fixture.h"
#include "core/constants.h"
#include "cloud/objects/storage.h"

namespace tsg::testing {
namespace {

using nlohmann::json;
using namespace tsg::transfers;

// S is the storage whose queues the handlers under test read; DEST is the other end of its
// uploads.
const std::string S = HELPER_STORAGE_ID;
const std::string DEST = "3d7b6a80-8a3f-11ee-b9d1-0242ac120002";

std::string new_id() { return Uuid::generate_time().str(); }

// Fixture for the local queues. A test puts records on the cloud fake with seed_transfers() and
// seed_job(), or rows straight into the local tables with the add_ methods, runs one loader or
// handler, then looks at the rows, the jobs and the requests sent. agent() has to be called first,
// because the handlers take agent_->API.
class TransfersQueueTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    queue_seams() = QueueSeams{};
    // The loader's waits return at once, so the tests spend no time on them.
    queue_seams().loader_sleeper = [](double) {};
    transfer_workers() = TransferWorkers{};
  }
  void TearDown() override {
    // The seams and workers are global, so a hook left behind would run in the next test; the last
    // test's worker even holds a reference to a local variable.
    queue_seams() = QueueSeams{};
    transfer_workers() = TransferWorkers{};
    AgentCloudTest::TearDown();
  }

  agent::Agent& agent(json settings = json::object()) {
    // The settings count on the first call only; later calls return the agent already made and
    // ignore them.
    if (!agent_) make_agent(std::move(settings));
    return *agent_;
  }

  // `n` transfer records of this storage in creation order.
  std::vector<json> seed_transfers(const std::string& table, int n, json extra = json::object()) {
    std::vector<json> records;
    for (int i = 0; i < n; ++i) {
      json r = {{"id", new_id()}, {"job_id", new_id()}, {"priority", 5}, {"transfer_type", "GENERAL"}};
      // For transfers_to this storage is the destination; for the other table it is the origin and
      // DEST the destination.
      if (table == "transfers_to") r["destination_storage_id"] = S;
      else r["original_storage_id"] = S, r["destination_storage_id"] = DEST;
      for (auto& [k, v] : extra.items()) r[k] = v;
      records.push_back(r);
    }
    fake_->seed({{table, records}});
    return records;
  }
  void seed_job(const std::string& id, const std::string& status, json extra = json::object()) {
    json job = {{"id", id}, {"status", status}, {"type", "TRANSFER"}, {"steps", json::array()}};
    for (auto& [k, v] : extra.items()) job[k] = v;
    // push_back makes "jobs" an array of one job for certain; with nested braces nlohmann would
    // have to choose between array and object.
    json seed = json::object();
    seed["jobs"] = json::array();
    seed["jobs"].push_back(job);
    fake_->seed(seed);
  }
  json job(const std::string& id) {
    // The fake's state may hold jobs keyed by id or as a list; both are read. An unknown id gives
    // null.
    json jobs = fake_->state()["jobs"];
    if (jobs.is_object()) return jobs.value(id, json());
    for (const auto& j : jobs)
      if (j["id"] == id) return j;
    return nullptr;
  }

  DownloadRequestModel add_download(int64_t priority, const std::string& status = "QUEUED",
                                    json data = json::object()) {
    DownloadRequestModel row;
    row.transfer_id = Uuid::generate_time();
    row.priority = priority;
    row.status = status;
    data["id"] = row.transfer_id.str();
    row.transfer_data = data;
    db.atomic_save(row);
    return row;
  }
  UploadRequestModel add_upload(int64_t priority, const std::string& status = "QUEUED", json data = json::object()) {
    UploadRequestModel row;
    row.transfer_id = Uuid::generate_time();
    row.priority = priority;
    row.status = status;
    data["id"] = row.transfer_id.str();
    row.transfer_data = data;
    // Both ids also have columns of their own, which are filled from the data so that the two
    // agree.
    if (data.contains("destination_storage_id")) row.destination_storage_id = Uuid(data["destination_storage_id"].get<std::string>());
    if (data.contains("original_file_set_id")) row.original_file_set_id = Uuid(data["original_file_set_id"].get<std::string>());
    db.atomic_save(row);
    return row;
  }
  // By default the row is due: its delay ended a minute ago. A delay of 3600 puts it an hour
  // ahead.
  FileUploadModel add_auto(int64_t priority, std::optional<std::string> status = "QUEUED", int64_t retry = 1,
                           int delay_seconds = -60) {
    FileUploadModel row;
    row.directory_path = "d";
    row.filename = "f" + std::to_string(auto_counter++);
    row.priority = priority;
    row.retry_num = retry;
    row.delay_time = utc_now() + std::chrono::seconds(delay_seconds);
    row.tarnel_job_id = Uuid::generate_time();
    db.atomic_save(row);
    // The status is changed in the table after the save, so the returned object does not carry it.
    // nullopt stores NULL.
    if (!status) db.execute("UPDATE \"fileuploadmodel\" SET \"status\" = NULL WHERE \"id\" = ?", row.id);
    else if (*status != "QUEUED") db.execute("UPDATE \"fileuploadmodel\" SET \"status\" = ? WHERE \"id\" = ?", *status, row.id);
    return row;
  }
  std::vector<std::string> statuses(const std::string& table) {
    std::vector<std::string> out;
    // Ordering by id gives insertion order, which lets the tests compare statuses by position.
    auto st = db.connection().prepare("SELECT \"status\" FROM \"" + table + "\" ORDER BY \"id\"");
    while (st.step()) out.push_back(st.column_optional_text(0).value_or("NULL"));
    return out;
  }
  void add_action(const std::string& type, const json& payload) {
    AgentActionModel a;
    a.type = type;
    a.event_id = Uuid::generate_time();
    a.reason = "test";
    a.payload = payload;
    db.atomic_save(a);
  }
  int64_t actions_left() { return db.query_int("SELECT COUNT(*) FROM \"agentactionmodel\"").value_or(-1); }
  int auto_counter = 0;
};

// ---- slots ----------------------------------------------------------------------

TEST_F(TransfersQueueTest, DownloadSlotsGoByPriorityThenIdAndRespectALoweredMaximum) {
  agent();
  // Rows 1 to 6 get priorities 5, 9, 5, 7, 5, 1. Four slots go to row 2 (9), row 4 (7), then rows
  // 1 and 3, the lowest ids among the fives. Rows 5 and 6 stay QUEUED.
  add_download(5);
  add_download(9);
  add_download(5);
  add_download(7);
  add_download(5);
  add_download(1);
  DownloadsHandler handler(agent_->API, S);
  EXPECT_TRUE(handler.start_downloads(4, false));
  EXPECT_EQ(statuses("downloadrequestmodel"),
            (std::vector<std::string>{"AWAITING_START", "AWAITING_START", "AWAITING_START", "AWAITING_START",
                                      "QUEUED", "QUEUED"}));
  // 4 of 4 used: nothing more; a lowered maximum grants nothing either.
  EXPECT_TRUE(handler.start_downloads(4, false));
  EXPECT_TRUE(handler.start_downloads(2, false));
  EXPECT_EQ(handler.queued_downloads_sum(), 2);
  // One ends: exactly one more is granted, the older of the two equal ones.
  db.execute("DELETE FROM \"downloadrequestmodel\" WHERE \"id\" = 1");
  // Three slots are in use after the delete, so one is free. Row 5 has priority 5 and row 6
  // priority 1, so row 5 gets it.
  handler.start_downloads(4, false);
  EXPECT_EQ(statuses("downloadrequestmodel"),
            (std::vector<std::string>{"AWAITING_START", "AWAITING_START", "AWAITING_START", "AWAITING_START",
                                      "QUEUED"}));
}

TEST_F(TransfersQueueTest, UploadSlotsMergeBothQueuesAndAUserRequestWinsATie) {
  agent({{"upload_files", true}});
  // Expected order: user_tie (6), auto_tie (6), null_status (4), user_low (3). The two rows with
  // priority 9 are left out, one being delayed by an hour and the other having retry number 10. A
  // NULL status counts as queued.
  auto user_low = add_upload(3);
  auto user_tie = add_upload(6);
  auto auto_tie = add_auto(6);
  auto delayed = add_auto(9, "QUEUED", 1, 3600);
  auto worn_out = add_auto(9, "QUEUED", 10);
  auto null_status = add_auto(4);
  UploadsHandler handler(agent_->API, S, mnt(), true);
  auto offers = handler.get_queued_uploads(4);
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(offers[0].first.id, user_tie.id);
  // The second member tells the queue: 0 for user requests, 1 for auto-uploads.
  EXPECT_EQ(offers[0].second, 0u);
  EXPECT_EQ(offers[1].first.id, auto_tie.id);
  EXPECT_EQ(offers[2].first.id, null_status.id);
  EXPECT_EQ(offers[2].second, 1u);
  EXPECT_EQ(offers[3].first.id, user_low.id);

  // Two slots go to the two rows with priority 6, one in each table, so the maximum covers both
  // queues together.
  EXPECT_TRUE(handler.start_uploads(2, false));
  EXPECT_EQ(statuses("uploadrequestmodel"), (std::vector<std::string>{"QUEUED", "AWAITING_START"}));
  // The row with retry 10 is dropped by the pass; the delayed one waits.
  EXPECT_FALSE(db.get_by_id<FileUploadModel>(worn_out.id));
  EXPECT_EQ(db.get_by_id<FileUploadModel>(auto_tie.id)->status, "AWAITING_START");
  EXPECT_EQ(db.get_by_id<FileUploadModel>(delayed.id)->status, "QUEUED");
  handler.shutdown();
}

// ---- loading -------------------------------------------------------------------

TEST_F(TransfersQueueTest, HundredFiftyEntriesArriveOverTwoPollsEachAcknowledgedNotCompleted) {
  agent();
  auto records = seed_transfers("transfers_to", 150, {{"priority", 6}});
  FileSetDownload queue(agent_->API, S);
  // One poll ends after 100 records, so the remaining 50 need a second.
  queue.load_downloads();
  EXPECT_EQ(queue.total_downloads_num(), 100);
  queue.load_downloads();
  EXPECT_EQ(queue.total_downloads_num(), 150);
  auto acks = fake_->requests("transfers_to/.+/$");
  int deletes = 0;
  for (const auto& r : acks)
    if (r["method"] == "DELETE") {
      ++deletes;
      // Acknowledging takes the record off the cloud queue but must not report the transfer as
      // completed or failed: at this point it is merely stored locally.
      EXPECT_EQ(r["query"]["completed"], "False");
      EXPECT_FALSE(r["query"].contains("failed"));
    }
  EXPECT_EQ(deletes, 150);
  EXPECT_EQ(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, S), records.back()["id"]);
  auto row = db.select_first<DownloadRequestModel>("WHERE \"transfer_id\" = ?", Uuid(records[7]["id"].get<std::string>()).hex());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->priority, 6);
  EXPECT_EQ(row->transfer_data, records[7]);
}

TEST_F(TransfersQueueTest, OneIdTwiceMakesOneRowAndTwoAcknowledgements) {
  agent();
  auto records = seed_transfers("transfers_to", 1);
  FileSetDownload queue(agent_->API, S);
  queue.create_download_request(records[0]);
  // The first acknowledgement removed the record from the fake, so it is put back to play a second
  // delivery.
  fake_->seed({{"transfers_to", records}});
  queue.create_download_request(records[0]);
  EXPECT_EQ(queue.total_downloads_num(), 1);
  EXPECT_EQ(fake_->requests("transfers_to/" + records[0]["id"].get<std::string>()).size(), 2u);
  EXPECT_TRUE(sink->contains("Transfer already in the queue: " + records[0]["id"].get<std::string>()));
}

TEST_F(TransfersQueueTest, AFailedAcknowledgementEndsThePollWithTheCursorAtTheLastAcknowledged) {
  agent();
  auto records = seed_transfers("transfers_to", 60);
  fake_->add_fault({{"method", "DELETE"}, {"path", records[39]["id"]}, {"status", 500}, {"times", -1}});
  FileSetDownload queue(agent_->API, S);
  queue.load_downloads();
  // A row is saved before its record is acknowledged, so the 40th is in the table although its
  // DELETE failed. The cursor stops at the 39th, records[38], and records 41 to 60 are not
  // reached.
  EXPECT_EQ(queue.total_downloads_num(), 40);
  EXPECT_EQ(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, S), records[38]["id"]);
  EXPECT_TRUE(sink->contains("Error requesting download jobs from tarnel"));
  // The next poll meets the 40th again: still one row for it.
  fake_->clear_faults();
  queue.load_downloads();
  // The second poll starts after the 39th and brings 21 records: the 40th, already present, and 20
  // new ones, so 40 + 20 = 60.
  EXPECT_EQ(queue.total_downloads_num(), 60);
  EXPECT_EQ(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, S), records[59]["id"]);
}

TEST_F(TransfersQueueTest, AFailedInsertIsNotAcknowledged) {
  agent();
  auto records = seed_transfers("transfers_to", 3);
  // The trigger refuses one insert, that of the second record, and lets the others through.
  db.execute(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON \"downloadrequestmodel\" WHEN NEW.\"transfer_id\" = "
                         "'{}' BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                         Uuid(records[1]["id"].get<std::string>()).hex()));
  FileSetDownload queue(agent_->API, S);
  queue.load_downloads();
  EXPECT_EQ(queue.total_downloads_num(), 1);
  // The failed insert ends the poll. Neither the second nor the third record is acknowledged and
  // the cursor stays at the first, so the next poll brings both.
  EXPECT_TRUE(fake_->requests("transfers_to/" + records[1]["id"].get<std::string>()).empty());
  EXPECT_TRUE(fake_->requests("transfers_to/" + records[2]["id"].get<std::string>()).empty());
  EXPECT_EQ(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, S), records[0]["id"]);
  db.execute("DROP TRIGGER refuse");
  queue.load_downloads();
  EXPECT_EQ(queue.total_downloads_num(), 3);
}

TEST_F(TransfersQueueTest, TheUploadLoaderStopsAtTwoThousandQueuedRows) {
  agent();
  seed_transfers("transfers_from", 2);
  {
    auto& conn = db.connection();
    // One transaction for the 2000 rows saves a commit for each.
    utils::Transaction tx(conn);
    for (int i = 0; i < 2000; ++i) {
      UploadRequestModel row;
      row.transfer_id = Uuid::generate_time();
      save_row(conn, row);
    }
    tx.commit();
  }
  FileSetUploadRequest queue(agent_->API, S);
  queue.load_uploads_target();
  EXPECT_TRUE(sink->contains("Local queue size: 2000"));
  EXPECT_TRUE(fake_->requests("transfers_from/$").empty());
  // One STARTED row leaves 1999 QUEUED, below the limit, so the loader polls. It takes both
  // records, ending with 2002 rows: the limit decides whether to poll and does not cut this poll
  // short.
  db.execute("UPDATE \"uploadrequestmodel\" SET \"status\" = 'STARTED' WHERE \"id\" <= 1");
  ASSERT_TRUE(queue.load_uploads());
  queue.shutdown();
  EXPECT_EQ(queue.total_uploads_num(), 2002);
}

TEST_F(TransfersQueueTest, DuplicateUploadRequestsAreSkippedButARedeliveryIsNot) {
  agent();
  std::string fs = new_id();
  // Two transfers with different ids ask for the same file set and the same destination, DEST,
  // which makes the second a duplicate.
  auto first = seed_transfers("transfers_from", 1, {{"original_file_set_id", fs}, {"add_file_set", true}});
  auto second = seed_transfers("transfers_from", 1, {{"original_file_set_id", fs}, {"add_file_set", true}});
  seed_job(second[0]["job_id"], "READY");
  seed_job(first[0]["job_id"], "READY");
  FileSetUploadRequest queue(agent_->API, S);
  queue.create_upload_request(first[0]);
  queue.create_upload_request(second[0]);
  EXPECT_EQ(queue.total_uploads_num(), 1);
  EXPECT_EQ(job(second[0]["job_id"])["status"], "SKIPPED");
  EXPECT_EQ(job(second[0]["job_id"])["error_message"], JOB_ALREADY_QUEUED_MESSAGE);
  // The first one arriving again is acknowledged again, its job untouched.
  fake_->seed({{"transfers_from", first}});
  // The same transfer id comes again, so this is a redelivery: treated as a duplicate, it would
  // have skipped the job of the row that is still waiting.
  queue.create_upload_request(first[0]);
  EXPECT_EQ(job(first[0]["job_id"])["status"], "READY");
  EXPECT_TRUE(fake_->state()["transfers_from"].empty());

  // A GENERAL request for a file whose auto-upload to that destination is queued.
  std::string fs2 = new_id(), asset = new_id();
  FileModel file = add_file("media", "clip.mov");
  // The request names a file set, the auto-upload a path and a destination. This file row joins
  // them: its local_file_set_id is fs2, and its folder, name and asset match the upload row below.
  file.local_file_set_id = Uuid(fs2);
  file.asset_id = Uuid(asset);
  db_files.atomic_save(file);
  FileUploadModel up;
  up.directory_path = "media";
  up.filename = "clip.mov";
  up.asset_id = Uuid(asset);
  up.remote_storage_id = Uuid(DEST);
  db.atomic_save(up);
  auto third = seed_transfers("transfers_from", 1, {{"original_file_set_id", fs2}});
  seed_job(third[0]["job_id"], "READY");
  EXPECT_TRUE(check_queued_ingest_upload(fs2, DEST));
  queue.create_upload_request(third[0]);
  EXPECT_EQ(job(third[0]["job_id"])["status"], "SKIPPED");
  EXPECT_EQ(queue.total_uploads_num(), 1);
}

// ---- agent actions ----------------------------------------------------------------

TEST_F(TransfersQueueTest, AbortActionsEndWaitingRowsOnlyAndBadPayloadsChangeNothing) {
  agent();
  std::string job_q = new_id(), job_s = new_id();
  seed_job(job_q, "READY");
  seed_job(job_s, "STARTED");
  auto queued = add_download(5, "QUEUED", {{"job_id", job_q}});
  auto started = add_download(5, "STARTED", {{"job_id", job_s}});
  // Five actions: two whole aborts, an abort without an id, a priority sent as text and a priority
  // change without a job id. The last three count as lacking data.
  add_action("download_abort", {{"id", queued.transfer_id.str()}, {"job_id", job_q}});
  add_action("download_abort", {{"id", started.transfer_id.str()}, {"job_id", job_s}});
  add_action("download_abort", {{"job_id", job_s}});
  add_action("download_change_priority", {{"id", started.transfer_id.str()}, {"job_id", job_s}, {"priority", "9"}});
  add_action("download_change_priority", {{"id", started.transfer_id.str()}, {"priority", 9}});
  DownloadsHandler handler(agent_->API, S);
  handler.handle_agent_actions__abort_download_jobs();
  handler.handle_agent_actions__change_priority();
  // Bad actions are removed as well; left in the table, they would be there again for the next
  // pass.
  EXPECT_EQ(actions_left(), 0);
  EXPECT_FALSE(db.get_by_id<DownloadRequestModel>(queued.id));
  EXPECT_EQ(job(job_q)["status"], "ABORTED");
  EXPECT_EQ(job(job_q)["error_message"], "Download aborted");
  // The STARTED row stays, as does its job: an abort action ends rows that still wait. Its
  // priority stays 5 because both changes were refused.
  auto kept = db.get_by_id<DownloadRequestModel>(started.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->priority, 5);
  EXPECT_EQ(job(job_s)["status"], "STARTED");
  int lacking = 0;
  for (const auto& m : sink->messages()) lacking += m.find("Action lacks important data") != std::string::npos;
  EXPECT_EQ(lacking, 3);
}

TEST_F(TransfersQueueTest, APriorityChangeForAnUnknownTransferFetchesItOrLogs) {
  agent();
  // The record is on the cloud but has no local row, so a priority change has to fetch it.
  auto records = seed_transfers("transfers_to", 1);
  std::string id = records[0]["id"], job_id = records[0]["job_id"];
  std::string missing = new_id();
  DownloadsHandler handler(agent_->API, S);
  // 404
  add_action("download_change_priority", {{"id", missing}, {"job_id", job_id}, {"priority", 8}});
  handler.handle_agent_actions__change_priority();
  EXPECT_TRUE(sink->contains(job_id + ":" + missing + ":Download request not found"));
  // 200 without an id
  fake_->add_fault({{"method", "GET"}, {"path", "transfers_to/" + id}, {"status", 200}, {"body", json::object()}});
  add_action("download_change_priority", {{"id", id}, {"job_id", job_id}, {"priority", 8}});
  handler.handle_agent_actions__change_priority();
  EXPECT_TRUE(sink->contains(job_id + ":" + id + ":Download request returned: {}"));
  EXPECT_EQ(handler.get_total_downloads_sum(), 0);
  // 200: queued elevated, acknowledged, cursor left alone.
  add_action("download_change_priority", {{"id", id}, {"job_id", job_id}, {"priority", 8}});
  handler.handle_agent_actions__change_priority();
  auto rows = db.select<DownloadRequestModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].priority, 8);
  EXPECT_EQ(rows[0].transfer_data["elevated"], true);
  EXPECT_TRUE(fake_->state()["transfers_to"].empty());
  // Moving the cursor to a record fetched out of turn could make later polls pass over older
  // records.
  EXPECT_FALSE(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, S));
  // The known row now changes in place.
  add_action("download_change_priority", {{"id", id}, {"job_id", job_id}, {"priority", 2}});
  handler.handle_agent_actions__change_priority();
  EXPECT_EQ(db.select<DownloadRequestModel>("")[0].priority, 2);
  EXPECT_EQ(actions_left(), 0);
}

TEST_F(TransfersQueueTest, UploadAbortReachesAutoUploadsAndUserRows) {
  agent();
  std::string job_id = new_id();
  seed_job(job_id, "READY");
  auto row = add_auto(5);
  // add_auto() gives a job id of its own, so it is replaced with the shared one. A single action
  // then reaches both rows: the user row has its transfer id and the auto-upload its job id.
  db.execute("UPDATE \"fileuploadmodel\" SET \"tarnel_job_id\" = ? WHERE \"id\" = ?", Uuid(job_id).hex(), row.id);
  auto user = add_upload(5, "AWAITING_START", {{"job_id", job_id}});
  add_action("upload_abort", {{"id", user.transfer_id.str()}, {"job_id", job_id}});
  UploadsHandler handler(agent_->API, S, mnt(), false);
  handler.handle_agent_actions__abort_upload_jobs();
  EXPECT_FALSE(db.get_by_id<FileUploadModel>(row.id));
  EXPECT_FALSE(db.get_by_id<UploadRequestModel>(user.id));
  EXPECT_EQ(job(job_id)["error_message"], "Upload aborted");
}

// ---- stuck rows -------------------------------------------------------------------

TEST_F(TransfersQueueTest, StartedRowsLeftByACrashFailTheirOngoingJobAndGo) {
  agent();
  std::string running = new_id(), finished = new_id();
  seed_job(running, "STARTED");
  seed_job(finished, "FINISHED");
  // Two rows are STARTED, one with a job still running and one whose job has finished. Both rows
  // go, but only the running job turns to FAILED; the AWAITING_START row stays.
  add_download(5, "STARTED", {{"job_id", running}, {"file_set_id", "fs-1"}});
  add_download(5, "STARTED", {{"job_id", finished}});
  add_download(5, "AWAITING_START");
  DownloadsHandler handler(agent_->API, S);
  handler.resolve_stuck_downloads();
  EXPECT_EQ(statuses("downloadrequestmodel"), (std::vector<std::string>{"AWAITING_START"}));
  EXPECT_EQ(job(running)["status"], "FAILED");
  EXPECT_EQ(job(running)["error_message"], "Transfer interrupted abruptly");
  EXPECT_EQ(job(finished)["status"], "FINISHED");
  EXPECT_TRUE(sink->contains("Fileset<fs-1> transfer interrupted, job<" + running + ">. Local queue record deleted."));
  // Auto-upload rows go back to the queue instead.
  add_auto(5, "STARTED");
  ScannedFileUpload scanned(agent_->API, mnt());
  scanned.resolve_stuck_file_uploads();
  EXPECT_EQ(statuses("fileuploadmodel"), (std::vector<std::string>{"QUEUED"}));
}

// ---- bulk selections ----------------------------------------------------------------

TEST_F(TransfersQueueTest, BulkSelectionsOfDownloadsAndUploads) {
  agent();
  std::string j1 = new_id(), j2 = new_id();
  // Row 1 is QUEUED with job j1; rows 2 and 3 are AWAITING_START and STARTED with job j2. The
  // table below shows the grouping: WAITING picks row 1, while STARTED picks rows 2 and 3.
  add_download(5, "QUEUED", {{"job_id", j1}});
  add_download(5, "AWAITING_START", {{"job_id", j2}});
  add_download(5, "STARTED", {{"job_id", j2}});
  struct Case {
    std::string path, status;
    std::vector<std::string> jobs;
    int64_t expected;
  } cases[] = {{"", "", {}, 3}, {"", "WAITING", {}, 1}, {"", "STARTED", {}, 2}, {"", "QUEUED", {}, 1},
               {"", "", {j2}, 2}, {"", "STARTED", {j1}, 0}, {"media/x", "", {}, 0}};
  for (const auto& c : cases) {
    // Empty strings and lists mean no filter, and filters are combined: STARTED with j1 gives 0.
    // No row has a path, so "media/x" finds none.
    DeleteDownloadsInBulk bulk(agent_->API, "bulk-job", c.path, c.status, c.jobs, {});
    EXPECT_EQ(bulk.calculate_progress_total(), c.expected) << c.path << "|" << c.status;
  }
  EXPECT_TRUE(sink->contains("bulk-job:No path filter!"));

  auto u1 = add_upload(5, "QUEUED", {{"job_id", j1}, {"destination_storage_id", DEST}});
  add_upload(5, "QUEUED", {{"job_id", j2}, {"destination_storage_id", S}});
  // by_dest finds the one row bound for DEST; by_transfer combines a status with a transfer id;
  // without filters both rows are chosen.
  DeleteUploadsInBulk by_dest(agent_->API, "b", "", "", {}, {}, DEST);
  EXPECT_EQ(by_dest.calculate_progress_total(), 1);
  EXPECT_EQ(by_dest.get_tarnel_job_id(by_dest.records[0]), j1);
  DeleteUploadsInBulk by_transfer(agent_->API, "b", "", "WAITING", {}, {u1.transfer_id.str()}, std::nullopt);
  EXPECT_EQ(by_transfer.calculate_progress_total(), 1);
  DeleteUploadsInBulk all(agent_->API, "b", "", "", {}, {}, std::nullopt);
  EXPECT_EQ(all.calculate_progress_total(), 2);
}

// ---- the agents' pass ------------------------------------------------------------------

TEST_F(TransfersQueueTest, TheDownloaderPassGrantsAndHandsGrantedRowsToItsWorker) {
  agent();
  seed_transfers("transfers_to", 6);
  std::vector<int64_t> seen;
  // The worker is replaced by one that just notes the granted rows and leaves them in the table,
  // which the check of the counter below relies on.
  transfer_workers().run_granted_downloads = [&seen](agent::Agent&) {
    for (const auto& row : get_awaiting_requested_file_set_downloads()) seen.push_back(row.id);
  };
  file_set_downloader_pass(*agent_);
  // Of the six loaded transfers four are granted under the settings used here; two stay queued.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(agent_->request_new_tarnel_jobs_iter_count, 0);  // rows are left: read again soon
}

}  // namespace
}  // namespace tsg::testing
