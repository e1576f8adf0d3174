// The notification-area icon and the menu-bar item through the fake
// desktop: what opens the page, what quits and when it asks first, Explorer
// restarts, and the translocation clean-up's path rules.
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "desktop/fake_system.h"

namespace ondrix {
namespace {

using Kind = IconEvent::Kind;

// The program's side, recorded. Shared with the thread a quit starts.
struct Program {
  // Holds each address the open_page hook was given, repeats included, so its size counts page
  // openings.
  std::vector<std::string> opened;
  std::vector<std::string> log;
  // The hook stores the clean-up functions without running them; a test calls one by hand to play
  // the shutdown's part.
  std::vector<std::function<void()>> cleanup;
  bool busy = false;
  // Atomic because wait_shutdown polls it on the test's thread while a quit may be raising it on
  // another.
  std::atomic<int> shutdowns{0};

  // The lambdas capture `this`, so the Program must outlive every copy of the hooks, the one a
  // quit thread may still use included. The shutdown hook returns here, unlike the real one, which
  // lets a test go on after a quit.
  DesktopHooks hooks() {
    DesktopHooks h;
    h.url = "http://127.0.0.1:17880/?t=T";
    h.version = "2.2.1";
    h.open_page = [this](const std::string& url) { opened.push_back(url); };
    h.busy = [this] { return busy; };
    h.shutdown = [this] { ++shutdowns; };
    h.log = [this](const std::string& line) { log.push_back(line); };
    h.add_cleanup = [this](std::function<void()> f) { cleanup.push_back(std::move(f)); };
    return h;
  }
  // The tray quits on a thread of its own.
  bool wait_shutdown() {
    // At most 500 naps of 10 ms, about five seconds; a quit that never comes ends the wait with
    // the count at 0 and the result false.
    for (int i = 0; i < 500 && shutdowns == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one: a second shutdown counted by now makes this false as well.
    return shutdowns == 1;
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // The events are queued first because the fake loop returns as soon as its queue is empty, which
  // is what lets run() come back to the test.
  void run(std::vector<IconEvent> events) {
    for (const auto& e : events) sys.events.push_back(e);
    Tray(sys, program.hooks()).run();
  }
  FakeDesktop sys;
  Program program;
};

TEST_F(TrayTest, IconWithTooltipOneBalloonAndRemovalAtShutdown) {
  // With no events the loop ends at once, so the calls recorded below are the start-up alone.
  run({});
  EXPECT_EQ(sys.look.tooltip, "Ondrix 部署助手 2.2.1（运行中）");
  EXPECT_EQ(sys.look.title, "Ondrix 部署助手");
  // The whole list is compared, so the order counts: icon first, then the balloon, then the loop.
  // It also shows that the end of the loop does not take the icon away.
  EXPECT_EQ(sys.calls,
            (std::vector<std::string>{
                "create_icon",
                "balloon Ondrix 部署助手 已在后台运行 | "
                "操作界面在浏览器里。双击右下角的这个图标可以重新打开界面，右键可以退出程序。",
                "run_loop"}));
  EXPECT_EQ(program.log, std::vector<std::string>{"  [托盘] 图标已加到任务栏通知区"});
  // Removal is left to the one registered clean-up; running it must hide the icon.
  ASSERT_EQ(program.cleanup.size(), 1u);
  program.cleanup[0]();
  EXPECT_FALSE(sys.icon_shown);
}

TEST_F(TrayTest, DoubleClickAndMenuOpenThePage) {
  // One entry per right click: the first menu chooses to open the page, the second is dismissed
  // with 0.
  sys.menu_choices = {ID_OPEN, 0};
  run({{Kind::kDoubleClick}, {Kind::kRightClick}, {Kind::kRightClick}});
  // Two openings from three events: the double click and the first menu.
  EXPECT_EQ(program.opened, std::vector<std::string>(2, "http://127.0.0.1:17880/?t=T"));
  ASSERT_EQ(sys.menus.size(), 2u);
  const auto& m = sys.menus[0];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].id, ID_OPEN);
  EXPECT_EQ(m[0].text, "打开操作界面");
  EXPECT_TRUE(m[0].is_default);
  EXPECT_TRUE(m[1].separator);
  EXPECT_EQ(m[2].id, ID_QUIT);
  EXPECT_EQ(m[2].text, "退出");
  EXPECT_EQ(program.shutdowns, 0);
  // A dismissed menu still counts as handled, hence the third true.
  EXPECT_EQ(sys.handled, (std::vector<bool>{true, true, true}));
}

TEST_F(TrayTest, QuitWithoutJobAsksNothing) {
  sys.menu_choices = {ID_QUIT};
  run({{Kind::kRightClick}});
  // The wait comes before the log is read, because the quit does not run on this thread.
  EXPECT_TRUE(program.wait_shutdown());
  EXPECT_EQ(program.log.back(), "  [托盘] 退出");
  // rfind with position 0 matches only at the start of the string, so 0 means that the call begins
  // with "message_box".
  for (const auto& c : sys.calls) EXPECT_NE(c.rfind("message_box", 0), 0u) << c;
}

TEST_F(TrayTest, QuitWhileJobRunsAsksAndNoChangesNothing) {
  program.busy = true;
  // Two quits but a single answer: the fake gives false once its answers have run out, which
  // stands for a box closed without a choice.
  sys.menu_choices = {ID_QUIT, ID_QUIT};
  sys.answers = {false};  // "No"; the second box is closed without an answer
  run({{Kind::kRightClick}, {Kind::kRightClick}});
  int asked = 0;
  for (const auto& c : sys.calls) {
    if (c.rfind("message_box", 0) == 0) {
      ++asked;
      EXPECT_EQ(c,
                "message_box Ondrix 部署助手 | 有任务正在进行，现在退出会中断它。\n确定要退出吗？");
    }
  }
  EXPECT_EQ(asked, 2);
  // An absence cannot be polled for, so a quit started by mistake gets 50 ms to show up before the
  // count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(program.shutdowns, 0);
  EXPECT_EQ(program.log, std::vector<std::string>{"  [托盘] 图标已加到任务栏通知区"});
  EXPECT_TRUE(sys.icon_shown);

  // The same Program goes on with `busy` still true, and this time the answer is yes. The event
  // goes straight to handle(), so no second icon is created, and the count still being 0 lets
  // wait_shutdown expect exactly 1.
  sys.menu_choices = {ID_QUIT};
  sys.answers = {true};
  Tray tray(sys, program.hooks());
  EXPECT_TRUE(tray.handle({Kind::kRightClick}));
  EXPECT_TRUE(program.wait_shutdown());
}

TEST_F(TrayTest, TaskbarCreatedReaddsTheIconWithoutBalloon) {
  run({{Kind::kTaskbarCreated}});
  int balloons = 0;
  // The comparison adds 1 for each call that begins with "balloon"; the single one expected is the
  // start-up's.
  for (const auto& c : sys.calls) balloons += c.rfind("balloon", 0) == 0;
  EXPECT_EQ(balloons, 1);
  EXPECT_EQ(sys.calls.back(), "readd_icon");
}

TEST_F(TrayTest, FailuresAreLoggedAndCreationFailureEndsIt) {
  DesktopHooks h = program.hooks();
  // The exception must stop inside handle(): it comes back as false, and its text is logged behind
  // the tray's prefix.
  h.open_page = [](const std::string&) { throw std::runtime_error("浏览器打不开"); };
  Tray tray(sys, h);
  EXPECT_FALSE(tray.handle({Kind::kDoubleClick}));
  EXPECT_EQ(program.log.back(), "  [托盘] 浏览器打不开");

  FakeDesktop broken;
  broken.fail_create = "Shell_NotifyIconW 失败";
  try {
    Tray(broken, program.hooks()).run();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Shell_NotifyIconW 失败");
  }
  // The fake records the call before it throws, so a lone "create_icon" proves that neither the
  // balloon nor the loop followed.
  EXPECT_EQ(broken.calls, std::vector<std::string>{"create_icon"});
  // No icon was made, so no removal may be registered for the shutdown.
  EXPECT_TRUE(program.cleanup.empty());
}

TEST(StartTray, NothingOnThisSystem) {
  Program program;
  _start_tray(program.hooks());
  // Leaves a thread started by mistake time to write its log line before the log is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(program.log.empty());
  EXPECT_THROW(_mac_menubar(program.hooks()), std::runtime_error);
  EXPECT_EQ(_mac_untranslocate(), std::nullopt);
}

class MenuBarTest : public ::testing::Test {
 protected:
  FakeDesktop sys;
  Program program;
};

TEST_F(MenuBarTest, ItemAndItsMenu) {
  MenuBar(sys, program.hooks()).run();
  // Unlike the tray, the menu bar item announces itself with no balloon.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"create_icon", "run_loop"}));
  EXPECT_EQ(sys.look.tooltip, "Ondrix 部署助手 2.2.1（运行中）");
  EXPECT_EQ(sys.look.symbol, "shippingbox");
  EXPECT_EQ(sys.look.accessibility, "Ondrix 部署助手");
  EXPECT_EQ(sys.look.fallback_title, "部署助手");
  const auto& m = sys.look.menu;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].text, "Ondrix 部署助手 2.2.1");
  // The heading only shows the version: disabled and with id 0, it can send no command.
  EXPECT_FALSE(m[0].enabled);
  EXPECT_EQ(m[0].id, 0);
  EXPECT_EQ(m[1].text, "打开操作界面");
  EXPECT_EQ(m[1].id, ID_OPEN);
  EXPECT_EQ(m[1].key, "");
  EXPECT_TRUE(m[2].separator);
  EXPECT_EQ(m[3].text, "退出");
  EXPECT_EQ(m[3].key, "q");
  EXPECT_EQ(program.log, std::vector<std::string>{"  [菜单栏] 已创建菜单栏图标"});
}

TEST_F(MenuBarTest, OpenAndReopenOpenThePage) {
  // kReopen carries no command, yet it must open the page just as ID_OPEN does.
  sys.events = {{Kind::kCommand, ID_OPEN}, {Kind::kReopen}};
  MenuBar(sys, program.hooks()).run();
  EXPECT_EQ(program.opened.size(), 2u);
  EXPECT_EQ(sys.handled, (std::vector<bool>{true, true}));  // reopen answers yes
}

TEST_F(MenuBarTest, QuitAsksWhileJobRunsCancelChangesNothing) {
  MenuBar bar(sys, program.hooks());
  program.busy = true;
  sys.answers = {false};
  // handle() is called without run(), so the log holds only what quitting writes, and nothing
  // after a cancel.
  bar.handle({Kind::kCommand, ID_QUIT});
  EXPECT_EQ(
      sys.calls.back(),
      "alert 有任务正在进行，现在退出会中断它 | 确定要退出 Ondrix 部署助手吗？ | 退出 | 取消");
  EXPECT_EQ(program.shutdowns, 0);
  EXPECT_TRUE(program.log.empty());

  sys.answers = {true};
  bar.handle({Kind::kCommand, ID_QUIT});
  EXPECT_EQ(program.shutdowns, 1);  // on the calling (main) thread
  // The answers are used up, so an alert would now be refused and the count would stay at 1;
  // reaching 2 shows that nothing was asked.
  program.busy = false;
  bar.handle({Kind::kCommand, ID_QUIT});
  EXPECT_EQ(program.shutdowns, 2);
  EXPECT_EQ(program.log, (std::vector<std::string>{"  [菜单栏] 退出", "  [菜单栏] 退出"}));
}

TEST(Untranslocate, OnlyTranslocatedBundlesWithARealFolder) {
  const std::string exe =
      "/private/var/folders/ab/T/AppTranslocation/1F2E/d/Ondrix部署助手.app/Contents/MacOS/"
      "ondrix-deploy";
  const std::string real = "/Users/op/Downloads/Ondrix部署助手.app";
  {
    FakeTranslocation sys;
    sys.original = real;
    // A path without "/AppTranslocation/" is turned down before the system is asked anything,
    // hence the empty call list.
    EXPECT_EQ(untranslocate("/Applications/Ondrix部署助手.app/Contents/MacOS/ondrix-deploy", sys),
              std::nullopt);
    EXPECT_TRUE(sys.calls.empty());
    // The executable's path is cut back to the bundle, without "/Contents/MacOS/ondrix-deploy";
    // the real folder is then looked up and checked before xattr touches it.
    EXPECT_EQ(untranslocate(exe, sys), real);
    EXPECT_EQ(
        sys.calls,
        (std::vector<std::string>{
            "original_path /private/var/folders/ab/T/AppTranslocation/1F2E/d/Ondrix部署助手.app",
            "is_dir " + real, "xattr -dr com.apple.quarantine " + real}));
  }
  // Three ways to be refused: no original path, a path without the .app ending, and a bundle path
  // that is no folder. None may reach xattr.
  struct Case {
    std::optional<std::string> original;
    bool dir;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"/Users/op/Downloads/x", true}, Case{real, false}}) {
    FakeTranslocation sys;
    sys.original = c.original;
    sys.dir_exists = c.dir;
    EXPECT_EQ(untranslocate(exe, sys), std::nullopt);
    for (const auto& call : sys.calls) EXPECT_NE(call.rfind("xattr", 0), 0u) << call;
  }
}

}  // namespace
}  // namespace ondrix
