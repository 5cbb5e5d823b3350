// The remote tunnel with the stand-in `cloudflared`: one process however often it is switched
// on, the address from the tool's log, the watchdog's restarts, back-off and probes, and a stop
// that leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/settings.h"
#include "engine/tunnel.h"
#include "support/stand_in.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/regex.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

const char* const FAKE_CLOUDFLARED = QUILLORY_TEST_DIR "/fake-cloudflared";

bool quick_address(const std::string& url) {
  static const Regex re(R"(https://[a-z0-9-]+\.trycloudflare\.com)");
  return re.full_match(url).has_value();
}

class Tunnel : public ::testing::Test {
 protected:
  test::TestEnv env;
  test::StandIn site;    // where the probes of the public address land
  test::StandIn silent;  // a site that answers too late
  std::string log_file;

  void SetUp() override {
    for (const char* v : {"FAKE_CLOUDFLARED_MODE", "FAKE_CLOUDFLARED_DIE_AFTER", "FAKE_CLOUDFLARED_IGNORE_TERM",
                          "FAKE_CLOUDFLARED_CHATTER", "FAKE_CLOUDFLARED_DOMAIN"})
      ::unsetenv(v);
    ::setenv("FAKE_CLOUDFLARED_DELAY", "0.3", 1);
    log_file = (env.root() / "cloudflared.log").string();
    ::setenv("FAKE_CLOUDFLARED_LOG", log_file.c_str(), 1);
    timing({});
    site.reply("GET", "/", 501, "not implemented", "text/plain");
    set_tunnel_probe_target([this](const std::string&) { return site.base() + "/"; });
  }
  void TearDown() override {
    tunnel_shutdown();
    set_tunnel_timing({});
    set_tunnel_probe_target({});
  }

  void timing(TunnelTiming t) {
    if (t.round == 15) t.round = 0.02;
    t.probe_timeout = 0.3;
    t.stop_grace = 1;
    set_tunnel_timing(t);
  }
  fs::path tool() const { return env.home() / ".local/bin/cloudflared"; }
  void install_tool() {
    fs::create_directories(tool().parent_path());
    fs::create_symlink(FAKE_CLOUDFLARED, tool());
  }
  void remove_tool() { fs::remove(tool()); }
  std::vector<json> runs() const { return test::fake_log_lines(log_file); }
  static bool reaped(pid_t pid) { return test::proc_state(pid).empty(); }

  // Probes answered with any status keep the process; three that get no answer end it (killed
  // when it does not end by itself) and the next round starts a new one.
  void silent_probes_end_the_process() {
    install_tool();
    ASSERT_EQ(tunnel_start()["ok"], true);
    pid_t pid = tunnel_pid();
    // The server answers HEAD with 501: reachable all the same.
    ASSERT_TRUE(test::wait_until([&] { return site.count("HEAD", "/") >= 4; }));
    EXPECT_EQ(tunnel_pid(), pid);
    EXPECT_EQ(runs().size(), 1u);

    silent.on("GET", "/", [](const httplib::Request&, httplib::Response& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the probe's time limit
      r.status = 200;
    });
    set_tunnel_probe_target([&](const std::string& url) {
      EXPECT_EQ(url, tunnel_status()["url"].get<std::string>() + "/");
      return silent.base() + "/";
    });
    // Until the third silent probe the process stays; then it is ended and started anew.
    bool early = false;
    ASSERT_TRUE(test::wait_until([&] {
      int seen = silent.count("HEAD", "/");
      pid_t now = tunnel_pid();
      if (now != pid && seen < 3) early = true;
      if (now == pid || now == 0) return false;
      // The new process answers again: nothing ends it before the checks below.
      set_tunnel_probe_target([this](const std::string&) { return site.base() + "/"; });
      return true;
    }, 20));
    EXPECT_FALSE(early);
    EXPECT_GE(silent.count("HEAD", "/"), 3);
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(test::wait_until([] { return tunnel_status()["reconnecting"] == false; }));
    EXPECT_EQ(runs().size(), 2u);
  }
};

TEST(TunnelAddress, TakesTheQuickTunnelAddressOfALogLine) {
  struct Row {
    const char* line;
    const char* want;
  } rows[] = {
      {"2025-01-01T00:00:01Z INF |  https://maple-river-quiet-1a2b3c.trycloudflare.com                   |",
       "https://maple-river-quiet-1a2b3c.trycloudflare.com"},
      {"INF https://a.trycloudflare.com", "https://a.trycloudflare.com"},
      // The tool's own advice names other hosts of the company.
      {"INF ... by following: https://developers.cloudflare.com/cloudflare-one/connections/connect-apps", ""},
      {"INF Requesting new quick Tunnel on trycloudflare.com...", ""},
      // A failed request names the service's API host: that is no address of ours.
      {"ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp", ""},
      {"https://Upper.trycloudflare.com https://lower-2.trycloudflare.com", "https://lower-2.trycloudflare.com"},
      {"https://x.trycloudflare.community", ""},
      {"https://x.trycloudflare.com.evil.example", ""},
      {"https://x_y.trycloudflare.com", ""},
      {"https://.trycloudflare.com", ""},
      {"http://plain.trycloudflare.com", ""},
      {"https://https://b.trycloudflare.com/", "https://b.trycloudflare.com"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(tunnel_address_in(r.line, "trycloudflare.com"), r.want) << r.line;
  EXPECT_EQ(tunnel_address_in("https://a.tunnel.test", "tunnel.test"), "https://a.tunnel.test");
  EXPECT_EQ(tunnel_address_in("https://a.trycloudflare.com", "tunnel.test"), "");
  EXPECT_EQ(tunnel_address_in("https://a.trycloudflare.com", ""), "");
}

TEST_F(Tunnel, SwitchedOnTwiceAndAtOnceLaunchesOneProcess) {
  install_tool();
  EXPECT_EQ(_cloudflared_bin(), tool().string());
  int launched = tunnel_launches();
  json first = tunnel_start();
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["error"], "");
  std::string url = first["url"];
  EXPECT_TRUE(quick_address(url)) << url;
  EXPECT_EQ(tunnel_status(), json({{"running", true}, {"url", url}, {"reconnecting", false}}));
  EXPECT_EQ(tunnel_host(), url.substr(8));

  json again = tunnel_start();
  EXPECT_EQ(again, json({{"ok", true}, {"running", true}, {"url", url}}));
  // Starts from the page, the start-up and the watchdog may come together.
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([] { tunnel_start(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(tunnel_launches(), launched + 1);
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["url"], url);
  EXPECT_EQ(r[0]["argv"], json({"tunnel", "--url", "http://localhost:" + std::to_string(paths().PORT), "--protocol",
                                "http2", "--no-autoupdate"}));
}

TEST_F(Tunnel, WithoutTheToolItAsksForTheInstallerAndChangesNothing) {
  ASSERT_EQ(_cloudflared_bin(), "");
  EXPECT_EQ(tunnel_start(), json({{"ok", false},
                                  {"error", "cloudflared가 설치돼 있지 않습니다."},
                                  {"running", false},
                                  {"url", ""},
                                  {"needs_install", true}}));
  EXPECT_EQ(tunnel_status(), json({{"running", false}, {"url", ""}, {"reconnecting", false}}));
  EXPECT_EQ(tunnel_pid(), 0);
}

TEST_F(Tunnel, AToolThatCannotRunAnswersWithTheSystemsMessageAndChangesNothing) {
  // A download for another machine: there and executable, but no program of this one.
  test::put(tool(), std::string("\x7f" "ELF") + std::string(60, '\x01'));
  fs::permissions(tool(), fs::perms::owner_all);
  int launched = tunnel_launches();
  json r = tunnel_start();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["running"], false);
  EXPECT_EQ(r["url"], "");
  EXPECT_FALSE(r.contains("needs_install"));
  EXPECT_NE(r["error"].get<std::string>().find("Exec format error"), std::string::npos) << r.dump();
  EXPECT_EQ(tunnel_status(), json({{"running", false}, {"url", ""}, {"reconnecting", false}}));
  EXPECT_EQ(tunnel_launches(), launched);
}

TEST_F(Tunnel, AKilledToolIsReconnectingThenRestartedWithANewAddress) {
  install_tool();
  json first = tunnel_start();
  ASSERT_EQ(first["ok"], true);
  pid_t pid = tunnel_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(test::wait_until([] { return tunnel_status()["reconnecting"] == true; }));
  EXPECT_TRUE(test::wait_until([&] {
    json s = tunnel_status();
    return s["running"] == true && !s["url"].get<std::string>().empty() && s["url"] != first["url"];
  }));
  EXPECT_EQ(tunnel_status()["reconnecting"], false);
  EXPECT_NE(tunnel_pid(), pid);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(runs().size(), 2u);
  // The old address is not served any more, the new one is.
  EXPECT_EQ(tunnel_host(), tunnel_status()["url"].get<std::string>().substr(8));
}

TEST_F(Tunnel, RestartsBackOffOneTwoFourEightEightRoundsWhileTheToolIsGone) {
  install_tool();
  ASSERT_EQ(tunnel_start()["ok"], true);
  size_t before = tunnel_restart_rounds().size();
  remove_tool();
  ::kill(tunnel_pid(), SIGKILL);
  ASSERT_TRUE(test::wait_until([&] { return tunnel_restart_rounds().size() >= before + 6; }, 20));
  auto rounds = tunnel_restart_rounds();
  std::vector<long long> waits;
  for (size_t i = before + 1; i < before + 6; ++i) waits.push_back(rounds[i] - rounds[i - 1] - 1);
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 8}));
  EXPECT_EQ(tunnel_status(), json({{"running", false}, {"url", ""}, {"reconnecting", true}}));
  EXPECT_EQ(runs().size(), 1u);

  // Back in place, the next attempt brings the tunnel back.
  install_tool();
  EXPECT_TRUE(test::wait_until([] { return tunnel_status()["reconnecting"] == false; }, 20));
  EXPECT_EQ(tunnel_status()["running"], true);
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(Tunnel, AnyAnswerToTheProbeCountsThreeSilentProbesEndTheProcess) { silent_probes_end_the_process(); }

TEST_F(Tunnel, ALiveTunnelIsProbedEveryTwelfthRound) {
  install_tool();
  ASSERT_EQ(tunnel_start()["ok"], true);
  ASSERT_TRUE(test::wait_until([&] { return site.count("HEAD", "/") >= 1; }));
  long long r1 = tunnel_rounds();
  int h1 = site.count("HEAD", "/");
  ASSERT_TRUE(test::wait_until([&] { return site.count("HEAD", "/") >= h1 + 4; }, 20));
  long long r2 = tunnel_rounds();
  int probes = site.count("HEAD", "/") - h1;
  // Within one probe either way of the rounds passed (the two looks are not taken at once).
  EXPECT_GE(r2 - r1, 12LL * (probes - 1)) << probes << " probes in " << (r2 - r1) << " rounds";
  EXPECT_LE(r2 - r1, 12LL * (probes + 1)) << probes << " probes in " << (r2 - r1) << " rounds";
}

TEST_F(Tunnel, ThreeSilentProbesEndEvenAToolThatIgnoresTermination) {
  ::setenv("FAKE_CLOUDFLARED_IGNORE_TERM", "1", 1);
  silent_probes_end_the_process();
}

TEST_F(Tunnel, StopReapsEvenAToolThatIgnoresTermination) {
  install_tool();
  ::setenv("FAKE_CLOUDFLARED_IGNORE_TERM", "1", 1);
  ASSERT_EQ(tunnel_start()["ok"], true);
  pid_t pid = tunnel_pid();
  std::string host = tunnel_host();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(tunnel_stop(), json({{"ok", true}, {"running", false}, {"url", ""}}));
  EXPECT_TRUE(reaped(pid)) << test::proc_state(pid);
  EXPECT_EQ(tunnel_status(), json({{"running", false}, {"url", ""}, {"reconnecting", false}}));
  EXPECT_EQ(tunnel_host(), "");
  // The watchdog stays idle: nobody wants the tunnel.
  long long r = tunnel_rounds();
  ASSERT_TRUE(test::wait_until([&] { return tunnel_rounds() >= r + 10; }));
  EXPECT_EQ(tunnel_pid(), 0);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Tunnel, TheLogIsReadToItsEndAfterTheAddress) {
  install_tool();
  ::setenv("FAKE_CLOUDFLARED_CHATTER", "2000000", 1);  // far more than a pipe holds
  ASSERT_EQ(tunnel_start()["ok"], true);
  EXPECT_TRUE(test::wait_until([&] {
    for (auto& r : runs())
      if (r.value("chatter_done", false)) return true;
    return false;
  }));
}

TEST_F(Tunnel, NoAddressWithinTheWaitLeavesItConnecting) {
  install_tool();
  ::setenv("FAKE_CLOUDFLARED_MODE", "hang", 1);
  TunnelTiming t;
  t.address_wait = 0.75;
  t.round = 5;  // no restart in between
  timing(t);
  EXPECT_EQ(tunnel_start(), json({{"ok", false},
                                  {"running", true},
                                  {"url", ""},
                                  {"error", "주소를 받지 못했습니다(잠시 후 다시 시도)."}}));
  EXPECT_EQ(tunnel_status(), json({{"running", true}, {"url", ""}, {"reconnecting", true}}));
  EXPECT_EQ(tunnel_host(), "");
}

TEST_F(Tunnel, AToolThatDiesAtOnceIsNotServed) {
  install_tool();
  ::setenv("FAKE_CLOUDFLARED_MODE", "die", 1);
  TunnelTiming t;
  t.round = 30;
  timing(t);
  tunnel_start();
  // It printed an address and ended: nothing can be reached there, and its name is not served.
  EXPECT_TRUE(test::wait_until([] { return tunnel_pid() == 0; }));
  EXPECT_EQ(tunnel_status(), json({{"running", false}, {"url", ""}, {"reconnecting", true}}));
  EXPECT_EQ(tunnel_host(), "");
}

TEST_F(Tunnel, AStoredChoiceComesBackAtStartUp) {
  install_tool();
  settings_update([](json& r) { r["tunnel_on"] = true; });
  int launched = tunnel_launches();
  restore_tunnel();
  EXPECT_TRUE(test::wait_until([] { return tunnel_status()["url"] != ""; }));
  EXPECT_EQ(tunnel_launches(), launched + 1);
  EXPECT_EQ(runs().size(), 1u);

  // Without the tool the start-up's start fails and nothing retries it.
  tunnel_stop();
  remove_tool();
  restore_tunnel();
  long long r = tunnel_rounds();
  ASSERT_TRUE(test::wait_until([&] { return tunnel_rounds() >= r + 10; }));
  EXPECT_EQ(tunnel_status(), json({{"running", false}, {"url", ""}, {"reconnecting", false}}));
}

}  // namespace
}  // namespace quillory
