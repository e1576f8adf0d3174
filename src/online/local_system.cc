/*
 * Gives the rest of the program one set of calls for naming the running system, opening files,
 * reading modification times and launching programs, with the preprocessor choosing a body for
 * each system. On Windows, text is held as UTF-8 and turned into UTF-16 just before a wide system
 * call, and system messages are turned back. Launching there first joins the arguments into one
 * quoted command line; elsewhere the argument array is handed over as it is. No function keeps
 * state between calls. Failed lookups come back as null, 0, nullopt or false, while a failed
 * launch throws.
 */
#include "online/local_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#ifndef _WIN32_WINNT
// Has to be set before windows.h is read, which declares its functions by it: 0x0601 is Windows 7.
// A value from the build settings wins.
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
// windows.h first: the CRT's wide functions below need its types.
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace ondrix {

namespace {

#if defined(_WIN32) || defined(__APPLE__)
// Changes A to Z only, whatever the locale, so the bytes of non-ASCII UTF-8 text pass through
// untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
#endif

#if defined(_WIN32)

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (s.empty()) return std::wstring();
  // The first call, without a buffer, only measures. The length is passed explicitly, so n counts
  // no terminating null. A failed conversion gives an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for an error code, in the system's language, without
// the line break and full stop it ends with.
std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(buf, static_cast<int>(n)) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, and the caller has to
  // release it with LocalFree.
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

#endif

}  // namespace

const char* desktop_system() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::FILE* open_file(const fs::path& p, const char* mode) {
  const std::string m = mode;
#if defined(_WIN32)
  // "N": the handle is not inherited.
  return _wfopen(p.c_str(), m == "rb" ? L"rbN" : m == "wb" ? L"wbN" : L"abN");
#else
  // Set in the open call itself: setting it afterwards would leave a moment in which another
  // thread could start a program that inherits the file.
  int flags = O_CLOEXEC;
  if (m == "rb") {
    flags |= O_RDONLY;
  } else if (m == "wb") {
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    flags |= O_WRONLY | O_CREAT | O_APPEND;
  }
  int fd = ::open(p.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    // close may overwrite errno, and the caller reads it to learn why the open failed.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
#endif
}

long long file_mtime(const fs::path& p) {
#if defined(_WIN32)
  struct _stat64 st;
  return _wstat64(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
#else
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
#endif
}

bool legacy_windows() {
#if defined(_WIN32)
  // GetVersionEx answers what the manifest claims; ntdll tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!fn) return false;
  OSVERSIONINFOW v{};
  // The system reads this size to know which form of the structure it is filling, so it is set
  // before the call.
  v.dwOSVersionInfoSize = sizeof v;
  if (fn(&v) != 0) return false;
  // 6.1 and 6.2 give true; 6.3 and 10.0 give false.
  return v.dwMajorVersion < 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion < 3);
#else
  return false;
#endif
}

std::optional<std::string> native_tool_platform() {
#if defined(_WIN32)
  // A 32-bit process on 64-bit Windows sees the real processor in the
  // first variable.
  std::string machine = env_text("PROCESSOR_ARCHITEW6432");
  if (machine.empty()) machine = env_text("PROCESSOR_ARCHITECTURE");
  machine = lower_ascii(machine);
  if (machine == "amd64" || machine == "x86_64" || machine == "x64") {
    return legacy_windows() ? "windows7-x64" : "windows-x64";
  }
  return std::nullopt;
#elif defined(__APPLE__)
  struct utsname u;
  std::string machine = uname(&u) == 0 ? lower_ascii(u.machine) : std::string();
  return machine == "arm64" || machine == "aarch64" ? "mac-arm64" : "mac-x86_64";
#else
  return std::nullopt;
#endif
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    // Length of the current run of backslashes, held back until the next character shows whether
    // they must be doubled. In a\"b c the run is 1 when the quote comes, so 2 * 1 + 1 = 3
    // backslashes are written before it.
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes are literal unless a double quote follows them.
      out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
      slashes = 0;
      out += c;
    }
    out.append(2 * slashes, '\\');  // the closing quote follows
    out += '"';
  }
  return out;
}

void start_detached(const std::vector<std::string>& args) {
#if defined(_WIN32)
  // Kept in a variable because CreateProcessW may write into the command line buffer.
  std::wstring cmd = wide(windows_command_line(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited: the program's standard streams are none.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    throw std::runtime_error(system_message(GetLastError()));
  }
  // Closing the handles does not end the program; it only gives up this process's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  // argv needs writable char pointers. They point into this copy, which must stay unchanged until
  // the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::strerror(rc));
  // Not waited for; reaped when it ends.
  std::thread([pid] {
    // The thread outlives this call, so it holds the pid by value. Without the wait, the ended
    // program would stay a zombie for as long as this process runs.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
#endif
}

}  // namespace ondrix
