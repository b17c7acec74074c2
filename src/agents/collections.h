// Agent helpers: the mount collection (which holds the root collections of all
// gateways) and this storage's root collection of the folder mirror.
//
// Functions talk to the cloud through `agent.API` and throw AgentException
// when it is null; the local rows are CollectionModel rows of main.db.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tsg::agent {

class Agent;

inline const char* const MOUNT_COLLECTION_EXTERNAL_ID = "ebb41a68-e4cb-11e7-af85-f45c89b15ba1";

// External ids of collections: agents/collection_mapper/records.h
// (mapper::get_collection_external_id).

// The root collection of the agent's storage as a cloud map, or absent
// (a null json). A missing or deleted collection loses its local rows.
nlohmann::json get_root_collection(Agent& agent, const std::optional<std::string>& mount_collection_id = std::nullopt,
                                   bool raise_sys_exit = true);
std::optional<std::string> get_root_collection_id(Agent& agent,
                                                  const std::optional<std::string>& mount_collection_id = std::nullopt);
// The mount collection's id, or absent. A 403 with `raise_sys_exit` stops the
// agent with the error's text.
std::optional<std::string> get_mount_collection_id(Agent& agent, bool raise_sys_exit = true);
// Checks the configured root collection, or finds or creates the mount and
// root collections; true when it created the root collection.
bool init_root_collection(Agent& agent);

}  // namespace tsg::agent
