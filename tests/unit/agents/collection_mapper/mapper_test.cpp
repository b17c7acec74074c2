/*
 * Exercises the mapping of local folders and files to cloud collections against a cloud fake. A
 * typical test creates rows, maps them, changes the cloud behind the mapper's back, and maps
 * again. The outcome is read in three places: the collections and requests of the fake, the file
 * rows, and the local tables for collections and queued requests. A mapping younger than 4 s is
 * trusted without asking the cloud, so tests advance the clock by 60 s before they expect a change
 * to be noticed. The last test forks a process and kills it in the middle of a request.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agents/collection_mapper/mapper_fixture.h"
#include "platform/http.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::agent::mapper;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

TEST_F(CollectionMapperTest, FolderThenSubfolderMakeOneCollectionEachUnderTheirParents) {
  FileModel a = folder("", "a");
  FileModel ab = folder("a", "b");
  mapper->map_path_to_collection(a);
  // The parent has to be mapped first: the collection of a/b is created with the id of a's
  // collection as its parent_id.
  mapper->map_path_to_collection(ab);

  auto ca = collections_of("a");
  auto cab = collections_of("a/b");
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cab.size(), 1u);
  EXPECT_EQ(ca[0]["parent_id"], MAPPER_ROOT_ID);
  EXPECT_EQ(ca[0]["title"], "a");
  EXPECT_EQ(ca[0]["storage_id"], HELPER_STORAGE_ID);
  EXPECT_EQ(cab[0]["parent_id"], ca[0]["id"]);
  EXPECT_EQ(cab[0]["external_id"], HELPER_STORAGE_ID + "/" + MAPPER_ROOT_ID + "/a/b");
  for (const auto& r : fake_->requests("assets/v1/collections/$")) {
    if (r["method"] == "POST") {
      // Query values are compared as text, hence the string and not a boolean.
      EXPECT_EQ(r["query"]["apply_default_acls"], "False");
    }
  }

  FileModel saved = reread(ab);
  ASSERT_TRUE(saved.collection_id);
  EXPECT_EQ(saved.collection_id->str(), cab[0]["id"]);
  EXPECT_TRUE(saved.collection_created_at);
  // The local table is searched by the hex() form of the id, while the cloud's JSON is compared
  // with str().
  auto row = db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", saved.collection_id->hex());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parent_id->str(), ca[0]["id"]);
  EXPECT_EQ(row->external_id, cab[0]["external_id"]);
  EXPECT_EQ(row->local_storage_id->str(), HELPER_STORAGE_ID);

  // Mapped again later: the collection is checked and kept, nothing is made.
  advance(60);
  FileModel again = reread(ab);
  mapper->map_path_to_collection(again);
  // The two creations are those of a and a/b from the start of the test; the second mapping of a/b
  // adds none.
  EXPECT_EQ(calls("POST", "assets/v1/collections/$"), 2u);
  EXPECT_EQ(reread(ab).collection_id, saved.collection_id);
}

TEST_F(CollectionMapperTest, ACollectionMovedInTheCloudIsFoundByExternalIdAndMovedBack) {
  FileModel a = folder("", "a");
  FileModel ab = folder("a", "b");
  mapper->map_path_to_collection(a);
  mapper->map_path_to_collection(ab);
  const std::string moved = collections_of("a/b")[0]["id"];
  // Only the parent changes, from a's collection to the root. The external id still names a/b,
  // which is what lets the mapper find the collection again.
  seed_collection({{"id", moved}, {"parent_id", MAPPER_ROOT_ID}});
  advance(60);

  FileModel row = reread(ab);
  // The check does more than answer: on a changed parent it clears the collection id and its time
  // in the saved row and keeps the old id as previous_collection_id.
  EXPECT_FALSE(mapper->is_folder_mapped_to_active_collection(row));
  FileModel reset = reread(ab);
  EXPECT_FALSE(reset.collection_id);
  EXPECT_FALSE(reset.collection_created_at);
  ASSERT_TRUE(reset.previous_collection_id);
  EXPECT_EQ(reset.previous_collection_id->str(), moved);
  EXPECT_TRUE(sink->contains(moved + ":Collection parent<" + MAPPER_ROOT_ID + "> changed"));

  // With no collection id in the row, the mapper searches by external id, finds the moved
  // collection and patches its parent instead of creating another.
  mapper->map_path_to_collection(reset);
  auto patches = fake_->requests("assets/v1/collections/" + moved + "/$");
  json patch;
  for (const auto& r : patches)
    if (r["method"] == "PATCH") patch = r;
  ASSERT_TRUE(patch.is_object());
  EXPECT_EQ(patch["query"]["change_parent_mode"], "move");
  EXPECT_EQ(patch["body"]["parent_id"], collections_of("a")[0]["id"]);
  EXPECT_EQ(cloud_collection(moved)["parent_id"], collections_of("a")[0]["id"]);
  EXPECT_EQ(collections_of("a/b").size(), 1u);
  EXPECT_EQ(reread(ab).collection_id->str(), moved);
}

TEST_F(CollectionMapperTest, ARecycledCollectionIsRestoredAndItsRemoteObjectsQueuedForUnmap) {
  FileModel a = folder("", "a");
  mapper->map_path_to_collection(a);
  const std::string id = collections_of("a")[0]["id"];
  // A deletion date in the far future means the collection is still in the recycle bin and can be
  // restored. The next test uses a past date, for which it is gone.
  seed_collection({{"id", id}, {"status", "DELETED"}, {"date_deleted", "2999-01-01T00:00:00.000000+00:00"}});
  advance(60);

  FileModel row = reread(a);
  mapper->map_path_to_collection(row);

  EXPECT_EQ(cloud_collection(id)["status"], "ACTIVE");
  EXPECT_EQ(collections_of("a").size(), 1u);
  EXPECT_EQ(calls("PUT", "assets/v1/collections/" + id + "/restore/$"), 1u);
  EXPECT_EQ(reread(a).collection_id->str(), id);
  // The restored collection may hold objects that do not exist locally, so a request to unmap them
  // has to be queued along with the restore.
  auto unmap = db.select<NonLocalCollectionUnMapRequestModel>("");
  ASSERT_EQ(unmap.size(), 1u);
  EXPECT_EQ(unmap[0].filename, "a");
  EXPECT_EQ(unmap[0].collection_id->str(), id);
  // The forgotten map asked for its folder's mapping again.
  EXPECT_EQ(db.select<CollectionMapRequestModel>("WHERE \"filename\" = 'a'").size(), 1u);
}

TEST_F(CollectionMapperTest, APurgedCollectionIsMadeAgain) {
  FileModel a = folder("", "a");
  mapper->map_path_to_collection(a);
  const std::string old_id = collections_of("a")[0]["id"];
  seed_collection({{"id", old_id}, {"status", "DELETED"}, {"date_deleted", "2001-01-01T00:00:00.000000+00:00"}});
  advance(60);

  FileModel row = reread(a);
  mapper->map_path_to_collection(row);

  FileModel mapped = reread(a);
  ASSERT_TRUE(mapped.collection_id);
  // A new id proves that the collection was created afresh; the local row of the old id must be
  // gone, and no restore may have been tried.
  EXPECT_NE(mapped.collection_id->str(), old_id);
  EXPECT_EQ(cloud_collection(mapped.collection_id->str())["parent_id"], MAPPER_ROOT_ID);
  EXPECT_FALSE(db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", Uuid(old_id).hex()));
  EXPECT_EQ(calls("PUT", "restore/$"), 0u);
}

TEST_F(CollectionMapperTest, AFileBeforeItsFolderMakesTheFolderCollectionOnceWithin4Seconds) {
  // Without a row for the folder there is nowhere to store the id of its new collection. Only the
  // memory cache can tell the second file that the collection exists.
  folder("", "a", /*recorded=*/false);
  FileModel first = file("a", "one.mov");
  FileModel second = file("a", "two.mov");

  mapper->map_path_to_collection(first);
  advance(2);
  // Two seconds later the cached id is still valid, so one creation serves both files.
  mapper->map_path_to_collection(second);

  auto ca = collections_of("a");
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(calls("POST", "assets/v1/collections/$"), 1u);
  EXPECT_TRUE(sink->contains("Recovered from cache " + ca[0]["id"].get<std::string>()));
  EXPECT_TRUE(sink->contains("parent collection created but link is not stored"));
  for (const auto& f : {first, second}) {
    FileModel saved = reread(f);
    ASSERT_TRUE(saved.collection_id);
    EXPECT_EQ(saved.collection_id->str(), ca[0]["id"]);
    // Besides the id in its row, each file needs an entry in the collection's contents in the
    // cloud.
    EXPECT_TRUE(fake_->state()["collection_contents"].dump().find(f.asset_id->str()) != std::string::npos);
  }

  // Past the 4 s the cache is not used: the folder collection is looked up
  // again (and found by external id, not made twice).
  advance(10);
  FileModel third = file("a", "three.mov");
  mapper->map_path_to_collection(third);
  EXPECT_EQ(collections_of("a").size(), 1u);
  EXPECT_EQ(reread(third).collection_id->str(), ca[0]["id"]);
}

TEST_F(CollectionMapperTest, TheFourSecondWindowIsMeasuredOnTheWholeElapsedTime) {
  FileModel a = folder("", "a");
  mapper->map_path_to_collection(a);
  const std::string id = collections_of("a")[0]["id"];
  struct Case {
    const char* name;
    double mapped_ago;
    bool read_again;
  };
  // The last case is 25 hours and 1 second, or 90001 s. Taking just the seconds part of 25:00:01
  // would give 1 and wrongly fall inside the window; the minute case would likewise give 0.
  for (const Case& c :
       {Case{"a second ago", 1, false}, Case{"a minute ago", 60, true}, Case{"25 hours ago", 25 * 3600 + 1, true}}) {
    SCOPED_TRACE(c.name);
    FileModel row = reread(a);
    // Only this copy of the row is dated back; the clock and the saved row stay as they are.
    row.collection_created_at = now() - std::chrono::microseconds(static_cast<int64_t>(c.mapped_ago * 1e6));
    fake_->clear_requests();
    EXPECT_TRUE(mapper->is_folder_mapped_to_active_collection(row));
    // The collection is unchanged, so the answer is true in all cases. The GET shows whether the
    // cloud was asked or the recent mapping trusted.
    EXPECT_EQ(calls("GET", "assets/v1/collections/" + id + "/$") > 0, c.read_again);
  }
}

TEST_F(CollectionMapperTest, BulkFilesTakeOneContentsQueryPer100AssetsAndPostOnlyTheMissing) {
  FileModel a = folder("", "a");
  mapper->map_path_to_collection(a);
  const std::string id = collections_of("a")[0]["id"];
  std::vector<FileModel> files;
  json present = json::array();
  for (int i = 0; i < 130; ++i) {
    files.push_back(file("a", "f" + std::to_string(i) + ".mov"));
    // Every fourth file, from 0 to 128, is already in the collection: 33 of 130, which leaves 97
    // to post.
    if (i % 4 == 0)
      present.push_back({{"id", id + ":assets:" + files.back().asset_id->str()},
                         {"collection_id", id},
                         {"object_type", "assets"},
                         {"object_id", files.back().asset_id->str()}});
  }
  // A file without an asset has nothing to link, so it must add no request and keep an empty
  // collection id.
  files.push_back(file("a", "no_asset.mov", false));
  fake_->seed({{"collection_contents", present}});
  fake_->clear_requests();

  mapper->map_path_to_collection_in_bulk("a", files);

  auto queries = fake_->requests("assets/v1/collections/" + id + "/contents/$");
  size_t gets = 0, posts = 0;
  for (const auto& r : queries) {
    if (r["method"] == "GET") {
      ++gets;
      EXPECT_EQ(r["query"]["object_types"], "assets");
    }
    if (r["method"] == "POST") ++posts;
  }
  EXPECT_EQ(gets, 2u) << "130 assets: one query per 100";
  EXPECT_EQ(posts, 130u - present.size());
  // Files whose entry was already in the cloud get the collection id in their row as well, not
  // just the 97 posted ones.
  for (const auto& f : files) {
    FileModel saved = reread(f);
    EXPECT_EQ(saved.collection_id.has_value(), f.asset_id.has_value()) << f.filename;
  }
}

// Local collection rows lost (say, a restored main.db): mapping below the
// folders records them again, each with its parent, from the top down.
TEST_F(CollectionMapperTest, LostLocalCollectionRowsAreRecordedAgainFromTheTopDown) {
  FileModel a = folder("", "a");
  FileModel ab = folder("a", "b");
  mapper->map_path_to_collection(a);
  mapper->map_path_to_collection(ab);
  const std::string id_a = collections_of("a")[0]["id"];
  const std::string id_ab = collections_of("a/b")[0]["id"];
  // The file rows keep their collection ids and the cloud keeps its collections; only the local
  // record of them is lost.
  db.execute("DELETE FROM collectionmodel");
  advance(60);

  FileModel abc = folder("a/b", "c");
  // Mapping the new folder c has to bring back the rows of a and a/b too, since each row names its
  // parent.
  mapper->map_path_to_collection(abc);

  auto row_of = [](const std::string& id) {
    return db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", Uuid(id).hex());
  };
  ASSERT_TRUE(row_of(id_a));
  ASSERT_TRUE(row_of(id_ab));
  EXPECT_EQ(row_of(id_a)->parent_id->str(), MAPPER_ROOT_ID);
  EXPECT_EQ(row_of(id_ab)->parent_id->str(), id_a);
  EXPECT_EQ(row_of(id_ab)->external_id, collections_of("a/b")[0]["external_id"]);
  EXPECT_EQ(row_of(reread(abc).collection_id->str())->parent_id->str(), id_ab);
  EXPECT_TRUE(sink->contains("a/b:Collection model record not found. Create new record"));
}

// What each cloud call's failure does to one mapping: retry later
// (FilePathCollectionMapFailed), or pass the error on.
TEST_F(CollectionMapperTest, AnswersOfEachCloudCall) {
  enum Outcome { RETRY_LATER, RAISED };
  struct Call {
    const char* name;
    const char* method;
    std::string path;
    bool file;  // maps a file of the mapped folder "a" (else the folder "a")
  };
  const Call cloud_calls[] = {
      {"root collection read", "GET", "assets/v1/collections/" + MAPPER_ROOT_ID + "/$", false},
      {"collection search", "POST", "search/v1/search/$", false},
      {"collection creation", "POST", "assets/v1/collections/$", false},
      {"contents query", "GET", "/contents/$", true},
      {"content creation", "POST", "/contents/$", true},
  };
  struct Answer {
    const char* name;
    int status;  // 0: the connection drops
  };
  const Answer answers[] = {{"404", 404}, {"429", 429}, {"502", 502}, {"500", 500}, {"dropped", 0}};
  // For a folder, 429 and 502 mean retry, as does 404 except from the search. That leaves seven
  // raised pairs: 500 and a dropped connection for all three folder calls, and 404 for the search.
  // Each of the ten pairs for a file is retried.
  auto expected = [](const Call& call, const Answer& answer) {
    if (answer.status == 429 || answer.status == 502) return RETRY_LATER;
    if (call.file) return RETRY_LATER;  // any failure of a file's content calls
    if (answer.status == 404 && std::string(call.name) != "collection search") return RETRY_LATER;
    return RAISED;
  };
  int n = 0;
  for (const auto& call : cloud_calls) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(call.name) + " answers " + answer.name);
      FileModel target;
      if (call.file) {
        // The folder is mapped before the fault is set, so that the file's mapping gets as far as
        // the contents calls. The number n gives every pair a new folder, which keeps earlier
        // results out of the way.
        FileModel a = folder("", "a" + std::to_string(n));
        mapper->map_path_to_collection(a);
        target = file(a.filename, "clip.mov");
      } else {
        target = folder("", "a" + std::to_string(n));
      }
      ++n;
      json fault = {{"method", call.method}, {"path", call.path}, {"times", -1}};
      // Status 0 stands for no answer at all, so it selects the drop instead of a status.
      if (answer.status)
        fault["status"] = answer.status;
      else
        fault["drop"] = true;
      fake_->add_fault(fault);
      Outcome got = RAISED;
      try {
        mapper->map_path_to_collection(target);
        ADD_FAILURE() << "mapped despite the failure";
      } catch (const FilePathCollectionMapFailed&) {
        got = RETRY_LATER;
      } catch (const APIException&) {
        got = RAISED;
      }
      // The fault has to go before the next round, which may map a folder of its own first.
      fake_->clear_faults();
      EXPECT_EQ(got, expected(call, answer));
      // Whichever way the mapping failed, the row must not claim a collection.
      EXPECT_FALSE(reread(target).collection_id);
    }
  }
}

TEST_F(CollectionMapperTest, AParentNotMappedDeletedOrInADeletedBranchIsQueuedFirst) {
  struct Case {
    const char* name;
    json parent_cloud_change;  // applied to the parent's collection after mapping
    bool map_parent;
    std::string reason;
  };
  const Case cases[] = {
      {"not mapped", nullptr, false, "Parent folder not mapped to collection yet"},
      {"deleted", {{"status", "DELETED"}}, true, "Parent folder marked DELETED"},
      {"purged",
       {{"status", "DELETED"}, {"date_deleted", "2001-01-01T00:00:00+00:00"}},
       true,
       "Parent folder returned 404"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the queue so that the count below covers this case alone.
    db.execute("DELETE FROM collectionmaprequestmodel");
    FileModel parent = folder("", "p" + std::to_string(n++));
    if (c.map_parent) {
      mapper->map_path_to_collection(parent);
      json change = c.parent_cloud_change;
      // The id is known only after the parent has been mapped, so it is added to the change here.
      change["id"] = reread(parent).collection_id->str();
      seed_collection(change);
      advance(60);
    }
    FileModel child = folder(parent.filename, "child");
    try {
      mapper->map_path_to_collection(child);
      ADD_FAILURE() << "mapped";
    } catch (const FilePathCollectionMapFailed& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
    // The child cannot go ahead without its parent, so the failure also queues the parent; a later
    // try of the child can then succeed.
    auto queued = db.select<CollectionMapRequestModel>("WHERE \"filename\" = ?", parent.filename);
    EXPECT_EQ(queued.size(), 1u);
  }

  // A parent inside a deleted branch: its own collection is live, an ancestor is not.
  FileModel top = folder("", "top");
  FileModel mid = folder("top", "mid");
  mapper->map_path_to_collection(top);
  mapper->map_path_to_collection(mid);
  // Only top is deleted. The collection of mid stays ACTIVE, so looking at the direct parent alone
  // would not reveal the problem.
  seed_collection({{"id", reread(top).collection_id->str()}, {"status", "DELETED"}});
  advance(60);
  // The cache belongs to the class, not to one mapper. It is cleared so that nothing remembered
  // from mapping top and mid hides the deletion.
  FilePathCollectionMapper::cache_clear();
  db.execute("DELETE FROM collectionmaprequestmodel");
  FileModel leaf = folder("top/mid", "leaf");
  try {
    mapper->map_path_to_collection(leaf);
    ADD_FAILURE() << "mapped";
  } catch (const FilePathCollectionMapFailed& e) {
    EXPECT_EQ(std::string(e.what()), "Parent could belong to deleted branch");
  }
  // The direct parent mid is queued, although the deleted collection is that of top.
  EXPECT_EQ(db.select<CollectionMapRequestModel>("WHERE \"filename\" = 'mid'").size(), 1u);
  EXPECT_TRUE(collections_of("top/mid/leaf").empty());
}

}  // namespace

namespace {

// A mapper killed while the cloud holds the answer to its folder's collection
// POST (made already): the next mapping finds that collection by its external
// id instead of making a second one.
TEST_F(CollectionMapperTest, AKillWhileTheCollectionPostIsAnsweredLeavesOneCollectionPerFolder) {
  FileModel a = folder("", "a");
  // The fake carries out the creation first and then withholds its answer, so the collection
  // exists while the client still waits.
  fake_->add_fault({{"method", "POST"}, {"path", "assets/v1/collections/$"}, {"hold", 60}, {"act", true}});

  // The child must not return into the test runner, where it would run the parent's teardown on
  // shared folders. It therefore swallows every exception and leaves through _exit, which skips
  // destructors and exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A client and connections of its own: they die with it.
    try {
      // SQLite connections must not be carried across a fork, so the child drops the inherited
      // ones before it touches a database.
      utils::forget_thread_connections();
      TarnelAPI api("app-1", fake_->url, "token-1");
      // Any wait between retries returns at once in the child.
      api.sleeper = [](double) {};
      FilePathCollectionMapper own(mnt(), HELPER_STORAGE_ID, MAPPER_ROOT_ID, std::nullopt, std::nullopt, api);
      FileModel row = a;
      own.map_path_to_collection(row);
    } catch (...) {
    }
    ::_exit(0);  // never reached while the answer is held
  }
  bool held = false;
  // Waits for at most 600 times 50 ms, or 30 s, until the fake reports a held request. Killing
  // earlier could hit the child before the POST was made.
  for (int i = 0; i < 600 && !held; ++i) {
    held = !fake_->control("GET", "/_fake/held").empty();
    if (!held) ::usleep(50 * 1000);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is reaped before held is asserted, so a failure there leaves no process behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(held) << "the POST was never held";
  // A child that ended by itself would have exited normally; only death by SIGKILL proves it was
  // still waiting for the answer.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  fake_->clear_faults();

  // The fake acts before it holds; on a loaded machine its state read may
  // still come late.
  for (int i = 0; i < 100 && collections_of("a").empty(); ++i) ::usleep(100 * 1000);
  ASSERT_EQ(collections_of("a").size(), 1u)
      << "the held POST was acted on: " << nlohmann::json(fake_->requests("assets/v1/collections")).dump();
  EXPECT_FALSE(reread(a).collection_id) << "the child never saw the answer";

  // The saved row knows nothing of the collection, so this mapping depends on the search by
  // external id.
  FileModel row = reread(a);
  mapper->map_path_to_collection(row);
  auto made = collections_of("a");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(reread(a).collection_id->str(), made[0]["id"]);
  // The local record, which the killed child never got to write, has to be made by this mapping
  // too.
  EXPECT_TRUE(collection_model_exists(made[0]["id"]));
}

}  // namespace
