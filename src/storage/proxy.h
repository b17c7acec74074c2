// Upload of a proxy file made by a local transcoder: a cloud proxy record is
// created in state AWAITED with the proxy's media facts (or an existing one
// updated), the file goes up with the single-object handler of the storage's
// method (see keyframe.h), and the record is closed. A failed upload never
// leaves the record behind: it is deleted, and a refused cloud call is raised
// as ProxyUploadRequestException with its status; other errors are raised
// again as they are. A missing proxy file raises std::filesystem's
// not-found error "Proxy file not found: ...". Blocking; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
}

namespace tsg::tarnel {

// With `proxy_id` a PATCH of the whole body, then a GET with a signed POST URL
// (through the twin client that retries 500); without, a POST (plain client).
nlohmann::json create_or_update_proxy(TarnelAPI& tarnel_api, const std::string& asset_id,
                                      const std::string& remote_storage_method, const nlohmann::json& body,
                                      const std::optional<std::string>& proxy_id,
                                      const std::optional<std::string>& version_id);

// Uploads the proxy of `filename` from `file_path` (named
// "<filename stem>-lowres<file_path's extension>"); answers the proxy id.
std::string upload_proxy(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& filename,
                         const std::string& file_path, const std::string& relative_path,
                         const std::string& remote_storage_method,
                         const std::optional<std::string>& proxy_id = std::nullopt,
                         const std::optional<std::string>& start_time_code = std::nullopt,
                         std::optional<bool> is_drop_frame = std::nullopt,
                         const std::optional<std::string>& version_id = std::nullopt, double retry_wait_seconds = 5,
                         int retry_num = 2, const std::optional<std::string>& proxy_storage_id = std::nullopt);

}  // namespace tsg::tarnel
