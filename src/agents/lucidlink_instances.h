// Agent helpers: the LucidLink instances of the gateway (one client per
// configured instance URL, each with the mount point of its filespace).
#pragma once

#include <optional>
#include <string>

namespace tsg::agent {

class Agent;

// A client of one LucidLink instance. The client module derives from it to
// add its calls; this base only holds the instance's URL and mount point.
class LucidLinkClient {
 public:
  explicit LucidLinkClient(std::string url) : url_(std::move(url)) {}
  virtual ~LucidLinkClient() = default;
  const std::string& url() const { return url_; }
  std::optional<std::string> mount_point;

 private:
  std::string url_;
};

// Builds `agent.lucidlink_instances` from `lucidlink_instance_urls`: the
// configured `lucidlink_mount_points` in order, else the mount points the
// instances report (only instances with one are kept; none found: ERROR
// "Could not find any mounts for LucidLink, will not use API").
void configure_lucidlink(Agent& agent);

}  // namespace tsg::agent
