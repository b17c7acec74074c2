// Small facts shared by the gateway's processes, and a per-process memory cache.
//
// The shared key/value table is `cache` in cache.db (handle `db_cache`). Every
// write is one short transaction of cache.db; readers take the first row of a
// key. Keys and values are text (numbers as decimal text, maps as JSON text).
// Each function takes the handle as its last argument (the set's `db_cache`
// by default); the handle must be opened with the `cache` table.
//
// - SharedToggle(key): on while a row of the key exists; its value doubles as
//   an integer resume cursor `last_id`.
// - CachedProperty(key): an integer shared through the same table.
// - Memory cache: key -> (JSON value, store time in whole seconds) under one
//   lock, shared by the threads of one process; nothing crosses processes.
// - QueueCursor(queue_name): the last processed record id of a cloud queue per
//   storage, in main.db's queuecursormodel (handle `db` by default).
//
// Errors of the database throw tsg::DatabaseError. Thread-safe (each thread
// uses its own connection of the handle). Logs under "cache" and
// "utils.queue_cursor".
#pragma once

#include "db/database.h"
#include "db/models.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tsg::utils {

// Deletes every row of `key`, then inserts (key, value) with created_at now.
void add_cache_value(const std::string& key, const std::string& value, Database& database = db_cache);
void add_cache_value(const std::string& key, const char* value, Database& database = db_cache);
void add_cache_value(const std::string& key, int64_t value, Database& database = db_cache);
// Stores the JSON text of `value`.
void add_cache_json(const std::string& key, const nlohmann::json& value, Database& database = db_cache);
// Deletes every row of `key`.
void delete_cache_value(const std::string& key, Database& database = db_cache);
// The value of the first row of `key`, absent when there is none.
std::optional<std::string> get_cache_value(const std::string& key, Database& database = db_cache);
// The first row of `key`, absent when there is none.
std::optional<CacheModel> get_cache_record(const std::string& key, Database& database = db_cache);
// Deletes every row created more than `expire_in_days` days ago; returns the
// number deleted. Toggles and properties age out like any other row.
int invalidate_old_cache_records(int expire_in_days = 30, Database& database = db_cache);

class SharedToggle {
 public:
  explicit SharedToggle(std::string key, Database& database = db_cache)
      : key_(std::move(key)), database_(&database) {}
  const std::string& key() const { return key_; }

  // Stores last_id 0: turns the toggle on (an on toggle restarts its cursor).
  void turn_on() { set_last_id(0); }
  // Deletes the row when the toggle is on.
  void turn_off();
  bool is_on() const;
  bool is_off() const { return !is_on(); }
  // The value as an integer; 0 when absent or not a number.
  int64_t last_id() const;
  // Stores the value (and so turns the toggle on).
  void set_last_id(int64_t value);

 private:
  std::string key_;
  Database* database_;
};

class CachedProperty {
 public:
  explicit CachedProperty(std::string key, Database& database = db_cache)
      : key_(std::move(key)), database_(&database) {}
  const std::string& key() const { return key_; }
  // The value as an integer; 0 when absent, empty or not a number.
  int64_t get_value() const;
  void set_value(int64_t value);

 private:
  std::string key_;
  Database* database_;
};

// Memory cache. An entry is returned while its store time (whole seconds) is
// greater than now minus `tte` (truncated); an older entry is removed and
// absent is returned.
inline constexpr int MEMORY_CACHE_DEFAULT_TTE = 900;
std::optional<nlohmann::json> get_memory_cache_value(const std::string& key, int tte = MEMORY_CACHE_DEFAULT_TTE);
void set_memory_cache_value(const std::string& key, nlohmann::json value);
void clear_memory_cache(const std::string& key);
// Clock of the memory cache in seconds since the epoch (tests replace it);
// returns the previous clock. An empty function restores the system clock.
using MemoryCacheClock = std::function<double()>;
MemoryCacheClock set_memory_cache_clock(MemoryCacheClock clock);

class QueueCursor {
 public:
  // How often update_last_id retries an insert that lost the race with
  // another process before the error reaches the caller.
  static constexpr int MAX_INSERT_ATTEMPTS = 10;

  explicit QueueCursor(std::string queue_name, Database& database = db)
      : queue_name_(std::move(queue_name)), database_(&database) {}
  const std::string& queue_name() const { return queue_name_; }

  // The last_id of (queue, storage), absent when there is no row.
  std::optional<Uuid> get_last_id(const Uuid& storage_id) const;
  // Updates the row of (queue, storage), or inserts it. An empty `last_id`
  // writes nothing ("<queue>:<storage>:skip empty last_id"). An insert that
  // meets the row just inserted by another process waits and starts again
  // (at most MAX_INSERT_ATTEMPTS times; then AlreadyExistsError is thrown).
  void update_last_id(const Uuid& storage_id, const std::optional<Uuid>& last_id);

  // Wait between attempts (1 s); tests replace it.
  std::function<void(std::chrono::milliseconds)> sleeper;
  // Test seam: called between the lookup that found no row and the insert.
  std::function<void()> before_insert;

 private:
  std::string queue_name_;
  Database* database_;
};

}  // namespace tsg::utils
