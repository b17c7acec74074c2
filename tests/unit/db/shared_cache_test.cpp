/*
 * Tests the shared values, toggles, counters and queue cursors kept in database files, together
 * with a memory cache that runs on a replaceable clock. The fixture gives each test two fresh
 * databases, one for cache rows and one for queue cursors. Visibility across processes is checked
 * by a child entry that opens the same cache file by its path and writes a toggle the parent then
 * reads. Insert races are first staged step by step through a cursor's before_insert and sleeper
 * hooks, then run with real threads. Log sinks and the memory clock outlive a single test, so
 * tests that install them also take them out.
 */
#include "db/shared_cache.h"

#include "core/constants.h"
#include "core/logging/logging.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace tsg;
using namespace tsg::utils;

namespace {

using CacheCaptureSink = tsg::testing::CaptureSink;

// Child process: opens cache.db at start_data["path"] and sets the toggle
// start_data["key"] to start_data["last_id"], or turns it off with "off".
const bool toggle_child_registered = register_child_entry("db_test.toggle", [](const nlohmann::json& start_data) {
  Database cache(constants::CACHE_DATABASE_NAME);
  init_database(cache, start_data.at("path").get<std::string>(), {.models = get_all_models(&cache)});
  SharedToggle toggle(start_data.at("key").get<std::string>(), cache);
  // With "off" set, last_id is never read, so the parent may leave it out. Without it, a missing
  // last_id makes at() throw.
  if (start_data.value("off", false)) {
    toggle.turn_off();
  } else {
    toggle.set_last_id(start_data.at("last_id").get<int64_t>());
  }
  cache.close();
  return 0;
});

class SharedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and different tests in separate
    // directories.
    dir_ = fs::temp_directory_path() / fmt::format("shared_cache_test_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A reused process id could meet files left by an earlier run, and their old rows would upset
    // the row counts checked below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    init_database(cache_, (dir_ / "cache.db").string(), {.models = get_all_models(&cache_)});
    init_database(main_, (dir_ / "main.db").string(), {.models = get_all_models(&main_)});
  }
  void TearDown() override {
    // The databases are members and outlive TearDown, so they are closed here before their files
    // are deleted.
    cache_.close();
    main_.close();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  Database cache_{constants::CACHE_DATABASE_NAME};
  Database main_{constants::MAIN_DATABASE_NAME};
};

TEST_F(SharedCache, CacheValuesKeepOneRowPerKey) {
  EXPECT_FALSE(get_cache_value("k", cache_));
  add_cache_value("k", "one", cache_);
  add_cache_value("k", "two", cache_);
  add_cache_json("map", {{"a", 1}}, cache_);
  EXPECT_EQ(get_cache_value("k", cache_), "two");
  EXPECT_EQ(cache_.query_int("SELECT count(*) FROM cache WHERE key = 'k'"), 1);
  // Parsing before comparing keeps the check independent of how the JSON text is spaced.
  EXPECT_EQ(nlohmann::json::parse(*get_cache_value("map", cache_)), (nlohmann::json{{"a", 1}}));
  auto rec = get_cache_record("k", cache_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->value, "two");
  EXPECT_LE(std::chrono::abs(rec->created_at - utc_now()), std::chrono::seconds(5));
  delete_cache_value("k", cache_);
  EXPECT_FALSE(get_cache_value("k", cache_));
}

TEST_F(SharedCache, ToggleAndPropertySemantics) {
  SharedToggle toggle("restore_storage_collection_map", cache_);
  // A toggle with no stored row reads as off with cursor 0. Switched on without a cursor it also
  // reports 0, so last_id alone cannot tell the two states apart.
  EXPECT_TRUE(toggle.is_off());
  EXPECT_EQ(toggle.last_id(), 0);
  toggle.turn_on();
  EXPECT_TRUE(toggle.is_on());
  EXPECT_EQ(toggle.last_id(), 0);
  toggle.set_last_id(120);
  EXPECT_EQ(toggle.last_id(), 120);
  EXPECT_TRUE(toggle.is_on());
  toggle.turn_on();  // restarts the cursor
  EXPECT_EQ(toggle.last_id(), 0);
  toggle.turn_off();
  EXPECT_TRUE(toggle.is_off());
  EXPECT_EQ(toggle.last_id(), 0);
  toggle.turn_off();  // off stays off

  // Writing the cursor of an off toggle turns it on.
  SharedToggle other("delete_storage_collection_map", cache_);
  other.set_last_id(5);
  EXPECT_TRUE(other.is_on());

  struct Case {
    const char* stored;
    int64_t value;
  };
  CachedProperty prop("scanned_files_count", cache_);
  EXPECT_EQ(prop.get_value(), 0);
  // Text that is not a whole number reads as 0, so "1.5" gives 0 and not 1, while surrounding
  // spaces are accepted and " 7 " gives 7.
  for (const auto& c : std::vector<Case>{{"abc", 0}, {"", 0}, {"42", 42}, {" 7 ", 7}, {"-3", -3}, {"1.5", 0}}) {
    // Writing under the property's own key bypasses set_value, which is how non-numeric text gets
    // into the row.
    add_cache_value(prop.key(), c.stored, cache_);
    EXPECT_EQ(prop.get_value(), c.value) << "'" << c.stored << "'";
  }
  prop.set_value(9);
  EXPECT_EQ(prop.get_value(), 9);
}

TEST_F(SharedCache, ToggleSetInAnotherProcessIsSeen) {
  SharedToggle toggle("ingest_queue_ignore_pattern_changed", cache_);
  // A failed ASSERT leaves only this lambda, not the test, so the expectations after each call
  // still run.
  auto run_child = [&](nlohmann::json data) {
    data["path"] = (dir_ / "cache.db").string();
    data["key"] = toggle.key();
    auto child = CustomProcess::create("db_test.toggle", data, "db_test_toggle");
    child->start();
    ASSERT_TRUE(child->join(120.0));
    ASSERT_EQ(child->exitcode(), 0);
  };
  run_child({{"last_id", 77}});
  EXPECT_TRUE(toggle.is_on());
  EXPECT_EQ(toggle.last_id(), 77);
  // The same toggle object has just read as on, so a state remembered inside it would make the
  // next check fail.
  run_child({{"off", true}});
  EXPECT_TRUE(toggle.is_off());
}

TEST_F(SharedCache, OldRecordsExpire) {
  add_cache_value("old", "1", cache_);
  add_cache_value("young", "1", cache_);
  add_cache_value("toggle", "0", cache_);
  auto backdate = [&](const char* key, int days) {
    // The row's age is set directly in SQL, since adding a value stamps it with about the current
    // time.
    cache_.execute("UPDATE cache SET created_at = ? WHERE key = ?",
                   format_datetime(utc_now() - std::chrono::days(days)), key);
  };
  backdate("old", 31);
  backdate("young", 29);
  backdate("toggle", 31);
  // With a limit of 30 days, the two rows aged 31 days go and the one aged 29 stays, hence 2.
  EXPECT_EQ(invalidate_old_cache_records(30, cache_), 2);
  EXPECT_FALSE(get_cache_value("old", cache_));
  EXPECT_TRUE(get_cache_value("young", cache_));
  // Losing its row to expiry switches a toggle off.
  EXPECT_TRUE(SharedToggle("toggle", cache_).is_off());
}

TEST_F(SharedCache, MemoryCacheExpiresByStoreTime) {
  double now = 1'000'000.4;
  // The clock lambda refers to the local variable now, so the previous clock must be back in place
  // before this test returns.
  auto previous = set_memory_cache_clock([&now] { return now; });
  set_memory_cache_value("remote_storage", {{"id", "x"}});
  // At an age of 59 s the entry is still within the 60 s limit passed by the reader.
  now += 59;
  EXPECT_EQ(get_memory_cache_value("remote_storage", 60), (nlohmann::json{{"id", "x"}}));
  now += 2;  // 61 s after storing
  EXPECT_FALSE(get_memory_cache_value("remote_storage", 60));
  // The stale entry is gone, so even a long tte finds nothing now.
  EXPECT_FALSE(get_memory_cache_value("remote_storage", 100000));
  set_memory_cache_value("k", 1);
  clear_memory_cache("k");
  EXPECT_FALSE(get_memory_cache_value("k"));
  set_memory_cache_clock(previous);
}

TEST_F(SharedCache, QueueCursorInsertsThenUpdates) {
  auto sink = std::make_shared<CacheCaptureSink>();
  logging::add_sink(sink);
  QueueCursor cursor(constants::STORAGE_EVENT_QUEUE, main_);
  const Uuid storage("11111111-2222-3333-4444-555555555555");
  EXPECT_FALSE(cursor.get_last_id(storage));

  cursor.update_last_id(storage, std::nullopt);
  // An empty id leaves no row behind, only the log line checked next, which shows the storage id
  // as hex without dashes.
  EXPECT_EQ(main_.query_int("SELECT count(*) FROM queuecursormodel"), 0);
  EXPECT_TRUE(sink->contains("EVENT_QUEUE:11111111222233334444555555555555:skip empty last_id"));

  const Uuid first = Uuid::generate_random(), second = Uuid::generate_random();
  cursor.update_last_id(storage, first);
  EXPECT_EQ(cursor.get_last_id(storage), first);
  cursor.update_last_id(storage, second);
  EXPECT_EQ(cursor.get_last_id(storage), second);
  EXPECT_TRUE(sink->contains(fmt::format("EVENT_QUEUE:{}:{}:cursor updated", storage.hex(), second.hex())));
  cursor.update_last_id(storage, Uuid());  // empty never overwrites a stored id
  EXPECT_EQ(cursor.get_last_id(storage), second);

  QueueCursor other(constants::STORAGE_TRANSCODE_QUEUE, main_);
  // Cursors are separate per queue, even for the same storage. The count of 1 below also shows
  // that the second update reused the row and that looking up a cursor creates none.
  EXPECT_FALSE(other.get_last_id(storage));
  EXPECT_EQ(main_.query_int("SELECT count(*) FROM queuecursormodel"), 1);
  logging::remove_sink(sink);
}

TEST_F(SharedCache, QueueCursorRetriesWhenAnotherWriterInsertedFirst) {
  auto sink = std::make_shared<CacheCaptureSink>();
  logging::add_sink(sink);
  QueueCursor cursor(constants::STORAGE_DELETE_QUEUE, main_);
  const Uuid storage = Uuid::generate_random();
  const Uuid theirs = Uuid::generate_random(), mine = Uuid::generate_random();
  // Another process inserts the row between this writer's lookup and insert.
  Database other(constants::MAIN_DATABASE_NAME);
  other.init(*main_.location());
  int inserts = 0, waits = 0;
  // Only the first call inserts the competing row. The lookup has found nothing by then, so the
  // cursor's own insert collides, the sleeper runs once, and the retry finds the row and changes
  // it from theirs to mine.
  cursor.before_insert = [&] {
    if (inserts++ > 0) return;
    QueueCursorModel row;
    row.queue_name = constants::STORAGE_DELETE_QUEUE;
    row.storage_id = storage;
    row.last_id = theirs;
    other.atomic_save(row);
  };
  // Replacing the sleeper checks the requested delay of 1000 ms without spending it.
  cursor.sleeper = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(1000));
    ++waits;
  };
  cursor.update_last_id(storage, mine);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(cursor.get_last_id(storage), mine);
  EXPECT_EQ(main_.query_int("SELECT count(*) FROM queuecursormodel"), 1);
  EXPECT_TRUE(sink->contains(fmt::format("DELETE_QUEUE:{}:{}:retry cursor update", storage.hex(), mine.hex())));
  logging::remove_sink(sink);
  other.close();

  // A writer that keeps losing gives up after a bounded number of attempts.
  const Uuid storage3 = Uuid::generate_random();
  QueueCursor loser(constants::STORAGE_DELETE_QUEUE, main_);
  int attempts = 0;
  // The competing row appears before each insert and is gone again before
  // the next lookup.
  loser.before_insert = [&] {
    ++attempts;
    main_.execute("INSERT INTO queuecursormodel (queue_name, storage_id, last_id) VALUES (?, ?, ?)",
                  constants::STORAGE_DELETE_QUEUE, storage3.hex(), theirs.hex());
  };
  // Deleting the row during the wait makes the next lookup come up empty, which forces another
  // insert. If the row stayed, the retry would simply update it and succeed.
  loser.sleeper = [&](std::chrono::milliseconds) {
    main_.execute("DELETE FROM queuecursormodel WHERE storage_id = ?", storage3.hex());
  };
  // Once the attempts are used up, the duplicate error reaches the caller.
  EXPECT_THROW(loser.update_last_id(storage3, mine), AlreadyExistsError);
  EXPECT_EQ(attempts, QueueCursor::MAX_INSERT_ATTEMPTS);

  // Two threads inserting the first cursor at once: one row results.
  const Uuid storage2 = Uuid::generate_random();
  std::vector<Uuid> ids = {Uuid::generate_random(), Uuid::generate_random()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The index t is captured by value because the loop changes it while threads run. The captured
    // references stay valid because both threads are joined before the test ends.
    threads.emplace_back([&, t] {
      QueueCursor c(constants::STORAGE_DELETE_QUEUE, main_);
      c.sleeper = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
      c.update_last_id(storage2, ids[t]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(main_.query_int("SELECT count(*) FROM queuecursormodel WHERE storage_id = ?", storage2.hex()), 1);
  auto got = cursor.get_last_id(storage2);
  ASSERT_TRUE(got);
  // Either thread may write last, so only membership is checked and not which id won.
  EXPECT_TRUE(*got == ids[0] || *got == ids[1]);
}

}  // namespace
