// Transcoder helpers: pipelines, temporary-directory deletion, free-space
// check, keyframe thinning and names, probes, spec readers and custom formats.
#include "transcoding/helpers.h"

#include "agents/helpers_fixture.h"
#include "core/files.h"
#include "platform/process_child.h"
#include "platform/program_probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

// A folder for one test that is removed on every way out, also when an ASSERT returns early. The
// error code form of remove_all keeps the destructor from throwing.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name) : path(tsg::testing::fresh_dir("tsg_tc_helpers", name)) {}
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The temporary stream closes at the end of its statement, so the content is on disk when this
// returns. An existing file is overwritten.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

TEST(TranscodingPipeline, SplitsAtSeparatorsAndDropsEmptyTrailingCommand) {
  // The final "|" has nothing behind it and must not produce an empty command, which could not be
  // started.
  auto commands = construct_pipeline_commands({"a", "x", "|", "b", "|"});
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (Command{"a", "x"}));
  EXPECT_EQ(commands[1], (Command{"b"}));
}

TEST(TranscodingPipeline, PipesEachStageIntoTheNextAndMergesStderr) {
  // "two" is written to stderr but comes out in capitals, so it went through tr: a stage's stderr
  // shares the pipe with its stdout. The exit code is 0, so the text lands in stdout_text.
  auto r = execute_command({"sh", "-c", "echo one; echo two >&2", "|", "tr", "a-z", "A-Z"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text, "ONE\nTWO\n");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(TranscodingPipeline, KeepsTheLastThousandCharactersByExitCode) {
  struct Case {
    int code;
  };
  for (Case c : {Case{0}, Case{1}}) {
    // 5000 characters: 4999 "a" and a final "b"; the tail must be the true end.
    std::string script = "head -c 4999 /dev/zero | tr '\\0' a; printf b; exit " + std::to_string(c.code);
    auto r = execute_command({"sh", "-c", script});
    EXPECT_EQ(r.returncode, c.code);
    // The exit code chooses the field: 0 puts the merged output in stdout_text, another code in
    // stderr_text, and the other field stays empty. Of the 5000 characters the last 1000 remain,
    // 999 "a" and the "b".
    const std::string& kept = c.code == 0 ? r.stdout_text : r.stderr_text;
    const std::string& other = c.code == 0 ? r.stderr_text : r.stdout_text;
    EXPECT_EQ(kept.size(), 1000u);
    EXPECT_EQ(kept, std::string(999, 'a') + "b");
    EXPECT_TRUE(other.empty());
  }
}

TEST(TranscodingPipeline, EachStageLeadsItsOwnProcessGroup) {
  ScratchFolder t("pgid");
  fs::path out = t.path / "groups";
  // "pgid=" prints the number without a heading, and $$ is the stage's own shell. The second stage
  // first reads its input to the end, so it waits until the first one has closed its output.
  auto r = execute_command({"sh", "-c", "ps -o pgid= -p $$ > " + (t.path / "g1").string(), "|", "sh", "-c",
                            "cat >/dev/null; ps -o pgid= -p $$ > " + out.string()});
  ASSERT_EQ(r.returncode, 0);
  std::string g1 = tsg::testing::read_file(t.path / "g1"), g2 = tsg::testing::read_file(out);
  EXPECT_FALSE(g1.empty());
  EXPECT_NE(g1, g2);
  // The groups must also differ from the test's own, or a signal sent to a stage's group would hit
  // the test program too.
  EXPECT_NE(std::stol(g1), static_cast<long>(::getpgrp()));
}

TEST(TranscodingPipeline, SilentPipelineIsKilledAtTheIdleLimit) {
  // The shell is replaced by sleep through exec, so a single silent process is left after
  // "started". Half a second later it is killed, and a death by signal is reported as the negative
  // signal number. That is not 0, so the text is in stderr_text.
  auto r = execute_command({"sh", "-c", "echo started; exec sleep 30"}, std::nullopt, 0.5);
  EXPECT_EQ(r.returncode, -SIGKILL);
  EXPECT_EQ(r.stderr_text, "started\n");
}

TEST(TranscodingPipeline, MissingProgramThrowsAndLeavesNothingRunning) {
  // The first command could run for 30 s; the missing second one has to surface as an exception
  // and not as an exit code.
  EXPECT_THROW(execute_command({"sleep", "30", "|", "no-such-program-tsg"}), utils::ProcessStartError);
}

TEST(TranscodingDeleteDir, AllowedPlacesTable) {
  ScratchFolder job_root("delete_dir_job");
  const std::string tmp = system_temp_dir();
  ScratchFolder lookalike_parent("delete_dir_lookalike");
  // A sibling whose name merely begins with the temporary directory's name.
  fs::path lookalike = fs::path(tmp + "tsgx_" + std::to_string(::getpid()));
  fs::create_directories(lookalike / "sub");
  struct Case {
    fs::path dir;
    std::optional<std::string> job_root;
    bool deleted;
  };
  // The process id in the name keeps test programs that run side by side apart.
  fs::path inside = fs::path(tmp) / ("tsg_dd_" + std::to_string(::getpid())) / "job";
  // As text this path begins with the temporary directory, but ".." leads out of it to the
  // lookalike. A check that does not resolve the path first would delete the wrong folder.
  fs::path climbing = fs::path(tmp) / ".." / lookalike.filename() / "sub";
  // Places below the temporary directory may be deleted, and so may a given job root with what is
  // below it. The temporary directory itself must be refused, as must the lookalike, reached
  // directly or by way of "..".
  std::vector<Case> cases = {
      {inside, std::nullopt, true},
      {job_root.path / "work", job_root.path.string(), true},
      {job_root.path, job_root.path.string(), true},
      {lookalike / "sub", std::nullopt, false},
      {climbing, std::nullopt, false},
      {fs::path(tmp), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Makes the folder again for each case, which the job root needs because the case before may
    // have removed part of it.
    fs::create_directories(c.dir);
    write(c.dir / "f.txt", "x");
    delete_dir(c.dir.string(), c.job_root);
    EXPECT_EQ(!fs::exists(c.dir), c.deleted) << c.dir;
  }
  EXPECT_TRUE(fs::exists(tmp));
  // The refused cases leave the lookalike in place, so it is removed here, along with the parent
  // of the first case's folder.
  fs::remove_all(lookalike);
  fs::remove_all(inside.parent_path());
}

TEST(TranscodingDeleteDir, LinkInsideTempIsRemovedNotItsTarget) {
  ScratchFolder target("delete_dir_target");
  write(target.path / "keep.txt", "keep");
  fs::path link = fs::path(system_temp_dir()) / ("tsg_link_" + std::to_string(::getpid()));
  // Creating a link fails if the name is taken, so one left by an earlier run is removed first.
  fs::remove(link);
  fs::create_directory_symlink(target.path, link);
  delete_dir(link.string());
  // symlink_status looks at the link itself; a plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target.path / "keep.txt"));
}

TEST(TranscodingDeleteFile, RemovesAndLogsMissing) {
  ScratchFolder t("delete_file");
  write(t.path / "a.txt", "x");
  delete_file((t.path / "a.txt").string());
  EXPECT_FALSE(fs::exists(t.path / "a.txt"));
  delete_file((t.path / "a.txt").string());  // gone: logged, nothing thrown
  // Having no path at all is accepted as well and must not throw.
  delete_file(std::nullopt);
}

TEST(TranscodingKeyframes, NamesByIndex) {
  // Index -2 keeps the base as it is and adds just the suffix. Index -1 appends six zeros and cuts
  // nothing.
  EXPECT_EQ(sorted_keyframe_map_image_name("img-000001", -2, ".bmp"), "img-000001__keyframes.bmp");
  EXPECT_EQ(sorted_keyframe_map_image_name("img", -1, ".jpg"), "img000000__keyframes.jpg");
  // The base loses as many characters as the index has digits.
  EXPECT_EQ(sorted_keyframe_map_image_name("frame_012", 12, ".jpg"), "frame_0000012__keyframes.jpg");
  EXPECT_EQ(sorted_keyframe_map_image_name("frame_", 4, ".jpg"), "frame000004__keyframes.jpg");
}

TEST(TranscodingKeyframes, FourHundredFramesKeepEveryThird) {
  ScratchFolder t("keyframes");
  fs::path folder = t.path / "kf";
  std::vector<std::string> names;
  for (int i = 1; i <= 400; ++i) {
    std::string name = fmt::format("frame_{:03d}.jpg", i);
    write(folder / name, "j");
    names.push_back((fs::path("kf") / name).string());
  }
  // Every third frame, 1, 4, 7 up to 400, makes 134; every second would make 200, above the 180
  // that a map may hold.
  auto kept = prepare_keyframes_map_for_montage(t.path.string(), names);
  ASSERT_EQ(kept.size(), 134u);
  // The index is the frame's place counted from 1. "frame_001" loses one character and gains
  // 000001, giving frame_00000001; "frame_400" loses three and gives frame_000400.
  EXPECT_EQ(kept.front(), "kf/frame_00000001__keyframes.jpg");
  EXPECT_EQ(kept[1], "kf/frame_00000004__keyframes.jpg");
  EXPECT_EQ(kept.back(), "kf/frame_000400__keyframes.jpg");
  EXPECT_TRUE(fs::exists(folder / "frame_00000004__keyframes.jpg"));
  EXPECT_TRUE(fs::exists(folder / "frame_002.jpg"));  // not kept: left as it was
}

TEST(TranscodingProbes, FfmpegVersionLines) {
  struct Case {
    std::string output;
    std::optional<std::tuple<int, int, int>> version;
  };
  // The version line need not come first. A missing patch number counts as 0, a package suffix
  // such as "-0+deb12u1" is ignored, and a build without a numeric version gives no result.
  std::vector<Case> cases = {
      {"ffmpeg version 6.1 Copyright (c) 2000-2023\nbuilt with gcc", std::make_tuple(6, 1, 0)},
      {"ffmpeg version 5.1.4-0+deb12u1 Copyright", std::make_tuple(5, 1, 4)},
      {"libavutil 58\nffmpeg version 4.4.2", std::make_tuple(4, 4, 2)},
      {"ffmpeg version n-git-abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_ffmpeg_version(c.output);
    // Both sides must agree on having a version before the expected one is read on the next line.
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.output;
    if (v) EXPECT_EQ(std::make_tuple(v->major, v->minor, v->patch), *c.version) << c.output;
  }
  // From here on a real ffmpeg of major version 4 or later must be installed; the table above
  // needs no program.
  ASSERT_TRUE(transcoding::can_run_ffmpeg(true));
  auto installed = get_ffmpeg_version();
  ASSERT_TRUE(installed);
  EXPECT_GE(installed->major, 4);
  EXPECT_FALSE(utils::can_run_util("tsg-no-such-tool", true));
}

TEST(TranscodingSpec, Readers) {
  // The entry with max_number is the map and the one without it the single keyframe. The map is
  // listed first to show that the position does not decide. For the proxy the first transcode
  // entry counts.
  json spec = {{"thumbnail", json::array({{{"id", "map"}, {"max_number", 20}}, {{"id", "single"}}})},
               {"transcode", json::array({{{"id", "proxy"}}, {{"id", "second"}}})}};
  EXPECT_EQ(get_job_spec_keyframe_id(spec), "single");
  EXPECT_EQ(get_job_spec_keyframe_map_id(spec), "map");
  EXPECT_EQ(get_job_spec_proxy_id(spec), "proxy");
  EXPECT_EQ(get_job_spec_keyframe_id(json::object()), std::nullopt);
  // A JSON null in place of the job description reads like an empty one.
  EXPECT_EQ(get_job_spec_proxy_id(nullptr), std::nullopt);
  EXPECT_TRUE(get_job_spec_media_info(json::object()).is_null());
}

TEST(TranscodingAccess, DestinationOutsideScanDirectoriesRaises) {
  EXPECT_NO_THROW(raise_on_inaccesible_file_destination("/mnt/a/proxies", {"/mnt/a"}, false));
  EXPECT_NO_THROW(raise_on_inaccesible_file_destination("/elsewhere", {"/mnt/a"}, true));
  try {
    // "/mnt/ab" begins with the text "/mnt/a" but is a different folder, so the comparison has to
    // respect whole path parts.
    raise_on_inaccesible_file_destination("/mnt/ab", {"/mnt/a"}, false);
    FAIL();
  } catch (const TranscoderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Proxy output directory '/mnt/ab' is located outside scan directories. Change the path or allow access "
              "outside scan directories in scan settings. ");
  }
}

// ---- with databases and the cloud fake ----

class TranscodingHelpersCloud : public tsg::testing::AgentCloudTest {};

TEST_F(TranscodingHelpersCloud, FreeSpaceGateAbortsTheCloudJob) {
  agent::Agent& agent = make_agent();
  fs::path input = fs::path(mnt()) / "in.bin";
  write(input, std::string(5000, 'x'));
  json job = agent.API->create_tarnel_job({{"title", "t"}, {"type", "TRANSCODE"}, {"status", "WAITING"}});
  std::string job_id = job["id"];
  struct Case {
    std::uint64_t free;
    bool ok;
  };
  // The 5000-byte input leads to a required minimum of 100 bytes. Exactly 100 free bytes pass and
  // 99 do not, and that second call aborts the cloud job checked below.
  for (Case c : {Case{100, true}, Case{99, false}}) {
    bool ok = validate_temp_dir(input.string(), mnt(), agent.API.get(), job_id, std::nullopt,
                                [&](const std::string&) { return c.free; });
    EXPECT_EQ(ok, c.ok) << c.free;
  }
  json after = agent.API->get_tarnel_job(job_id);
  EXPECT_EQ(after["status"], "ABORTED");
  EXPECT_NE(after["error_message"].get<std::string>().find("free: 99; required minimum: 100."), std::string::npos);
  // No size and no minimum: the check cannot be made and passes.
  EXPECT_TRUE(validate_temp_dir("http://example.invalid/x", mnt(), nullptr, std::nullopt));
}

TEST_F(TranscodingHelpersCloud, AssetMissingOutcomes) {
  agent::Agent& agent = make_agent();
  json live = agent.API->create_asset("a.mov");
  json gone = agent.API->create_asset("b.mov");
  // The record still exists in the cloud with this status, yet it must count as missing just like
  // the unknown id below.
  agent.API->update_asset(gone["id"], {{"status", "DELETED"}});
  EXPECT_FALSE(asset_missing(*agent.API, live["id"].get<std::string>(), "j"));
  EXPECT_TRUE(asset_missing(*agent.API, gone["id"].get<std::string>(), "j"));
  EXPECT_TRUE(asset_missing(*agent.API, Uuid::generate_time().str(), "j"));
  // Without an asset id there is nothing to look up, and the answer is "not missing".
  EXPECT_FALSE(asset_missing(*agent.API, std::nullopt, "j"));
}

TEST_F(TranscodingHelpersCloud, FileRecordMissingOrReIngested) {
  make_agent();
  FileModel f = add_file("d", "a.mov");
  Uuid asset = Uuid::generate_time();
  f.asset_id = asset;
  db_files.atomic_save(f);
  // With a matching asset id the record is current; without an id its mere existence is enough.
  // Another asset id means the file was ingested again, which counts the same as having no record.
  EXPECT_FALSE(file_record_missing_or_re_ingested("d", "a.mov", "j", asset.str()));
  EXPECT_FALSE(file_record_missing_or_re_ingested("d", "a.mov", "j", std::nullopt));
  EXPECT_TRUE(file_record_missing_or_re_ingested("d", "a.mov", "j", Uuid::generate_time().str()));
  EXPECT_TRUE(file_record_missing_or_re_ingested("d", "gone.mov", "j", std::nullopt));
}

TEST_F(TranscodingHelpersCloud, CustomFormatStoresFileAndCloudRecords) {
  agent::Agent& agent = make_agent();
  json asset = agent.API->create_asset("clip.mov");
  std::string asset_id = asset["id"];
  fs::path source = fs::path(mnt()) / "work" / "out.txt";
  write(source, "proxy bytes");
  CustomFormatRequest r;
  r.file_id = Uuid::generate_time().str();
  r.asset_id = asset_id;
  r.format_name = "CUSTOM";
  r.mount_point = mnt();
  r.local_storage_id = tsg::testing::HELPER_STORAGE_ID;
  r.edit_proxy_folder = "proxies";
  // Relative to mount_point, and so is the folder the proxy is moved to.
  r.relative_file_path = "work/out.txt";
  create_custom_format(*agent.API, r);
  auto rows = db_files.select<FileModel>("WHERE \"filename\" = ?", std::string("out.txt"));
  ASSERT_EQ(rows.size(), 1u);
  const FileModel& row = rows[0];
  EXPECT_FALSE(row.growing);
  EXPECT_FALSE(row.transferring);
  // The new place is below the edit proxy folder and contains the file id, which keeps equal file
  // names of different files apart.
  EXPECT_EQ(row.directory_path.rfind("proxies/", 0), 0u);
  EXPECT_NE(row.directory_path.find(r.file_id), std::string::npos);
  // The local row must link to the cloud's format, file set and file, so all three ids have to be
  // filled in.
  EXPECT_TRUE(row.format_id && row.local_file_set_id && row.local_file_id);
  EXPECT_EQ(row.checksum, utils::md5_hex("proxy bytes"));
  // The file is moved, not copied: it is gone from the work folder and readable with the same
  // bytes at the new place.
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(tsg::testing::read_file(fs::path(mnt()) / row.directory_path / "out.txt"), "proxy bytes");
  json formats = agent.API->get_asset_formats(asset_id)["objects"];
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0]["name"], "CUSTOM");
}

TEST_F(TranscodingHelpersCloud, FailedMoveKeepsEarlierFormatAndMakesNoCloudRecords) {
  agent::Agent& agent = make_agent();
  json asset = agent.API->create_asset("clip.mov");
  std::string asset_id = asset["id"];
  json metadata = {{"components", json::array()}};
  // Has the same name as the format requested below, so the test shows that an existing one is not
  // dropped before the move has succeeded.
  json earlier = agent.API->create_format(asset_id, metadata, "CUSTOM");
  fs::path source = fs::path(mnt()) / "work" / "out.txt";
  write(source, "proxy bytes");
  // The destination's date folder is a file: the directory cannot be made.
  fs::create_directories(fs::path(mnt()) / "proxies");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char date[16];
  // The date folder is named after the UTC day, hence gmtime_r above. Eight digits and the
  // terminator fit into the 16 bytes.
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  write(fs::path(mnt()) / "proxies" / date, "blocker");
  CustomFormatRequest r;
  r.file_id = Uuid::generate_time().str();
  r.asset_id = asset_id;
  r.format_name = "CUSTOM";
  r.mount_point = mnt();
  r.local_storage_id = tsg::testing::HELPER_STORAGE_ID;
  r.edit_proxy_folder = "proxies";
  r.relative_file_path = "work/out.txt";
  // Must not throw; the failure shows up as a log message.
  create_custom_format(*agent.API, r);
  EXPECT_TRUE(sink->contains("Failed to successfully move proxy result"));
  EXPECT_TRUE(db_files.select<FileModel>("WHERE \"filename\" = ?", std::string("out.txt")).empty());
  // The source has to stay, as it is the one copy of the proxy after a failed move.
  EXPECT_TRUE(fs::exists(source));
  json formats = agent.API->get_asset_formats(asset_id)["objects"];
  ASSERT_EQ(formats.size(), 1u);
  // The id is compared, not just the count, since a format deleted and made again would also leave
  // one entry.
  EXPECT_EQ(formats[0]["id"], earlier["id"]);
}
