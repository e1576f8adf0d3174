/*
 * Gives the program a visible handle while its interface lives in the browser: a taskbar icon on
 * Windows, a menu bar icon on macOS. Tray and MenuBar describe the icon and menu, then pass
 * handle() to the DesktopSystem's run_loop; what an event leads to goes out through DesktopHooks,
 * and quitting asks first while a job is busy. _start_tray and _mac_menubar supply the platform's
 * system. Apart from these, untranslocate finds where an app bundle really lies when macOS runs it
 * from a translocated path.
 */
#include "desktop/desktop.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "desktop/systems.h"

namespace ondrix {

namespace {

const char kTitle[] = "Ondrix 部署助手";

}  // namespace

// ---------------------------------------------------------------- Windows

Tray::Tray(DesktopSystem& sys, DesktopHooks hooks) : sys_(sys), hooks_(std::move(hooks)) {}

std::vector<MenuItem> Tray::menu() const {
  return {{.id = ID_OPEN, .text = "打开操作界面", .is_default = true},
          {.separator = true},
          {.id = ID_QUIT, .text = "退出"}};
}

void Tray::run() {
  IconLook look;
  look.title = kTitle;
  look.tooltip = std::string(kTitle) + " " + hooks_.version + "（运行中）";
  look.packaged = hooks_.packaged;
  sys_.create_icon(look);
  DesktopSystem* sys = &sys_;
  // add_cleanup may be empty; the other hooks are called unchecked. The cleanup holds the system's
  // pointer, not the Tray, so the system must still exist when it runs.
  if (hooks_.add_cleanup) hooks_.add_cleanup([sys] { sys->remove_icon(); });
  sys_.show_balloon(std::string(kTitle) + " 已在后台运行",
                    "操作界面在浏览器里。双击右下角的这个图标可以重新打开界面，右键可以退出程序。");
  hooks_.log("  [托盘] 图标已加到任务栏通知区");
  sys_.run_loop([this](const IconEvent& e) { return handle(e); });
}

// A std::exception from a hook or the system is logged and answered with false, so it does not
// escape into the message loop. Ignored events return true.
bool Tray::handle(const IconEvent& e) {
  try {
    switch (e.kind) {
      case IconEvent::Kind::kDoubleClick:
        hooks_.open_page(hooks_.url);
        break;
      case IconEvent::Kind::kRightClick: {
        int chosen = sys_.popup_menu(menu());
        if (chosen == ID_OPEN) hooks_.open_page(hooks_.url);
        if (chosen == ID_QUIT) quit();
        break;
      }
      case IconEvent::Kind::kTaskbarCreated:
        // Explorer restarted and took every icon with it.
        sys_.readd_icon();
        break;
      default:
        break;
    }
    return true;
  } catch (const std::exception& ex) {
    hooks_.log(std::string("  [托盘] ") + ex.what());
    return false;
  }
}

// The question appears only while a job is busy, and declining leaves everything running. The new
// thread gets its own copy of the shutdown hook and so does not depend on this Tray.
void Tray::quit() {
  if (hooks_.busy() &&
      !sys_.message_box(kTitle, "有任务正在进行，现在退出会中断它。\n确定要退出吗？")) {
    return;
  }
  hooks_.log("  [托盘] 退出");
  // The icon's thread keeps handling messages while the process ends.
  std::thread(hooks_.shutdown).detach();
}

void _start_tray(const DesktopHooks& hooks) {
#if defined(_WIN32)
  // The hooks are copied because the thread outlives this call. The icon is created and its loop
  // run on this one thread, as Windows delivers messages to the thread owning the window. A
  // failure is only logged.
  std::thread([hooks] {
    try {
      std::unique_ptr<DesktopSystem> sys = make_win32_system();
      Tray(*sys, hooks).run();
    } catch (const std::exception& e) {
      hooks.log(std::string("  [托盘] 没能创建任务栏图标：") + e.what());
    }
  }).detach();
#else
  (void)hooks;
#endif
}

// ---------------------------------------------------------------- macOS

MenuBar::MenuBar(DesktopSystem& sys, DesktopHooks hooks) : sys_(sys), hooks_(std::move(hooks)) {}

IconLook MenuBar::look() const {
  IconLook s;
  s.title = kTitle;
  s.tooltip = std::string(kTitle) + " " + hooks_.version + "（运行中）";
  s.symbol = "shippingbox";
  s.accessibility = kTitle;
  s.fallback_title = "部署助手";
  s.menu = {{.text = std::string(kTitle) + " " + hooks_.version, .enabled = false},
            {.id = ID_OPEN, .text = "打开操作界面"},
            {.separator = true},
            {.id = ID_QUIT, .text = "退出", .key = "q"}};
  return s;
}

void MenuBar::run() {
  sys_.create_icon(look());
  hooks_.log("  [菜单栏] 已创建菜单栏图标");
  sys_.run_loop([this](const IconEvent& e) { return handle(e); });
}

// Unlike Tray::handle, this lets exceptions through to run_loop.
bool MenuBar::handle(const IconEvent& e) {
  if (e.kind == IconEvent::Kind::kReopen) {
    hooks_.open_page(hooks_.url);
    return true;
  }
  if (e.kind == IconEvent::Kind::kCommand && e.command == ID_OPEN) hooks_.open_page(hooks_.url);
  if (e.kind == IconEvent::Kind::kCommand && e.command == ID_QUIT) quit();
  return true;
}

void MenuBar::quit() {
  if (hooks_.busy() && !sys_.alert("有任务正在进行，现在退出会中断它",
                                   "确定要退出 Ondrix 部署助手吗？", "退出", "取消")) {
    return;
  }
  hooks_.log("  [菜单栏] 退出");
  hooks_.shutdown();
}

// Blocks until the loop ends. macOS expects interface work on the main thread, so call it from
// there.
void _mac_menubar(const DesktopHooks& hooks) {
#if defined(__APPLE__)
  std::unique_ptr<DesktopSystem> sys = make_mac_system();
  MenuBar(*sys, hooks).run();
#else
  (void)hooks;
  throw std::runtime_error("这个系统没有菜单栏");
#endif
}

std::optional<std::string> untranslocate(const std::string& exe, TranslocationSystem& sys) {
  try {
    if (exe.find("/AppTranslocation/") == std::string::npos) return std::nullopt;
    // The first ".app/" marks the outermost bundle: ".../Outer.app/Contents/Inner.app/x" is cut to
    // ".../Outer.app".
    size_t app = exe.find(".app/");
    if (app == std::string::npos) return std::nullopt;
    const std::string bundle = exe.substr(0, app) + ".app";
    std::optional<std::string> real = sys.original_path(bundle);
    // The length test comes first because size() - 4 would wrap round on a shorter path.
    if (!real || real->size() < 4 || real->compare(real->size() - 4, 4, ".app") != 0 ||
        !sys.is_dir(*real)) {
      return std::nullopt;
    }
    // With the quarantine mark gone from the whole bundle, macOS has no reason to translocate its
    // next launch. An exception here also ends in nullopt.
    sys.run_xattr({"-dr", "com.apple.quarantine", *real});
    return real;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> _mac_untranslocate() {
#if defined(__APPLE__)
  std::optional<std::string> exe = mac_executable_path();
  if (!exe) return std::nullopt;
  std::unique_ptr<TranslocationSystem> sys = make_mac_translocation();
  return untranslocate(*exe, *sys);
#else
  return std::nullopt;
#endif
}

}  // namespace ondrix
