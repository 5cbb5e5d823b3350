// The tunnel's routes through real HTTP: switching on and off, the stored choice, the public
// host served to proxied requests only while the tunnel runs, the QR code, and the installer
// stream against a stand-in download server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/settings.h"
#include "engine/tunnel.h"
#include "support/http_server.h"
#include "support/stand_in.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/progress.h"
#include "util/strings.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using test::Reply;

const char* const STAND_IN_TOOL = QUILLORY_TEST_DIR "/fake-cloudflared";
const std::string PASSWORD = "phone-access-2024";
const std::string RELEASE_PATH = "/cloudflare/cloudflared/releases/latest/download/";

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

std::vector<json> stream_lines(const std::string& body) {
  std::vector<json> out;
  for (auto& l : split(body, '\n'))
    if (!l.empty()) out.push_back(parse_json_or(l, json("<bad line>")));
  return out;
}

class TunnelRoutes : public ::testing::Test {
 protected:
  test::TestEnv env;
  test::Server srv;
  test::StandIn site;

  void SetUp() override {
    ::unsetenv("FAKE_CLOUDFLARED_MODE");
    ::setenv("FAKE_CLOUDFLARED_DELAY", "0.2", 1);
    ::setenv("FAKE_CLOUDFLARED_LOG", (env.root() / "cloudflared.log").c_str(), 1);
    TunnelTiming t;
    t.round = 0.05;
    t.probe_timeout = 0.3;
    set_tunnel_timing(t);
    set_tunnel_probe_target([this](const std::string&) { return site.base() + "/"; });
    set_progress_tick_interval(0.3);
  }
  void TearDown() override {
    tunnel_shutdown();
    set_tunnel_timing({});
    set_tunnel_probe_target({});
    set_progress_tick_interval(8);
  }
  fs::path tool() const { return env.home() / ".local/bin/cloudflared"; }
  void install_tool() {
    fs::create_directories(tool().parent_path());
    fs::create_symlink(STAND_IN_TOOL, tool());
  }
  bool stored_on() { return json_truthy(setting("tunnel_on", false)); }
  // A request as the tunnel forwards it: the public host in Host, Cloudflare's headers.
  static httplib::Headers via_tunnel(const std::string& host, httplib::Headers extra = {}) {
    extra.emplace("Host", host);
    extra.emplace("Cf-Connecting-Ip", "198.51.100.20");
    extra.emplace("Cf-Ray", "8f1e2d3c4b5a6978-ICN");
    extra.emplace("X-Forwarded-Proto", "https");
    return extra;
  }
};

TEST_F(TunnelRoutes, SwitchingOnWithoutTheToolStoresTheChoiceAndAsksForTheInstaller) {
  Reply r = srv.post("/api/tunnel", {{"on", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["needs_install"], true);
  EXPECT_EQ(r.data()["error"], "cloudflared가 설치돼 있지 않습니다.");
  EXPECT_TRUE(stored_on());
  EXPECT_EQ(srv.get("/api/tunnel").data(), json({{"running", false}, {"url", ""}, {"reconnecting", false}}));

  EXPECT_EQ(srv.post("/api/tunnel", json::object()).data(), json({{"ok", true}, {"running", false}, {"url", ""}}));
  EXPECT_FALSE(stored_on());
}

TEST_F(TunnelRoutes, TheTunnelsHostIsServedWithTheLoginWhileItRuns) {
  install_tool();
  settings_update([](json& r) { r["access_password"] = _hash_pw(PASSWORD); });
  Reply on = srv.post("/api/tunnel", {{"on", 1}});
  ASSERT_EQ(on.data()["ok"], true) << on.body;
  EXPECT_TRUE(stored_on());
  std::string url = on.data()["url"];
  std::string host = url.substr(8);
  json cfg = srv.get("/api/config").data();
  EXPECT_EQ(cfg["tunnel"], json({{"running", true}, {"url", url}, {"reconnecting", false}}));

  // No cookie: the login page, whatever is asked for.
  EXPECT_TRUE(srv.get("/api/cards", via_tunnel(host)).is_login_page());
  EXPECT_TRUE(srv.get("/", via_tunnel(host)).is_login_page());
  EXPECT_EQ(srv.post("/api/cards", {{"prompt", "x"}}, via_tunnel(host)).status, 401);
  Reply login = srv.post("/api/login", {{"password", PASSWORD}}, via_tunnel(host, {{"Origin", url}}));
  ASSERT_EQ(login.data(), json({{"ok", true}})) << login.body;
  std::string cookie = login.header("Set-Cookie");
  ASSERT_TRUE(starts_with(cookie, "zem_auth=")) << cookie;
  httplib::Headers with_cookie = via_tunnel(host, {{"Cookie", cookie.substr(0, cookie.find(';'))}});

  Reply page = srv.get("/", with_cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.is_login_page());
  Reply cards = srv.get("/api/cards", with_cookie);
  EXPECT_EQ(cards.status, 200);
  EXPECT_TRUE(cards.data().is_array() || cards.data().is_object()) << cards.body;
  EXPECT_EQ(srv.get("/api/tunnel", with_cookie).data()["url"], url);
  Reply qr = srv.get("/api/tunnel/qr", with_cookie);
  EXPECT_EQ(qr.status, 200);
  EXPECT_TRUE(starts_with(qr.header("Content-Type"), "image/svg+xml"));
  // The local user's switches are refused to a remote caller, logged in or not.
  for (const char* path : {"/api/tunnel", "/api/cloudflared-install"}) {
    Reply r = srv.post(path, {{"on", false}}, with_cookie);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.data(), json({{"error", "local only"}})) << path;
  }
  EXPECT_EQ(tunnel_status()["running"], true);
  // A proxy that rewrites Host to our own address names the public one in X-Forwarded-Host.
  httplib::Headers rewritten = {{"X-Forwarded-Host", host}, {"X-Forwarded-For", "198.51.100.20"},
                                {"Cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(srv.get("/api/cards", rewritten).status, 200);

  // Another quick tunnel's name is not ours.
  std::string other = "someone-else-000000.trycloudflare.com";
  for (const auto& h : {via_tunnel(other, {{"Cookie", cookie}}), httplib::Headers{{"X-Forwarded-Host", other}, {"X-Forwarded-For", "1.2.3.4"}}}) {
    Reply r = srv.get("/api/cards", h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.data(), json({{"error", "bad host"}}));
  }

  // Switched off, its name is refused too.
  EXPECT_EQ(srv.post("/api/tunnel", {{"on", false}}).data()["running"], false);
  EXPECT_FALSE(stored_on());
  for (const auto& h : {with_cookie, rewritten}) {
    Reply r = srv.get("/api/cards", h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.data(), json({{"error", "bad host"}}));
  }
  EXPECT_EQ(srv.get("/api/tunnel/qr").status, 404);
}

TEST_F(TunnelRoutes, TheQrCodeHoldsTheAddressAsAnSvgSymbol) {
  EXPECT_EQ(srv.get("/api/tunnel/qr").data(), json({{"error", "not found"}}));
  install_tool();
  std::string url = srv.post("/api/tunnel", {{"on", true}}).data()["url"];
  Reply qr = srv.get("/api/tunnel/qr");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(qr.header("Cache-Control"), "no-store");
  ASSERT_TRUE(starts_with(qr.body, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
  // A symbol of version v is 17 + 4v modules wide; the image adds four on each side. A
  // 50-odd character address at level M needs version 3 or 4.
  int side = std::stoi(qr.body.substr(qr.body.find("0 0 ") + 4));
  EXPECT_TRUE(side == 17 + 4 * 3 + 8 || side == 17 + 4 * 4 + 8) << side << " for " << url;
  EXPECT_NE(qr.body.find("<path fill=\"#000\" d=\"M4 4h7v1h-7z"), std::string::npos)
      << "the finder pattern's top row starts every symbol";
  // Not logged in from outside: the login page, as for every page.
  settings_update([](json& r) { r["access_password"] = _hash_pw(PASSWORD); });
  EXPECT_TRUE(srv.get("/api/tunnel/qr", via_tunnel(url.substr(8))).is_login_page());
}

TEST_F(TunnelRoutes, TheInstallerDownloadsTheReleaseIntoTheUsersBinFolder) {
  std::string file = cloudflared_release_file();
#ifndef __APPLE__
  ASSERT_TRUE(file == "cloudflared-linux-amd64" || file == "cloudflared-linux-arm64") << file;
  std::string program = read_file(STAND_IN_TOOL).value();
  test::StandIn dl;
  // The release host sends the download on to its storage.
  dl.on("GET", RELEASE_PATH + file, [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "/storage/cf.bin");
  });
  dl.reply("GET", "/storage/cf.bin", 200, program, "application/octet-stream");
  settings_update([&](json& r) { r["cloudflared_download_base"] = dl.base(); });
  ASSERT_EQ(_cloudflared_bin(), "");

  auto lines = stream_lines(srv.post("/api/cloudflared-install", json::object()).body);
  ASSERT_GE(lines.size(), 3u);
  std::string arch = file.substr(file.rfind('-') + 1);
  EXPECT_EQ(lines.front(), progress_log("Homebrew 없음 → 바이너리 직접 다운로드 (" + arch + ")…"));
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", true}, {"error", ""}}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), progress_log("다운로드 100%")), lines.end());
  EXPECT_EQ(dl.count("GET", RELEASE_PATH + file), 1);
  EXPECT_EQ(read_file(tool()).value_or(""), program);
  EXPECT_EQ(test::mode_of(tool()), 0755);
  EXPECT_EQ(_cloudflared_bin(), tool().string());
  for (auto& e : entries_of(tool().parent_path())) EXPECT_EQ(e.filename(), "cloudflared") << "left behind: " << e;

  // What was installed is what the switch then runs.
  Reply on = srv.post("/api/tunnel", {{"on", true}});
  EXPECT_EQ(on.data()["ok"], true) << on.body;
#endif
}

TEST_F(TunnelRoutes, AFailedDownloadEndsNotFoundAndLeavesNothing) {
#ifndef __APPLE__
  test::StandIn dl;
  settings_update([&](json& r) { r["cloudflared_download_base"] = dl.base(); });  // 404 for everything
  auto lines = stream_lines(srv.post("/api/cloudflared-install", json::object()).body);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", false}, {"error", "설치 후에도 cloudflared를 찾지 못했습니다."}}));
  EXPECT_EQ(lines[lines.size() - 2]["type"], "log");
  EXPECT_TRUE(starts_with(lines[lines.size() - 2]["line"].get<std::string>(), "다운로드 실패: ")) << lines[lines.size() - 2];
  EXPECT_TRUE(entries_of(tool().parent_path()).empty());

  // Plain http to an outside address is refused before any connection.
  settings_update([&](json& r) { r["cloudflared_download_base"] = "http://example.com"; });
  lines = stream_lines(srv.post("/api/cloudflared-install", json::object()).body);
  EXPECT_EQ(lines.back()["ok"], false);
  EXPECT_EQ(dl.seen().size(), 1u);
#endif
}

TEST_F(TunnelRoutes, AStalledDownloadTicksAndGoesOnWithoutThePage) {
#ifndef __APPLE__
  std::string file = cloudflared_release_file();
  test::StandIn dl;
  std::atomic<bool> release{false};
  dl.on("GET", RELEASE_PATH + file, [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("#!/bin/sh\n", 10);
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sink.write("exit 0\n", 7);
      sink.done();
      return true;
    });
  });
  settings_update([&](json& r) { r["cloudflared_download_base"] = dl.base(); });

  // The page stays for a few ticks, then leaves while the download still waits.
  int fd = srv.connect_fd();
  std::string req = "POST /api/cloudflared-install HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 0\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto ticks = [&] {
    size_t n = 0;
    for (size_t at = got.find("{\"type\":\"tick\"}"); at != std::string::npos; at = got.find("{\"type\":\"tick\"}", at + 1)) ++n;
    return n;
  };
  while (ticks() < 2) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("application/x-ndjson; charset=utf-8"), std::string::npos);
  EXPECT_NE(got.find("Homebrew 없음"), std::string::npos);
  ::close(fd);
  EXPECT_FALSE(fs::exists(tool()));
  release = true;
  // The installation runs to its end all the same.
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(tool()); }));
  EXPECT_TRUE(test::wait_until([&] { return read_file(tool()).value_or("") == "#!/bin/sh\nexit 0\n"; }));
#endif
}

TEST_F(TunnelRoutes, ADownloadThatTricklesWithoutReachingAStepStillTicks) {
#ifndef __APPLE__
  std::string file = cloudflared_release_file();
  test::StandIn dl;
  // A few bytes every 50 ms, no length given: far from the next 5 MB for the whole time.
  dl.on("GET", RELEASE_PATH + file, [](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("#!/bin/sh\n", 10);
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.write("#\n", 2);
      }
      sink.write("exit 0\n", 7);
      sink.done();
      return true;
    });
  });
  settings_update([&](json& r) { r["cloudflared_download_base"] = dl.base(); });
  auto lines = stream_lines(srv.post("/api/cloudflared-install", json::object()).body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", true}, {"error", ""}}));
  EXPECT_GE(std::count(lines.begin(), lines.end(), json({{"type", "tick"}})), 2) << json(lines).dump();
#endif
}

TEST_F(TunnelRoutes, HomebrewInstallsWhereItIsAndItsOutputIsRelayed) {
  // A `brew` of its own on PATH: one long line, a silence, and the program put in place (or not).
  fs::path brew = env.root() / "bin" / "brew";
  test::put(brew, "#!/bin/sh\n"
            "[ \"$1 $2\" = \"install cloudflare/cloudflare/cloudflared\" ] || { echo bad args >&2; exit 2; }\n"
            "printf '%0300d\\n' 7 >&2\n"
            "echo '   '\n"
            "sleep 0.8\n"
            "echo '==> Pouring cloudflared'\n"
            "[ -n \"$BREW_MAKES\" ] && mkdir -p \"$HOME/.local/bin\" && cp \"$BREW_MAKES\" \"$HOME/.local/bin/cloudflared\"\n"
            "exit 0\n");
  fs::permissions(brew, fs::perms::owner_all);
  ::unsetenv("BREW_MAKES");
  auto lines = stream_lines(srv.post("/api/cloudflared-install", json::object()).body);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], progress_log("Homebrew로 cloudflared 설치 중… (1~2분 걸릴 수 있어요)"));
  EXPECT_EQ(lines[1], progress_log(std::string(200, '0')));  // 300 characters cut to 200
  EXPECT_EQ(lines[2], json({{"type", "tick"}}));
  EXPECT_EQ(lines[lines.size() - 2], progress_log("==> Pouring cloudflared"));
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", false}, {"error", "설치 후에도 cloudflared를 찾지 못했습니다."}}));

  ::setenv("BREW_MAKES", STAND_IN_TOOL, 1);
  lines = stream_lines(srv.post("/api/cloudflared-install", json::object()).body);
  ::unsetenv("BREW_MAKES");
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", true}, {"error", ""}}));
  EXPECT_EQ(_cloudflared_bin(), tool().string());
}

}  // namespace
}  // namespace quillory
