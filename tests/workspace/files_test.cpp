// Uploads, completion of files and cards, and the system's file manager and clipboard.
#include "workspace/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "core/settings.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"

namespace quillory {
namespace {

namespace tfs = std::filesystem;

// Checks the workspace file helpers by the JSON they answer and by what they leave on disk. The
// data URL parser is tested from literal strings; the upload tests encode their input with b64,
// and the clipboard image test uses it again to predict the returned URL. Listing and search tests
// fill a fresh TestEnv and compare exact orders. The Desktop fixture puts a folder of logging
// shell scripts in place of PATH, so a command exists for the tested code once tool() has written
// it, and the log grows through a test until it is removed.
std::string b64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // After the loop zero, one or two bytes are left. Adding to i instead of subtracting from size()
  // keeps the test right for very short strings, where the unsigned size would wrap.
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts a byte such as \x89 could widen to a negative number and fill the
    // neighbouring groups with ones.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    // Shifts of 18, 12, 6 and 0 cut the 24 bits into four indexes: "abc" is 0x616263, giving 24,
    // 22, 9 and 35, so "YWJj".
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == s.size()) {
    // One byte fills the first index and two bits of the second: "x" is 0x78, giving 30 and 0,
    // written "eA==".
    unsigned v = (unsigned char)s[i] << 16;
    out += std::string{t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += std::string{t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Callers check for "path" first, since looking up a missing key in a const json is undefined.
std::string file_name(const json& r) { return tfs::path(r["path"].get<std::string>()).filename().string(); }

TEST(DataUrl, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, bytes;
  };
  const Case cases[] = {
      {"data:text/plain;base64,aGk=", true, "text/plain", "hi"},
      {"data:;base64,aGk=", true, "", "hi"},
      {"data:image/svg+xml;base64,aG\nk=", true, "image/svg+xml", "hi"},  // line feeds are skipped
      {"data:a;base64,aGk", false, "", ""},                              // padding missing
      {"data:a;base64,aGk=trailing", true, "a", "hi"},                    // ends at the padding
      {"data:a;base64,a", false, "", ""},
      {"data:a;base64,", true, "a", ""},
      {"data:text/plain,hi", false, "", ""},  // not base64
      {"data:te xt;base64,aGk=", false, "", ""},
      {"DATA:a;base64,aGk=", false, "", ""},
      {"data:a;base64,YWJj", true, "a", "abc"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_data_url(c.text);
    // ASSERT leaves the test on a mismatch, so an empty r is not dereferenced below.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->media_type, c.type);
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

TEST(SaveUpload, NamesAndRefusals) {
  test::TestEnv env;
  const std::string png = "\x89PNG\r\n\x1a\n";
  auto r = save_upload("data:image/png;base64," + b64(png), "내 보고서  최종 (2).PNG");
  ASSERT_TRUE(r && r->contains("path")) << (r ? r->dump() : "nothing");
  std::string name = file_name(*r);
  // " (" becomes one "_" and ")" another, which meets the "_" before the hex digits: hence the
  // double underscore after the 2. The extension is lower-cased.
  EXPECT_TRUE(std::regex_match(name, std::regex("내_보고서_최종_2__[0-9a-f]{6}\\.png"))) << name;
  EXPECT_EQ(tfs::path((*r)["path"].get<std::string>()).parent_path(), tfs::path(paths().UPLOADS_DIR));
  EXPECT_EQ(test::slurp((*r)["path"].get<std::string>()), png);
  EXPECT_EQ(test::mode_of((*r)["path"].get<std::string>()), 0600);
  // The same file again gets a name of its own.
  auto again = save_upload("data:image/png;base64," + b64(png), "내 보고서  최종 (2).PNG");
  EXPECT_NE((*again)["path"], (*r)["path"]);

  struct Case {
    std::string url, name, pattern;
  };
  // With a name its extension decides, so notes.md passes as application/octet-stream, and the
  // folders before it are dropped. Without a name the base is "upload" and the media type picks
  // the extension. A base of 80 letters is cut to 60.
  const Case named[] = {
      {"data:IMAGE/PNG;base64," + b64(png), "", "upload_[0-9a-f]{6}\\.png"},
      {"data:text/csv;base64," + b64("a,b"), "", "upload_[0-9a-f]{6}\\.txt"},
      {"data:image/jpeg;base64," + b64("j"), "", "upload_[0-9a-f]{6}\\.jpg"},
      {"data:application/octet-stream;base64," + b64("x"), "../../etc/notes.md", "notes_[0-9a-f]{6}\\.md"},
      {"data:;base64," + b64("x"), std::string(80, 'a') + ".txt", std::string(60, 'a') + "_[0-9a-f]{6}\\.txt"},
      {"data:text/plain;base64," + b64("x"), "!!!.log", "__[0-9a-f]{6}\\.log"},  // "!!!" becomes one "_"
  };
  for (auto& c : named) {
    SCOPED_TRACE(c.name + " " + c.url.substr(0, 30));
    auto got = save_upload(c.url, c.name);
    ASSERT_TRUE(got && got->contains("path")) << (got ? got->dump() : "nothing");
    EXPECT_TRUE(std::regex_match(file_name(*got), std::regex(c.pattern))) << file_name(*got);
  }

  const std::string too_big = "파일이 너무 큽니다 (30MB 이하).";
  struct Refusal {
    std::string url, name;
    // nullopt stands for a URL that could not be decoded; a JSON error is a refusal with a message
    // to show.
    std::optional<json> answer;
  };
  const Refusal refused[] = {
      {"data:application/zip;base64," + b64("x"), "a.exe",
       json{{"error", "지원하지 않는 형식입니다 (.exe). 이미지·텍스트·PDF만 가능합니다."}}},
      {"data:application/zip;base64," + b64("x"), "",
       json{{"error", "지원하지 않는 형식입니다 (application/zip). 이미지·텍스트·PDF만 가능합니다."}}},
      {"data:;base64," + b64("x"), "", json{{"error", "지원하지 않는 형식입니다 (?). 이미지·텍스트·PDF만 가능합니다."}}},
      {"data:image/png;base64,", "", json{{"error", too_big}}},
      {"data:image/png;base64,abcde", "", std::nullopt},  // bad base64
      {"data:image/png,abc", "", std::nullopt},           // not base64 at all
      {"hello", "a.txt", std::nullopt},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name + " " + c.url.substr(0, 30));
    EXPECT_EQ(save_upload(c.url, c.name), c.answer);
  }
}

TEST(SaveUpload, SizeLimits) {
  test::TestEnv env;
  // The limit counts decoded bytes: this text is exactly UPLOAD_MAX long and passes, although its
  // base64 form is about a third longer. One more byte is refused.
  std::string max(UPLOAD_MAX, 'a');
  auto ok = save_upload("data:text/plain;base64," + b64(max), "big.txt");
  ASSERT_TRUE(ok && ok->contains("path"));
  EXPECT_EQ(tfs::file_size((*ok)["path"].get<std::string>()), UPLOAD_MAX);
  max.push_back('a');
  EXPECT_EQ(save_upload("data:text/plain;base64," + b64(max), "big.txt"),
            (json{{"error", "파일이 너무 큽니다 (30MB 이하)."}}));
}

TEST(ListFiles, WalkOrderExclusionsAndSort) {
  test::TestEnv env;
  const tfs::path w = env.work();
  test::put(w / "readme.md", "x");
  test::put(w / "src" / "report_tool.py", "x");
  test::put(w / "report" / "a.txt", "x");
  test::put(w / "docs" / "reports" / "q1.md", "x");
  test::put(w / "docs" / "my-report.md", "x");
  test::put(w / ".hidden" / "report.md", "x");
  test::put(w / ".report.md", "x");
  // Every excluded folder holds a file the query would match, so a lost exclusion shows up as an
  // extra entry.
  for (auto ex : {".git", ".idea", ".venv", ".cache", ".vscode", "venv", "Library", "uploads", "__pycache__",
                  "node_modules"})
    test::put(w / ex / "report.md", "x");
  // A decomposed Korean name (as macOS stores it) is found and returned composed.
  test::put(w / "\xe1\x84\x87\xe1\x85\xa9\xe1\x84\x80\xe1\x85\xa9.md", "x");  // 보고 in jamo

  // Case is ignored. Entries whose own name holds the query come first, shorter paths before
  // longer (7, 13, 17 and 18 characters); those matching only through a folder follow, again by
  // length (12 and 18).
  EXPECT_EQ(list_files("REPORT"),
            (std::vector<std::string>{"report/", "docs/reports/", "docs/my-report.md", "src/report_tool.py",
                                      "report/a.txt", "docs/reports/q1.md"}));
  EXPECT_EQ(list_files("보고"), (std::vector<std::string>{"보고.md"}));
  // Length is counted in characters, not bytes: "보고.md" has 5 and stands beside "docs/", while its
  // 9 bytes would put it with "readme.md".
  auto all = list_files();
  // Without a query: shorter first, then code-point order.
  EXPECT_EQ(all, (std::vector<std::string>{"src/", "docs/", "보고.md", "report/", "readme.md", "report/a.txt",
                                           "docs/reports/", "docs/my-report.md", "docs/reports/q1.md",
                                           "src/report_tool.py"}));
  EXPECT_EQ(list_files("", 3).size(), 3u);
}

TEST(ListFiles, StopsAfterTheScanCap) {
  test::TestEnv env;
  // 8,001 files in the first folder walked; the second folder is never reached.
  for (int i = 0; i < 8001; ++i) test::put(env.work() / "a" / ("f" + std::to_string(i)), "");
  test::put(env.work() / "b" / "late.txt", "");
  for (auto& p : list_files("", 100000)) EXPECT_NE(p, "b/late.txt");
  // Names that do not match the query leave the cap unused, so the walk gets past the first
  // folder.
  EXPECT_EQ(list_files("late"), (std::vector<std::string>{"b/late.txt"}));
}

TEST(CardSearch, IdsByPrefixTitlesByContent) {
  test::TestEnv env;
  for (int i = 1; i <= 130; ++i) {
    // Cards 7 and 40 match "12" by title only; 12 and 120 to 129 match by the start of their id.
    std::string title = i == 7 ? "버전 12 정리" : i == 40 ? "Report 12B" : "카드";
    // Archived card 121 is missing from the expected ids, while finished card 125 stays.
    env.add_card({{"id", i}, {"title", title}, {"status", i == 125 ? "done" : "todo"}, {"archived", i == 121 ? 1 : 0}});
  }
  // The title matches, but the card belongs to another work folder and is left out.
  env.add_card({{"id", 500}, {"title", "다른 폴더 12"}, {"workdir", "/elsewhere"}});
  json r = card_search(" 12 ");
  std::vector<long long> ids;
  for (auto& c : r) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<long long>{129, 128, 127, 126, 125, 124, 123, 122, 120, 40, 12, 7}));
  EXPECT_EQ(r[4], (json{{"id", 125}, {"title", "카드"}, {"status", "done"}}));
  EXPECT_EQ(card_search("report 12b"), json::array({json{{"id", 40}, {"title", "Report 12B"}, {"status", "todo"}}}));
  EXPECT_EQ(card_search("").size(), 20u);
  EXPECT_EQ(card_search("", 5)[0]["id"], 130);
}

// Stand-ins for the desktop's commands, each writing one line per call ("<name> <args>", then
// its standard input for the clipboard commands) to a log.
class Desktop : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so the machine's real commands are not found by name. The
  // scripts therefore call /bin/sh and /bin/cat by full path.
  void SetUp() override {
    bin_ = env.root() / "desk-bin";
    tfs::create_directories(bin_);
    log_ = env.root() / "desk.log";
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", bin_.c_str(), 1);
    // Cleared so that the desktop session the tests run in does not influence which command is
    // picked.
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
      if (const char* was = std::getenv(v)) saved_[v] = was;
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Writing a name again replaces the earlier script. The body runs after the log line and its
  // last command sets the exit status. A call without arguments still logs the blank after the
  // name, as in "wl-copy ".
  void tool(const std::string& name, const std::string& body = "") {
    test::put(bin_ / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_.string() + "'\n" + body);
    tfs::permissions(bin_ / name, tfs::perms::owner_all);
  }
  std::string calls() { return tfs::exists(log_) ? test::slurp(log_) : ""; }

  test::TestEnv env;
  tfs::path bin_, log_;
  std::string saved_path_;
  std::map<std::string, std::string> saved_;
};

TEST_F(Desktop, OutsideTheAllowedRootsNothingStarts) {
  for (auto t : {"xdg-open", "xclip", "wl-copy", "dbus-send"}) tool(t, "/bin/cat >> '" + log_.string() + "'\n");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  test::put(env.root() / "secret.txt", "secret");
  // The link lies in the allowed folder but its target does not, so the check has to follow links.
  tfs::create_symlink(env.root() / "secret.txt", env.work() / "link.txt");
  tfs::create_directories(env.work() / "folder");
  for (auto p : {env.root() / "secret.txt", env.work() / "link.txt", env.work() / "folder", env.work() / "none.md",
                 env.work() / ".." / "secret.txt"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(reveal_in_finder(p.string()), (json{{"ok", false}}));
    EXPECT_EQ(open_file_external(p.string()), (json{{"ok", false}}));
    EXPECT_EQ(copy_file_clipboard(p.string()), (json{{"ok", false}}));
  }
  // An allowed file afterwards is the only call made.
  test::put(env.work() / "ok.md", "x");
  EXPECT_EQ(open_file_external((env.work() / "ok.md").string()), (json{{"ok", true}}));
  // Opening may return before the script has written its line, so the log is polled.
  ASSERT_TRUE(test::wait_until([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "xdg-open " + tfs::canonical(env.work() / "ok.md").string() + "\n");
}

TEST_F(Desktop, RevealOpenAndCopyAllowedFiles) {
  tool("xdg-open");
  tool("xclip", "/bin/cat >> '" + log_.string() + "'\necho >> '" + log_.string() + "'\n");
  test::put(env.work() / "폴더" / "보고서.md", "보고서 본문\xff");
  test::put(env.data() / "uploads" / "u.txt", "u");
  const std::string file = tfs::canonical(env.work() / "폴더" / "보고서.md").string();
  EXPECT_EQ(reveal_in_finder(file), (json{{"ok", true}}));
  ASSERT_TRUE(test::wait_until([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "xdg-open " + tfs::canonical(env.work() / "폴더").string() + "\n");
  tfs::remove(log_);

  // The count is taken in characters after the stray \xff is dropped: 3 + 1 + 2 = 6.
  EXPECT_EQ(copy_file_clipboard(file), (json{{"ok", true}, {"chars", 6}, {"text", "보고서 본문"}}));
  // No polling here: the copy's answer depends on the command's exit status, so the command has
  // ended by now.
  EXPECT_EQ(calls(), "xclip -selection clipboard\n보고서 본문\n");
  tfs::remove(log_);
  EXPECT_EQ(copy_file_clipboard((env.data() / "uploads" / "u.txt").string()),
            (json{{"ok", true}, {"chars", 1}, {"text", "u"}}));
  tfs::remove(log_);

  EXPECT_EQ(copy_text_clipboard("한글 text"), (json{{"ok", true}, {"chars", 7}}));
  EXPECT_EQ(calls(), "xclip -selection clipboard\n한글 text\n");

  // Longer texts are copied but not sent back.
  test::put(env.work() / "long.txt", std::string(COPY_TEXT_MAX + 1, 'x'));
  json r = copy_file_clipboard((env.work() / "long.txt").string());
  EXPECT_EQ(r["chars"], COPY_TEXT_MAX + 1);
  // r is not const, so a missing "text" key would read as null here too.
  EXPECT_TRUE(r["text"].is_null());
}

TEST_F(Desktop, WaylandAndFailures) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  tool("wl-copy", "/bin/cat >> '" + log_.string() + "'\n");
  tool("xclip");
  EXPECT_EQ(copy_text_clipboard("w"), (json{{"ok", true}, {"chars", 1}}));
  EXPECT_EQ(calls(), "wl-copy \nw");
  // xclip would still succeed at this point, so the false answer shows that a failing wl-copy is
  // not followed by a second tool.
  tool("wl-copy", "exit 1\n");
  EXPECT_EQ(copy_text_clipboard("w"), (json{{"ok", false}}));
  tfs::remove(bin_ / "wl-copy");
  tfs::remove(bin_ / "xclip");
  EXPECT_EQ(copy_text_clipboard("w"), (json{{"ok", false}}));
  test::put(env.work() / "a.md", "a");
  EXPECT_EQ(copy_file_clipboard((env.work() / "a.md").string()), (json{{"ok", false}}));
  EXPECT_EQ(open_file_external((env.work() / "a.md").string()), (json{{"ok", false}}));  // no xdg-open
}

TEST_F(Desktop, ClipboardImage) {
  // A missing tool gives an error text; a clipboard without an image, as below, gives a null path
  // alone.
  EXPECT_EQ(clipboard_image(), (json{{"path", nullptr},
                                     {"error", "클립보드 도구가 없습니다. wl-clipboard(wl-paste) 또는 xclip을 설치하세요."}}));
  const char raw[] = "\x89PNG\r\n\x1a\n\0\r\nbody";
  // The explicit length keeps the bytes after the embedded NUL, which building from the pointer
  // alone would cut off. The minus one drops the literal's closing NUL.
  const std::string png(raw, sizeof raw - 1);
  test::put(env.root() / "clip.png", png);
  tool("xclip", "/bin/cat '" + (env.root() / "clip.png").string() + "'\n");
  json r = clipboard_image();
  ASSERT_TRUE(r["path"].is_string()) << r.dump();
  EXPECT_TRUE(std::regex_match(file_name(r), std::regex("paste_[0-9]{13}_[0-9a-f]{6}\\.png"))) << file_name(r);
  EXPECT_EQ(test::slurp(r["path"].get<std::string>()), png);
  EXPECT_EQ(r["dataUrl"], "data:image/png;base64," + b64(png));
  EXPECT_EQ(calls(), "xclip -selection clipboard -t image/png -o\n");

  tool("xclip", "echo 'Error: target image/png not available' >&2\nexit 1\n");
  EXPECT_EQ(clipboard_image(), (json{{"path", nullptr}}));
  // A command that succeeds but prints nothing counts as no image, the same as a failing one.
  tool("xclip", "true\n");
  EXPECT_EQ(clipboard_image(), (json{{"path", nullptr}}));
}

}  // namespace
}  // namespace quillory
