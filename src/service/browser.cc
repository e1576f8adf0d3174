#include "service/browser.h"

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
// windows.h first: these need its types.
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>
#include <stdexcept>

#include "core/paths.h"
#include "online/local_system.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;
#endif

namespace ondrix {

void open_browser_with(BrowserPlatform& p, const std::string& url) {
  try {
    if (p.legacy_windows()) {
      static const std::pair<const char*, const char*> kCandidates[] = {
          {"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
          {"ProgramFiles(x86)", "Google\\Chrome\\Application\\chrome.exe"},
          {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"},
          {"ProgramFiles", "Mozilla Firefox\\firefox.exe"},
          {"ProgramFiles(x86)", "Mozilla Firefox\\firefox.exe"},
      };
      for (const auto& [var, rel] : kCandidates) {
        auto base = p.env(var);
        if (!base || base->empty()) continue;
        std::string exe = *base + "\\" + rel;
        if (!p.file_exists(exe)) continue;
        if (p.start_process(exe, url)) return;
      }
    }
    if (p.open_default(url)) return;
    if (p.shell_execute(url)) return;
    if (p.can_show_message()) p.show_message("请把下面的地址复制到浏览器打开：\n\n" + url);
  } catch (...) {
    // Opening the browser is a convenience; the console line shows the address.
  }
}

namespace {

#ifdef _WIN32

// UTF-8 and UTF-16 by way of the path conversions, which are exact.
std::wstring wide(const std::string& s) { return path_from_utf8(s).native(); }

// Where the shell hands the address to the browser the operator chose.
bool shell_open(const wchar_t* verb, const std::string& url) {
  // The shell may hand over through COM; this thread may not have it yet.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE r = ShellExecuteW(nullptr, verb, wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean it started.
  return reinterpret_cast<INT_PTR>(r) > 32;
}

class WindowsPlatform : public BrowserPlatform {
 public:
  bool legacy_windows() override { return ondrix::legacy_windows(); }
  std::optional<std::string> env(const std::string& name) override {
    // The wide environment: a folder under a Chinese user name survives.
    const wchar_t* v = _wgetenv(wide(name).c_str());
    return v ? std::optional<std::string>(utf8_path(std::filesystem::path(v))) : std::nullopt;
  }
  bool file_exists(const std::string& path) override {
    DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }
  bool start_process(const std::string& exe, const std::string& url) override {
    try {
      start_detached({exe, url});
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  bool open_default(const std::string& url) override { return shell_open(L"open", url); }
  // The default verb, whatever the handler registered.
  bool shell_execute(const std::string& url) override { return shell_open(nullptr, url); }
  // Without a console (a packaged build) the address is shown nowhere else.
  bool can_show_message() override { return dirs().frozen; }
  void show_message(const std::string& text) override {
    MessageBoxW(nullptr, wide(text).c_str(), L"Ondrix 部署助手",
                MB_OK | MB_ICONINFORMATION | MB_TOPMOST);
  }
};

#else

// Starts a program in a session of its own (a Ctrl-C on the console does
// not reach it), with the signal mask cleared and its output discarded.
std::optional<pid_t> spawn_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Collects the exit status of a child that may run for a long time.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the program ends.
  }
}

// Runs an opener and judges it by its exit status. Some openers run the
// browser itself in the foreground and return only when it closes; one that
// is still running after a few seconds has opened the page, and nobody waits
// for it (a second start that hands over must end at once).
bool run_opener(const std::vector<std::string>& argv) {
  auto pid = spawn_quietly(argv);
  if (!pid) return false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    pid_t got = waitpid(*pid, &status, WNOHANG);
    if (got == *pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap_later(*pid);
  return true;
}

class PosixPlatform : public BrowserPlatform {
 public:
  bool legacy_windows() override { return false; }
  std::optional<std::string> env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  bool file_exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // A browser started directly runs until the operator closes it.
  bool start_process(const std::string& exe, const std::string& url) override {
    auto pid = spawn_quietly({exe, url});
    if (pid) reap_later(*pid);
    return pid.has_value();
  }
  bool open_default(const std::string& url) override {
#ifdef __APPLE__
    return run_opener({"open", url});
#else
    return run_opener({"xdg-open", url});
#endif
  }
  bool shell_execute(const std::string&) override { return false; }
  bool can_show_message() override { return false; }
  void show_message(const std::string&) override {}
};

#endif

}  // namespace

void open_browser(const std::string& url) {
#ifdef _WIN32
  WindowsPlatform p;
#else
  PosixPlatform p;
#endif
  open_browser_with(p, url);
}

}  // namespace ondrix
