// The remote storage of uploads and the naming rule of uploaded files.
#include "agents/remote_storage_cache.h"

#include "agents/agent.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "db/shared_cache.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace tsg::agent {

namespace {

using json = nlohmann::json;


// Supplies the upload storage's record and decides whether uploaded names get a generated id.
// Records pass through a timed memory cache backed by the cloud, and each successful fetch is also
// kept without expiry in last_fetched(), which remote_storage() uses when the cloud answers 404.
// The naming rule reads its setting from such a record. Storage ids are compared as UUIDs when
// both parse, so different spellings of one id match, and as plain text otherwise.
bool same_storage_id(const std::string& a, const std::string& b) {
  auto ua = Uuid::parse(a), ub = Uuid::parse(b);
  if (ua && ub) return *ua == *ub;
  return a == b;
}

// The record last read from the cloud per storage id: what a 404 falls back to.
std::mutex last_mutex;
// Hands out a reference to shared state, so callers hold last_mutex for as long as they use it.
std::map<std::string, json>& last_fetched() {
  static std::map<std::string, json> records;
  return records;
}

// The storage record from the memory cache, else from the cloud (then cached).
json cached_storage(Agent& agent, const std::string& storage_id) {
  const std::string key = remote_storage_cache_key(storage_id);
  if (auto cached = utils::get_memory_cache_value(key, REMOTE_STORAGE_CACHE_SECONDS)) return *cached;
  // A failed fetch throws before either store is written, so the last good record survives. The
  // lock is taken after the call and is not held during network traffic.
  json record = api_of(agent).get_remote_storage(storage_id);
  utils::set_memory_cache_value(key, record);
  std::lock_guard<std::mutex> lock(last_mutex);
  last_fetched()[storage_id] = record;
  return record;
}

// Returns a copy, and null both for a missing key and for a record that is no object, so a null
// record can be passed in.
json member(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

// Defaults to true: nothing but a boolean false turns the id off. A missing settings object or a
// text value such as "false" still gives true.
bool add_uuid_setting(const json& record) {
  json settings = member(record, "settings");
  if (!settings.is_object()) return true;
  auto it = settings.find("add_uuid_to_filenames");
  if (it == settings.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

}  // namespace

std::string remote_storage_cache_key(const std::string& storage_id) {
  return fmt::format("remote_storage_{}", storage_id);
}

json remote_storage(Agent& agent) {
  if (!agent.remote_storage_id || agent.remote_storage_id->empty()) {
    const std::string text = "Upload Storage is not set!";
    agent_log().error("{}", color_string(text, {colors::RED}));
    throw APIException(text);
  }
  const std::string id = *agent.remote_storage_id;
  try {
    return cached_storage(agent, id);
  } catch (const APIException& e) {
    // Other cloud errors pass through. The fallback record is not put back into the memory cache,
    // so the next call asks the cloud again.
    if (e.status_code != 404) throw;
    agent_log().warning("Specified remote storage does not exist {}!", id);
    std::lock_guard<std::mutex> lock(last_mutex);
    auto it = last_fetched().find(id);
    return it == last_fetched().end() ? json(nullptr) : it->second;
  }
}

json remote_storage_method(Agent& agent) { return member(remote_storage(agent), "method"); }

json remote_storage_settings(Agent& agent) { return member(remote_storage(agent), "settings"); }

json fetch_remote_files_storage(Agent& agent) {
  if (agent.remote_storage_id && !agent.remote_storage_id->empty()) return remote_storage(agent);
  return api_of(agent).get_matching_remote_storage("FILES");
}

bool should_add_uuid_to_remote_filename(Agent& agent, std::optional<bool> remote_storage_uuid_setting,
                                        const std::optional<std::string>& destination_storage_id) {
  // The configuration switch comes first: when it is off, even an explicit setting of true has no
  // effect.
  const bool configured = agent.config->auto_generate_filename_for_remote_upload;
  if (!configured) return false;
  if (remote_storage_uuid_setting) return *remote_storage_uuid_setting;
  // A destination equal to the agent's own remote storage skips this branch and uses the shared
  // lookup at the end.
  if (destination_storage_id && !destination_storage_id->empty() &&
      !(agent.remote_storage_id && same_storage_id(*destination_storage_id, *agent.remote_storage_id))) {
    json destination;
    try {
      destination = cached_storage(agent, *destination_storage_id);
    } catch (const APIException& e) {
      if (e.status_code != 404) throw;
      agent_log().warning("Specified remote storage does not exist {}!", *destination_storage_id);
      // This point is reached with the switch on, so an unknown destination gives true.
      return configured;
    }
    if (member(destination, "method") == "FILE") return false;
    return add_uuid_setting(destination);
  }
  // A null record after a 404 also gives true, through the default in add_uuid_setting.
  return add_uuid_setting(remote_storage(agent));
}

}  // namespace tsg::agent
