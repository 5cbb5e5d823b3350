// Card routes through the real HTTP server on a loopback port and a real board database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "engine/board.h"
#include "engine/live.h"
#include "engine/worker.h"
#include "core/board_db.h"
#include "server/http.h"
#include "core/settings.h"
#include "support/decode.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/clock.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::Answer;
using test::Api;
using test::group_alive;
using test::hidden_sessions;
using test::pid_alive;
using test::TestEnv;
using test::wait_until;

// Counts rows in the database itself, across folders and with archived cards included, so it
// reveals a stored card that the list would hide. COUNT yields a row even for an empty table, so
// the optional can be dereferenced.
long long count_cards() {
  auto c = db();
  return row_int(*c.query_one("SELECT COUNT(*) AS n FROM cards"), "n");
}

// The caller chooses the time. The tests pass 1000.0, far in the past, so that a later touch by
// the server stands out.
long long add_task(double updated_at) {
  auto c = db();
  c.run("INSERT INTO tasks (title, created_at, updated_at) VALUES ('task', ?, ?)", {updated_at, updated_at});
  return c.last_insert_id();
}

// The task has to exist, since the query result is dereferenced unchecked.
double task_updated(long long id) {
  auto c = db();
  return row_real(*c.query_one("SELECT updated_at FROM tasks WHERE id=?", {id}), "updated_at");
}

// Order of declaration matters here: env sets up the folders and the database before api is made,
// and `other` takes its path from env.
class CardRoutes : public ::testing::Test {
 protected:
  TestEnv env;
  Api api;
  // Just a path at first. Tests that switch the working folder to it create the directory
  // themselves.
  std::string other = (env.root() / "elsewhere").string();
};

// ---------------------------------------------------------------- intake

TEST_F(CardRoutes, IntakeRejectsMissingOrBlankPrompt) {
  struct Case {
    const char* name;
    std::string raw;  // body as sent
  };
  const Case cases[] = {
      {"no body", ""},
      {"not json", "{prompt: x"},
      {"json but not an object", "[\"hello\"]"},
      {"blank prompt", R"({"prompt": "  \n\t  ", "title": "t"})"},
      {"no prompt key", R"({"title": "only a title"})"},
  };
  // The bodies are sent as raw text because a json value could not express the malformed one. An
  // empty string stands for a post with no body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.raw.empty() ? api.post("/api/cards") : api.post_raw("/api/cards", c.raw);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, json({{"error", "prompt required"}}));
  }
  // A refused request must not leave a row behind.
  EXPECT_EQ(count_cards(), 0);
}

TEST_F(CardRoutes, IntakeWhileAnotherProgramLocksTheBoardSaysSoInKorean) {
  // Shortened so that the blocked insert gives up after about 100 ms instead of waiting 15
  // seconds. The longer value is put back before the checks.
  set_db_busy_timeout_ms(100);
  Db other_program(paths().DB_PATH);
  // A second connection takes SQLite's exclusive lock and so plays the part of another process
  // that holds the board.
  other_program.exec("BEGIN EXCLUSIVE");
  Answer a = api.post("/api/cards", {{"prompt", "잠긴 동안 보낸 요청"}});
  other_program.exec("ROLLBACK");
  set_db_busy_timeout_ms(15000);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, json({{"error", "보드 데이터베이스를 다른 프로그램이 잠그고 있어 카드를 저장하지 못했습니다. 잠시 후 다시 "
                                    "보내세요."}}));
  EXPECT_EQ(count_cards(), 0);
  EXPECT_EQ(api.post("/api/cards", {{"prompt", "다시 보낸 요청"}}).status, 200);  // once the lock goes
  EXPECT_EQ(count_cards(), 1);
}

TEST_F(CardRoutes, IntakeStoresNormalisedFields) {
  // 60 characters, Korean included, so a byte cut would split a syllable.
  std::string line60;
  // A round adds three characters in seven bytes, so twenty rounds make 60 characters and 140
  // bytes. Five rounds fill 35 bytes and the next 가 and b reach 39, so a cut at byte 40 would fall
  // inside 다. The title has to be cut by characters instead.
  for (int i = 0; i < 20; ++i) line60 += "가b다";
  ASSERT_EQ(utf8_length(line60), 60u);
  std::string goal600;
  // Alternates characters of one and three bytes: 600 characters take 1200 bytes, and the 500 that
  // are kept take 1000. Counting bytes would give a different cut.
  for (int i = 0; i < 600; ++i) goal600 += (i % 2) ? "목" : "g";
  const std::string def_model = run_settings().DEFAULT_MODEL;

  // `expect` names just the columns a case is about; the status, folder and creation time are
  // checked for all cases in the loop below.
  struct Case {
    const char* name;
    json body;
    json expect;  // stored columns
  };
  std::vector<Case> cases = {
      {"title from first line after blank space",
       {{"prompt", "  \n\t " + line60 + "\nsecond line  "}},
       {{"title", utf8_cut(line60, 40)}, {"prompt", line60 + "\nsecond line"}}},
      {"short first line", {{"prompt", "fix it\r\nmore"}}, {{"title", "fix it"}}},
      {"given title trimmed", {{"prompt", "p"}, {"title", "  제목  "}}, {{"title", "제목"}}},
      {"blank title falls back", {{"prompt", "do x"}, {"title", "   "}}, {{"title", "do x"}}},
      {"defaults",
       {{"prompt", "p"}},
       {{"model", def_model}, {"agent", ""}, {"permmode", ""}, {"effort", ""}, {"goal", ""},
        {"depends_on", 0}, {"task_id", 0}, {"account", ""}, {"status", "todo"}, {"archived", 0}}},
      {"empty model", {{"prompt", "p"}, {"model", ""}}, {{"model", def_model}}},
      {"model kept", {{"prompt", "p"}, {"model", "opus"}}, {{"model", "opus"}}},
      {"unknown model family kept", {{"prompt", "p"}, {"model", "gpt-x"}}, {{"model", "gpt-x"}}},
      {"agent trimmed", {{"prompt", "p"}, {"agent", "  coder "}}, {{"agent", "coder"}}},
      {"perm edits", {{"prompt", "p"}, {"perm", "edits"}}, {{"permmode", "edits"}}},
      {"perm std", {{"prompt", "p"}, {"perm", "std"}}, {{"permmode", "std"}}},
      {"perm full", {{"prompt", "p"}, {"perm", "full"}}, {{"permmode", "full"}}},
      {"perm unknown", {{"prompt", "p"}, {"perm", "bypass"}}, {{"permmode", ""}}},
      {"perm not trimmed", {{"prompt", "p"}, {"perm", " full"}}, {{"permmode", ""}}},
      {"effort unknown", {{"prompt", "p"}, {"effort", "ultra"}}, {{"effort", ""}}},
      {"effort wrong type", {{"prompt", "p"}, {"effort", 3}}, {{"effort", ""}}},
      {"depends_on text", {{"prompt", "p"}, {"depends_on", "7"}}, {{"depends_on", 7}}},
      {"depends_on number", {{"prompt", "p"}, {"depends_on", 12}}, {{"depends_on", 12}}},
      {"depends_on junk", {{"prompt", "p"}, {"depends_on", "seven"}}, {{"depends_on", 0}}},
      {"depends_on list", {{"prompt", "p"}, {"depends_on", json::array({3})}}, {{"depends_on", 0}}},
      {"goal cut to 500", {{"prompt", "p"}, {"goal", "  " + goal600 + "  "}}, {{"goal", utf8_cut(goal600, 500)}}},
      {"task_id junk", {{"prompt", "p"}, {"task_id", "abc"}}, {{"task_id", 0}}},
      {"account with one account only", {{"prompt", "p"}, {"account", "main"}}, {{"account", ""}}},
      {"unknown account", {{"prompt", "p"}, {"account", " work "}}, {{"account", ""}}},
  };
  // Built from the program's own list, so an effort value added there is covered without a change
  // here.
  for (const auto& e : EFFORTS)
    cases.push_back({"effort value", {{"prompt", "p"}, {"effort", e}}, {{"effort", e}}});

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body.dump());
    // Taken before the request, to bound created_at from below. One second of slack is allowed at
    // both ends.
    double before = now_seconds();
    Answer a = api.post("/api/cards", c.body);
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.body.contains("id") && a.body["id"].is_number_integer()) << a.body;
    json card = env.card(a.body["id"].get<long long>());
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(card[k], v) << k;
    EXPECT_EQ(card["status"], "todo");
    // No case sends a folder; the card gets the server's current one.
    EXPECT_EQ(card["workdir"], WORKDIR());
    EXPECT_GE(row_real(card, "created_at"), before - 1);
    EXPECT_LE(row_real(card, "created_at"), now_seconds() + 1);
  }
}

TEST_F(CardRoutes, IntakeWithTaskTouchesTheTask) {
  long long task = add_task(1000.0);
  long long untouched = add_task(1000.0);
  // The id is sent as text but has to be stored as a number.
  Answer a = api.post("/api/cards", {{"prompt", "p"}, {"task_id", std::to_string(task)}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(env.card(a.body["id"])["task_id"], task);
  EXPECT_GT(task_updated(task), now_seconds() - 60);
  // Exact equality, because a task that was not named must not be written at all.
  EXPECT_EQ(task_updated(untouched), 1000.0);
}

TEST_F(CardRoutes, IntakeIdsGrow) {
  long long a = api.post("/api/cards", {{"prompt", "one"}}).body["id"];
  long long b = api.post("/api/cards", {{"prompt", "two"}}).body["id"];
  // The list shows the newest card first, and the concurrency test below takes the highest id for
  // the newest, so ids have to grow.
  EXPECT_GT(b, a);
  EXPECT_EQ(env.card(a)["prompt"], "one");
  EXPECT_EQ(env.card(b)["prompt"], "two");
}

// ---------------------------------------------------------------- listing

TEST_F(CardRoutes, ListShowsOnlyThisFolderUnarchivedNewestFirst) {
  // Two cards are inserted directly and `c` goes through the intake route, so both kinds of rows
  // are in the list.
  long long a = env.add_card({{"title", "a"}, {"result", "r"}, {"cost", 0.25}});
  long long b = env.add_card({{"title", "b"}, {"archived", nullptr}});  // missing value counts as 0
  env.add_card({{"title", "archived"}, {"archived", 1}});
  env.add_card({{"title", "other folder"}, {"workdir", other}});
  long long c = api.post("/api/cards", {{"prompt", "c"}}).body["id"];

  Answer r = api.get("/api/cards");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.is_array());
  std::vector<long long> ids;
  for (auto& card : r.body) ids.push_back(card["id"]);
  // Newest first: `c` was added last. The archived card and the one in the other folder are
  // absent.
  EXPECT_EQ(ids, (std::vector<long long>{c, b, a}));

  // Every column of the table is a key of each card.
  std::set<std::string> columns;
  {
    auto conn = db();
    for (auto& col : conn.query("PRAGMA table_info(cards)")) columns.insert(row_text(col, "name"));
  }
  ASSERT_EQ(columns.size(), 26u);
  for (auto& card : r.body) {
    std::set<std::string> keys;
    for (auto& [k, v] : card.items()) keys.insert(k);
    EXPECT_EQ(keys, columns);
  }
  EXPECT_EQ(r.body[2]["result"], "r");
  EXPECT_DOUBLE_EQ(r.body[2]["cost"].get<double>(), 0.25);
  // `c` has not run, so its result has to appear as null and not as an empty string.
  EXPECT_TRUE(r.body[0]["result"].is_null());
}

// The list is written straight from the query; it must read back exactly as the general
// JSON writer would have written the same rows.
TEST_F(CardRoutes, ListTextMatchesTheJsonOfTheRows) {
  // Covers escaping, control characters, several kinds of invalid UTF-8 and a long text with a
  // single quote mark at position 300. The text with a NUL passes its length, 12, because the
  // constructor would otherwise stop at the NUL. One literal is split before "A", which would
  // otherwise be read as a further digit of the hex escape.
  const std::vector<std::string> texts = {
      "plain",
      "한국어 제목과 \"따옴표\" 그리고 \\역슬래시\\ / slash",
      "emoji 😀 and ×÷ and ❤",
      std::string("ctrl \x01\x08\t\n\x0b\x0c\r\x1f\x7f end"),
      std::string("nul \0 inside", 12),
      "lone continuation \x80 x",
      "bad lead \xff\xfe x",
      "overlong \xc0\xaf and \xe0\x80\xaf x",
      "surrogate \xed\xa0\x80 x",
      "above max \xf4\x90\x80\x80 x",
      "broken mid \xe8\x80" "A after",
      "truncated at end \xea\xb0",
      "4-byte cut \xf0\x9f\x98",
      "가나다라마바사아자차카타파하 0123456789abcdef 가나다라마바사아자차카타파하",
      std::string(300, 'a') + "\"" + std::string(17, 'b'),
      "",
  };
  // The prompt is taken three places further on, so one card mixes two kinds of text. depends_on
  // starts at 2^53, beyond which a double cannot hold each integer: 2^53 + 1 would come back
  // changed if it passed through one. Cost, start and end times mix fractions, nulls and a huge
  // value.
  for (size_t i = 0; i < texts.size(); ++i)
    env.add_card({{"title", texts[i]}, {"prompt", texts[(i + 3) % texts.size()]}, {"result", texts[i]},
                  {"cost", i % 3 == 0 ? json(0.1 * static_cast<double>(i)) : json(5.0)},
                  {"started_at", i % 2 ? json(nullptr) : json(1717000000.123456)},
                  {"finished_at", 1e300}, {"depends_on", (1LL << 53) + static_cast<long long>(i)}});
  // Adds what the loop lacks: a negative zero, a negative integer and an explicit null in a text
  // column.
  env.add_card({{"title", "negative"}, {"cost", -0.0}, {"bg_resumes", -7}, {"question", nullptr}});

  test::Server srv;
  test::Reply r = srv.get("/api/cards");
  ASSERT_EQ(r.status, 200);
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception, so it is reported by the assertion below.
  json got = json::parse(r.body, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << "not valid JSON";
  // The expected rows are also written out and read back, so what the general writer does to
  // invalid bytes is part of the comparison.
  json expect = json::parse(dump_json(list_cards()));
  // One more than the texts, for the negative card.
  ASSERT_EQ(got.size(), texts.size() + 1);
  EXPECT_EQ(got, expect);
  // Repeats the comparison card by card, so that a failure names the card that differs.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expect[i]) << "card " << got[i]["id"];
}

// Polls that arrive together share one read; none may get a board older than its request.
TEST_F(CardRoutes, ConcurrentListsAreNeverStale) {
  // A board big enough that writing one answer takes a while, so requests and changes overlap.
  {
    // Each of the 1000 characters needs a two-character escape, so one result takes about 2000
    // bytes in JSON and 800 of them about 1.6 MB.
    std::string big;  // escapes throughout: slower to write out than to read
    for (int i = 0; i < 500; ++i) big += "\"\n";
    auto c = db();
    // A single transaction for the 800 inserts, which saves a commit for each row.
    c.begin();
    for (int i = 0; i < 800; ++i)
      c.run("INSERT INTO cards (title, prompt, result, workdir, created_at) VALUES ('old', 'p', ?, ?, 0)",
            {big, WORKDIR()});
    c.commit();
  }
  // Shared by the writer and the eight readers without a lock, hence atomic.
  std::atomic<long long> committed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, answers{0};
  // Adds cards until the readers have had 200 answers or three seconds have passed, so a slow
  // machine cannot keep the test going.
  std::thread writer([&] {
    double end = mono_seconds() + 3;
    for (int i = 0; answers < 200 && mono_seconds() < end; ++i) {
      long long id = env.add_card({{"title", "w" + std::to_string(i)}});
      // Published after add_card has returned. A reader that sees this id may therefore demand to
      // find the card in its answer.
      committed = id;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The newest card comes first; its id is the first "id" of the answer.
  auto newest_id = [](const std::string& text) -> long long {
    // The search text is five characters long, so the number starts five places on. stoll stops at
    // the first character that is not a digit. An empty list gives 0, which counts as older than a
    // committed card.
    auto at = text.find("\"id\":");
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + 5, 20));
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      // Staggered, so requests also come in while another read is being written out.
      std::minstd_rand rnd(static_cast<unsigned>(t + 1));
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 10000));
        // Must be read before the list is asked for. If it is 805, an answer starting with 804
        // lacks a card that was already stored and is stale, while 806 just means that another
        // card came in meanwhile.
        long long before = committed;
        std::shared_ptr<const std::string> text = list_cards_shared();
        ++answers;
        if (newest_id(*text) < before) ++stale;
      }
    });
  // The writer ends by its own condition and needs the readers' answers to reach it early, so the
  // readers are told to stop after it has finished.
  writer.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(stale, 0) << "of " << answers << " answers";
  // Keeps the test from passing when hardly a list was read.
  EXPECT_GT(answers, 8);
  // The shared text is the whole board, as JSON.
  json final_list = json::parse(list_cards_text(), nullptr, false);
  ASSERT_TRUE(final_list.is_array());
  // The setup takes ids 1 to 800, and the writer's cards follow without gaps. If the last
  // committed id is 950, the writer added 150 cards and the list holds 800 + 150.
  EXPECT_EQ(final_list.size(), 800u + static_cast<size_t>(committed.load() - 800));
  EXPECT_EQ(final_list[0]["id"], committed.load());
}

TEST_F(CardRoutes, ListFollowsTheWorkingFolder) {
  env.add_card({{"title", "here"}});
  long long there = env.add_card({{"title", "there"}, {"workdir", other}});
  // The directory is made before the switch, and the assertion below confirms that the new folder
  // was accepted.
  std::filesystem::create_directories(other);
  set_workdir(other);
  ASSERT_EQ(WORKDIR(), other);
  // The same server answers with the other folder's card, so the folder is looked up for the
  // request and not fixed when the server starts.
  Answer r = api.get("/api/cards");
  ASSERT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.body[0]["id"], there);
}

// ---------------------------------------------------------------- polling

// One GET as it comes off the wire: the body as sent, not decoded by the client.
test::Reply wire_get(int port, const std::string& path, const httplib::Headers& h) {
  httplib::Client c("127.0.0.1", port);
  // Without this the client would unpack the body itself, and neither the coding nor the
  // transferred size could be checked.
  c.set_decompress(false);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path.c_str(), h);
  // An exception fails the test at once, where dereferencing an empty result would be undefined.
  if (!r) throw std::runtime_error("request failed");
  return {r->status, r->body, r->headers};
}

// The answer to a poll that names `etag`; the list it shows when it is a new one.
struct Poll {
  int status = 0;
  std::string etag;
  // Stays null for an answer other than 200.
  json list;
};

TEST_F(CardRoutes, UnchangedListIsNotModifiedUntilTheBoardChanges) {
  const int port = api.server().port();
  // Sends one poll and checks the headers that a 200 and a 304 must both carry. An empty etag
  // makes the request unconditional, as the first one of a page would be.
  auto poll = [&](const std::string& etag) {
    // Asks for the plain body, so that it can be parsed as it arrives.
    httplib::Headers h{{"Accept-Encoding", "identity"}};
    if (!etag.empty()) h.emplace("If-None-Match", etag);
    test::Reply r = wire_get(port, "/api/cards", h);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(r.header("ETag").empty());
    if (r.status == 304) {
      EXPECT_EQ(r.body, "");
    }
    return Poll{r.status, r.header("ETag"), r.status == 200 ? json::parse(r.body) : json()};
  };
  // The last case switches to this folder, so it has to exist by then.
  std::filesystem::create_directories(other);

  struct Case {
    const char* name;
    std::function<long long()> setup;         // a card for the write, made before the first poll
    std::function<void(long long)> write;
    bool changes;                              // whether the list the page sees changes
  };
  auto post = [&](const std::string& path, const json& body) {
    Answer a = api.post(path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
  };
  auto path = [](long long id, const char* op) { return "/api/cards/" + std::to_string(id) + "/" + op; };
  // For writes that need no card made beforehand; they ignore the id.
  auto none = [] { return 0LL; };
  const Case cases[] = {
      {"a read changes nothing", [&] { return env.add_card({{"title", "r"}, {"status", "done"}}); },
       [&](long long id) { api.get("/api/cards/" + std::to_string(id)); }, false},
      // Before any card is `todo`, so the worker runs this one only.
      {"a run of the stand-in from start to end", [&] { return env.add_card({{"prompt", "일 하나"}, {"status", "backlog"}}); },
       [&](long long id) {
         post(path(id, "move"), {{"status", "todo"}});
         start_worker();
         EXPECT_TRUE(wait_until([&] { return row_text(env.card(id), "status") == "done"; }, 20));
         // The status can be stored before the runner has finished, so the test also waits for the
         // process to leave the running map. A late write could otherwise change the list after
         // the poll below has read it.
         EXPECT_TRUE(wait_until([&] { return running_proc(id) == nullptr; }));
         stop_worker();
       },
       true},
      {"intake", none, [&](long long) { post("/api/cards", {{"prompt", "새 카드"}}); }, true},
      {"move", [&] { return env.add_card({{"status", "todo"}}); },
       [&](long long id) { post(path(id, "move"), {{"status", "backlog"}}); }, true},
      {"answer", [&] { return env.add_card({{"status", "review"}, {"session_id", "s-answer"}}); },
       [&](long long id) { post(path(id, "answer"), {{"text", "계속해 주세요"}}); }, true},
      {"the end of a run", [&] { return env.add_card({{"status", "running"}}); },
       [&](long long id) { _finish(id, "done", "끝났습니다"); }, true},
      {"purge", [&] { return env.add_card({{"status", "error"}}); },
       [&](long long id) { post(path(id, "purge"), json::object()); }, true},
      {"a card of another folder", none, [&](long long) { env.add_card({{"workdir", other}}); }, false},
      {"a failed move", [&] { return env.add_card({{"status", "done"}}); },
       [&](long long id) { EXPECT_EQ(api.post(path(id, "move"), {{"status", "todo"}}).status, 400); }, false},
      {"the working folder", none, [&](long long) { set_workdir(other); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long long id = c.setup();
    // The setup itself changes the board, so the tag to compare with is taken after it.
    Poll first = poll("");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.list, list_cards());
    EXPECT_EQ(poll(first.etag).status, 304);
    // If-None-Match may hold several tags, weak ones among them; a match anywhere in the list is
    // enough.
    EXPECT_EQ(poll("W/\"other\", " + first.etag).status, 304) << "a list of tags";
    c.write(id);
    // Polls with the tag from before the write, as a page that has not yet noticed it would.
    Poll after = poll(first.etag);
    // Writes that leave the visible list as it was must not cost the page a reload: the old tag
    // stays valid, even when a card of another folder was added.
    if (!c.changes) {
      EXPECT_EQ(after.status, 304);
      EXPECT_EQ(after.etag, first.etag);
      continue;
    }
    ASSERT_EQ(after.status, 200);
    // Both the tag and the list have to be new. A new tag on an equal list would pass the first
    // check and fail the second.
    EXPECT_NE(after.etag, first.etag);
    EXPECT_NE(after.list, first.list);
    EXPECT_EQ(after.list, list_cards());
    // The new tag has to hold for the next poll too, or a page would download the list again each
    // time.
    EXPECT_EQ(poll(after.etag).status, 304);
  }
}

// Every coding the client may take decodes to the very JSON of the plain answer.
TEST_F(CardRoutes, CompressedAnswersDecodeToTheSameJson) {
  // Forty copies of a sentence make the answers long enough for compression and very compressible.
  std::string result;
  for (int i = 0; i < 40; ++i) result += "완료했습니다: 표 3개를 고쳤습니다. ";
  long long big = 0;
  // `big` ends up as the id of the last of the thirty cards, which is used for the single-card
  // route.
  for (int i = 0; i < 30; ++i) big = env.add_card({{"title", "카드 " + std::to_string(i)}, {"result", result}});
  long long small = env.add_card({{"title", "작은 카드"}});
  const int port = api.server().port();

  struct Case {
    const char* accept;
    const char* coding;  // Content-Encoding expected, "" for none
  };
  // The rows cover how the coding is chosen. The higher q value wins: gzip;q=0.5 with br;q=0.9
  // gives br. Without q values br is preferred to gzip, and "*" also gives br. A q of 0 rules a
  // coding out, names ignore case, and deflate alone gives a plain answer.
  const Case cases[] = {
      {"gzip", "gzip"},
      {"br", "br"},
      {"gzip, deflate, br", "br"},
      {"br;q=0, gzip", "gzip"},
      {"gzip;q=0.5, br;q=0.9", "br"},
      {"gzip;q=1.0, br;q=0.2", "gzip"},
      {"GZIP", "gzip"},
      {"*", "br"},
      {"*;q=0, gzip", "gzip"},
      {"deflate", ""},
      {"identity", ""},
      {"br;q=0, gzip;q=0", ""},
      {"", ""},
  };
  const std::vector<std::string> paths = {"/api/cards", "/api/cards/" + std::to_string(big)};
  for (const auto& path : paths) {
    test::Reply plain = wire_get(port, path, {{"Accept-Encoding", "identity"}});
    ASSERT_EQ(plain.status, 200);
    // Answers under 1 KB are not compressed, so a smaller one would make the cases below
    // meaningless.
    ASSERT_GT(plain.body.size(), 1024u);
    const json want = json::parse(plain.body);
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " with \"" + c.accept + "\"");
      test::Reply r = wire_get(port, path, {{"Accept-Encoding", c.accept}});
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Encoding"), c.coding);
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      // The length has to be that of the encoded bytes; the length of the plain text would leave
      // the client waiting for more.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      // True for a non-empty coding name. Such an answer has to be less than half the size of the
      // plain one.
      if (*c.coding) {
        EXPECT_LT(r.body.size() * 2, plain.body.size());
      }
      std::string text = test::decode_body(c.coding, r.body);
      EXPECT_EQ(json::parse(text), want);
    }
  }
  // An answer under 1 KB goes out as it is.
  test::Reply r = wire_get(port, "/api/cards/" + std::to_string(small), {{"Accept-Encoding", "gzip, br"}});
  ASSERT_EQ(r.status, 200);
  // The client offers both codings here, so the size alone decides.
  EXPECT_FALSE(r.has("Content-Encoding"));
  EXPECT_EQ(json::parse(r.body)["title"], "작은 카드");
}

TEST_F(CardRoutes, GetOneCardChecksTheFolder) {
  long long mine = env.add_card({{"title", "mine"}, {"prompt", "여기"}});
  long long foreign = env.add_card({{"title", "foreign"}, {"workdir", other}});

  Answer a = api.get("/api/cards/" + std::to_string(mine));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["id"], mine);
  EXPECT_EQ(a.body["prompt"], "여기");
  // The answer is the whole row, equal to what the database holds.
  EXPECT_EQ(a.body, env.card(mine));

  // A card of another folder is answered just like one that does not exist: an empty object.
  EXPECT_EQ(api.get("/api/cards/" + std::to_string(foreign)).body, json::object());
  EXPECT_EQ(api.get("/api/cards/987654").body, json::object());
  // More digits than a 64-bit integer can hold. The route has to treat it as an unknown card and
  // not fail on the overflow.
  EXPECT_EQ(api.get("/api/cards/99999999999999999999999").body, json::object());

  // Only digits name a card; anything else is an unknown path.
  for (const char* path : {"/api/cards/", "/api/cards/12x", "/api/cards/-1", "/api/cards/1/nothing"}) {
    SCOPED_TRACE(path);
    Answer n = api.get(path);
    // Unlike an unknown number, these paths match no route, so they get 404 and an error.
    EXPECT_EQ(n.status, 404);
    EXPECT_EQ(n.body, json({{"error", "not found"}}));
  }
}

// ---------------------------------------------------------------- move / done / depends / task

TEST_F(CardRoutes, MoveOnlyBetweenTodoAndBacklog) {
  struct Case {
    const char* from;
    json to;
    bool ok;
  };
  const Case cases[] = {
      {"todo", "backlog", true},   {"backlog", "todo", true},    {"running", "backlog", false},
      {"running", "todo", false},  {"todo", "todo", false},      {"backlog", "backlog", false},
      {"done", "todo", false},     {"review", "backlog", false}, {"todo", "done", false},
      {"error", "todo", false},    {"todo", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to.dump());
    // The working folder is not checked for a move.
    long long id = env.add_card({{"status", c.from}, {"workdir", other}});
    // A null target stands for a request without the "status" key.
    json body = json::object();
    if (!c.to.is_null()) body["status"] = c.to;
    Answer a = api.post("/api/cards/" + std::to_string(id) + "/move", body);
    EXPECT_EQ(a.status, c.ok ? 200 : 400);
    EXPECT_EQ(a.body, json({{"ok", c.ok}}));
    // After a refused move the row still has the status it started with.
    EXPECT_EQ(env.card(id)["status"], c.ok ? c.to : json(c.from));
  }
  Answer missing = api.post("/api/cards/424242/move", {{"status", "todo"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, json({{"ok", false}}));
}

TEST_F(CardRoutes, StopNeedsARunningCard) {
  long long todo = env.add_card({{"status", "todo"}});
  long long done = env.add_card({{"status", "done"}, {"result", "fin"}, {"finished_at", 5.0}});
  // Waiting, finished and unknown cards get the same refusal. The last id belongs to no card.
  for (long long id : {todo, done, 777777LL}) {
    Answer a = api.post("/api/cards/" + std::to_string(id) + "/stop");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, json({{"ok", false}, {"reason", "not running"}}));
  }
  EXPECT_EQ(env.card(todo)["status"], "todo");
  EXPECT_EQ(env.card(done)["status"], "done");
  // A refused stop must not replace the earlier end time.
  EXPECT_EQ(env.card(done)["finished_at"], 5.0);

  // A running card without a process (it is just starting) still goes to review.
  long long running = env.add_card({{"status", "running"}});
  // There is no process to end here, so the change of the row is the whole effect.
  Answer a = api.post("/api/cards/" + std::to_string(running) + "/stop");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  json card = env.card(running);
  EXPECT_EQ(card["status"], "review");
  EXPECT_EQ(card["question"], "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]");
  EXPECT_GT(row_real(card, "finished_at"), now_seconds() - 60);
}

TEST_F(CardRoutes, ForceDoneKeepsAResultAndFillsAnEmptyOne) {
  struct Case {
    const char* status;
    json result;
    json expect;
  };
  // A result that is there is kept, even an error text. Null and the empty string both count as
  // having none and get the fixed text.
  const Case cases[] = {
      {"error", "[오류] exit 1: boom", "[오류] exit 1: boom"},
      {"review", "질문이 있어요", "질문이 있어요"},
      {"todo", nullptr, "[사용자가 완료 처리]"},
      {"running", "", "[사용자가 완료 처리]"},
      {"backlog", nullptr, "[사용자가 완료 처리]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Placed in another folder on purpose: finishing a card by hand does not check the folder.
    long long id = env.add_card({{"status", c.status}, {"result", c.result}, {"workdir", other}});
    Answer a = api.post("/api/cards/" + std::to_string(id) + "/done");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"ok", true}}));
    json card = env.card(id);
    EXPECT_EQ(card["status"], "done");
    EXPECT_EQ(card["result"], c.expect);
    EXPECT_GT(row_real(card, "finished_at"), now_seconds() - 60);
  }
  // Already done: answered at once, nothing touched.
  long long done = env.add_card({{"status", "done"}, {"result", ""}, {"finished_at", 7.0}});
  EXPECT_EQ(api.post("/api/cards/" + std::to_string(done) + "/done").status, 200);
  // The old end time and the empty result both stay, where a repeated completion would have
  // changed them.
  EXPECT_EQ(env.card(done)["finished_at"], 7.0);
  EXPECT_EQ(env.card(done)["result"], "");

  Answer missing = api.post("/api/cards/31337/done");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, json({{"ok", false}}));
}

TEST_F(CardRoutes, SetDepends) {
  long long id = env.add_card({{"depends_on", 3}});
  struct Case {
    json body;
    long long expect;
  };
  // The rows share one card and run in order. Those with 5 and 8 put a non-zero value back, so
  // that the 0 expected next is seen to be written and not left over. The card's own id is refused
  // as a number and as text, and both are stored as 0.
  const Case cases[] = {
      {{{"depends_on", 9}}, 9},
      {{{"depends_on", "4"}}, 4},
      {{{"depends_on", id}}, 0},  // not on itself
      {{{"depends_on", 5}}, 5},
      {{{"depends_on", std::to_string(id)}}, 0},
      {{{"depends_on", 8}}, 8},
      {{{"depends_on", "x"}}, 0},
      {{{"depends_on", 8}}, 8},
      {json::object(), 0},
      {{{"depends_on", 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Answer a = api.post("/api/cards/" + std::to_string(id) + "/depends", c.body);
    EXPECT_EQ(a.status, 200);
    // The answer reports the value that was stored, which can differ from the one sent.
    EXPECT_EQ(a.body, json({{"ok", true}, {"depends_on", c.expect}}));
    EXPECT_EQ(env.card(id)["depends_on"], c.expect);
  }
}

TEST_F(CardRoutes, AttachToTask) {
  long long task = add_task(1000.0);
  long long mine = env.add_card({});
  long long foreign = env.add_card({{"workdir", other}});

  Answer a = api.post("/api/cards/" + std::to_string(mine) + "/task", {{"task_id", task}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  EXPECT_EQ(env.card(mine)["task_id"], task);
  double touched = task_updated(task);
  // The task was created with the time 1000, so a recent value shows that attaching a card touched
  // it.
  EXPECT_GT(touched, now_seconds() - 60);

  // A card of another folder is left alone, and so is the task.
  {
    // Sets the time back to a known old value, so that another touch would show in the checks
    // below.
    auto c = db();
    c.run("UPDATE tasks SET updated_at=1000 WHERE id=?", {task});
  }
  Answer f = api.post("/api/cards/" + std::to_string(foreign) + "/task", {{"task_id", task}});
  // The answer is ok:true even though nothing was attached, so the row and the task have to be
  // checked themselves.
  EXPECT_EQ(f.body, json({{"ok", true}}));
  EXPECT_EQ(env.card(foreign)["task_id"], 0);
  EXPECT_EQ(task_updated(task), 1000.0);

  // Anything that is not an integer detaches.
  api.post("/api/cards/" + std::to_string(mine) + "/task", {{"task_id", "none"}});
  EXPECT_EQ(env.card(mine)["task_id"], 0);
  // Detaching does not count as activity on the task.
  EXPECT_EQ(task_updated(task), 1000.0);
}

// ---------------------------------------------------------------- remove / purge / clear done

TEST_F(CardRoutes, RemoveOnlyDoneCardsOfThisFolder) {
  // The three done cards differ in what refers to them: nothing, a schedule or a task. That
  // decides between deletion and archiving.
  long long plain = env.add_card({{"status", "done"}, {"session_id", "s-plain"}});
  long long sched = env.add_card({{"status", "done"}, {"sched_id", 4}, {"session_id", "s-sched"}});
  long long tasked = env.add_card({{"status", "done"}, {"task_id", 2}});
  long long todo = env.add_card({{"status", "todo"}});
  long long error = env.add_card({{"status", "error"}});
  long long foreign = env.add_card({{"status", "done"}, {"workdir", other}, {"session_id", "s-foreign"}});

  auto remove = [&](long long id) { return api.post("/api/cards/" + std::to_string(id) + "/remove"); };
  // Two cards that are not done, one of another folder and one unknown id: refused with status 200
  // and ok:false.
  for (long long id : {todo, error, foreign, 55555LL}) {
    SCOPED_TRACE(id);
    Answer a = remove(id);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"ok", false}}));
  }
  EXPECT_FALSE(env.card(todo).is_null());
  EXPECT_FALSE(env.card(foreign).is_null());
  EXPECT_EQ(env.card(foreign)["archived"], 0);

  for (long long id : {plain, sched, tasked}) EXPECT_EQ(remove(id).body, json({{"ok", true}}));
  // The card that nothing refers to is deleted. Those with a sched_id or a task_id keep their row
  // and status and are just archived, which takes them off the list.
  EXPECT_TRUE(env.card(plain).is_null());
  EXPECT_EQ(env.card(sched)["archived"], 1);
  EXPECT_EQ(env.card(sched)["status"], "done");
  EXPECT_EQ(env.card(tasked)["archived"], 1);

  Answer list = api.get("/api/cards");
  std::set<long long> shown;
  for (auto& c : list.body) shown.insert(c["id"].get<long long>());
  EXPECT_EQ(shown, (std::set<long long>{todo, error}));

  // Removing a card hides its session. The foreign card was refused, so its session is not here,
  // and the card with a task had no session to add.
  EXPECT_EQ(hidden_sessions(), (std::vector<std::string>{"s-plain", "s-sched"}));
  // The hidden list is part of the saved settings.
  env.restart();
  EXPECT_EQ(hidden_sessions(), (std::vector<std::string>{"s-plain", "s-sched"}));
}

TEST_F(CardRoutes, PurgeDeletesAnyCardOfThisFolder) {
  // Starts from a list with entries on both sides of "m-sess", so the check below shows that old
  // entries stay and the new one is placed in sorted order.
  settings_update([](json& r) { r["hidden_sessions"] = {"a-old", "z-old"}; });
  // Running and linked to a schedule: a remove would refuse the one and archive for the other,
  // while a purge deletes the row all the same.
  long long running = env.add_card({{"status", "running"}, {"sched_id", 3}, {"session_id", "m-sess"}});
  long long foreign = env.add_card({{"status", "done"}, {"workdir", other}});

  Answer a = api.post("/api/cards/" + std::to_string(running) + "/purge");
  EXPECT_EQ(a.body, json({{"ok", true}}));
  EXPECT_TRUE(env.card(running).is_null());
  EXPECT_EQ(hidden_sessions(), (std::vector<std::string>{"a-old", "m-sess", "z-old"}));

  EXPECT_EQ(api.post("/api/cards/" + std::to_string(foreign) + "/purge").body, json({{"ok", false}}));
  EXPECT_FALSE(env.card(foreign).is_null());
  EXPECT_EQ(api.post("/api/cards/0/purge").body, json({{"ok", false}}));
  // An id that is not a number is refused with ok:false, like one that names no card.
  EXPECT_EQ(api.post("/api/cards/abc/purge").body, json({{"ok", false}}));
}

// Sets up one card for each outcome. A null sched_id or task_id counts as none, and a done card
// that is already archived is deleted too, which makes three deletions. The review card and the
// one of the other folder must stay as they are.
TEST_F(CardRoutes, ClearDoneDeletesPlainAndArchivesScheduledAndTasked) {
  long long p1 = env.add_card({{"status", "done"}});
  long long p2 = env.add_card({{"status", "done"}, {"sched_id", nullptr}, {"task_id", nullptr}});
  long long p3 = env.add_card({{"status", "done"}, {"archived", 1}});
  long long sched = env.add_card({{"status", "done"}, {"sched_id", 9}});
  long long tasked = env.add_card({{"status", "done"}, {"task_id", 1}});
  long long review = env.add_card({{"status", "review"}});
  long long foreign = env.add_card({{"status", "done"}, {"workdir", other}});

  Answer a = api.post("/api/cards/clear-done");
  EXPECT_EQ(a.status, 200);
  // Checked for its type alone; the test does not fix the number.
  ASSERT_TRUE(a.body["hidden"].is_number_integer()) << a.body;
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["deleted"], 3);
  for (long long id : {p1, p2, p3}) EXPECT_TRUE(env.card(id).is_null()) << id;
  EXPECT_EQ(env.card(sched)["archived"], 1);
  EXPECT_EQ(env.card(tasked)["archived"], 1);
  EXPECT_EQ(env.card(review)["archived"], 0);
  EXPECT_EQ(env.card(foreign)["archived"], 0);

  Answer list = api.get("/api/cards");
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["id"], review);

  // The cards archived by the first call are not counted again.
  EXPECT_EQ(api.post("/api/cards/clear-done").body["deleted"], 0);
}

// ---------------------------------------------------------------- running cards

// The stand-in CLI with a run that never ends by itself, and a grandchild in its group.
class RunningCard : public CardRoutes {
 protected:
  // The environment is set before the worker starts, so that the runs it launches inherit the
  // scenario and the log path.
  void SetUp() override {
    log_ = (env.root() / "fake.log").string();
    std::string scenario = test::write_scenario(
        env.root(), {{"steps", {{{"text", "working"}}, {{"grandchild", true}}, {{"hang", true}}}}});
    ::setenv("FAKE_CLAUDE_SCENARIO", scenario.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
    start_worker();
  }
  void TearDown() override {
    // A failed check must not leave the hanging stand-in behind.
    if (pgid_ > 0 && group_alive(pgid_) > 0) ::kill(-pgid_, SIGKILL);
    // The runner has to see its process end and drop it from the map before the worker is stopped.
    // The variables are cleared after that, when no run can need them.
    wait_until([&] { return running_proc(card_) == nullptr; }, 5);
    stop_worker();
    ::unsetenv("FAKE_CLAUDE_SCENARIO");
    ::unsetenv("FAKE_CLAUDE_LOG");
  }

  // The stand-in's log line of the run of card `id`, or null before it started.
  json log_line(long long id) { return test::fake_log_for(log_, id); }

  // Posts a card and waits until the worker runs it: its process registered, the stand-in
  // started with its grandchild.
  long long start_card() {
    long long id = api.post("/api/cards", {{"prompt", "오래 걸리는 일"}}).body["id"];
    // Stored before the waits, so that TearDown knows the card even when one of them fails.
    card_ = id;
    json line;
    EXPECT_TRUE(wait_until([&] { return !(line = log_line(id)).is_null(); })) << "card never started";
    EXPECT_TRUE(wait_until([&] { return running_proc(id) != nullptr; }));
    // The failure is already recorded; reading the group id from null would throw.
    if (line.is_null()) return id;
    pgid_ = line["pgid"].get<pid_t>();
    for (auto& g : line["grandchildren"]) grandchildren_.push_back(g.get<pid_t>());
    EXPECT_EQ(grandchildren_.size(), 1u);
    // The registered process has to be the leader of its group, with pid equal to pgid, because
    // the group is what has to be signalled to reach the grandchild. The -1 stands for a process
    // that has already left the map.
    EXPECT_EQ(pgid_, running_proc(id) ? running_proc(id)->pid() : -1);
    EXPECT_TRUE(wait_until([&] { return group_alive(pgid_) >= 2; }));
    return id;
  }

  // The run has ended: its process is gone from the running map and nothing of it is left.
  void expect_run_gone(long long id) {
    // Both ends are awaited, since the answer to a request may arrive before the run is over. The
    // grandchildren are also checked by pid, which would reveal one that had left the group.
    EXPECT_TRUE(wait_until([&] { return running_proc(id) == nullptr; })) << "runner never ended";
    EXPECT_TRUE(wait_until([&] { return group_alive(pgid_) == 0; })) << "processes of the run are left";
    for (pid_t g : grandchildren_) EXPECT_FALSE(pid_alive(g)) << "grandchild " << g;
  }

  std::vector<pid_t> grandchildren_;
  long long card_ = 0;
  std::string log_;
  // Zero means that no run has been seen. TearDown tests for a positive value, because kill() with
  // pid 0 would signal the test's own process group.
  pid_t pgid_ = 0;
};

TEST_F(RunningCard, StopEndsTheRunAndKeepsTheCardInReview) {
  long long id = start_card();
  ASSERT_EQ(env.card(id)["status"], "running");
  Answer a = api.post("/api/cards/" + std::to_string(id) + "/stop");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  // The card is read after the run has ended, so that the runner's own closing steps have had
  // their chance to overwrite the review status.
  expect_run_gone(id);
  json card = env.card(id);
  EXPECT_EQ(card["status"], "review");
  EXPECT_EQ(card["question"], "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]");

  // Stopping it again: it is no longer running.
  Answer again = api.post("/api/cards/" + std::to_string(id) + "/stop");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["reason"], "not running");
}

TEST_F(RunningCard, ForceDoneEndsTheRunAndStaysDone) {
  long long id = start_card();
  Answer a = api.post("/api/cards/" + std::to_string(id) + "/done");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  // Same order as in the stop test: the end of the killed run must not turn the finished card into
  // a failed one.
  expect_run_gone(id);
  json card = env.card(id);
  EXPECT_EQ(card["status"], "done");
  // The run was cut off before it stored a result, so the fixed text is used.
  EXPECT_EQ(card["result"], "[사용자가 완료 처리]");
}

TEST_F(RunningCard, PurgeEndsTheRunWithTheCard) {
  long long id = start_card();
  Answer a = api.post("/api/cards/" + std::to_string(id) + "/purge");
  EXPECT_EQ(a.body, json({{"ok", true}}));
  // Checked twice. The row has to be gone when the answer arrives, and still be gone after the
  // runner has handled the end of its process.
  EXPECT_TRUE(env.card(id).is_null());
  expect_run_gone(id);
  EXPECT_TRUE(env.card(id).is_null()) << "the run's end brought the card back";
}

}  // namespace
}  // namespace quillory
