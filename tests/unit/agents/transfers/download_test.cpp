// Download jobs against the cloud fake, whose own object store plays a
// GCS-like source storage.
#include "agents/transfers/download_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/agent.h"
#include "agents/helpers.h"
#include "agents/transfers/destination_folders.h"
#include "agents/helpers_fixture.h"
#include "db/database.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"

namespace tsg::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentCloudTest;
using testing::HELPER_STORAGE_ID;

// The seeded records point at one another through these ids: SET belongs to DL_FORMAT and DL_ASSET
// and lies on SOURCE, and DL_STEP is a step of DL_JOB. The file ids are added by the tests that
// need them.
const std::string SOURCE = "5a000000-0000-4000-8000-0000000000a1";
const std::string DL_ASSET = "5a000000-0000-4000-8000-0000000000a2";
const std::string DL_FORMAT = "5a000000-0000-4000-8000-0000000000a3";
const std::string SET = "5a000000-0000-4000-8000-0000000000a4";
const std::string DL_JOB = "5a000000-0000-4000-8000-0000000000a5";
const std::string DL_STEP = "5a000000-0000-4000-8000-0000000000a6";
const std::string DL_TRANSFER = "5a000000-0000-4000-8000-0000000000a7";
const std::string FILE_A = "5a000000-0000-4000-8000-0000000000b1";
const std::string FILE_B = "5a000000-0000-4000-8000-0000000000b2";
const std::string ARCHIVED_A = "5a000000-0000-4000-8000-0000000000d1";
const std::string ARCHIVED_B = "5a000000-0000-4000-8000-0000000000d2";
const std::string ARCHIVED_LOCKED = "5a000000-0000-4000-8000-0000000000d3";
const std::string LOCAL_SET = "5a000000-0000-4000-8000-0000000000d4";
const std::string TEMP_SET = "5a000000-0000-4000-8000-0000000000d5";

// Runs whole download jobs. A test puts objects and records into the fake cloud, hands a transfer
// record to the downloader through `run`, and then compares three places that must agree: the
// files under mnt(), the local FileModel rows and the records left in the fake.
class TransfersDownload : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    // The two storages make the direction of a transfer visible: HELPER_STORAGE_ID is the local
    // one with method FILE, and SOURCE is the remote one. Tests seed again under the same ids to
    // change single fields, and the fields they leave out keep their values.
    fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"},
                                            {"settings", json::object()}},
                                           {{"id", SOURCE}, {"name", "gcs"}, {"method", "GCS"},
                                            {"settings", json::object()}}})},
                 {"assets", json::array({{{"id", DL_ASSET}, {"status", "ACTIVE"}}})},
                 {"formats", json::array({{{"id", DL_FORMAT}, {"asset_id", DL_ASSET}, {"name", "ORIGINAL"}}})},
                 {"file_sets", json::array({{{"id", SET}, {"asset_id", DL_ASSET}, {"format_id", DL_FORMAT},
                                             {"storage_id", SOURCE}, {"status", "ACTIVE"}}})},
                 {"jobs", json::array({{{"id", DL_JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                                        {"steps", json::array({{{"id", DL_STEP}}})}}})}});
  }
  // With access outside the scan folders allowed, a relative destination such as "in" stays at
  // mnt()/in. Otherwise it would be moved below the first scan folder and the paths in these tests
  // would not match.
  agent::Agent& start() {
    auto& agent = make_agent({{"allow_access_outside_scan_directories", true}});
    agent.allow_access_outside_scan_directories = true;
    return agent;
  }
  // One source file whose bytes lie in the fake's object store.
  void add_source(const std::string& id, const std::string& name, const std::string& data,
                  const std::string& advertise = "crc32c") {
    // The object is stored over HTTP, as a real upload would be, and the header chooses which
    // checksum the fake advertises for it. The file record seeded afterwards has a `url` that
    // leads to this object.
    utils::HttpRequest put;
    put.method = "PUT";
    put.url = fake_->url + "/objects/" + name;
    put.body = data;
    put.headers.push_back({"x-fake-advertise", advertise});
    utils::perform(put);
    fake_->seed({{"files", json::array({{{"id", id}, {"asset_id", DL_ASSET}, {"file_set_id", SET}, {"name", name},
                                         {"original_name", name}, {"directory_path", "src"},
                                         {"size", static_cast<long long>(data.size())}, {"status", "CLOSED"},
                                         {"url", fake_->url + "/objects/" + name}}})}});
  }
  // A complete GENERAL transfer of SET to in/clip.mov. `extra` replaces whole top-level values and
  // does not merge nested objects. It can set a key to null but cannot remove one, so tests of an
  // absent key erase it afterwards.
  json record(const json& extra = json::object()) {
    json r = {{"id", DL_TRANSFER},
              {"job_id", DL_JOB},
              {"transfer_type", "GENERAL"},
              {"destination_directory_path", "in"},
              {"destination_filename", "clip.mov"},
              {"destination_file_set_name", "clip"},
              {"original_storage_id", SOURCE},
              {"asset_id", DL_ASSET},
              {"format_id", DL_FORMAT},
              {"file_set_id", SET},
              {"component_ids", json::array()},
              {"job_steps", {{"transfer_file", DL_STEP}}}};
    r.update(extra);
    return r;
  }
  // Returns JSON null when no record has the id, which is how the tests recognise a deleted
  // record.
  json find(const std::string& table, const std::string& id) {
    // Indexing a const json requires the key to exist, so `table` has to be one that the fake
    // keeps.
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  // The file records of this storage (its folder records left out).
  json local_files() {
    // Filtering by storage leaves the source's own file records out, so the result shows just what
    // a download registered here.
    json out = json::array();
    const json state = fake_->state();
    for (const auto& r : state["files"])
      if (r.value("storage_id", "") == HELPER_STORAGE_ID && r.value("type", "") == "FILE") out.push_back(r);
    return out;
  }
  // `expect_error` separates two ways a job can fail. Some failures, such as an existing
  // destination file, are written to the job and the call returns; others are written to the job
  // and also thrown. A test must say which one it expects, as an unexpected exception fails it.
  void run(agent::Agent& agent, json r, bool expect_error = false) {
    FileSetDownloaderAgent downloader(agent);
    // The small chunk makes short test data use several range requests: 300 bytes in chunks of 64
    // take five, while 50 bytes fit into one.
    downloader.download_chunk_size = 64;
    auto lock = std::make_shared<std::mutex>();
    if (expect_error)
      EXPECT_ANY_THROW(downloader.download_file_set(DL_JOB, r.value("file_set_id", SET), r, lock));
    else
      downloader.download_file_set(DL_JOB, r.value("file_set_id", SET), r, lock);
  }
  // An ARCHIVED set of the format on this storage.
  void add_archived_set(const std::string& id, const std::string& name, const std::string& base_dir) {
    // `base_dir` is the folder the set had on this storage, and a restore brings its files back
    // there.
    fake_->seed({{"file_sets", json::array({{{"id", id}, {"asset_id", DL_ASSET}, {"format_id", DL_FORMAT},
                                             {"storage_id", HELPER_STORAGE_ID}, {"status", "ARCHIVED"},
                                             {"is_archive", true}, {"name", name}, {"base_dir", base_dir},
                                             {"component_ids", json::array()}}})}});
  }
  json files_in_set(const std::string& set_id) {
    json out = json::array();
    for (const auto& f : local_files())
      if (f.value("file_set_id", "") == set_id) out.push_back(f);
    return out;
  }
  // The job updates that carried `field`, in order.
  std::vector<long long> job_updates(const std::string& field) {
    // The request log also contains reads of the job, so the method is checked before the body is
    // looked at. The order is kept, which makes back() the last value reported.
    std::vector<long long> out;
    for (const auto& r : fake_->requests("jobs/v1/jobs/" + DL_JOB + "/$"))
      if (r.value("method", "") == "PATCH" && r["body"].is_object() && r["body"].contains(field))
        out.push_back(r["body"][field].get<long long>());
    return out;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty data also
  // proves that the file exists.
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(TransfersDownload, AGeneralDownloadLandsNumberedFilesClosesRecordsAndFinishes) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));    // one GET
  add_source(FILE_B, "b.mov", std::string(300, 'b'));   // five ranges
  run(agent, record());
  // Two files cannot share the one output name, so a number goes before the extension: clip.mov
  // becomes clip_001.mov and clip_002.mov. A single file keeps clip.mov, as the other tests show.
  EXPECT_EQ(read(mnt() + "/in/clip_001.mov"), std::string(50, 'a'));
  EXPECT_EQ(read(mnt() + "/in/clip_002.mov"), std::string(300, 'b'));
  json files = local_files();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f["status"], "CLOSED");
    EXPECT_TRUE(f.contains("file_date_modified"));
  }
  // A finished row is no longer marked as transferring and names its cloud record. A row without
  // that link would look like a new file that still has to be ingested.
  auto rows = db_files.select<FileModel>("WHERE \"file_type\" = 'FILE' ORDER BY \"filename\"");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_FALSE(row.transferring);
    EXPECT_TRUE(row.local_file_id.has_value());
  }
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FINISHED");
  EXPECT_FALSE(fake_->requests("history").empty());
}

// The conflict is an expected outcome and not a crash: the call returns normally, the job carries
// the text with the file's name, and the history entry is written all the same.
TEST_F(TransfersDownload, AnExistingDestinationFailsWithTheConflictTextAndWritesHistory) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  fs::create_directories(mnt() + "/in");
  std::ofstream(mnt() + "/in/clip.mov") << "mine";
  run(agent, record());
  EXPECT_EQ(read(mnt() + "/in/clip.mov"), "mine");
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FAILED");
  EXPECT_NE(find("jobs", DL_JOB).value("error_message", "").find("clip.mov"), std::string::npos);
  EXPECT_FALSE(fake_->requests("history").empty());
  // The conflict is found before a cloud record is made for the new file, so there is none to
  // clean up.
  EXPECT_TRUE(local_files().empty());
}

TEST_F(TransfersDownload, TheFinalStatusFollowsTheStepResults) {
  struct Case {
    json extra;
    std::string failing_step;  // the side file that fails, others are `others`
    std::string others;
    std::string status, message;
    bool file_arrives;
  };
  // With neither the original exported nor a file set added, the job has no main file. Its outcome
  // then rests on the side files alone.
  const json export_only = {{"transfer_type", "EXPORT"}, {"export_original", false}, {"add_file_set", false}};
  // The same failed poster step leads to two results. In an export of side files alone nothing
  // else succeeded, so the job is FAILED. When the main file has arrived, the job is FINISHED and
  // the failure remains as a message. If all steps are skipped, the job itself is SKIPPED.
  const std::vector<Case> cases = {
      {export_only, "", "SKIPPED", "SKIPPED", "All export steps were skipped", false},
      {export_only, STEP_EXPORT_POSTERS, "SKIPPED", "FAILED", "Some export steps were unsuccessful", false},
      {json::object(), STEP_EXPORT_POSTERS, "DONE", "FINISHED", "Some export steps were unsuccessful", true},
      {json::object(), "", "DONE", "FINISHED", "", true},
  };
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  std::vector<std::pair<std::string, std::string>> written;  // (step, name)
  const Case* current = nullptr;
  // The seam stands in for the real writing of posters and proxies: it notes the call and returns
  // the result the current case asks for. It refers to locals of this test, so `current` must be
  // set before each run.
  download_seams().write_side_file = [&](FileSetTransfer&, const std::string& step, const std::optional<std::string>&,
                                         const std::string& name, const std::string&, bool) {
    written.emplace_back(step, name);
    return step == current->failing_step ? std::string("FAILED") : current->others;
  };
  for (const auto& c : cases) {
    current = &c;
    written.clear();
    // All traces of the former case are removed: the file on disk, the local rows, and the job's
    // status and message. A clip.mov left behind would turn the next case into a path conflict.
    fs::remove_all(mnt() + "/in");
    db_files.execute("DELETE FROM \"" + std::string(FileModel::table().name) + "\"");
    fake_->seed({{"jobs", json::array({{{"id", DL_JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                                        {"error_message", nullptr}, {"steps", json::array({{{"id", DL_STEP}}})}}})}});
    json r = record(c.extra);
    r.update({{"export_posters", true}, {"export_proxy", true}});
    run(agent, r);
    const json job = find("jobs", DL_JOB);
    EXPECT_EQ(job["status"], c.status) << job.dump();
    // The message may be null or absent when there is nothing to report, and both count as empty
    // here.
    EXPECT_EQ(job.value("error_message", json()).is_string() ? job["error_message"].get<std::string>() : "",
              c.message)
        << job.dump();
    // Both steps are called, posters first, also when the posters fail: one failed side file must
    // not keep the next from being tried.
    EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{{STEP_EXPORT_POSTERS, "clip.mov"},
                                                                        {STEP_EXPORT_PROXY, "clip.mov"}}));
    EXPECT_EQ(fs::exists(mnt() + "/in/clip.mov"), c.file_arrives) << job.dump();
  }
  // The seams are shared by the whole process and the lambda points at locals of this test, so the
  // defaults must be back before it returns. An ASSERT added above would return early and skip
  // this.
  download_seams() = DownloadSeams{};
}

TEST_F(TransfersDownload, BadRecordsFailTheJobWithTheirText) {
  struct Case {
    json extra;
    std::vector<std::string> drop;
    std::string text;
  };
  // Each row breaks one rule: a GENERAL download whose source is this same storage, a missing
  // required key, an asset id the cloud does not know, and an ARCHIVE without the key that type
  // needs in addition. The expected text must name the cause, because the job's message is all
  // that a user sees.
  const std::vector<Case> cases = {
      {{{"original_storage_id", HELPER_STORAGE_ID}}, {}, "Invalid request!"},
      {json::object(), {"format_id"}, "format_id"},
      {{{"asset_id", "5a000000-0000-4000-8000-0000000000ff"}}, {}, "Asset<5a000000-0000-4000-8000-0000000000ff> not found!"},
      {{{"transfer_type", "ARCHIVE"}}, {}, "Transfer record lacks the required key 'asset_paths'"},
  };
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  for (const auto& c : cases) {
    // The former case left the job FAILED. Without setting it back to STARTED, the status check
    // below would pass even if this case never touched the job.
    fake_->seed({{"jobs", json::array({{{"id", DL_JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                                        {"steps", json::array({{{"id", DL_STEP}}})}}})}});
    json r = record(c.extra);
    // The key is removed and not set to null, since a missing key is what is tested here.
    for (const auto& k : c.drop) r.erase(k);
    run(agent, r, true);
    EXPECT_EQ(find("jobs", DL_JOB)["status"], "FAILED") << c.text;
    EXPECT_NE(find("jobs", DL_JOB).value("error_message", "").find(c.text), std::string::npos)
        << find("jobs", DL_JOB).dump();
    EXPECT_FALSE(fs::exists(mnt() + "/in/clip.mov"));
  }
}

// An archive into this storage: the copy lands in an archive set, the source
// set is replaced by an ARCHIVED placeholder that keeps its place and is
// deleted; queued again, only the files missing from the archive set move.
TEST_F(TransfersDownload, ALocalArchiveReplacesTheSourceByAPlaceholderAndFetchesOnlyWhatIsMissing) {
  auto& agent = start();
  // The source storage now allows deletion, and the set gets a name and a folder. The placeholder
  // must take over both, so they need values that can be recognised later.
  fake_->seed({{"storages", json::array({{{"id", SOURCE}, {"name", "gcs"}, {"method", "GCS"},
                                          {"settings", {{"delete", true}}}}})},
               {"file_sets", json::array({{{"id", SET}, {"asset_id", DL_ASSET}, {"format_id", DL_FORMAT},
                                           {"storage_id", SOURCE}, {"status", "ACTIVE"}, {"name", "clip"},
                                           {"base_dir", "cloud/clips"}, {"component_ids", json::array()}}})}});
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  add_source(FILE_B, "b.mov", std::string(300, 'b'));
  // Without an output name the files keep a.mov and b.mov, so the test can remove exactly one of
  // them. An empty `asset_paths` list is enough to satisfy the key that an archive requires.
  const json archive = {{"transfer_type", "ARCHIVE"}, {"destination_filename", nullptr},
                        {"asset_paths", json::array()}};

  // Without deletion asked the source stays; then one copy goes missing here.
  run(agent, record(archive));
  ASSERT_EQ(find("jobs", DL_JOB)["status"], "FINISHED") << find("jobs", DL_JOB).dump();
  EXPECT_EQ(find("file_sets", SET)["status"], "ACTIVE");
  fs::remove(mnt() + "/in/b.mov");
  // The log keeps the requests of the first run, so the second run is judged by the difference
  // from these counts.
  const size_t gets_before = fake_->requests("objects/b.mov").size();
  const size_t a_gets_before = fake_->requests("objects/a.mov").size();

  fake_->seed({{"jobs", json::array({{{"id", DL_JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                                      {"steps", json::array({{{"id", DL_STEP}}})}}})}});
  json again = archive;
  // This is the single change from the first run, so the deletion of the source set further down
  // can be put down to this flag.
  again["delete_source_file_set_after_download"] = true;
  run(agent, record(again));
  ASSERT_EQ(find("jobs", DL_JOB)["status"], "FINISHED") << find("jobs", DL_JOB).dump();
  EXPECT_EQ(read(mnt() + "/in/a.mov"), std::string(50, 'a'));
  EXPECT_EQ(read(mnt() + "/in/b.mov"), std::string(300, 'b'));
  EXPECT_EQ(fake_->requests("objects/a.mov").size(), a_gets_before);  // already there
  EXPECT_GT(fake_->requests("objects/b.mov").size(), gets_before);

  // One archive set here, linked to a placeholder at the source's place.
  json archive_sets = json::array();
  const json state = fake_->state();
  for (const auto& set : state["file_sets"])
    if (set.value("storage_id", "") == HELPER_STORAGE_ID) archive_sets.push_back(set);
  // Two runs but one set: the second run must find and fill the archive set of the first instead
  // of creating another.
  ASSERT_EQ(archive_sets.size(), 1u) << state["file_sets"].dump();
  EXPECT_EQ(archive_sets[0]["is_archive"], true);
  // The file that was already there is not registered a second time, so the set has two records
  // and not three.
  EXPECT_EQ(files_in_set(archive_sets[0]["id"]).size(), 2u);
  EXPECT_TRUE(find("file_sets", SET).is_null());
  // The placeholder has an id of its own and is reached through the archive set's
  // `archive_file_set_id`. That link is what leads back to the original place once the source set
  // is gone.
  const json placeholder = find("file_sets", archive_sets[0].value("archive_file_set_id", ""));
  ASSERT_TRUE(placeholder.is_object());
  EXPECT_EQ(placeholder["status"], "ARCHIVED");
  EXPECT_EQ(placeholder["storage_id"], SOURCE);
  EXPECT_EQ(placeholder["base_dir"], "cloud/clips");
  EXPECT_EQ(placeholder["name"], "clip");
  // The archived state is also carried up to the asset and the format, not just to the file set.
  EXPECT_EQ(find("assets", DL_ASSET)["archive_status"], "ARCHIVED");
  EXPECT_EQ(find("formats", DL_FORMAT)["archive_status"], "ARCHIVED");
}

// The presence check before a download reads the source's headers only: the
// body moves once, for the download itself (the check's GET, trickled, is cut
// off after its headers).
TEST_F(TransfersDownload, TheSourceBodyMovesOnlyForTheDownload) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  fake_->clear_requests();
  // The fake sends this body slowly, so a client that closes the connection after the headers
  // leaves most of the 50 bytes unsent. At full speed they might all be gone before the close is
  // noticed.
  fake_->add_fault({{"method", "GET"}, {"path", "^/objects/a.mov$"}, {"trickle", 0.05}});
  run(agent, record());
  EXPECT_EQ(read(mnt() + "/in/clip.mov"), std::string(50, 'a'));
  long long check_bytes = -1;
  // The fake notices the closed connection some time after the client has moved on, so its log is
  // polled, for up to 1500 × 20 ms = 30 seconds. The value -1 means that no finished entry has
  // been seen yet.
  for (int i = 0; i < 1500 && check_bytes < 0; ++i) {
    for (const auto& r : fake_->requests("^/objects/a.mov$"))
      if (r.value("method", "") == "GET" && r.value("body_done", false)) check_bytes = r.value("body_sent", -1LL);
    if (check_bytes < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(check_bytes, 0);
  // A byte or two may slip out before the close, so the limit is 2 and not 0. Reading the body
  // would give 50.
  EXPECT_LE(check_bytes, 2);
}

// The output name is text or absent: absent, null or empty leaves the source's
// own name; a given one replaces it.
TEST_F(TransfersDownload, AnUnsetOutputNameKeepsTheSourceName) {
  struct Case {
    std::string name;
    std::optional<json> destination_filename;  // absent: the key is left out
    std::string lands_as;
  };
  const std::vector<Case> cases = {
      {"given", json("clip.mov"), "clip.mov"},
      {"null", json(nullptr), "a.mov"},
      {"absent", std::nullopt, "a.mov"},
      {"empty", json(""), "a.mov"},
  };
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->seed({{"jobs", json::array({{{"id", DL_JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                                        {"steps", json::array({{{"id", DL_STEP}}})}}})}});
    // Each case gets a folder named after it, such as in/null. In a shared folder, the second
    // a.mov would fail on the first.
    json r = record({{"destination_directory_path", "in/" + c.name}});
    if (c.destination_filename)
      r["destination_filename"] = *c.destination_filename;
    else
      r.erase("destination_filename");
    run(agent, r);
    EXPECT_EQ(find("jobs", DL_JOB)["status"], "FINISHED") << find("jobs", DL_JOB).dump();
    EXPECT_EQ(read(mnt() + "/in/" + c.name + "/" + c.lands_as), std::string(50, 'a'));
  }
}

TEST_F(TransfersDownload, AChecksumMismatchFailsTheFileAndLeavesNothingUnderTheName) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(300, 'a'));
  // The advertised CRC-32C is of other bytes.
  utils::HttpRequest put;
  // A second object of the same length is stored so that the fake computes a real checksum for it.
  // That value has the right form but belongs to other bytes.
  put.method = "PUT";
  put.url = fake_->url + "/objects/other";
  put.body = std::string(300, 'z');
  put.headers.push_back({"x-fake-advertise", "crc32c"});
  utils::perform(put);
  const json uploads = fake_->state()["uploads"];
  std::string wrong;
  for (const auto& u : uploads)
    if (u["id"] == "other") wrong = u["goog_hash"];
  // The foreign checksum is put on a.mov while the size stays 300. The lengths agree, so the
  // checksum is the one thing that can reveal the difference.
  fake_->seed({{"uploads", json::array({{{"id", "a.mov"}, {"size", 300}, {"goog_hash", wrong}}})}});
  run(agent, record(), true);
  // The record was created before the bytes were checked. It must end as FAILED and not stay open,
  // or the cloud would go on waiting for the file.
  json files = local_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["status"], "FAILED");
  // An empty placeholder may remain under the name, but no bytes that failed the check.
  EXPECT_FALSE(fs::exists(mnt() + "/in/clip.mov") && fs::file_size(mnt() + "/in/clip.mov") > 0);
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FAILED");
}

TEST_F(TransfersDownload, AFileWhoseDownloadFailsOtherwiseEndsItsRecordFailed) {
  auto& agent = start();
  // 300 bytes are more than one chunk of 64, so they are asked for in ranges, and those are the
  // requests the fault below refuses. A request without a Range header, as the presence check may
  // send, still finds the object.
  add_source(FILE_A, "a.mov", std::string(300, 'a'));
  // The object is there, but every range of it is refused.
  fake_->add_fault({{"method", "GET"}, {"path", "/objects/a\\.mov$"}, {"status", 404}, {"times", -1},
                    {"match_headers", {{"Range", "^bytes="}}}});
  run(agent, record(), true);
  json files = local_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["status"], "FAILED");
  EXPECT_FALSE(fs::exists(mnt() + "/in/clip.mov") && fs::file_size(mnt() + "/in/clip.mov") > 0);
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FAILED");
  // The local row goes away together with the failed file, while the cloud record stays and shows
  // the failure.
  EXPECT_TRUE(db_files.select<FileModel>("WHERE \"filename\" = 'clip.mov'").empty());
}

// A downloader killed during the bytes leaves its row as it was saved then.
// Closed by the restarted agent and checked like any closed file, that row
// must stay the download's file: one that named no cloud record was sent to
// ingest, where the placeholder became a second record at the path.
TEST_F(TransfersDownload, ARowLeftByAKilledDownloadNamesItsRecordAndIsNotIngestedAgain) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(300, 'a'));
  fs::create_directories(mnt() + "/in");
  std::ofstream(mnt() + "/in/clip.mov").flush();  // the placeholder
  // The row as it stands when the bytes are about to move: marked as transferring by the
  // downloader, and not yet naming a cloud record.
  FileModel row;
  row.directory_path = "in";
  row.filename = "clip.mov";
  row.file_type = "FILE";
  row.size = 300;
  row.transferring = true;
  row.transferring_agent_name = "file_set_downloader";
  row.asset_id = Uuid::parse(DL_ASSET);
  row.format_id = Uuid::parse(DL_FORMAT);
  db_files.atomic_save(row);

  FileSetDownloaderAgent downloader(agent);
  std::optional<FileModel> at_kill;
  // The type does not derive from std::exception, so a handler for ordinary errors does not catch
  // it and treat it as a failed download.
  struct Killed {};
  EXPECT_THROW(downloader.download_file_set_file(find("files", FILE_A), row, DL_JOB,
                                                 [&](FileModel& r) {
                                                   // The row is read back from the database and not
                                                   // taken from `r`, because a killed process leaves
                                                   // what was saved and nothing of what was in memory.
                                                   at_kill = db_files.select_first<FileModel>("WHERE \"id\" = ?", r.id);
                                                   throw Killed{};
                                                 }),
               Killed);
  ASSERT_TRUE(at_kill);
  // The exception, unlike a kill, lets cleanup code run on its way out. Saving the copy again
  // brings back the state a killed process would have left.
  db_files.atomic_save(*at_kill);  // what the kill leaves on disk
  json files = local_files();
  ASSERT_EQ(files.size(), 1u);
  // This is the point of the test: by the time bytes move, the saved row already names the cloud
  // record created for it.
  EXPECT_EQ(at_kill->local_file_id.value_or(Uuid()).str(), files[0]["id"].get<std::string>());

  // The same steps as after a restart: the leftover row is closed, and then it is checked like any
  // other closed file.
  agent::stop_failed_transfers(agent, "file_set_downloader");
  auto closed = db_files.select<FileModel>("WHERE \"filename\" = 'clip.mov'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].transferring);
  agent::validate_closed_file(agent, closed[0]);
  EXPECT_EQ(db_files.select<FileModel>("WHERE \"filename\" = 'clip.mov'").size(), 1u);  // not sent to ingest
  files = local_files();
  // Still one record at the path. It is the download's own, and it ends as FAILED.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["status"], "FAILED");
}

// A restore into an archived set of another name: a single file takes the
// archived set's name, several keep theirs and the set is renamed instead.
TEST_F(TransfersDownload, ARestoreIntoAnArchivedSetOfAnotherName) {
  // The two cases need different ways to keep names in agreement. One file can simply take the
  // set's name, old.mov. Two files cannot both do so, hence they keep their numbered names and the
  // set becomes "restored".
  struct Case {
    bool two_files;
    std::vector<std::string> names;  // expected in the archived set's folder
    std::string set_name;            // the archived set's name afterwards
  };
  for (const Case& c : {Case{false, {"old.mov"}, "old.mov"}, Case{true, {"clip_001.mov", "clip_002.mov"}, "restored"}}) {
    SCOPED_TRACE(c.two_files);
    // Both rounds use the same ids, so the fake is emptied and the fixture set up again. Otherwise
    // the second round would meet the records of the first.
    fake_->reset();
    SetUp();
    auto& agent = start();
    add_source(FILE_A, "a.mov", std::string(50, 'a'));
    if (c.two_files) add_source(FILE_B, "b.mov", std::string(200, 'b'));
    add_archived_set(ARCHIVED_A, "old.mov", "arch");
    // The folder "elsewhere" is a decoy: the archived set's own folder has to win over the
    // requested destination, and "elsewhere" must not even be created.
    run(agent, record({{"transfer_type", "RESTORE"}, {"destination_file_set_name", "restored"},
                       {"destination_directory_path", "elsewhere"}}));
    EXPECT_EQ(find("jobs", DL_JOB)["status"], "FINISHED");
    std::vector<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(mnt() + "/arch")) on_disk.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no particular order, so they are sorted before the
    // comparison.
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, c.names);
    EXPECT_FALSE(fs::exists(mnt() + "/elsewhere"));
    json in_set = files_in_set(ARCHIVED_A);
    EXPECT_EQ(in_set.size(), c.names.size());
    for (const auto& f : in_set) {
      EXPECT_EQ(f["directory_path"], "arch");
      EXPECT_EQ(f["status"], "CLOSED");
    }
    EXPECT_EQ(find("file_sets", ARCHIVED_A)["name"], c.set_name);
    TearDown();
  }
}

// A restore for this storage's collection copies the restored file into every
// other archived set of the format inside the access folders; the progress
// total counts each copy; a set in a forbidden folder is skipped.
TEST_F(TransfersDownload, ARestoreIsCopiedToTheOtherArchivedSetsWithTheProgressTotal) {
  auto& agent = start();
  agent.forbidden_dirs = {mnt() + "/locked*"};  // the folder and all below it
  add_source(FILE_A, "a.mov", std::string(120, 'a'));
  // Three archived sets of the same format: one receives the download, one receives a copy, and
  // the one below the forbidden folder receives nothing.
  add_archived_set(ARCHIVED_A, "clip.mov", "arch");
  add_archived_set(ARCHIVED_B, "clip.mov", "copy");
  add_archived_set(ARCHIVED_LOCKED, "clip.mov", "locked/copy");
  fake_->clear_requests();
  run(agent, record({{"transfer_type", "RESTORE"}, {"destination_file_set_name", "clip.mov"},
                     {"collection_storage_id", HELPER_STORAGE_ID}}));
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FINISHED");
  EXPECT_EQ(read(mnt() + "/arch/clip.mov"), std::string(120, 'a'));
  EXPECT_EQ(read(mnt() + "/copy/clip.mov"), std::string(120, 'a'));
  // The folder itself must be missing too, since a skipped set should leave no empty directories
  // behind.
  EXPECT_FALSE(fs::exists(mnt() + "/locked"));
  EXPECT_EQ(files_in_set(ARCHIVED_A).size(), 1u);
  ASSERT_EQ(files_in_set(ARCHIVED_B).size(), 1u);
  EXPECT_EQ(files_in_set(ARCHIVED_B)[0]["directory_path"], "copy");
  EXPECT_TRUE(files_in_set(ARCHIVED_LOCKED).empty());
  // The last update is the one that counts: 120 bytes downloaded and 120 copied make 240. A total
  // of 120 would miss the copy, and 360 would include the skipped set, so that the progress could
  // never reach its end.
  const auto totals = job_updates("progress_total");
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), 240);  // the download and one copy
  EXPECT_EQ(job_updates("progress_processed").back(), 240);
  // The copy has a row of its own that names the set it was copied into, not the set of the
  // download.
  auto rows = db_files.select<FileModel>("WHERE \"directory_path\" = 'copy'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].transferring);
  EXPECT_EQ(rows[0].local_file_set_id.value_or(Uuid()).str(), ARCHIVED_B);
}

// An export of a set that lies on this storage is a local copy run by the
// downloader: exported rows, the job finished, an export history entry.
TEST_F(TransfersDownload, ALocalExportThroughTheDownloader) {
  auto& agent = start();
  // The file record has no `url`, so the bytes can be reached through nothing but the folder on
  // this storage, src/a.mov.
  fake_->seed({{"file_sets", json::array({{{"id", LOCAL_SET}, {"asset_id", DL_ASSET}, {"format_id", DL_FORMAT},
                                           {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"},
                                           {"base_dir", "src"}}})},
               {"files", json::array({{{"id", FILE_A}, {"asset_id", DL_ASSET}, {"file_set_id", LOCAL_SET},
                                       {"storage_id", HELPER_STORAGE_ID}, {"name", "a.mov"},
                                       {"original_name", "a.mov"}, {"directory_path", "src"}, {"size", 64},
                                       {"type", "FILE"}, {"status", "CLOSED"}}})}});
  fs::create_directories(mnt() + "/src");
  std::ofstream(mnt() + "/src/a.mov", std::ios::binary) << std::string(64, 'x');
  fake_->clear_requests();
  run(agent, record({{"transfer_type", "EXPORT"}, {"export_original", true}, {"add_file_set", false},
                     {"original_storage_id", HELPER_STORAGE_ID}, {"file_set_id", LOCAL_SET},
                     {"destination_directory_path", "out"}}));
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FINISHED");
  EXPECT_EQ(read(mnt() + "/out/clip.mov"), std::string(64, 'x'));
  auto rows = db_files.select<FileModel>("WHERE \"directory_path\" = 'out'");
  ASSERT_EQ(rows.size(), 1u);
  // The mark has an effect later: a path whose row is exported may be replaced by a transfer with
  // overwrite, while an ingested file may not.
  EXPECT_TRUE(rows[0].exported);
  EXPECT_FALSE(rows[0].transferring);
  EXPECT_TRUE(local_files().size() == 1u);  // only the source's record: an export registers nothing
  EXPECT_FALSE(fake_->requests("history").empty());
  EXPECT_TRUE(fake_->requests("objects/").empty());  // no byte went through a URL
}

// A temporary source is deleted after the job also when its transfer step
// failed (here on an existing destination file).
TEST_F(TransfersDownload, ATemporarySourceIsDeletedAfterAFailedStep) {
  auto& agent = start();
  // Temporary sources have tables of their own, and `temporary_file_set_source` in the transfer
  // record says that the set id refers to those.
  fake_->seed({{"temporary_file_sets", json::array({{{"id", TEMP_SET}, {"asset_id", DL_ASSET}, {"format_id", DL_FORMAT},
                                                     {"storage_id", SOURCE}, {"status", "ACTIVE"}}})},
               {"temporary_files", json::array({{{"id", FILE_A}, {"asset_id", DL_ASSET}, {"file_set_id", TEMP_SET},
                                                 {"name", "a.mov"}, {"original_name", "a.mov"}, {"size", 10},
                                                 {"type", "FILE"}, {"status", "CLOSED"}}})}});
  fs::create_directories(mnt() + "/in");
  // The existing file makes the transfer step fail, and with it the job, which is the condition
  // under which the source still has to be deleted.
  std::ofstream(mnt() + "/in/clip.mov") << "already here";
  run(agent, record({{"file_set_id", TEMP_SET}, {"temporary_file_set_source", true}}));
  EXPECT_EQ(find("jobs", DL_JOB)["status"], "FAILED");
  EXPECT_EQ(read(mnt() + "/in/clip.mov"), "already here");
  EXPECT_TRUE(find("temporary_file_sets", TEMP_SET).is_null());
  bool deleted = false;
  // The missing record alone does not show how it went away, so the log must also have a DELETE
  // for the set that succeeded.
  for (const auto& r : fake_->requests("temporary_file_sets/" + TEMP_SET + "/$"))
    if (r.value("method", "") == "DELETE" && r.value("status", 0) < 300) deleted = true;
  EXPECT_TRUE(deleted);
}

// A move deletes its source set only when every file arrived with the
// source's size; with one size off the source is kept and the job fails.
TEST_F(TransfersDownload, AMoveDeletesTheSourceOnlyWhenEverySizeMatches) {
  // Both rounds are the same move, and the single difference is one recorded size. The first round
  // proves that the deletion does take place, without which the second would prove nothing.
  for (bool one_off : {false, true}) {
    SCOPED_TRACE(one_off);
    fake_->reset();
    SetUp();
    auto& agent = start();
    add_source(FILE_A, "a.mov", std::string(50, 'a'));
    add_source(FILE_B, "b.mov", std::string(200, 'b'));
    // The record claims one byte less than the object holds: the download
    // takes the object's size, which then differs from the source record's.
    if (one_off) fake_->seed({{"files", json::array({{{"id", FILE_B}, {"size", 199}}})}});
    run(agent, record({{"delete_source_file_set_after_download", true}}), one_off);
    // The size is compared after the download: b.mov arrives whole with its 200 bytes in both
    // rounds, and the mismatch with the recorded 199 stops the deletion, not the transfer.
    EXPECT_EQ(read(mnt() + "/in/clip_002.mov"), std::string(200, 'b'));
    const json set = find("file_sets", SET);
    // A deleted set may be gone or may remain with the status DELETED. A missing record is read as
    // empty text here, and the checks below accept both forms.
    const std::string set_status = set.is_object() ? set.value("status", "") : "";
    if (one_off) {
      EXPECT_TRUE(set.is_object() && set_status != "DELETED") << set_status;
      EXPECT_EQ(find("jobs", DL_JOB)["status"], "FAILED");
      EXPECT_NE(find("jobs", DL_JOB).value("error_message", "").find("Remote cloud object deletion canceled"),
                std::string::npos);
    } else {
      EXPECT_TRUE(set_status == "DELETED" || set.is_null()) << set_status;
      EXPECT_EQ(find("jobs", DL_JOB)["status"], "FINISHED");
    }
    TearDown();
  }
}

TEST_F(TransfersDownload, AnAbsentSourceObjectMarksTheSourceMissing) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  // Just the object is removed. The file record and its URL stay, so the cloud still believes that
  // the file exists until the download finds otherwise.
  utils::HttpRequest del;
  del.method = "DELETE";
  del.url = fake_->url + "/objects/a.mov";
  utils::perform(del);
  run(agent, record(), true);
  // The finding is written back to the source's file record, so the gap is visible beyond this one
  // job.
  EXPECT_EQ(find("files", FILE_A)["status"], "MISSING");
  EXPECT_NE(find("jobs", DL_JOB).value("error_message", "").find("is missing!"), std::string::npos);
}

TEST_F(TransfersDownload, ASecondTransferToAPathBeingWrittenIsRefusedWithTheFirstJobsId) {
  auto& agent = start();
  add_source(FILE_A, "a.mov", std::string(50, 'a'));
  const std::string first_job = "5a000000-0000-4000-8000-0000000000c1";
  const std::string first_transfer = "5a000000-0000-4000-8000-0000000000c2";
  // The lock below counts as held while a queue row names its owner. Without this row it would
  // pass for a leftover and be taken over.
  DownloadRequestModel row;
  row.transfer_id = Uuid(first_transfer);
  row.status = "STARTED";
  row.transfer_data = {{"id", first_transfer}, {"job_id", first_job}};
  db.atomic_save(row);
  fs::create_directories(mnt() + "/in");
  ASSERT_TRUE(acquire_download_destination_lock(mnt() + "/in", "clip.mov", first_transfer).first);
  std::ofstream(mnt() + "/in/clip.mov").flush();  // the first download's placeholder
  run(agent, record(), true);
  // The text gives the id of the first job, taken from the queue row, and not its transfer id,
  // because the job is what a user can look up.
  EXPECT_NE(find("jobs", DL_JOB).value("error_message", "").find("Another transfer job present <" + first_job + ">"),
            std::string::npos);
  // The empty file belongs to the first download, which is still running. The refused transfer
  // must not clear it away as an old placeholder.
  EXPECT_TRUE(fs::exists(mnt() + "/in/clip.mov"));
  // The refused transfer must not release a lock it never got. If its cleanup did so, this attempt
  // would succeed and two downloads could write to the same path.
  EXPECT_FALSE(acquire_download_destination_lock(mnt() + "/in", "clip.mov", DL_TRANSFER).first);
}

}  // namespace
}  // namespace tsg::transfers
