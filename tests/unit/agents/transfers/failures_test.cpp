// The failure wrappers of the transfer and deletion jobs, as the cloud fake saw them.
#include "agents/transfers/failures.h"

#include "agents/helpers_fixture.h"
#include "core/constants.h"
#include "cloud/objects/storage.h"

namespace tsg::testing {
namespace {

using nlohmann::json;
using namespace tsg::transfers;

// Records name this storage and the cursor checks read the queue position under the same id, so
// both sides have to keep using one constant.
const std::string FAILURES_STORAGE = HELPER_STORAGE_ID;
std::string failures_new_id() { return Uuid::generate_time().str(); }

// Each test puts records into the fake cloud, hands a small job body to one of the wrappers, calls
// the result, and then judges it by the cloud's state, the requests the fake received, the queue
// cursor and the log.
class TransfersFailuresTest : public AgentCloudTest {
 protected:
  // Wraps one record in a one-element table. Tests call it twice for "jobs" and then look up both
  // jobs, so they depend on a second seed adding to the table.
  void seed(const std::string& table, json record) {
    json s = json::object();
    s[table] = json::array();
    s[table].push_back(std::move(record));
    fake_->seed(s);
  }
  // The fake may hold a table as an object keyed by id or as an array, and both shapes are
  // searched. An unknown id or an absent table gives null. Array rows need an "id", because
  // indexing a const json with a missing key is undefined.
  json find(const std::string& table, const std::string& id) {
    json t = fake_->state()[table];
    if (t.is_object()) return t.value(id, json());
    for (const auto& r : t)
      if (r["id"] == id) return r;
    return nullptr;
  }
  // The job body that fails. Its text "disk full" is what the tests later look for in the job's
  // error_message and in the log.
  static void raising(agent::Agent&, const std::string&, const std::string&, json&) {
    throw std::runtime_error("disk full");
  }
};

TEST_F(TransfersFailuresTest, AFailedDownloadFailsJobAndParentAcknowledgesAndFailsItsStep) {
  auto& agent = make_agent();
  std::string job = failures_new_id(), parent = failures_new_id(), step = failures_new_id(), id = failures_new_id();
  seed("jobs", {{"id", parent}, {"status", "STARTED"}});
  // The nested braces make "steps" an array holding one object, which is why the step is read back
  // as steps[0]. The record's job_steps points at it by id under "transfer_file".
  seed("jobs", {{"id", job}, {"status", "STARTED"}, {"parent_id", parent}, {"steps", {{{"id", step}}}}});
  json record = {{"id", id}, {"destination_storage_id", FAILURES_STORAGE}, {"job_steps", {{"transfer_file", step}}},
                 {"asset_id", failures_new_id()}, {"transfer_type", "GENERAL"}};
  seed("transfers_to", record);
  auto wrapped = fail_transfer_to_job_on_exception(raising);
  // The wrapper reports the failure and then throws on, so its caller still sees the job's
  // exception.
  EXPECT_THROW(wrapped(agent, job, failures_new_id(), record), std::runtime_error);
  EXPECT_EQ(find("jobs", job)["status"], "FAILED");
  EXPECT_EQ(find("jobs", job)["error_message"], "disk full");
  EXPECT_EQ(find("jobs", parent)["status"], "FAILED");
  EXPECT_EQ(find("jobs", job)["steps"][0]["message"], "Transfer raised error");
  // One request carries both flags: the transfer counts as completed, with failure as its outcome.
  // A second acknowledgement would break the size check.
  auto acks = fake_->requests("transfers_to/" + id);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["query"]["failed"], "True");
  EXPECT_EQ(acks[0]["query"]["completed"], "True");
  // This record is not elevated, so acknowledging it also moves the cursor of the storage's queue
  // to its id.
  EXPECT_EQ(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, FAILURES_STORAGE), id);
  EXPECT_TRUE(sink->contains("Download failed: disk full"));
}

TEST_F(TransfersFailuresTest, AFailedChildUpdateLeavesTheParentAndAnElevatedEntryLeavesTheCursor) {
  auto& agent = make_agent();
  std::string job = failures_new_id(), parent = failures_new_id(), id = failures_new_id();
  seed("jobs", {{"id", parent}, {"status", "STARTED"}});
  seed("jobs", {{"id", job}, {"status", "STARTED"}, {"parent_id", parent}});
  json record = {{"id", id}, {"destination_storage_id", FAILURES_STORAGE}, {"elevated", true}};
  seed("transfers_to", record);
  // With the child's PATCH answered 500, the parent is not updated either, yet the record is still
  // acknowledged and leaves transfers_to.
  fake_->add_fault({{"method", "PATCH"}, {"path", "jobs/" + job}, {"status", 500}, {"times", -1}});
  auto wrapped = fail_transfer_to_job_on_exception(raising);
  EXPECT_THROW(wrapped(agent, job, failures_new_id(), record), std::runtime_error);
  EXPECT_TRUE(sink->contains("Tarnel job<" + job + "> update failed."));
  EXPECT_EQ(find("jobs", parent)["status"], "STARTED");
  EXPECT_TRUE(find("transfers_to", id).is_null());
  // The acknowledged record was elevated, so no cursor is stored for the queue; the previous test
  // shows the opposite for an ordinary record.
  EXPECT_FALSE(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_TO_QUEUE, FAILURES_STORAGE));
}

TEST_F(TransfersFailuresTest, AFailedUploadRemovesTheFirstCleanupRowsFileSetAndBothRows) {
  auto& agent = make_agent();
  std::string id = failures_new_id(), asset = failures_new_id(), fs1 = failures_new_id(), fs2 = failures_new_id();
  // Both rows share transfer and asset and differ in file set. The failure requests the file set
  // of fs1 alone but removes both rows, so fs2 is left in the cloud with no row naming it.
  for (const auto& fs : {fs1, fs2}) {
    FileSetDeleteOnTransferFailureModel row;
    row.transfer_id = Uuid(id);
    row.asset_id = Uuid(asset);
    row.file_set_id = Uuid(fs);
    db.atomic_save(row);
  }
  json record = {{"id", id}, {"original_storage_id", FAILURES_STORAGE}, {"delete_source_file_set_after_download", true}};
  seed("transfers_from", record);
  auto wrapped = fail_transfer_from_job_on_exception(raising);
  // The empty job id means there is no job to fail; cleanup and acknowledgement still happen.
  EXPECT_THROW(wrapped(agent, "", fs1, record), std::runtime_error);
  EXPECT_EQ(fake_->requests("file_sets/" + fs1).size(), 1u);
  EXPECT_TRUE(fake_->requests("file_sets/" + fs2).empty());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM \"filesetdeleteontransferfailuremodel\""), 0);
  auto acks = fake_->requests("transfers_from/" + id);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["query"]["failed"], "True");
  EXPECT_FALSE(tarnel::get_queue_last_id(constants::STORAGE_TRANSFER_FROM_QUEUE, FAILURES_STORAGE));
}

TEST_F(TransfersFailuresTest, ASuccessfulUploadLeavesNoCleanupRow) {
  auto& agent = make_agent();
  std::string id = failures_new_id();
  FileSetDeleteOnTransferFailureModel row;
  row.transfer_id = Uuid(id);
  row.asset_id = Uuid::generate_time();
  row.file_set_id = Uuid::generate_time();
  db.atomic_save(row);
  json record = {{"id", id}};
  // The lambda returns an int where the failing body returns void, so this also shows that the
  // wrapper passes the body's result through unchanged. On success it drops the cleanup row and
  // sends no acknowledgement itself.
  auto wrapped = fail_transfer_from_job_on_exception(
      [](agent::Agent&, const std::string&, const std::string&, json&) { return 7; });
  EXPECT_EQ(wrapped(agent, "", "", record), 7);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM \"filesetdeleteontransferfailuremodel\""), 0);
  EXPECT_TRUE(fake_->requests("transfers_from").empty());
}

TEST_F(TransfersFailuresTest, AnArchiveResetAnswered500ReplacesTheJobsError) {
  auto& agent = make_agent();
  std::string asset = failures_new_id(), id = failures_new_id();
  json record = {{"id", id}, {"destination_storage_id", FAILURES_STORAGE}, {"transfer_type", "ARCHIVE"}, {"asset_id", asset},
                 {"format_id", failures_new_id()}};
  // A failed ARCHIVE download resets its asset by a PATCH. When that is refused, the caller gets
  // the APIException in place of "disk full".
  fake_->add_fault({{"method", "PATCH"}, {"path", "assets/" + asset}, {"status", 500}, {"times", -1}});
  auto wrapped = fail_transfer_to_job_on_exception(raising);
  EXPECT_THROW(wrapped(agent, "", failures_new_id(), record), APIException);
}

TEST_F(TransfersFailuresTest, AFailedDeletionIsReportedAndSwallowed) {
  auto& agent = make_agent();
  std::string job = failures_new_id(), id = failures_new_id();
  seed("jobs", {{"id", job}, {"status", "STARTED"}});
  seed("deletions", {{"id", id}, {"storage_id", FAILURES_STORAGE}, {"file_id", failures_new_id()}});
  // The wrapper is given nothing but the id, which is enough for the acknowledgement to remove the
  // fully seeded deletion.
  json record = {{"id", id}};
  auto wrapped = fail_deletion_job_on_exception(
      [](agent::Agent&, const std::string&, json&) { throw std::runtime_error("locked"); });
  // Unlike the transfer wrappers, this one does not throw on, so a caller working through several
  // deletions can go on to the next.
  EXPECT_NO_THROW(wrapped(agent, job, record));
  EXPECT_EQ(find("jobs", job)["status"], "FAILED");
  EXPECT_TRUE(find("deletions", id).is_null());
  EXPECT_TRUE(sink->contains("Deletion failed: locked"));
}

TEST_F(TransfersFailuresTest, ApiCallsGiveABooleanAndLogTheGivenError) {
  auto& agent = make_agent();
  // The job id is freshly generated and was not seeded, so the lookup fails; the wrapper turns
  // that into false and logs the given text.
  auto create = make_api_calls_and_return_boolean(
      "No storage was created", [](TarnelAPI& api) { return api.get_tarnel_job(Uuid::generate_time().str()); });
  EXPECT_FALSE(create(*agent.API));
  EXPECT_TRUE(sink->contains("No storage was created"));
  // The argument is a plain int here, so the wrapper is not tied to the API type; a call returning
  // 1 gives true.
  auto fine = make_api_calls_and_return_boolean("unused", [](int) { return 1; });
  EXPECT_TRUE(fine(3));
}

}  // namespace
}  // namespace tsg::testing
