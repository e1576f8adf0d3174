#include "app/startup.h"

// httplib.h first: on Windows it brings winsock2.h, which must come before
// windows.h.
#include <httplib.h>
#include <libssh/libssh.h>
#include <openssl/rand.h>
#ifdef _WIN32
#include <windows.h>
// windows.h first: the CRT's low-level I/O needs its types.
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "desktop/desktop.h"
#include "hosts/store.h"
#include "online/local_system.h"
#include "remote/idle_connections.h"
#include "service/api.h"
#include "service/browser.h"
#include "service/job.h"
#include "service/local_server.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

// An orderly end of start-up with a message for the operator.
struct Fatal {
  std::string message;
};

long long own_pid() {
#ifdef _WIN32
  return static_cast<long long>(GetCurrentProcessId());
#else
  return static_cast<long long>(getpid());
#endif
}

void say(const std::string& msg) {
  std::string line = msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Deletes CONF_DIR/instance.json when it names this process, so that an
// older instance that ends late never removes a newer one's record. Errors
// are ignored.
void remove_own_instance_record() {
  try {
    fs::path p = dirs().conf_dir / "instance.json";
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json rec = parse_json_bounded(text.str());
    if (rec.at("pid").get<long long>() == own_pid()) fs::remove(p);
  } catch (...) {
    // Another instance's record, or none: leave it.
  }
}

[[noreturn]] void fatal(const std::string& msg) {
  // A stop after the record was written must not leave it naming a process
  // that no longer serves.
  remove_own_instance_record();
  LOG().write("致命错误：" + msg);
  say(msg);
  std::fflush(stderr);
  _exit(1);
}

// A packaged build started without a console has no standard streams;
// point them at the null device so that console lines are dropped quietly.
void ensure_std_streams() {
#ifdef _WIN32
  // A GUI program's streams lead nowhere: no handle behind them.
  if (_get_osfhandle(_fileno(stdout)) < 0) (void)std::freopen("NUL", "w", stdout);
  if (_get_osfhandle(_fileno(stderr)) < 0) (void)std::freopen("NUL", "w", stderr);
  // The console lines are UTF-8 (Chinese); a console left at the system's
  // code page would show them garbled.
  SetConsoleOutputCP(CP_UTF8);
#else
  for (int fd : {1, 2}) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
#endif
}

struct Options {
  bool no_browser = false;
  int port = 0;  // 0: the default ports
};

Options read_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool port_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-browser") o.no_browser = true;
    if (args[i] == "--port" && !port_seen) {
      port_seen = true;
      if (i + 1 >= args.size()) throw std::invalid_argument("--port needs a value");
      auto v = parse_int(args[i + 1]);
      // A value that is not a whole number, and 0, leave the default ports.
      if (v && *v != 0) {
        o.port = *v < -1 || *v > 65535 ? -1 : static_cast<int>(*v);
      }
    }
  }
  return o;
}

fs::path executable_path() {
#if defined(_WIN32)
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      throw std::runtime_error("cannot locate the executable: " +
                               std::system_category().message(static_cast<int>(GetLastError())));
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // cut short: a longer path
  }
  fs::path p(buf);
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    throw std::runtime_error("cannot locate the executable");
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  fs::path p(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot locate the executable: " + ec.message());
#endif
  return fs::weakly_canonical(p);
}

Dirs settle_dirs() {
  Dirs d;
  d.conf_dir = default_conf_dir();
  fs::path exe_dir = executable_path().parent_path();
  d.app_dir = exe_dir;
  d.script_dir = exe_dir;
  // Straight from the build folder the page lies beside the executable;
  // after `cmake --install` it lies under <prefix>/share/ondrix-deploy.
  std::error_code ec;
  if (fs::exists(exe_dir / "web" / "index.html", ec)) {
    d.res_dir = exe_dir;
  } else {
    d.res_dir = exe_dir.parent_path() / "share" / "ondrix-deploy";
  }
  d.frozen = false;
  return d;
}

void write_instance(const fs::path& conf_dir, int port, const std::string& token) {
  Json rec = Json::object();
  rec["port"] = port;
  rec["token"] = token;
  rec["pid"] = own_pid();
  std::string line = dump_json(rec);
  fs::path p = conf_dir / "instance.json";
#ifdef _WIN32
  // No modes to narrow: the folder under the profile is the operator's
  // alone by the rights it inherits.
  std::FILE* f = open_file(p, "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), "open " + utf8_path(p));
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    throw std::system_error(errno, std::generic_category(), "write " + utf8_path(p));
  }
#else
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + p.string());
  // An older record may have a wider mode; narrow it before the token is in.
  (void)::fchmod(fd, 0600);
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    throw std::system_error(err, std::generic_category(), "write " + p.string());
  }
  ::chmod(p.c_str(), 0600);  // also when the file existed with a wider mode; failure ignored
#endif
}

// `n` random bytes as lower-case hex.
std::string random_hex(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no secure random source");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

App* g_app = nullptr;

// `_TRAY_CLEANUP`: what the shutdown does before the process ends (the
// desktop icon's removal). Filled by the icon's thread.
Mutex g_cleanup_mu;
std::vector<std::function<void()>> g_cleanup GUARDED_BY(g_cleanup_mu);

void add_cleanup(std::function<void()> f) {
  MutexLock lock(g_cleanup_mu);
  g_cleanup.push_back(std::move(f));
}

void run_cleanup() {
  std::vector<std::function<void()>> todo;
  {
    MutexLock lock(g_cleanup_mu);
    todo.swap(g_cleanup);
  }
  for (auto& f : todo) {
    try {
      f();
    } catch (...) {
      // The process ends anyway.
    }
  }
}

DesktopHooks desktop_hooks(App& app, const std::string& url) {
  DesktopHooks h;
  h.url = url;
  h.version = TOOL_VERSION;
  h.packaged = dirs().frozen;
  h.open_page = [](const std::string& u) { open_browser(u); };
  h.busy = [&app] { return app.busy().has_value(); };
  h.shutdown = [] { shutdown_process(); };
  h.log = [](const std::string& line) { LOG().write(line); };
  h.add_cleanup = add_cleanup;
  return h;
}
std::atomic<LocalServer*> g_server{nullptr};
// Set just before serving begins; until then an interrupt fails the start.
std::atomic<bool> g_serving{false};

std::string start_failure_message() {
  auto p = LOG().path();
  return "程序启动失败，详见日志：" + utf8_path(p ? *p : dirs().conf_dir / "logs");
}

// An interrupt during start-up fails the start with `why` in the log;
// while serving it ends serving.
void interrupted(const std::string& why) {
  if (!g_serving.load()) {
    LOG().write(why);
    fatal(start_failure_message());
  }
  // Serving may be a moment away from listening, and a stop before that
  // would be lost.
  LocalServer* server = g_server.load();
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->stop();
}

#ifdef _WIN32
// The console's Ctrl-C and Ctrl-Break, its closing, and the end of the
// session. The system calls this on a thread of its own, so it may do
// what any thread does.
BOOL WINAPI console_event(DWORD event) {
  const bool ctrl_c = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  interrupted(ctrl_c ? std::string("启动失败：启动时被中断（Ctrl-C）")
                     : strprintf("启动失败：启动时收到结束信号（%lu）", event));
  if (ctrl_c) return TRUE;
  // The system ends the process as soon as this returns; the main thread's
  // orderly shutdown (instance.json removed) ends it first.
  for (;;) Sleep(1000);
}
#endif

// Ctrl-C, SIGTERM (the system or a user ending the program) and SIGHUP
// (the console closed) during start-up end it as a failed start; while
// serving they end serving, and the main thread then shuts down in order,
// removing instance.json. The signals are blocked everywhere and taken by
// this thread, so no handler has to be async-signal-safe. On Windows the
// console's events stand for them.
void start_interrupt_thread() {
#ifdef _WIN32
  SetConsoleCtrlHandler(console_event, TRUE);
#else
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    interrupted(sig == SIGINT ? std::string("启动失败：启动时被中断（Ctrl-C）")
                              : strprintf("启动失败：启动时收到结束信号（%d）", sig));
  }).detach();
#endif
}

int run_main(int argc, char** argv, JobTable kinds) {
  // Before anything else: a macOS app started from its download folder runs
  // from a translocated copy; freeing the real bundle lets the next start
  // run in place.
  (void)_mac_untranslocate();
  // The configuration folder, the log, the uploads and every other file
  // this program creates are the operator's alone: the log names every
  // server, account and remote command.
  // (On Windows the rights the profile's folders pass on do the same.)
#ifndef _WIN32
  ::umask(077);
#endif
  ensure_std_streams();
#ifdef SIGPIPE
  // A peer that hangs up mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Options opts = read_options(argc, argv);
  set_dirs(settle_dirs());
  start_interrupt_thread();
  const fs::path conf_dir = dirs().conf_dir;
  fs::create_directories(conf_dir);

  if (auto running = existing_instance(conf_dir)) {
    say("Ondrix 部署助手已在运行：" + *running);
    if (!opts.no_browser) open_browser(*running);
    return 0;
  }

  LOG().open();

  if (ssh_init() < 0) {
    LOG().write("  [SSH] ssh_init 失败");
    fatal("程序文件不完整（缺少 SSH 组件：ssh_init 失败）。请重新下载 Ondrix 部署助手。");
  }
  ssh_set_log_level(SSH_LOG_NOLOG);

  cleanup_uploads(conf_dir);

  static App app(std::make_unique<Store>(conf_dir), std::move(kinds));
  g_app = &app;
  app.shutdown = [] { shutdown_process(); };

  static LocalServer server;
  g_server = &server;
  install_api(server, app);
  std::vector<int> ports =
      opts.port != 0 ? std::vector<int>{opts.port}
                     : std::vector<int>{PREFERRED_PORT, PREFERRED_PORT + 1, PREFERRED_PORT + 2, 0};
  int bound = -1;
  for (int p : ports) {
    if (p < 0) continue;
    bound = server.bind_local(p);
    if (bound > 0) break;
  }
  if (bound <= 0) fatal("无法启动本机服务（端口都被占用了）");

  app.port.store(bound);
  std::string url = strprintf("http://127.0.0.1:%d/?t=%s", bound, app.token().c_str());
  write_instance(conf_dir, bound, app.token());
  LOG().write(strprintf("网页地址：http://127.0.0.1:%d/", bound));
  say(strprintf("Ondrix 部署助手 %s 已启动：%s", TOOL_VERSION, url.c_str()));
  if (!opts.no_browser) {
    say("（浏览器没自动打开的话，把上面的地址复制到浏览器；关闭浏览器 10 分钟后程序自动退出）");
  }

  std::thread([] { watchdog(*g_app); }).detach();
  if (!opts.no_browser) {
    std::thread([url] {
      sleep_seconds(0.5);
      open_browser(url);
    }).detach();
  }
  const DesktopHooks hooks = desktop_hooks(app, url);
  _start_tray(hooks);  // the notification-area icon; nothing unless Windows
  LOG().write("开始处理网页请求");
  g_serving.store(true);
#if defined(__APPLE__)
  // AppKit owns the main thread; the server runs beside it.
  std::thread([] {
    g_server.load()->listen_after_bind();
    shutdown_process();
  }).detach();
  try {
    _mac_menubar(hooks);
  } catch (const std::exception& e) {
    LOG().write(std::string("  [菜单栏] 没能创建菜单栏图标：") + e.what());
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#else
  server.listen_after_bind();
  shutdown_process();
#endif
}

}  // namespace

std::optional<std::string> existing_instance(const fs::path& conf_dir) {
  try {
    std::ifstream in(conf_dir / "instance.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    Json rec = parse_json_bounded(text.str());
    int port = rec.at("port").get<int>();
    std::string token = rec.at("token").get<std::string>();
    // Whatever holds the recorded port now may be another program (another
    // user's, even): it gets a fresh challenge and never the token, and only
    // the instance that owns the token can answer with the right proof.
    std::string challenge = random_hex(32);
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(2, 0);
    cli.set_write_timeout(2, 0);
    auto res = cli.Get("/api/ping?challenge=" + challenge);
    if (!res || res->status != 200) return std::nullopt;
    Json reply = parse_json_bounded(res->body);
    if (!reply.is_object() || reply.value("app", Json()) != "ondrix-deploy") return std::nullopt;
    Json proof = reply.value("proof", Json());
    if (!proof.is_string() ||
        !token_equal(proof.get<std::string>(), ping_proof(token, challenge))) {
      return std::nullopt;
    }
    return strprintf("http://127.0.0.1:%d/?t=%s", port, token.c_str());
  } catch (...) {
    return std::nullopt;
  }
}

void cleanup_uploads(const fs::path& conf_dir) {
  try {
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(7 * 24);
    for (const auto& entry : fs::directory_iterator(conf_dir / "uploads")) {
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(entry.path(), ec);  // links not followed
      if (ec) return;
      if (!fs::is_regular_file(st)) continue;
      const fs::file_time_type mtime = fs::last_write_time(entry.path(), ec);
      if (ec) return;
      if (mtime >= cutoff) continue;
      fs::remove(entry.path());
    }
  } catch (...) {
    // A missing folder, or the first file that cannot be read or removed.
  }
}

void watchdog(App& app) {
  while (true) {
    sleep_seconds(5);
    const double scale = time_scale();
    if (auto job = app.current(); job && !job->done()) {
      double idle = (mono_now() - job->last_poll()) * scale;
      if ((job->kind() == "follow_logs" && idle > 30) || (job->has_question() && idle > 600)) {
        LOG().write(strprintf("  [自动停止] 任务 %s 已 %d 秒无人查看", job->kind().c_str(),
                              static_cast<int>(idle)));
        job->cancel();
      }
    }
    // A connection kept after a job goes once it has been idle a minute.
    IdleConnections::instance().expire(mono_now());
    if (!app.busy() && (mono_now() - app.last_beat()) * scale > 600) shutdown_process();
  }
}

void shutdown_process() {
  sleep_seconds(0.3);  // lets a reply just written reach the page
  run_cleanup();
  IdleConnections::instance().drop_all();
  LOG().write("===== 退出 =====");
  remove_own_instance_record();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

int entry(int argc, char** argv, JobTable kinds) {
  try {
    return run_main(argc, argv, std::move(kinds));
  } catch (const std::exception& e) {
    LOG().write(std::string("启动失败：") + failure_kind(e) + ": " + e.what());
  } catch (...) {
    LOG().write("启动失败：未知的异常");
  }
  fatal(start_failure_message());
}

}  // namespace ondrix
