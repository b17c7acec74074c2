// The mount and root collections of the folder mirror.
#include "agents/collections.h"

#include "agents/agent.h"
#include "agents/collection_mapper/records.h"
#include "agents/helpers.h"

#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {

using json = nlohmann::json;


// Locates, and at initialisation creates, the two cloud collections the folder mirror hangs from:
// the mount collection, known by a fixed external id, and under it the root collection of this
// storage. Each lookup starts from the local CollectionModel rows, confirms them with the cloud,
// and falls back to a cloud search; rows whose collection proves to be gone are deleted on the
// way. The lookups add no rows themselves. init_root_collection settles the mount first, because
// the root is searched for and created under the mount's id, and then records the rows that later
// lookups start from.
constexpr const char* kDeleted = "DELETED";
constexpr const char* kActive = "ACTIVE";

// Compares parsed UUIDs when both texts parse, so two spellings of one id count as equal;
// otherwise the texts must match exactly.
bool same_collection_id(const std::string& a, const std::string& b) {
  auto ua = Uuid::parse(a), ub = Uuid::parse(b);
  if (ua && ub) return *ua == *ub;
  return a == b;
}

// Absent, empty and unparsable text all give absent, so a caller can leave the column unset.
std::optional<Uuid> as_uuid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return Uuid::parse(*text);
}

// The local rows of the storage's root collection.
std::vector<CollectionModel> root_collection_rows(const std::string& external_id, const Uuid& storage) {
  return db.select<CollectionModel>("WHERE \"external_id\" = ? AND \"local_storage_id\" = ?", external_id,
                                    storage.hex());
}

// Records a collection row unless one with that id exists already.
void ensure_collection_row(const std::string& collection_id, const std::optional<std::string>& parent_id,
                           const std::string& external_id, const std::optional<std::string>& storage_id) {
  Uuid id(collection_id);
  // An existing row is left as it is, even when its parent or external id differs from the
  // arguments, so repeated starts do not rewrite it.
  if (db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", id.hex())) return;
  CollectionModel row;
  row.collection_id = id;
  row.external_id = external_id;
  if (auto p = as_uuid(parent_id)) row.parent_id = *p;
  if (auto s = as_uuid(storage_id)) row.local_storage_id = *s;
  db.atomic_save(row);
}

}  // namespace

json get_root_collection(Agent& agent, const std::optional<std::string>& mount_collection_id, bool raise_sys_exit) {
  TarnelAPI& api = api_of(agent);
  const std::string external_id = mapper::get_collection_external_id(agent.local_storage_id);

  // A storage id that is not a UUID skips the local rows and goes straight to the search under the
  // mount collection.
  if (auto storage = Uuid::parse(agent.local_storage_id)) {
    auto rows = root_collection_rows(external_id, *storage);
    if (!rows.empty()) {
      json collection;
      bool gone = false;
      try {
        collection = api.retry_500().get_collection(rows.front().collection_id.str(), {404});
        gone = utils::string_field(collection, "status") == kDeleted;
      } catch (const APIException& e) {
        // Only a 404 counts as gone. Other failures, such as a server error, propagate before the
        // deletion below, so an outage does not cost the local rows.
        if (e.status_code != 404) throw;
        gone = true;
      }
      if (!gone) return collection;
      // All matching rows go, not just the one asked about, so the next call does not stop at them
      // again; control then falls through to the cloud search.
      for (const auto& row : rows) db.atomic_delete_instance(row);
    }
  }

  std::optional<std::string> mount = mount_collection_id;
  // The mount is looked up only when the caller gave none, and raise_sys_exit matters only for
  // this lookup.
  if (!mount) mount = get_mount_collection_id(agent, raise_sys_exit);
  if (mount) {
    json children = api.get_collection_contents(*mount, 1, 100, {},
                                                {{"object_type", "collections"}, {"external_id", external_id}});
    if (children.is_array())
      for (const auto& child : children)
        if (utils::string_field(child, "status") == kActive) return child;
  }

  agent_log().warning("Root collection missing!");
  return nullptr;
}

std::optional<std::string> get_root_collection_id(Agent& agent, const std::optional<std::string>& mount_collection_id) {
  json collection = get_root_collection(agent, mount_collection_id);
  std::string id = utils::any_text_field(collection, "id");
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> get_mount_collection_id(Agent& agent, bool raise_sys_exit) {
  TarnelAPI& api = api_of(agent);
  std::optional<std::string> deleted_id;

  if (auto row = db.select_first<CollectionModel>("WHERE \"external_id\" = ?", std::string(MOUNT_COLLECTION_EXTERNAL_ID))) {
    const std::string id = row->collection_id.str();
    try {
      api.retry_500().get_collection(id, {404});
      return id;
    } catch (const APIException& e) {
      // A 403 can stop the agent here; any error but a 404 is rethrown with the local row kept.
      if (e.status_code == 403 && raise_sys_exit) agent.sys_exit(e.what());
      if (e.status_code != 404) throw;
      db.atomic_delete_instance(*row);
      // Remembered because the search below may still list the collection that was just reported
      // missing.
      deleted_id = id;
    }
  }

  json found = api.get_root_collections_by_path(MOUNT_COLLECTION_EXTERNAL_ID);
  if (found.is_array()) {
    for (const auto& collection : found) {
      const std::string id = utils::any_text_field(collection, "id");
      if (utils::string_field(collection, "status") == kDeleted) {
        agent_log().warning("Mount collection<{}> is deleted!", id);
        continue;
      }
      if (id.empty() || (deleted_id && same_collection_id(id, *deleted_id))) continue;
      return id;
    }
  }

  agent_log().error("Mount collection missing!");
  return std::nullopt;
}

bool init_root_collection(Agent& agent) {
  agent_log().debug("Init root collection");
  TarnelAPI& api = api_of(agent);

  // A configured root is only checked: no mount is looked up, no local rows are written, and any
  // API error stops the agent.
  if (agent.root_collection_id) {
    try {
      api.get_collection(*agent.root_collection_id);
    } catch (const APIException&) {
      agent.sys_exit(fmt::format("Specified root collection [{}] does not exists!", *agent.root_collection_id));
    }
    return false;
  }

  std::optional<std::string> mount_id = get_mount_collection_id(agent);
  if (!mount_id) {
    json mount = api.create_collection("Storage Gateways", std::nullopt, std::string(MOUNT_COLLECTION_EXTERNAL_ID), std::nullopt);
    mount_id = utils::any_text_field(mount, "id");
    if (mount_id->empty()) throw APIException("Mount collection was created without an id");
  }
  // Runs for a found and for a new mount alike, so the next lookup can start from the local row.
  ensure_collection_row(*mount_id, std::nullopt, MOUNT_COLLECTION_EXTERNAL_ID, std::nullopt);
  agent_log().debug("mount_collection_id: {}", *mount_id);

  const std::string external_id = mapper::get_collection_external_id(agent.local_storage_id);
  json root = get_root_collection(agent, mount_id);
  if (root.is_null()) {
    std::string title;
    if (agent.storage_data.is_object()) {
      auto it = agent.storage_data.find("name");
      if (it != agent.storage_data.end() && it->is_string()) title = it->get<std::string>();
    }
    // Without a usable name the title comes from the id: storage "42" gives "storage_gateway_42".
    if (title.empty()) title = "storage_gateway_" + agent.local_storage_id;
    root = api.create_collection(title, mount_id, external_id, agent.local_storage_id);
    const std::string root_id = utils::any_text_field(root, "id");
    if (root_id.empty()) throw APIException("Root collection was created without an id");
    // Only a newly created root gets the ACLs here; a root that was found takes the path below and
    // returns false.
    apply_required_acls_to_collection(agent, root_id);
    ensure_collection_row(root_id, mount_id, external_id, agent.local_storage_id);
    return true;
  }
  ensure_collection_row(utils::any_text_field(root, "id"), mount_id, external_id, agent.local_storage_id);
  return false;
}

}  // namespace tsg::agent
