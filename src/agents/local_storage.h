// Creating a FILE storage for this gateway in the cloud service.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tsg {
class TarnelAPI;
}

namespace tsg::agent {

// Creates a FILE storage from the command-line options in `args` (`path`,
// `scan_interval`, `local_keyframes`, `local_proxy`, `upload`,
// `cloud_storage_type`, `growing_files_threshold`, `storage_name`) and, with
// `local_keyframes`, connects the transcoder `args.transcoder_id` to it.
// True when every call succeeded; a cloud error is logged ("No storage was
// created") and gives false.
bool create_local_storage(TarnelAPI& api, const nlohmann::json& args);

}  // namespace tsg::agent
