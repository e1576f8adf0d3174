/*
 * Starts the program under test as a child process and talks to it over plain loopback sockets.
 * The constructor spawns it with its console sent to a file, and the waiting methods poll that
 * file and the child's state until a deadline on the monotonic clock. Port, token and URL stay
 * unset until wait_started() has found them in the console. Every check for the child's end goes
 * through running(), which reaps it and keeps its exit code for later calls.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/regex.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ondrix::testing {

namespace {
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ondrix-svc-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A missing or unreadable file gives an empty string, not an error, so callers can poll a file
// that does not exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ServiceProcess::ServiceProcess(const fs::path& home, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& exe) {
  // Filled in order of rising priority: the inherited environment, then the home folder, then
  // `env`, which can therefore override both. The map keeps one entry per name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["ONDRIX_DEPLOY_HOME"] = home.string();
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete, since a growing vector would move its
  // strings. Both must live until posix_spawn returns.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The process id in the name is the test's own, so the counter is what keeps apart the consoles
  // of several children started beside the same folder.
  static int counter = 0;
  console_path_ = home.parent_path() / ("console-" + std::to_string(getpid()) + "-" +
                                        std::to_string(++counter) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Must follow the opening of descriptor 1. Sharing one open file gives both streams a common
  // position, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

// SIGKILL alone would leave a zombie; wait_exit() reaps the child.
ServiceProcess::~ServiceProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(5);
  }
}

std::string ServiceProcess::console() const { return read_file(console_path_); }

std::optional<std::string> ServiceProcess::wait_line(const std::string& text, double timeout) {
  double end = now() + timeout;
  while (true) {
    std::istringstream in(console());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return line;
    }
    // Checked after the search, so even a timeout of 0 looks at the console once.
    if (now() > end) return std::nullopt;
    if (!running()) {
      // One last look: the line may have been written just before the exit.
      std::istringstream again(console());
      while (std::getline(again, line)) {
        if (line.find(text) != std::string::npos) return line;
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ServiceProcess::wait_started(double timeout) {
  auto line = wait_line("已启动：", timeout);
  if (!line) return false;
  static const Regex re("(http://127\\.0\\.0\\.1:(\\d+)/\\?t=([A-Za-z0-9_-]+))");
  auto m = re.search(*line);
  if (!m) return false;
  // The groups are nested: 1 is the whole URL, 2 the port, 3 the token. A line with
  // ":8123/?t=ab_9" gives port 8123 and token "ab_9".
  url_ = m->group(1);
  port_ = std::stoi(m->group(2));
  token_ = m->group(3);
  return true;
}

// waitpid reports a child's end only once, so the result is stored and answers later calls. Death
// by a signal is stored as its negative number, so SIGKILL gives -9.
bool ServiceProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return r == 0;
}

std::optional<int> ServiceProcess::wait_exit(double timeout) {
  double end = now() + timeout;
  while (running()) {
    if (now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

void ServiceProcess::kill(int sig) {
  // Asking running() first keeps the signal from a child already reaped, whose process id the
  // system may have given to another process.
  if (running()) ::kill(pid_, sig);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(int port) {
  // Close-on-exec keeps children spawned later from inheriting the socket, which would hold the
  // connection open after close().
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

std::string raw_exchange(int port, const std::string& bytes, double timeout, bool* closed,
                         bool half_close) {
  if (closed) *closed = false;
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed send does not end the exchange: a server that refuses early may already have
    // answered, and that answer is still read below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  std::string got;
  double end = now() + timeout;
  while (true) {
    // Computed afresh each round, so the timeout bounds the whole reading and not each single
    // wait.
    int wait_ms = static_cast<int>((end - now()) * 1000);
    if (wait_ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// Listens but never accepts: clients can connect through the backlog but get no answer. Any
// failure to bind or listen leaves fd_ at -1, which ok() reports.
PortHolder::PortHolder(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier test that linger in TIME_WAIT on the port do
  // not hold it; only a listening socket does.
  int yes = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace ondrix::testing
