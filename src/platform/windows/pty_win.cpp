// Windows has no openpty: a login that needs a terminal (an account's MCP login) answers with
// an error here, and every other operation acts on a terminal that was never opened.
#include "util/pty.h"

#include "util/process.h"

namespace quillory {

std::unique_ptr<PtyProcess> PtyProcess::spawn(const std::vector<std::string>&, const std::string&,
                                              const std::map<std::string, std::string>&) {
  throw SpawnError("이 시스템에서는 터미널이 필요한 로그인을 할 수 없습니다. 터미널에서 claude mcp 명령으로 로그인하세요.");
}

PtyProcess::~PtyProcess() = default;

PtyProcess::Read PtyProcess::read_for(std::string&, double, size_t) { return Read::ended; }

bool PtyProcess::write(const std::string&, std::string& error) {
  error = "terminal closed";
  return false;
}

bool PtyProcess::primary_open() { return false; }
void PtyProcess::close_primary() {}
void PtyProcess::reap(bool) {}
bool PtyProcess::alive() { return false; }
int PtyProcess::exit_code() { return code_; }
void PtyProcess::kill_group(int) {}

}  // namespace quillory
