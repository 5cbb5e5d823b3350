#include "core/run_records.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>

#include "core/settings.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"

namespace quillory {
namespace {

fs::path record_path(pid_t pid) { return fs::path(runs_dir()) / (std::to_string(pid) + ".json"); }

// Whether the process `pid` still is the one that started at `start` ticks.
bool same_process(long long pid, unsigned long long start) {
  auto now = proc_start_ticks(static_cast<pid_t>(pid));
  return now && *now == start;
}

// Members of group `pgid` that started no earlier than its recorded leader.
bool group_members_left(pid_t pgid, unsigned long long leader_start) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (proc_group(pid) != pgid) continue;
    auto start = proc_start_ticks(pid);
    if (start && *start >= leader_start) return true;
  }
  return false;
}

}  // namespace

std::string runs_dir() { return (fs::path(paths().DATA_DIR) / "runs").string(); }

void record_run(long long card_id, pid_t pid) {
  auto start = proc_start_ticks(pid);
  auto server_start = proc_start_ticks(::getpid());
  if (!start || !server_start) return;  // already gone: nothing to leave behind
  std::error_code ec;
  fs::create_directories(runs_dir(), ec);
  fs::permissions(runs_dir(), fs::perms::owner_all, ec);
  json rec = {{"card", card_id},          {"pid", pid},
              {"pgid", proc_group(pid)},  {"start", *start},
              {"server_pid", ::getpid()}, {"server_start", *server_start}};
  write_file_atomic(record_path(pid), dump_json(rec), 0600);
}

void forget_run(pid_t pid) {
  std::error_code ec;
  fs::remove(record_path(pid), ec);
}

int end_orphan_runs() {
  int ended = 0;
  remove_stale_temp_files(runs_dir());  // records whose write a crash cut short
  std::error_code ec;
  for (fs::directory_iterator it(runs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".json") continue;
    json rec = parse_json_or(read_file(p, 4096).value_or(""), json());
    auto num = [&](const char* k) -> long long {
      return rec.is_object() && rec.contains(k) ? json_int(rec[k]).value_or(0) : 0;
    };
    long long pid = num("pid"), pgid = num("pgid"), server = num("server_pid");
    auto start = static_cast<unsigned long long>(num("start"));
    // The server that started the run still runs (another copy on this data folder): its run.
    if (server > 0 && same_process(server, static_cast<unsigned long long>(num("server_start")))) continue;
    if (pid > 1 && pgid > 1 && pgid == pid) {
      bool leader_alive = proc_start_ticks(static_cast<pid_t>(pid)).has_value();
      // A leader alive with another start time is a new process under a reused pid.
      bool ours = leader_alive ? same_process(pid, start) : group_members_left(static_cast<pid_t>(pgid), start);
      if (ours && ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0) ++ended;
    }
    std::error_code rm;
    fs::remove(p, rm);
  }
  return ended;
}

}  // namespace quillory
