// The folder-to-collection mapper against the cloud fake: a tree of folders
// (levels of `fanout`, 10,000 leaves with the defaults) with one file each,
// on real databases and folders. Folders are mapped parents first through
// map_path_to_collection, then the files of each folder in bulk. Prints the
// time, the requests per folder and per file, and the time of the same
// requests replayed one after another by a bare HTTP client on one
// connection (against the state the mapping left), and their ratio.
//
//   collection_mapper_bench [levels=4] [fanout=10] [folder]
//
// Build with -DTSG_BUILD_BENCH=ON; needs /usr/bin/python3 (the fake).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/unit/cloud_fake_fixture.h"
#include "agents/collection_mapper/mapper.h"
#include "agents/collection_mapper/records.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "platform/http.h"

namespace fs = std::filesystem;
using namespace tsg;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

const std::string kStorage = "7e0d6b0c-8a3f-11ee-b9d1-0242ac120002";
const std::string kRoot = "0badc0de-0000-4000-8000-00000000b001";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Folders level by level (parents before children), each with one file.
void make_tree(const fs::path& mount, int levels, int fanout, std::vector<std::vector<FileModel>>& by_level,
               std::vector<FileModel>& files) {
  std::vector<std::string> parents = {""};
  for (int level = 0; level < levels; ++level) {
    std::vector<std::string> next;
    by_level.emplace_back();
    auto tx = db_files.transaction();
    for (const auto& parent : parents) {
      for (int i = 0; i < fanout; ++i) {
        FileModel folder;
        folder.directory_path = parent;
        folder.filename = fmt::format("d{}", i);
        folder.file_type = FILE_TYPE_DIRECTORY;
        save_row(db_files.connection(), folder);
        const std::string path = folder.full_path();
        fs::create_directories(mount / path);
        FileModel file;
        file.directory_path = path;
        file.filename = "clip.mov";
        file.file_type = FILE_TYPE_FILE;
        file.asset_id = Uuid::generate_random();
        save_row(db_files.connection(), file);
        by_level.back().push_back(folder);
        files.push_back(file);
        next.push_back(path);
      }
    }
    tx.commit();
    parents = std::move(next);
  }
}

std::string query_text(const json& query) {
  std::string out;
  if (!query.is_object()) return out;
  for (auto& [key, value] : query.items()) {
    auto add = [&](const json& v) {
      out += out.empty() ? "?" : "&";
      out += utils::url_encode(key) + "=" + utils::url_encode(v.is_string() ? v.get<std::string>() : v.dump());
    };
    if (value.is_array())
      for (const auto& v : value) add(v);
    else
      add(value);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int levels = argc > 1 ? std::atoi(argv[1]) : 4;
  const int fanout = argc > 2 ? std::atoi(argv[2]) : 10;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tsg_collection_mapper_bench";
  fs::remove_all(folder);
  fs::create_directories(folder / "mnt");
  init_database(db_files, (folder / "files.db").string(),
                {.models = get_all_models(&db_files), .journal_mode = "wal", .pragmas = {}});
  init_database(db, (folder / "main.db").string(),
                {.models = get_all_models(&db), .journal_mode = "wal", .pragmas = {}});

  testing::CloudFake fake("app-1", "token-1");
  fake.seed(
      {{"collections",
        json::array({{{"id", kRoot}, {"title", "root"}, {"status", "ACTIVE"}, {"external_id", kStorage + "/"}}})}});
  std::vector<std::vector<FileModel>> by_level;
  std::vector<FileModel> files;
  make_tree(folder / "mnt", levels, fanout, by_level, files);
  size_t folders = 0;
  for (const auto& level : by_level) folders += level.size();

  TarnelAPI api("app-1", fake.url, "token-1");
  // The time spent waiting for the cloud's answers, to split the mapping time.
  double in_http = 0;
  api.transport = [&in_http](const utils::HttpRequest& request) {
    auto t = Clock::now();
    utils::HttpResponse response = utils::perform(request);
    in_http += seconds_since(t);
    return response;
  };
  agent::mapper::FilePathCollectionMapper mapper((folder / "mnt").string(), kStorage, kRoot, std::nullopt, std::nullopt,
                                                 api);
  auto start = Clock::now();
  for (auto& level : by_level)
    for (auto& f : level) mapper.map_path_to_collection(f);
  const double folder_time = seconds_since(start);
  const size_t folder_requests = fake.requests("^/API/").size();
  auto file_start = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<FileModel> one_folder = {files[i]};
    mapper.map_path_to_collection_in_bulk(files[i].directory_path, one_folder);
  }
  const double file_time = seconds_since(file_start);
  const double mapped_time = seconds_since(start);
  const json recorded = fake.requests("^/API/");
  const size_t file_requests = recorded.size() - folder_requests;

  // The same requests again, by a bare client, one after another: once with
  // the cloud client's connection rule (a POST on a fresh connection, never on
  // a kept one that may have been closed under it, since a POST is not sent
  // twice), once with every request on the kept connection.
  size_t failed = 0;
  auto replay = [&](bool fresh_posts) {
    auto replay_start = Clock::now();
    for (const auto& r : recorded) {
      utils::HttpRequest request;
      request.method = r.value("method", "GET");
      request.url = fake.url + r.value("path", "") + query_text(r["query"]);
      request.timeout_seconds = 30;
      request.headers = {{"App-ID", "app-1"}, {"Auth-Token", "token-1"}};
      request.fresh_connection = fresh_posts && request.method == "POST";
      if (!r["body"].is_null()) {
        request.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
        request.headers.emplace_back("Content-Type", "application/json");
      }
      if (utils::perform(request).status >= 500) ++failed;
    }
    return seconds_since(replay_start);
  };
  const double replay_time = replay(true);
  const double replay_kept_time = replay(false);

  std::printf("collection mapper: %zu folders (%d levels of %d), %zu files\n", folders, levels, fanout, files.size());
  std::printf("  mapping, folders then files in bulk: %.2f s (folders %.2f s, files %.2f s)\n", mapped_time,
              folder_time, file_time);
  std::printf("  of which waiting for the cloud's answers: %.2f s\n", in_http);
  std::printf("  requests per folder: %.2f, per file: %.2f\n", double(folder_requests) / folders,
              double(file_requests) / files.size());
  std::printf("  the same %zu requests replayed by a bare client: %.2f s (POSTs on fresh connections, as the client "
              "sends them), %.2f s (all on one kept connection); %zu answered 5xx\n",
              recorded.size(), replay_time, replay_kept_time, failed);
  std::printf("  ratio mapping / replay: %.2f (goal: at most 1.5); against the kept-connection replay: %.2f\n",
              mapped_time / replay_time, mapped_time / replay_kept_time);
  db_files.unbind();
  db.unbind();
  fs::remove_all(folder);
  return 0;
}
