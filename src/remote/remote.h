// One SSH connection to one registered server: host-key pinning, login by
// password, keyboard-interactive or private key, reconnection, commands as
// the login user or through sudo, file transfer with resume and HTTP
// requests to a product from inside the server. A server with jump hosts
// (HostRecord::jump) is reached through them (remote/jump.h), each hop
// pinned and logged into like the server; everything else is unchanged.
//
// Errors: every public member throws only DeployError (HostKeyError for a
// refused host key), ConnectionError (the link broke while a command or
// transfer ran), UserAbort (a question of the connection was cancelled) and
// JobCancelled (the stop button).
//
// Thread-safety: a Remote belongs to the one job thread that opened it and is
// never shared. Output and questions go through core/output.h, so they reach
// the calling thread's job.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "remote/host_record.h"

struct sftp_session_struct;
struct sftp_file_struct;

namespace ondrix {

class RemoteReader;
class WaitHook;
struct SshLogin;
struct AuthRejected;
class DeployError;

// The bash line put in front of every script: C locale, system directories
// on PATH for non-root logins.
extern const char* const PRELUDE;
// The sudo prompt marker of pseudo-terminal mode.
extern const char* const SUDO_PROMPT;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

struct RunRawOptions {
  // A secret (the sudo password): what the page and the session log show of
  // the command's output hides it (core/output.h hide_secret); the output
  // itself is returned unchanged.
  std::optional<std::string> stdin_text;
  bool pty = false;
  int timeout = 600;  // seconds; 0 means none
  // Each non-blank stdout line as it arrives, unchanged but for the prompt
  // marker; a caller that shows it does so through logline or another
  // output function.
  std::function<void(const std::string&)> on_line;
  std::optional<std::string> wait_for;  // prompt that releases stdin
  bool cancellable = false;
  // Off for a command whose output is a secret (a credentials file read with
  // sudo): the session log then gets its exit code only. The masking knows
  // assignments like PASSWORD=, not every form a file may hold.
  bool log_output = true;
  // Seconds (as the test clock counts them) without any output after which
  // the link counts as lost: ConnectionError. For a command that prints
  // something at least that often; 0 means no such limit. A link that went
  // silent without closing is noticed only this way.
  double idle_timeout = 0;
  // Off for a command that runs for hours and is read through on_line only:
  // its output is not kept (RunResult.out stays empty).
  bool keep_output = true;
};

struct RunOptions {
  bool sudo = false;
  int timeout = 600;  // seconds; 0 means none
  bool check = false;
  std::function<void(const std::string&)> on_line;
  std::string what;  // names the operation in a check failure; "" = "服务器命令"
  bool cancellable = false;
  bool log_output = true;   // see RunRawOptions
  double idle_timeout = 0;  // see RunRawOptions
  bool keep_output = true;  // see RunRawOptions
};

struct HttpResponse {
  int status = 0;  // 0: no answer
  std::string body;
};

// `_parse_http`: status and body of a raw HTTP answer.
HttpResponse parse_http(const std::string& data);
// `_find_key`: the first non-empty `key` member (text or number, as text) in
// a depth-first walk of objects and lists.
std::optional<std::string> find_key(const Json& j, const std::string& key);
// The health record inside an /api/health answer: the object itself when it
// holds `status`, else its `data` object when that holds `status`.
std::optional<Json> health_record(const Json& answer);
// The health record of an answer's body; nullopt for a body that is not
// JSON, nests too deep, or holds no status.
std::optional<Json> health_from_body(const std::string& body);
// The cut-down command text written to the session log (600 characters).
std::string log_command_text(const std::string& cmd);

class Remote {
 public:
  // Connects with the working copies `cfg` and `secrets`. The Remote saves
  // nothing: connecting may pin a host key into cfg() and learn a password
  // or sudo password into secrets(), and secrets_dirty() then says so; the
  // owner of the stored record saves them.
  Remote(std::string alias, HostRecord cfg, HostSecrets secrets);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Connects (up to three tries when the password is rejected and
  // `interactive`), then learns whether the login is root.
  Remote& connect(bool interactive = true);
  // Replaces a dead transport, up to ten attempts; throws ReconnectFailed
  // "与服务器的连接断开且无法恢复" after the last.
  void reconnect();
  void close();

  const std::string& alias() const { return alias_; }
  std::string host() const;
  std::string user() const;
  int port() const;
  // "user@host", or "alias（user@host）" when the alias says something more.
  std::string label() const;
  bool is_root() const { return is_root_; }
  const std::optional<std::string>& sudo_mode() const { return sudo_mode_; }
  bool no_forward() const { return no_forward_; }
  const HostRecord& cfg() const { return cfg_; }
  const HostSecrets& secrets() const { return secrets_; }
  bool secrets_dirty() const { return secrets_dirty_; }
  void set_secrets_dirty(bool v) { secrets_dirty_ = v; }
  // Whether a transport exists and is authenticated and alive.
  bool connected() const;
  // Each jump host logged in from now on is an ok event (the connection
  // test says which hops work).
  void set_report_hops(bool v) { report_hops_ = v; }
  // Requests so far that waited for the server's answer, counted as round
  // trips (requests sent together count once), logins included: what a
  // slow link makes slow, and what tests hold down.
  long round_trips() const;
  // The same, over every connection of this process (tests; any thread).
  static long all_round_trips();

  RunResult run_raw(const std::string& cmd, const RunRawOptions& opts = {});
  RunResult run(const std::string& script, const RunOptions& opts = {});
  void _ensure_sudo();

  // Remote files (SFTP as the login user; sudo reads go through run).
  std::string home();
  void mkdirs(const std::string& path);
  // nullopt when the file is missing or unreadable. `log_output` false keeps
  // a sudo read's content out of the session log (see RunRawOptions).
  std::optional<std::string> read_file(const std::string& path, bool sudo = false,
                                       bool log_output = true);
  void write_file(const std::string& path, const std::string& text, int mode = 0644);
  // A file for the login user's eyes only (credentials handed to a server
  // script): created with mode 0600 and set to 0600 before any content is
  // written. Throws DeployError whose message is the server's own
  // ("Permission denied"), for the caller to word; ConnectionError as usual.
  void write_private_file(const std::string& path, const std::string& text);
  // Opens a server file over SFTP (as the login user) for reads at any
  // offset, so that a large file such as a jar can be read in place. nullptr
  // when it does not exist or the login user may not read it.
  std::unique_ptr<RemoteReader> open_reader(const std::string& path);
  // path -> lower-case hex digest; nullopt when the server has no tool.
  // With a progress label, files of kHashProgressFrom bytes or more report
  // how far the server has read them (a Progress, which also answers a stop
  // request) when they add up to at least that much.
  std::optional<std::map<std::string, std::string>> remote_sha256(
      const std::vector<std::string>& paths, bool sudo = false,
      const std::string& progress_label = "");
  static constexpr long long kHashProgressFrom = 52428800;  // 50 MiB
  // The digests in the output of the server's sha256.sh (run alone or as
  // part of a larger command); nullopt when the server has no tool.
  static std::optional<std::map<std::string, std::string>> sha256_digests(
      const std::string& script_output);
  // Resumable upload through "<remote>.part", over several channels at once
  // where the server's dd can write at byte offsets (parallel_upload.h),
  // else over SFTP; fails with DeployError. With `read_back`, returns the
  // SHA-256 of the file as the server read it back from its disk as it was
  // written (before moving it into place), so that a caller checking the
  // upload need not read it again; nullopt otherwise, when the server had
  // no tool for it, or when the upload went over SFTP.
  std::optional<std::string> upload(const std::string& local, const std::string& remote,
                                    const std::string& label, bool read_back = false);
  // A plain SFTP put for small files, without progress or resume: written
  // to "<remote>.part", then renamed. Fails with DeployError for what the
  // server refuses; ConnectionError for a broken link.
  void put(const std::string& local, const std::string& remote);
  // The size of a server file (SFTP stat, as the login user); nullopt when
  // it does not exist or cannot be seen. ConnectionError on a broken link.
  std::optional<long long> file_size(const std::string& path);
  // Removes a server file over SFTP; every failure is ignored (a stop
  // request, JobCancelled, still passes).
  void remove_file(const std::string& path);

  // In-server HTTP (direct-tcpip, else curl or bash /dev/tcp).
  HttpResponse http_get(int port, const std::string& path, int timeout = 6);
  std::optional<Json> health(int port);
  // health() of several ports at once: the requests go out together over
  // forwarding channels opened together (the round trips of one request),
  // else one by one through the shell method. Every port given has an
  // entry.
  std::map<int, std::optional<Json>> health_of(const std::vector<int>& ports);
  std::optional<std::string> app_version(int port, const std::string& path = "/api/app/version");

  // Tests and benchmarks: the number of data channels of an upload; 0 (the
  // default) chooses by the file's size and the link's round trip.
  static int upload_lanes;
  // Tests: the time limit (seconds) that a connection made from now on gives
  // its blocking calls (opening a channel, an SFTP request); 90 unless a
  // test shortens it.
  static long io_timeout;

  struct Impl;

 private:
  // Hands connections from one job's Remote to the next (idle_connections.h).
  friend class IdleConnections;

  // One connection attempt: the jump hosts, then the server (TCP,
  // handshake, host key, auth).
  void attempt();
  // The logins of the server and of its jump hosts, over cfg_ and secrets_.
  SshLogin server_login();
  std::vector<SshLogin> hop_logins();
  // "登录 %s 失败：用户名或密码不对" and its kin for a refused login.
  DeployError login_error(const AuthRejected& e) const;
  // What is said before a one-time code is asked again for `who`.
  std::string relogin_note(const std::string& who) const;
  void drop_transport();
  // The SFTP client of the current transport, opened on first use.
  sftp_session_struct* sftp();
  // Runs an SFTP operation that may be repeated; one that fails with the
  // connection runs once more on a fresh one. `op` turns file errors into
  // DeployError itself.
  void with_sftp(const std::function<void(sftp_session_struct*)>& op);
  std::optional<std::string> upload_once(const std::string& local, const std::string& remote,
                                         const std::string& label, bool read_back);
  void count_round_trips(long n);

  std::string alias_;
  HostRecord cfg_;
  HostSecrets secrets_;
  bool is_root_ = false;
  std::optional<std::string> sudo_mode_;
  bool no_forward_ = false;
  bool secrets_dirty_ = false;
  // Per jump host, then the server: logged in before on this Remote, so a
  // one-time code asked again is explained. Empty before the first login.
  std::vector<bool> logged_in_;
  // Set while reconnect() runs: the connection dropped.
  bool reconnecting_ = false;
  bool report_hops_ = false;
  bool no_stream_ = false;  // the server's dd cannot write at byte offsets
  std::unique_ptr<Impl> impl_;
  // Keeps the connection alive while a question of the job waits for the
  // operator (registered on the thread that made this Remote).
  std::unique_ptr<WaitHook> wait_hook_;
};

// A server file opened by Remote::open_reader. It must not outlive the
// Remote nor the transport it was opened on (a reconnection invalidates it:
// reads then fail with ConnectionError).
class RemoteReader {
 public:
  RemoteReader(Remote::Impl& impl, sftp_session_struct* session, sftp_file_struct* file,
               uint64_t size);
  ~RemoteReader();
  RemoteReader(const RemoteReader&) = delete;
  RemoteReader& operator=(const RemoteReader&) = delete;

  uint64_t size() const { return size_; }
  // Up to `n` bytes at `offset` into `buf`; 0 at the end of the file.
  // Throws DeployError on a file error, ConnectionError on a broken link.
  size_t read_at(uint64_t offset, void* buf, size_t n);

 private:
  // Whether the SFTP client the file was opened on is still the current one.
  bool session_current() const;

  Remote::Impl& impl_;
  sftp_session_struct* session_;
  sftp_file_struct* file_;
  uint64_t size_;
};

}  // namespace ondrix
