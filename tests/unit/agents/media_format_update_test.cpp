/*
 * Checks the step that reads a file's media info and passes it on to its format in the cloud. Two
 * seams stand in for the work on either side: one gives the MediaInfo result, the other receives
 * the update. The JSON read by the first is both returned to the caller and put into the update. A
 * failed read skips the update, while a failed update is only logged.
 */
#include "agents/records.h"

#include "agents/helpers_fixture.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

class MediaFormatUpdateTest : public AgentHelpersTest {
 protected:
  // The three IDs are what a format update is addressed with. They are set on the returned copy,
  // not saved to the row.
  FileModel scanned() {
    FileModel f = add_file("day1", "clip.mov");
    f.asset_id = Uuid::generate_random();
    f.format_id = Uuid::generate_random();
    f.local_file_set_id = Uuid::generate_random();
    return f;
  }
};

TEST_F(MediaFormatUpdateTest, ResultUpdatesTheFormatWithTheFileIds) {
  Agent& agent = make();
  // An unusual value, so that finding it in the update proves it came from this configuration.
  agent.config->extract_mediainfo_timeout = 17;
  FileModel file = scanned();
  std::vector<FormatUpdate> updates;
  helper_seams().get_media_info_with_timeout = [](Agent&, const FileModel&) {
    return MediaInfoRun{json{{"tracks", json::array({{{"type", "Video"}}})}}, std::nullopt};
  };
  helper_seams().update_format = [&](Agent&, const FormatUpdate& update) { updates.push_back(update); };

  json result = read_media_info_with_format_update(agent, file);

  EXPECT_EQ(result["tracks"][0]["type"], "Video");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].asset_id, file.asset_id->str());
  EXPECT_EQ(updates[0].format_id, file.format_id->str());
  EXPECT_EQ(updates[0].file_set_id, file.local_file_set_id->str());
  EXPECT_EQ(updates[0].media_info, result);
  EXPECT_EQ(updates[0].extract_mediainfo_timeout, 17);
  EXPECT_TRUE(sink->contains("day1/clip.mov:update format"));
}

TEST_F(MediaFormatUpdateTest, TimeOutAndCloudFailureAreLogged) {
  Agent& agent = make();
  FileModel file = scanned();
  int updates = 0;
  helper_seams().update_format = [&](Agent&, const FormatUpdate&) {
    // Counted before the throw, so a failed attempt counts too.
    ++updates;
    throw APIException("Bad Request", 400);
  };
  helper_seams().get_media_info_with_timeout = [](Agent&, const FileModel&) {
    // A time-out is given as null JSON with an error text, not as an exception.
    return MediaInfoRun{nullptr, std::string("MediaInfo timed out after 60 seconds")};
  };
  EXPECT_TRUE(read_media_info_with_format_update(agent, file).is_null());
  EXPECT_TRUE(sink->contains("MediaInfo timed out after 60 seconds for file \"day1/clip.mov\""));
  EXPECT_EQ(updates, 0);

  helper_seams().get_media_info_with_timeout = [](Agent&, const FileModel&) {
    // An empty track list is still a result, not null, so the update is attempted.
    return MediaInfoRun{json{{"tracks", json::array()}}, std::nullopt};
  };
  // The media info reaches the caller even though the cloud refused the update.
  EXPECT_FALSE(read_media_info_with_format_update(agent, file).is_null());
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(sink->contains("day1/clip.mov:format update failed Bad Request"));
}

}  // namespace
