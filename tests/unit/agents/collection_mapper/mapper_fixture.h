// Real databases and folders of an agent, a cloud fake with the storage's root
// collection, and a mapper whose clock (and the memory cache's) the test moves.
#pragma once

#include <chrono>
#include <filesystem>

#include "agents/collection_mapper/mapper.h"
#include "agents/collection_mapper/records.h"
#include "agents/helpers_fixture.h"
#include "db/shared_cache.h"

namespace tsg::testing {

// Stands between the storage id and the path in the external id of each mapped folder.
inline const std::string MAPPER_ROOT_ID = "0badc0de-0000-4000-8000-00000000a001";

class CollectionMapperTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    // Each test starts far beyond the memory-cache entries of the last one.
    static double base = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The base begins at the wall clock and moves on by 100000 s, nearly 28 hours, per test. Dates
    // such as 2001 and 2999 in the tests therefore lie clearly in its past and future.
    base += 100000;
    clock_now = base;
    // The cache clock and the mapper's clock below both read clock_now, so one advance() ages
    // cached entries and stored mapping times alike.
    utils::set_memory_cache_clock([this] { return clock_now; });
    fake_->seed({{"collections", nlohmann::json::array({{{"id", MAPPER_ROOT_ID},
                                                         {"title", "root"},
                                                         {"status", "ACTIVE"},
                                                         {"external_id", HELPER_STORAGE_ID + "/"}}})}});
    agent::Agent& agent = make_agent();
    mapper = std::make_unique<agent::mapper::FilePathCollectionMapper>(mnt(), HELPER_STORAGE_ID, MAPPER_ROOT_ID,
                                                                       std::nullopt, std::nullopt, *agent.API);
    mapper->now = [this] { return now(); };
  }
  void TearDown() override {
    // The mapper goes first, as it was built on the agent's API client. The cache clock captures
    // this fixture and has to be taken out before the fixture is gone.
    mapper.reset();
    utils::set_memory_cache_clock({});
    AgentCloudTest::TearDown();
  }

  DateTime now() const {
    // clock_now holds seconds since the epoch; the cast cuts them to whole microseconds.
    return DateTime(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(clock_now)));
  }
  void advance(double seconds) { clock_now += seconds; }

  // A folder on disk with its row in files.db.
  FileModel folder(const std::string& directory_path, const std::string& name, bool recorded = true) {
    std::filesystem::create_directories(std::filesystem::path(mnt()) / directory_path / name);
    FileModel f;
    f.directory_path = directory_path;
    f.filename = name;
    f.file_type = FILE_TYPE_DIRECTORY;
    // With recorded false the folder exists on disk only, as when a file is handled before its
    // folder has a row.
    if (recorded) db_files.atomic_save(f);
    return f;
  }
  // A file row with an asset id (none with `with_asset` false).
  FileModel file(const std::string& directory_path, const std::string& name, bool with_asset = true) {
    FileModel f = add_file(directory_path, name);
    if (with_asset) f.asset_id = Uuid::generate_random();
    db_files.atomic_save(f);
    return f;
  }
  FileModel reread(const FileModel& f) {
    // The row has to exist, because the result is dereferenced unchecked. A folder made with
    // recorded false has none.
    return *db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                                             f.directory_path, f.filename, f.file_type);
  }

  std::vector<nlohmann::json> cloud_collections() {
    std::vector<nlohmann::json> out;
    const nlohmann::json state = fake_->state();
    if (!state.is_object() || !state.contains("collections")) return out;
    for (const auto& c : state.at("collections")) out.push_back(c);
    return out;
  }
  nlohmann::json cloud_collection(const std::string& id) {
    for (const auto& c : cloud_collections())
      if (c.value("id", "") == id) return c;
    // Null tells the caller that no collection has this id.
    return nullptr;
  }
  // The cloud collections of one folder path (by external id).
  std::vector<nlohmann::json> collections_of(const std::string& path) {
    // Returns a list so that tests can detect duplicates. The status is not looked at, so DELETED
    // collections count too.
    std::vector<nlohmann::json> out;
    const std::string external_id = agent::mapper::get_collection_external_id(HELPER_STORAGE_ID, MAPPER_ROOT_ID, path);
    for (const auto& c : cloud_collections())
      if (c.value("external_id", "") == external_id) out.push_back(c);
    return out;
  }
  size_t calls(const std::string& method, const std::string& path_regex) {
    // Counts from the last clear_requests(), so a test that wants the calls of one step clears the
    // log first.
    size_t n = 0;
    for (const auto& r : fake_->requests(path_regex))
      if (r.value("method", "") == method) ++n;
    return n;
  }
  void seed_collection(const nlohmann::json& record) {
    // For an id the fake already holds, the given fields replace the old ones and the others stay.
    // Tests can thus pass just an id and a new parent_id and still find the collection by its
    // external id.
    fake_->seed({{"collections", nlohmann::json::array({record})}});
  }

  double clock_now = 0;
  std::unique_ptr<agent::mapper::FilePathCollectionMapper> mapper;
};

}  // namespace tsg::testing
