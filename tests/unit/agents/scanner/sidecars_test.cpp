// Sidecar files and RED clips against the cloud fake, over real files and databases.
#include "agents/scanner/sidecars.h"

#include "agents/ingest/ingest_file.h"
#include "agents/ingest/ingest_file_internal.h"
#include "agents/scanner/scanner_fixture.h"

namespace tsg::testing {
namespace {

using nlohmann::json;

// Checks how sidecar files and the parts of a RED clip find the cloud asset of the file they
// belong to. A test writes real files, saves the rows a walk would leave, calls a sidecar function
// or the ingest, and compares the file rows, the parked rows and the objects in the cloud fake. A
// sidecar whose main file has no asset yet is parked and joined later, when the main file is
// ingested. scanner() has to run before registered_row, which creates its objects through the
// agent's API. Rows and cloud are cleared separately, so a loop that counts cloud objects resets
// both.
const char* const SIDECARS_VIEW = "5a1f0c2e-9d3b-4c7a-8e21-0f6b3d9a7c11";
const char* const SUBRIP = "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n";

class SidecarsTest : public ScannerCloudTest {
 protected:
  // The base setup empties the fake, so the seed has to follow it. The ingest sleeper is replaced
  // so that waits in the ingest take no time.
  void SetUp() override {
    ScannerCloudTest::SetUp();
    fake_->seed(cloud_start());
    agent::ingest_sleeper = [](double) {};
  }
  // The cloud as a test begins on it.
  void fresh_cloud() { fake_.fresh(cloud_start()); }
  // Holds the storage whose id registered_row uses for its file sets.
  static json cloud_start() {
    return {{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                                       {"name", "gateway"}}})}};
  }
  // make_scanner gives the agent no cloud, so the API is replaced here by a client of the fake
  // whose waits return at once. The suffix is what ties clip_editproxy.mov to the stem "clip".
  agent::ScannerAgent& scanner(json settings = {{"metadata_view_id", SIDECARS_VIEW}}) {
    auto& agent = make_scanner(std::move(settings));
    agent.API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    agent.API->sleeper = [](double) {};
    agent.proxy_suffixes = {"_editproxy"};
    return agent;
  }
  // A row of the walk for a file written now (transferring, growing, no asset).
  FileModel new_row(const std::string& dir, const std::string& name, const std::string& content = "hello") {
    // An empty directory means the storage root. The slash must then be left out: joining "/name"
    // to a filesystem path would discard the temporary tree and give an absolute path.
    write(dir.empty() ? name : dir + "/" + name, content);
    FileModel f;
    f.directory_path = dir;
    f.filename = name;
    f.file_type = "FILE";
    f.transferring = true;
    f.transferring_agent_name = "scanner";
    f.size = static_cast<int64_t>(content.size());
    db_files.atomic_save(f);
    return f;
  }
  // A closed row of a registered file: a new cloud asset, with a format and
  // file set when asked.
  FileModel registered_row(const std::string& dir, const std::string& name, bool with_format = false) {
    FileModel f = new_row(dir, name);
    // Dereferences scanner_, so an agent must have been made first.
    TarnelAPI& api = *scanner_->API;
    json asset = api.create_asset(name);
    f.asset_id = Uuid::parse(asset["id"].get<std::string>());
    f.version_id = Uuid::parse(asset["version_id"].get<std::string>());
    if (with_format) {
      json metadata = {{"components", json::array()}};
      json format = api.create_format(asset["id"], metadata, "ORIGINAL");
      f.format_id = Uuid::parse(format["id"].get<std::string>());
      // The set refers to the format, which is why the format is made first. No file object is
      // created here, so any entry in the "files" table comes from the code under test.
      json set = api.create_fileset(asset["id"], json::array(), format["id"], HELPER_STORAGE_ID, dir, name, false,
                                    std::nullopt, asset["version_id"].get<std::string>());
      f.local_file_set_id = Uuid::parse(set["id"].get<std::string>());
    }
    // Undoes the open state that new_row gave the row, so it looks like a file whose ingest is
    // over.
    f.transferring = false;
    f.transferring_agent_name.reset();
    f.growing = false;
    db_files.atomic_save(f);
    return f;
  }
  // Reads the row again, because the caller's copy may be older than what an earlier ingest saved.
  // The row must exist, since the result is dereferenced unchecked.
  void ingest(agent::ScannerAgent& agent, const FileModel& f) {
    std::vector<FileModel> list{*row(f.directory_path, f.filename, f.file_type)};
    agent::handle_new_files(agent, list);
  }
  // Accepts a table kept as an object or as an array, and gives an empty array for one that was
  // never written, so callers can check for emptiness directly.
  json table(const std::string& name) {
    json out = json::array();
    json t = fake_->state()[name];
    if (t.is_object())
      for (auto& [k, v] : t.items()) out.push_back(v);
    else if (t.is_array())
      out = t;
    return out;
  }
  // The cloud formats of an asset by name.
  std::vector<std::string> format_names(const std::optional<Uuid>& asset_id) {
    std::vector<std::string> names;
    for (const auto& f : table("formats"))
      if (asset_id && Uuid::parse(f.value("asset_id", "")) == asset_id) names.push_back(f.value("name", ""));
    // Sorted so that the expected lists do not depend on the order of creation.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The fake's values of a view for an asset, null when none were stored.
  json stored_view(const std::string& asset_id, const std::string& view) {
    // The fake keys a stored view by asset and view together, joined by a colon.
    for (const auto& record : table("asset_metadata_views"))
      if (record.value("id", "") == asset_id + ":" + view) return record;
    return nullptr;
  }
  std::vector<SidecarFileMapModel> parked() { return db.select<SidecarFileMapModel>("ORDER BY \"id\""); }
  // File rows and parked rows live in two databases. Leaving the second would carry one case's
  // parked sidecar into the next. The cloud is untouched.
  void clear_rows() {
    db_files.execute("DELETE FROM \"filemodel\"");
    db.execute("DELETE FROM \"sidecarfilemapmodel\"");
  }
};

// Which main file a subtitle finds, by full name and then by stem; each match
// parks the subtitle under the main file, which has no asset yet.
TEST_F(SidecarsTest, SubtitleMatchesItsMainFileByFullNameThenByStem) {
  auto& agent = scanner();
  struct Case {
    const char* sidecar;
    std::vector<std::string> others;
    bool by_full_name;
    std::optional<std::string> parked_under;  // absent: no match
    const char* logged;
  };
  // The name without ".srt" is tried first as a complete file name: "clip.mov.srt" gives
  // "clip.mov", which exists, so clip.mxf does not matter. Otherwise it is compared with the stems
  // of the neighbours: "clip" fits clip.mov, but clip.mov and clip.mxf together are ambiguous and
  // neither is chosen. The stem of clip.v2.mov is "clip.v2", so that is no match.
  const Case cases[] = {
      {"clip.mov.srt", {"clip.mov", "clip.mxf"}, true, "clip.mov", "Matched subtitle file"},
      {"clip.srt", {"clip.mov", "other.mov"}, false, "clip.mov", "Uniquely matched subtitle file"},
      {"clip.srt", {"clip", "notes.txt"}, true, "clip", "Matched subtitle file"},
      {"clip.srt", {"clip.mov", "clip.mxf"}, false, std::nullopt, "Subtitle file 'clip.srt' matched ambiguously"},
      {"clip.srt", {"other.mov"}, false, std::nullopt, "Subtitle file 'clip.srt' could not be matched"},
      {"clip.srt", {"clip.v2.mov"}, false, std::nullopt, "could not be matched"},
      // Names from disk are escaped: "(1)" is no group, "." no wildcard.
      {"clip(1).srt", {"clip1.mov", "clipX1Y.mov"}, false, std::nullopt, "could not be matched"},
      {"clip(1).srt", {"clip(1).mov", "clip1.mov"}, false, "clip(1).mov", "Uniquely matched"},
      {"c.p.srt", {"cXp.mov"}, false, std::nullopt, "could not be matched"},
  };
  for (const auto& c : cases) {
    clear_rows();
    sink->clear();
    for (const auto& other : c.others) new_row("day1", other);
    FileModel sub = new_row("day1", c.sidecar, SUBRIP);
    // Set by hand because this test skips the ingest, which otherwise marks the row as a subtitle.
    sub.subtitle = true;
    db_files.atomic_save(sub);
    bool full = agent::matched_file_with_double_extensions(agent, sub, "subtitle", "SUBTITLES");
    // The stem is tried only when the full name found nothing, so a subtitle is not parked twice.
    bool placed = full || agent::matched_same_filename_but_different_extension(agent, sub, "subtitle", "SUBTITLES");
    SCOPED_TRACE(std::string(c.sidecar) + " beside " + c.others.front());
    // Checked apart from the overall result, to show which of the two steps made the match.
    EXPECT_EQ(full, c.by_full_name);
    EXPECT_EQ(placed, c.parked_under.has_value());
    EXPECT_TRUE(sink->contains(c.logged));
    auto maps = parked();
    if (c.parked_under) {
      ASSERT_EQ(maps.size(), 1u);
      EXPECT_EQ(maps[0].original_filename, *c.parked_under);
      EXPECT_EQ(maps[0].sidecar_type, "SUBTITLES");
      // Parking ends the growing state and leaves a row that still counts as an unprocessed
      // sidecar.
      EXPECT_FALSE(row("day1", c.sidecar)->growing);
      EXPECT_TRUE(agent::unprocessed_sidecar_file(*row("day1", c.sidecar)));
    } else {
      EXPECT_TRUE(maps.empty());
    }
  }
  // The cloud is not reset between the cases, so this covers all of them: matching alone creates
  // no asset.
  EXPECT_TRUE(table("assets").empty());
}

// The ingest seam: a subtitle ingested before its main file is parked; the
// main file's ingest re-opens it and it becomes the main asset's SUBTITLES format.
TEST_F(SidecarsTest, ParkedSubtitleJoinsItsMainFileWhenThatIsIngested) {
  auto& agent = scanner();
  FileModel main = new_row("day1", "clip.mov");
  FileModel sub = new_row("day1", "clip.mov.srt", SUBRIP);
  // The subtitle goes first on purpose; in the other order there would be an asset to join and
  // nothing to park.
  ingest(agent, sub);
  auto waiting = *row("day1", "clip.mov.srt");
  EXPECT_TRUE(waiting.subtitle);
  EXPECT_FALSE(waiting.transferring);
  EXPECT_FALSE(waiting.asset_id.has_value());
  ASSERT_EQ(parked().size(), 1u);
  EXPECT_TRUE(table("assets").empty());

  // Only the main file is passed in. The subtitle has to be picked up from its parked row during
  // this call.
  ingest(agent, main);
  auto main_now = *row("day1", "clip.mov");
  auto sub_now = *row("day1", "clip.mov.srt");
  ASSERT_TRUE(main_now.asset_id.has_value());
  EXPECT_EQ(sub_now.asset_id, main_now.asset_id);
  EXPECT_FALSE(sub_now.transferring);
  EXPECT_TRUE(parked().empty());
  // One asset for two files shows that the subtitle did not get one of its own.
  EXPECT_EQ(table("assets").size(), 1u);
  EXPECT_EQ(format_names(main_now.asset_id), (std::vector<std::string>{"ORIGINAL", "SUBTITLES"}));
}

// The answers of the metadata-view PUT: values extracted, none extracted ({}),
// a refusal (400) and a failure of the service (500).
TEST_F(SidecarsTest, MetadataViewAnswers) {
  auto& agent = scanner();
  FileModel main = registered_row("day1", "clip.mov");
  FileModel sidecar = new_row("day1", "clip.json", R"({"metadata_values": {"title": {"field_values": [{"value": "Clip"}]}}})");
  sidecar.sidecar_metadata = true;
  db_files.atomic_save(sidecar);
  // Loaded means that no exception came. The other two stand for the two exception types, which
  // callers must tell apart: an unavailable view is worth another pass, an invalid one is not.
  enum class Outcome { loaded, invalid, unavailable };
  struct Case {
    const char* name;
    json view_fields;  // the view's fields in the fake (null: any)
    std::optional<int> fault;
    Outcome outcome;
    const char* logged;
  };
  // The sidecar holds only "title", so a view with just the field "other" extracts nothing. That
  // counts as invalid although the service did not refuse it.
  const Case cases[] = {
      {"values", json::array({"title"}), std::nullopt, Outcome::loaded, nullptr},
      {"none extracted", json::array({"other"}), std::nullopt, Outcome::invalid, "unable to extract metadata values"},
      {"400", nullptr, 400, Outcome::invalid, "Sidecar file day1"},
      {"500", nullptr, 500, Outcome::unavailable, "Failed to update metadata view"},
  };
  // Padded to two digits, the number keeps the last group of the view id at twelve characters.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    fake_->clear_faults();
    // A view of its own per case.
    std::string view = fmt::format("5a1f0c2e-9d3b-4c7a-8e21-0f6b3d9a7c{:02d}", ++n);
    // One agent serves all the cases, so the view is changed on it directly.
    agent.metadata_view_id = view;
    if (!c.view_fields.is_null())
      fake_->seed({{"metadata_views", json::array({{{"id", view}, {"fields", c.view_fields}}})}});
    // The fault answers once. If the PUT were repeated after the 500, the second try would succeed
    // and the case would end as loaded.
    if (c.fault) fake_->add_fault({{"method", "PUT"}, {"path", "views/"}, {"status", *c.fault}, {"times", 1}});
    FileModel m = *row("day1", "clip.mov");
    FileModel s = *row("day1", "clip.json");
    Outcome got = Outcome::loaded;
    try {
      agent::edit_metadata_view(agent, m, s);
    } catch (const EditMetadataViewValidationError&) {
      got = Outcome::invalid;
    } catch (const agent::MetadataViewUnavailable&) {
      got = Outcome::unavailable;
    }
    EXPECT_EQ(got, c.outcome);
    // The flag may be set only when the values were stored; after a failure the main file's row
    // must still show the work as open.
    EXPECT_EQ(row("day1", "clip.mov")->sidecar_metadata_view_updated, c.outcome == Outcome::loaded);
    if (c.logged) {
      EXPECT_TRUE(sink->contains(c.logged));
    }
    // Looked up under this case's own view, so values stored by the first case cannot hide a
    // missing or a stray write.
    json stored = stored_view(main.asset_id->str(), view);
    if (c.outcome == Outcome::loaded) {
      ASSERT_TRUE(stored.is_object());
      EXPECT_EQ(stored["metadata_values"]["title"]["field_values"][0]["value"], "Clip");
      EXPECT_EQ(stored["version_id"], main.version_id->str());
    } else {
      EXPECT_TRUE(stored.is_null());
    }
    // The next case starts with the flags clear again.
    m = *row("day1", "clip.mov");
    m.sidecar_metadata_view_updated = false;
    db_files.atomic_save(m);
  }
}

// A metadata sidecar whose view PUT fails with a 5xx stays transferring and
// unattached; the next pass loads its values and attaches it as METADATA.
TEST_F(SidecarsTest, MetadataSidecarWaitsWhenTheViewCannotBeWritten) {
  auto& agent = scanner();
  FileModel main = registered_row("day1", "clip.mov");
  FileModel sidecar = new_row("day1", "clip.mov.json",
                              R"({"metadata_values": {"title": {"field_values": [{"value": "Clip"}]}}})");
  sidecar.sidecar_metadata = true;
  db_files.atomic_save(sidecar);
  // An answer of 503 and a dropped connection must have the same effect. Both faults last until
  // they are cleared, so no repeat by the client can get past them.
  for (const auto& failure : {json{{"status", 503}, {"times", -1}}, json{{"drop", true}, {"times", -1}}}) {
    json fault = failure;
    fault["method"] = "PUT";
    fault["path"] = "views/";
    fake_->add_fault(fault);
    FileModel s = *row("day1", "clip.mov.json");
    // False means the sidecar is not finished and has to come round again.
    EXPECT_FALSE(agent::handle_sidecar_metadata(agent, s)) << failure.dump();
    auto now = *row("day1", "clip.mov.json");
    EXPECT_TRUE(now.transferring);
    EXPECT_FALSE(now.asset_id.has_value());
    EXPECT_FALSE(row("day1", "clip.mov")->sidecar_metadata_view_updated);
    // No format may exist yet. Attaching before the view is written would leave a sidecar that
    // looks done while its values were never loaded.
    EXPECT_EQ(format_names(main.asset_id), std::vector<std::string>{});
    fake_->clear_faults();
  }
  // Nothing is repaired between the attempts: the row as the failures left it must be enough to
  // succeed.
  FileModel s = *row("day1", "clip.mov.json");
  EXPECT_TRUE(agent::handle_sidecar_metadata(agent, s));
  EXPECT_EQ(s.asset_id, main.asset_id);
  EXPECT_TRUE(row("day1", "clip.mov")->sidecar_metadata_view_updated);
  EXPECT_EQ(format_names(main.asset_id), std::vector<std::string>{"METADATA"});
  json stored = stored_view(main.asset_id->str(), SIDECARS_VIEW);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["metadata_values"]["title"]["field_values"][0]["value"], "Clip");
}

// A metadata sidecar that no reader reads is not attached: it becomes an asset
// of its own, and its main file's asset gets no METADATA format.
TEST_F(SidecarsTest, UnreadableMetadataSidecarBecomesItsOwnAsset) {
  auto& agent = scanner();
  FileModel main = registered_row("day1", "clip.mov");
  // The length is given because the content has a zero byte. Without it the string would end there
  // and the file would hold two bytes instead of four.
  FileModel sidecar = new_row("day1", "clip.json", std::string("\xff\xfe\x00\x01", 4));
  sidecar.sidecar_metadata = true;
  db_files.atomic_save(sidecar);
  // True although the content could not be read: the sidecar has been dealt with, as an ordinary
  // file, and needs no further pass.
  EXPECT_TRUE(agent::handle_sidecar_metadata(agent, sidecar));
  EXPECT_TRUE(sink->contains("Failed to read sidecar metadata \""));
  EXPECT_TRUE(sink->contains("Saving as a new asset"));
  auto now = *row("day1", "clip.json");
  ASSERT_TRUE(now.asset_id.has_value());
  EXPECT_NE(now.asset_id, main.asset_id);
  EXPECT_EQ(format_names(now.asset_id), std::vector<std::string>{"ORIGINAL"});
  EXPECT_EQ(format_names(main.asset_id), std::vector<std::string>{});
  EXPECT_TRUE(table("asset_metadata_views").empty());
}

// look.cube beside an R3D file with an asset, beside one still growing, and
// beside none.
TEST_F(SidecarsTest, LutJoinsTheRedClipBesideIt) {
  auto& agent = scanner();
  enum class R3d { with_asset, growing, none };
  for (R3d r3d : {R3d::with_asset, R3d::growing, R3d::none}) {
    clear_rows();
    // The names repeat in each round, so objects left from the round before would upset the asset
    // counts.
    fresh_cloud();
    SCOPED_TRACE(static_cast<int>(r3d));
    std::optional<Uuid> clip_asset;
    if (r3d == R3d::with_asset) clip_asset = registered_row("red", "A001_C002_001.R3D").asset_id;
    if (r3d == R3d::growing) new_row("red", "A001_C002_001.R3D");
    FileModel lut = new_row("red", "look.cube", "TITLE \"look\"\nLUT_3D_SIZE 2\n");
    agent::handle_sidecar_generic_file(agent, lut);
    auto now = *row("red", "look.cube");
    // With an asset to join, the file is attached at once under a format named CUBE and is never
    // left parked.
    if (r3d == R3d::with_asset) {
      EXPECT_EQ(now.asset_id, clip_asset);
      EXPECT_EQ(format_names(clip_asset), std::vector<std::string>{"CUBE"});
      EXPECT_TRUE(parked().empty());
    } else if (r3d == R3d::growing) {
      // While the clip is growing there is no asset to join. The link is kept under the clip's
      // file name, and the file gets no asset of its own meanwhile.
      EXPECT_FALSE(now.asset_id.has_value());
      ASSERT_EQ(parked().size(), 1u);
      EXPECT_EQ(parked()[0].sidecar_type, "GENERIC");
      EXPECT_EQ(parked()[0].original_filename, "A001_C002_001.R3D");
      EXPECT_TRUE(table("assets").empty());
    } else {
      // With no clip beside it the file is not held back, but ingested as an asset of its own.
      ASSERT_TRUE(now.asset_id.has_value());
      EXPECT_EQ(table("assets").size(), 1u);
      EXPECT_EQ(format_names(now.asset_id), std::vector<std::string>{"ORIGINAL"});
      EXPECT_TRUE(sink->contains("Could not find any related file for generic sidecar file"));
    }
  }
}

// clip_editproxy.mov beside clip.mov alone, and beside clip.mov and clip.mxf.
TEST_F(SidecarsTest, EditProxyJoinsItsOnlyMainFile) {
  auto& agent = scanner();
  for (bool two : {false, true}) {
    clear_rows();
    fresh_cloud();
    sink->clear();
    SCOPED_TRACE(two ? "two candidates" : "one candidate");
    FileModel main = registered_row("edit", "clip.mov");
    // Both files have the stem "clip", so the proxy's name no longer points to a single asset.
    if (two) registered_row("edit", "clip.mxf");
    FileModel proxy = new_row("edit", "clip_editproxy.mov", "proxy bytes");
    // True in both rounds; an ambiguous match is logged rather than reported through the result.
    EXPECT_TRUE(agent::handle_proxy_sidecar_files(agent, proxy));
    auto now = *row("edit", "clip_editproxy.mov");
    if (two) {
      EXPECT_TRUE(sink->contains("file 'clip_editproxy.mov' matched to multiple files."));
      EXPECT_FALSE(now.asset_id.has_value());
      // registered_row was not asked for a format, so any entry here could only belong to the
      // proxy.
      EXPECT_TRUE(table("formats").empty());
    } else {
      EXPECT_EQ(now.asset_id, main.asset_id);
      EXPECT_EQ(now.version_id, main.version_id);
      // The proxy shares the main file's asset and version, and its row is marked so that it is
      // not transcoded in turn.
      EXPECT_TRUE(now.skip_transcode);
      EXPECT_EQ(format_names(main.asset_id), std::vector<std::string>{"PPRO_PROXY"});
      ASSERT_TRUE(now.local_file_id.has_value());
      json files = table("files");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0]["status"], "CLOSED");
      EXPECT_EQ(files[0]["name"], "clip_editproxy.mov");
    }
  }
}

// A first attempt that fails after the format was made (on the file-set or
// the file POST), then a retry: the retry reuses what the first made.
TEST_F(SidecarsTest, EditProxyRetryReusesWhatTheFailedAttemptMade) {
  auto& agent = scanner();
  // The paths are patterns. The first stops the attempt when only the format exists, the second
  // when the format and its file set both exist, so the retry has a different amount to reuse.
  const std::pair<const char*, const char*> cases[] = {{"file set", "/file_sets/$"},
                                                       {"file", "/assets/[^/]+/files/$"}};
  for (const auto& [step, path] : cases) {
    clear_rows();
    fresh_cloud();
    sink->clear();
    SCOPED_TRACE(step);
    FileModel main = registered_row("edit", "clip.mov");
    FileModel proxy = new_row("edit", "clip_editproxy.mov", "proxy bytes");
    fake_->add_fault({{"method", "POST"}, {"path", path}, {"status", 400}, {"times", -1}});
    // The refused POST does not escape as an exception: the call returns true and the failure
    // shows only in the log.
    EXPECT_TRUE(agent::handle_proxy_sidecar_files(agent, proxy));
    EXPECT_TRUE(sink->contains("Failed to add clip_editproxy.mov to asset " + main.asset_id->str()));
    ASSERT_EQ(format_names(main.asset_id), std::vector<std::string>{"PPRO_PROXY"});
    fake_->clear_faults();

    // Starts from the saved row, as a later pass would, rather than from the object the first
    // attempt changed in memory.
    FileModel again = *row("edit", "clip_editproxy.mov");
    EXPECT_TRUE(agent::handle_proxy_sidecar_files(agent, again));
    // A retry that made its own format would list PPRO_PROXY twice.
    EXPECT_EQ(format_names(main.asset_id), std::vector<std::string>{"PPRO_PROXY"});
    json formats = table("formats");
    ASSERT_EQ(formats.size(), 1u);
    json sets = table("file_sets");
    ASSERT_EQ(sets.size(), 1u);
    // One format and one set are not enough; the set must also hang on that same format.
    EXPECT_EQ(Uuid::parse(sets[0].value("format_id", "")), Uuid::parse(formats[0].value("id", "")));
    json files = table("files");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["status"], "CLOSED");
    EXPECT_EQ(Uuid::parse(files[0].value("file_set_id", "")), Uuid::parse(sets[0].value("id", "")));
    auto now = *row("edit", "clip_editproxy.mov");
    // The row has to end with the ids of the objects in the cloud, whichever attempt made them.
    EXPECT_EQ(now.format_id, Uuid::parse(formats[0].value("id", "")));
    EXPECT_EQ(now.local_file_set_id, Uuid::parse(sets[0].value("id", "")));
    EXPECT_EQ(now.local_file_id, Uuid::parse(files[0].value("id", "")));
    // Finished: the journal holds nothing more for the proxy.
    EXPECT_FALSE(agent::ingest::recorder().any_record_exists(now));
  }
}

// The second and third clip files of a RED clip look up the cloud objects of the first,
// whose format may be gone.
TEST_F(SidecarsTest, RedPartsFindTheObjectsOfTheClip) {
  auto& agent = scanner();
  struct Case {
    const char* name;
    std::optional<json> format_answer;  // a fault's answer to reading the first clip file's format
    bool format_found;
  };
  // A format that answers 200 but says DELETED has to be treated like one that answers 404.
  const Case cases[] = {
      {"format there", std::nullopt, true},
      {"format DELETED", json{{"status", 200}, {"body", {{"status", "DELETED"}}}}, false},
      {"format 404", json{{"status", 404}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows();
    fresh_cloud();
    sink->clear();
    // Only this part has an asset, a format and a file set, so what the lookup finds has to come
    // from it. The other rows have no asset, and A001_C003 is a different clip.
    FileModel first = registered_row("red", "A001_C002_001.R3D", true);
    FileModel second = new_row("red", "A001_C002_002.R3D");
    new_row("red", "A001_C002_003.R3D");
    new_row("red", "A001_C003_001.R3D");
    if (c.format_answer) {
      json fault = *c.format_answer;
      fault["method"] = "GET";
      fault["path"] = "formats/" + first.format_id->str();
      fault["times"] = -1;
      fake_->add_fault(fault);
    }
    agent::RedObjects found =
        agent::get_related_red_tarnel_objects(*agent.API, second, "A001_C002", std::nullopt, std::nullopt);
    // The asset is found in every case, even when its format is gone.
    ASSERT_TRUE(found.asset.is_object());
    EXPECT_EQ(Uuid::parse(found.asset["id"].get<std::string>()), first.asset_id);
    EXPECT_EQ(found.format.is_object(), c.format_found);
    // The file set goes with its format. Returning it alone would let the next part join a set
    // whose format no longer exists.
    EXPECT_EQ(found.file_set.is_object(), c.format_found);
    if (c.format_found) {
      EXPECT_EQ(Uuid::parse(found.format["id"].get<std::string>()), first.format_id);
      EXPECT_EQ(Uuid::parse(found.file_set["id"].get<std::string>()), first.local_file_set_id);
    }
  }
}

// Clip roots are escaped in the row queries: "(" neither breaks the query nor
// makes a group, "." is no wildcard.
TEST_F(SidecarsTest, RedRowQueriesEscapeTheClipRoot) {
  // Called for its setup alone; the two queries take no agent.
  scanner();
  struct Case {
    const char* existing;
    const char* root;
    bool found;
  };
  // Used unescaped as a pattern, "A(1)_C002" would match A1_C002 and "A001.C002" would match
  // A001XC002. The ending is accepted in either case, and a part number of two digits, "_01", is
  // not enough.
  const Case cases[] = {
      {"A(1)_C002_001.R3D", "A(1)_C002", true},
      {"A1_C002_001.R3D", "A(1)_C002", false},
      {"A001XC002_001.r3d", "A001.C002", false},
      {"A001.C002_001.r3d", "A001.C002", true},
      {"A001_C002_01.R3D", "A001_C002", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    clear_rows();
    new_row("red", c.existing);
    // Stands for the file that asks for its clip's parts. Its own name fits none of the roots, so
    // it cannot add to the count.
    FileModel other = new_row("red", "other.RMD");
    EXPECT_EQ(agent::get_any_related_red_file("red", c.root), c.found);
    FileModel part = *row("red", c.existing);
    // The first query ran while the part had no asset, and the second runs once it has one. A
    // random id will do, because neither query is given a cloud API.
    part.asset_id = Uuid::generate_random();
    db_files.atomic_save(part);
    EXPECT_EQ(agent::get_related_red_files(other, c.root, std::nullopt, std::nullopt).size(), c.found ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tsg::testing
