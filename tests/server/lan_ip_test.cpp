#include <gtest/gtest.h>

#include "server/config_routes.h"
#include "core/settings.h"
#include "support/test_env.h"

namespace quillory {
namespace {

// The probe address is a setting, so the probe can be pointed at loopback and checked here
// without any route to the internet.
TEST(LanIpProbe, FollowsTheProbeSetting) {
  test::TestEnv env;
  settings_update([](json& r) { r["lan_probe_ip"] = "127.0.0.1"; });
  EXPECT_EQ(_lan_ip(), "127.0.0.1");
  settings_update([](json& r) { r["lan_probe_ip"] = "not an address"; });
  EXPECT_EQ(_lan_ip(), "");
}

}  // namespace
}  // namespace quillory
