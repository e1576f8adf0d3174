// The notification-area icon over user32, shell32 and kernel32: a hidden
// message-only window of class "OndrixDeployTray" owns the icon, its menu
// and its message boxes. Built only for Windows; the test command compiles
// it with a Windows cross compiler.
#if defined(_WIN32)

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef NTDDI_VERSION
// Must come before windows.h, which chooses the declarations it offers by these version macros.
#define NTDDI_VERSION 0x06010000
#endif
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstddef>
#include <cwchar>
#include <stdexcept>

#include "desktop/systems.h"

namespace ondrix {

namespace {

// The values the icon's protocol is written in.
constexpr UINT WM_APP_TRAY = WM_APP + 1;
// Names the fields of the record that the shell is to read: callback message, icon and tooltip.
constexpr UINT kTrayFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
constexpr DWORD kBalloonFlags = NIIF_INFO | NIIF_NOSOUND;
// TPM_RETURNCMD makes TrackPopupMenu return the chosen id instead of sending a command message;
// TPM_BOTTOMALIGN opens the menu upwards from the cursor.
constexpr UINT kMenuFlags = TPM_RETURNCMD | TPM_BOTTOMALIGN;
constexpr UINT kAskStyle = MB_YESNO | MB_ICONWARNING | MB_TOPMOST;
// Checked while compiling, at no cost at run time: WM_APP is 32768, so the icon's message is
// 32769.
static_assert(WM_APP_TRAY == 32769 && WM_NULL == 0 && WM_LBUTTONDBLCLK == 515 &&
              WM_RBUTTONUP == 517);
static_assert(NIM_ADD == 0 && NIM_MODIFY == 1 && NIM_DELETE == 2);
static_assert(NIF_MESSAGE == 1 && NIF_ICON == 2 && NIF_TIP == 4 && NIF_INFO == 16);
// The sums are 1 + 16, 256 + 32 and 4 + 48 + 262144.
static_assert(kBalloonFlags == 17 && kMenuFlags == 288 && kAskStyle == 262196);
static_assert(MF_STRING == 0 && MF_SEPARATOR == 2048 && IDYES == 6);
// The record in its full layout, through guidItem and hBalloonIcon.
static_assert(offsetof(NOTIFYICONDATAW, hBalloonIcon) + sizeof(HICON) <= sizeof(NOTIFYICONDATAW));

const wchar_t kClassName[] = L"OndrixDeployTray";

// Converts UTF-8 in two passes: the first call only measures, the second fills the string. The
// empty string returns early because MultiByteToWideChar treats a length of 0 as an error.
std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Cuts the text to N - 1 units, so a 128-unit field keeps 127. wcsncpy writes no terminator when
// the text fills the space, hence the last line; for a shorter text it zeroes the rest, which
// clears an earlier one.
template <size_t N>
void copy_into(wchar_t (&dst)[N], const std::string& s) {
  std::wstring w = wide(s);
  std::wcsncpy(dst, w.c_str(), N - 1);
  dst[N - 1] = L'\0';
}

class Win32System : public DesktopSystem {
 public:
  void create_icon(const IconLook& look) override {
    instance_ = GetModuleHandleW(nullptr);
    // Windows assigns this number at run time, and 0 means failure; window_proc checks for that.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    HICON icon = nullptr;
    if (look.packaged) {
      wchar_t exe[MAX_PATH];
      if (GetModuleFileNameW(nullptr, exe, MAX_PATH) > 0) {
        icon = ExtractIconW(instance_, exe, 0);
        if (reinterpret_cast<UINT_PTR>(icon) <= 1) icon = nullptr;  // none, or not an executable
      }
    }
    if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION

    nid_ = NOTIFYICONDATAW{};
    nid_.cbSize = sizeof(NOTIFYICONDATAW);
    // Together with hWnd this id names the icon in later modify and delete calls.
    nid_.uID = 1;
    nid_.uFlags = kTrayFlags;
    nid_.uCallbackMessage = WM_APP_TRAY;
    nid_.hIcon = icon;
    copy_into(nid_.szTip, look.tooltip);

    WNDCLASSW wc{};
    wc.lpfnWndProc = &Win32System::window_proc;
    wc.hInstance = instance_;
    wc.lpszClassName = kClassName;
    if (!RegisterClassW(&wc)) throw std::runtime_error("RegisterClassW 失败");
    std::wstring title = wide(look.title);
    // No parent and no visible style: a top-level window that is never shown. It has to be
    // top-level, because the TaskbarCreated broadcast does not reach windows under HWND_MESSAGE.
    hwnd_ = CreateWindowExW(0, kClassName, title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                            instance_, nullptr);
    if (!hwnd_) throw std::runtime_error("CreateWindowExW 失败");
    // Messages sent during creation arrive before this pointer is set; window_proc then finds null
    // and leaves them to the default handling.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    caption_ = title;
    nid_.hWnd = hwnd_;
    if (!Shell_NotifyIconW(NIM_ADD, &nid_)) throw std::runtime_error("Shell_NotifyIconW 失败");
  }

  // Relies on nid_ still holding the window, icon and tooltip from create_icon, with its flags
  // back at kTrayFlags.
  void readd_icon() override { Shell_NotifyIconW(NIM_ADD, &nid_); }
  void remove_icon() override { Shell_NotifyIconW(NIM_DELETE, &nid_); }

  void show_balloon(const std::string& title, const std::string& text) override {
    // NIF_INFO alone, so that the modify call touches only the balloon.
    nid_.uFlags = NIF_INFO;
    copy_into(nid_.szInfoTitle, title);
    copy_into(nid_.szInfo, text);
    nid_.dwInfoFlags = kBalloonFlags;
    Shell_NotifyIconW(NIM_MODIFY, &nid_);
    // A later re-add must bring the icon back without the balloon.
    nid_.uFlags = kTrayFlags;
  }

  int popup_menu(const std::vector<MenuItem>& items) override {
    HMENU menu = CreatePopupMenu();
    if (!menu) throw std::runtime_error("CreatePopupMenu 失败");
    for (const auto& item : items) {
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      std::wstring text = wide(item.text);
      AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), static_cast<UINT_PTR>(item.id),
                  text.c_str());
      // FALSE means that the item is looked up by command id, not by position.
      if (item.is_default) SetMenuDefaultItem(menu, static_cast<UINT>(item.id), FALSE);
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without this the menu stays open when the operator clicks elsewhere.
    SetForegroundWindow(hwnd_);
    // Blocks in a message loop of its own until a choice is made, so window_proc can be entered
    // again meanwhile. Gives 0 when dismissed.
    int chosen = static_cast<int>(TrackPopupMenu(menu, kMenuFlags, pt.x, pt.y, 0, hwnd_, nullptr));
    // Microsoft's documented companion to SetForegroundWindow: the empty message forces a task
    // switch, without which the next menu may vanish at once.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    return chosen;
  }

  bool message_box(const std::string& caption, const std::string& text) override {
    std::wstring c = wide(caption), t = wide(text);
    // A failed MessageBoxW returns 0, which counts as no.
    return MessageBoxW(hwnd_, t.c_str(), c.c_str(), kAskStyle) == IDYES;
  }

  // The two button labels go unused: the box has the system's yes and no, with `message` as its
  // caption.
  bool alert(const std::string& message, const std::string& informative, const std::string&,
             const std::string&) override {
    return message_box(message, informative);
  }

  void run_loop(const std::function<bool(const IconEvent&)>& handle) override {
    // Stored for window_proc, which gets nothing but the window; until then the icon's events fall
    // to the default handling.
    handle_ = handle;
    MSG msg;
    // 0 means WM_QUIT and -1 an error; testing for > 0 ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

 private:
  // Static, since Windows calls it without an object; the object comes back out of the window's
  // user data.
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32System*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->handle_) {
      if (msg == WM_APP_TRAY) {
        bool ok = true;
        // The low word of `lp` is the mouse message. Others, such as plain moves, leave `ok` true
        // and end here with 0.
        UINT mouse = LOWORD(lp);
        if (mouse == WM_LBUTTONDBLCLK) ok = self->handle_({IconEvent::Kind::kDoubleClick});
        if (mouse == WM_RBUTTONUP) ok = self->handle_({IconEvent::Kind::kRightClick});
        if (ok) return 0;
      } else if (self->taskbar_created_ != 0 && msg == self->taskbar_created_) {
        if (self->handle_({IconEvent::Kind::kTaskbarCreated})) return 0;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HINSTANCE instance_ = nullptr;
  UINT taskbar_created_ = 0;
  HWND hwnd_ = nullptr;
  NOTIFYICONDATAW nid_{};
  std::wstring caption_;
  std::function<bool(const IconEvent&)> handle_;
};

}  // namespace

std::unique_ptr<DesktopSystem> make_win32_system() { return std::make_unique<Win32System>(); }

}  // namespace ondrix

#endif  // _WIN32
