// Edit proxies: the naming rules, the edit-proxy folders of the transcoders,
// the ffmpeg run's edit-proxy settings, SimpleEditProxyHandler's storing of a
// finished file against the cloud fake in a temporary mount, the transfer to
// the edit-proxy transcoder's storage, and direct uploads to s3rver and
// azurite.
#include "transcoding/transcoding_fixture.h"

#include "agents/transcode/queue_agent.h"

#include "azurite_fixture.h"
#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "media/media_info.h"
#include "s3rver_fixture.h"
#include "transcoding/edit_proxy.h"
#include "transcoding/ffmpeg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;
using tsg::testing::HELPER_STORAGE_ID;
using tsg::testing::TC_ASSET_1;
using tsg::testing::TC_ASSET_2;
using tsg::testing::TC_FILE_1;

namespace {

// Fixed ids for the edit-proxy transcoder, the version and the remote storage. EP_VERSION is used
// for both assets of base_cloud and for the original file, so requests that carry it agree with
// the seeded records.
const std::string EP_TRANSCODER = "5b5b5b5b-0000-4000-8000-0000000000e1";
const std::string EP_VERSION = "0e0e0e0e-0000-4000-8000-000000000001";
const std::string EP_REMOTE = "7e7e7e7e-0000-4000-8000-000000000001";

// Parent folders are made first, since opening an ofstream does not create them. The stream is a
// temporary that is destroyed at the end of the statement, so the bytes are flushed to disk before
// the function returns and can be read back at once.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also shows that the file exists.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A General track and a 1920x1080 Video track. The Video entry is what matters to
// get_edit_proxy_settings, which gives no edit proxy for media without one.
json edit_proxy_video_media_info() {
  return {{"tracks", json::array({{{"track_type", "General"}, {"duration", 10000}},
                                  {{"track_type", "Video"}, {"width", 1920}, {"height", 1080}}})}};
}

// Gives a table of the fake's state as an array, whether it is stored as an object keyed by id
// (the values are taken, the keys dropped) or already as an array. A table that is absent, or has
// another JSON type, gives an empty array, so callers can take its size without a check.
json records_of(const json& state, const std::string& table) {
  json out = json::array();
  if (!state.contains(table)) return out;
  const json& t = state[table];
  if (t.is_object())
    for (auto& [k, v] : t.items()) out.push_back(v);
  else if (t.is_array())
    out = t;
  return out;
}

// Filters records by JSON equality, so the type must match too: the text "18" does not equal the
// number 18. Records without the key are dropped. Calls can be nested to filter by two fields, as
// the store test does with asset_id and name.
json where(const json& records, const std::string& key, const json& value) {
  json out = json::array();
  for (const auto& r : records)
    if (r.is_object() && r.contains(key) && r[key] == value) out.push_back(r);
  return out;
}

}  // namespace

// ---- naming -------------------------------------------------------------------------------

TEST(EditProxyNames, FfmpegDerivedNameTable) {
  struct Case {
    json settings;
    std::string original;
    std::string expected;
  };
  // A non-empty "name" setting is taken as it stands, and an empty one counts as absent. Otherwise
  // the last extension is cut off and "_editproxy" added, so a.b.mov gives a.b_editproxy.mov. The
  // result is .mxf when the source extension is mxf in either case and the audio codec is
  // pcm_s24le, and .mov in the other rows. CLIP.MXF with that codec gives CLIP_editproxy.mxf: the
  // stem keeps its case, the extension does not.
  const std::vector<Case> cases = {
      {{{"name", "given.mov"}}, "clip.mxf", "given.mov"},
      {json::object(), "clip.mov", "clip_editproxy.mov"},
      {{{"name", ""}}, "a.b.mov", "a.b_editproxy.mov"},
      {{{"audio_codec", "pcm_s24le"}}, "clip.mxf", "clip_editproxy.mxf"},
      {{{"audio_codec", "pcm_s24le"}}, "CLIP.MXF", "CLIP_editproxy.mxf"},
      {{{"audio_codec", "pcm_s24le"}}, "clip.MxF", "clip_editproxy.mxf"},
      {{{"audio_codec", "aac"}}, "clip.mxf", "clip_editproxy.mov"},
      {json::object(), "clip.mxf", "clip_editproxy.mov"},
      {{{"audio_codec", "pcm_s24le"}}, "clip.mov", "clip_editproxy.mov"},
      {{{"audio_codec", "pcm_s24le"}}, "clip", "clip_editproxy.mov"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ffmpeg::get_destination_edit_proxy_filename(c.settings, c.original), c.expected)
        << c.settings.dump() << " " << c.original;
}

TEST(EditProxyNames, HandlerNameTable) {
  struct Case {
    std::string filename;
    std::string sufix;
    std::optional<std::string> extension;
    std::string expected;
  };
  // Unlike the ffmpeg names, the suffix is the caller's and the source extension is kept with its
  // case, so clip.MXF with "-ep" gives clip-ep.MXF. A given extension includes its dot and
  // replaces the last one: a.b.mov with "_p" and ".mxf" gives a.b_p.mxf. A name without an
  // extension does not gain one.
  const std::vector<Case> cases = {
      {"clip.mov", "_editproxy", std::nullopt, "clip_editproxy.mov"},
      {"clip.r3d", "_editproxy", std::string(".mov"), "clip_editproxy.mov"},
      {"clip.MXF", "-ep", std::nullopt, "clip-ep.MXF"},
      {"clip", "_editproxy", std::nullopt, "clip_editproxy"},
      {"a.b.mov", "_p", std::string(".mxf"), "a.b_p.mxf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SimpleEditProxyHandler::get_destination_edit_proxy_filename(c.filename, c.sufix, c.extension),
              c.expected);
}

TEST(EditProxyNames, SkipFlagOfTheRowSpec) {
  struct Case {
    std::optional<std::string> spec;
    bool expected;
  };
  // Just a JSON object whose flag is true asks for skipping. An absent spec, text that does not
  // parse and an array count as false and must not throw, so a job with a malformed spec still
  // gets its edit proxy.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {std::string("{\"skip_edit_proxy_creation\": true}"), true},
      {std::string("{\"skip_edit_proxy_creation\": false}"), false},
      {std::string("{\"other\": 1}"), false},
      {std::string("{not json"), false},
      {std::string("[true]"), false},
  };
  // A null row is a valid argument and means that nothing is skipped.
  EXPECT_FALSE(SimpleEditProxyHandler::skip_edit_proxy_creation(nullptr));
  for (const auto& c : cases) {
    TranscodingJobModel row;
    row.spec = c.spec;
    EXPECT_EQ(SimpleEditProxyHandler::skip_edit_proxy_creation(&row), c.expected) << c.spec.value_or("none");
  }
}

// ---- edit-proxy folders ---------------------------------------------------------------------

TEST(EditProxyFolders, FoldersOfTheTranscoderTypes) {
  tsg::testing::CaptureSink* raw = nullptr;
  auto sink = std::make_shared<tsg::testing::CaptureSink>();
  raw = sink.get();
  // The sink has to be registered before the folders are computed, as the log lines checked below
  // are written during that call. It is removed again before the test ends because the list of
  // sinks outlives the test.
  logging::add_sink(sink);
  // The transcoder types keep their folder under different settings keys. The last four records
  // must add nothing: an empty path, null settings, a type whose edit_proxy_folder is not looked
  // at, and a path that climbs out of the mount point.
  const json transcoders = json::array({
      {{"type", "VANTAGE"}, {"settings", {{"temp_proxy_folder", "proxies\\vantage"}}}},
      {{"type", "FFMPEG"}, {"settings", {{"edit_proxy_folder", "ppro"}}}},
      {{"type", "EDIT_PROXY"}, {"settings", {{"local_destination_path", "media/edit"}}}},
      {{"type", "REDLINE"}, {"settings", {{"edit_proxy_local_storage_path", "red/"}}}},
      {{"type", "EDITREADY"}, {"settings", {{"edit_proxy_local_storage_path", ""}}}},
      {{"type", "WATCH_FOLDER_VIDEO"}, {"settings", nullptr}},
      {{"type", "IMAGEMAGICK"}, {"settings", {{"edit_proxy_folder", "not/this"}}}},
      {{"type", "EDIT_PROXY"}, {"settings", {{"local_destination_path", "../outside"}}}},
  });
  const std::set<std::string> folders = get_edge_proxy_folders_list(transcoders, "/mnt/store", true);
  // Four folders come from the eight records. Backslashes turn into slashes, so proxies\vantage
  // becomes /mnt/store/proxies/vantage, while the trailing slash of "red/" is kept. Code that
  // compares these strings has to allow for both forms.
  EXPECT_EQ(folders, (std::set<std::string>{"/mnt/store/proxies/vantage", "/mnt/store/ppro", "/mnt/store/media/edit",
                                            "/mnt/store/red/"}));
  EXPECT_TRUE(raw->contains("Vantage local edit proxies path: /mnt/store/proxies/vantage"));
  EXPECT_TRUE(raw->contains("Edit_proxy local edit proxies path: /mnt/store/media/edit"));
  EXPECT_TRUE(raw->contains("Ffmpeg local edit proxies path: /mnt/store/ppro"));
  logging::remove_sink(sink);
  // A null transcoder list, as opposed to an empty array, is accepted and gives no folders.
  EXPECT_TRUE(get_edge_proxy_folders_list(json(), "/mnt/store").empty());
}

class EditProxyAgentFolders : public tsg::testing::AgentHelpersTest {};

TEST_F(EditProxyAgentFolders, AgentKeepsTheFoldersAfterItsStart) {
  // The hooks go in before the Agent is constructed, because its folder set is expected to be
  // filled as soon as the constructor returns.
  agent::install_agent_helper_hooks();
  install_edit_proxy_hooks();
  // Uploads and local keyframe and proxy creation are switched off, which leaves the folder set as
  // the subject of the test.
  json s = {{"upload_files", false}, {"mount_point", mnt()}, {"local_keyframe_creation", false},
            {"local_proxy_creation", false}, {"growing_files_threshold", 5}};
  json data = {{"storage",
                {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"}, {"scanner_status", "ACTIVE"},
                 {"settings", s}}},
               {"transcoders", json::array({{{"id", EP_TRANSCODER}, {"type", "EDIT_PROXY"},
                                             {"settings", {{"local_destination_path", "media/edit"}}}}})},
               {"system_domain_id", "domain-1"}};
  json overrides = {{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "app"}, {"auth_token", "token"},
                    {"storage_id", HELPER_STORAGE_ID},  {"data_location", (dir / "data").string()}};
  agent::AgentOptions o;
  o.tarnel_data = data;
  o.cloud = std::make_shared<tsg::testing::NoCloud>();
  agent_ = std::make_unique<agent::Agent>(Config((dir / "none.ini").string(), overrides), std::move(o));
  // The folder is the mount point joined with the transcoder's local_destination_path. The agent
  // keeps it as a full path, whereas a FileModel's directory_path is relative to the mount point,
  // so the membership check below has to bridge the two forms.
  EXPECT_EQ(agent_->edit_proxy_folders, (std::set<std::string>{mnt() + "/media/edit"}));
  FileModel inside;
  // A subfolder of the edit-proxy folder counts as inside: media/edit/day1 lies under media/edit.
  inside.directory_path = "media/edit/day1";
  inside.filename = "clip_editproxy.mov";
  inside.file_type = "FILE";
  EXPECT_TRUE(agent::inside_edit_proxy_folders(*agent_, &inside));
}

// ---- against the cloud fake ------------------------------------------------------------------

namespace {

// The cloud of every test: the local storage, two assets (the job's and
// another) and the job's original "media/clip.mov".
json base_cloud(json extra_storages = json::array()) {
  json storages = json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"},
                                {"purpose", "FILES"}, {"settings", json::object()}}});
  for (auto& s : extra_storages) storages.push_back(s);
  // Both assets share one version id, so the asset id is what tells them apart. The case of
  // another asset's record in the store test depends on this.
  return {{"storages", storages},
          {"assets", json::array({{{"id", TC_ASSET_1}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", EP_VERSION}},
                                  {{"id", TC_ASSET_2}, {"title", "other"}, {"status", "ACTIVE"}, {"version_id", EP_VERSION}}})},
          {"files", json::array({{{"id", TC_FILE_1}, {"asset_id", TC_ASSET_1}, {"version_id", EP_VERSION},
                                  {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "media"}, {"name", "clip.mov"},
                                  {"original_name", "clip.mov"}, {"type", "FILE"}, {"status", "CLOSED"}}})}};
}

}  // namespace

// Fixture that joins the cloud fake, an agent with its local databases, and a temporary mount. The
// helpers build the three things a test combines: a cloud and local state from an earlier job, a
// job row, and a finished file waiting outside the mount. Tests with tables reset both the fake
// and the local file rows for each case, since the fixture is set up once per test and not per
// case.
class EditProxyCloud : public tsg::testing::TranscodingTest {
 protected:
  void SetUp() override {
    // The base class comes first: dir, mnt() and the fake, which the steps below use, belong to
    // it.
    TranscodingTest::SetUp();
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // TMPDIR names this folder, so it has to exist before something asks for a temporary file.
    fs::create_directories(dir / "tmp");
    fs::create_directories(fs::path(mnt()) / "media");
    // The seams are state outside the fixture, so they are put back to their defaults both here
    // and in TearDown. A hook left in place could hold references to locals of a test that has
    // ended, as the one in StoredEditProxyIsMappedAndTransferred does.
    edit_proxy_seams() = EditProxySeams{};
    fake_->seed(base_cloud());
    make_tagent();
    // The pointer is borrowed from the agent, so it can be taken only after make_tagent.
    api = tagent_->API.get();
  }
  void TearDown() override {
    // Hooks are dropped before the base class tears down, and TMPDIR is unset because the
    // environment belongs to the whole process.
    edit_proxy_seams() = EditProxySeams{};
    ::unsetenv("TMPDIR");
    TranscodingTest::TearDown();
  }

  // Builds an Ffmpeg run with two EDIT_PROXY records when a transcoder is wanted. The given
  // settings sit in the last record; the first has a different destination, so a result placed
  // under "ignored" would show that the wrong record was used.
  std::unique_ptr<Ffmpeg> ffmpeg(const json& edit_proxy_settings, bool with_transcoder = true) {
    FfmpegArgs args;
    args.transcoder_id = tsg::testing::TC_STUB_TRANSCODER;
    args.mount_point = mnt();
    args.app_id = "app-1";
    args.tarnel_url = fake_->url;
    args.auth_token = "token-1";
    args.settings = {{"local", true}};
    args.local_storage_id = HELPER_STORAGE_ID;
    // The scan directories cover media and not the rest of the mount. This is why "elsewhere" is
    // refused as a local destination although it lies inside the mount point.
    args.all_scan_directories = {mnt() + "/media"};
    if (with_transcoder)
      args.edit_proxy_extension_transcoders = json::array(
          {{{"id", "old"}, {"type", "EDIT_PROXY"}, {"settings", {{"local_destination_path", "ignored"}}}},
           {{"id", EP_TRANSCODER}, {"type", "EDIT_PROXY"}, {"settings", edit_proxy_settings}}});
    // The configuration is copied, so the run holds its own instance and does not depend on how
    // long the agent's lives.
    return std::make_unique<Ffmpeg>(args, std::make_shared<const Config>(*tagent_->config));
  }

  // By default the handler stores locally and has no upload storage. The direct mode is used
  // together with an upload storage, because the finished file then goes straight there and not
  // into the mount.
  SimpleEditProxyHandler handler(std::optional<std::string> upload_storage = std::nullopt, bool direct = false) {
    return SimpleEditProxyHandler(mnt(), HELPER_STORAGE_ID, std::move(upload_storage), std::nullopt, "", false,
                                  std::make_shared<const Config>(*tagent_->config), direct);
  }

  // The job's source is media/clip.mov, from which the tests derive the directory "media" and the
  // name clip_editproxy.mov. The row is saved a second time because version and spec are set after
  // add_job has returned it.
  TranscodingJobModel job_row(const std::optional<std::string>& spec = std::nullopt) {
    TranscodingJobModel row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "media", "clip.mov");
    row.version_id = Uuid(EP_VERSION);
    row.spec = spec;
    db.atomic_save(row);
    return row;
  }

  std::vector<FileModel> file_rows() { return db_files.select<FileModel>("ORDER BY \"id\""); }
  // Resetting the cloud fake does not touch the local database. Without this step, a record left
  // by one case would look like an earlier edit proxy to the next. The loop deletes while walking
  // a vector that was already read, so the deletions do not disturb it.
  void clear_file_rows() {
    for (auto& f : file_rows()) db_files.atomic_delete_instance(f);
  }
  // Counts the requests that ask the cloud for a new edit proxy. Filtering by POST keeps other
  // requests to the same path out of the count.
  size_t edit_proxy_requests() {
    size_t n = 0;
    for (const auto& r : fake_->requests("/edit_proxies/$"))
      if (r.value("method", "") == "POST") ++n;
    return n;
  }

  // An edit proxy that an earlier job stored at media/<name>: its format
  // (named `format_name`, with `sets` local file sets), file set, CLOSED file,
  // record and bytes.
  FileModel earlier_edit_proxy(const std::string& name, const std::string& asset_id,
                               const std::string& format_name = "PPRO_PROXY", int sets = 1) {
    json metadata = {{"components", json::array({{{"type", "VIDEO"}}})}};
    json format = api->create_format(asset_id, metadata, format_name, EP_VERSION);
    const std::string format_id = format["id"];
    json first;
    // With sets = 2 the first file set has the real name and the second is "other_" plus the name,
    // both on the same format. The file and the local record belong to the first set, so the
    // format is still in use when that one is replaced.
    for (int i = 0; i < sets; ++i) {
      json set = api->create_fileset(asset_id, json::array(), format_id, HELPER_STORAGE_ID, "media",
                                     i == 0 ? name : "other_" + name, false, std::nullopt, EP_VERSION);
      if (i == 0) first = set;
    }
    const fs::path path = fs::path(mnt()) / "media" / name;
    write_bytes(path, "earlier edit proxy");
    json file = api->create_file(asset_id, first["id"], HELPER_STORAGE_ID, name, "media", path.string(), name,
                                 utils::md5_hex("earlier edit proxy"), false, format_id, std::string("CLOSED"),
                                 EP_VERSION);
    // The local record mirrors the cloud records by id and describes a finished file, neither
    // growing nor transferring. Size and checksum belong to the 18 bytes of "earlier edit proxy"
    // written above; if that text changes, the size here and the expected "18" in the transfer
    // test must change too.
    FileModel r;
    r.directory_path = "media";
    r.filename = name;
    r.file_type = "FILE";
    r.growing = false;
    r.transferring = false;
    r.possibly_rediscovered = false;
    r.size = 18;
    r.checksum = utils::md5_hex("earlier edit proxy");
    r.asset_id = Uuid(asset_id);
    r.format_id = Uuid(format_id);
    r.local_file_set_id = Uuid(first["id"].get<std::string>());
    r.local_file_id = Uuid(file["id"].get<std::string>());
    db_files.atomic_save(r);
    return r;
  }

  // A finished edit proxy in the job's working folder.
  std::string finished(const std::string& bytes = "new edit proxy bytes") {
    const fs::path path = dir / "tmp" / "work" / "out.mov";
    write_bytes(path, bytes);
    return path.string();
  }

  // Not owned; null until SetUp has made the agent and valid as long as that agent lives.
  TarnelAPI* api = nullptr;
};

TEST_F(EditProxyCloud, EditProxySettingsTable) {
  const utils::MediaInfoCustom video = utils::MediaInfoCustom::from_json(edit_proxy_video_media_info());
  const utils::MediaInfoCustom audio_only = utils::MediaInfoCustom::from_json(
      {{"tracks", json::array({{{"track_type", "General"}}, {{"track_type", "Audio"}}})}});
  struct Case {
    std::string name;
    bool with_transcoder = true;
    std::optional<std::string> spec;
    std::string cached;  // "", alive, file, set, format (DELETED), gone (404), error (500)
    const utils::MediaInfoCustom* media = nullptr;
    std::string expect;  // none, cached, new, throws
  };
  // A cached edit proxy is reused when its file, file set and format are all alive. One of them
  // being DELETED, or the file answering 404, leads to a new one. A 500 says nothing about whether
  // the file exists, so it must reach the caller as an APIException and not be taken for a missing
  // file.
  const std::vector<Case> cases = {
      {"skip flag", true, std::string("{\"skip_edit_proxy_creation\": true}"), "", &video, "none"},
      {"no EDIT_PROXY transcoder", false, std::nullopt, "", &video, "none"},
      {"new edit proxy", true, std::nullopt, "", &video, "new"},
      {"cached id alive", true, std::nullopt, "alive", &video, "cached"},
      {"cached file DELETED", true, std::nullopt, "file", &video, "new"},
      {"cached file set DELETED", true, std::nullopt, "set", &video, "new"},
      {"cached format DELETED", true, std::nullopt, "format", &video, "new"},
      {"cached file gone (404)", true, std::nullopt, "gone", &video, "new"},
      {"500 raised", true, std::nullopt, "error", &video, "throws"},
      {"no video track", true, std::nullopt, "", &audio_only, "none"},
      {"no media information", true, std::nullopt, "", nullptr, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fresh(base_cloud());
    clear_file_rows();
    auto t = ffmpeg(json::object(), c.with_transcoder);
    TranscodingJobModel row = job_row(c.spec);
    std::string cached_id;
    if (!c.cached.empty()) {
      json cached = api->create_edit_proxy(HELPER_STORAGE_ID, TC_ASSET_1, EP_VERSION, TC_FILE_1, "media", "clip.mov",
                                           1080, 1920, true, "_editproxy");
      cached_id = cached.value("id", "");
      // The id is replaced by a random one that the cloud has not been given, so looking it up
      // finds nothing. Both the cached settings and the variable used for the later comparison get
      // the new value.
      if (c.cached == "gone") cached["id"] = cached_id = Uuid::generate_random().str();
      // This and the next two conditions mark one link of the chain each, leaving the other two
      // alive, so that no check can hide behind another.
      if (c.cached == "file") fake_->seed({{"files", json::array({{{"id", cached_id}, {"status", "DELETED"}}})}});
      if (c.cached == "set")
        fake_->seed({{"file_sets", json::array({{{"id", cached["file_set_id"]}, {"status", "DELETED"}}})}});
      if (c.cached == "format")
        fake_->seed({{"formats", json::array({{{"id", cached["format_id"]}, {"status", "DELETED"}}})}});
      // The answer is set to repeat 100 times, so that asking for the file again after the first
      // failure meets a 500 as well.
      if (c.cached == "error")
        fake_->add_fault({{"method", "GET"}, {"path", "files/" + cached_id + "/$"}, {"status", 500}, {"times", 100}});
      row.edit_proxy_settings = cached;
      db.atomic_save(row);
    }
    // Making the cached edit proxy above was itself a request to the cloud. The log is emptied so
    // that the counts below cover just the call under test.
    fake_->clear_requests();
    if (c.expect == "throws") {
      EXPECT_THROW(t->get_edit_proxy_settings(*api, row, c.media), APIException);
      continue;
    }
    json settings = t->get_edit_proxy_settings(*api, row, c.media);
    if (c.expect == "none") {
      // "No edit proxy" is reported as empty settings and not as an exception, and it is decided
      // before the cloud is asked to create something.
      EXPECT_TRUE(settings.empty()) << settings.dump();
      EXPECT_EQ(edit_proxy_requests(), 0u);
      continue;
    }
    ASSERT_FALSE(settings.empty());
    if (c.expect == "cached") {
      EXPECT_EQ(settings["id"], cached_id);
      EXPECT_EQ(edit_proxy_requests(), 0u);
      continue;
    }
    // A new edit proxy: one request, with the last EDIT_PROXY record's
    // settings, and its local record held while it is placed.
    EXPECT_NE(settings.value("id", ""), cached_id);
    // Exactly one, also when a cached edit proxy was dropped: the replacement is requested once
    // and the dead one is not renewed.
    EXPECT_EQ(edit_proxy_requests(), 1u);
    EXPECT_EQ(settings["name"], "clip_editproxy.mov");
    // Closing and cleaning up work from these settings alone: the ids name the cloud records, and
    // the directory and name give the place in the mount.
    for (const char* key : {"id", "format_id", "file_set_id", "directory_path", "width", "bitrate", "audio_codec"})
      EXPECT_TRUE(settings.contains(key)) << key;
    auto record = db_files.select_first<FileModel>("WHERE \"filename\" = ?", std::string("clip_editproxy.mov"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->directory_path, "media");
    // The two flags and the agent name mark the record as busy although no file is there yet. They
    // have to be cleared when the file is placed, which the store test checks on its finished
    // records.
    EXPECT_TRUE(record->growing);
    EXPECT_TRUE(record->transferring);
    EXPECT_EQ(record->transferring_agent_name.value_or(""), "transcode_worker");
    // Both sides pass through Uuid, so a difference in how the id is written as text does not
    // matter.
    EXPECT_EQ(record->local_file_id->str(), Uuid(settings["id"].get<std::string>()).str());
    EXPECT_EQ(record->name_root.value_or(""), "clip_editproxy");
  }
}

TEST_F(EditProxyCloud, LocalDestinationInsideAndOutsideTheScanDirectories) {
  struct Case {
    std::string local_destination_path;
    bool refused;
    std::string expect;  // directory of the request, or the error text
  };
  // The source directory is appended to the configured one: media/edit with a source in media
  // gives media/edit/media. The two refusals have separate reasons: "elsewhere" is inside the
  // mount but not under its scanned media folder, while "../../etc" is not in the mount at all.
  const std::vector<Case> cases = {
      {"media/edit", false, "media/edit/media"},
      {"elsewhere", true, "is located outside scan directories"},
      {"../../etc", true, "leaves the mount point"},
  };
  const utils::MediaInfoCustom video = utils::MediaInfoCustom::from_json(edit_proxy_video_media_info());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_destination_path);
    fake_.fresh(base_cloud());
    clear_file_rows();
    auto t = ffmpeg({{"local_destination_path", c.local_destination_path}});
    TranscodingJobModel row = job_row();
    if (c.refused) {
      try {
        t->get_edit_proxy_settings(*api, row, &video);
        ADD_FAILURE() << "no TranscoderError";
      } catch (const TranscoderError& e) {
        EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
      }
      // The destination is checked before the cloud is asked, so a refused job leaves no edit
      // proxy behind there.
      EXPECT_EQ(edit_proxy_requests(), 0u);
      EXPECT_FALSE(fs::exists(fs::path(mnt()).parent_path() / "etc"));
      continue;
    }
    json settings = t->get_edit_proxy_settings(*api, row, &video);
    EXPECT_EQ(settings["directory_path"], c.expect);
    // The call creates the destination folder as well, so the transcode can place its file without
    // making it first.
    EXPECT_TRUE(fs::is_directory(fs::path(mnt()) / c.expect));
  }
}

TEST_F(EditProxyCloud, AnsweredPlaceOutsideTheMountPointFailsTheJob) {
  auto t = ffmpeg(json::object());
  TranscodingJobModel row = job_row();
  // The directory in these settings stands for one answered by the cloud, not one from the
  // transcoder's own settings. It therefore needs a check of its own before it is joined to the
  // mount point, and the refusal has to come before a local record is saved.
  json settings = {{"id", Uuid::generate_random().str()}, {"directory_path", "../../outside"}, {"name", "x.mov"}};
  EXPECT_THROW(t->create_local_edit_proxy_file(settings, row), TranscoderError);
  EXPECT_TRUE(file_rows().empty());
}

TEST_F(EditProxyCloud, FailedCloseKeepsTheEarlierEditProxy) {
  // An earlier edit proxy of the same format is in place; this run's close
  // cannot place the new one.
  const std::string name = "clip_editproxy.mov";
  const FileModel earlier = earlier_edit_proxy(name, TC_ASSET_1);
  auto t = ffmpeg(json::object());
  TranscodingJobModel row = job_row();
  // The job's settings carry the ids of the earlier edit proxy, so this run and the earlier one
  // share the cloud records and the destination path. Cleaning up by id alone would then remove an
  // edit proxy that is still good.
  row.edit_proxy_settings = json{{"id", earlier.local_file_id->str()},
                                 {"format_id", earlier.format_id->str()},
                                 {"file_set_id", earlier.local_file_set_id->str()},
                                 {"directory_path", "media"},
                                 {"name", name}};
  // The local record has to be taken over before the close, in the same order as in a real run, so
  // that the failed close has a hold to give back.
  ASSERT_TRUE(t->create_local_edit_proxy_file(*row.edit_proxy_settings, row));
  const std::string source = finished();
  {
    utils::FileSystemOps ops;
    // EXDEV is what rename reports between two file systems, which makes a copy the next thing to
    // try. The copy writes a few bytes and then reports a full disk, so the test covers a
    // placement that stops halfway. The operations return negative errno values.
    ops.rename = [](const std::string&, const std::string&) { return -EXDEV; };
    ops.copy = [](const std::string&, const std::string& to) {
      std::ofstream(to, std::ios::binary) << "half";
      return -ENOSPC;
    };
    // The replaced operations last until the end of this block, so the clean-up further down works
    // on the real file system.
    utils::ScopedFileSystemOps failing(std::move(ops));
    try {
      t->close_edit_proxy_file(*api, source, TC_ASSET_1, EP_VERSION, earlier.format_id->str(),
                               earlier.local_file_id->str(), earlier.local_file_set_id->str(), "media", "media", name,
                               std::nullopt);
      ADD_FAILURE() << "no TranscoderError";
    } catch (const TranscoderError& e) {
      EXPECT_NE(std::string(e.what()).find("error when transferring edit proxy to mount point"), std::string::npos);
    }
  }
  // The partial copy must not have touched the final name, and the record must describe the old
  // bytes again with both flags cleared.
  EXPECT_EQ(read_bytes(fs::path(mnt()) / "media" / name), "earlier edit proxy");
  auto now = db_files.select_first<FileModel>("WHERE \"filename\" = ?", name);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->checksum, earlier.checksum);
  EXPECT_FALSE(now->growing);
  EXPECT_FALSE(now->transferring);
  for (const auto& entry : fs::directory_iterator(fs::path(mnt()) / "media"))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  // The job's clean-up keeps the edit proxy that is in place, and its cloud records.
  t->handle_failed_transcode_job(*api, row, std::nullopt, "failed", mnt());
  // The file stays CLOSED here, whereas in FailedJobRemovesTheEditProxyItMade it becomes MISSING.
  // What differs is whether a finished file is in place at the destination when the clean-up runs.
  const json file = where(records_of(fake_->state(), "files"), "id", earlier.local_file_id->str())[0];
  EXPECT_EQ(file["status"], "CLOSED");
  EXPECT_EQ(where(records_of(fake_->state(), "formats"), "id", earlier.format_id->str()).size(), 1u);
  EXPECT_TRUE(sink->contains("Keep edit proxy at path"));
}

TEST_F(EditProxyCloud, FailedJobRemovesTheEditProxyItMade) {
  const utils::MediaInfoCustom video = utils::MediaInfoCustom::from_json(edit_proxy_video_media_info());
  auto t = ffmpeg(json::object());
  TranscodingJobModel row = job_row();
  // This call leaves a format, a file set and a file in the cloud and a busy record in the local
  // database. The clean-up has to undo them.
  json settings = t->get_edit_proxy_settings(*api, row, &video);
  ASSERT_FALSE(settings.empty());
  // The clean-up finds what to undo through the row it is given, so the settings must be on it
  // before the call.
  row.edit_proxy_settings = settings;
  t->handle_failed_transcode_job(*api, row, std::nullopt, "failed", mnt());
  // No file was placed: the record goes, the cloud file is MISSING, its format deleted.
  EXPECT_TRUE(file_rows().empty());
  const json state = fake_->state();
  // The cloud file is not deleted but marked MISSING, so it can still be found by its id.
  EXPECT_EQ(where(records_of(state, "files"), "id", settings["id"])[0]["status"], "MISSING");
  EXPECT_TRUE(where(records_of(state, "formats"), "id", settings["format_id"]).empty());
}

TEST_F(EditProxyCloud, StoreTranscodeResultTable) {
  struct Case {
    std::string name;
    // The earlier state: "" none, same (record of the job's asset), other
    // (another asset's), original (an ORIGINAL format), shared (a format of
    // two file sets), file (bytes only, no record).
    std::string earlier;
    bool overwrite = true;
    bool keep_source = false;
    bool failing_placement = false;
    std::string error;  // expected TranscoderError text, "" for success
  };
  // Overwriting covers edit proxies of the job's own asset. A record of another asset, or one on
  // an ORIGINAL format, is refused even with overwrite set, so a transcode cannot replace someone
  // else's file or a source. Without overwrite, the destination is refused for bytes on disk
  // alone, also when no record knows them.
  const std::vector<Case> cases = {
      {"new record", "", false, false, false, ""},
      {"same asset's record", "same", true, false, false, ""},
      {"another asset's record", "other", true, false, false, "File record exists for proxy destination"},
      {"ORIGINAL format", "original", true, false, false, "File record exists for proxy destination"},
      {"format shared by two sets", "shared", true, false, false, ""},
      {"destination present without overwrite", "same", false, false, false, "Proxy destination path already exist"},
      {"bytes present without overwrite", "file", false, false, false, "Proxy destination path already exist"},
      {"copy", "", false, true, false, ""},
      {"placement failing, new record", "", false, false, true, "error when transferring edit proxy to mount point"},
      {"placement failing, earlier record", "same", true, false, true,
       "error when transferring edit proxy to mount point"},
      {"copy failing, earlier record", "same", true, true, true, "error when transferring edit proxy to mount point"},
  };
  const std::string name = "clip_editproxy.mov";
  const fs::path destination = fs::path(mnt()) / "media" / name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fresh(base_cloud());
    clear_file_rows();
    // Removing a file that is not there is no error, so the first case needs no check.
    fs::remove(destination);
    std::optional<FileModel> earlier;
    if (c.earlier == "same") earlier = earlier_edit_proxy(name, TC_ASSET_1);
    if (c.earlier == "other") earlier = earlier_edit_proxy(name, TC_ASSET_2);
    if (c.earlier == "original") earlier = earlier_edit_proxy(name, TC_ASSET_1, "ORIGINAL");
    if (c.earlier == "shared") earlier = earlier_edit_proxy(name, TC_ASSET_1, "PPRO_PROXY", 2);
    if (c.earlier == "file") write_bytes(destination, "earlier edit proxy");
    // Counted after the earlier state is made and before the store, so the comparison after a
    // failure shows whether a format was left over by the failed attempt.
    const json formats_before = records_of(fake_->state(), "formats");
    const std::string source = finished();
    TranscodingJobModel row = job_row();
    // Held in an optional so that it can end at a chosen point: the replaced operations have to be
    // gone before the checks and before the next case writes its files.
    std::optional<utils::ScopedFileSystemOps> failing;
    if (c.failing_placement) {
      utils::FileSystemOps ops;
      // Both operations fail, so the outcome is the same whether the handler moves the file or,
      // with keep_source, copies it.
      ops.rename = [](const std::string&, const std::string&) { return -EIO; };
      ops.copy = [](const std::string&, const std::string& to) {
        std::ofstream(to, std::ios::binary) << "half";  // a part written, then the failure
        return -ENOSPC;
      };
      failing.emplace(std::move(ops));
    }
    SimpleEditProxyHandler h = handler();
    std::optional<FileModel> stored;
    std::string error;
    try {
      stored = h.store_transcode_result_as_edit_proxy(*api, row, source, name, c.overwrite, c.keep_source);
    } catch (const TranscoderError& e) {
      // Other exception types are not caught and fail the test, as a refusal has to be a
      // TranscoderError.
      error = e.what();
    }
    failing.reset();
    const json state = fake_->state();
    if (!c.error.empty()) {
      // This also fails when no exception was thrown, because the error is then empty and does not
      // contain the expected text.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // Nothing changed: the earlier file and record as they were, the source kept.
      EXPECT_TRUE(fs::exists(source));
      if (earlier) {
        EXPECT_EQ(read_bytes(destination), "earlier edit proxy");
        auto now = db_files.select_first<FileModel>("WHERE \"filename\" = ?", name);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->checksum, earlier->checksum);
        EXPECT_EQ(now->size, earlier->size);
        EXPECT_EQ(now->asset_id, earlier->asset_id);
        EXPECT_FALSE(now->growing);
        EXPECT_FALSE(now->transferring);
      } else {
        EXPECT_TRUE(file_rows().empty());
        if (c.earlier == "file") EXPECT_EQ(read_bytes(destination), "earlier edit proxy");
        else EXPECT_FALSE(fs::exists(destination));
      }
      // Only whole files under final names: no hidden part left behind.
      for (const auto& entry : fs::directory_iterator(destination.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
      // An unsuccessful store must not add a format to the cloud or take one away.
      EXPECT_EQ(records_of(state, "formats").size(), formats_before.size());
      continue;
    }
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(stored);
    EXPECT_EQ(read_bytes(destination), "new edit proxy bytes");
    // A normal store moves the file, so the source is gone; with keep_source it is copied and
    // stays.
    EXPECT_EQ(fs::exists(source), c.keep_source);
    EXPECT_FALSE(stored->growing);
    EXPECT_FALSE(stored->transferring);
    EXPECT_EQ(stored->checksum, utils::md5_hex("new edit proxy bytes"));
    EXPECT_EQ(stored->asset_id, Uuid(TC_ASSET_1));
    // Read back from the database, since the returned model alone would not show that the change
    // was saved.
    auto row_now = db_files.select_first<FileModel>("WHERE \"filename\" = ?", name);
    ASSERT_TRUE(row_now);
    EXPECT_EQ(row_now->format_id, stored->format_id);
    EXPECT_FALSE(row_now->growing);
    // Limited to the job's asset and to the PPRO_PROXY name, so the count is that of its
    // edit-proxy formats. Reuse leaves it at 1, a shared format raises it to 2, and a new record
    // brings it from 0 to 1.
    const json proxy_formats = where(where(records_of(state, "formats"), "asset_id", TC_ASSET_1), "name", "PPRO_PROXY");
    if (c.earlier == "same") {
      // Reused: the same format, the cloud file refreshed.
      EXPECT_EQ(stored->format_id, earlier->format_id);
      EXPECT_EQ(proxy_formats.size(), 1u);
      json file = where(records_of(state, "files"), "id", earlier->local_file_id->str())[0];
      EXPECT_EQ(file["checksum"], utils::md5_hex("new edit proxy bytes"));
      // The size moves from the earlier 18 to the 20 bytes of the new text, which shows that the
      // same cloud file was updated along with its checksum.
      EXPECT_EQ(file["size"], 20);
    } else if (c.earlier == "shared") {
      // The shared format keeps its other set; the record has a format of its own.
      EXPECT_NE(stored->format_id, earlier->format_id);
      EXPECT_EQ(proxy_formats.size(), 2u);
      // The earlier file set and file keep their ids and are pointed at the new format. The old
      // format remains for the "other_" set, whose content did not change.
      json set = where(records_of(state, "file_sets"), "id", earlier->local_file_set_id->str())[0];
      EXPECT_EQ(set["format_id"], stored->format_id->str());
      json file = where(records_of(state, "files"), "id", earlier->local_file_id->str())[0];
      EXPECT_EQ(file["format_id"], stored->format_id->str());
    } else {
      // New: a PPRO_PROXY format, its local file set and a CLOSED file.
      EXPECT_EQ(proxy_formats.size(), 1u);
      ASSERT_TRUE(stored->local_file_id);
      json file = where(records_of(state, "files"), "id", stored->local_file_id->str())[0];
      EXPECT_EQ(file["status"], "CLOSED");
      EXPECT_EQ(file["checksum"], utils::md5_hex("new edit proxy bytes"));
      EXPECT_EQ(file["directory_path"], "media");
    }
  }
}

TEST_F(EditProxyCloud, StoredEditProxyIsMappedAndTransferred) {
  // The cloud is seeded again because the one from SetUp has no remote storage.
  fake_.fresh(base_cloud(json::array({{{"id", EP_REMOTE}, {"name", "cloud"}, {"method", "S3"}, {"purpose", "FILES"},
                                       {"settings", json::object()}}})));
  std::vector<std::string> mapped;
  // The hook records paths in place of the real mapping request. It captures a local vector by
  // reference, so it must not outlive this test; TearDown replaces it.
  edit_proxy_seams().request_collection_map = [&](const FileModel& f) { mapped.push_back(f.full_path()); };
  SimpleEditProxyHandler h(mnt(), HELPER_STORAGE_ID, EP_REMOTE, std::string("edits"), "", true,
                           std::make_shared<const Config>(*tagent_->config), false);
  TranscodingJobModel row = job_row();
  auto stored = h.store_transcode_result_as_edit_proxy(*api, row, finished(), "clip_editproxy.mov");
  ASSERT_TRUE(stored);
  // One request for one stored file, with its path relative to the mount point.
  EXPECT_EQ(mapped, std::vector<std::string>{"media/clip_editproxy.mov"});
  json transfers = records_of(fake_->state(), "format_transfers");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]["storage_id"], EP_REMOTE);
  EXPECT_EQ(transfers[0]["format_id"], stored->format_id->str());
}

TEST_F(EditProxyCloud, ScheduleEditProxyTransferTable) {
  struct Case {
    std::string name;
    std::optional<json> remote_settings;  // absent: the storage is unknown (404)
    bool destination_set = true;
    std::optional<int> transfer_status;  // a fault on the transfer request
    std::string expect;                  // transfer, overwrite, nothing
  };
  // A set already at the destination is removed and transferred anew when the storage allows
  // deleting. When it does not, the existing remote file is opened again and no transfer is made.
  // An unknown storage and a transfer answered with 404 or 409 are passed over without an
  // exception, because the local edit proxy is already in place and the job should not fail for
  // them.
  const std::vector<Case> cases = {
      {"delete allowed", json{{"delete", true}}, true, std::nullopt, "transfer"},
      {"no set there yet", json{{"delete", false}}, false, std::nullopt, "transfer"},
      {"delete forbidden with a set", json{{"delete", false}}, true, std::nullopt, "overwrite"},
      {"storage 404", std::nullopt, true, std::nullopt, "nothing"},
      {"transfer answered 404", json{{"delete", true}}, false, 404, "nothing"},
      {"transfer answered 409", json{{"delete", true}}, false, 409, "nothing"},
  };
  const std::string name = "clip_editproxy.mov";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty, the list makes the remote storage unknown to the fake, and looking it up answers
    // 404.
    json remotes = json::array();
    if (c.remote_settings)
      remotes.push_back({{"id", EP_REMOTE}, {"name", "cloud"}, {"method", "S3"}, {"purpose", "FILES"},
                         {"settings", *c.remote_settings}});
    fake_.fresh(base_cloud(remotes));
    clear_file_rows();
    FileModel local = earlier_edit_proxy(name, TC_ASSET_1);
    json format = api->get_format(TC_ASSET_1, local.format_id->str());
    std::string remote_set_id, remote_file_id;
    if (c.destination_set) {
      // The directory is the transcoder's destination_path "edits" joined with the file's own
      // "media", the same place that the transfer is expected to use. A set elsewhere would not
      // count as being in the way.
      json set = api->create_fileset(TC_ASSET_1, json::array(), local.format_id->str(), EP_REMOTE, "edits/media", name,
                                     false, std::nullopt, EP_VERSION);
      remote_set_id = set["id"];
      json file = api->create_file(TC_ASSET_1, remote_set_id, EP_REMOTE, name, "edits/media",
                                   (fs::path(mnt()) / "media" / name).string(), name, std::string("old"), false,
                                   local.format_id->str(), std::string("CLOSED"), EP_VERSION);
      remote_file_id = file["id"];
    }
    if (c.transfer_status)
      fake_->add_fault({{"method", "POST"}, {"path", "formats/[^/]+/storages/[^/]+/$"}, {"status", *c.transfer_status}});
    auto t = ffmpeg({{"storage_id", EP_REMOTE}, {"destination_path", "edits"}});
    EXPECT_NO_THROW(t->schedule_edit_proxy_transfer(*api, local, "media", name, format, EP_REMOTE));
    const json state = fake_->state();
    const json transfers = records_of(state, "format_transfers");
    if (c.expect == "transfer") {
      ASSERT_EQ(transfers.size(), 1u);
      EXPECT_EQ(transfers[0]["destination_directory_path"], "edits/media");
      // The old set has to be gone, or the destination would hold two sets for the same name.
      if (c.destination_set) EXPECT_TRUE(where(records_of(state, "file_sets"), "id", remote_set_id).empty());
    } else if (c.expect == "overwrite") {
      EXPECT_TRUE(transfers.empty());
      ASSERT_EQ(where(records_of(state, "file_sets"), "id", remote_set_id).size(), 1u);
      // The requests are searched, not the final state, because the OPEN status is a step on the
      // way and may have been replaced by the time the state is read.
      bool opened = false;
      for (const auto& r : fake_->requests("files/" + remote_file_id + "/$")) {
        if (r.value("method", "") != "PATCH") continue;
        json body = r.contains("body") ? r["body"] : json();
        if (body.value("status", "") == "OPEN") {
          opened = true;
          EXPECT_EQ(body["size"], "18");  // the record's size, as text
        }
      }
      EXPECT_TRUE(opened);
    } else {
      EXPECT_TRUE(transfers.empty());
      if (c.destination_set && c.remote_settings)
        EXPECT_EQ(where(records_of(state, "file_sets"), "id", remote_set_id).size(), 1u);
    }
  }
}

// ---- direct uploads to real peers -----------------------------------------------------------

class EditProxyPeers : public EditProxyCloud {
 public:
  // The peers are real processes, so they are started once for the suite and shared by its tests.
  // A program that is not installed leaves its pointer null, which SetUp takes as the sign to
  // skip.
  static void SetUpTestSuite() {
    EditProxyCloud::SetUpTestSuite();
    peers_dir_ = new fs::path(tsg::testing::fresh_dir("tsg_editproxy", "peers"));
    if (::access("/usr/bin/s3rver", X_OK) == 0) s3_ = new tsg::testing::S3rverProcess(*peers_dir_ / "s3");
    if (::access(tsg::testing::AZURITE_PROGRAM, X_OK) == 0)
      azurite_ = new tsg::testing::AzuriteProcess(*peers_dir_ / "azure");
  }
  static void TearDownTestSuite() {
    // The processes are ended before their folder is removed, since they keep their data in it.
    // The pointers go back to null so that a later run of the suite in the same process does not
    // see stale ones; deleting a null pointer is harmless when a peer was not started.
    delete s3_;
    s3_ = nullptr;
    delete azurite_;
    azurite_ = nullptr;
    if (peers_dir_) fs::remove_all(*peers_dir_);
    delete peers_dir_;
    peers_dir_ = nullptr;
    EditProxyCloud::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function, so the fixture below is not set up and the test body
    // does not run. Both peers are needed, as each test goes through both methods.
    if (!s3_ || !azurite_) GTEST_SKIP() << "s3rver or azurite is not installed (scripts/install-deps)";
    EditProxyCloud::SetUp();
  }
  // Both peers are listed whichever method is asked for; the method of the remote storage is what
  // differs between the two runs of a test.
  json peers_cloud(const std::string& method) {
    json cloud = base_cloud(json::array({{{"id", EP_REMOTE}, {"name", "cloud"}, {"method", method},
                                          {"purpose", "FILES"}, {"settings", json::object()}}}));
    // The bucket name must agree with the "/tsg/" in the addresses that object and put_object
    // build.
    cloud["s3_peers"] = json::array(
        {{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"}, {"directory", s3_->directory.string()}}});
    cloud["azure_peers"] = json::array({azurite_->peer_row()});
    return cloud;
  }
  // Reads from the peer itself and not from the fake's records, so the tests see the bytes that
  // arrived. For S3, a status other than 200 gives no value, which makes a missing object differ
  // from an empty one.
  std::optional<std::string> object(const std::string& method, const std::string& key) {
    if (method == "AZURE") return azurite_->blob(key);
    utils::HttpRequest r;
    r.url = s3_->endpoint + "/tsg/" + key;
    auto a = utils::perform(r);
    if (a.status != 200) return std::nullopt;
    return a.body;
  }
  void put_object(const std::string& method, const std::string& key, const std::string& bytes) {
    utils::HttpRequest r;
    r.method = "PUT";
    if (method == "AZURE") {
      r.url = azurite_->account_url(azurite_->container + "/" + key);
      // Azure requires the blob type header when a blob is put; S3 has no such header.
      utils::set_header(r.headers, "x-ms-blob-type", "BlockBlob");
    } else {
      r.url = s3_->endpoint + "/tsg/" + key;
    }
    r.body = bytes;
    const int status = utils::perform(r).status;
    // S3 answers a PUT with 200 and Azure with 201. A failed ASSERT in a helper leaves just the
    // helper: the failure is recorded, but the calling test goes on.
    ASSERT_TRUE(status == 200 || status == 201) << status;
  }

  // Static because the suite-wide set-up functions are static and cannot reach members of a test
  // object.
  static inline fs::path* peers_dir_ = nullptr;
  static inline tsg::testing::S3rverProcess* s3_ = nullptr;
  static inline tsg::testing::AzuriteProcess* azurite_ = nullptr;
};

TEST_F(EditProxyPeers, DirectUploadLeavesNothingLocal) {
  for (const std::string method : {"S3", "AZURE"}) {
    SCOPED_TRACE(method);
    fake_.fresh(peers_cloud(method));
    clear_file_rows();
    SimpleEditProxyHandler h = handler(EP_REMOTE, true);
    TranscodingJobModel row = job_row();
    // The content includes the method, so bytes left in one peer cannot pass for an upload to the
    // other.
    const std::string source = finished("direct edit proxy " + method);
    auto stored = h.store_transcode_result_as_edit_proxy(*api, row, source, "clip_editproxy.mov");
    // No value is the successful result in direct mode: there is no local record to return. A
    // failure would come as an exception.
    EXPECT_FALSE(stored);
    EXPECT_TRUE(file_rows().empty());
    EXPECT_FALSE(fs::exists(fs::path(mnt()) / "media" / "clip_editproxy.mov"));
    // Filtering by the remote storage leaves out the original, which is on the local one.
    const json files = where(where(records_of(fake_->state(), "files"), "storage_id", EP_REMOTE), "name",
                             "clip_editproxy.mov");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["status"], "CLOSED");
    EXPECT_EQ(files[0]["checksum"], utils::md5_hex("direct edit proxy " + method));
    EXPECT_EQ(files[0]["directory_path"], "media");
    // The object's key is "files/" and the id of the cloud file; directory and name exist just in
    // the cloud's records.
    EXPECT_EQ(object(method, "files/" + files[0]["id"].get<std::string>()), "direct edit proxy " + method);
  }
}

TEST_F(EditProxyPeers, ObjectAlreadyThereIsRefusedAndItsFormatDeleted) {
  for (const std::string method : {"S3", "AZURE"}) {
    SCOPED_TRACE(method);
    fake_.fresh(peers_cloud(method));
    const std::string source = finished("sixteen bytes!!!");
    SimpleEditProxyHandler h = handler(EP_REMOTE, true);
    // The cloud records are made by a separate call here because the object's key depends on the
    // file id. This gives the test a chance to put an object there before the upload starts.
    json file = SimpleEditProxyHandler::create_format_and_files(*api, "clip_editproxy.mov", source, "media", TC_ASSET_1,
                                                                 EP_VERSION, EP_REMOTE, {{"components", json::array()}},
                                                                 utils::md5_hex("sixteen bytes!!!"), 16);
    const std::string key = "files/" + file["id"].get<std::string>();
    // The two texts differ but are both 16 bytes long, so comparing sizes would not tell the
    // existing object from the one to be uploaded.
    put_object(method, key, "other 16 bytes!!");
    try {
      h.upload_edit_proxy(*api, file, 16, source, EP_REMOTE, TC_ASSET_1, std::nullopt);
      ADD_FAILURE() << "no TranscoderError";
    } catch (const TranscoderError& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to upload edit proxy: clip_editproxy.mov exists on path media"),
                std::string::npos)
          << e.what();
    }
    // The refusal must leave the existing object as it was and take back the format made for this
    // upload, or the asset would list an edit proxy without a file of its own.
    EXPECT_EQ(object(method, key), "other 16 bytes!!");
    EXPECT_TRUE(where(records_of(fake_->state(), "formats"), "id", file["format_id"]).empty());
  }
}
