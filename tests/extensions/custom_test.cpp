// Custom features through the real server: listing, switching, deleting, the page bundle,
// session links, and server parts run by the embedded interpreter.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "extensions/custom.h"
#include "extensions/python_host.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/transcripts.h"
#include "support/wait.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::slurp;

class Custom : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = env.root() / "custom_features";
    fs::copy(fs::path(QUILLORY_TEST_DIR) / "fixtures" / "custom_features", dir, fs::copy_options::recursive);
    fs::create_directories(dir / "bare");         // no meta.json at all
    put(dir / "notes.txt", "a plain file is no feature");
    set_custom_dir_for_tests(dir.string());
  }
  void TearDown() override { set_custom_dir_for_tests(""); }
  json meta(const std::string& id) { return parse_json_or(slurp(dir / id / "meta.json"), json()); }
  // An enabled feature with this server part (put() makes the folder).
  void server_part(const std::string& id, const std::string& backend) {
    put(dir / id / "meta.json", "{}");
    put(dir / id / "backend.py", backend);
  }

  test::TestEnv env;
  test::Api api;
  fs::path dir;
};

TEST_F(Custom, ListsEveryFolderWithDefaults) {
  auto r = api.get("/api/custom");
  ASSERT_EQ(r.status, 200);
  struct Row {
    std::string id, name, desc;
    bool enabled, frontend, backend;
  };
  const Row want[] = {
      {"alpha", "알파", "꺼진 기능", false, true, false},
      {"bare", "bare", "", true, false, false},
      {"broken", "broken", "", true, false, false},
      {"counter", "counter", "", true, false, true},
      {"demo", "데모 기능", "요청을 그대로 돌려준다", true, true, true},
      {"noserver", "화면만", "server part 없음", true, false, false},
      {"raising", "raising", "", true, true, true},
  };
  ASSERT_EQ(r.body.size(), std::size(want)) << r.body.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& row = r.body[i];
    EXPECT_EQ(row["id"], want[i].id);
    EXPECT_EQ(row["name"], want[i].name) << want[i].id;
    EXPECT_EQ(row["desc"], want[i].desc) << want[i].id;
    EXPECT_EQ(row["enabled"], want[i].enabled) << want[i].id;
    EXPECT_EQ(row["frontend"], want[i].frontend) << want[i].id;
    EXPECT_EQ(row["backend"], want[i].backend) << want[i].id;
    EXPECT_EQ(row["sessions"], json::array()) << want[i].id;
  }
  // Nothing here needs the interpreter: it starts with the first server-part request.
  EXPECT_FALSE(python_started());
  set_custom_dir_for_tests((env.root() / "none").string());
  EXPECT_EQ(api.get("/api/custom").body, json::array());
}

TEST_F(Custom, ToggleFlipsAndKeepsUnknownKeys) {
  // A folder without a readable meta.json is listed but cannot be switched.
  for (const char* id : {"bare", "broken", "gone", "..", "demo%2F..", "%2E%2E"})
    EXPECT_EQ(api.post(std::string("/api/custom/") + id + "/toggle").body, json({{"error", "not found"}})) << id;
  // No `enabled` key counts as on: the first toggle switches off.
  EXPECT_EQ(api.post("/api/custom/demo/toggle").body, json({{"ok", true}, {"id", "demo"}, {"enabled", false}}));
  std::string text = slurp(dir / "demo" / "meta.json");
  EXPECT_EQ(text,
            "{\n  \"name\": \"데모 기능\",\n  \"desc\": \"요청을 그대로 돌려준다\",\n  \"owner\": \"테스트\",\n"
            "  \"extra\": {\n    \"keep\": [\n      1,\n      2\n    ]\n  },\n  \"enabled\": false\n}");
  EXPECT_EQ(api.post("/api/custom/demo/toggle").body, json({{"ok", true}, {"id", "demo"}, {"enabled", true}}));
  EXPECT_EQ(api.post("/api/custom/alpha/toggle").body["enabled"], true);
  // The id is URL-decoded.
  fs::create_directories(dir / "두 단어");
  put(dir / "두 단어" / "meta.json", "{}");
  EXPECT_EQ(api.post("/api/custom/%EB%91%90%20%EB%8B%A8%EC%96%B4/toggle").body["enabled"], false);
}

TEST_F(Custom, ToggleThatCannotWriteSaysSo) {
  // A folder so deep that meta.json can be read but no file can be made beside it (its
  // temporary name passes the system's path limit): the switch is refused, nothing changes.
  fs::path deep = env.root() / "deep";
  const size_t want = 4090 - std::string("/f/meta.json").size();
  while (deep.string().size() + 201 < want) deep /= std::string(200, 'd');
  deep /= std::string(want - deep.string().size() - 1, 'e');
  fs::create_directories(deep / "f");
  put(deep / "f" / "meta.json", R"({"name":"깊은 곳"})");
  ASSERT_EQ((deep / "f" / "meta.json").string().size(), 4090u);
  set_custom_dir_for_tests(deep.string());
  json r = api.post("/api/custom/f/toggle").body;
  EXPECT_FALSE(r.contains("ok")) << r.dump();
  EXPECT_NE(r.value("error", ""), "") << r.dump();
  EXPECT_EQ(slurp(deep / "f" / "meta.json"), R"({"name":"깊은 곳"})");
  EXPECT_EQ(api.get("/api/custom").body[0]["enabled"], true);
}

TEST_F(Custom, AQuoteInAFolderNameStaysInsideItsWrapper) {
  for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  fs::create_directories(dir / "it's");
  put(dir / "it's" / "meta.json", R"({"enabled": true})");
  put(dir / "it's" / "feature.js", "window.x = 1;");
  EXPECT_EQ(custom_bundle_js(),
            "// Quillory — 커스텀 기능 번들 (자동 생성)\n\n;(function(){ try {\nwindow.x = 1;"
            "\n} catch(e){ console.error('[커스텀 기능 오류] it\\'s', e); } })();");
}

TEST_F(Custom, BundleJoinsEnabledScriptsInIdOrder) {
  auto r = api.server().get("/custom/bundle.js");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/javascript; charset=utf-8");
  auto piece = [&](const std::string& id) {
    return "\n\n;(function(){ try {\n" + slurp(dir / id / "feature.js") +
           "\n} catch(e){ console.error('[커스텀 기능 오류] " + id + "', e); } })();";
  };
  const std::string header = "// Quillory — 커스텀 기능 번들 (자동 생성)";
  EXPECT_EQ(r.body, header + piece("demo") + piece("raising"));  // alpha is off
  api.post("/api/custom/alpha/toggle");
  api.post("/api/custom/raising/toggle");
  EXPECT_EQ(api.server().get("/custom/bundle.js").body, header + piece("alpha") + piece("demo"));
  api.post("/api/custom/demo/toggle");
  api.post("/api/custom/alpha/toggle");
  EXPECT_EQ(api.server().get("/custom/bundle.js").body, header);
}

TEST_F(Custom, ServerPartGetsPathQueryAndBody) {
  auto g = api.get("/api/x/demo/items/3?q=a&q=b&one=%ED%95%9C");
  ASSERT_EQ(g.status, 200) << g.body.dump();
  EXPECT_TRUE(python_started());
  EXPECT_EQ(g.body, json({{"method", "GET"},
                          {"subpath", "items/3"},
                          {"payload", json::object()},
                          {"query", {{"q", {"a", "b"}}, {"one", {"한"}}}},
                          {"module", "custom_demo"},
                          {"types", {"dict", "dict"}}}));
  // The subpath stays encoded; no subpath is "".
  EXPECT_EQ(api.get("/api/x/demo/a%20b/c").body["subpath"], "a%20b/c");
  EXPECT_EQ(api.get("/api/x/demo").body["subpath"], "");
  EXPECT_EQ(api.get("/api/x/demo/").body["subpath"], "");
  auto p = api.post("/api/x/demo/save?ignored=1", {{"name", "한글"}, {"n", {1, 2.5, nullptr, true}}});
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body["method"], "POST");
  EXPECT_EQ(p.body["payload"], json({{"name", "한글"}, {"n", {1, 2.5, nullptr, true}}}));
  EXPECT_EQ(p.body["query"], json::object());
  EXPECT_EQ(api.post_raw("/api/x/demo/save", "not json").body["payload"], json::object());
}

TEST_F(Custom, InterpreterUsesItsOwnStandardLibrary) {
  // Whatever python3 comes first on PATH, the library's own prefix provides the standard library.
  server_part("sysinfo",
      "import os, sys, json, importlib.util\n"
      "def handle(method, subpath, payload, query):\n"
      "    return 200, {'prefix': sys.prefix, 'os': os.__file__, 'json': json.__file__,\n"
      "                 'version': '%d.%d' % sys.version_info[:2], 'flags': [sys.flags.isolated, sys.dont_write_bytecode]}\n");
  auto r = api.get("/api/x/sysinfo/");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string lib = r.body["prefix"].get<std::string>() + "/lib/python" + r.body["version"].get<std::string>() + "/";
  EXPECT_EQ(r.body["os"], lib + "os.py");
  EXPECT_EQ(r.body["json"], lib + "json/__init__.py");
  EXPECT_TRUE(fs::exists(lib + "os.py"));
  EXPECT_EQ(r.body["flags"], json({1, true}));
  // The prefix is the one of the libpython this program has loaded.
  std::string maps = slurp("/proc/self/maps");
  auto at = maps.find("/libpython");
  ASSERT_NE(at, std::string::npos);
  std::string so = maps.substr(maps.rfind(' ', at) + 1, maps.find('\n', at) - maps.rfind(' ', at) - 1);
  EXPECT_EQ(so.substr(0, so.find("/lib/")), r.body["prefix"].get<std::string>()) << so;
}

TEST_F(Custom, ServerPartFailuresAndAbsence) {
  struct Case {
    std::string path;
    int code;
    json body;
  };
  const Case cases[] = {
      {"/api/x/raising/thing", 500, {{"error", "custom backend error: boom: thing"}}},
      {"/api/x/raising/shape", 500, {{"error", "custom backend error: handle must return (status, object)"}}},
      {"/api/x/raising/status", 500, {{"error", "custom backend error: status is not an integer"}}},
      {"/api/x/raising/huge", 500, {{"error", "custom backend error: status out of range: " + std::string("1") + std::string(30, '0')}}},
      {"/api/x/raising/surrogate", 500, {{"error", "custom backend error: answer is not JSON"}}},
      {"/api/x/raising/unprintable", 500, {{"error", "custom backend error: Unprintable"}}},
      {"/api/x/noserver/x", 404, {{"error", "no custom backend"}}},
      {"/api/x/alpha/x", 404, {{"error", "no custom backend"}}},  // switched off
      {"/api/x/bare/x", 404, {{"error", "no custom backend"}}},
      {"/api/x/gone/x", 404, {{"error", "no custom backend"}}},
      {"/api/x/../demo/x", 404, {{"error", "no custom backend"}}},
      {"/api/x/%2E%2E/x", 404, {{"error", "no custom backend"}}},
  };
  for (const auto& c : cases) {
    auto r = api.get(c.path);
    EXPECT_EQ(r.status, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The server goes on.
  EXPECT_EQ(api.get("/api/x/demo/ok").status, 200);
}

TEST_F(Custom, ServerPartLoadsOnceAndAgainAfterToggle) {
  auto loads = [&] { return slurp(dir / "counter" / "loads.txt"); };
  auto a = api.get("/api/x/counter/n");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, json({{"version", "v1"}, {"calls", 1}}));
  EXPECT_EQ(api.post("/api/x/counter/n").body, json({{"version", "v1"}, {"calls", 2}}));
  EXPECT_EQ(loads(), "load\n");
  // A changed file takes effect only once the feature was switched.
  put(dir / "counter" / "version.txt", "v2");
  EXPECT_EQ(api.get("/api/x/counter/n").body["version"], "v1");
  EXPECT_EQ(api.post("/api/custom/counter/toggle").body["enabled"], false);
  EXPECT_EQ(api.get("/api/x/counter/n").status, 404);
  api.post("/api/custom/counter/toggle");
  EXPECT_EQ(api.get("/api/x/counter/n").body, json({{"version", "v2"}, {"calls", 1}}));
  EXPECT_EQ(loads(), "load\nload\n");
  // No bytecode is left in the feature folder.
  EXPECT_FALSE(fs::exists(dir / "counter" / "__pycache__"));
}

TEST_F(Custom, ServerPartsOfTwoFeaturesAnswerAtOnce) {
  // A handle that gives the interpreter lock up while it waits, beside one that does not,
  // while a third feature is switched (its module dropped and loaded again) meanwhile.
  server_part("slow",
      "import time\n"
      "def handle(method, subpath, payload, query):\n"
      "    time.sleep(0.005)\n"
      "    return 200, {'slow': subpath}\n");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string sub = std::to_string(t) + "-" + std::to_string(i);
        if (t % 2) {
          auto r = api.get("/api/x/slow/" + sub);
          if (r.status != 200 || r.body != json({{"slow", sub}})) ++wrong;
        } else {
          auto r = api.post("/api/x/demo/" + sub, {{"n", i}});
          if (r.status != 200 || r.body["subpath"] != sub || r.body["payload"] != json({{"n", i}})) ++wrong;
        }
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 6; ++i) {
      api.post("/api/custom/counter/toggle");
      api.get("/api/x/counter/n");
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(api.get("/api/x/counter/n").status, 201);
}

TEST_F(Custom, ServerPartThatFailsToLoadIsTriedAgain) {
  server_part("late", "def handle(method, subpath, payload, query)\n    return 200, {}\n");
  EXPECT_EQ(api.get("/api/x/late/x").status, 404);
  put(dir / "late" / "backend.py", "raise RuntimeError('not yet')\n");
  EXPECT_EQ(api.get("/api/x/late/x").status, 404);
  put(dir / "late" / "backend.py", "x = 1\n");  // loads, but has no handle
  EXPECT_EQ(api.get("/api/x/late/x").status, 404);
  api.post("/api/custom/late/toggle");
  api.post("/api/custom/late/toggle");
  put(dir / "late" / "backend.py", "def handle(method, subpath, payload, query):\n    return 200, [subpath]\n");
  EXPECT_EQ(api.get("/api/x/late/x").body, json({"x"}));
}

TEST_F(Custom, SwitchedOffWhileLoadingIsNotKept) {
  // A server part whose loading waits until the test lets it go on; the feature is switched
  // off (or deleted) in the meantime, so what finishes loading afterwards must not serve.
  const char* slow_load =
      "import os, time\n"
      "_HERE = os.path.dirname(os.path.abspath(__file__))\n"
      "open(os.path.join(_HERE, 'started'), 'w').close()\n"
      "while not os.path.exists(os.path.join(_HERE, 'go')):\n"
      "    time.sleep(0.01)\n"
      "def handle(method, subpath, payload, query):\n"
      "    return 200, {'served': subpath}\n";
  for (const char* change : {"toggle", "delete"}) {
    const std::string id = std::string("slow-") + change;
    server_part(id, slow_load);
    std::thread first([&] { api.get("/api/x/" + id + "/a"); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / id / "started"); })) << change;
    EXPECT_EQ(api.post("/api/custom/" + id + "/" + change).body["ok"], true) << change;
    fs::create_directories(dir / id);
    put(dir / id / "go", "");
    first.join();
    EXPECT_EQ(api.get("/api/x/" + id + "/b").status, 404) << change;
  }
}

TEST_F(Custom, LinksSessionsToTheFeaturesTheyTouched) {
  const std::string sid = "0d6f1a2b-1111-4222-8333-444455556666";
  std::string body = test::jline(test::convo_record("user", "데모 기능의 버튼 색을 바꿔줘", WORKDIR())) +
                     test::jline(test::convo_record("assistant", "custom_features/demo/feature.js 를 고쳤다", "")) +
                     test::jline(test::convo_record("assistant", "custom_features/demo/meta.json, custom_features/gone/x", ""));
  test::write_transcript("-proj-a", sid, body, 1765000000.5);
  auto r = api.post("/api/custom/link", {{"session_id", sid}});
  EXPECT_EQ(r.body, json({{"linked", {"demo"}}}));
  json want = {{"id", sid}, {"preview", "데모 기능의 버튼 색을 바꿔줘"}, {"ts", 1765000000.5}, {"project", "-proj-a"}};
  EXPECT_EQ(meta("demo")["sessions"], json::array({want}));
  EXPECT_EQ(meta("demo")["owner"], "테스트");
  // Again: still one link for it.
  api.post("/api/custom/link", {{"session_id", sid}});
  EXPECT_EQ(meta("demo")["sessions"], json::array({want}));
  EXPECT_EQ(api.get("/api/custom").body[4]["sessions"], json::array({want}));
  for (const char* none : {"", "no-such-session"})
    EXPECT_EQ(api.post("/api/custom/link", {{"session_id", none}}).body, json({{"linked", json::array()}})) << none;
  EXPECT_EQ(api.post("/api/custom/link").body, json({{"linked", json::array()}}));
}

TEST_F(Custom, SwitchingWhileLinkingLosesNoLink) {
  // Each rewrite of meta.json starts from what the other left.
  const int n = 40;
  std::vector<std::string> sids;
  for (int i = 0; i < n; ++i) {
    char sid[64];
    std::snprintf(sid, sizeof sid, "2d6f1a2b-1111-4222-8333-%012d", i);
    sids.push_back(sid);
    test::write_transcript("-proj", sid, test::jline(test::convo_record("user", "custom_features/demo 고쳐", "")));
  }
  std::thread toggler([&] {
    for (int i = 0; i < n; ++i) api.post("/api/custom/demo/toggle");
  });
  for (const auto& sid : sids) api.post("/api/custom/link", {{"session_id", sid}});
  toggler.join();
  json m = meta("demo");
  EXPECT_EQ(m["sessions"].size(), static_cast<size_t>(n)) << m.dump();
  EXPECT_EQ(m["enabled"], true);  // an even number of switches from on
  EXPECT_EQ(m["owner"], "테스트");
}

TEST_F(Custom, KeepsTheNewestFiftyLinks) {
  json old = json::array();
  for (int i = 0; i < 50; ++i) old.push_back({{"id", "old-" + std::to_string(i)}, {"preview", "p"}, {"ts", i}, {"project", "x"}});
  put(dir / "bare" / "meta.json", json({{"sessions", old}}).dump());
  const std::string sid = "1d6f1a2b-1111-4222-8333-444455556666";
  test::write_transcript("-proj", sid, test::jline(test::convo_record("user", "custom_features\\bare 고쳐", "")));
  EXPECT_EQ(api.post("/api/custom/link", {{"session_id", sid}}).body, json({{"linked", {"bare"}}}));
  json s = meta("bare")["sessions"];
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s[0]["id"], sid);
  EXPECT_EQ(s[1]["id"], "old-0");
  EXPECT_EQ(s[49]["id"], "old-48");
}

TEST_F(Custom, DeleteStaysInsideTheFolder) {
  fs::path outside = env.root() / "outside";
  fs::create_directories(outside);
  put(outside / "meta.json", "{}");
  fs::create_symlink(outside, dir / "link-out");
  for (const char* id : {"..%2Foutside", "%2E%2E", "link-out", "gone", "notes.txt", ""}) {
    EXPECT_EQ(api.post(std::string("/api/custom/") + id + "/delete").body, json({{"error", "not found"}})) << id;
  }
  EXPECT_TRUE(fs::exists(outside / "meta.json"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(api.get("/api/x/demo/x").status, 200);
  EXPECT_EQ(api.post("/api/custom/demo/delete").body, json({{"ok", true}, {"id", "demo"}}));
  EXPECT_FALSE(fs::exists(dir / "demo"));
  EXPECT_EQ(api.get("/api/x/demo/x").status, 404);
}

// Sets or clears the immutable flag (root only, and only on file systems that have it).
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(Custom, ADeleteThatLeavesTheFolderSaysSo) {
  fs::create_directories(dir / "stuck");
  put(dir / "stuck" / "meta.json", "{}");
  put(dir / "stuck" / "feature.js", "1;");
  if (!set_immutable(dir / "stuck" / "feature.js", true)) GTEST_SKIP() << "no immutable files here";
  json r = api.post("/api/custom/stuck/delete").body;
  set_immutable(dir / "stuck" / "feature.js", false);
  EXPECT_FALSE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r.value("error", "").rfind("기능 폴더를 다 지우지 못했습니다 (", 0), 0u) << r.dump();
  EXPECT_TRUE(fs::exists(dir / "stuck" / "feature.js"));
  // Once it can go, it goes.
  EXPECT_EQ(api.post("/api/custom/stuck/delete").body, json({{"ok", true}, {"id", "stuck"}}));
  EXPECT_FALSE(fs::exists(dir / "stuck"));
}

TEST_F(Custom, RulesNameTheFolders) {
  std::string rules = CUSTOM_RULES();
  EXPECT_EQ(rules.rfind("[Quillory 커스텀 모드] ", 0), 0u);
  EXPECT_NE(rules.find("콘솔 코드 위치: " + paths().BASE + " (프론트=static/index.html, 서버=app). 커스텀 기능 폴더: " +
                       dir.string() + "\n"),
            std::string::npos);
  EXPECT_NE(rules.find("■ 커스텀 기능 모듈 = 폴더 " + dir.string() + "/<영문-id>/ 안에:\n"), std::string::npos);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 16);
  const std::string end = "\n──────────\n";
  EXPECT_EQ(rules.substr(rules.size() - end.size()), end);
}

}  // namespace
}  // namespace quillory
