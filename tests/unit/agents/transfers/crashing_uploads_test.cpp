/*
 * Checks, against a real database file in a throwaway folder, that queued uploads which used up
 * their retries are deleted and logged, while a row one retry below the limit stays.
 */
#include "agents/transfers/crashing_uploads.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "test_support.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <stdlib.h>

using namespace tsg::utils;

namespace {

using DataCaptureSink = tsg::testing::CaptureSink;

}  // namespace

// ---------------------------------------------------------------------------
// Auto-upload purge
// ---------------------------------------------------------------------------

TEST(DataUploadPurge, RowsAtTheRetryLimitAreRemoved) {
  std::string folder = (std::filesystem::temp_directory_path() / "data_test_purge_XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string itself, so from here on `folder` holds the real
  // path.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  {
    tsg::Database h("main.db");
    tsg::init_database(h, folder + "/main.db", {.models = tsg::get_all_models(&h)});
    // The values straddle the limit: 9 stays, 10 and 11 go. A limit moved by one either way
    // changes the count of 2.
    for (int64_t retries : {9, 10, 11}) {
      tsg::FileUploadModel row;
      row.directory_path = "dir";
      row.filename = fmt::format("f{}.mov", retries);
      row.retry_num = retries;
      h.atomic_save(row);
    }
    auto sink = std::make_shared<DataCaptureSink>();
    tsg::logging::add_sink(sink, "app");
    int removed = remove_crashing_file_uploads("/mnt/st", h);
    tsg::logging::remove_sink(sink);
    EXPECT_EQ(removed, 2);
    auto left = h.select<tsg::FileUploadModel>("");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].retry_num, 9);
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{"Max number of retries reached \"/mnt/st/dir/f10.mov\", removed from file upload",
                                        "Max number of retries reached \"/mnt/st/dir/f11.mov\", removed from file upload"}));
    // The purge can be repeated: the row with 9 retries is still there and still below the limit.
    EXPECT_EQ(remove_crashing_file_uploads("/mnt/st", h), 0);
    h.close();
  }
  std::filesystem::remove_all(folder);
}
