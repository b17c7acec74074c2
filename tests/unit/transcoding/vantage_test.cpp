// The Vantage transcoder's pure parts: Windows paths, workflow variables on
// XML fixtures, item kinds and their order, keyframe-map names and job states.
#include "transcoding/vantage.h"

#include "core/config/config.h"
#include "core/files.h"
#include "db/models.h"
#include "transcoding/vantage_namespaces.h"
#include "transcoding/vantage_xml.h"

#include <gtest/gtest.h>

#include <map>

using json = nlohmann::json;

namespace tsg::transcoding {
namespace {

// The raw literal holds two real backslashes at the start, the UNC form. Host and share together
// act as the drive of a path, so a path on another host or on C: has no relative form below it.
const std::string SHARE = R"(\\vantage-host\Media)";

// Builds the arguments that every Vantage in these tests is constructed from. The mount is the
// local view of the same storage that SHARE names for Windows, so one file has two spellings.
VantageArgs vantage_args(const std::string& mount, json extra = json::object()) {
  VantageArgs args;
  args.transcoder_id = "9c9c9c9c-0000-4000-8000-000000000001";
  args.settings = {{"host", "127.0.0.1"},  {"port", 8676},
                   {"share_name", SHARE},   {"temp_proxy_folder", R"(proxies\tmp)"},
                   {"workflow_id", "wf-1"}};
  // Each key in extra replaces the default of the same name and leaves the others alone, so a test
  // states only what differs. A host and port given together therefore still keep the share and
  // the workflow id.
  for (auto& [k, v] : extra.items()) args.settings[k] = v;
  args.mount_point = mount;
  return args;
}

// Pins the Windows path rules on whatever platform the test runs on: joining, relative paths and
// normalising are text operations here, with no file touched.
TEST(VantagePaths, WindowsRuleTable) {
  struct Case {
    std::vector<std::string> parts;
    std::string joined;
  };
  // A part without a root is appended with one separator, and an empty part adds none. A part that
  // is rooted but has no drive keeps the share it is joined to, while a part with its own drive
  // discards what came before, as d:x does after C:\base.
  const std::vector<Case> joins = {
      {{SHARE, "a\\b", "c.mov"}, R"(\\vantage-host\Media\a\b\c.mov)"},
      {{SHARE, "", "c.mov"}, R"(\\vantage-host\Media\c.mov)"},
      {{SHARE + "\\", "x"}, R"(\\vantage-host\Media\x)"},
      {{SHARE, "\\rooted"}, R"(\\vantage-host\Media\rooted)"},  // stays on the share
      {{SHARE, R"(\\other\share\x)"}, R"(\\other\share\x)"},    // another drive replaces it
      {{"C:\\base", "d:x"}, "d:x"},
  };
  for (const auto& c : joins) EXPECT_EQ(nt_path::join(c.parts), c.joined) << c.joined;

  struct Rel {
    std::string path, start, expected;  // expected "" = refused
  };
  // The start folder counts as a prefix only by whole components. From the proxies folder to
  // other\x the way is one step up and then down, giving ..\other\x; across drives, or from a
  // relative path to the share, no such way exists and the call must throw.
  const std::vector<Rel> rels = {
      {R"(\\vantage-host\Media\proxies\tmp\.transcode\F\lowres\c.mp4)", SHARE, R"(proxies\tmp\.transcode\F\lowres\c.mp4)"},
      // case-insensitive on drive and components, "/" taken as a separator
      {R"(\\VANTAGE-HOST\media\Proxies/x.mp4)", SHARE + R"(\proxies)", "x.mp4"},
      {R"(\\vantage-host\Media\a\..\b.mp4)", SHARE, "b.mp4"},
      {SHARE, SHARE, "."},
      {R"(\\vantage-host\Media\other\x)", SHARE + R"(\proxies)", R"(..\other\x)"},
      {R"(\\other-host\Media\x.mp4)", SHARE, ""},
      {R"(C:\Media\x.mp4)", SHARE, ""},
      {R"(relative\x.mp4)", SHARE, ""},
  };
  // An empty expected value selects the throwing branch, so refusals and results share one table.
  for (const auto& r : rels) {
    if (r.expected.empty()) {
      EXPECT_THROW(nt_path::relpath(r.path, r.start), std::invalid_argument) << r.path;
    } else {
      EXPECT_EQ(nt_path::relpath(r.path, r.start), r.expected) << r.path;
    }
  }
  struct Norm {
    std::string path, expected;
  };
  // In the first row a and b are entered, two ".." leave them again and the third has nothing left
  // to remove, so only c remains below the share. A relative path has no root to stop at: in
  // a\..\..\b the second ".." is kept. C:x is relative to the drive's current folder, so its
  // surplus ".." is kept as well.
  for (const auto& n : std::vector<Norm>{{R"(\\h\s\a\.\b\..\..\..\c)", R"(\\h\s\c)"},  // ".." stops at the root
                                         {"//h/s/a//b/", R"(\\h\s\a\b)"},
                                         {R"(a\..\..\b)", R"(..\b)"},
                                         {R"(C:x\..\..)", "C:.."},
                                         {R"(\\h\s)", R"(\\h\s)"},
                                         {"", "."}})
    EXPECT_EQ(nt_path::normpath(n.path), n.expected) << n.path;
}

// Checks the two spellings of one location: the Windows form handed to Vantage and the mounted
// form used locally, and the way back from a Windows path to one relative to the share.
TEST(VantagePaths, InputOutputAndRelativePaths) {
  Vantage v(vantage_args("/mnt/storage"));
  EXPECT_EQ(v.base_url, "http://127.0.0.1:8676/");
  EXPECT_EQ(v.get_vantage_file_input_path__nt("clip.mov", "shows/ep 1"),
            R"(\\vantage-host\Media\shows\ep 1\clip.mov)");
  EXPECT_EQ(v.get_vantage_file_input_path__nt("clip.mov", ""), R"(\\vantage-host\Media\clip.mov)");
  // The second argument selects the Windows spelling. Left out, as in the next check, the same
  // folder comes back below the mount with forward slashes.
  EXPECT_EQ(v.get_vantage_file_output_path("F1", true), R"(\\vantage-host\Media\proxies\tmp\.transcode\F1)");
  EXPECT_EQ(v.get_vantage_file_output_path("F1"), "/mnt/storage/proxies/tmp/.transcode/F1");
  EXPECT_EQ(v.get_vantage_base_output_path(), "/mnt/storage/proxies/tmp/.transcode");
  // The share is written here as media, not Media, and must still match, because Windows names
  // ignore case. The result uses forward slashes, so it can be joined to the mount.
  EXPECT_EQ(v.relative_to_share(R"(\\vantage-host\media\proxies\tmp\.transcode\F1\lowres\clip.mp4)"),
            "proxies/tmp/.transcode/F1/lowres/clip.mp4");
  EXPECT_THROW(v.relative_to_share(R"(\\elsewhere\Media\clip.mp4)"), std::invalid_argument);

  // A host that already carries a scheme keeps it, and the port may be text as well as a number.
  // Both must end up in the base URL in the same way.
  Vantage https(vantage_args("/mnt/storage", {{"host", "https://vantage.example"}, {"port", "443"},
                                              {"temp_proxy_folder", ""}}));
  EXPECT_EQ(https.base_url, "https://vantage.example:443/");
  EXPECT_EQ(https.get_vantage_file_output_path("F1", true), R"(\\vantage-host\Media\.transcode\F1)");
  EXPECT_EQ(https.get_vantage_file_output_path("F1"), "/mnt/storage/.transcode/F1");
}

// An output path comes from Vantage's answers, so it is checked against the job's own folder
// before use. The test needs real folders, because one of the refused paths leaves the job folder
// only through a link on disk.
TEST(VantagePaths, OutputsOutsideTheJobFolderAreRefused) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders; what an earlier run left under the same id is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("tsg_vantage_paths_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string file_id = "f1f1f1f1-0000-4000-8000-000000000001";
  const auto folder = dir / "proxies" / "tmp" / ".transcode" / file_id;
  std::filesystem::create_directories(folder / "lowres");
  std::filesystem::create_directories(dir / "media");
  // The link lies inside the job folder but leads to media. A comparison of path text alone would
  // accept escape/original.mov, so the links have to be resolved for it to be refused.
  std::filesystem::create_directory_symlink(dir / "media", folder / "escape");
  Vantage v(vantage_args(dir.string()));
  TranscodingJobModel job;
  job.file_id = Uuid(file_id);
  const std::string inside = "proxies/tmp/.transcode/" + file_id + "/lowres/clip.mp4";
  // A path below the job folder is returned absolute, joined to the mount, although clip.mp4 was
  // not created: the check does not need the output to exist.
  EXPECT_EQ(v.contained_output_path(job, inside), (dir / inside).string());
  // The refused paths are one elsewhere on the share, the job folder itself, another job's folder,
  // two that climb with "..", and the one that goes through the link.
  for (const std::string& bad : std::vector<std::string>{
           "media/original.mov", "proxies/tmp/.transcode/" + file_id, "proxies/tmp/.transcode/other/x.mp4",
           "../../etc/passwd",
                                "proxies/tmp/.transcode/" + file_id + "/../x.mp4",
                                "proxies/tmp/.transcode/" + file_id + "/escape/original.mov"})
    EXPECT_THROW(v.contained_output_path(job, bad), TranscoderError) << bad;
  std::filesystem::remove_all(dir);
}

// ---- workflow variables --------------------------------------------------------------------

std::string ns_attrs() {
  std::string out;
  // Declares every known prefix on the root element, so that the fragments built by condition()
  // can use a:, main:, b: and i: without declarations of their own.
  for (const auto& ns : VANTAGE_NAMESPACES) out += fmt::format(" xmlns:{}=\"{}\"", ns.prefix, ns.uri);
  return out;
}

// The text element is inserted as raw XML, because its exact shape is what the tests vary. Neither
// argument is escaped, so callers must pass well-formed content.
std::string condition(const std::string& name, const std::string& text_element) {
  return "<a:Condition><main:Name>" + name + "</main:Name><main:ConditionValue><main:Default>" + text_element +
         "</main:Default></main:ConditionValue></a:Condition>";
}

// Covers each shape a main:Text can have before a value goes in: one that holds an old string, one
// self-closed and nil, and one nil with a further attribute. A condition without a matching
// variable must come through unchanged.
TEST(VantageVariables, FilledIntoTheRequirementsDocument) {
  const std::string doc = "<main:ArrayOfCondition" + ns_attrs() + ">" +
                          condition("lowres_folder", "<main:Text><b:string>old</b:string></main:Text>") +
                          condition("proxy_bitrate", "<main:Text i:nil=\"true\"/>") +
                          condition("keyframe_width", "<main:Text i:nil=\"true\" keep=\"1\"></main:Text>") +
                          condition("unrelated", "<main:Text><b:string>same</b:string></main:Text>") +
                          "</main:ArrayOfCondition>";
  // The value with & and angle brackets proves that text is escaped when written: if it were
  // inserted raw, the edited document would no longer parse to the same string.
  const VantageVariables values = {{"lowres_folder", R"(\\h\s\.transcode\F\lowres\)"},
                                   {"proxy_bitrate", "800000"},
                                   {"keyframe_width", "320 & <more>"},
                                   {"ppro_folder", R"(\\h\s\ppro\)"}};  // absent from the document
  const std::string edited = Vantage::apply_vantage_variables(doc, values);
  // The result is parsed again and queried instead of compared as text, so the test does not
  // depend on how the serialiser lays out or quotes the document.
  vantage_xml::Document out(edited, "test");

  struct Row {
    std::string name;
    std::vector<std::string> strings;
  };
  // Each row expects exactly one string. The old value of lowres_folder must therefore be replaced
  // and not joined by a second b:string.
  const std::vector<Row> expected = {{"lowres_folder", {R"(\\h\s\.transcode\F\lowres\)"}},
                                     {"proxy_bitrate", {"800000"}},
                                     {"keyframe_width", {"320 & <more>"}},
                                     {"unrelated", {"same"}}};
  for (const auto& row : expected) {
    xmlNodePtr cond = nullptr;
    for (xmlNodePtr c : out.select("//a:Condition"))
      if (out.first_text("main:Name", c) == row.name) cond = c;
    // Stops the test here, since the queries below need a context node. The size check further
    // down guards text[0] in the same way.
    ASSERT_NE(cond, nullptr) << row.name;
    auto text = out.select("main:ConditionValue/main:Default/main:Text", cond);
    ASSERT_EQ(text.size(), 1u);
    std::vector<std::string> strings;
    for (xmlNodePtr s : out.select("b:string", text[0])) strings.push_back(vantage_xml::node_text(s));
    EXPECT_EQ(strings, row.strings) << row.name;
    // An element marked nil may not have content under XML Schema, so the marker has to go once a
    // b:string is inside.
    EXPECT_TRUE(out.select("@i:nil", text[0]).empty()) << row.name;
  }
  // A variable that the workflow does not ask for is dropped silently; no condition is added for
  // it.
  EXPECT_TRUE(out.select("//a:Condition[main:Name='ppro_folder']").empty());
  EXPECT_NE(edited.find("keep=\"1\""), std::string::npos);  // other attributes stay

  EXPECT_THROW(Vantage::apply_vantage_variables("<html><body>oops", values), vantage_xml::VantageAnswerError);
}

// The variables are compared as whole maps, so an additional or missing name fails as surely as a
// wrong value. Numbers are passed on as decimal text.
TEST(VantageVariables, ConfiguredValuesOverTheDefaults) {
  Vantage plain(vantage_args("/mnt"));
  EXPECT_EQ(plain.transcoding_variables(),
            (VantageVariables{{"proxy_resolution_width", "1280"}, {"proxy_resolution_height", "720"},
                              {"proxy_bitrate", "800000"}, {"keyframe_width", "320"}, {"keyframe_height", "180"}}));
  // Only the proxy values are changed here. The keyframe size must stay at 320 by 180, which shows
  // that each setting falls back to its default independently.
  VantageArgs args = vantage_args("/mnt");
  args.proxy_resolution = {640, 360};
  args.proxy_bitrate = 1500000;
  Vantage configured(std::move(args));
  EXPECT_EQ(configured.transcoding_variables(),
            (VantageVariables{{"proxy_resolution_width", "640"}, {"proxy_resolution_height", "360"},
                              {"proxy_bitrate", "1500000"}, {"keyframe_width", "320"}, {"keyframe_height", "180"}}));
}

TEST(VantageAnswers, SubmissionGuid) {
  const std::string ser = vantage_xml::namespace_uri("ser");
  // The element is found by its namespace, declared here as the default one, and the blanks around
  // the id are trimmed. A guid left with blanks would not match the identifiers in later requests.
  EXPECT_EQ(Vantage::get_job_guid("<guid xmlns=\"" + ser + "\"> 1c2d </guid>"), "1c2d");
  // The refused answers are text that is not XML, a guid outside the namespace, a guid without
  // content and another element in the right namespace. All must raise the same error type instead
  // of yielding an unusable id.
  for (const std::string& bad : std::vector<std::string>{"not xml", "<guid>no namespace</guid>",
                                                         "<guid xmlns=\"" + ser + "\"/>",
                                                         "<other xmlns=\"" + ser + "\">x</other>"})
    EXPECT_THROW(Vantage::get_job_guid(bad), vantage_xml::VantageAnswerError) << bad;
}

// ---- kinds, order, names, states --------------------------------------------------------------

TEST(VantageItems, PriorityComparesTheListsAsWritten) {
  Vantage defaults(vantage_args("/mnt"));
  struct Case {
    std::string name;
    int priority;
  };
  // The name is lowered before the lookup, so LOWRES and lowres rank alike. A name found in no
  // list gets 4, the last rank.
  for (const auto& c : std::vector<Case>{{"original", 0}, {"Original", 0}, {"lowres", 1}, {"LOWRES", 1},
                                         {"keyframe", 2}, {"KeyFrame_Map", 3}, {"ppro", 4}, {"", 4}})
    EXPECT_EQ(defaults.get_media_item_priority(c.name), c.priority) << c.name;

  VantageArgs args = vantage_args("/mnt");
  // The configured list replaces the default one, which is why plain lowres no longer ranks 1
  // below. The name Proxy is lowered to proxy and matches the second entry.
  args.lowres_nicknames = std::vector<std::string>{"LOWRES", "proxy"};
  Vantage capitalised(std::move(args));
  EXPECT_EQ(capitalised.get_media_item_priority("LOWRES"), 4);  // never matches: lists are not lowered
  EXPECT_EQ(capitalised.get_media_item_priority("lowres"), 4);
  EXPECT_EQ(capitalised.get_media_item_priority("Proxy"), 1);
}

// Answers of a scripted Vantage on the client's transport seam: "<path>?<query>"
// to body; anything else answers 400.
void script(Vantage& v, std::map<std::string, std::string> answers) {
  // The answers are captured by value because the transport outlives this function: it is called
  // later, whenever the client sends a request.
  v.client->transport = [answers](const utils::HttpRequest& r) {
    utils::HttpResponse response;
    response.url = r.url;
    response.method = r.method;
    const auto path_end = r.url.find('?');
    const std::string path = r.url.substr(0, path_end);
    const std::string query = path_end == std::string::npos ? "" : r.url.substr(path_end + 1);
    const std::string key = path.substr(path.find('/', 8) + 1) + "?" + query;
    auto it = answers.find(key);
    // An unknown request is an ordinary answer with status 400 and not an exception from the
    // transport, so the client's own error handling runs. The body names the key, which helps when
    // a script lacks an entry.
    response.status = it == answers.end() ? 400 : 200;
    response.body = it == answers.end() ? "<Error>unknown " + key + "</Error>" : it->second;
    return response;
  };
}

std::string main_ns() { return vantage_xml::namespace_uri("main"); }

// Builds a media listing in exactly the order given, since the order is what the priority test
// varies. Names and ids go in unescaped.
std::string items(const std::vector<std::pair<std::string, std::string>>& id_names) {
  std::string out = "<ArrayOfItemType xmlns=\"" + main_ns() + "\">";
  for (const auto& [id, name] : id_names)
    out += "<ItemType><Identifier>" + id + "</Identifier><Item><Name>" + name + "</Name></Item></ItemType>";
  return out + "</ArrayOfItemType>";
}

std::string paths(const std::vector<std::string>& list) {
  std::string out = "<ArrayOfstring xmlns=\"" + vantage_xml::namespace_uri("b") + "\">";
  for (const auto& p : list) out += "<string>" + p + "</string>";
  return out + "</ArrayOfstring>";
}

// Two contents with shuffled items must come out as one list sorted by priority. Within a priority
// c1 stands before c2 although the job lists c2 first.
TEST(VantageItems, HandledInPriorityOrderWhateverTheListing) {
  Vantage v(vantage_args("/mnt"));
  const std::string out = SHARE + R"(\proxies\tmp\.transcode\F)";
  script(v, {{"JobRest/GetContentsForJob?identifier=J",
              "<ArrayOfContentType xmlns=\"" + main_ns() +
                  "\"><ContentType><Identifier>c2</Identifier></ContentType>"
                  "<ContentType><Identifier>c1</Identifier></ContentType></ArrayOfContentType>"},
             // listed 4, 1, 0, 3, 2
             {"ContentRest/GetContentMedia?identifier=c1",
              items({{"m4", "ppro"}, {"m1", "LowRes"}, {"m0", "original"}, {"m3", "keyframe_map"}, {"m2", "keyframe"}})},
             {"ContentRest/GetContentMedia?identifier=c2", items({{"n4", "mxf"}, {"n1", "lowres"}})},
             {"ItemRest/GetItemFilePaths?identifier=m4", paths({out + R"(\ppro\a.mov)"})},
             {"ItemRest/GetItemFilePaths?identifier=m1", paths({out + R"(\lowres\a.mp4)"})},
             {"ItemRest/GetItemFilePaths?identifier=m0", paths({SHARE + R"(\media\a.mov)"})},
             {"ItemRest/GetItemFilePaths?identifier=m3",
              paths({out + R"(\keyframe\a_0001.jpg)", out + R"(\keyframe\a_0002.jpg)"})},
             {"ItemRest/GetItemFilePaths?identifier=m2", paths({out + R"(\keyframe\a.jpg)"})},
             {"ItemRest/GetItemFilePaths?identifier=n4", paths({R"(\\elsewhere\x\a.mxf)"})},
             {"ItemRest/GetItemFilePaths?identifier=n1", paths({out + R"(\lowres\b.mp4)"})}});
  std::vector<std::string> order;
  // An output that cannot be expressed relative to the share carries an error in its own entry.
  // The loop prints it as refused, so one bad path does not cost the other outputs.
  for (const auto& o : v.ordered_outputs("J"))
    order.push_back(
        fmt::format("{} {} {} {}", o.priority, o.content_id, o.item.name, o.item.error ? "refused" : o.item.path));
  // The keyframe map has two file paths and is represented here by the first, a_0001.jpg. The
  // original lies outside the job folder but on the share, so it still gets a relative path.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "0 c1 original media/a.mov",
                       "1 c1 LowRes proxies/tmp/.transcode/F/lowres/a.mp4",
                       "1 c2 lowres proxies/tmp/.transcode/F/lowres/b.mp4",
                       "2 c1 keyframe proxies/tmp/.transcode/F/keyframe/a.jpg",
                       "3 c1 keyframe_map proxies/tmp/.transcode/F/keyframe/a_0001.jpg",
                       "4 c1 ppro proxies/tmp/.transcode/F/ppro/a.mov",
                       "4 c2 mxf refused",
                   }));
}

TEST(VantageItems, SortedKeyframeMapImageName) {
  struct Case {
    std::string base;
    long index;
    std::string expected;
  };
  // An index found at the end of the base is cut off and written again with six digits: clip_0012
  // with 12 becomes clip_00 plus 000012. With -1 the base stays whole and six zeros follow. The
  // fixed width makes the names sort in image order.
  for (const auto& c : std::vector<Case>{{"clip_0001", -1, "clip_0001000000_keyframesmap.jpg"},
                                         {"clip_0007", 7, "clip_000000007_keyframesmap.jpg"},
                                         {"clip_0012", 12, "clip_00000012_keyframesmap.jpg"},
                                         {"7", 7, "000007_keyframesmap.jpg"}})
    EXPECT_EQ(Vantage::sorted_keyframe_map_image_name(c.base, c.index, ".jpg"), c.expected) << c.index;
}

TEST(VantageStates, ClassifiedAsTheJobStateSays) {
  struct Case {
    std::string state;
    bool finished, completed, failed, aborted;
  };
  // Finished means that polling can stop, not that the job succeeded. Paused shows the difference:
  // it is finished but neither completed, failed nor aborted, so callers must not infer an outcome
  // from finished alone.
  for (const auto& c : std::vector<Case>{{"Complete", true, true, false, false},
                                         {"Failed", true, false, true, false},
                                         {"DoesNotExist", true, false, true, false},
                                         {"StoppedByUser", true, false, false, true},
                                         {"Active", false, false, false, false},
                                         {"Waiting", false, false, false, false},
                                         {"WaitingToRetry", false, false, false, false},
                                         {"Paused", true, false, false, false}}) {
    VantageJobStatus s = Vantage::classify_job_state(c.state);
    // Comparing the four flags as one vector makes a failure print the whole classification of the
    // state.
    EXPECT_EQ(std::vector<bool>({s.finished, s.completed, s.failed, s.aborted}),
              std::vector<bool>({c.finished, c.completed, c.failed, c.aborted}))
        << c.state;
  }
}

TEST(VantageStates, MissingJobAndBadAnswers) {
  Vantage v(vantage_args("/mnt"));
  // Makes the client's waits return at once, so that a retry after a 400 does not slow the test
  // down.
  v.client->sleeper = [](double) {};
  // The workflow lists only the job named other. That list decides what a 400 on a job's state
  // means: a job absent from it is gone, a job present in it has a real error.
  const std::string jobs = "<ArrayOfJobType xmlns=\"" + main_ns() +
                           "\"><JobType><Identifier>other</Identifier></JobType></ArrayOfJobType>";
  script(v, {{"WorkflowRest/GetJobsForWorkflow?identifier=wf-1&filter=All", jobs},
             {"JobRest/GetJobState?identifier=R",
              "<WorkflowJobState xmlns=\"" + main_ns() + "\">WaitingToRetry</WorkflowJobState>"},
             {"JobRest/GetPercentageJobCompleted?identifier=R", "<int xmlns=\"" + main_ns() + "\">42</int>"},
             {"JobRest/GetJobState?identifier=G", "<html>garbage"},
             {"JobRest/GetJobState?identifier=P",
              "<WorkflowJobState xmlns=\"" + main_ns() + "\">Active</WorkflowJobState>"},
             {"JobRest/GetPercentageJobCompleted?identifier=P", "<int>lots</int>"}});
  // The status takes two requests, one for the state and one for the percentage. WaitingToRetry
  // must count as still running and not as a failure.
  VantageJobStatus running = v.get_job_status("R");
  EXPECT_FALSE(running.finished);
  EXPECT_EQ(running.progress, 42);

  VantageJobStatus missing = v.get_job_status("gone");  // 400, absent from the list
  EXPECT_TRUE(missing.finished && missing.failed);
  // A missing job has no percentage at all, so progress stays unset instead of reading 0.
  EXPECT_FALSE(missing.completed || missing.aborted || missing.progress);

  // G fails on the state itself. P has a readable state but an unusable percentage, and must raise
  // as well instead of reporting a made-up progress.
  EXPECT_THROW(v.get_job_status("G"), vantage_xml::VantageAnswerError);
  EXPECT_THROW(v.get_job_status("P"), vantage_xml::VantageAnswerError);
  // A 400 for a job that the workflow still lists is raised.
  try {
    v.get_job_status("other");
    FAIL() << "no error";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 400);
  }
}

}  // namespace
}  // namespace tsg::transcoding
