/*
 * Exercises the agent's file rules: what may be transcoded, uploaded, mapped to a collection or
 * given ACLs, and how a cloud record turns into a path under the mount. A test builds its agent
 * with make(), passing the settings that matter as JSON or setting fields on the agent afterwards.
 * It then checks return values, exceptions and the messages captured in `sink`. Where a helper
 * would report job status or apply ACLs, the test puts a recording lambda into helper_seams()
 * first and compares the recorded calls.
 */
#include "agents/helpers_fixture.h"
#include "core/files.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

class AccessTest : public AgentHelpersTest {};

// Runs the transcode and upload checks on the same file, because their answers differ: a.tmp in
// "in" is refused for transcode but accepted for upload, while in/cache/a.mov with outside access
// allowed is the reverse.
TEST_F(AccessTest, TranscodeAndUploadAccessTable) {
  struct Case {
    const char* name;
    bool allow_outside;
    std::string directory_path;
    std::string filename;
    // Passed to the transcode check only; with false, a.tmp is allowed although "*.tmp" is a
    // transcode ignore pattern.
    bool check_ignore;
    bool allowed;
    std::optional<std::string> reason;
    bool upload;  // the upload rule: scan patterns always, no transcode patterns
  };
  const Case cases[] = {
      {"inside", false, "in", "a.mov", true, true, std::nullopt, true},
      {"transcode pattern", false, "in", "a.tmp", true, false, "File path matched ignore transcode patterns", true},
      {"transcode pattern not checked", false, "in", "a.tmp", false, true, std::nullopt, true},
      {"scan pattern", false, "in/cache", "a.mov", true, false, "File path matched ignore scan patterns", false},
      {"outside", false, "out", "a.mov", true, false, "File path located outside scan directories", false},
      {"outside allowed", true, "out", "a.mov", true, true, std::nullopt, true},
      {"scan pattern with outside allowed", true, "in/cache", "a.mov", true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir / "mnt" / "in");
    std::filesystem::create_directories(dir / "mnt" / "out");
    Agent& agent = make({{"scan_directories", json::array({"in"})},
                         {"scan_ignore", json::array({"cache"})},
                         {"transcode_ignore", json::array({"*.tmp"})},
                         {"allow_access_outside_scan_directories", c.allow_outside}});
    auto [allowed, reason] = can_access_file_path_for_transcode(agent, c.filename, c.directory_path, c.check_ignore);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(can_access_file_path_for_upload(agent, get_mount_absolute_path(agent, c.directory_path, c.filename),
                                              "asset", "file"),
              c.upload);
    // The fixture is rebuilt by hand so that no case sees the settings or agent of the one before.
    // SetUp must come last, since gtest runs its own TearDown after the body.
    TearDown();
    SetUp();
  }
}

TEST_F(AccessTest, UploadPatternsNeedAPathOrRecord) {
  Agent& agent = make({{"upload_ignore", json::array({"*.mxf"})}});
  // With neither a record nor a path there is nothing to match, which is an error and not a plain
  // "no match".
  EXPECT_THROW(matches_upload_ignore_patterns(agent), std::invalid_argument);
  FileModel f;
  f.directory_path = "a";
  // The upper-case extension must still match "*.mxf", so matching ignores case.
  f.filename = "b.MXF";
  EXPECT_TRUE(matches_upload_ignore_patterns(agent, &f));
  EXPECT_FALSE(matches_upload_ignore_patterns(agent, nullptr, mnt() + "/a/b.mov"));
}

TEST_F(AccessTest, EditProxyFilesAreNotMapped) {
  Agent& agent = make();
  agent.edit_proxy_folders = {mnt() + "/proxies"};
  FileModel inside;
  inside.directory_path = "proxies/day1";
  inside.filename = "a.mov";
  FileModel beside;
  // Shares the leading text "proxies" with the folder but is a sibling, so a bare string-prefix
  // comparison would wrongly count it as inside.
  beside.directory_path = "proxies2";
  beside.filename = "a.mov";
  EXPECT_TRUE(inside_edit_proxy_folders(agent, &inside));
  EXPECT_FALSE(inside_edit_proxy_folders(agent, &beside));
  EXPECT_FALSE(can_map_file_to_collection(agent, inside));
  EXPECT_TRUE(sink->contains("Skip collection mapping. File is inside of edit proxy folder \"proxies/day1/a.mov\""));
  EXPECT_TRUE(can_map_file_to_collection(agent, beside));
}

TEST_F(AccessTest, LocalTranscodeFollowsFreeSpaceAndLogsOncePerChange) {
  Agent& agent = make();
  agent.local_transcoding = true;
  agent.local_transcode_enabled = true;
  unsigned long long space = 100;
  // Captures `space` by reference, so later assignments change what the next check reads.
  auto reader = [&] { return space; };
  EXPECT_FALSE(validate_local_transcode(agent, reader));
  // The second check at 100 bytes must fail again without a second message; the count of
  // `disabled` below proves it.
  EXPECT_FALSE(validate_local_transcode(agent, reader));
  // Exactly the minimum is enough: the limit is inclusive.
  space = LOCAL_TRANSCODE_MIN_FREE_SPACE;
  EXPECT_TRUE(validate_local_transcode(agent, reader));
  int disabled = 0, enabled = 0;
  for (const auto& m : sink->messages()) {
    disabled += m == "Temporary working directory has insufficient space to transcode: 100.  Local transcode disabled.";
    enabled += m.find("has enough space to transcode: 104857600.  Local transcode enabled.") != std::string::npos;
  }
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(enabled, 1);
  // A failed space reading is logged and leaves transcoding allowed here, where the last good
  // reading had enabled it.
  EXPECT_TRUE(validate_local_transcode(agent, [&]() -> unsigned long long {
    throw std::filesystem::filesystem_error("statvfs", std::make_error_code(std::errc::io_error));
  }));
  EXPECT_TRUE(sink->contains("Failed to check available space for local transcode temporary files"));
  // With local transcoding off, even zero free space does not make the check fail.
  agent.local_transcoding = false;
  space = 0;
  EXPECT_TRUE(validate_local_transcode(agent, reader));
}

TEST_F(AccessTest, QueueTranscodingWithoutExtractorSkipsTheJob) {
  Agent& agent = make();
  std::vector<std::string> updates;
  helper_seams().update_job_status = [&](Agent&, const std::string& job, const std::string& status,
                                         const std::string& message) {
    updates.push_back(job + ":" + status + ":" + message);
  };
  FileModel f;
  f.directory_path = "a";
  f.filename = "b.mov";
  // The missing extractor must end the job as SKIPPED, through one status update, and not as an
  // exception.
  queue_transcoding_job(agent, f, json::object(), std::string("job-1"));
  EXPECT_TRUE(sink->contains("job-1:a/b.mov:Local transcoding disabled"));
  EXPECT_EQ(updates, std::vector<std::string>{"job-1:SKIPPED:Local transcoding disabled"});
}

TEST_F(AccessTest, AclsOnlyWithATemplateOrGroup) {
  Agent& agent = make();
  std::vector<std::string> calls;
  helper_seams().apply_required_acls_to_object = [&](Agent&, const std::string& type, const std::string& id,
                                                     const std::vector<std::string>& permissions, const json&) {
    calls.push_back(fmt::format("{}:{}:{}", type, id, fmt::join(permissions, ",")));
  };
  // No access group is set yet, so no ACL call may be made.
  apply_required_acls_to_asset(agent, std::string("a1"));
  EXPECT_TRUE(calls.empty());
  agent.access_group_id = "g";
  apply_required_acls_to_asset(agent, std::string("a1"));
  apply_required_acls_to_collection(agent, std::string("c1"));
  // An absent id adds no call, so the list below holds just two entries: full rights for the
  // asset, read for the collection.
  apply_required_acls_to_collection(agent, std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"assets:a1:read,write,delete", "collections:c1:read"}));
}

}  // namespace

TEST_F(AccessTest, CloudRecordThatLeavesTheMountPointIsRefused) {
  Agent& agent = make();
  EXPECT_EQ(get_mount_absolute_file_path(agent, json{{"directory_path", "day1/cam"}, {"original_name", "clip.mov"}}),
            mnt() + "/day1/cam/clip.mov");
  struct Case {
    const char* directory_path;
    const char* name;
  };
  // Each record climbs above the mount once directory and name are joined. In the last, "day1"
  // alone is harmless, but the name's first ".." cancels it and the next two leave the mount, so
  // checking the directory alone would miss it.
  for (const Case& c : {Case{"../../etc", "passwd"}, Case{"day1/../..", "x"}, Case{"day1", "../../../x"}}) {
    SCOPED_TRACE(std::string(c.directory_path) + " " + c.name);
    EXPECT_THROW(get_mount_absolute_file_path(agent, json{{"directory_path", c.directory_path}, {"original_name", c.name}}),
                 utils::PathOutsideRootError);
  }
}
