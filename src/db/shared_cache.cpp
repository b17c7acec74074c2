/*
 * Reads and writes text values by key in a database table, builds integer flags and cursors on top
 * of them, and keeps a separate in-memory JSON cache. Toggles and properties hold no value of
 * their own: they go through add_cache_value and get_cache_value, so a change made through one
 * object is seen by the next read of another with the same key and database. The memory cache is
 * one static object whose mutex guards both entries and clock. QueueCursor works on its own table
 * and settles insert races by looking the row up again.
 */
#include "db/shared_cache.h"

#include "core/logging/logging.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tsg::utils {
namespace {



// Whole decimal integer text (surrounding blanks allowed), else absent.
std::optional<int64_t> parse_int(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12a" stops at the "a" and gives absent, and so does a number
  // too large for int64_t, which sets ec.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void add_cache_value(const std::string& key, const std::string& value, Database& database) {
  cache_log().debug("Add cache value {} {}", key, value);
  auto& conn = database.connection();
  // The delete and the insert share one transaction, so other connections see either the old row
  // or the new one. If the insert throws, the destructor of tx rolls back and the old row stays.
  Transaction tx(conn);
  conn.cached("DELETE FROM \"cache\" WHERE \"key\" = ?").bind(1, key).execute();
  CacheModel row;
  row.key = key;
  row.value = value;
  row.created_at = utc_now();
  insert_row(conn, row);
  tx.commit();
}

void add_cache_value(const std::string& key, const char* value, Database& database) {
  add_cache_value(key, std::string(value), database);
}

void add_cache_value(const std::string& key, int64_t value, Database& database) {
  add_cache_value(key, std::to_string(value), database);
}

void add_cache_json(const std::string& key, const nlohmann::json& value, Database& database) {
  add_cache_value(key, value.dump(), database);
}

void delete_cache_value(const std::string& key, Database& database) {
  cache_log().debug("Delete key {}", key);
  static const std::string sql = "DELETE FROM \"cache\" WHERE \"key\" = ?";
  database.execute_cached(sql, key);
}

std::optional<std::string> get_cache_value(const std::string& key, Database& database) {
  auto& st = database.connection().cached("SELECT \"value\" FROM \"cache\" WHERE \"key\" = ? ORDER BY \"id\" LIMIT 1");
  st.bind(1, key);
  std::optional<std::string> out;
  if (st.step()) out = st.column_text(0);
  // The statement is shared through the connection's cache. Resetting it ends the read here
  // instead of leaving it open until the next use; the text was copied into out before that.
  st.reset();
  return out;
}

std::optional<CacheModel> get_cache_record(const std::string& key, Database& database) {
  return database.select_first<CacheModel>("WHERE \"key\" = ? ORDER BY \"id\"", key);
}

int invalidate_old_cache_records(int expire_in_days, Database& database) {
  // The comparison below is strict, so a row whose text equals the limit is kept.
  DateTime limit = utc_now() - std::chrono::days(expire_in_days);
  // Stored date-times are UTC text in one fixed layout, so text order is time order.
  return database.execute("DELETE FROM \"cache\" WHERE \"created_at\" < ?", format_datetime(limit));
}

// ---- SharedToggle / CachedProperty -----------------------------------------

void SharedToggle::turn_off() {
  // An off toggle costs one lookup and no write.
  if (is_on()) delete_cache_value(key_, *database_);
}

bool SharedToggle::is_on() const {
  // Only the existence of a row counts, not its value, so a toggle whose cursor is 0 is still on.
  return database_->query_int("SELECT 1 FROM \"cache\" WHERE \"key\" = ? LIMIT 1", key_).has_value();
}

int64_t SharedToggle::last_id() const {
  auto v = get_cache_value(key_, *database_);
  // A result of 0 can mean no row, unreadable text or a stored 0; is_on() tells the first case
  // from the others.
  if (!v) return 0;
  return parse_int(*v).value_or(0);
}

void SharedToggle::set_last_id(int64_t value) { add_cache_value(key_, value, *database_); }

int64_t CachedProperty::get_value() const {
  auto v = get_cache_value(key_, *database_);
  if (!v) return 0;
  return parse_int(*v).value_or(0);
}

void CachedProperty::set_value(int64_t value) { add_cache_value(key_, value, *database_); }

// ---- Memory cache ----------------------------------------------------------

namespace {
struct MemoryCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<nlohmann::json, int64_t>> entries;
  MemoryCacheClock clock;
};
MemoryCache& memory_cache() {
  static MemoryCache cache;
  return cache;
}
// Runs while the caller holds the cache mutex, so a replacement clock must not call back into the
// memory cache.
double clock_now(const MemoryCacheClock& clock) {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::optional<nlohmann::json> get_memory_cache_value(const std::string& key, int tte) {
  auto& mc = memory_cache();
  std::lock_guard lock(mc.mutex);
  auto it = mc.entries.find(key);
  if (it == mc.entries.end()) return std::nullopt;
  // With now 1000.7 and tte 900 the threshold is 100: an entry stamped 101 is returned, one
  // stamped 100 is removed. With tte 0 even an entry stored in the current second is too old.
  auto threshold = static_cast<int64_t>(std::trunc(clock_now(mc.clock) - tte));
  if (it->second.second > threshold) return it->second.first;
  // Entries expire only when looked up, and by the tte of that caller: a short tte also removes
  // the entry for callers that would accept an older one.
  mc.entries.erase(it);
  return std::nullopt;
}

void set_memory_cache_value(const std::string& key, nlohmann::json value) {
  auto& mc = memory_cache();
  std::lock_guard lock(mc.mutex);
  auto stamp = static_cast<int64_t>(std::trunc(clock_now(mc.clock)));
  mc.entries[key] = {std::move(value), stamp};
}

void clear_memory_cache(const std::string& key) {
  auto& mc = memory_cache();
  std::lock_guard lock(mc.mutex);
  mc.entries.erase(key);
}

MemoryCacheClock set_memory_cache_clock(MemoryCacheClock clock) {
  auto& mc = memory_cache();
  std::lock_guard lock(mc.mutex);
  // After the swap the parameter holds the previous clock, which is returned so that the caller
  // can put it back.
  std::swap(mc.clock, clock);
  return clock;
}

// ---- QueueCursor -----------------------------------------------------------

std::optional<Uuid> QueueCursor::get_last_id(const Uuid& storage_id) const {
  auto row = database_->select_first<QueueCursorModel>("WHERE \"queue_name\" = ? AND \"storage_id\" = ?",
                                                       queue_name_, storage_id.hex());
  if (!row) return std::nullopt;
  return row->last_id;
}

void QueueCursor::update_last_id(const Uuid& storage_id, const std::optional<Uuid>& last_id) {
  if (!last_id || last_id->empty()) {
    // last_id is NOT NULL: an empty id is neither inserted nor written over a
    // stored one.
    utils_queue_cursor_log().info("{}:{}:skip empty last_id", queue_name_, storage_id.hex());
    return;
  }
  // Each pass starts with a fresh lookup. When another process inserts the row between lookup and
  // insert, the insert fails, and the next pass finds that row and updates it.
  for (int attempt = 1;; ++attempt) {
    auto row = database_->select_first<QueueCursorModel>("WHERE \"queue_name\" = ? AND \"storage_id\" = ?",
                                                         queue_name_, storage_id.hex());
    if (row) {
      row->last_id = *last_id;
      database_->atomic_save(*row);
      break;
    }
    QueueCursorModel fresh;
    fresh.queue_name = queue_name_;
    fresh.storage_id = storage_id;
    fresh.last_id = *last_id;
    try {
      if (before_insert) before_insert();
      database_->atomic_save(fresh);
      break;
    } catch (const AlreadyExistsError&) {
      // With a limit of 10, attempts 1 to 9 wait and go round again, and the tenth failure reaches
      // the caller. Other exceptions are not caught and leave at once.
      if (attempt >= MAX_INSERT_ATTEMPTS) throw;
      utils_queue_cursor_log().warning("{}:{}:{}:retry cursor update", queue_name_, storage_id.hex(), last_id->hex());
      if (sleeper) {
        sleeper(std::chrono::milliseconds(1000));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  }
  utils_queue_cursor_log().info("{}:{}:{}:cursor updated", queue_name_, storage_id.hex(), last_id->hex());
}

}  // namespace tsg::utils
