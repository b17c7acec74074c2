// Agent helpers: the remote storage that receives uploads (kept 900 seconds in
// the process's memory cache) and the naming rule of uploaded files.
//
// Cloud failures throw tsg::APIException except where a function says
// otherwise; functions throw AgentException when `agent.API` is null.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tsg::agent {

class Agent;

inline constexpr int REMOTE_STORAGE_CACHE_SECONDS = 900;
// "remote_storage_<id>".
std::string remote_storage_cache_key(const std::string& storage_id);

// The storage record of `agent.remote_storage_id`, from the memory cache or
// the cloud. Without a remote storage id: APIException "Upload Storage is not
// set!". A 404 gives the record last fetched for that id, or null.
nlohmann::json remote_storage(Agent& agent);
// Its `method` and `settings` (null when absent).
nlohmann::json remote_storage_method(Agent& agent);
nlohmann::json remote_storage_settings(Agent& agent);
// remote_storage() when a remote storage id is set, else the cloud's matching
// remote storage of purpose "FILES".
nlohmann::json fetch_remote_files_storage(Agent& agent);

// Whether an uploaded file's remote name gets a generated id: the
// configuration's `auto_generate_filename_for_remote_upload` and the storage's
// `add_uuid_to_filenames` (the given setting, else that of the destination
// storage when it is not the remote storage, else that of the remote storage).
bool should_add_uuid_to_remote_filename(Agent& agent, std::optional<bool> remote_storage_uuid_setting = std::nullopt,
                                        const std::optional<std::string>& destination_storage_id = std::nullopt);

}  // namespace tsg::agent
