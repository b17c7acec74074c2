// The client of the LucidLink client's local REST service: where each
// filespace is mounted, and whether a file in it is still being uploaded to
// the LucidLink cloud (so that it is not closed too early).
//
// Every call times out after 1 s; every failure gives "no answer" (absent,
// or no mount point), never an error to the caller. Calls are made by the
// thread that owns the client.
#pragma once

#include "agents/lucidlink_instances.h"
#include "cloud/tarnel_api.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg::agent {

// One LucidLink instance: `url` is its base URL; retries 429 and 500 after 1 s.
class LucidLinkAPI : public LucidLinkClient, public GenericAPI {
 public:
  explicit LucidLinkAPI(const std::string& url);
};

// GET /app/status of each LucidLink client: a non-empty `mountPoint` becomes
// the client's mount point (an empty one logs "no mount point obtained from
// api for LucidLink instance <url>"). True when one mount point was found.
bool get_lucidlink_mountpoints(std::vector<std::shared_ptr<LucidLinkClient>>& clients);

// The upload state of a file under the client's mount point: true while the
// instance still uploads it, false once it is uploaded, absent when the
// instance gives no usable answer (404, an error, not JSON, an empty answer,
// no `remoteUpload`). The relative path travels percent-encoded.
std::optional<bool> check_lucidlink_upload(LucidLinkAPI& client, const std::string& full_path);

// The first client with a mount point that holds `full_file_path` (paths
// normalised and compared by whole components), or null (a warning
// "No LucidLink instances provided." when there are none).
std::shared_ptr<LucidLinkClient> match_to_lucidlink_mount_points(
    const std::string& full_file_path, const std::vector<std::shared_ptr<LucidLinkClient>>& clients);

// Fills the agent helpers', file monitor's and file worker's LucidLink seams.
void install_lucidlink_client();

}  // namespace tsg::agent
