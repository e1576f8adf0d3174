/*
 * Runs HTTP requests through libcurl and translates their outcome into C++ exceptions and operator
 * texts. Each request builds its own handle in new_handle, adds its options and callbacks, hooks
 * in the stop check with watch_for_stop, and then goes through perform. Exceptions raised inside
 * callbacks are parked in a Transfer and rethrown once libcurl has returned. Requests share the
 * one-time libcurl setup and the CA path for tests, which a mutex guards.
 */
#include "online/https.h"

#include <curl/curl.h>
#include <cxxabi.h>
#if !defined(_WIN32)
#include <openssl/x509.h>
#endif

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"

#ifndef ONDRIX_CA_BUNDLE
#define ONDRIX_CA_BUNDLE ""
#endif

namespace ondrix {

namespace {

// Equals 8 * 1024 * 1024 bytes; it bounds the memory that one reply can take.
constexpr size_t kJsonLimit = 8388608;

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

std::mutex g_ca_mu;
std::string g_test_ca;  // guarded by g_ca_mu

const char* system_name() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The CA list to verify against: a test's, the build's, or libcurl's own.
std::string ca_bundle() {
  {
    // The lock covers just the copy; the caller gets its own string and needs no lock afterwards.
    std::lock_guard<std::mutex> lock(g_ca_mu);
    if (!g_test_ca.empty()) return g_test_ca;
  }
  if (*ONDRIX_CA_BUNDLE) return ONDRIX_CA_BUNDLE;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  // libcurl may have been built without a CA file, in which case cainfo is null.
  return v && v->cainfo ? v->cainfo : "";
}

bool readable(const std::string& path) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  // Opening alone is not enough: a folder can open on some systems, and an empty file holds no
  // certificates. Peeking at one byte rules out both.
  return static_cast<bool>(in) && in.peek() != std::char_traits<char>::eof();
}

// A handle with everything every request shares. `errbuf` must outlive it.
CurlPtr new_handle(const std::string& url, char* errbuf) {
  static std::once_flag once;
  // The global setup must run once before handles are used; call_once makes threads that arrive
  // together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr c(curl_easy_init());
  if (!c) throw NetError(NetError::Kind::kOther, "curl_easy_init 失败");
  CURL* h = c.get();
  // libcurl may fail without writing a text; perform takes an empty buffer as the sign to use the
  // generic one.
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl copies string options, so this temporary and `ca` below may go away after the call.
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own scheme list, which keeps a server from sending the client to
  // something like a file: address.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Both checks are needed: the first verifies the certificate chain, the second (value 2) that
  // the certificate belongs to the requested host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = ca_bundle();
  if (readable(ca)) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  } else {
    // The system's own store: Windows' certificate store, or OpenSSL's
    // default folder elsewhere (on Windows that folder is only a path
    // fixed when OpenSSL was built).
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
#if !defined(_WIN32)
    curl_easy_setopt(h, CURLOPT_CAPATH, X509_get_default_cert_dir());
#endif
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  // Makes a status of 400 or more fail the transfer, so that perform can throw HttpStatusError and
  // an error page does not reach the body callbacks as if it were the content.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  return c;
}

// Shared by the callbacks of one transfer: the first exception a callback
// threw (libcurl is C: nothing may be thrown through it).
struct Transfer {
  std::exception_ptr thrown;
  template <typename F>
  bool guard(F&& f) {
    try {
      f();
      return true;
    } catch (...) {
      // The first exception is kept because it is the cause; a later one may merely follow from
      // the abort.
      if (!thrown) thrown = std::current_exception();
      return false;
    }
  }
};

// A stop of the job ends the transfer even while no byte arrives.
int xferinfo_cb(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // A non-zero return tells libcurl to abort.
  return t->guard([] { check_cancel(); }) ? 0 : 1;
}

void watch_for_stop(CURL* h, Transfer* t) {
  // Progress calls are off by default, and without this line xferinfo_cb would not run. `t` must
  // live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t);
}

// Runs the transfer and turns its outcome into the error types above.
void perform(CURL* h, const char* errbuf, Transfer& t) {
  CURLcode rc = curl_easy_perform(h);
  // Has to come before the look at `rc`: after a callback threw, libcurl reports just an abort or
  // a write error, which would hide the real reason.
  if (t.thrown) std::rethrow_exception(t.thrown);
  if (rc == CURLE_OK) return;
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    throw HttpStatusError(status);
  }
  // The buffer's text carries details of this failure, so it is preferred to the fixed text for
  // the code.
  std::string text = *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  NetError::Kind kind = NetError::Kind::kOther;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = NetError::Kind::kTimeout;
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    kind = NetError::Kind::kResolve;
  }
  throw NetError(kind, text);
}

std::string type_name(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free. If demangling fails, the raw
  // type name is returned.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

struct JsonBody {
  std::string bytes;
  // The callback can only signal failure by a short count, which libcurl reports as a write error;
  // this flag lets fetch_json recognise the cause.
  bool too_big = false;
};

size_t json_write_cb(char* data, size_t, size_t n, void* p) {
  auto* body = static_cast<JsonBody*>(p);
  // Tested before appending, so the limit itself is allowed: with 8388600 bytes held, a block of 8
  // fits and one of 9 is refused.
  if (body->bytes.size() + n > kJsonLimit) {
    body->too_big = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

struct StreamState {
  const StreamRequest* req;
  CURL* handle;
  Transfer transfer;
  ResponseHead head;
  bool head_sent = false;

  void send_head() {
    if (head_sent) return;
    // Set before the callback runs, so on_head is not called again even if it throws.
    head_sent = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (req->on_head) req->on_head(head);
  }
};

size_t stream_header_cb(char* data, size_t, size_t n, void* p) {
  auto* s = static_cast<StreamState*>(p);
  std::string line(data, n);
  // Each answer of a redirect chain starts with its status line.
  if (starts_with(line, "HTTP/")) {
    // Dropping the earlier headers leaves those of the final answer, so a redirect's
    // Content-Length cannot be mistaken for the file's.
    s->head.headers.clear();
    return n;
  }
  // Splitting at the first colon keeps values that contain colons whole; the blank line that ends
  // the headers has none and is skipped.
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    s->head.headers.emplace_back(to_lower(trim(line.substr(0, colon))),
                                 trim(line.substr(colon + 1)));
  }
  return n;
}

size_t stream_write_cb(char* data, size_t, size_t n, void* p) {
  auto* s = static_cast<StreamState*>(p);
  bool ok = s->transfer.guard([&] {
    s->send_head();
    if (s->req->on_data) s->req->on_data(data, n);
  });
  // Any count other than `n` makes libcurl stop the transfer; perform then rethrows what the guard
  // stored.
  return ok ? n : 0;
}

}  // namespace

HttpStatusError::HttpStatusError(long status)
    : std::runtime_error(strprintf("HTTP Error %ld", status)), status_(status) {}

std::string _net_err(const std::exception& e) {
  // The status test comes first because its type is decisive; the later tests also search the
  // text, so they work for exceptions that are not NetError.
  if (const auto* h = dynamic_cast<const HttpStatusError*>(&e)) {
    return strprintf("服务器返回 HTTP %ld", h->status());
  }
  const std::string text = e.what();
  const auto* n = dynamic_cast<const NetError*>(&e);
  // Compared in lower case, since the wording varies with the TLS library.
  if (to_lower(text).find("certificate") != std::string::npos) {
    return "证书校验失败（电脑的时间不对，或网络里有代理 / 防火墙在改写 HTTPS）";
  }
  if ((n && n->kind() == NetError::Kind::kTimeout) || text.find("timed out") != std::string::npos) {
    return "连接超时";
  }
  if ((n && n->kind() == NetError::Kind::kResolve) ||
      text.find("getaddrinfo") != std::string::npos ||
      text.find("Name or service") != std::string::npos) {
    return "域名解析失败，电脑可能没有联网";
  }
  return text.empty() ? type_name(e) : text;
}

std::string _net_err(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return _net_err(x);
  } catch (...) {
    return "unknown";
  }
}

std::string user_agent() { return strprintf("OndrixDeploy/%s (%s)", TOOL_VERSION, system_name()); }

Json fetch_json(const std::string& url) {
  char errbuf[CURL_ERROR_SIZE];
  CurlPtr c = new_handle(url, errbuf);
  CURL* h = c.get();
  SlistPtr headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Limits the whole request including the connection, which suits a small reply; stream_get
  // limits stalls instead.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 8L);
  JsonBody body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, json_write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  Transfer t;
  watch_for_stop(h, &t);
  try {
    perform(h, errbuf, t);
  } catch (const NetError&) {
    // An oversized reply makes perform throw a general write error, which is dropped here in
    // favour of the clearer message below.
    if (!body.too_big) throw;
  }
  if (body.too_big) throw NetError(NetError::Kind::kOther, "回复超过 8 MiB");
  if (!is_utf8(body.bytes)) throw NetError(NetError::Kind::kOther, "回复不是 UTF-8 文本");
  Json j = parse_json_bounded(body.bytes);
  // A null result counts as a parse failure unless the body really is the JSON text "null", so
  // "null" passes and "{" is refused.
  if (j.is_null() && trim(body.bytes) != "null") {
    throw NetError(NetError::Kind::kOther, "回复不是有效的 JSON");
  }
  return j;
}

std::optional<long long> head_length(const std::string& url) {
  try {
    char errbuf[CURL_ERROR_SIZE];
    CurlPtr c = new_handle(url, errbuf);
    CURL* h = c.get();
    // Turns the request into a HEAD, so no body is transferred.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
    Transfer t;
    watch_for_stop(h, &t);
    perform(h, errbuf, t);
    // libcurl gives -1 for an unknown length; that and 0 both fall through to nullopt.
    curl_off_t n = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    if (n > 0) return static_cast<long long>(n);
  } catch (const std::exception&) {
    // No size: the caller downloads without one.
  }
  return std::nullopt;
}

std::optional<std::string> ResponseHead::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers) {
    // The comparison is exact, so callers must pass lower case, the form in which stream_header_cb
    // stores names.
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

std::optional<long long> ResponseHead::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  auto n = parse_int(*v);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

long stream_get(const StreamRequest& req) {
  char errbuf[CURL_ERROR_SIZE];
  CurlPtr c = new_handle(req.url, errbuf);
  CURL* h = c.get();
  SlistPtr headers;
  for (const auto& line : req.headers) {
    // On failure the append returns null and leaves the old list alone, still owned by `headers`.
    // On success the old pointer is released first, because reset() would otherwise free the list
    // that `l` still uses.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(l);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.connect_timeout);
  // Together with the next line this fails a transfer that stays below 1 byte per second for
  // stall_timeout seconds; it surfaces as a time-out. There is no limit on the total duration.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.stall_timeout);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBlock));
  // libcurl holds pointers to this object, so it must stay in place until perform returns.
  StreamState s{&req, h, {}, {}, false};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  watch_for_stop(h, &s.transfer);
  perform(h, errbuf, s.transfer);
  // Does nothing if a body block already triggered it. libcurl is no longer running, so a throw
  // from on_head can pass straight to the caller without the guard.
  s.send_head();  // an empty body
  return s.head.status;
}

void set_ca_file_for_tests(const std::string& path) {
  // Handles pick up the path when they are created, so a change affects later requests.
  std::lock_guard<std::mutex> lock(g_ca_mu);
  g_test_ca = path;
}

}  // namespace ondrix
