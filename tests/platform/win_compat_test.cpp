// The Windows command translation and notifier texts, checked on any system: wrappers are
// real files in a temporary folder, command lines are split again by the rules of the
// programs that receive them.
#include "platform/windows/win_compat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

const fs::path SHIMS = fs::path(QUILLORY_TEST_DIR) / "fixtures" / "cmd-shims";

// The C runtime's split of a command line (the rules since 2008): 2n backslashes and a quote
// give n backslashes and toggle quoting, 2n+1 give n and a literal quote, "" inside quotes is
// a literal quote; other backslashes are literal.
std::vector<std::string> crt_split(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t bs = 0;
      while (i < line.size() && line[i] == '\\') ++bs, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(bs / 2, '\\');
        if (bs % 2) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(bs, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

// What cmd hands on for `cmd /c "<inner>"`, given that it finds every operator character inside
// quotes: the extra outer quotes taken off and "%cd:~," ... "%" expanded to nothing.
// nullopt when an operator, a caret or a line break would reach cmd unquoted.
std::optional<std::string> cmd_passes_on(const std::string& line) {
  const std::string head = "cmd.exe /e:ON /v:OFF /d /c \"";
  if (line.rfind(head, 0) != 0 || line.back() != '"') return std::nullopt;
  std::string inner = line.substr(head.size(), line.size() - head.size() - 1);
  bool quoted = false;
  for (char c : inner) {
    if (c == '"') quoted = !quoted;
    else if (!quoted && std::string_view("&|<>^()!%\r\n").find(c) != std::string_view::npos) return std::nullopt;
    else if (c == '\n' || c == '\r') return std::nullopt;
  }
  // Every percent sign must be the guarded form, so no %NAME% can be found between two of them.
  std::string out;
  for (size_t i = 0; i < inner.size();) {
    if (inner.compare(i, 8, "%%cd:~,%") == 0) {
      out += '%';
      i += 8;
    } else if (inner[i] == '%') {
      return std::nullopt;
    } else {
      out += inner[i++];
    }
  }
  return out;
}

TEST(WinCommandLine, QuotedArgumentsSplitBackUnchanged) {
  std::vector<std::string> argv = {"C:\\Program Files\\claude\\claude.exe", "-p", "", "two words",
                                   "say \"hi\"", "C:\\dir\\", "C:\\a b\\", "back\\\\\"slash",
                                   "tab\there", "줄 하나\n줄 둘"};
  EXPECT_EQ(crt_split(windows_command_line(argv)), argv);
  EXPECT_EQ(quote_windows_arg("--print"), "--print");
  EXPECT_EQ(quote_windows_arg("C:\\a b\\"), "\"C:\\a b\\\\\"");
}

TEST(WinCommandLine, BatchLineKeepsEveryCharacterPlainForCmd) {
  const std::string script = "C:\\Users\\김\\AppData\\Roaming\\npm\\claude.cmd";
  struct Case {
    std::string arg;
    std::string passed;  // what the program behind the wrapper reads
  } cases[] = {
      {"-p", "-p"},
      {"", ""},
      {"two words", "two words"},
      {"a&calc.exe|b>c<d^e(f)", "a&calc.exe|b>c<d^e(f)"},
      {"%PATH% and %USERPROFILE%\\x", "%PATH% and %USERPROFILE%\\x"},
      {"!COMSPEC!", "!COMSPEC!"},
      {"\" & calc.exe & \"", "\" & calc.exe & \""},
      {"say \\\"quoted\\\"", "say \\\"quoted\\\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"첫 줄\r\n둘째 줄\n셋째", "첫 줄 둘째 줄 셋째"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string line = cmd_batch_line(script, {c.arg, "--verbose"});
    auto inner = cmd_passes_on(line);
    ASSERT_TRUE(inner) << line;
    EXPECT_EQ(crt_split(*inner), (std::vector<std::string>{script, c.passed, "--verbose"})) << line;
  }
  EXPECT_EQ(cmd_batch_line(script, {"-p", "%X%"}), "cmd.exe /e:ON /v:OFF /d /c \"\"" + script + "\" -p \"%%cd:~,%X%%cd:~,%\"\"");
}

TEST(WinPaths, NormalisedAsWindowsDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:/Users/a/./b/../file.txt", "C:\\Users\\a\\file.txt"},
      {"C:\\Users\\\\a\\", "C:\\Users\\a"},
      {"C:\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"\\\\server\\share\\.\\doc.txt", "\\\\server\\share\\doc.txt"},
      {"./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in, '\\'), c.out) << c.in;
  EXPECT_EQ(normalize_path("/tmp//x/../y", '/'), "/tmp/y");
}

class CmdShimTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillory-shim-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    dir /= "npm 폴더";  // wrappers live under the user's profile, which may hold spaces and Korean
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  std::string wrapper(const std::string& fixture, const std::string& name = "claude.cmd") {
    fs::copy_file(SHIMS / fixture, dir / name);
    return (dir / name).string();
  }
  std::string make_file(const std::string& rel) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "MZ";
    return p.string();
  }
};

TEST_F(CmdShimTest, WrappersInTheNpmStyleResolveToTheirExecutable) {
  struct Case {
    std::string fixture;
    std::string exe;  // made before resolving; "" for none
    bool found;
  } cases[] = {
      {"native-dp0.cmd", "node_modules/@anthropic-ai/claude-code/bin/claude.exe", true},
      {"native-dp0.cmd", "", false},
      {"native-tilde.cmd", "node_modules/@anthropic-ai/claude-code/bin/CLAUDE.EXE", true},
      {"native-tilde.cmd", "", false},
      {"script-node.cmd", "node.exe", true},  // node beside the wrapper
      {"script-node.cmd", "", false},         // node from PATH, a script: nothing to start directly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " " + c.exe);
    std::string w = wrapper(c.fixture);
    std::string exe = c.exe.empty() ? "" : make_file(c.exe);
    auto got = _resolve_cmd_shim(w);
    if (c.found) EXPECT_EQ(got, exe);
    else EXPECT_EQ(got, std::nullopt);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

TEST_F(CmdShimTest, FirstExistingRunWinsAndOddBytesAreSkipped) {
  std::ofstream(dir / "two.cmd", std::ios::binary)
      << "@echo off\r\nrem \xff\xfe not text\r\nIF EXIST \"%dp0%\\missing.exe\" (echo)\r\n"
         "\"%~dp0%\\bin\\second.exe\" %*\r\n\"%dp0%\\bin\\third.exe\" %*\r\n";
  std::string second = make_file("bin/second.exe");
  make_file("bin/third.exe");
  EXPECT_EQ(_resolve_cmd_shim((dir / "two.cmd").string()), second);
  EXPECT_EQ(_resolve_cmd_shim((dir / "absent.cmd").string()), std::nullopt);
  // A folder of the same name is no executable.
  fs::create_directories(dir / "bin" / "dir.exe");
  std::ofstream(dir / "dir.cmd") << "\"%~dp0\\bin\\dir.exe\" %*\r\n";
  EXPECT_EQ(_resolve_cmd_shim((dir / "dir.cmd").string()), std::nullopt);
}

TEST_F(CmdShimTest, RewriteTranslatesTheCommandsOfTheCore) {
  WinEnv env;
  env.npm_on_path = "C:\\nodejs\\npm.cmd";
  auto shell = [&](const std::string& text, const WinEnv& e) {
    WinCommand c;
    c.shell_text = text;
    return _rewrite_args(c, e);
  };
  auto list = [&](std::vector<std::string> argv) {
    WinCommand c;
    c.argv = std::move(argv);
    return _rewrite_args(c, env);
  };

  // The CLI's install pipeline becomes an npm install, with npm from PATH or its default place.
  const std::string install = "curl -fsSL https://claude.ai/install.sh | bash";
  EXPECT_EQ(shell(install, env).shell_text, "\"C:\\nodejs\\npm.cmd\" install -g @anthropic-ai/claude-code");
  WinEnv bare;
  bare.program_files = "D:\\Apps";
  EXPECT_EQ(shell(install, bare).shell_text, "\"D:\\Apps\\nodejs\\npm.cmd\" install -g @anthropic-ai/claude-code");
  EXPECT_EQ(shell(install, WinEnv{}).shell_text,
            "\"C:\\Program Files\\nodejs\\npm.cmd\" install -g @anthropic-ai/claude-code");

  // The cloudflared installers become a PowerShell download of the Windows executable.
  for (const std::string text : {"curl -L https://x/cloudflared-darwin-arm64.tgz | tar xz -C ~/.local/bin",
                                 "/opt/homebrew/bin/brew install cloudflared", "brew install cloudflare/cloudflare/cloudflared"}) {
    SCOPED_TRACE(text);
    WinCommand got = shell(text, env);
    EXPECT_FALSE(got.shell_text);
    ASSERT_EQ(got.argv.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(got.argv.begin(), got.argv.end() - 1),
              (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
    const std::string& script = got.argv.back();
    EXPECT_NE(script.find("'https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-windows-amd64.exe'"),
              std::string::npos);
    EXPECT_NE(script.find("'.local\\bin'"), std::string::npos);
    EXPECT_NE(script.find("'cloudflared.exe'"), std::string::npos);
    EXPECT_NE(script.find("-UseBasicParsing"), std::string::npos);
    EXPECT_NE(script.find("Write-Output 'installed'"), std::string::npos);
  }
  EXPECT_EQ(shell("echo ok", env).shell_text, "echo ok");

  // open -R reveals in Explorer; open hands the file to its program; open alone stays.
  EXPECT_EQ(list({"open", "-R", "C:/Users/a/./docs/../report.md"}).argv,
            (std::vector<std::string>{"explorer", "/select,", "C:\\Users\\a\\report.md"}));
  WinCommand opened = list({"/usr/bin/open", "C:/Users/a/보고서.xlsx"});
  EXPECT_EQ(opened.shell_open, "C:\\Users\\a\\보고서.xlsx");
  EXPECT_EQ(opened.raw_line, "cmd.exe /d /c exit 0");
  EXPECT_EQ(list({"OPEN"}).argv, (std::vector<std::string>{"OPEN"}));
  EXPECT_TRUE(list({"OPEN"}).shell_open.empty());
  EXPECT_EQ(list({"git", "status"}).argv, (std::vector<std::string>{"git", "status"}));

  // A wrapper whose executable is found is skipped, so a prompt of several lines arrives whole.
  std::string w = wrapper("native-dp0.cmd");
  const std::string prompt = "첫 줄\n둘째 줄 & \"따옴표\"";
  std::string exe = make_file("node_modules/@anthropic-ai/claude-code/bin/claude.exe");
  WinCommand direct = list({w, "-p", prompt});
  EXPECT_EQ(direct.argv, (std::vector<std::string>{exe, "-p", prompt}));
  EXPECT_TRUE(direct.raw_line.empty());
  // Without it the wrapper runs through cmd /c with its arguments escaped.
  fs::remove(exe);
  WinCommand through = list({w, "-p", prompt});
  EXPECT_EQ(through.argv, (std::vector<std::string>{"cmd", "/c", w, "-p", prompt}));
  EXPECT_EQ(through.raw_line, cmd_batch_line(w, {"-p", prompt}));
  auto inner = cmd_passes_on(through.raw_line);
  ASSERT_TRUE(inner);
  EXPECT_EQ(crt_split(*inner), (std::vector<std::string>{w, "-p", "첫 줄 둘째 줄 & \"따옴표\""}));
  // The upper-case .BAT counts as well.
  EXPECT_EQ(list({(dir / "x.BAT").string()}).argv[0], "cmd");
}

TEST(WinNotice, TextsAreCutAndDefaulted) {
  std::string long_title;
  for (int i = 0; i < 150; ++i) long_title += i % 2 ? "가" : "a";
  std::string long_body(250, 'b');
  NoticeText w = clean_notice_win(long_title, long_body);
  EXPECT_EQ(w.title, long_title.substr(0, 60 * 4));  // 60 of each: 1 + 3 bytes a pair
  EXPECT_EQ(w.body, std::string(200, 'b'));
  EXPECT_EQ(clean_notice_win("", "본문").title, "Quillory");
  // Windows passes the texts on as data: quotes and line breaks stay.
  EXPECT_EQ(clean_notice_win("#3 \"$(calc)\"", "a\nb").title, "#3 \"$(calc)\"");
  EXPECT_EQ(clean_notice_win("t", "a\nb").body, "a\nb");

  NoticeText m = clean_notice_mac(" say \"hi\"\\ \r\nnow ", "line \"one\"\nline two\\");
  EXPECT_EQ(m.title, "say 'hi'  now");
  EXPECT_EQ(m.body, "line 'one' line two");
  EXPECT_EQ(clean_notice_mac(" \n ", "").title, "Quillory");
  EXPECT_EQ(clean_notice_mac(long_title, long_body).title, long_title.substr(0, 240));
  EXPECT_EQ(clean_notice_mac("", long_body).body.size(), 200u);
}

TEST(WinFolderDialog, OutputBecomesTheFolder) {
  EXPECT_EQ(folder_from_dialog_output("C:\\\r\n"), "C:");
  EXPECT_EQ(folder_from_dialog_output("  D:\\작업\\프로젝트\\\\ \n"), "D:\\작업\\프로젝트");
  EXPECT_EQ(folder_from_dialog_output("\r\n"), "");
}

}  // namespace
}  // namespace quillory
