// GET /api/cards with 1,000 cards on the board: one poll at a time on one keep-alive
// connection (unchanged, answered 304; changed, plain and compressed: time and bytes on the
// wire), then 64 keep-alive connections on loopback (unchanged polls, full answers).
// Usage: cards_bench [seconds=5] [connections=64] [cards=1000] [result lines=30] [--wrk]
// (a result line is about 110 bytes, mostly Korean)
// With --wrk the load comes from /usr/bin/wrk instead of in-process client threads.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/board.h"
#include "core/board_db.h"
#include "server/http.h"
#include "core/settings.h"
#include "util/clock.h"

using namespace quillory;

namespace {

void fill_board(int n, int result_lines) {
  std::string prompt, result;
  for (int i = 0; i < 12; ++i) prompt += "보고서의 3장을 다시 써 주세요. Keep the tables. ";
  for (int i = 0; i < result_lines; ++i) result += "완료했습니다: 표 3개를 고치고 \"요약\" 절을 추가했습니다.\n";
  std::string wd = WORKDIR();
  auto c = db();
  c.begin();
  double now = now_seconds();
  const char* statuses[] = {"todo", "running", "review", "done", "error"};
  for (int i = 0; i < n; ++i) {
    c.run("INSERT INTO cards (title, prompt, model, status, result, cost, session_id, created_at, "
          "started_at, finished_at, workdir, question, goal) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {"카드 " + std::to_string(i), prompt, "sonnet", statuses[i % 5], result, 0.0123 * i,
           "0b6f2c1e-4d5a-4c1b-9f7e-" + std::to_string(100000000000LL + i), now - 3600 + i, now - 60 + i,
           now + i, wd, i % 5 == 2 ? "어느 쪽으로 할까요?" : "", ""});
  }
  // Cards of another folder and archived ones are filtered out by the query.
  for (int i = 0; i < n / 4; ++i)
    c.run("INSERT INTO cards (title, prompt, workdir, archived, created_at) VALUES ('x', 'y', ?, ?, ?)",
          {i % 2 ? wd : std::string("/elsewhere"), i % 2, now});
  c.commit();
}

// One keep-alive connection that counts every byte of the answers it reads.
class WireClient {
 public:
  explicit WireClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  ~WireClient() { ::close(fd_); }
  struct Answer {
    int status = 0;
    size_t wire = 0;   // header and body bytes
    size_t body = 0;
    std::string etag, coding;
  };
  Answer get(const std::string& path, const std::string& headers) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers + "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) fill(buf);
    std::string head = buf.substr(0, end + 4);
    Answer a;
    a.status = std::atoi(head.c_str() + 9);
    a.etag = header(head, "ETag");
    a.coding = header(head, "Content-Encoding");
    std::string len = header(head, "Content-Length");
    a.body = len.empty() ? 0 : std::stoul(len);
    while (buf.size() < head.size() + a.body) fill(buf);
    a.wire = head.size() + a.body;
    return a;
  }

 private:
  void fill(std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf.append(tmp, static_cast<size_t>(n));
  }
  static std::string header(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  int fd_ = -1;
  std::string host_;
};

// A write that changes one card of the list, as a run's progress does.
void touch_card(int i) {
  auto c = db();
  c.run("UPDATE cards SET cost=? WHERE id=(SELECT MAX(id) FROM cards WHERE workdir=?)", {0.001 * i, WORKDIR()});
}

// One poll at a time: round-trip times and bytes, for polls that find the board unchanged
// (they name the last ETag) and polls that follow a write.
void single_polls(int port) {
  WireClient cli(port);
  const int n = 200;
  std::printf("%-34s %9s %9s %9s %11s %9s\n", "one connection, one poll at a time", "median", "p99", "max", "wire bytes",
              "coding");
  auto row = [&](const char* label, bool changed, const std::string& accept) {
    std::vector<double> ms;
    WireClient::Answer last = cli.get("/api/cards", "Accept-Encoding: " + accept + "\r\n");
    for (int i = 0; i < n; ++i) {
      if (changed) touch_card(i);
      std::string h = "Accept-Encoding: " + accept + "\r\n";
      if (!changed) h += "If-None-Match: " + last.etag + "\r\n";
      double t0 = mono_seconds();
      WireClient::Answer a = cli.get("/api/cards", h);
      ms.push_back((mono_seconds() - t0) * 1000.0);
      if (a.status != (changed ? 200 : 304)) throw std::runtime_error("unexpected status " + std::to_string(a.status));
      last = a;
    }
    bench::Stats st = bench::stats(ms);
    std::printf("%-34s %6.3f ms %6.3f ms %6.3f ms %11zu %9s\n", label, st.median, st.p99, st.max, last.wire,
                last.coding.empty() ? "none" : last.coding.c_str());
  };
  row("unchanged (304)", false, "gzip, deflate, br");
  row("changed, plain", true, "identity");
  row("changed, gzip", true, "gzip");
  row("changed, brotli", true, "gzip, deflate, br");
}

// `conns` keep-alive connections polling as fast as they can, each with `headers`; a poll
// that names an ETag names the one it was last given.
void run_threads(int port, double seconds, int conns, const char* label, const httplib::Headers& headers,
                 bool conditional) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
  std::atomic<long> errors{0};
  std::atomic<size_t> body_size{0};
  std::vector<std::thread> threads;
  double t0 = mono_seconds();
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_decompress(false);
      std::string etag;
      auto& mine = lat[static_cast<size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        httplib::Headers h = headers;
        if (conditional && !etag.empty()) h.emplace("If-None-Match", etag);
        double s = mono_seconds();
        auto r = cli.Get("/api/cards", h);
        double e = mono_seconds();
        if (!r || (r->status != 200 && r->status != 304)) {
          ++errors;
          continue;
        }
        if (r->status == 200) {
          etag = r->get_header_value("ETag");
          body_size = r->body.size();
          if (conditional) continue;  // the first answer of a connection gives its tag
        }
        mine.push_back((e - s) * 1000.0);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = mono_seconds() - t0;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  bench::Stats st = bench::stats(std::move(all));
  std::printf("%-34s %9.0f %6.2f ms %6.2f ms %6.2f ms %8ld %10zu\n", label, static_cast<double>(st.n) / elapsed,
              st.median, st.p99, st.max, errors.load(), conditional ? size_t{0} : body_size.load());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int conns = 64, cards = 1000, result_lines = 30;
  bool wrk = false;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wrk") == 0) wrk = true;
    else pos.emplace_back(argv[i]);
  }
  if (pos.size() > 0) seconds = std::stod(pos[0]);
  if (pos.size() > 1) conns = std::stoi(pos[1]);
  if (pos.size() > 2) cards = std::stoi(pos[2]);
  if (pos.size() > 3) result_lines = std::stoi(pos[3]);

  if (wrk && !bench::have_wrk()) return 1;
  bench::TempHome home;
  init_db();
  fill_board(cards, result_lines);

  {
    // The list's text after a write: what one change of the board costs, once.
    size_t bytes = 0;
    const int n = 20;
    double spent = 0;
    for (int i = 0; i < n; ++i) {
      touch_card(i);
      double t0 = mono_seconds();
      bytes = list_cards_shared()->size();
      spent += mono_seconds() - t0;
    }
    std::printf("list text rebuilt after a write: %.2f ms (%zu bytes)\n", spent / n * 1000.0, bytes);
    double t0 = mono_seconds();
    for (int i = 0; i < 1000; ++i) bytes += list_cards_shared()->size();
    std::printf("list text unchanged: %.2f us per call\n", (mono_seconds() - t0) * 1000.0);
  }

  HttpServer srv;
  if (!srv.bind(0)) return 1;
  srv.start();
  std::printf("board: %d cards in the working folder (+%d filtered out)\n", cards, cards / 4);

  if (wrk) {
    single_polls(srv.port());
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/cards";
    std::string etag = WireClient(srv.port()).get("/api/cards", "").etag;
    int secs = std::max(1, static_cast<int>(seconds));
    std::printf("\n");
    bench::wrk_header("GET /api/cards, wrk, " + std::to_string(conns) + " conn.");
    bench::wrk_row("naming its ETag (304)", url, secs, conns, 8, "If-None-Match: " + etag);
    bench::wrk_row("full answer, plain", url, secs, conns, 8);
    bench::wrk_row("full answer, brotli", url, secs, conns, 8, "Accept-Encoding: br");
  } else {
    single_polls(srv.port());
    std::printf("\n%-34s %9s %9s %9s %9s %8s %10s\n", (std::to_string(conns) + " connections, unchanged board").c_str(),
                "req/s", "median", "p99", "max", "errors", "body");
    run_threads(srv.port(), seconds, conns, "poll naming its ETag (304)", {{"Accept-Encoding", "gzip, deflate, br"}},
                true);
    run_threads(srv.port(), seconds, conns, "full answer, plain", {{"Accept-Encoding", "identity"}}, false);
    run_threads(srv.port(), seconds, conns, "full answer, brotli", {{"Accept-Encoding", "br"}}, false);
  }
  srv.stop();
  return 0;
}
