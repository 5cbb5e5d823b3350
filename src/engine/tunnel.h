#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

// The remote tunnel: `cloudflared` run as a quick tunnel to the local server, its public
// address taken from the tool's log, and a watchdog that restarts a dead or silent tunnel.

// The public host name the running tunnel serves (such as "abc.trycloudflare.com"), "" while
// no tunnel runs or its address is not known yet. The HTTP frame serves proxied requests that
// name it.
std::string tunnel_host();

// `_cloudflared_bin`: the path of the program, "" when there is none. Looks on PATH with
// ~/.local/bin, /usr/local/bin and /opt/homebrew/bin in front of it, then in the fixed places.
std::string _cloudflared_bin();

// {"running", "url", "reconnecting"}.
json tunnel_status();
// Starts the tunnel unless it runs; waits up to the address wait (15 s) outside the lock.
json tunnel_start();
// Ends the tunnel process and reaps it; clears the user's wish.
json tunnel_stop();
// At start-up, after the server is bound: a stored `tunnel_on` starts the tunnel in the
// background.
void restore_tunnel();
// At the end of the program (and between tests): the process ended and reaped, the watchdog
// thread ended. The stored choice is kept.
void tunnel_shutdown();

// The quick-tunnel address in one log line of the tool: "https://" + lowercase letters,
// digits or hyphens + "." + `domain`, not followed by more of a host name; "" when the line
// holds none. The service's own API host ("api.") is never taken for an address: the tool
// names it in its failure lines.
std::string tunnel_address_in(std::string_view line, std::string_view domain);

// Rounds and waits, shortened by tests.
struct TunnelTiming {
  double round = 15;          // one watchdog round
  double address_wait = 15;   // how long a start waits for the address
  double probe_timeout = 10;  // the HEAD probe of the public address
  double stop_grace = 3;      // a process being ended gets this long before it is killed
};
void set_tunnel_timing(const TunnelTiming& t);
TunnelTiming tunnel_timing();
// Where the probe of a public address is sent (tests point it at a loopback stand-in); an
// empty function restores the address itself.
void set_tunnel_probe_target(std::function<std::string(const std::string& url)> fn);

// What tests look at: the current process id (0 when none), the watchdog's rounds so far, the
// rounds at which it tried a restart, and how many processes were launched.
pid_t tunnel_pid();
long long tunnel_rounds();
std::vector<long long> tunnel_restart_rounds();
int tunnel_launches();

// The installer stream: Homebrew where present, else the release download for this system
// and architecture into ~/.local/bin. Every event goes to `emit` (log, tick, and the last one,
// done); `emit` answers false once the page has gone away, and the stream then ends quietly
// while the installation runs to its end.
void cloudflared_install(const std::function<bool(const json&)>& emit);
// The release file for this machine: cloudflared-linux-amd64, cloudflared-darwin-arm64.tgz, …
std::string cloudflared_release_file();

}  // namespace quillory
