/*
 * Fetches a file in resumable attempts, examines zip packages, and opens the desktop's file
 * manager. download_file drives the loop and attempt makes one request; the size of the part file
 * on disk is what links one try to the next, while the known total and the progress bar are
 * carried along by reference. The finished part is renamed into place only after its size has been
 * checked. The zip functions work on a path alone and open the archive anew at each call.
 */
#include "online/download.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "core/zip_handles.h"
#include "online/https.h"
#include "online/local_system.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

// Counts the tries after the first, so the fourth counted failure ends the download; the waits
// before that add up to 2 + 4 + 6 = 12 seconds.
constexpr int kRetries = 3;
const char kRetryHint[] = "网络恢复后重试会接着已下载的部分继续；也可以到官网下载中心手动下载";

struct FileCloser {
  // The result of fclose is lost here, so this serves the failure path; attempt closes the file
  // itself when the transfer succeeds.
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// An attempt whose file came out shorter or longer than announced; retried
// like a broken connection.
class Incomplete : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing file counts as empty, which lets a first download and a resumed one share the same
// path.
long long size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

// The total of a 206 answer: the number after the last "/" of
// Content-Range ("bytes 1000-1999/2000"); "*" or garbage gives none.
std::optional<long long> range_total(const ResponseHead& head) {
  auto cr = head.header("content-range");
  if (!cr) return std::nullopt;
  size_t slash = cr->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  auto n = parse_int(cr->substr(slash + 1));
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

// zip_open reports a bare number, so an error object is built to get its text. The text is copied
// before zip_error_fini, since it may belong to that object.
std::string zip_open_error(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string last_component(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// One GET of the download: appends to or rewrites `part`. Returns normally
// only when the body arrived whole.
void attempt(const std::string& url, const fs::path& part, const std::string& label,
             std::optional<long long>& total, std::unique_ptr<Progress>& bar) {
  // The callbacks capture these locals by reference, which works because stream_get calls them
  // before it returns.
  long long have = size_or_zero(part);
  FilePtr out;
  long long done = 0;
  StreamRequest req;
  req.url = url;
  // Offsets start at 0, so with 1000 bytes on disk "bytes=1000-" asks for the first missing byte
  // onward.
  if (have > 0) req.headers.push_back(strprintf("Range: bytes=%lld-", have));
  req.on_head = [&](const ResponseHead& head) {
    if (head.status == 206) {
      if (auto t = range_total(head)) {
        total = *t;
      } else if (auto n = head.content_length()) {
        // Content-Length of a partial answer covers just the remainder: 1000 bytes held plus 1000
        // announced make a total of 2000.
        total = have + *n;
      }
      // The file is opened here and not before the request, because the status decides between
      // appending and truncating. An error status never gets this far, so the part stays as it
      // was.
      out.reset(open_file(part, "ab"));
    } else {
      // The server sends the whole file (it ignored Range, or there was
      // nothing to resume): start from byte 0.
      have = 0;
      if (auto n = head.content_length()) total = *n;
      out.reset(open_file(part, "wb"));
    }
    if (!out) throw std::system_error(errno, std::generic_category(), utf8_path(part));
    done = have;
    // The bar is made at the first answer, when the starting offset is known, and is reused by
    // later attempts.
    if (!bar) {
      bar = std::make_unique<Progress>(label, total.value_or(0), have);
    } else {
      // Speed and remaining time count from where this attempt starts.
      bar->total = std::max<long long>(total.value_or(0), 1);
      bar->start = have;
      bar->t0 = mono_now();
      bar->update(have, true);
    }
  };
  req.on_data = [&](const char* data, size_t len) {
    if (std::fwrite(data, 1, len, out.get()) != len) {
      throw std::system_error(errno, std::generic_category(), utf8_path(part));
    }
    done += static_cast<long long>(len);
    bar->update(done);
  };
  stream_get(req);
  // Closing flushes buffered bytes, so a write error can first show here; release() prevents a
  // second close. If stream_get throws instead, `out` closes the file and the bytes already
  // received can be resumed from.
  if (out && std::fclose(out.release()) != 0) {
    throw std::system_error(errno, std::generic_category(), utf8_path(part));
  }
  long long size = size_or_zero(part);
  // Must follow the close, or buffered bytes would be missing from the size. With 1500 of 2000
  // bytes the next attempt asks for "bytes=1500-"; with 2100 the server can answer 416, which
  // discards the part.
  if (total && size != *total) {
    throw Incomplete(strprintf("下载不完整（%lld / %lld 字节）", size, *total));
  }
}

}  // namespace

fs::path download_file(const std::string& url, const fs::path& dest, const std::string& label,
                       std::optional<long long> expect_size) {
  fs::create_directories(dest.parent_path());
  fs::path part = dest;
  part += ".part";
  // Declared outside the loop so that a size learnt in one attempt still serves a later one whose
  // answer announces none.
  std::optional<long long> total = expect_size;
  std::unique_ptr<Progress> bar;
  int retries = 0;
  for (;;) {
    try {
      attempt(url, part, label, total, bar);
      break;
    } catch (const HttpStatusError& e) {
      // Without a part the next attempt sends no Range header and starts from byte 0. This restart
      // does not use up a retry.
      if (e.status() == 416 && size_or_zero(part) > 0) {
        // Nothing left to send from there: the part is stale or complete.
        std::error_code ec;
        fs::remove(part, ec);
        continue;
      }
      throw DeployError(strprintf("下载失败：服务器返回 HTTP %ld", e.status()),
                        "请稍后重试，或到官网下载中心手动下载");
    } catch (const UserAbort&) {
      // This handler and the next must stand before the general one, which would otherwise treat a
      // stop or a final error as a broken connection and retry it.
      throw;
    } catch (const DeployError&) {
      throw;
    } catch (const std::exception& e) {
      ++retries;
      const std::string why = _net_err(e);
      if (retries > kRetries) throw DeployError("下载中断：" + why, kRetryHint);
      warn(strprintf("网络中断（%s），%d 秒后接着下载（第 %d/%d 次）…", why.c_str(), 2 * retries,
                     retries, kRetries));
      // Quarter-second slices let a stop be noticed during the wait: 8 * 0.25 = 2 seconds before
      // the first retry, 24 * 0.25 = 6 before the third.
      for (int i = 0; i < 8 * retries; ++i) {
        check_cancel();
        sleep_seconds(0.25);
      }
    }
  }
  // The part lies in the same folder as `dest`, so this is a plain rename, and `dest` does not
  // show a half-written file.
  fs::rename(part, dest);
  // When no size was ever announced, the real one completes the bar. `bar` is set by now, since
  // stream_get calls on_head before it returns, even for an empty body.
  if (!total) bar->total = std::max<long long>(size_or_zero(dest), 1);
  bar->finish();
  return dest;
}

std::optional<long long> _remote_size(const std::string& url) { return head_length(url); }

std::optional<fs::path> _local_same_file(const std::string& name, long long size,
                                         const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    const fs::path p = d / name;
    std::error_code ec;
    // The error_code overload turns a missing or unreadable folder into a skipped candidate
    // instead of an exception.
    if (!fs::is_regular_file(p, ec)) continue;
    auto n = fs::file_size(p, ec);
    if (ec || static_cast<long long>(n) != size) continue;
    int code = 0;
    // Opening reads the zip's directory, not the members' data; zip_damage does the full check.
    // The cheaper size test comes first.
    ZipPtr z(zip_open(utf8_path(p).c_str(), ZIP_RDONLY, &code));
    if (z) return p;
  }
  return std::nullopt;
}

// For example "C:\tmp\a?.zip " becomes "C:/tmp/a?.zip ", then "a?.zip ", then "a_.zip ", and after
// trimming "a_.zip".
std::string _safe_name(const std::string& name, const std::string& fallback) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '\\', '/');
  s = last_component(s);
  for (char& c : s) {
    // Bytes of multi-byte UTF-8 characters can be negative as plain char; the cast keeps them from
    // passing for control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr("<>:\"/\\|?*", c)) c = '_';
  }
  size_t b = s.find_first_not_of(" .");
  // A name such as ".." has nothing left after trimming; `fallback` is returned as given, without
  // being cleaned.
  if (b == std::string::npos) return fallback;
  size_t e = s.find_last_not_of(" .");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> zip_damage(const fs::path& path) {
  int code = 0;
  ZipPtr z(zip_open(utf8_path(path).c_str(), ZIP_RDONLY, &code));
  if (!z) return zip_open_error(code);
  auto buf = std::make_unique_for_overwrite<char[]>(kStreamBlock);
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    check_cancel();
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    // A member whose name cannot be read is reported by its index, such as "#5".
    std::string name = raw ? raw : strprintf("#%lld", static_cast<long long>(i));
    ZipFilePtr in(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!in) return name + " 损坏";
    for (;;) {
      // libzip checks the member's CRC when its end is read.
      zip_int64_t n = zip_fread(in.get(), buf.get(), kStreamBlock);
      if (n < 0) return name + " 损坏";
      if (n == 0) break;
    }
  }
  return std::nullopt;
}

void _check_zip_product(const fs::path& path, const std::string& product_key) {
  const ProductSpec& prod = product(product_key);
  int code = 0;
  ZipPtr z(zip_open(utf8_path(path).c_str(), ZIP_RDONLY, &code));
  if (!z) {
    throw DeployError(strprintf("安装包不是有效的 zip（%s）", zip_open_error(code).c_str()));
  }
  // Only last components are kept, so a jar counts in whatever folder of the archive it lies.
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0)) {
      names.push_back(last_component(raw));
    }
  }
  auto holds = [&names](const std::string& jar) {
    return std::find(names.begin(), names.end(), jar) != names.end();
  };
  if (holds(prod.jar)) return;
  // Looks for the jars of the other catalogue products, so that the message can say what the
  // package is instead of just what it lacks.
  std::vector<std::string> others;
  for (const auto& p : PRODUCTS()) {
    if (holds(p.jar)) others.push_back(p.name);
  }
  std::string inside = others.empty() ? "没有 " + prod.jar : "是 " + join(others, "、");
  throw DeployError(
      strprintf("下载到的安装包不是 %s 的（里面%s）", prod.name.c_str(), inside.c_str()),
      "已丢弃这个文件，没有部署任何东西；请到官网下载中心核对，或手动选择正确的安装包");
}

std::vector<std::string> reveal_command(const std::string& system, const fs::path& path) {
  if (system == "windows") {
    // Explorer takes only backslashes in the path it is to select.
    std::string p = utf8_path(path);
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return {"explorer", "/select,", p};
  }
  if (system == "macos") return {"open", "-R", utf8_path(path)};
  // xdg-open opens a target but cannot select a file within a folder, so the parent folder is
  // passed.
  return {"xdg-open", utf8_path(path.parent_path())};
}

void reveal_file(const fs::path& path) {
  try {
    start_detached(reveal_command(desktop_system(), path));
  } catch (const std::runtime_error& e) {
    throw DeployError(strprintf("无法打开文件夹：%s", e.what()));
  }
}

}  // namespace ondrix
