/*
 * Checks how the list of LucidLink clients is built from an agent's configured URLs and mount
 * points. The tests fill the configuration, replace the discovery function through a seam, call
 * configure_lucidlink and then read the clients it left on the agent and the line it logged.
 * Configured mount points are paired with the URLs by position and make discovery unnecessary.
 * Without them discovery decides, and a client that gets no mount point is dropped.
 */
#include "agents/lucidlink_instances.h"

#include "agents/helpers_fixture.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;

namespace {

class LucidLinkInstancesTest : public AgentHelpersTest {
 protected:
  // Leaving out mount_points gives an empty list, which sends configure_lucidlink down the
  // discovery path.
  Agent& with_instances(const std::vector<std::string>& urls, const std::vector<std::string>& mount_points = {}) {
    Agent& agent = make();
    agent.config->lucidlink_instance_urls = urls;
    agent.config->lucidlink_mount_points = mount_points;
    return agent;
  }
  static std::vector<std::string> urls_of(const Agent& agent) {
    std::vector<std::string> out;
    for (const auto& client : agent.lucidlink_instances) out.push_back(client->url());
    return out;
  }
};

TEST_F(LucidLinkInstancesTest, ConfiguredMountPointsAreGivenInOrder) {
  bool asked = false;
  // The assignment is also the return value, so the seam would report success if it were called;
  // only the flag shows that it wasn't.
  helper_seams().get_lucidlink_mountpoints = [&](auto&) { return asked = true; };
  Agent& agent = with_instances({"http://127.0.0.1:7778", "http://127.0.0.1:7779"}, {"/ll/one", "/ll/two"});
  configure_lucidlink(agent);
  EXPECT_FALSE(asked);
  ASSERT_EQ(agent.lucidlink_instances.size(), 2u);
  EXPECT_EQ(agent.lucidlink_instances[0]->mount_point, "/ll/one");
  EXPECT_EQ(agent.lucidlink_instances[1]->mount_point, "/ll/two");
  EXPECT_TRUE(sink->contains("LucidLink instance mount points: url=http://127.0.0.1:7778,mountpoint=/ll/one;"
                             "url=http://127.0.0.1:7779,mountpoint=/ll/two"));
}

TEST_F(LucidLinkInstancesTest, DiscoveredMountPointsKeepOnlyMountedInstances) {
  // Success is reported although just the second client got a mount point, so the first has to be
  // filtered out afterwards.
  helper_seams().get_lucidlink_mountpoints = [](std::vector<std::shared_ptr<LucidLinkClient>>& clients) {
    clients[1]->mount_point = "/ll/two";
    return true;
  };
  Agent& agent = with_instances({"http://127.0.0.1:7778", "http://127.0.0.1:7779"});
  configure_lucidlink(agent);
  EXPECT_EQ(urls_of(agent), std::vector<std::string>{"http://127.0.0.1:7779"});
  EXPECT_TRUE(sink->contains("LucidLink instance mount points: url=http://127.0.0.1:7779,mountpoint=/ll/two"));
}

TEST_F(LucidLinkInstancesTest, NoMountFoundIsAnError) {
  // Having no discovery function and having one that finds nothing must end the same way.
  for (bool seam_set : {false, true}) {
    SCOPED_TRACE(seam_set);
    sink->clear();
    helper_seams().get_lucidlink_mountpoints = nullptr;
    if (seam_set) helper_seams().get_lucidlink_mountpoints = [](auto&) { return false; };
    Agent& agent = with_instances({"http://127.0.0.1:7778"});
    configure_lucidlink(agent);
    EXPECT_TRUE(sink->contains("Could not find any mounts for LucidLink, will not use API"));
    EXPECT_FALSE(sink->contains("LucidLink instance mount points: "));
    // Holds for an emptied list as well as for clients kept without a mount point.
    for (const auto& client : agent.lucidlink_instances) EXPECT_FALSE(client->mount_point);
  }
}

}  // namespace
