// Remote files: SFTP helpers, checksums and the resumable upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "remote/file_writers.h"
#include "remote/parallel_upload.h"
#include "remote/remote.h"
#include "remote/run_script.h"
#include "remote/ssh_handles.h"

namespace ondrix {

// Handed unchanged to parallel_upload by upload_once; the SFTP branch there does not look at it.
int Remote::upload_lanes = 0;

namespace {

// put and upload_once read the local file in blocks of this size. A file of 1,000,000 bytes goes
// out as three full blocks and one of 213,568.
constexpr size_t kBlock = 262144;  // progress step and local read size

// The text travels in FileError and ends up inside DeployError messages; write_private_file passes
// it on bare, so its callers see exactly this wording. upload() retries only the text "Timeout",
// which is not among these, so an error worded here ends an upload.
std::string sftp_error_text(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "End of file";
    case SSH_FX_NO_SUCH_FILE:
      return "No such file";
    case SSH_FX_PERMISSION_DENIED:
      return "Permission denied";
    case SSH_FX_FAILURE:
      return "Failure";
    case SSH_FX_BAD_MESSAGE:
      return "Bad message";
    case SSH_FX_OP_UNSUPPORTED:
      return "Operation unsupported";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "File already exists";
    case SSH_FX_WRITE_PROTECT:
      return "Write protected";
    case SSH_FX_NO_MEDIA:
      return "No media";
    default:
      return "SFTP error " + std::to_string(code);
  }
}

}  // namespace

// Returns the cached SFTP client, or opens one. The transport is checked first, because a client
// is only usable on the connection it was opened on, and reconnect() may replace that.
sftp_session_struct* Remote::sftp() {
  if (!transport_alive(*impl_)) reconnect();
  // sftp_fail only marks a client as stale and leaves freeing it to this point. Its callers may
  // still hold an open SftpFile that is closed while the exception unwinds, which needs the client
  // to exist.
  if (impl_->sftp_stale) {
    impl_->sftp.reset();
    impl_->sftp_stale = false;
  }
  if (impl_->sftp) return impl_->sftp.get();
  ssh_session s = impl_->session.get();
  // Held locally until sftp_init has succeeded, so a half-opened client is freed on a throw and
  // does not get cached.
  SftpSession sf(sftp_new(s));
  if (!sf) throw ConnectionError(ssh_get_error(s));
  if (sftp_init(sf.get()) != SSH_OK) throw ConnectionError(ssh_get_error(s));
  add_round_trips(*impl_, 3);  // the channel, the subsystem, the version
  impl_->sftp = std::move(sf);
  return impl_->sftp.get();
}

// Turns the failure of the SFTP call just made into an exception and does not return. Call it
// before any other request on `sf`, since sftp_get_error reports on the latest one. A live link
// with a real status gives FileError, which callers word for the operator; a broken link gives
// ConnectionError, which with_sftp and upload() answer with a reconnection.
[[noreturn]] void sftp_fail(Remote::Impl& impl, sftp_session sf) {
  // SSH_FX_OK here means that the call failed although the server reported no error, so the fault
  // is put down to the link and not to the file.
  int code = sftp_get_error(sf);
  if (!transport_alive(impl) || code == SSH_FX_OK || code == SSH_FX_CONNECTION_LOST ||
      code == SSH_FX_NO_CONNECTION) {
    impl.sftp_stale = true;
    throw ConnectionError(ssh_get_error(impl.session.get()));
  }
  throw FileError{code == SSH_FX_PERMISSION_DENIED, sftp_error_text(code)};
}

// Runs `op` at most twice: a ConnectionError in round 0 leads to reconnect() and round 1, and a
// second one goes to the caller. Because of the repeat, `op` must give the same result when
// started over after stopping at any point. Other exceptions, such as DeployError, pass at once
// without a retry.
void Remote::with_sftp(const std::function<void(sftp_session_struct*)>& op) {
  for (int round = 0;; ++round) {
    // Fetched again in each round, as the pointer of the round before belongs to the connection
    // that was lost. It stands outside the try, so a failure to open the client is not retried
    // here.
    sftp_session sf = sftp();
    try {
      op(sf);
      return;
    } catch (const ConnectionError&) {
      // A connection that died while idle (the server gave up on it) is
      // often noticed only here. The operations passed in may be repeated,
      // so a fresh connection gets one more try, as a command would.
      if (round > 0) throw;
    }
    reconnect();
  }
}

// Asks the server to resolve ".", which for a fresh SFTP session is the directory the login starts
// in.
std::string Remote::home() {
  std::string out;
  with_sftp([&](sftp_session sf) {
    try {
      char* p = sftp_canonicalize_path(sf, ".");
      add_round_trips(*impl_, 1);
      if (!p) sftp_fail(*impl_, sf);
      out = p;
      // The string was allocated by libssh and has to be given back to it, once copied.
      ssh_string_free_char(p);
    } catch (const FileError& e) {
      throw DeployError(strprintf("无法读取服务器上的主目录（%s）", e.text.c_str()));
    }
  });
  return out;
}

// Creates each missing level from the root down. Repeated and trailing slashes are skipped:
// "/opt//app/" checks "/opt", then "/opt/app". The path is taken from the root even without a
// leading slash. Levels that exist are passed over, so a repeat by with_sftp carries on where the
// first round stopped.
void Remote::mkdirs(const std::string& path) {
  with_sftp([&](sftp_session sf) {
    std::string prefix;
    size_t i = 0;
    while (i < path.size()) {
      while (i < path.size() && path[i] == '/') ++i;
      if (i >= path.size()) break;
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      prefix += "/" + path.substr(i, j - i);
      i = j;
      SftpAttr a(sftp_stat(sf, prefix.c_str()));
      add_round_trips(*impl_, 1);
      if (a) continue;
      add_round_trips(*impl_, 1);
      if (sftp_mkdir(sf, prefix.c_str(), 0755) != SSH_OK) {
        // sftp_fail sorts the error: a refusal by the server becomes a DeployError naming the
        // level that failed, while a ConnectionError leaves this try untouched and reaches
        // with_sftp.
        try {
          sftp_fail(*impl_, sf);
        } catch (const FileError& e) {
          throw DeployError(strprintf("无法创建目录 %s（%s）", prefix.c_str(), e.text.c_str()));
        }
      }
    }
  });
}

std::optional<std::string> Remote::read_file(const std::string& path, bool sudo, bool log_output) {
  if (sudo) {
    RunOptions o;
    o.sudo = true;
    o.log_output = log_output;
    // A failing cat, whatever the cause, shows only as a non-zero exit code, and that becomes
    // nullopt; its error text is discarded on the server.
    RunResult r = run("cat " + shell_quote(path) + " 2>/dev/null", o);
    if (r.code != 0) return std::nullopt;
    return r.out;
  }
  std::optional<std::string> result;
  with_sftp([&](sftp_session sf) {
    result.reset();
    try {
      SftpFile f(sftp_open(sf, path.c_str(), O_RDONLY, 0));
      add_round_trips(*impl_, 2);  // the open and the close
      if (!f) sftp_fail(*impl_, sf);
      std::string data;
      std::vector<char> buf(65536);
      while (true) {
        ssize_t n = sftp_read(f.get(), buf.data(), buf.size());
        add_round_trips(*impl_, 1);
        if (n < 0) sftp_fail(*impl_, sf);
        if (n == 0) break;
        data.append(buf.data(), n);
      }
      // Converted once over the whole content, not per read: a multi-byte character may be split
      // between two 65536-byte reads and would be damaged if each piece were converted alone.
      result = utf8_replace(data);
    } catch (const FileError& e) {
      int code = sftp_get_error(sf);
      // `result` is still empty here, so returning yields nullopt. Other file errors throw, so
      // that a caller does not take them for a missing file.
      if (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_PERMISSION_DENIED) return;
      throw DeployError(strprintf("读取服务器文件失败：%s（%s）", path.c_str(), e.text.c_str()));
    }
  });
  return result;
}

// The size is taken once, at opening, and bounds every later read_at: bytes appended to the file
// afterwards are not seen through this reader.
std::unique_ptr<RemoteReader> Remote::open_reader(const std::string& path) {
  std::unique_ptr<RemoteReader> reader;
  with_sftp([&](sftp_session sf) {
    try {
      SftpFile f(sftp_open(sf, path.c_str(), O_RDONLY, 0));
      if (!f) sftp_fail(*impl_, sf);
      sftp_attributes a = sftp_fstat(f.get());
      add_round_trips(*impl_, 2);  // the open and the stat
      if (!a) sftp_fail(*impl_, sf);
      uint64_t size = a->size;
      sftp_attributes_free(a);
      // Ownership of the handle passes to the reader here; until then `f` closes it if the stat
      // fails. The reader also keeps `sf`, to recognise later whether its client is still the
      // current one.
      reader = std::make_unique<RemoteReader>(*impl_, sf, f.release(), size);
    } catch (const FileError& e) {
      int code = sftp_get_error(sf);
      if (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_PERMISSION_DENIED) return;
      throw DeployError(strprintf("读取服务器文件失败：%s（%s）", path.c_str(), e.text.c_str()));
    }
  });
  return reader;
}

RemoteReader::RemoteReader(Remote::Impl& impl, sftp_session_struct* session, sftp_file_struct* file,
                           uint64_t size)
    : impl_(impl), session_(session), file_(file), size_(size) {}

bool RemoteReader::session_current() const { return impl_.sftp.get() == session_; }

RemoteReader::~RemoteReader() {
  // After a reconnection the old SFTP client is gone and closing the handle
  // would touch freed memory; the server dropped it with the connection.
  if (session_current()) SftpFile close_it(file_);
}

// Returns at most kSftpChunk bytes per call, however large `n` is, so a short count does not mean
// the end of the file: callers loop, advancing the offset, until they get 0.
size_t RemoteReader::read_at(uint64_t offset, void* buf, size_t n) {
  if (offset >= size_ || n == 0) return 0;
  sftp_session sf = impl_.sftp.get();
  // Checked before `file_` is touched, because the handle belongs to the client it was opened on
  // and must not be used once that client is gone. Unlike the with_sftp operations, there is no
  // retry; the file has to be opened again.
  if (!sf || !session_current()) throw ConnectionError("SFTP session replaced");
  try {
    // The seek only sets the offset kept in the local handle and sends nothing, hence the single
    // round trip counted below.
    if (sftp_seek64(file_, offset) < 0) sftp_fail(impl_, sf);
    ssize_t got = sftp_read(file_, buf, std::min(n, kSftpChunk));
    add_round_trips(impl_, 1);
    if (got < 0) sftp_fail(impl_, sf);
    return static_cast<size_t>(got);
  } catch (const FileError& e) {
    throw DeployError("读取服务器文件失败（" + e.text + "）");
  }
}

void Remote::write_file(const std::string& path, const std::string& text, int mode) {
  with_sftp([&](sftp_session sf) {
    try {
      SftpFile f(sftp_open(sf, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
      // Three for open, close and chmod, plus the writes. The division rounds down and adds one,
      // so an empty text still counts as one write.
      add_round_trips(*impl_, 3 + static_cast<long>(text.size() / kSftpChunk + 1));
      if (!f) sftp_fail(*impl_, sf);
      SftpWriter(*impl_, sf, f.get(), 0).write(text.data(), text.size());
      f.reset();
      // The mode given to open is cut by the server's umask and has no effect on a file that
      // already exists, so it is set explicitly.
      if (sftp_chmod(sf, path.c_str(), mode) != SSH_OK) sftp_fail(*impl_, sf);
    } catch (const FileError& e) {
      if (e.denied) throw DeployError(strprintf("没有权限写入 %s", path.c_str()));
      throw DeployError(strprintf("写入服务器失败：%s（%s）", path.c_str(), e.text.c_str()),
                        "检查服务器磁盘空间：df -h");
    }
  });
}

// Opening empties the file, so a repeat by with_sftp starts from nothing. If the chmod is refused,
// the function throws before any of the text is sent.
void Remote::write_private_file(const std::string& path, const std::string& text) {
  with_sftp([&](sftp_session sf) {
    try {
      SftpFile f(sftp_open(sf, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      add_round_trips(*impl_, 3 + static_cast<long>(text.size() / kSftpChunk + 1));
      if (!f) sftp_fail(*impl_, sf);
      // A file that was already there keeps its mode through O_CREAT: it is
      // narrowed before the first byte goes in.
      if (sftp_chmod(sf, path.c_str(), 0600) != SSH_OK) sftp_fail(*impl_, sf);
      SftpWriter(*impl_, sf, f.get(), 0).write(text.data(), text.size());
    } catch (const FileError& e) {
      throw DeployError(e.text);
    }
  });
}

std::optional<std::map<std::string, std::string>> Remote::remote_sha256(
    const std::vector<std::string>& paths, bool sudo, const std::string& progress_label) {
  std::optional<Progress> prog;
  ScriptRun how{.what = "计算服务器文件的 SHA-256", .sudo = sudo, .timeout = 600};
  if (!progress_label.empty()) {
    // Reads the progress lines of sha256.sh. "total=104857600" opens a Progress of 100 MiB, and
    // ">> hashed 52428800" then moves it to half. Below kHashProgressFrom no Progress is made and
    // the hashed lines are ignored. Capturing by reference works because the script has finished
    // before these locals end.
    how.on_line = [&](const std::string& raw) {
      const std::string line = trim(raw);
      if (starts_with(line, "total=")) {
        const long long total = to_int(std::string_view(line).substr(6));
        if (total >= kHashProgressFrom) prog.emplace(progress_label, total);
      } else if (prog && starts_with(line, ">> hashed ")) {
        prog->update(to_int(std::string_view(line).substr(10)));
      }
    };
  }
  const std::string out = run_script_text(
      *this, "sha256.sh",
      {{"paths", paths}, {"meter", std::to_string(progress_label.empty() ? 0 : kHashProgressFrom)}},
      how);
  if (prog) prog->finish();
  return sha256_digests(out);
}

// An empty map and nullopt differ: nullopt means "tool=none", while a path the server printed no
// digest for is simply absent from the map. Callers should look each path up rather than assume an
// entry.
std::optional<std::map<std::string, std::string>> Remote::sha256_digests(const std::string& out) {
  if (first_of(parse_kv(out).value("tool", Json())) == "none") return std::nullopt;
  // The sha256sum line format: 64 lower-case hex digits, white space, an optional "*" for binary
  // mode, then the path. Lines of other kinds, such as "total=", do not match and are skipped.
  static const Regex line_re("^([0-9a-f]{64})\\s+\\*?(.+)$");
  std::map<std::string, std::string> digests;
  for (const auto& raw : split_lines(out)) {
    auto m = line_re.full_match(trim(raw));
    if (m) digests[m->group(2)] = m->group(1);
  }
  return digests;
}

// Does not go through with_sftp, so a link that breaks midway is not retried and reaches the
// caller as ConnectionError. The old remote file is left alone until the whole content is in the
// .part.
void Remote::put(const std::string& local, const std::string& remote) {
  const std::string part = remote + ".part";
  std::ifstream in(path_from_utf8(local), std::ios::binary);
  if (!in) throw DeployError(strprintf("无法读取本地文件：%s", local.c_str()));
  sftp_session sf = sftp();
  try {
    {
      // The inner block makes sure the handle is closed before the .part is renamed.
      SftpFile f(sftp_open(sf, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      if (!f) sftp_fail(*impl_, sf);
      SftpWriter writer(*impl_, sf, f.get(), 0);
      std::vector<char> buf(kBlock);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        writer.write(buf.data(), got);
        add_round_trips(*impl_, static_cast<long>((got + kSftpChunk - 1) / kSftpChunk));
      }
      add_round_trips(*impl_, 4);  // open, close, unlink, rename
      // Reaching the end of the file also stops the loop, but only bad() signals a real read
      // error. Throwing here keeps a truncated .part from replacing the remote file.
      if (in.bad()) throw DeployError(strprintf("无法读取本地文件：%s", local.c_str()));
    }
    // Plain SFTP rename commonly refuses an existing target, so the target is removed first. The
    // result is ignored because there may be nothing to remove; a refusal shows up in the rename.
    sftp_unlink(sf, remote.c_str());
    if (sftp_rename(sf, part.c_str(), remote.c_str()) != SSH_OK) sftp_fail(*impl_, sf);
  } catch (const FileError& e) {
    if (e.denied) throw DeployError(strprintf("没有权限写入 %s", remote.c_str()));
    throw DeployError(strprintf("写入服务器失败：%s（%s）", remote.c_str(), e.text.c_str()),
                      "检查服务器磁盘空间：df -h");
  }
}

std::optional<long long> Remote::file_size(const std::string& path) {
  sftp_session sf = sftp();
  SftpAttr a(sftp_stat(sf, path.c_str()));
  add_round_trips(*impl_, 1);
  if (a) return static_cast<long long>(a->size);
  // A failed stat on a live link means missing or not visible, hence nullopt. On a dead link it
  // says nothing about the file, and sftp_fail then throws ConnectionError.
  if (!transport_alive(*impl_)) sftp_fail(*impl_, sf);
  return std::nullopt;
}

void Remote::remove_file(const std::string& path) {
  try {
    // sftp() is inside the try as well, so a failed reconnection is swallowed just like a refused
    // unlink, whose return code is not looked at.
    sftp_unlink(sftp(), path.c_str());
    add_round_trips(*impl_, 1);
  } catch (const std::exception&) {
    // A file that cannot be removed stays; the caller has said what it
    // knows. A stop request (not a std::exception) passes.
  }
}

// One pass of the upload; FileError and ConnectionError escape to upload().
std::optional<std::string> Remote::upload_once(const std::string& local, const std::string& remote,
                                               const std::string& label, bool read_back) {
  long long local_size = static_cast<long long>(std::filesystem::file_size(path_from_utf8(local)));
  // The usual way. When parallel_upload throws StreamUnsupported, upload() sets no_stream_ and
  // calls again, and that pass takes the SFTP branch below.
  if (!no_stream_) {
    if (!transport_alive(*impl_)) reconnect();
    return parallel_upload(*impl_, local, local_size, remote, label, upload_lanes, read_back);
  }

  // SFTP writes, from the start of the file on: for a server without a dd
  // that writes at byte offsets.
  std::string part = remote + ".part";
  sftp_session sf = sftp();
  long long have = 0;
  {
    SftpAttr a(sftp_stat(sf, part.c_str()));
    count_round_trips(1);
    if (a) {
      // Everything in the .part counts as already sent, and its length is where writing resumes.
      // Without a .part, `have` stays 0.
      have = static_cast<long long>(a->size);
    } else if (!transport_alive(*impl_)) {
      sftp_fail(*impl_, sf);
    }
  }
  // A record of ranges (from parallel uploads, upload_control.sh) means
  // the .part may have gaps; these writes would not keep it true. It is
  // emptied first, which makes it claim nothing, then the .part goes and
  // the record last, so that no moment leaves a record claiming bytes.
  const std::string ranges = part + ".ranges";
  {
    SftpAttr r(sftp_stat(sf, ranges.c_str()));
    count_round_trips(1);
    if (r) {
      SftpFile empty(sftp_open(sf, ranges.c_str(), O_WRONLY | O_TRUNC, 0644));
      if (!empty) sftp_fail(*impl_, sf);
      empty.reset();
      sftp_unlink(sf, part.c_str());
      sftp_unlink(sf, ranges.c_str());
      count_round_trips(4);
      have = 0;
    }
  }
  // A .part longer than the local file cannot be a beginning of it, so it is dropped. With equal
  // lengths the write loop below has nothing to do and the .part is only renamed.
  if (have > local_size) {
    sftp_unlink(sf, part.c_str());
    count_round_trips(1);
    have = 0;
  }
  if (have != 0)
    info(strprintf("断点续传：已有 %s，从中断处继续",
                   human_size(static_cast<double>(have)).c_str()));

  Progress prog(label, local_size, have);
  std::ifstream in(path_from_utf8(local), std::ios::binary);
  if (!in) throw DeployError(strprintf("无法读取本地文件：%s", local.c_str()));
  // Local read position and remote write offset must both start at `have`, otherwise the resumed
  // part would be shifted.
  in.seekg(have);
  std::vector<char> buf(kBlock);
  {
    // Truncation only for a fresh start; with it, a resumed upload would lose the bytes it is
    // about to build on.
    int flags = O_RDWR | O_CREAT | (have == 0 ? O_TRUNC : 0);
    SftpFile f(sftp_open(sf, part.c_str(), flags, 0644));
    if (!f) sftp_fail(*impl_, sf);
    SftpWriter writer(*impl_, sf, f.get(), have);
    long long done = have;
    while (done < local_size) {
      // Capped by the size measured at the start, so bytes appended to the local file meanwhile
      // are not sent. With 600,000 bytes locally and 300,000 already there, the reads are 262,144
      // and 37,856.
      in.read(buf.data(),
              static_cast<std::streamsize>(std::min<long long>(kBlock, local_size - done)));
      size_t got = static_cast<size_t>(in.gcount());
      // The local file ended before its measured size or could not be read. The .part stays on the
      // server and is not moved into place.
      if (got == 0) throw DeployError(strprintf("无法读取本地文件：%s", local.c_str()));
      writer.write(buf.data(), got);
      count_round_trips(static_cast<long>((got + kSftpChunk - 1) / kSftpChunk));
      done += got;
      prog.update(done);
    }
  }
  prog.finish();
  sftp_unlink(sf, remote.c_str());
  if (sftp_rename(sf, part.c_str(), remote.c_str()) != SSH_OK) sftp_fail(*impl_, sf);
  count_round_trips(4);
  return std::nullopt;
}

// Repeats upload_once until it succeeds, fails for good or has been interrupted nine times. Each
// pass works out afresh what the server already holds, so nothing about progress is carried
// between passes here.
std::optional<std::string> Remote::upload(const std::string& local, const std::string& remote,
                                          const std::string& label, bool read_back) {
  std::error_code ec;
  // The error_code form returns false for a missing or inaccessible path instead of throwing, so
  // all such cases get the same DeployError.
  if (!std::filesystem::is_regular_file(local, ec)) {
    throw DeployError(strprintf("无法读取本地文件：%s", local.c_str()));
  }
  int interruptions = 0;
  while (true) {
    std::string err;
    try {
      return upload_once(local, remote, label, read_back);
    } catch (const FileError& e) {
      if (e.denied) throw DeployError(strprintf("没有权限写入 %s", remote.c_str()));
      if (e.text != "Timeout") {
        throw DeployError(strprintf("写入服务器失败：%s（%s）", remote.c_str(), e.text.c_str()),
                          "检查服务器磁盘空间：df -h");
      }
      err = e.text;
    } catch (const StreamUnsupported&) {
      // No dd, or one without byte offsets (nothing was changed): this
      // server gets plain SFTP writes.
      no_stream_ = true;
      // Not counted as an interruption and without a wait, since the link is fine.
      continue;
    } catch (const ConnectionError& e) {
      err = e.what();
      if (err.empty()) err = "ConnectionError";
    }
    ++interruptions;
    // The ninth interruption gives up at once, so there are at most eight waits and reconnections.
    if (interruptions >= 9) {
      throw DeployError(strprintf("上传多次中断，已放弃：%s", err.c_str()),
                        "网络稳定后重新运行，会从中断处续传");
    }
    warn(strprintf("传输中断（%s），第 %d 次重连 …", err.c_str(), interruptions));
    // The wait is a stop point like every other wait of a job.
    for (int k = 0; k < 2 * std::min(3 * interruptions, 15); ++k) {
      // Half-second steps keep the stop button responsive. The wait grows by 3 seconds per
      // interruption up to 15: the first takes 6 steps (3 s), the fifth and later ones 30 steps
      // (15 s).
      check_cancel();
      sleep_seconds(0.5);
    }
    // Outside the try, so when reconnect() itself gives up, its exception ends the upload instead
    // of counting as another interruption.
    reconnect();
  }
}

}  // namespace ondrix
