// The shared desktop shell over a stand-in of the window operations: single instance over a
// real loopback IPC port, the server wait with a counted clock, the tray menu, the main window
// and the pet following the real pet flags and settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pet.h"
#include "core/settings.h"
#include "shell/shell.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace quillory::shell {
namespace {

using test::wait_until;

// Window operations that only record what the shell asked for. The UI "thread" is whoever
// calls: call_on_ui runs at once under the lock the tests read with.
class FakeWindows : public WindowOps {
 public:
  struct State {
    int mains_made = 0;
    bool main_visible = false;
    bool main_destroyed = false;
    int show_main_calls = 0;
    int pet_attempts = 0;
    int pets_made = 0;
    bool pet_visible = false;
    PetWindowSpec pet;
    MainWindowSpec main;
    std::vector<std::string> tray_labels;
    std::vector<std::string> boxes;  // "title|text"
    bool loop_running = false;
  };

  int pet_failures = 0;  // make_pet fails this many times first
  Screen screen{1920, 1080};

  bool make_main(const MainWindowSpec& spec, std::function<void()> on_close) override {
    std::lock_guard lk(mu);
    s.mains_made++;
    s.main = spec;
    s.main_visible = true;
    close = std::move(on_close);
    return true;
  }
  void show_main() override {
    std::lock_guard lk(mu);
    s.show_main_calls++;
    s.main_visible = true;
  }
  void hide_main() override {
    std::lock_guard lk(mu);
    s.main_visible = false;
  }
  void destroy_main() override {
    std::lock_guard lk(mu);
    s.main_destroyed = true;
    s.main_visible = false;
  }
  std::optional<Screen> first_screen() override { return screen; }
  bool make_pet(const PetWindowSpec& spec) override {
    std::lock_guard lk(mu);
    s.pet_attempts++;
    if (s.pet_attempts <= pet_failures) return false;
    s.pets_made++;
    s.pet = spec;
    s.pet_visible = true;
    return true;
  }
  void show_pet() override {
    std::lock_guard lk(mu);
    s.pet_visible = true;
  }
  void hide_pet() override {
    std::lock_guard lk(mu);
    s.pet_visible = false;
  }
  bool make_tray(const TraySpec& spec) override {
    std::lock_guard lk(mu);
    tray = spec;
    for (auto& i : spec.items) s.tray_labels.push_back(i.label + (i.is_default ? "*" : ""));
    return true;
  }
  void message_box(const std::string& text, const std::string& title) override {
    std::lock_guard lk(mu);
    s.boxes.push_back(title + "|" + text);
  }
  void run_ui_loop(std::function<void()> on_started) override {
    {
      std::lock_guard lk(mu);
      s.loop_running = true;
    }
    std::thread(on_started).detach();
    std::unique_lock lk(loop_mu);
    loop_cv.wait(lk, [&] { return quit; });
    std::lock_guard lk2(mu);
    s.loop_running = false;
  }
  void quit_ui_loop() override {
    std::lock_guard lk(loop_mu);
    quit = true;
    loop_cv.notify_all();
  }
  void call_on_ui(std::function<void()> fn) override { fn(); }

  State state() {
    std::lock_guard lk(mu);
    return s;
  }
  void user_closes_main() { close(); }
  void tray_item(const std::string& label) {
    for (auto& i : tray.items)
      if (i.label == label) i.run();
  }

  std::mutex mu;
  State s;
  std::function<void()> close;
  TraySpec tray;
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool quit = false;
};

// A port whose successor (the IPC port) is free on the loopback.
int free_port_pair() {
  for (int tries = 0; tries < 50; ++tries) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    int ipc = ntohs(a.sin_port);
    if (ipc > 1025) return ipc - 1;
  }
  return 0;
}

struct Recorded {
  std::mutex mu;
  std::vector<double> sleeps;
  std::vector<std::string> browsers;
  std::vector<int> exits;
  int attempts = 0;
};

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    clear_pet_dismiss();
    take_pet_focus_request();
  }
  ShellConfig config(bool server_up = true) {
    ShellConfig c;
    c.port = port_;
    c.server_answers = [this, server_up] {
      std::lock_guard lk(rec_.mu);
      rec_.attempts++;
      return server_up;
    };
    // Counted, not waited: a real pause of a millisecond keeps the loops from spinning.
    c.sleep = [this](double s) {
      {
        std::lock_guard lk(rec_.mu);
        rec_.sleeps.push_back(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    c.open_browser = [this](const std::string& u) {
      std::lock_guard lk(rec_.mu);
      rec_.browsers.push_back(u);
    };
    c.exit_process = [this](int code) {
      std::lock_guard lk(rec_.mu);
      rec_.exits.push_back(code);
    };
    return c;
  }

  test::TestEnv env;
  int port_ = free_port_pair();
  Recorded rec_;
};

TEST_F(ShellTest, SecondStartShowsTheFirstCopysWindowAndEnds) {
  FakeWindows first_w, second_w;
  Shell first(first_w, config());
  ASSERT_TRUE(first._single_instance());
  ASSERT_TRUE(first.make_main_window());
  std::thread listener([&] { first._ipc_listener(); });
  first_w.user_closes_main();
  set_pet(true);
  pet_dismiss();
  ASSERT_FALSE(pet_wanted());

  Shell second(second_w, config());
  EXPECT_EQ(second.run(), 0);
  EXPECT_TRUE(wait_until([&] { return first_w.state().main_visible; }));
  EXPECT_TRUE(wait_until([] { return pet_wanted(); }));
  auto s2 = second_w.state();
  EXPECT_EQ(s2.mains_made, 0);
  EXPECT_TRUE(s2.boxes.empty());
  {
    std::lock_guard lk(rec_.mu);
    EXPECT_EQ(rec_.attempts, 0) << "the second copy must not wait for a server of its own";
    EXPECT_TRUE(rec_.browsers.empty());
  }
  first.stop();
  listener.join();
}

TEST_F(ShellTest, SignalThatNobodyHearsOpensTheBrowser) {
  FakeWindows w;
  Shell shell(w, config());
  shell._signal_existing();
  std::lock_guard lk(rec_.mu);
  ASSERT_EQ(rec_.browsers.size(), 1u);
  EXPECT_EQ(rec_.browsers[0], "http://127.0.0.1:" + std::to_string(port_));
}

TEST_F(ShellTest, ClosedSignalsOfAnEarlierRunDoNotTakeTheIpcPort) {
  // A copy that heard a second start and then ended (quit, or a restart): the connection it
  // closed first lingers on the IPC port for a minute.
  {
    int l = ::socket(AF_INET, SOCK_STREAM, 0), c = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_ + 1));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 2), 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = ::accept(l, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the listener's side closes first and keeps TIME_WAIT
    char b;
    EXPECT_EQ(::recv(c, &b, 1, 0), 0);
    ::close(c);
    ::close(l);
  }
  FakeWindows w;
  Shell next(w, config());
  EXPECT_TRUE(next._single_instance()) << "the next run took itself for a second copy";
  // The rule still holds against a copy that listens.
  FakeWindows w2;
  Shell second(w2, config());
  EXPECT_FALSE(second._single_instance());
}

TEST_F(ShellTest, ServerThatNeverAnswersGivesTheMessageBoxAfterTheWait) {
  FakeWindows w;
  Shell shell(w, config(false));
  EXPECT_EQ(shell.run(), 1);
  auto s = w.state();
  EXPECT_EQ(s.mains_made, 0);
  ASSERT_EQ(s.boxes.size(), 1u);
  EXPECT_EQ(s.boxes[0], "Quillory|Quillory 서버를 시작하지 못했습니다.");
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.attempts, 100);
  double waited = 0;
  for (double x : rec_.sleeps) waited += x;
  EXPECT_DOUBLE_EQ(waited, 25.0);
}

TEST_F(ShellTest, ServerThatAnswersLateIsWaitedFor) {
  FakeWindows w;
  ShellConfig c = config();
  int calls = 0;
  c.server_answers = [&] { return ++calls == 7; };
  Shell shell(w, c);
  EXPECT_TRUE(shell._wait_server());
  EXPECT_EQ(calls, 7);
}

// The whole start with the loop running: the main window, closing, the tray's two items.
TEST_F(ShellTest, RunClosingAndTheTrayMenu) {
  FakeWindows w;
  Shell shell(w, config());
  int rc = -1;
  std::thread runner([&] { rc = shell.run(); });
  ASSERT_TRUE(wait_until([&] { return w.state().tray_labels.size() == 2; }));
  auto s = w.state();
  EXPECT_EQ(s.main.title, "Quillory");
  EXPECT_EQ(s.main.url, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(std::vector<int>({s.main.width, s.main.height, s.main.min_width, s.main.min_height}),
            std::vector<int>({1440, 900, 960, 600}));
  EXPECT_EQ(s.tray_labels, std::vector<std::string>({"열기*", "종료"}));

  w.user_closes_main();
  s = w.state();
  EXPECT_FALSE(s.main_visible);
  EXPECT_FALSE(s.main_destroyed);

  set_pet(true);
  pet_dismiss();
  w.tray_item("열기");
  EXPECT_TRUE(w.state().main_visible);
  EXPECT_TRUE(pet_wanted());

  // The pet tick runs on its own with the counted clock.
  EXPECT_TRUE(wait_until([&] { return w.state().pet_visible; }));
  {
    std::lock_guard lk(rec_.mu);
    EXPECT_NE(std::find(rec_.sleeps.begin(), rec_.sleeps.end(), 1.5), rec_.sleeps.end());
  }

  w.tray_item("종료");
  EXPECT_TRUE(w.state().main_destroyed);
  {
    std::lock_guard lk(rec_.mu);
    EXPECT_EQ(rec_.exits, std::vector<int>({0}));
  }
  w.quit_ui_loop();
  runner.join();
  EXPECT_EQ(rc, 0);
  shell.stop();
}

TEST_F(ShellTest, PetFollowsTheSwitchAndStaysOffAfterARestart) {
  FakeWindows w;
  w.screen = {1600, 1000};
  Shell shell(w, config());
  shell.pet_tick_once();
  EXPECT_EQ(w.state().pet_attempts, 0) << "off at start";

  set_pet(true);
  shell.pet_tick_once();
  auto s = w.state();
  ASSERT_EQ(s.pets_made, 1);
  EXPECT_TRUE(s.pet_visible);
  EXPECT_EQ(s.pet.title, "Quillory Pet");
  EXPECT_EQ(s.pet.url, "http://127.0.0.1:" + std::to_string(port_) + "/pet?win=1");
  EXPECT_EQ(std::vector<int>({s.pet.x, s.pet.y, s.pet.width, s.pet.height}),
            std::vector<int>({1600 - 260 - 24, 1000 - 230 - 64, 260, 230}));
  EXPECT_EQ(s.pet.background, "#14171d");

  EXPECT_EQ(set_pet(false), json({{"ok", true}, {"pet", false}}));
  shell.pet_tick_once();
  EXPECT_FALSE(w.state().pet_visible);

  env.restart();
  EXPECT_FALSE(run_settings().PET_ENABLED);
  EXPECT_EQ(setting("pet"), json(false));
  shell.pet_tick_once();
  s = w.state();
  EXPECT_FALSE(s.pet_visible);
  EXPECT_EQ(s.pets_made, 1) << "made once, then only shown and hidden";
}

TEST_F(ShellTest, DismissHidesUntilTheUserIsBackAndSwitchingOnShowsAgain) {
  FakeWindows w;
  Shell shell(w, config());
  ASSERT_TRUE(shell.make_main_window());
  set_pet(true);
  shell.pet_tick_once();
  ASSERT_TRUE(w.state().pet_visible);

  pet_dismiss();
  shell.pet_tick_once();
  EXPECT_FALSE(w.state().pet_visible);
  shell.pet_tick_once();
  EXPECT_FALSE(w.state().pet_visible) << "dismissed stays hidden";

  shell.open_main();
  shell.pet_tick_once();
  EXPECT_TRUE(w.state().pet_visible);

  // Switched on but dismissed: switching on again brings it back.
  pet_dismiss();
  shell.pet_tick_once();
  ASSERT_FALSE(w.state().pet_visible);
  set_pet(true);
  shell.pet_tick_once();
  EXPECT_TRUE(w.state().pet_visible);
  EXPECT_EQ(w.state().pets_made, 1);
}

TEST_F(ShellTest, FocusRequestActsOnce) {
  FakeWindows w;
  Shell shell(w, config());
  ASSERT_TRUE(shell.make_main_window());
  w.user_closes_main();
  pet_request_focus();
  shell.pet_tick_once();
  EXPECT_TRUE(w.state().main_visible);
  w.user_closes_main();
  shell.pet_tick_once();
  EXPECT_FALSE(w.state().main_visible);
  EXPECT_EQ(w.state().show_main_calls, 1);
}

TEST_F(ShellTest, PetWindowThatCannotBeMadeIsRetried) {
  FakeWindows w;
  w.pet_failures = 2;
  Shell shell(w, config());
  set_pet(true);
  shell.pet_tick_once();
  shell.pet_tick_once();
  EXPECT_FALSE(w.state().pet_visible);
  EXPECT_FALSE(shell.pet_shown());
  shell.pet_tick_once();
  auto s = w.state();
  EXPECT_EQ(s.pet_attempts, 3);
  EXPECT_TRUE(s.pet_visible);
  EXPECT_TRUE(shell.pet_shown());
}

}  // namespace
}  // namespace quillory::shell
