#include "core/config/config.h"

#include "core/config/command_line.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace tsg {
namespace {

using CaptureSink = tsg::testing::CaptureSink;

const char* REQUIRED = "app_id = app\ntarnel_url = http://cloud\nauth_token = tok\nstorage_id = st\n";

class ConfigTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tsg_config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_resolver_ = Config::log_file_path_resolver;
    saved_magick_dir_ = Config::DEFAULT_IMAGE_MAGICK_CONFIG_DIR;
    std::string log_path = dir_ + "/log/tarnel_storage_gateway.log";
    Config::log_file_path_resolver = [log_path](bool) { return std::optional<std::string>(log_path); };
    Config::DEFAULT_IMAGE_MAGICK_CONFIG_DIR = dir_ + "/no_such_magick_dir/";
    capture_ = std::make_shared<CaptureSink>();
    logging::add_sink(capture_, "config");
  }
  void TearDown() override {
    logging::remove_sink(capture_);
    Config::log_file_path_resolver = saved_resolver_;
    Config::DEFAULT_IMAGE_MAGICK_CONFIG_DIR = saved_magick_dir_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write_file(const std::string& text, const std::string& name = "config.ini") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A config whose section `main` holds the required keys and `body`.
  Config make(const std::string& body, const nlohmann::json& overrides = nlohmann::json::object()) {
    return Config(write_file(std::string("[main]\n") + REQUIRED + body), overrides);
  }
  std::string error_of(const std::string& body, const nlohmann::json& overrides = nlohmann::json::object()) {
    try {
      make(body, overrides);
    } catch (const ConfigError& e) {
      EXPECT_TRUE(capture_->contains(std::string("Failed to configure application: ") + e.what())) << e.what();
      return e.what();
    }
    return "<no error>";
  }

  std::string dir_;
  std::shared_ptr<CaptureSink> capture_;
  std::function<std::optional<std::string>(bool)> saved_resolver_;
  std::string saved_magick_dir_;
};

class ConfigLookup : public ConfigTestBase {};

TEST_F(ConfigLookup, OrderOfSources) {
  struct Case {
    std::string body;
    std::vector<std::string> cli;
    long long expected;
    std::string logged;
  };
  const Case cases[] = {
      {"sleep-time = 10\nsleep_time = 20\n", {}, 10, ""},
      {"sleep_time = 20\nsleep-time = 10\n", {}, 10, ""},
      {"sleep-time = 10\nsleep_time = 20\n", {"--sleep-time", "30"}, 30, ""},
      {"sleep-time = 10\nsleep_time = 20\n", {"--sleep-time", "0"}, 10, ""},
      {"sleep_time = 20\n", {}, 20, ""},
      {"SLEEP_Time: 7\n", {}, 7, ""},
      {"", {}, 5, ""},
      {"sleep_time = abc\n", {}, 5, "\"sleep-time\" value is not a valid integer! Default: 5"},
      {"sleep_time =\n", {}, 5, "\"sleep-time\" value is not a valid integer! Default: 5"},
      // A present but empty dashed spelling wins over the underscore one.
      {"sleep-time =\nsleep_time = 20\n", {}, 5, "\"sleep-time\" value is not a valid integer! Default: 5"},
  };
  for (const auto& c : cases) {
    capture_->clear();
    auto overrides = command_line_overrides(parse_command_line(c.cli).args);
    Config config = make(c.body, overrides);
    EXPECT_EQ(config.sleep_time, c.expected) << c.body;
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture_->contains(c.logged)) << c.body;
    }
  }
}

TEST_F(ConfigLookup, Booleans) {
  struct Case {
    std::string value;
    bool expected;
    bool logged;
  };
  const Case cases[] = {{"yes", true, false}, {"ON", true, false}, {"1", true, false}, {"True", true, false},
                        {"off", false, false}, {"No", false, false}, {"maybe", false, true}, {"", false, true}};
  for (const auto& c : cases) {
    capture_->clear();
    Config config = make("debug = " + c.value + "\n");
    EXPECT_EQ(config.debug, c.expected) << c.value;
    EXPECT_EQ(capture_->contains("\"debug\" value is not a valid boolean! Default: false"), c.logged) << c.value;
  }
}

TEST_F(ConfigLookup, ListsAreSplitStrippedAndEmptyItemsDropped) {
  Config config = make("custom_proxy_suffixes = _p1, ,_p2 ,\nvideo_extensions_override =\n");
  EXPECT_EQ(config.custom_proxy_suffixes, (std::vector<std::string>{"_p1", "_p2"}));
  EXPECT_TRUE(config.video_extensions_override.empty());
  EXPECT_EQ(Config::get_list(" a ;; b", ";"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConfigLookup, InterpolationAndPercent) {
  Config config = make("base = /srv\ndata_location = %(BASE)s/data\nedit_proxy_suffix = 100%%\n");
  EXPECT_EQ(config.data_location, "/srv/data");
  EXPECT_EQ(config.edit_proxy_suffix, "100%");
}

TEST_F(ConfigLookup, DefaultSectionAndContinuationLines) {
  std::string path = write_file(std::string("# comment\n; other comment\n[DEFAULT]\nsleep_time = 9\n[main]\n") +
                                REQUIRED + "custom_proxy_suffixes = _a,\n  _b\n[other]\nsleep_time = 1\n");
  Config config(path);
  EXPECT_EQ(config.sleep_time, 9);
  EXPECT_EQ(config.custom_proxy_suffixes, (std::vector<std::string>{"_a", "_b"}));
}

TEST_F(ConfigLookup, RejectedFilesAndBadInterpolation) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const Case cases[] = {
      {"sleep_time = 1\n[main]\n", "File contains no section headers."},
      {std::string("[main]\n") + REQUIRED + "just some words\n", "Source contains parsing errors"},
      {std::string("[main]\n") + REQUIRED + "= value\n", "Source contains parsing errors"},
      {std::string("[main]\n") + REQUIRED + "sleep_time = 1\nSleep_Time = 2\n", "option 'sleep_time'"},
      {std::string("[main]\n") + REQUIRED + "[main]\n", "section 'main' already exists"},
      {std::string("[main]\n") + REQUIRED + "data_location = %(nothing)s\n", "interpolation key 'nothing'"},
      {std::string("[main]\n") + REQUIRED + "data_location = 5%\n", "'%' must be followed by"},
      {std::string("[main]\n") + REQUIRED + "a = %(b)s\nb = %(a)s\ndata_location = %(a)s\n", "Recursion limit"},
  };
  for (const auto& c : cases) {
    try {
      Config config(write_file(c.text));
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // No value of the file is echoed (it may be a secret).
      EXPECT_EQ(std::string(e.what()).find("tok"), std::string::npos) << e.what();
    }
  }
}

TEST_F(ConfigLookup, MissingFileNeedsTheFourRequiredOverrides) {
  nlohmann::json overrides = {{"tarnel_url", "http://cloud"}, {"app_id", "a"}, {"auth_token", "t"},
                              {"storage_id", "s"}};
  Config config(dir_ + "/missing.ini", overrides);
  EXPECT_EQ(config.sleep_time, 5);
  EXPECT_EQ(config.timeout, 60);
  EXPECT_EQ(config.storage_id, "s");
  EXPECT_TRUE(config.configured_as_storage_gateway());
  EXPECT_EQ(config.cmd_args, overrides);

  for (const char* missing : {"tarnel_url", "app_id", "auth_token", "storage_id"}) {
    nlohmann::json partial = overrides;
    partial.erase(missing);
    try {
      Config c(dir_ + "/missing.ini", partial);
      ADD_FAILURE() << missing;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), "Config file does not exists or empty!");
    }
  }
  // A file without section `main` reads the same way.
  EXPECT_THROW(Config(write_file("[other]\nsleep_time = 3\n")), ConfigError);
  EXPECT_EQ(Config(write_file("[other]\nsleep_time = 3\n"), overrides).sleep_time, 5);
}

TEST_F(ConfigLookup, TranscodeWorkerMakesStorageIdOptional) {
  std::string base = "[main]\napp_id = a\ntarnel_url = http://c\nauth_token = t\n";
  Config worker(write_file(base + "transcode_worker = true\ntranscoder_id = tr\n"));
  EXPECT_TRUE(worker.storage_id.empty());
  EXPECT_FALSE(worker.configured_as_storage_gateway());
  EXPECT_TRUE(worker.configured_as_transcode_cloud());
  try {
    Config c(write_file(base));
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "storage-id is missing or empty!");
  }
}

class ConfigBounds : public ConfigTestBase {};

TEST_F(ConfigBounds, ConfigErrorMessages) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"sleep_time = 0\n", "sleep-time must be at least 1"},
      {"timeout = 10\n", "timeout must be between 30 and 3600"},
      {"timeout = 4000\n", "timeout must be between 30 and 3600"},
      {"checksum_max_workers = 0\n", "checksum-max-workers must be at least 1"},
      {"priority_scan_interval = -1\n", "priority-scan-interval must be at least 1"},
      {"fast_extract_mediainfo_timeout = 3601\n", "fast-extract-mediainfo-timeout must be between 0 and 3600"},
      {"upload_chunk_size = 1024\n", "upload-chunk-size must be between 5242880 and 5242880000"},
      {"file_upload_parallel_upload_threads_num = 101\n",
       "file-upload-parallel-upload-threads-num must be between 1 and 100"},
      {"proxy_resolution = 800x200\n", "proxy-resolution should be between 640x360 and 1920x1080"},
      {"lucidlink_instances = 1000\n", "errors parsing integer list 1000: lucidlink_instances values must be between 0 and 999"},
      {"lucidlink_instances = 0,-1\n", "errors parsing integer list 0,-1: lucidlink_instances values must be between 0 and 999"},
      {"lucidlink_instances = 1,x\n", "errors parsing integer list 1,x: invalid literal for int() with base 10: 'x'"},
  };
  for (const auto& c : cases) {
    capture_->clear();
    EXPECT_EQ(error_of(c.body), c.message) << c.body;
  }
  // An override that is out of bounds is refused as well.
  EXPECT_EQ(error_of("", {{"sleep_time", -3}}), "sleep-time must be at least 1");
  // A present but empty required key.
  try {
    Config config(write_file("[main]\napp_id =\ntarnel_url = u\nauth_token = t\nstorage_id = s\n"));
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "app-id is missing or empty!");
  }
}

TEST_F(ConfigBounds, RequiredKeysInOrder) {
  Config c = make("");
  (void)c;
  EXPECT_EQ(Config::validate_integer_range(5, 5, 5), true);
  EXPECT_EQ(Config::validate_integer_range(4, 5, std::nullopt), false);
  std::string path = write_file("[main]\nstorage_id = s\n");
  try {
    Config config(path);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "app-id is missing or empty!");
  }
}

class ConfigDerived : public ConfigTestBase {};

TEST_F(ConfigDerived, ProxyResolution) {
  EXPECT_EQ(make("proxy_resolution = 800x600\n").proxy_resolution, (std::pair<int, int>{800, 600}));
  Config big = make("proxy_resolution = big\n");
  EXPECT_EQ(big.proxy_resolution, (std::pair<int, int>{1280, 720}));
  EXPECT_TRUE(capture_->contains("Wrong proxy-resolution value. Default: 1280x720"));
  EXPECT_EQ(make("proxy_resolution =\n").proxy_resolution, (std::pair<int, int>{1280, 720}));
}

TEST_F(ConfigDerived, ForbiddenDirsKeepNormalisedAbsolutePaths) {
  Config config = make("forbidden_dirs = /mnt/a/;relative/dir; /mnt/b/../c\n");
  ASSERT_TRUE(config.forbidden_dirs.has_value());
  EXPECT_EQ(*config.forbidden_dirs, (std::set<std::string>{"/mnt/a", "/mnt/c"}));
  EXPECT_FALSE(make("").forbidden_dirs.has_value());
}

TEST_F(ConfigDerived, RawExtensionsAreAppendedToDownloadList) {
  Config config = make("raw_image_extensions = .xyz\n");
  ASSERT_EQ(config.image_extensions_requiring_download.size(), 11u);
  EXPECT_EQ(config.image_extensions_requiring_download.back(), ".xyz");
  EXPECT_EQ(config.image_extensions_requiring_download[9], ".ai");
}

TEST_F(ConfigDerived, IngestTimeoutFollowsMediaInfoTimeout) {
  Config raised = make("extract_mediainfo_timeout = 200\nfile_ingest_timeout = 600\n");
  EXPECT_EQ(raised.file_ingest_timeout, 1000);
  EXPECT_TRUE(capture_->contains("Configured File ingest timeout 600s is too low compared with metadata extraction "
                            "timeout 200s. Setting ingest timeout to 1000s."));
  EXPECT_EQ(make("file_ingest_timeout = 900\n").file_ingest_timeout, 900);
}

TEST_F(ConfigDerived, MalformedMapItemsAreSkipped) {
  Config config = make(
      "video_stream_overrides = mxf=0:v:1, mov = 1, broken, a=b=c\n"
      "apply_image_convert_profile = tif=/p/a.icc;/p/b.icc, nothing, x=y=z\n");
  ASSERT_TRUE(config.video_stream_overrides.has_value());
  EXPECT_EQ(*config.video_stream_overrides, (std::map<std::string, std::string>{{"mxf", "0:v:1"}, {"mov", "1"}}));
  ASSERT_TRUE(config.image_convert_profiles.has_value());
  EXPECT_EQ(*config.image_convert_profiles,
            (std::map<std::string, std::vector<std::string>>{{"tif", {"/p/a.icc", "/p/b.icc"}}}));
  EXPECT_TRUE(capture_->contains("\"broken\""));
  EXPECT_TRUE(capture_->contains("\"x=y=z\""));
  Config only_bad = make("video_stream_overrides = broken\n");
  EXPECT_FALSE(only_bad.video_stream_overrides.has_value());
}

TEST_F(ConfigDerived, OtherPostProcessing) {
  Config config = make(
      "hdr-color-primaries = BT.2020, SMPTE432\n"
      "vantage_transcode_skip_nicknames = orig; other\n"
      "vantage_transcode_lowres_nicknames =\n"
      "sqlite_journal_mode = memory\n"
      "file_upload_parallel_upload_threads_num = 0\n"
      "file_upload_parallel_uploads_threads_num = 7\n"
      "enable_iptc_exif_metadata_extraction = false\n"
      "use_file_cache_proxy = true\n"
      "debug = true\n");
  EXPECT_EQ(config.ffmpg_hdr_color_primaries, (std::vector<std::string>{"bt.2020", "smpte432"}));
  EXPECT_EQ(config.vantage_transcode_skip_nicknames, (std::vector<std::string>{"orig", "other"}));
  EXPECT_FALSE(config.vantage_transcode_lowres_nicknames.has_value());
  EXPECT_EQ(config.vantage_transcode_keyframe_nicknames, (std::vector<std::string>{"keyframe"}));
  EXPECT_FALSE(config.sqlite_journal_mode.has_value());
  EXPECT_TRUE(capture_->contains("memory not a supported journal mode delete,wal"));
  EXPECT_EQ(config.file_upload_parallel_upload_threads_num, 7);
  EXPECT_FALSE(config.additional_metadata_extraction);
  EXPECT_FALSE(config.use_file_cache_proxy);  // not the edge-transcoder program
  EXPECT_EQ(config.app_log_backup_count, 12);
  EXPECT_EQ(make("").app_log_backup_count, 3);
  EXPECT_EQ(make("sqlite_journal_mode = wal\n").sqlite_journal_mode, "wal");
}

TEST_F(ConfigDerived, PathKeys) {
  std::string existing = dir_ + "/preset.xml";
  std::ofstream(existing) << "x";
  Config config = make("editready_preset = " + existing + "\nmediainfo_dll_directory = " + dir_ + "/none\n");
  EXPECT_EQ(config.editready_preset, existing);
  EXPECT_FALSE(config.mediainfo_dll_directory.has_value());
  EXPECT_TRUE(capture_->contains("mediainfo-dll-directory: \"" + dir_ + "/none\" non existing path!"));
}

TEST_F(ConfigDerived, ImageMagickConfigFolderIsExported) {
  fs::create_directories(dir_ + "/magick");
  ::unsetenv("MAGICK_CONFIGURE_PATH");
  Config config = make("image-magick-config = " + dir_ + "/magick\n");
  EXPECT_EQ(config.image_magick_config, dir_ + "/magick");
  ASSERT_NE(std::getenv("MAGICK_CONFIGURE_PATH"), nullptr);
  EXPECT_EQ(std::string(std::getenv("MAGICK_CONFIGURE_PATH")), dir_ + "/magick");
  ::unsetenv("MAGICK_CONFIGURE_PATH");
  // The underscore spelling is not a spelling of this key.
  Config other = make("image_magick_config = " + dir_ + "/magick\n");
  EXPECT_FALSE(other.image_magick_config.has_value());
  EXPECT_EQ(std::getenv("MAGICK_CONFIGURE_PATH"), nullptr);
}

TEST_F(ConfigDerived, ConfigLogFileIsWritten) {
  make("sleep_time = abc\n");
  std::ifstream in(dir_ + "/log/tarnel_storage_gateway.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"sleep-time\" value is not a valid integer! Default: 5"), std::string::npos);
  EXPECT_EQ(text.find("tok"), std::string::npos);  // the token is never logged
}

TEST(ConfigEnv, OriginalEnvRestoresLibraryPath) {
  const char* saved_path = std::getenv("LD_LIBRARY_PATH");
  std::string saved = saved_path ? saved_path : "";
  ::setenv("LD_LIBRARY_PATH", "/opt/bundle/lib", 1);
  ::setenv("LD_LIBRARY_PATH_ORIG", "/usr/local/lib", 1);
  EXPECT_EQ(get_original_env()["LD_LIBRARY_PATH"], "/usr/local/lib");
  ::unsetenv("LD_LIBRARY_PATH_ORIG");
  auto env = get_original_env();
  EXPECT_EQ(env.count("LD_LIBRARY_PATH"), 0u);
  EXPECT_EQ(env.count("PATH"), std::getenv("PATH") ? 1u : 0u);
  if (saved_path)
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    ::unsetenv("LD_LIBRARY_PATH");
}

class ConfigProcess : public ConfigTestBase {};

TEST_F(ConfigProcess, TransportAndProcessFallbacks) {
  Config config = make("upload_retry_timeout = 0\nrate_limit_remaining_minimum = 0\ntimeout = 45\n"
                       "video_stream_overrides = mxf=1\nproxy_bitrate = 300000\n",
                       {{"shell", true}});
  EXPECT_EQ(config.upload_retry_timeout, 0);
  nlohmann::json j = config.to_json();
  Config copy = Config::from_json(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(copy.to_json(), j);
  EXPECT_TRUE(copy.shell);
  EXPECT_EQ(copy.auth_token, "tok");
  EXPECT_EQ(copy.proxy_bitrate, 300000);

  Config::UPLOAD_RETRY_TIMEOUT = 1;
  Config::RATE_LIMIT_REMAINING_MINIMUM = 1;
  Config::TIMEOUT = 99;
  copy.apply_process_settings();
  EXPECT_EQ(Config::UPLOAD_RETRY_TIMEOUT, 300);
  EXPECT_EQ(Config::RATE_LIMIT_REMAINING_MINIMUM, 50);
  EXPECT_EQ(Config::TIMEOUT, 45);
  copy.timeout = 0;
  copy.apply_process_settings();
  EXPECT_EQ(Config::TIMEOUT, 45);  // zero keeps the value held
  Config defaults = make("");
  defaults.apply_process_settings();
}

// ---- Local HTTP probes against loopback servers ----

// A loopback HTTP/1.0 server: one thread, one request per connection, the
// answer from `handler(path)` as (status, body).
class LocalServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const std::string& path)>;
  LocalServer(const std::string& host, int port, Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return fd_ >= 0 ? port_ : -1; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      auto sp1 = request.find(' ');
      auto sp2 = request.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      auto [status, body] = handler_(path);
      std::string answer = fmt::format("HTTP/1.0 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                       status, body.size(), body);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ConfigProbes : public ConfigTestBase {};

TEST_F(ConfigProbes, LucidLinkPortsServiceGivesTheUrls) {
  const std::string host = "127.0.0.71";
  LocalServer instance(host, 0, [](const std::string&) { return std::pair<int, std::string>{200, "ok"}; });
  ASSERT_GT(instance.port(), 0);
  int instance_port = instance.port();
  std::vector<std::string> asked;
  LocalServer ports(host, 7776, [&](const std::string& path) {
    asked.push_back(path);
    return std::pair<int, std::string>{200, nlohmann::json{{"ports", {instance_port}}}.dump()};
  });
  if (ports.port() < 0) GTEST_SKIP() << "port 7776 on " << host << " is taken";
  Config config = make("enable_lucidlink_upload_api = true\nlucidlink_host = " + host + "\n");
  EXPECT_EQ(config.lucidlink_instance_urls,
            (std::vector<std::string>{"http://" + host + ":" + std::to_string(instance_port)}));
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1"}));
}

TEST_F(ConfigProbes, LucidLinkFallbackUrlsAndErrors) {
  const std::string host = "127.0.0.73";  // nothing listens here
  EXPECT_EQ(error_of("enable_lucidlink_upload_api = true\nlucidlink_host = " + host +
                     "\nlucidlink_instances = 0,1\nlucidlink_mount_points = /a,/b,/c\n"),
            "number of configured LucidLink mount points differ from instances: ['/a', '/b', '/c'] vs "
            "['http://127.0.0.73:7778', 'http://127.0.0.73:7779']");
  EXPECT_TRUE(capture_->contains("failed to get lucidlink instances: "));
  EXPECT_EQ(error_of("enable_lucidlink_upload_api = true\nlucidlink_host = " + host + "\nlucidlink_instances = 0,1\n"),
            "unable to connect to http://127.0.0.73:7778, make sure LucidLink is running");
  // Off: nothing is probed.
  EXPECT_TRUE(make("lucidlink_host = " + host + "\n").lucidlink_instance_urls.empty());
}

TEST_F(ConfigProbes, FileCacheProxyOnlyInTheEdgeTranscoder) {
  std::atomic<int> cleanups{0};
  LocalServer cache("127.0.0.1", 0, [&](const std::string& path) {
    if (path == "/cleanup/all/") ++cleanups;
    return std::pair<int, std::string>{path == "/health/" || path == "/cleanup/all/" ? 200 : 404, "ok"};
  });
  std::string url = "http://127.0.0.1:" + std::to_string(cache.port()) + "/some/path";
  std::string body = std::string("[main]\n") + REQUIRED + "use_file_cache_proxy = true\nfile_cache_url = " + url + "\n";
  Config edge(write_file(body), nlohmann::json::object(), true);
  EXPECT_TRUE(edge.use_file_cache_proxy);
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_TRUE(capture_->contains("Using file cache proxy for remote files"));

  edge.file_cache_url = "http://127.0.0.1:1/";
  EXPECT_FALSE(edge.test_file_cache_proxy(1, 0));
}

}  // namespace
}  // namespace tsg
