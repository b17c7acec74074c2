// Media files made at test time (ffmpeg, ImageMagick) in a private folder, a
// cache.db for the MediaInfo cache, and a log capture.
#pragma once

#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace tsg::testing {

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("media_test", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    init_database(db_cache, (dir_ / "cache.db").string(), {.models = get_all_models(&db_cache)});
    sink_ = std::make_shared<CaptureSink>();
    logging::add_sink(sink_);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    db_cache.close();
    std::filesystem::remove_all(dir_);
  }

  // Runs a command line built from fixed arguments and our own temp paths.
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  // A 1 s H.264 .mov with AAC audio and a start timecode.
  std::string make_mov(const std::string& name = "clip.mov") {
    std::string path = (dir_ / name).string();
    run("ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=25 -f lavfi -i sine=duration=1 "
        "-c:v libx264 -c:a aac -timecode 01:00:00:00 -shortest -f mov '" + path + "'");
    return path;
  }
  std::string make_wav(const std::string& name = "tone.wav") {
    std::string path = (dir_ / name).string();
    run("ffmpeg -v error -y -f lavfi -i sine=duration=1 '" + path + "'");
    return path;
  }
  std::string make_image(const std::string& name) {
    std::string path = (dir_ / name).string();
    run("convert -size 16x16 xc:red '" + path + "'");
    return path;
  }
  std::string write_file(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Process ids of the MediaInfo children started so far (from the
  // process-monitor log "Mediainfo started").
  std::vector<pid_t> mediainfo_children() {
    std::vector<pid_t> pids;
    static const std::regex pattern(R"((\d+):Mediainfo started)");
    for (const auto& message : sink_->messages()) {
      std::smatch m;
      if (std::regex_search(message, m, pattern)) pids.push_back(static_cast<pid_t>(std::stol(m[1])));
    }
    return pids;
  }
  // Neither running nor a zombie: the process id is gone.
  static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::filesystem::path dir_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tsg::testing
