// The program's own update against a stand-in update server on loopback: the version
// document, the checker, install and simple download with their digest checks, the release
// notes; and feedback against a stand-in receiver, and the missing translations file.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/settings.h"
#include "extensions/app_update.h"
#include "extensions/feedback.h"
#include "support/http_server.h"
#include "support/stand_in.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {
namespace {

// The offers compute their digests from this same string, so the bytes served and the expected
// SHA-256 change together. The control bytes make it differ from plain text, so a transfer that
// altered them would fail the digest. The space after \x02 ends that hex escape; a hex digit put
// directly there would be read as part of it.
const std::string PAYLOAD = "installer bytes \x01\x02 of version 2.10.0";

// Each test sets an answer on `upd`, runs a check so that the updater holds an offer, then starts
// an install or a download and reads the resulting state. `env` is declared first, so it is built
// before the two servers' helpers and destroyed after them.
class AppUpdate : public ::testing::Test {
 protected:
  test::TestEnv env;
  test::StandIn upd;
  test::Api api;
  // Guards the three vectors below. The callbacks that fill them can run on a download's own
  // thread while the test body reads them, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> installed, shown;
  std::vector<double> quits;

  void SetUp() override {
    reset_app_update_state();
    settings_update([&](json& r) { r["app_update_base"] = upd.base(); });
    upd.reply("GET", "/files/pkg", 200, PAYLOAD, "application/octet-stream");
    use_platform("mac");
  }
  // A simple download may still be about to call the callbacks, which capture `this`. It has to
  // end before they are replaced, and they have to be replaced before the mutex and vectors they
  // write to are destroyed.
  void TearDown() override {
    test::wait_until([] { return !app_simple_download_running(); });
    set_app_update_platform({});
    reset_app_update_state();
  }
  // The system's side recorded instead of done.
  void use_platform(const std::string& entry, AppUpdateStep step = {"restarting", "", "", 1.0}) {
    // `step` is captured by value because the callback runs long after the argument is gone. Each
    // install under this platform gets the same outcome until the next `use_platform` call. With
    // the default step, its last value 1.0 is what arrives at the quit callback.
    set_app_update_platform({entry,
                             [this, step](const std::string& f) {
                               std::lock_guard lk(mu);
                               installed.push_back(f);
                               return step;
                             },
                             [this](const std::string& p) {
                               std::lock_guard lk(mu);
                               shown.push_back(p);
                             },
                             [this](double s) {
                               std::lock_guard lk(mu);
                               quits.push_back(s);
                             }});
  }
  // A later call replaces the answer, but the updater sees it only at its next check. Tests
  // therefore call `_check_app_update` or ask for `force=1` after each change.
  void document(const json& doc) { upd.reply("GET", "/version.json", 200, doc.dump()); }
  // `entry` becomes the key of the platform's object, so it must match the name given to
  // `use_platform` for its address and digest to be found. Version 2.10.0 is newer than the
  // running 2.9.0 only as numbers; as text it would sort before it, since "1" comes before "9".
  json offer(const std::string& entry, const json& entry_fields) {
    return {{"version", "2.10.0"}, {"date", "2026-12-01"}, {"notes", {"빨라졌습니다"}}, {entry, entry_fields}};
  }
  std::string file_url() const { return upd.base() + "/files/pkg"; }
  // Waits for a final download state.
  json settled() {
    // `s` is kept outside the predicate, so after a timeout the last state seen is still returned
    // and the caller's comparison fails with that state in its message. "idle" and "downloading"
    // are not final and keep the wait going.
    json s;
    test::wait_until([&] {
      s = app_download_state();
      std::string st = s.value("status", "");
      return st == "error" || st == "done" || st == "restarting" || st == "fallback";
    });
    return s;
  }
  // Lists only the installer files. The data folder also holds `zem_last_update_check`, which
  // would otherwise make the exact comparisons in the install tests fail.
  std::vector<std::string> data_entries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(env.data()))
      if (starts_with(e.path().filename().string(), "update_")) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    // With an error code the iterator does not throw when Downloads has not been created yet; the
    // loop then runs zero times and the result is an empty list.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(env.home() / "Downloads", ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(AppUpdate, VersionDocuments) {
  // Stands for what a previous check found. It is used by the last case, where an older version on
  // the server must not erase the address and digest already known.
  json earlier = {{"available", true}, {"latest", "2.9.5"}, {"url", "https://x/old"}, {"sha256", "aa"}, {"dmg_url", "https://x/old.dmg"}};
  struct Case {
    const char* name;
    json doc;
    std::string entry;
    json previous;
    json expect;  // the keys checked
  } cases[] = {
      {"newer by numbers, not by text", {{"version", "2.10.0"}, {"mac", {{"url", "https://u/m.dmg"}, {"sha256", "ABCD"}}}, {"date", "d"}},
       "mac", nullptr,
       {{"available", true}, {"latest", "2.10.0"}, {"url", "https://u/m.dmg"}, {"sha256", "abcd"}, {"notes", json::array()}, {"date", "d"}}},
      {"the same version", {{"version", "2.9.0"}, {"notes", {"x"}}, {"date", "d"}}, "mac", nullptr,
       {{"available", false}, {"latest", "2.9.0"}, {"notes", json::array()}, {"date", ""}}},
      {"no version", {{"mac", {{"url", "https://u/m.dmg"}}}}, "mac", nullptr, {{"available", false}, {"latest", ""}}},
      {"a version that is no number", {{"version", "3.x"}}, "mac", nullptr, {{"available", false}, {"latest", "3.x"}}},
      {"a version of the wrong type", {{"version", 3}}, "mac", nullptr, {{"available", false}, {"latest", ""}}},
      {"mac entry without url takes dmg_url", {{"version", "3.0.0"}, {"mac", {{"sha256", "ab"}}}, {"dmg_url", "https://u/q.dmg"}},
       "mac", nullptr, {{"available", true}, {"url", "https://u/q.dmg"}, {"dmg_url", "https://u/q.dmg"}}},
      {"win entry without url stays without", {{"version", "3.0.0"}, {"win", {{"sha256", "ab"}}}, {"dmg_url", "https://u/q.dmg"}},
       "win", nullptr, {{"available", true}, {"url", ""}, {"sha256", "ab"}}},
      {"the linux entry", {{"version", "3.0.0"}, {"linux", {{"url", "https://u/q.deb"}, {"sha256", "CD"}}}, {"mac", {{"url", "https://u/m"}}}},
       "linux", nullptr, {{"available", true}, {"url", "https://u/q.deb"}, {"sha256", "cd"}}},
      {"notes that are no list", {{"version", "3.0.0"}, {"notes", "text"}}, "mac", nullptr, {{"notes", json::array()}, {"url", ""}, {"sha256", ""}}},
      {"no newer version keeps the earlier address", {{"version", "2.8.0"}}, "mac", earlier,
       {{"available", false}, {"latest", "2.8.0"}, {"url", "https://x/old"}, {"sha256", "aa"}, {"dmg_url", "https://x/old.dmg"}}},
  };
  for (auto& c : cases) {
    // In the first case 2.10.0 beats 2.9.0 because 10 is greater than 9 in the second piece, and
    // the digest "ABCD" comes out in lower case, ready to be compared with a computed one.
    json got = _update_info_from(c.doc, c.previous, c.entry);
    // Only the listed keys are compared, so a case can leave out what it does not concern. A key
    // absent from `got` reads as null and fails against the expected value.
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(got[k], v) << c.name << ": " << k << " in " << got.dump();
  }
}

TEST_F(AppUpdate, CheckAgainstTheServer) {
  // Before any check the status says no update.
  auto before = api.get("/api/app-update/status");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body["available"], false);
  EXPECT_EQ(before.body["current"], APP_VERSION);
  // Asking for the status without `force=1` reads the stored state and sends no request, so
  // opening the page costs the server nothing.
  EXPECT_EQ(upd.count("GET", "/version.json"), 0);

  document(offer("mac", {{"url", file_url()}, {"sha256", sha256_hex(PAYLOAD)}}));
  auto forced = api.get("/api/app-update/status?force=1");
  EXPECT_EQ(forced.body["available"], true);
  EXPECT_EQ(forced.body["latest"], "2.10.0");
  EXPECT_EQ(forced.body["notes"], json({"빨라졌습니다"}));
  // `back()` is the request the forced check just made, so this has to come before anything else
  // calls the server.
  EXPECT_EQ(upd.seen().back().header("User-Agent"), std::string("Quillory/") + APP_VERSION);
  // The stamp is plain text holding seconds as a number, the form `_app_update_due` reads back.
  // The 60 second margin leaves room for a slow machine.
  auto stamp = read_file(env.data() / "zem_last_update_check");
  ASSERT_TRUE(stamp);
  EXPECT_NEAR(std::stod(*stamp), now_seconds(), 60);

  // The document as the server answers it: offered only when its version is newer as numbers.
  struct Doc {
    const char* name;
    json doc;
    bool available;
  } docs[] = {
      {"2.10.0 against 2.9.0", {{"version", "2.10.0"}}, true},
      {"the running version", {{"version", "2.9.0"}}, false},
      {"no version", {{"date", "2026-12-01"}, {"mac", {{"url", file_url()}}}}, false},
  };
  // One server and one state serve all three cases, so the second also shows that an earlier offer
  // is withdrawn once the document names the running version.
  for (auto& d : docs) {
    document(d.doc);
    EXPECT_EQ(api.get("/api/app-update/status?force=1").body["available"], d.available) << d.name;
  }
  // The loop above ended on a document with no version. Finding 2.10.0 again gives the failing
  // checks below something to preserve; without it their `latest` would not be "2.10.0".
  document(offer("mac", {{"url", file_url()}, {"sha256", sha256_hex(PAYLOAD)}}));
  ASSERT_TRUE(_check_app_update());

  // A failed check keeps what the last one found and leaves the file alone.
  test::put(env.data() / "zem_last_update_check", "123");
  // One failure for each stage: the HTTP status, the parsing, and the shape, since "[1]" is valid
  // JSON but no object. The stamp "123" could not come from a real check, so any rewrite of the
  // file would show.
  std::vector<std::pair<int, std::string>> failures = {{500, "{}"}, {200, "not json"}, {200, "[1]"}};
  for (auto& [status, body] : failures) {
    upd.reply("GET", "/version.json", status, body);
    EXPECT_FALSE(_check_app_update()) << body;
    EXPECT_EQ(app_update_info()["latest"], "2.10.0");
    EXPECT_EQ(test::slurp(env.data() / "zem_last_update_check"), "123");
  }
  // An address that is neither https nor loopback is never called.
  settings_update([](json& r) { r["app_update_base"] = "http://example.com"; });
  EXPECT_FALSE(_check_app_update());
}

TEST_F(AppUpdate, CheckerLoopChecksWhenADayPassedOrTheFileIsNotANumber) {
  struct Case {
    const char* content;  // nullptr: no file
    bool due;
  } cases[] = {{nullptr, true}, {"abc", true}, {"", true}, {"12x", true}, {"1", true}, {"nan", true}};
  // The file is removed before each case so that the `nullptr` case really has none and no case
  // reads the content of the one before.
  for (auto& c : cases) {
    std::error_code ec;
    fs::remove(env.data() / "zem_last_update_check", ec);
    if (c.content) test::put(env.data() / "zem_last_update_check", c.content);
    // "1" is a valid time but lies decades back, so it is due by age. "nan" needs its own care:
    // each ordering comparison with it is false, so a bare test for an age above one day would
    // never call it due.
    EXPECT_EQ(_app_update_due(), c.due) << (c.content ? c.content : "<none>");
  }
  // The two sides of the limit of 86400 seconds: an hour ago is not due, one second more than a
  // day is.
  test::put(env.data() / "zem_last_update_check", std::to_string(now_seconds() - 3600));
  EXPECT_FALSE(_app_update_due());
  test::put(env.data() / "zem_last_update_check", std::to_string(now_seconds() - 86401));
  EXPECT_TRUE(_app_update_due());

  document(offer("mac", {{"url", file_url()}}));
  start_app_update_checker(0.01, 0.02);
  // The first check always runs, and writes the time, so the next looks find nothing due.
  // (The time is written just before the offer is published.)
  EXPECT_TRUE(test::wait_until([&] { return upd.count("GET", "/version.json") == 1 && !_app_update_due() && app_update_info()["available"] == true; }));
  // Reads the count again after the wait: with a fresh stamp in place, the loop's further looks
  // must not have sent a second request.
  EXPECT_EQ(upd.count("GET", "/version.json"), 1);
  // Spoiling the stamp makes the running loop due again without waiting a day. The wait accepts
  // two or more requests, since only the fact of another check matters here.
  test::put(env.data() / "zem_last_update_check", "not a time");
  EXPECT_TRUE(test::wait_until([&] { return upd.count("GET", "/version.json") >= 2; }));
  // The loop reads the settings and the data folder of this fixture, so it must end before they
  // go. The lines since the start use EXPECT and not ASSERT, so a failure there still reaches this
  // stop.
  stop_app_update_checker();
}

TEST_F(AppUpdate, InstallVerifiesThenHandsTheFileToTheSystem) {
  document(offer("mac", {{"url", file_url()}, {"sha256", sha256_hex(PAYLOAD)}}));
  ASSERT_TRUE(_check_app_update());
  // The request only starts the work; the download, the digest check and the hand-over follow on
  // their own, which is why the outcome is read through `settled()`.
  auto r = api.post("/api/app-update/install");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  json s = settled();
  // Compares the whole object, so a leftover "path" or "error" key would fail as well.
  EXPECT_EQ(s, json({{"status", "restarting"}, {"progress", 100}}));
  std::string target = (env.data() / "update_2.10.0.dmg").string();
  std::lock_guard lk(mu);
  EXPECT_EQ(installed, std::vector<std::string>{target});
  EXPECT_EQ(test::slurp(target), PAYLOAD);
  EXPECT_EQ(quits, std::vector<double>{1.0});
  // The finished installer is the only update file left, so no partial download stays beside it.
  EXPECT_EQ(data_entries(), std::vector<std::string>{"update_2.10.0.dmg"});
}

TEST_F(AppUpdate, InstallStopsWithoutAMatchingDigest) {
  struct Case {
    const char* name;
    json entry;
    std::string platform;
    std::string error;
  } cases[] = {
      {"a different digest", {{"url", file_url()}, {"sha256", sha256_hex("other")}}, "mac", "파일 검증 실패 — 설치를 중단했습니다."},
      {"no digest", {{"url", file_url()}}, "mac", "파일 검증 실패 — 설치를 중단했습니다."},
      {"win entry without url", {{"sha256", sha256_hex(PAYLOAD)}}, "win", "업데이트 URL 없음"},
      {"a file the server does not have", {{"url", upd.base() + "/files/none"}, {"sha256", "ab"}}, "mac", ""},
      {"linux installs nothing", {{"url", file_url()}, {"sha256", sha256_hex(PAYLOAD)}}, "linux",
       "이 컴퓨터에서는 자동 설치를 하지 않습니다. '다운로드만'으로 받아 패키지 관리자로 설치하세요."},
  };
  for (auto& c : cases) {
    // Clears the offer and the download state of the previous case, so that an error seen below
    // belongs to this case.
    reset_app_update_state();
    use_platform(c.platform);
    json doc = offer(c.platform, c.entry);
    doc["dmg_url"] = file_url();  // never stands in for the entry of another system
    document(doc);
    ASSERT_TRUE(_check_app_update()) << c.name;
    // Called directly instead of through the API, so the final state is in place when it returns
    // and no waiting is needed.
    _do_app_update_install();
    json s = app_download_state();
    EXPECT_EQ(s["status"], "error") << c.name;
    EXPECT_EQ(s["progress"], 0) << c.name;
    // An empty `error` in the table means that the text is not fixed word for word. The message
    // then only has to contain the server's 404.
    if (!c.error.empty()) {
      EXPECT_EQ(s["error"], c.error) << c.name;
    } else {
      EXPECT_NE(s.value("error", "").find("404"), std::string::npos) << s.dump();
    }
    EXPECT_EQ(data_entries(), std::vector<std::string>{}) << c.name;
  }
  // Checked once after the loop: the vectors gather over all cases, so a single hand-over or quit
  // in one of them would show here.
  std::lock_guard lk(mu);
  EXPECT_TRUE(installed.empty());
  EXPECT_TRUE(quits.empty());
}

// The digest matches in both cases, so the final state is decided by the step that the system's
// side returns. For a fallback the reported path is the one in the step, "/x/update.dmg", and not
// the name the download was stored under.
TEST_F(AppUpdate, InstallStepOutcomes) {
  struct Case {
    AppUpdateStep step;
    json state;
  } cases[] = {
      {{"fallback", "/x/update.dmg", "", -1}, {{"status", "fallback"}, {"progress", 100}, {"path", "/x/update.dmg"}}},
      {{"error", "", "설치 실패", -1}, {{"status", "error"}, {"progress", 0}, {"error", "설치 실패"}}},
  };
  document(offer("mac", {{"url", file_url()}, {"sha256", sha256_hex(PAYLOAD)}}));
  ASSERT_TRUE(_check_app_update());
  for (auto& c : cases) {
    // Replaces only the platform callbacks. The offer found above stays valid, so the second
    // install needs no new check.
    use_platform("mac", c.step);
    _do_app_update_install();
    EXPECT_EQ(app_download_state(), c.state);
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(quits.empty());  // the program keeps running unless it restarts
}

TEST_F(AppUpdate, NothingStartsWithoutANewerVersion) {
  document({{"version", "2.9.0"}});
  // The first pass has no check behind it at all; the second follows a check that found the
  // running version. Both must refuse in the same way.
  for (bool checked : {false, true}) {
    if (checked) ASSERT_TRUE(_check_app_update());
    for (auto path : {"/api/app-update/install", "/api/app-update/download"}) {
      auto r = api.post(path);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.body, json({{"error", "no_update"}})) << path;
    }
  }
  // The refused requests must leave the download state untouched, without even an error in it.
  EXPECT_EQ(api.get("/api/app-update/progress").body, json({{"status", "idle"}, {"progress", 0}}));
}

TEST_F(AppUpdate, LinuxDownloadIsVerifiedBeforeItIsKept) {
  use_platform("linux");
  upd.reply("GET", "/dl/quillory_2.10.0_amd64.deb", 200, PAYLOAD, "application/octet-stream");
  std::string url = upd.base() + "/dl/quillory_2.10.0_amd64.deb";
  document(offer("linux", {{"url", url}, {"sha256", sha256_hex(PAYLOAD)}}));
  ASSERT_TRUE(_check_app_update());
  auto r = api.post("/api/app-update/download");
  // The answer says only that the download began; its result has to be read from the progress
  // state.
  EXPECT_EQ(r.body, json({{"status", "started"}}));
  json s = settled();
  std::string dest = (env.home() / "Downloads" / "quillory_2.10.0_amd64.deb").string();
  EXPECT_EQ(s, json({{"status", "done"}, {"progress", 100}, {"path", dest}}));
  EXPECT_EQ(test::slurp(dest), PAYLOAD);
  // The file is shown to the user as a separate action that may come after the state says "done",
  // so this waits where a direct comparison could run too early.
  EXPECT_TRUE(test::wait_until([&] {
    std::lock_guard lk(mu);
    return shown == std::vector<std::string>{dest};
  }));
  EXPECT_EQ(downloads(), std::vector<std::string>{"quillory_2.10.0_amd64.deb"});

  // A wrong digest leaves nothing, and an older good file of the name is not replaced.
  test::wait_until([] { return !app_simple_download_running(); });
  // The same address now serves other bytes while the stored offer keeps the old digest. The name
  // in Downloads is taken by the good file from the first half, so this also shows that the new
  // bytes are checked before they could replace it.
  upd.reply("GET", "/dl/quillory_2.10.0_amd64.deb", 200, "forged", "application/octet-stream");
  _do_app_update_download();
  s = app_download_state();
  EXPECT_EQ(s, json({{"status", "error"}, {"progress", 0}, {"error", "파일 검증 실패 — 받은 파일을 지웠습니다."}}));
  EXPECT_EQ(downloads(), std::vector<std::string>{"quillory_2.10.0_amd64.deb"});
  EXPECT_EQ(test::slurp(dest), PAYLOAD);
}

TEST_F(AppUpdate, SimpleDownloadStopsWithoutAMatchingDigest) {
  struct Case {
    const char* name;
    std::string platform;
    json entry;
  } cases[] = {
      {"linux, a different digest", "linux", {{"url", file_url()}, {"sha256", sha256_hex("other")}}},
      {"linux, no digest", "linux", {{"url", file_url()}}},
      {"mac, no digest", "mac", {{"url", file_url()}}},
  };
  for (auto& c : cases) {
    // The same error is expected in each case, so without this reset a state left by the previous
    // case could pass for the result of this one.
    reset_app_update_state();
    use_platform(c.platform);
    document(offer(c.platform, c.entry));
    ASSERT_TRUE(_check_app_update()) << c.name;
    _do_app_update_download();
    EXPECT_EQ(app_download_state(), json({{"status", "error"}, {"progress", 0}, {"error", "파일 검증 실패 — 받은 파일을 지웠습니다."}}))
        << c.name;
    EXPECT_EQ(downloads(), std::vector<std::string>{}) << c.name;  // not even the partial file
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(shown.empty());
}

TEST_F(AppUpdate, MacDownloadTakesTheDiskImageWhenItsEntryHasNoAddress) {
  upd.reply("GET", "/files/Quillory-2.10.0.dmg", 200, PAYLOAD, "application/octet-stream");
  // The entry has a digest but no address, so the check fills `url` from the document's `dmg_url`.
  // The digest still comes from the mac entry and still has to match.
  json doc = offer("mac", {{"sha256", sha256_hex(PAYLOAD)}});
  doc["dmg_url"] = upd.base() + "/files/Quillory-2.10.0.dmg";
  document(doc);
  ASSERT_TRUE(_check_app_update());
  EXPECT_EQ(app_update_info()["url"], doc["dmg_url"]);
  _do_app_update_download();
  // On mac the saved name is fixed, so the version in the server's file name does not appear in
  // it.
  std::string dest = (env.home() / "Downloads" / "Quillory.dmg").string();
  EXPECT_EQ(app_download_state(), json({{"status", "done"}, {"progress", 100}, {"path", dest}}));
  EXPECT_EQ(test::slurp(dest), PAYLOAD);
  EXPECT_EQ(upd.count("GET", "/files/Quillory-2.10.0.dmg"), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(shown, std::vector<std::string>{dest});
}

// The version comes from the server's document and becomes part of a file name. Only numbers
// joined by dots are taken over; anything else gives "new". For "../2.10.0" this keeps the path
// from leaving the data folder, and even one trailing space is refused.
TEST_F(AppUpdate, InstallerNames) {
  struct Case {
    const char* latest;
    const char* entry;
    const char* name;
  } cases[] = {
      {"2.10.0", "mac", "update_2.10.0.dmg"}, {"2.10.0", "win", "update_2.10.0.exe"}, {"", "mac", "update_new.dmg"},
      {"0.13.", "linux", "update_new.dmg"},  // found by the fuzz target: an empty piece is no version
      {"../2.10.0", "win", "update_new.exe"}, {"2.10.0 ", "mac", "update_new.dmg"},
  };
  for (auto& c : cases) EXPECT_EQ(_update_file_name(c.latest, c.entry), c.name) << c.latest;
}

TEST_F(AppUpdate, DownloadNamesAndMissingAddress) {
  struct Case {
    std::string platform;
    std::string path;  // on the stand-in
    std::string name;  // in Downloads
  } cases[] = {
      {"mac", "/files/pkg", "Quillory.dmg"},
      {"linux", "/dl/..", "Quillory-2.10.0"},
      {"linux", "/dl/.hidden", "Quillory-2.10.0"},
      {"linux", "/dl/quillory.AppImage", "quillory.AppImage"},
  };
  for (auto& c : cases) {
    reset_app_update_state();
    use_platform(c.platform);
    upd.reply("GET", c.path, 200, PAYLOAD, "application/octet-stream");
    // The query "?v=1" must not end up in the saved name: "/dl/quillory.AppImage?v=1" becomes
    // "quillory.AppImage". A last piece such as ".." or ".hidden" is not used as a name;
    // "Quillory-" and the offered version take its place.
    document(offer(c.platform, {{"url", upd.base() + c.path + "?v=1"}, {"sha256", sha256_hex(PAYLOAD)}}));
    ASSERT_TRUE(_check_app_update());
    _do_app_update_download();
    EXPECT_EQ(app_download_state()["path"], (env.home() / "Downloads" / c.name).string()) << c.path;
  }
  // The win entry has a digest and no address, and the document has no `dmg_url`, so the download
  // ends in an error before any file is requested.
  reset_app_update_state();
  use_platform("win");
  document(offer("win", {{"sha256", "ab"}}));
  ASSERT_TRUE(_check_app_update());
  _do_app_update_download();
  EXPECT_EQ(app_download_state(), json({{"status", "error"}, {"progress", 0}, {"error", "dmg_url 없음"}}));
}

TEST_F(AppUpdate, ASecondDownloadIsRefusedWhileOneRuns) {
  use_platform("linux");
  // The gate holds the server's answer back for as long as the test needs the download to be
  // running. The handler captures these locals by reference, so it must have returned before the
  // test ends; the wait in `settled()` sees to that.
  std::mutex gate_mu;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> started{0};
  upd.on("GET", "/dl/slow.deb", [&](const httplib::Request&, httplib::Response& res) {
    ++started;
    std::unique_lock lk(gate_mu);
    // The time limit lets the server thread go on even if the gate is never opened, so a failing
    // test ends instead of hanging.
    gate.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
    res.set_content(PAYLOAD, "application/octet-stream");
  });
  document(offer("linux", {{"url", upd.base() + "/dl/slow.deb"}, {"sha256", sha256_hex(PAYLOAD)}}));
  ASSERT_TRUE(_check_app_update());
  EXPECT_EQ(api.post("/api/app-update/download").body, json({{"status", "started"}}));
  // From here the request is known to be inside the handler, so the download is certain to be
  // running when the progress and the second request are tried.
  ASSERT_TRUE(test::wait_until([&] { return started == 1; }));
  EXPECT_EQ(api.get("/api/app-update/progress").body["status"], "downloading");
  EXPECT_EQ(api.post("/api/app-update/download").body, json({{"status", "already_downloading"}}));
  // Until its digest matched, nothing lies in Downloads under the file's own name.
  EXPECT_FALSE(fs::exists(env.home() / "Downloads" / "slow.deb"));
  {
    // The flag is changed under the handler's mutex. Otherwise the change could fall between its
    // test of `open` and its going to sleep, and the notification would be lost.
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate.notify_all();
  EXPECT_EQ(settled()["status"], "done");
  // The refused request sent nothing of its own to the server.
  EXPECT_EQ(started, 1);
}

TEST_F(AppUpdate, Sha256OfAFile) {
  // Three MiB and 17 bytes, so the last piece read is a short one. Hashing a full buffer there
  // instead of the bytes actually read would give another digest.
  std::string big(3 * (1 << 20) + 17, 'q');  // more than one piece
  test::put(env.root() / "big", big);
  test::put(env.root() / "abc", "abc");
  // This digest is written out because it is the well-known SHA-256 of "abc". It checks the
  // function on its own, while the next line only shows that it agrees with `sha256_hex`.
  EXPECT_EQ(_sha256_file((env.root() / "abc").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha256_file((env.root() / "big").string()), sha256_hex(big));
  // A file that cannot be read gives an empty string and no exception, so callers have to treat an
  // empty result as a failure.
  EXPECT_EQ(_sha256_file((env.root() / "missing").string()), "");
}

TEST_F(AppUpdate, ReleaseNotes) {
  auto r = api.get("/api/release-notes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["current"], APP_VERSION);
  // The shipped notes name the running version first.
  ASSERT_TRUE(r.body["versions"].is_array());
  ASSERT_FALSE(r.body["versions"].empty());
  EXPECT_EQ(r.body["versions"][0]["version"], APP_VERSION);
  EXPECT_EQ(r.body["update"], json({{"available", false}, {"latest", ""}, {"notes", json::array()}, {"date", ""}}));

  // This offer has no digest and is still announced as available. A missing digest stops an
  // install or download, not the news of the version.
  document(offer("mac", {{"url", file_url()}}));
  ASSERT_TRUE(_check_app_update());
  EXPECT_EQ(api.get("/api/release-notes").body["update"],
            json({{"available", true}, {"latest", "2.10.0"}, {"notes", {"빨라졌습니다"}}, {"date", "2026-12-01"}}));
}

// Tests post to the program's own API, and the program passes the report on to `recv`. The result
// is judged from both ends: the answer the page gets and the request the receiver saw.
class Feedback : public ::testing::Test {
 protected:
  test::TestEnv env;
  test::StandIn recv;
  test::Api api;
  void SetUp() override {
    settings_update([&](json& r) { r["feedback_url"] = recv.base() + "/submit"; });
    // The receiver's "id" is not passed on: the page gets only {"ok": true}.
    recv.reply("POST", "/submit", 200, "{\"id\": 7}");
  }
};

TEST_F(Feedback, SentOrRefused) {
  struct Case {
    const char* name;
    json request;
    json answer;
    json sent;  // fields of the payload the receiver got; null: nothing sent
  } cases[] = {
      {"attachments without text", {{"attachments", {"shot.png"}}, {"zem_version", "0.0.1"}},
       {{"ok", true}},
       {{"category", "기타"}, {"content", ""}, {"zem_version", APP_VERSION}, {"attachments", {"shot.png"}}, {"email", ""},
        {"claude_version", ""}, {"country", ""}}},
      {"text with every field", {{"category", "버그"}, {"content", "  멈춰요 \n"}, {"email", "a@b.c"}, {"claude_version", "2.1.0"}, {"country", "KR"}},
       {{"ok", true}},
       {{"category", "버그"}, {"content", "멈춰요"}, {"email", "a@b.c"}, {"claude_version", "2.1.0"}, {"country", "KR"}, {"attachments", json::array()}}},
      {"neither text nor attachments", {{"content", " \n "}, {"attachments", json::array()}},
       {{"ok", false}, {"error", "내용을 입력하거나 파일을 첨부하세요."}}, nullptr},
      {"attachments that are no list", {{"attachments", "x.png"}},
       {{"ok", false}, {"error", "내용을 입력하거나 파일을 첨부하세요."}}, nullptr},
  };
  for (auto& c : cases) {
    // The receiver lives through all the cases, so what counts is the difference from this number
    // and not the total.
    int before = recv.count("POST", "/submit");
    auto r = api.post("/api/feedback", c.request);
    // A refused report is also answered with 200; the page has to look at "ok" in the body.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (c.sent.is_null()) {
      EXPECT_EQ(recv.count("POST", "/submit"), before) << c.name;
      continue;
    }
    ASSERT_EQ(recv.count("POST", "/submit"), before + 1) << c.name;
    auto seen = recv.seen().back();
    EXPECT_EQ(seen.header("User-Agent"), std::string("Quillory/") + APP_VERSION);
    // Tests only how the header begins, so a charset after the type is accepted.
    EXPECT_EQ(seen.header("Content-Type").rfind("application/json", 0), 0u);
    // Non-ASCII goes out escaped.
    for (unsigned char ch : seen.body) EXPECT_LT(ch, 0x80) << c.name;
    // Parsing turns the escapes back into text, so the fields can be compared with the Korean
    // originals. In the first case the page's own "0.0.1" is replaced by the running version, and
    // in the second "  멈춰요 \n" arrives trimmed.
    json got = json::parse(seen.body);
    for (auto& [k, v] : c.sent.items()) EXPECT_EQ(got[k], v) << c.name << ": " << k;
    EXPECT_NEAR(got["ts"].get<double>(), now_seconds(), 60);
  }
}

TEST_F(Feedback, ReceiverFailuresAreReturned) {
  recv.reply("POST", "/submit", 503, "busy");
  auto r = api.post("/api/feedback", {{"content", "안녕"}});
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"], "제보를 보내지 못했습니다: 제보 서버가 HTTP 503(으)로 답했습니다");
  settings_update([](json& r) { r["feedback_url"] = "http://127.0.0.1:9/submit"; });
  r = api.post("/api/feedback", {{"content", "안녕"}});
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("제보를 보내지 못했습니다: ", 0), 0u);
}

TEST_F(Feedback, TheReceiverAddressIsUsedAsSet) {
  recv.reply("POST", "/submit/", 200, "{}");
  // Spaces around the address are removed, but the slash at its end stays, because a server may
  // treat "/submit" and "/submit/" as different paths.
  for (std::string set : {recv.base() + "/submit/", "  " + recv.base() + "/submit/ "}) {
    settings_update([&](json& r) { r["feedback_url"] = set; });
    int before = recv.count("POST", "/submit/");
    EXPECT_EQ(api.post("/api/feedback", {{"content", "x"}}).body, json({{"ok", true}})) << set;
    EXPECT_EQ(recv.count("POST", "/submit/"), before + 1) << set;
  }
  // `SetUp` serves the path without the slash too, so a request sent there would have succeeded
  // unnoticed without this count.
  EXPECT_EQ(recv.count("POST", "/submit"), 0);
}

TEST_F(Feedback, MissingTranslationsAreStoredOnceAndSorted) {
  auto path = env.data() / "i18n_missing.json";
  auto r = api.post("/api/i18n-missing", {{"strings", {"취소", "Board", " ", "", 5, nullptr, {{"a", 1}}, "취소", " 저장 "}}});
  // Three of the nine values are kept: "취소" once, "Board" and " 저장 ". The blank and empty texts,
  // the number, the null and the object are skipped without failing the request.
  EXPECT_EQ(r.body, json({{"ok", true}, {"total", 3}}));
  // The order is by bytes: a space comes before "B", and "B" before Korean letters in UTF-8. " 저장
  // " keeps its outer spaces; trimming only decides whether a text counts as blank.
  EXPECT_EQ(test::slurp(path), "[\n \" 저장 \",\n \"Board\",\n \"취소\"\n]");
  r = api.post("/api/i18n-missing", {{"strings", {"Board", "가"}}});
  // "Board" is already stored and only "가" is new, so 3 becomes 4. The total counts the whole
  // file, not what this request added.
  EXPECT_EQ(r.body["total"], 4);
  EXPECT_EQ(api.post("/api/i18n-missing").body["total"], 4);  // no strings at all

  // A file that is not a list of texts is never overwritten.
  test::put(path, "{broken");
  r = api.post("/api/i18n-missing", {{"strings", {"새 텍스트"}}});
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());
  // The damaged content must survive byte for byte, so that whatever was collected in it can still
  // be recovered by hand.
  EXPECT_EQ(test::slurp(path), "{broken");
}

TEST_F(Feedback, MissingTranslationsFileHasACeiling) {
  auto path = env.data() / "i18n_missing.json";
  json many = json::array();
  // 6000 different short texts against a ceiling of 5000, followed by one text a single byte over
  // the size limit. The request still succeeds, and what does not fit is dropped.
  for (int i = 0; i < 6000; ++i) many.push_back("텍스트 " + std::to_string(i));
  many.push_back(std::string(2001, 'x'));
  auto r = api.post("/api/i18n-missing", {{"strings", many}});
  EXPECT_EQ(r.body, json({{"ok", true}, {"total", 5000}}));
  // Full: a new text stays out, what is stored stays.
  r = api.post("/api/i18n-missing", {{"strings", {"새 텍스트", std::string(2000, 'y')}}});
  EXPECT_EQ(r.body["total"], 5000);
  json stored = json::parse(test::slurp(path));
  EXPECT_EQ(stored.size(), 5000u);
  // `size()` counts bytes, not characters, so a Korean text reaches 2000 with far fewer letters.
  for (auto& v : stored) EXPECT_LE(v.get<std::string>().size(), 2000u);
  // Below the ceiling a text of the longest allowed size is kept.
  fs::remove(path);
  // With the file gone the count starts again at 1, so the total comes from the file and not from
  // memory. It also shows that the same text was kept out above because the file was full, not
  // because of its length.
  EXPECT_EQ(api.post("/api/i18n-missing", {{"strings", {std::string(2000, 'y')}}}).body["total"], 1);
}

}  // namespace
}  // namespace quillory
