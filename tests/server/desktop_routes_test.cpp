// The desktop routes through the real server: the pet flags, /api/notify and the card
// notifications of real card runs of the stand-in CLI, told through a stand-in notify-send
// that writes its arguments to a file.
#include <gtest/gtest.h>

#include <fstream>

#include "core/board_db.h"
#include "core/pet.h"
#include "core/settings.h"
#include "engine/card_notices.h"
#include "engine/worker.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/clock.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::wait_until;

class DesktopRoutes : public ::testing::Test {
 protected:
  DesktopRoutes() {
    clear_pet_dismiss();
    take_pet_focus_request();
    // The stand-in notify-send: one JSON line of its arguments per run.
    fs::path bin = env.root() / "notify-bin";
    fs::create_directories(bin);
    test::put(bin / "notify-send",
              "#!/usr/bin/env python3\nimport json, os, sys\n"
              "with open(os.environ['NOTIFY_LOG'], 'a', encoding='utf-8') as f:\n"
              "    f.write(json.dumps(sys.argv[1:], ensure_ascii=False) + '\\n')\n");
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
    ::setenv("NOTIFY_LOG", log_.c_str(), 1);
    path_ = env_or("PATH");
    ::setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
  }
  ~DesktopRoutes() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("NOTIFY_LOG");
  }

  std::vector<json> notices() {
    std::vector<json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(parse_json_or(line, json()));
    return out;
  }
  // The body of notification n (from 1), once it arrived.
  std::string body(size_t n) {
    if (!wait_until([&] { return notices().size() >= n; }, 20)) return "<none>";
    auto a = notices()[n - 1];
    return a.size() == 4 ? a[3].get<std::string>() : a.dump();
  }

  test::TestEnv env;
  test::Api api;
  std::string log_ = (env.root() / "notify.log").string();
  std::string path_;
};

TEST_F(DesktopRoutes, PetFlags) {
  EXPECT_EQ(api.post("/api/pet", json{{"on", true}}).body, json({{"ok", true}, {"pet", true}}));
  EXPECT_TRUE(pet_wanted());
  EXPECT_EQ(api.get("/api/config").body["pet"], true);

  EXPECT_EQ(api.post("/api/pet/dismiss").body, json({{"ok", true}}));
  EXPECT_FALSE(pet_wanted());
  EXPECT_TRUE(run_settings().PET_ENABLED) << "a dismissal is not the switch";
  // Switching on again clears the dismissal.
  api.post("/api/pet", json{{"on", true}});
  EXPECT_TRUE(pet_wanted());

  EXPECT_EQ(api.post("/api/pet/focus").body, json({{"ok", true}}));
  EXPECT_TRUE(take_pet_focus_request());
  EXPECT_FALSE(take_pet_focus_request());

  // `on` absent counts as off, and the switch is kept in the settings file.
  EXPECT_EQ(api.post("/api/pet", json::object()).body, json({{"ok", true}, {"pet", false}}));
  env.restart();
  EXPECT_FALSE(run_settings().PET_ENABLED);
  EXPECT_EQ(parse_json_or(test::slurp(env.data() / "console_config.json"), json())["pet"], false);
}

TEST_F(DesktopRoutes, NotifyPassesTextsAsData) {
  const std::string tricky = "\"따옴표\" '작은' $(touch " + (env.root() / "pwned").string() + ") `id` -n";
  struct Case {
    const char* name;
    json body;
    std::vector<std::string> argv;
  };
  std::vector<Case> cases = {
      {"texts unchanged", {{"title", tricky}, {"body", "본문 $(x)\n둘째 줄"}},
       {"--app-name=Quillory", "--", tricky, "본문 $(x)\n둘째 줄"}},
      {"empty title", {{"body", "b"}}, {"--app-name=Quillory", "--", "Quillory", "b"}},
      {"long title and body cut", {{"title", std::string(150, 'T')}, {"body", std::string(300, 'b')}},
       {"--app-name=Quillory", "--", std::string(120, 'T'), std::string(200, 'b')}},
      {"a title that looks like an option", {{"title", "--help"}, {"body", ""}},
       {"--app-name=Quillory", "--", "--help", ""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(api.post("/api/notify", cases[i].body).body, json({{"ok", true}}));
    ASSERT_TRUE(wait_until([&] { return notices().size() > i; }));
    EXPECT_EQ(notices()[i], json(cases[i].argv));
  }
  EXPECT_FALSE(fs::exists(env.root() / "pwned"));

  // Without a notifier the route says so and nothing else fails.
  ::setenv("PATH", (env.root() / "nothing-here").c_str(), 1);
  auto a = api.post("/api/notify", json{{"title", "t"}, {"body", "b"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], false);
  EXPECT_FALSE(json_str(a.body, "error").empty());
}

class CardNotices : public DesktopRoutes {
 protected:
  void SetUp() override {
    scenarios_ = env.root() / "scenarios";
    fs::create_directories(scenarios_);
    ::setenv("FAKE_CLAUDE_SCENARIOS", scenarios_.c_str(), 1);
    test::write_scenario(scenarios_, {{"reply", "확인할 것이 있습니다.\n@@ASK@@ 계속할까요?"}}, "ask.json");
    test::write_scenario(scenarios_, {{"steps", {{{"exit", 3}}}}}, "fail.json");
    test::write_scenario(scenarios_, {{"reply", "다 했습니다."}}, "quick.json");
    test::write_scenario(scenarios_, {{"steps", {{{"sleep", 1.0}}}}, {"reply", "오래 걸렸습니다."}}, "long.json");
    set_card_notice_timing(0.3, 60);
    start_card_notices();
    start_worker();
  }
  void TearDown() override {
    stop_worker();
    wait_for_runners(10);
    on_card_finished(nullptr);
    set_card_notice_timing(5, 60);
    ::unsetenv("FAKE_CLAUDE_SCENARIOS");
  }
  long long card(const std::string& title, const std::string& scenario) {
    auto a = api.post("/api/cards", json{{"title", title}, {"prompt", "일 [[fake:" + scenario + "]]"}});
    return a.body.value("id", 0LL);
  }
  std::string status(long long id) { return json_str(env.card(id), "status"); }
  bool reaches(long long id, const std::string& s) { return wait_until([&] { return status(id) == s; }, 20); }
  std::string no(long long id) { return "#" + std::to_string(id) + " "; }

  fs::path scenarios_;
};

TEST_F(CardNotices, ReviewErrorAndLongDoneEachTellOnce) {
  const std::string tricky = "\"인용\" $(touch " + (env.root() / "pwned").string() + ") 카드";
  long long a = card(tricky, "ask");
  ASSERT_TRUE(reaches(a, "review"));
  EXPECT_EQ(body(1), no(a) + tricky + " — 답을 기다립니다");
  EXPECT_EQ(notices()[0][2], "Quillory");
  EXPECT_FALSE(fs::exists(env.root() / "pwned"));

  // The same end heard again, and a quick done run: neither is told.
  card_run_finished(a, "review");
  long long quick = card("빠른 카드", "quick");
  ASSERT_TRUE(reaches(quick, "done"));
  long long b = card("실패 카드", "fail");
  ASSERT_TRUE(reaches(b, "error"));
  EXPECT_EQ(body(2), no(b) + "실패 카드 — 오류로 멈췄습니다");

  long long c = card("긴 카드", "long");
  ASSERT_TRUE(reaches(c, "running"));
  // The run began two minutes ago.
  db().run("UPDATE cards SET started_at=? WHERE id=?", {now_seconds() - 120, c});
  ASSERT_TRUE(reaches(c, "done"));
  EXPECT_EQ(body(3), no(c) + "긴 카드 — 끝났습니다");
  EXPECT_EQ(notices().size(), 3u);
}

TEST_F(CardNotices, SwitchedOffTellsNothing) {
  EXPECT_EQ(api.get("/api/config").body["notify_cards"], true);
  EXPECT_EQ(api.post("/api/notify-cards", json{{"on", false}}).body, json({{"ok", true}, {"notify_cards", false}}));
  EXPECT_EQ(api.get("/api/config").body["notify_cards"], false);
  long long off = card("조용한 카드", "ask");
  ASSERT_TRUE(reaches(off, "review"));
  long long failed = card("조용한 실패", "fail");
  ASSERT_TRUE(reaches(failed, "error"));
  // Switched on again, the next card is the first and only one told.
  api.post("/api/notify-cards", json{{"on", true}});
  long long on = card("알리는 카드", "ask");
  ASSERT_TRUE(reaches(on, "review"));
  EXPECT_EQ(body(1), no(on) + "알리는 카드 — 답을 기다립니다");
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(CardNotices, SeveralWithinTheWindowAreToldOnce) {
  set_card_notice_timing(3, 60);
  std::vector<long long> ids;
  for (const char* t : {"하나", "둘", "셋"}) ids.push_back(card(t, "ask"));
  for (auto id : ids) ASSERT_TRUE(reaches(id, "review"));
  EXPECT_EQ(body(1), "카드 3개가 답을 기다립니다");
  EXPECT_EQ(notices().size(), 1u);
}

TEST(CardNoticeText, Table) {
  struct Case {
    std::vector<CardNotice> batch;
    std::string text;
  };
  std::vector<Case> cases = {
      {{{7, "보고서", "review"}}, "#7 보고서 — 답을 기다립니다"},
      {{{8, "빌드", "error"}}, "#8 빌드 — 오류로 멈췄습니다"},
      {{{9, "정리", "done"}}, "#9 정리 — 끝났습니다"},
      {{{1, "a", "error"}, {2, "b", "error"}}, "카드 2개가 오류로 멈췄습니다"},
      {{{1, "a", "done"}, {2, "b", "done"}, {3, "c", "done"}}, "카드 3개가 끝났습니다"},
      {{{1, "a", "done"}, {2, "b", "review"}, {3, "c", "review"}},
       "카드 3개 중 2개는 답을 기다리고, 1개는 끝났습니다"},
      {{{1, "a", "error"}, {2, "b", "review"}, {3, "c", "done"}, {4, "d", "error"}},
       "카드 4개 중 1개는 답을 기다리고, 2개는 오류로 멈췄고, 1개는 끝났습니다"},
  };
  for (auto& c : cases) EXPECT_EQ(card_notice_text(c.batch), c.text);
}

}  // namespace
}  // namespace quillory
