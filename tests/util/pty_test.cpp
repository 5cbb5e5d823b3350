// A child on a pseudo-terminal: its output read from the primary side, input written to it,
// and none of the server's other files handed to it.
#include "util/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/wait.h"

namespace quillory {
namespace {

// Everything the child writes until its side of the terminal is gone.
std::string read_all(PtyProcess& p) {
  std::string out;
  for (int i = 0; i < 500; ++i)
    if (p.read_for(out, 0.1) == PtyProcess::Read::ended) break;
  return out;
}

TEST(Pty, ServerFilesAreNotInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto p = PtyProcess::spawn(
      {"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo closed"}, "", {});
  ::close(fd);
  EXPECT_EQ(read_all(*p), "closed\r\n");
}

TEST(Pty, TheChildTalksToATerminal) {
  auto p = PtyProcess::spawn({"/bin/sh", "-c", "[ -t 0 ] && [ -t 1 ] && echo tty; read l; echo \"got $l\"; exit 3"}, "",
                             {{"QUILLORY_PTY_TEST", "1"}});
  std::string error;
  ASSERT_TRUE(p->write("hello\n", error)) << error;
  std::string out = read_all(*p);
  EXPECT_NE(out.find("tty\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("got hello\r\n"), std::string::npos) << out;
  EXPECT_TRUE(test::wait_until([&] { return !p->alive(); }));
  EXPECT_EQ(p->exit_code(), 3);
}

TEST(Pty, WritingToAChildThatReadsNothingGivesUp) {
  // Raw mode, as interactive tools set it: what the child does not read piles up.
  auto p = PtyProcess::spawn({"/bin/sh", "-c", "stty raw -echo && echo ready && exec sleep 60"}, "", {});
  std::string out;
  while (out.find("ready") == std::string::npos)
    ASSERT_NE(p->read_for(out, 5), PtyProcess::Read::ended) << out;
  std::string error;
  // Far more than the terminal holds: without a limit the write would wait as long as the child.
  EXPECT_FALSE(p->write(std::string(4 * 1024 * 1024, 'x'), error));
  EXPECT_EQ(error, "터미널이 입력을 받지 않습니다.");
  EXPECT_TRUE(p->primary_open()) << "the terminal stays usable";
}

}  // namespace
}  // namespace quillory
