// Queue readers and acknowledgers against the cloud fake: the cursor moves
// only after a confirmed delete.
#include "cloud/objects/storage.h"

#include "cloud/objects/helpers_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::HELPER_STORAGE;
using testing::TarnelHelpersTest;

class TarnelStorage : public TarnelHelpersTest {
 protected:
  // Seeds `n` records of `table` for the storage; returns their ids in order.
  std::vector<std::string> seed_queue(const std::string& table, int n, const json& extra = json::object()) {
    json records = json::array();
    for (int i = 0; i < n; ++i) {
      json r = {{"storage_id", HELPER_STORAGE}, {"type", "DOWNLOAD"}};
      r.update(extra);
      records.push_back(r);
    }
    json state = fake_->seed({{table, records}});
    std::vector<std::string> ids;
    for (const auto& r : state[table]) ids.push_back(r["id"].get<std::string>());
    return ids;
  }
  std::optional<std::string> cursor(const std::string& queue) { return tarnel::get_queue_last_id(queue, HELPER_STORAGE); }
};

TEST_F(TarnelStorage, TransferAcknowledgeMovesTheCursorOnlyAfterADelete) {
  auto ids = seed_queue("transfers_to", 3, {{"destination_storage_id", HELPER_STORAGE}});
  ASSERT_EQ(tarnel::get_transfer_to_records(*api_, HELPER_STORAGE).size(), 3u);

  tarnel::delete_transfer_to_record(*api_, HELPER_STORAGE, ids[0], true);
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_TO_QUEUE), ids[0]);
  // The reader starts after the cursor.
  auto rest = tarnel::get_transfer_to_records(*api_, HELPER_STORAGE);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]["id"], ids[1]);
  EXPECT_EQ(requests("GET", "transfers_to/$").back()["query"]["last_id"], ids[0]);

  // Already gone: logged, the cursor stays.
  tarnel::delete_transfer_to_record(*api_, HELPER_STORAGE, ids[0], true);
  EXPECT_TRUE(sink_->contains("Transfer already was handled"));
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_TO_QUEUE), ids[0]);

  // 200 instead of 204: the acknowledge error is logged, the cursor still moves.
  fault("DELETE", "transfers_to/" + ids[1], 200, 1, json{{"detail", "odd"}});
  tarnel::delete_transfer_to_record(*api_, HELPER_STORAGE, ids[1], true);
  EXPECT_TRUE(sink_->contains(ids[1] + ":Failed to acknowledge the transfer!"));
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_TO_QUEUE), ids[1]);

  // Without update_last_id the cursor stays where it was.
  tarnel::delete_transfer_to_record(*api_, HELPER_STORAGE, ids[2], false);
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_TO_QUEUE), ids[1]);

  // A server error is raised and moves nothing.
  auto more = seed_queue("transfers_to", 1, {{"destination_storage_id", HELPER_STORAGE}});
  fault("DELETE", "transfers_to/", 500);
  EXPECT_THROW(tarnel::delete_transfer_to_record(*api_, HELPER_STORAGE, more[0], true), APIException);
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_TO_QUEUE), ids[1]);
}

TEST_F(TarnelStorage, TransferFromQueueUsesItsOwnCursorAndQuery) {
  auto ids = seed_queue("transfers_from", 2, {{"original_storage_id", HELPER_STORAGE}});
  ASSERT_EQ(tarnel::get_transfer_from_records(*api_, HELPER_STORAGE).size(), 2u);
  tarnel::delete_transfer_from_record(*api_, HELPER_STORAGE, ids[0], true, true, false);
  auto sent = requests("DELETE", "transfers_from/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"]["failed"], "True");
  EXPECT_EQ(sent[0]["query"]["completed"], "False");
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_FROM_QUEUE), ids[0]);
  EXPECT_EQ(cursor(constants::STORAGE_TRANSFER_TO_QUEUE), std::nullopt);
}

TEST_F(TarnelStorage, DeletionRecordFallsBackToTheFileId) {
  auto ids = seed_queue("deletions", 1, {{"file_id", "f-1"}});
  tarnel::delete_file_deletion_record(*api_, HELPER_STORAGE, ids[0], "f-1");
  EXPECT_EQ(cursor(constants::STORAGE_DELETE_QUEUE), ids[0]);
  EXPECT_EQ(requests("DELETE", "deletions").size(), 1u);

  // Gone already: deleted by file id, the cursor stays.
  fake_->clear_requests();
  fault("DELETE", "deletions/", 404);
  const std::string other = "6a6a6a6a-0000-4000-8000-000000000001";
  try {
    tarnel::delete_file_deletion_record(*api_, HELPER_STORAGE, other, "f-1");
  } catch (const APIException&) {
    // the fake may not know the file id either
  }
  auto sent = requests("DELETE", "deletion");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["path"].get<std::string>().find("files/f-1/"), std::string::npos);
  EXPECT_EQ(cursor(constants::STORAGE_DELETE_QUEUE), ids[0]);
}

TEST_F(TarnelStorage, EventPurgeFallsBackToOneByOne) {
  auto ids = seed_queue("events", 5);
  tarnel::delete_events(*api_, HELPER_STORAGE, {});
  EXPECT_EQ(requests("gateway/events").size(), 0u);

  // The bulk purge answers 404; the one-by-one deletes meet a 500 on the third.
  fault("POST", "gateway/events/purge/", 404);
  fault("DELETE", "gateway/events/" + ids[2] + "/", 500);
  EXPECT_THROW(tarnel::delete_events(*api_, HELPER_STORAGE, ids), APIException);
  EXPECT_EQ(cursor(constants::STORAGE_EVENT_QUEUE), ids[1]);
  EXPECT_EQ(requests("DELETE", "gateway/events/").size(), 3u);

  // A 404 on one of them is tolerated and the cursor follows each delete.
  fault("POST", "gateway/events/purge/", 404);
  tarnel::delete_events(*api_, HELPER_STORAGE, ids);  // ids[0], ids[1] are gone already
  EXPECT_EQ(cursor(constants::STORAGE_EVENT_QUEUE), ids[4]);
  EXPECT_TRUE(state_table("events").empty());
}

TEST_F(TarnelStorage, EventBulkPurgeMovesTheCursorToTheLastId) {
  auto ids = seed_queue("events", 3);
  tarnel::delete_events(*api_, HELPER_STORAGE, ids);
  EXPECT_EQ(cursor(constants::STORAGE_EVENT_QUEUE), ids[2]);
  EXPECT_EQ(requests("POST", "purge/").size(), 1u);
  EXPECT_EQ(requests("DELETE", "gateway/events/").size(), 0u);
}

TEST_F(TarnelStorage, TranscodeRequestsReadAs404Empty) {
  fault("GET", "transcode/v1/storages/", 404);
  EXPECT_EQ(tarnel::get_transcode_request_records(*api_, HELPER_STORAGE), json::array());
}

TEST_F(TarnelStorage, TranscodersFilteredByType) {
  fake_->seed({{"transcoders", json::array({{{"id", "t-1"}, {"type", "FFMPEG"}}, {{"id", "t-2"}, {"type", "VANTAGE"}}})},
               {"storage_transcoders", {{HELPER_STORAGE, json::array({"t-1", "t-2"})}}}});
  EXPECT_EQ(tarnel::get_storage_transcoders(*api_, HELPER_STORAGE).size(), 2u);
  auto vantage = tarnel::get_storage_transcoders(*api_, HELPER_STORAGE, "VANTAGE");
  ASSERT_EQ(vantage.size(), 1u);
  EXPECT_EQ(vantage[0]["id"], "t-2");
}

}  // namespace
}  // namespace tsg
