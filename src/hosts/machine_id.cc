/*
 * Finds a text that identifies this machine, using what the operating system offers. machine_id
 * asks a test source if one is set, then the system's own identifier, and falls back to node_id,
 * which uses a network adapter's hardware address and at last the constant "node-0". Each platform
 * branch supplies os_machine_id and os_node_id, which report failure as an empty string, and that
 * is what moves the search on. The parsers first_id_file, parse_ioreg_uuid and node_id_from_mac
 * sit outside the branches and compile on every platform.
 */
#include "hosts/machine_id.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/text.h"

#if defined(_WIN32)
#include <winsock2.h>
// iphlpapi.h uses winsock2.h's types without including it.
#include <iphlpapi.h>
#include <windows.h>
#elif defined(__APPLE__)
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if_dl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
extern char** environ;
#endif

namespace ondrix {
namespace {

// Null means the operating system is asked. Atomic, so it can be set while another thread calls
// machine_id.
std::atomic<MachineIdSource> g_source{nullptr};

// A file that can't be opened reads as empty, which callers treat like an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads exactly six bytes as one big-endian number and prints it without leading zeros:
// 00:1a:2b:3c:4d:5e gives "node-1a2b3c4d5e". An all-zero address identifies no adapter and gives
// "".
std::string hex_from_bytes(const unsigned char* b) {
  unsigned long long v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | b[i];
  return v == 0 ? std::string() : strprintf("node-%llx", v);
}

#if defined(_WIN32)

std::string os_machine_id() {
  HKEY key = nullptr;
  // The 64-bit view is requested explicitly, so a 32-bit build reads the same value as a 64-bit
  // one.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t buf[256] = {};
  DWORD type = 0;
  // One character is held back from the size. Registry strings may be stored without a terminator,
  // and the zeroed buffer then still ends in one.
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  LONG rc =
      RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminator, so 1 is an empty string and 0 a failed conversion.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return trim(out);
}

std::string os_node_id() {
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into `size`, and the next round allocates that
  // much. The adapter list can grow in between, hence more than one retry.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, '\0');
    rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  for (auto* a = list; a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->PhysicalAddressLength != 6) continue;
    std::string id = hex_from_bytes(a->PhysicalAddress);
    if (!id.empty()) return id;
  }
  return {};
}

#elif defined(__APPLE__)

// Runs ioreg and returns what it printed within `limit_seconds`; a run that
// takes longer is killed and gives "".
std::string run_ioreg(double limit_seconds) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output is redirected to the pipe, and its errors are discarded so that they can't
  // mix with the text to be parsed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice", nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end. Otherwise the pipe would never report end of file, and
  // every run would last until the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {};
  }
  std::string out;
  // One deadline covers the whole run: each round waits only for the time left, so slow output in
  // small pieces can't extend it.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(limit_seconds * 1000));
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the time ran out. A negative result is a poll error, which ends the reading but
    // keeps what has arrived.
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Closed before waiting, so a child that is still writing gets an error instead of blocking on a
  // full pipe while the parent waits for it.
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  // The child is collected even after a kill, or it would stay behind as a zombie. A signal merely
  // restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return timed_out ? std::string() : out;
}

std::string os_machine_id() { return parse_ioreg_uuid(run_ioreg(5.0)); }

std::string os_node_id() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::pair<std::string, std::string> > found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_LINK) continue;
    auto* dl = reinterpret_cast<sockaddr_dl*>(a->ifa_addr);
    if (dl->sdl_alen != 6) continue;
    std::string id = hex_from_bytes(reinterpret_cast<unsigned char*>(LLADDR(dl)));
    if (!id.empty()) found.emplace_back(a->ifa_name, id);
  }
  freeifaddrs(list);
  // Sorted by interface name, so the choice doesn't depend on the order in which the system lists
  // them.
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.front().second;
}

#else

std::string os_machine_id() {
  return first_id_file({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::string os_node_id() {
  std::vector<std::filesystem::path> ifaces;
  std::error_code ec;
  // With `ec`, a directory that can't be opened gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (e.path().filename() != "lo") ifaces.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes the same adapters give the same answer on each
  // call.
  std::sort(ifaces.begin(), ifaces.end());
  for (const auto& dir : ifaces) {
    // The file ends in a newline, which must be trimmed because node_id_from_mac accepts exactly
    // 17 characters.
    std::string id = node_id_from_mac(trim(read_file(dir / "address")));
    if (!id.empty()) return id;
  }
  return {};
}

#endif

}  // namespace

void set_machine_id_source_for_testing(MachineIdSource source) { g_source = source; }

std::string first_id_file(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::string v = trim(read_file(p));
    if (!v.empty()) return v;
  }
  return {};
}

// Takes the quoted value after the equals sign: a line with "IOPlatformUUID" = "AB-1" gives AB-1.
// The search for the opening quote starts at the equals sign, so the quotes around the key aren't
// mistaken for it. Incomplete lines and empty values are passed over.
std::string parse_ioreg_uuid(std::string_view text) {
  for (const std::string& line : split_lines(text)) {
    size_t key = line.find("\"IOPlatformUUID\"");
    if (key == std::string::npos) continue;
    size_t eq = line.find('=', key);
    if (eq == std::string::npos) continue;
    size_t open = line.find('"', eq);
    if (open == std::string::npos) continue;
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos) continue;
    std::string v = line.substr(open + 1, close - open - 1);
    if (!v.empty()) return v;
  }
  return {};
}

std::string node_id_from_mac(std::string_view mac) {
  // Exactly six pairs of hexadecimal digits separated by colons.
  if (mac.size() != 17) return {};
  unsigned char b[6];
  for (int i = 0; i < 6; ++i) {
    // Pairs start at 0, 3, 6, 9, 12 and 15, with a colon after each but the last. Six pairs and
    // five colons make the 17 characters checked above.
    std::string_view part = mac.substr(static_cast<size_t>(i) * 3, 2);
    if (i < 5 && mac[static_cast<size_t>(i) * 3 + 2] != ':') return {};
    unsigned v = 0;
    for (char c : part) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return {};
    }
    b[i] = static_cast<unsigned char>(v);
  }
  return hex_from_bytes(b);
}

std::string node_id() {
  std::string id;
  try {
    id = os_node_id();
  } catch (const std::exception&) {
    id.clear();
  }
  // hex_from_bytes never produces "node-0", so this value can't be confused with a real adapter's.
  return id.empty() ? "node-0" : id;
}

// A test source's answer is returned as it is, even when empty; the fallbacks apply only to the
// system's identifier. Without a source the result is never empty, since node_id isn't.
std::string machine_id() {
  if (MachineIdSource source = g_source.load()) return source();
  std::string id;
  try {
    id = os_machine_id();
  } catch (const std::exception&) {
    id.clear();
  }
  return id.empty() ? node_id() : id;
}

}  // namespace ondrix
