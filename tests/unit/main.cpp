// Test runner. The binary doubles as the child program of process tests: a
// child started from a test runs its registered entry instead of the tests.
//
// Every run gets a private folder for the pid locks and the configuration's
// own log file, so that no test reads or writes the host-wide run and log
// folders (another gateway may be running on the machine).
#include "core/config/config.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (auto rc = tsg::utils::run_child_entry_if_requested(argc, argv)) return *rc;

  std::string pattern = (std::filesystem::temp_directory_path() / "tsg_unit_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const std::filesystem::path private_dir = pattern;
  tsg::utils::set_pid_folder_override((private_dir / "run").string());
  const std::string config_log = (private_dir / "log" / "tarnel_storage_gateway.log").string();
  tsg::Config::log_file_path_resolver = [config_log](bool) -> std::optional<std::string> {
    std::filesystem::create_directories(std::filesystem::path(config_log).parent_path());
    return config_log;
  };

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(private_dir, ec);
  return rc;
}
