// The desktop's own way to reach the assistant: an icon in the Windows
// notification area, an item in the macOS menu bar. What the icon does (open
// the page, ask before quitting while a job runs, come back after Explorer
// restarts) is written once here, against DesktopSystem, a small interface
// of our own over what the system offers (an icon with its menu, a balloon,
// a message box, an alert, the event loop). The real systems live behind
// _WIN32 (win32_system.cc) and __APPLE__ (mac_system.mm); fake_system.h is
// the one the tests drive on Linux.
//
// This folder sits beside service/ and cannot see it: what the icon needs of
// the program comes in as DesktopHooks, which app/ fills in.
//
// Only standard headers here, so that the layer also compiles with a
// Windows cross compiler and for a macOS target (the source checks).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrix {

// Menu command ids (ID_OPEN, ID_QUIT).
inline constexpr int ID_OPEN = 1;
inline constexpr int ID_QUIT = 2;

struct MenuItem {
  int id = 0;  // 0: a heading or a separator, which send no command
  std::string text;
  bool separator = false;
  bool enabled = true;
  bool is_default = false;  // shown in bold (Windows)
  std::string key;          // key equivalent with Command (macOS)
};

struct IconLook {
  std::string title;  // window name, captions
  std::string tooltip;
  std::vector<MenuItem> menu;  // the menu bar item's menu (macOS)
  std::string symbol;          // system symbol name (macOS 11 and later)
  std::string accessibility;   // the symbol's description
  std::string fallback_title;  // shown instead of a symbol
  bool packaged = false;       // use the executable's own icon (Windows)
};

// What the icon reports to its owner.
struct IconEvent {
  enum class Kind {
    kDoubleClick,     // on the notification-area icon
    kRightClick,      // right button released on it
    kTaskbarCreated,  // Explorer recreated the taskbar
    kCommand,         // a menu item of the menu-bar item (`command`)
    kReopen,          // the running app was opened again
  };
  Kind kind;
  int command = 0;
};

// The system's side. Every call comes from the thread that runs the loop
// (the icon's own thread on Windows, the main thread on macOS).
class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;
  // Puts the icon up. Throws std::runtime_error with the failure's text.
  virtual void create_icon(const IconLook& look) = 0;
  // Adds the icon again as it was created (no balloon).
  virtual void readd_icon() = 0;
  virtual void remove_icon() = 0;
  // A balloon from the icon, shown once.
  virtual void show_balloon(const std::string& title, const std::string& text) = 0;
  // Pops `menu` up at the cursor; the chosen id, 0 when dismissed.
  virtual int popup_menu(const std::vector<MenuItem>& menu) = 0;
  // A yes/no warning on top of everything; true only for yes.
  virtual bool message_box(const std::string& caption, const std::string& text) = 0;
  // Brings the app to the front and asks with two buttons; true only for
  // the first.
  virtual bool alert(const std::string& message, const std::string& informative,
                     const std::string& first, const std::string& second) = 0;
  // Runs the event loop on the calling thread and hands each event to
  // `handle`, which returns false when handling it failed (the system then
  // treats the event as unhandled). Returns when the loop ends.
  virtual void run_loop(const std::function<bool(const IconEvent&)>& handle) = 0;
};

// What the icon needs of the program.
struct DesktopHooks {
  std::string url;      // the page address, with the session token
  std::string version;  // TOOL_VERSION
  bool packaged = false;
  std::function<void(const std::string& url)> open_page;  // `_open_browser`
  std::function<bool()> busy;                             // a job is running
  std::function<void()> shutdown;                         // `_shutdown`: never returns
  std::function<void(const std::string& line)> log;       // a session-log line
  // `_TRAY_CLEANUP`: registers what the shutdown must do before the end.
  std::function<void(std::function<void()>)> add_cleanup;
};

// The notification-area icon (Windows).
class Tray {
 public:
  // REQUIRES: `sys` outlives the Tray.
  Tray(DesktopSystem& sys, DesktopHooks hooks);
  // `_win_tray`: creates the icon, shows the balloon once and runs the
  // loop; returns when the loop ends. Throws when the icon cannot be made.
  void run();
  // The window procedure's part; false when handling failed (logged).
  bool handle(const IconEvent& e);
  std::vector<MenuItem> menu() const;

 private:
  void quit();
  DesktopSystem& sys_;
  const DesktopHooks hooks_;
};

// The menu-bar item (macOS).
class MenuBar {
 public:
  MenuBar(DesktopSystem& sys, DesktopHooks hooks);
  // Builds the item and runs the loop. Throws on any failure.
  void run();
  // The delegate's methods: "打开操作界面", "退出" and reopening the app.
  bool handle(const IconEvent& e);
  IconLook look() const;

 private:
  void quit();
  DesktopSystem& sys_;
  const DesktopHooks hooks_;
};

// `_start_tray`: on Windows, runs the tray on a thread of its own and logs
// "  [托盘] 没能创建任务栏图标：%s" when it cannot be made; elsewhere nothing.
void _start_tray(const DesktopHooks& hooks);
// `_mac_menubar`: on macOS, builds the menu-bar item and runs the event loop
// on the calling (main) thread; does not return while the program runs.
// Throws when the item cannot be made, and everywhere else.
void _mac_menubar(const DesktopHooks& hooks);

// The macOS side of the translocation clean-up.
class TranslocationSystem {
 public:
  virtual ~TranslocationSystem() = default;
  // Where the translocated bundle really lies (Security's
  // SecTranslocateCreateOriginalPathForURL over CoreFoundation URLs).
  virtual std::optional<std::string> original_path(const std::string& bundle) = 0;
  virtual bool is_dir(const std::string& path) = 0;
  // /usr/bin/xattr with `args`, output discarded, at most 20 seconds.
  virtual void run_xattr(const std::vector<std::string>& args) = 0;
};
// When `exe` runs from a translocated copy ("/AppTranslocation/" in its
// path), removes the quarantine attribute from the bundle's real folder and
// returns that folder; nullopt otherwise. Never throws.
std::optional<std::string> untranslocate(const std::string& exe, TranslocationSystem& sys);
// `_mac_untranslocate`: the same for the running executable on macOS;
// nullopt on every other system.
std::optional<std::string> _mac_untranslocate();

}  // namespace ondrix
