// The live-status report against the cloud fake.
#include "cloud/objects/report.h"

#include "core/config/config.h"
#include "cloud/objects/helpers_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::HELPER_STORAGE;
using testing::TarnelHelpersTest;
using SteadyClock = std::chrono::steady_clock;

class TarnelReport : public TarnelHelpersTest {};

TEST_F(TarnelReport, LiveStatusAtMostEveryTenMinutes) {
  Config gateway = Config::from_json({{"storage_id", HELPER_STORAGE}});
  Config transcoder = Config::from_json({{"storage_id", ""}, {"transcoder_id", "t-1"}});
  // A single captured instant is both the base of the `last` values and the `now` argument, so the
  // first age is exactly ten minutes however slowly the test runs.
  const auto now = SteadyClock::now();
  const auto& log = logging::get_logger("app");
  struct Case {
    std::string name;
    const Config* config;
    std::optional<SteadyClock::time_point> last;
    bool interrupted;
    bool sent;
  };
  // An age of exactly ten minutes is already due, nine is not. The last two rows have no earlier
  // report and would be due by time, so their false comes from the interrupted flag and from the
  // transcoder config.
  const std::vector<Case> cases = {
      {"never sent", &gateway, std::nullopt, false, true},
      {"ten minutes ago", &gateway, now - std::chrono::minutes(10), false, true},
      {"nine minutes ago", &gateway, now - std::chrono::minutes(9), false, false},
      {"stopping", &gateway, std::nullopt, true, false},
      {"not a gateway", &transcoder, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request log is shared by the rows, so without this a PUT from one row would count in the
    // next.
    fake_->clear_requests();
    EXPECT_EQ(tarnel::update_storage_live_status(*api_, *c.config, log, c.last, c.interrupted, now), c.sent);
    auto sent = requests("PUT", "gateway/report/");
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent[0]["body"]["status"], "LIVE");
    }
  }
}

}  // namespace
}  // namespace tsg
