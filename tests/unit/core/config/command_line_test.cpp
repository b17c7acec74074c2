#include "core/config/command_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace tsg {
namespace {

TEST(CommandLineParse, ValuesAndForms) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json expected;  // subset of the parsed values
  };
  const Case cases[] = {
      {{}, {{"config", "/etc/tarnel/tarnel_storage_gateway/config.ini"}, {"debug", false}, {"app_id", nullptr}}},
      {{"--app-id", "a1", "--sleep-time=3"}, {{"app_id", "a1"}, {"sleep_time", 3}}},
      {{"--sleep", "4"}, {{"sleep_time", 4}}},  // unique prefix
      {{"--debug", "--shell", "--transcode-worker"}, {{"debug", true}, {"shell", true}, {"transcode_worker", true}}},
      {{"--config", "/tmp/c.ini", "--config", "/tmp/d.ini"}, {{"config", "/tmp/d.ini"}}},
      {{"--proxy-bitrate", "-5"}, {{"proxy_bitrate", -5}}},
      {{"--filename-is-external-id", "yes", "--checksum-max-workers", "2"},
       {{"filename_is_external_id", "yes"}, {"checksum_max_workers", 2}}},
      {{"--version"}, {{"version", true}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(parsed.args.at(it.key()), it.value()) << it.key() << " in " << nlohmann::json(c.args).dump();
  }
}

TEST(CommandLineParse, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--foo"}, "brennick: error: unrecognized arguments: --foo"},
      {{"stray"}, "brennick: error: unrecognized arguments: stray"},
      {{"--sleep-time", "abc"}, "brennick: error: argument --sleep-time: invalid int value: 'abc'"},
      {{"--app-id"}, "brennick: error: argument --app-id: expected one argument"},
      {{"--app-id", "--debug"}, "brennick: error: argument --app-id: expected one argument"},
      {{"--debug=1"}, "brennick: error: argument --debug: ignored explicit argument '1'"},
      {{"--s", "1"}, "brennick: error: ambiguous option: --s could match"},
  };
  for (const auto& c : cases) {
    try {
      parse_command_line(c.args);
      ADD_FAILURE() << nlohmann::json(c.args).dump();
    } catch (const CommandLineExit& e) {
      EXPECT_EQ(e.code, 2);
      EXPECT_EQ(e.text.rfind("usage: brennick [-h]", 0), 0u) << e.text;
      EXPECT_NE(e.text.find(c.message), std::string::npos) << e.text;
    }
  }
}

TEST(CommandLineParse, HelpShowsTextsButNotShell) {
  try {
    parse_command_line({"--help"});
    ADD_FAILURE();
  } catch (const CommandLineExit& e) {
    EXPECT_EQ(e.code, 0);
    for (const char* text : {"Display the program version and exit.", "Config file path",
                             "Proxy resolution. From 640x360 to 1920x1080", "Proxy bitrate. From 200000 to 99000000",
                             "--checksum-max-workers CHECKSUM_MAX_WORKERS"})
      EXPECT_NE(e.text.find(text), std::string::npos) << text;
    EXPECT_EQ(e.text.find("--shell"), std::string::npos);
  }
}

TEST(CommandLineParse, EdgeTranscoderVariant) {
  auto parsed = parse_command_line({"--clear-transcoder-data"}, true);
  EXPECT_EQ(parsed.args["clear_transcoder_data"], true);
  EXPECT_EQ(parsed.args["config"], "/etc/tarnel/tarnel_edge_transcoder/config.ini");
  EXPECT_FALSE(parsed.args.contains("storage_id"));
  EXPECT_THROW(parse_command_line({"--storage-id", "x"}, true), CommandLineExit);
  EXPECT_THROW(parse_command_line({"--clear-transcoder-data"}, false), CommandLineExit);
}

TEST(CommandLineOverrides, OnlyTrueNonZeroNonEmptyValues) {
  auto args = parse_command_line({"--sleep-time", "0", "--max-transcoding-jobs", "3", "--app-id", "",
                                  "--tarnel-url", "http://c", "--filename-is-external-id", "x", "--version"})
                  .args;
  nlohmann::json overrides = command_line_overrides(args);
  EXPECT_EQ(overrides, (nlohmann::json{{"max_transcoding_jobs", 3},
                                       {"tarnel_url", "http://c"},
                                       {"filename_is_external_id", true}}));
}

// An argv laid out like the kernel's: the strings back to back in one block.
struct FakeArgv {
  explicit FakeArgv(const std::vector<std::string>& args) {
    for (const auto& a : args) block.insert(block.end(), a.begin(), a.end()), block.push_back('\0');
    size_t offset = 0;
    for (const auto& a : args) {
      offsets.push_back(offset);
      offset += a.size() + 1;
    }
    for (size_t o : offsets) argv.push_back(block.data() + o);
    argv.push_back(nullptr);
  }
  std::string cmdline() const { return std::string(block.begin(), block.end()); }
  std::vector<char> block;
  std::vector<size_t> offsets;
  std::vector<char*> argv;
};

TEST(CommandLineSecret, AuthTokenIsOverwrittenInArgv) {
  const std::vector<std::vector<std::string>> forms = {
      {"brennick", "--auth-token", "s3cr3t-token", "--debug"},
      {"brennick", "--auth-token=s3cr3t-token"},
      {"brennick", "--auth", "s3cr3t-token"},
  };
  for (const auto& form : forms) {
    FakeArgv fake(form);
    auto args = parse_command_line_arguments(static_cast<int>(form.size()), fake.argv.data());
    EXPECT_EQ(args["auth_token"], "s3cr3t-token");
    EXPECT_EQ(fake.cmdline().find("s3cr3t"), std::string::npos) << fake.cmdline();
    EXPECT_NE(fake.cmdline().find("xxxxxxxxxxxx"), std::string::npos);
  }
}

TEST(CommandLineSecret, UsageErrorExitsWithTwo) {
  const std::vector<std::string> form = {"brennick", "--auth-token", "s3cr3t-token", "--bogus"};
  FakeArgv fake(form);
  EXPECT_EXIT(
      {
        parse_command_line_arguments(static_cast<int>(form.size()), fake.argv.data());
      },
      ::testing::ExitedWithCode(2), "unrecognized arguments: --bogus");
}

}  // namespace
}  // namespace tsg
