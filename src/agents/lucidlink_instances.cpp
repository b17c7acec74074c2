// The LucidLink instances of the gateway.
#include "agents/lucidlink_instances.h"

#include "agents/agent.h"
#include "agents/helpers.h"

#include "core/config/config.h"
#include "core/logging/logging.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace tsg::agent {

namespace {
}  // namespace

// Creates one client per configured LucidLink URL and settles which mount point belongs to it.
// Configured mount points win and are paired with the URLs by position; without them the instances
// are asked through the helper seam, and clients that report none are dropped. The outcome is left
// in agent.lucidlink_instances and logged as one line.
void configure_lucidlink(Agent& agent) {
  auto& seams = helper_seams();
  std::vector<std::shared_ptr<LucidLinkClient>> clients;
  for (const auto& url : agent.config->lucidlink_instance_urls)
    clients.push_back(seams.make_lucidlink_client ? seams.make_lucidlink_client(url)
                                                  : std::make_shared<LucidLinkClient>(url));
  agent.lucidlink_instances = clients;

  const auto& mount_points = agent.config->lucidlink_mount_points;
  if (!mount_points.empty()) {
    // Pairing stops at the shorter list: with three URLs and two mount points, the third client
    // stays without one and is logged as "None".
    for (std::size_t i = 0; i < clients.size() && i < mount_points.size(); ++i) clients[i]->mount_point = mount_points[i];
  } else {
    bool found = seams.get_lucidlink_mountpoints && seams.get_lucidlink_mountpoints(clients);
    if (!found) {
      agent_log().error("Could not find any mounts for LucidLink, will not use API");
      return;
    }
    std::vector<std::shared_ptr<LucidLinkClient>> mounted;
    for (const auto& client : clients)
      if (client->mount_point && !client->mount_point->empty()) mounted.push_back(client);
    agent.lucidlink_instances = mounted;
  }

  std::string text;
  for (const auto& client : agent.lucidlink_instances) {
    if (!text.empty()) text += ";";
    text += "url=" + client->url() + ",mountpoint=" + client->mount_point.value_or("None");
  }
  agent_log().info("LucidLink instance mount points: {}", text);
}

}  // namespace tsg::agent
