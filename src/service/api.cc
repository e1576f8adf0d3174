#include "service/api.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/text.h"
#include "hosts/records.h"
#include "hosts/store.h"
#include "online/download.h"
#include "online/local_system.h"
#include "online/online.h"
#include "service/job.h"
#include "service/local_fs.h"
#include "service/local_server.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

const char kSessionGone[] = "会话已失效，请重新打开 Ondrix 部署助手";
const char kJsonType[] = "application/json; charset=utf-8";
const char kHtmlType[] = "text/html; charset=utf-8";
const char kJdkSiteRefused[] =
    "JDK 下载站请填 http:// 或 https:// 开头的地址，只写到主机名（例如 https://adoptium.net）";

// ---------------------------------------------------------------- replies

void json_reply(Response& res, const Json& obj, int code = 200) {
  res.status = code;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump_json(obj), kJsonType);
}

// Writes the prepared body through a content provider that then reports
// failure: the server takes that as the end of the connection, so whatever
// the client still sends (an unread request body) is never parsed.
void close_after_reply(Response& res) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // the provider sets it again
  res.set_header("Connection", "close");
  res.body.clear();
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

// Sends `bytes` exactly as they are: the server compresses plain bodies of
// text types for clients that accept it, but never a provider's output.
void set_exact_content(Response& res, std::string bytes, const char* type) {
  auto body = std::make_shared<std::string>(std::move(bytes));
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

void err_reply(Response& res, const std::string& msg, int code = 400) {
  Json j = Json::object();
  j["error"] = msg;
  json_reply(res, j, code);
  close_after_reply(res);
}

// ---------------------------------------------------------------- checks

std::string path_of(const Request& req) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  return target.substr(0, target.find('?'));
}

bool host_ok(const Request& req) {
  if (!req.has_header("Host")) return false;
  std::string host = req.get_header_value("Host");
  // An IPv6 address is bracketed and holds colons itself ("[::1]:17880");
  // cutting it at its first ":" would leave nothing of it.
  host = starts_with(host, "[") ? host.substr(0, host.find(']')) : host.substr(0, host.find(':'));
  std::string bare;
  for (char c : host) {
    if (c != '[' && c != ']') bare.push_back(c);
  }
  return bare == "127.0.0.1" || bare == "localhost" || bare == "::1";
}

bool origin_ok(const Request& req, int port) {
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (origin != strprintf("http://127.0.0.1:%d", port) &&
        origin != strprintf("http://localhost:%d", port)) {
      return false;
    }
  }
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

std::string cookie_token(const Request& req) {
  static const Regex re("(?:^|;)[ \\t]*od_token=([A-Za-z0-9_-]+)");
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    if (auto m = re.search(req.get_header_value("Cookie", i))) return m->group(1);
  }
  return "";
}

// The session token in X-Token. For the page itself, when that header is
// absent or empty, the token in its address (`t`) or else the page key in
// the cookie: the cookie opens the page and nothing else.
bool token_ok(const Request& req, const App& app, bool page) {
  std::string given = req.get_header_value("X-Token");
  if (!page || !given.empty()) return token_equal(given, app.token());
  if (req.has_param("t")) return token_equal(req.get_param_value("t"), app.token());
  return token_equal(cookie_token(req), app.page_key());
}

// A ping's challenge: 32 to 128 lower-case hex digits.
bool is_challenge(const std::string& s) {
  static const Regex re("[0-9a-f]{32,128}");
  return re.full_match(s).has_value();
}

// The Content-Length as a whole number; missing or not a number gives 0.
long long content_length(const Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  return to_int(std::string_view(req.get_header_value("Content-Length")));
}

// Whether body bytes may follow that the handlers will not consume.
bool body_framing_unclear(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  auto n = parse_int(req.get_header_value("Content-Length"));
  return !n || *n < 0;
}

// ---------------------------------------------------------------- the page

void forbidden_page(Response& res) {
  res.status = 403;
  set_exact_content(res,
                    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                    "<title>Ondrix 部署助手</title></head>"
                    "<body style=\"font-family:sans-serif;margin:40px\">"
                    "会话已失效，请重新打开 Ondrix 部署助手。</body></html>",
                    kHtmlType);
}

void serve_page(const Request& req, Response& res, App& app) {
  if (!token_ok(req, app, /*page=*/true)) return forbidden_page(res);
  std::ifstream in(dirs().res_dir / "web" / "index.html", std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) return err_reply(res, "界面文件缺失（web/index.html）", 500);
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Cookies ignore the port, so this one reaches every server on 127.0.0.1
  // that the browser visits: it carries the page key, never the token.
  res.set_header("Set-Cookie",
                 "od_token=" + app.page_key() + "; Path=/; HttpOnly; SameSite=Strict");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("Referrer-Policy", "no-referrer");
  set_exact_content(res, bytes.str(), kHtmlType);
}

// ---------------------------------------------------------------- routes

// "/api/jobs/<id>/<action>" → (id, action); empty when it is not one.
std::pair<std::string, std::string> job_route(const std::string& path) {
  static const Regex re("/api/jobs/([A-Za-z0-9_]+)/([a-z]+)");
  if (auto m = re.full_match(path)) return {m->group(1), m->group(2)};
  return {};
}

Json ping_reply() {
  Json j = Json::object();
  j["ok"] = true;
  j["app"] = "ondrix-deploy";
  return j;
}

void get_route(const std::string& path, const Request& req, Response& res, App& app) {
  if (path == "/api/ping") return json_reply(res, ping_reply());
  if (path == "/api/state") return json_reply(res, api_state(app));
  if (path == "/api/online") {
    bool force = req.has_param("refresh") && req.get_param_value("refresh") == "1";
    return json_reply(res, check_online(force));
  }
  if (path == "/api/packages") return json_reply(res, api_packages());
  if (path == "/api/jdks") return json_reply(res, api_jdks());
  if (path == "/api/fs") {
    return json_reply(res, api_fs(req.has_param("kind") ? req.get_param_value("kind") : "",
                                  req.has_param("dir") ? req.get_param_value("dir") : ""));
  }
  auto [id, action] = job_route(path);
  if (action == "events") {
    auto job = app.job(id);
    if (!job) return err_reply(res, "任务不存在", 404);
    long long since =
        req.has_param("since") ? to_int(std::string_view(req.get_param_value("since"))) : 0;
    return json_reply(res, job->snapshot(since, 1.0));
  }
  err_reply(res, "not found", 404);
}

int settings_number(const Json& body, const char* key) {
  if (!body.contains(key)) return 0;
  long long v = to_int(body[key]);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

Json ok_reply() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

void post_route(const std::string& path, const Json& body, Response& res, App& app) {
  if (path == "/api/heartbeat") {
    Json j = ok_reply();
    auto busy = app.busy();
    j["busy"] = busy ? Json(*busy) : Json();
    return json_reply(res, j);
  }
  if (path == "/api/settings") {
    int keep = settings_number(body, "keep_backups");
    int timeout = settings_number(body, "health_timeout");
    if (keep < 1 || keep > 50) return err_reply(res, "备份保留份数请填 1~50");
    if (timeout < 60 || timeout > 3600) return err_reply(res, "等待时间请填 60~3600 秒");
    SettingsChange change{.keep_backups = keep, .health_timeout = timeout};
    if (body.contains("auto_check") && body["auto_check"].is_boolean()) {
      change.auto_check = body["auto_check"].get<bool>();
    }
    for (auto [key, field] : {std::pair{"jdk_vendor_site", &change.jdk_vendor_site},
                              std::pair{"jdk_mirror_site", &change.jdk_mirror_site}}) {
      if (!body.contains(key) || body[key].is_null()) continue;
      std::optional<std::string> v =
          body[key].is_string() ? jdk_site_value(body[key].get<std::string>()) : std::nullopt;
      if (!v) return err_reply(res, kJdkSiteRefused);
      *field = *v;
    }
    save_settings(app.store(), change);
    return json_reply(res, ok_reply());
  }
  if (path == "/api/reveal") {
    auto file = app.tool_download();
    std::error_code ec;
    if (!file || !fs::exists(*file, ec)) return err_reply(res, "没有可显示的文件");
    reveal_file(*file);
    return json_reply(res, ok_reply());
  }
  if (path == "/api/hosts/delete") {
    if (!app.remove_host(body.contains("name") ? json_text(body["name"]) : std::string())) {
      return err_reply(res, "有任务正在执行，请稍后再删", 409);
    }
    return json_reply(res, ok_reply());
  }
  if (path == "/api/shutdown") {
    if (app.busy()) {
      return err_reply(res, "有任务正在执行，请等它结束（或先在任务面板点「停止」）再退出", 409);
    }
    json_reply(res, ok_reply());
    if (app.shutdown) std::thread(app.shutdown).detach();  // waits before it ends the process
    return;
  }
  if (path == "/api/jobs") {
    std::string kind = body.contains("kind") ? json_text(body["kind"]) : std::string();
    Json params =
        body.contains("params") && body["params"].is_object() ? body["params"] : Json::object();
    auto job = app.start_job(kind, params);
    if (!job) return err_reply(res, "有任务正在执行，请等它结束", 409);
    Json j = Json::object();
    j["job_id"] = job->id();
    return json_reply(res, j);
  }
  auto [id, action] = job_route(path);
  if (action == "answer" || action == "cancel") {
    auto job = app.job(id);
    if (!job) return err_reply(res, "任务不存在", 404);
    if (action == "cancel") {
      job->cancel();
      return json_reply(res, ok_reply());
    }
    std::string qid = body.contains("qid") ? json_text(body["qid"]) : std::string();
    Json value = body.contains("value") ? body["value"] : Json();
    bool cancel = body.contains("cancel") && truthy(body["cancel"]);
    if (!job->answer(qid, std::move(value), cancel)) {
      return err_reply(res, "这个问题已经过期", 409);
    }
    return json_reply(res, ok_reply());
  }
  err_reply(res, "not found", 404);
}

// ---------------------------------------------------------------- upload

void upload(const Request& req, Response& res, const httplib::ContentReader& reader) {
  std::string name = upload_name(req.has_param("name") ? req.get_param_value("name") : "");
  if (name.empty() || name[0] == '.') return err_reply(res, "文件名不对");
  long long announced = content_length(req);
  if (announced <= 0) return err_reply(res, "没有收到文件");
  fs::path folder = dirs().conf_dir / "uploads";
  fs::create_directories(folder);
  // The page's name is UTF-8 (often Chinese), which only this spells as a
  // path on Windows.
  fs::path target = folder / path_from_utf8(name);
  fs::path part = folder / path_from_utf8(name + ".part");
  long long received = 0;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> out(open_file(part, "wb"), &std::fclose);
    if (!out) throw std::system_error(errno, std::generic_category(), "open " + utf8_path(part));
    bool write_failed = false;
    reader([&](const char* data, size_t len) {
      if (std::fwrite(data, 1, len, out.get()) != len) {
        write_failed = true;
        return false;
      }
      received += static_cast<long long>(len);
      return received < announced;
    });
    if (std::fflush(out.get()) != 0) write_failed = true;
    if (write_failed) {
      out.reset();
      std::error_code ec;
      fs::remove(part, ec);
      throw std::runtime_error("写入上传文件失败：" + utf8_path(part));
    }
  }
  if (received < announced) {
    std::error_code ec;
    fs::remove(part, ec);
    return err_reply(res, "文件没有传完整");
  }
  fs::rename(part, target);
  LOG().write(strprintf("  [上传] %s（%s）→ %s", name.c_str(),
                        human_size(static_cast<double>(announced)).c_str(),
                        utf8_path(target).c_str()));
  Json j = Json::object();
  j["path"] = utf8_path(target);
  json_reply(res, j);
}

// ---------------------------------------------------------------- glue

// Drops whatever a failed route had prepared, keeping the Server header.
void reset_reply(Response& res) {
  res.headers.clear();
  res.set_header("Server", std::string("OndrixDeploy/") + TOOL_VERSION);
  res.body.clear();
  res.content_length_ = 0;
  res.content_provider_ = nullptr;
}

// `_safe`: a DeployError becomes its message with 400; anything else is
// logged and answered with 500.
template <typename F>
void safe(const Request& req, Response& res, F&& f) {
  try {
    f();
  } catch (const DeployError& e) {
    reset_reply(res);
    err_reply(res, e.what(), 400);
  } catch (const std::exception& e) {
    LOG().write(strprintf("  [错误] %s %s：%s: %s", req.method.c_str(), path_of(req).c_str(),
                          failure_kind(e).c_str(), e.what()));
    reset_reply(res);
    err_reply(res, "程序内部错误，详见本地日志", 500);
  } catch (...) {
    LOG().write(strprintf("  [错误] %s %s：未知的异常", req.method.c_str(), path_of(req).c_str()));
    reset_reply(res);
    err_reply(res, "程序内部错误，详见本地日志", 500);
  }
}

void handle_get(const Request& req, Response& res, App& app) {
  if (!host_ok(req)) return err_reply(res, "forbidden", 403);
  std::string path = path_of(req);
  if (path == "/" || path == "/index.html") return serve_page(req, res, app);
  if (path == "/favicon.ico") {
    res.status = 204;
    res.set_header("Content-Length", "0");
    return;
  }
  // The single-instance check of a starting copy: answered without the
  // token, which the copy does not send to whatever holds the port, with a
  // proof that only the holder of the token can give.
  if (path == "/api/ping" && req.has_param("challenge") &&
      is_challenge(req.get_param_value("challenge")) && origin_ok(req, app.port.load())) {
    if (token_ok(req, app, false)) app.beat();
    Json j = ping_reply();
    j["proof"] = ping_proof(app.token(), req.get_param_value("challenge"));
    return json_reply(res, j);
  }
  if (!token_ok(req, app, false) || !origin_ok(req, app.port.load())) {
    return err_reply(res, kSessionGone, 403);
  }
  app.beat();
  get_route(path, req, res, app);
}

// The checks that come before any byte of a POST body is read.
bool post_refused_early(const Request& req, Response& res, App& app) {
  if (!host_ok(req) || !token_ok(req, app, false) || !origin_ok(req, app.port.load())) {
    err_reply(res, kSessionGone, 403);
    return true;
  }
  app.beat();
  // Neither a JSON body nor an upload comes as a form; the library would
  // parse one as such.
  if (req.is_multipart_form_data()) {
    err_reply(res, "请求格式不对", 400);
    return true;
  }
  if (path_of(req) != "/api/upload" && content_length(req) > kMaxJsonBody) {
    err_reply(res, "请求太大", 400);
    return true;
  }
  return false;
}

void handle_post(const Request& req, Response& res, const httplib::ContentReader& reader,
                 App& app) {
  std::string path = path_of(req);
  if (path == "/api/upload") return upload(req, res, reader);
  long long n = content_length(req);
  std::string raw;
  if (n > 0) {
    reader([&](const char* data, size_t len) {
      raw.append(data, len);
      return static_cast<long long>(raw.size()) <= n;
    });
  }
  Json body = Json::object();
  if (!raw.empty() || n > 0) {
    if (static_cast<long long>(raw.size()) != n || !is_utf8(raw)) {
      return err_reply(res, "请求格式不对");
    }
    body = parse_json_bounded(raw);
    if (!body.is_object()) return err_reply(res, "请求格式不对");
  }
  post_route(path, body, res, app);
  if (body_framing_unclear(req)) close_after_reply(res);
}

}  // namespace

std::string upload_name(const std::string& query_value) {
  // Query parsing decoded it once already; a page may have encoded it twice.
  std::string decoded;
  for (size_t i = 0; i < query_value.size(); ++i) {
    char c = query_value[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '%' && i + 2 < query_value.size() && hex(query_value[i + 1]) >= 0 &&
        hex(query_value[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(query_value[i + 1]) * 16 + hex(query_value[i + 2])));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  for (char& c : decoded) {
    if (c == '\\') c = '/';
  }
  size_t slash = decoded.rfind('/');
  std::string name = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
  if (name.empty()) name = "upload.bin";
  // One character at a time, so that a byte that is not UTF-8 becomes "_"
  // like any other character that is not allowed.
  static const Regex allowed("[\\p{L}\\p{N}_.()（）\\x{4e00}-\\x{9fa5}-]");
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > name.size()) len = 1;
    std::string_view ch(name.data() + i, len);
    if (is_utf8(ch) && allowed.full_match(ch)) {
      out.append(ch);
    } else {
      out.push_back('_');
    }
    i += len;
  }
  return out;
}

Json api_state(App& app) {
  Json snap = app.store().snapshot();
  Settings settings = settings_from(snap);
  Json state = Json::object();
  state["version"] = TOOL_VERSION;
  auto busy = app.busy();
  state["busy"] = busy ? Json(*busy) : Json();
  state["settings"] = Json::object();
  state["settings"]["keep_backups"] = settings.keep_backups;
  state["settings"]["health_timeout"] = settings.health_timeout;
  state["settings"]["auto_check"] = settings.auto_check;
  state["settings"]["jdk_vendor_site"] = settings.jdk_vendor_site;
  state["settings"]["jdk_mirror_site"] = settings.jdk_mirror_site;

  std::vector<Json> hosts;
  for (const NamedHost& nh : hosts_of(snap)) {
    const HostRecord& rec = nh.rec;
    Json h = Json::object();
    h["name"] = nh.name;
    h["host"] = rec.host.value_or("");
    // A damaged record shows no port rather than a guessed 22.
    h["port"] = rec.port ? Json(*rec.port) : nh.damage.empty() ? Json(22) : Json();
    h["user"] = rec.user.value_or("");
    h["auth"] = rec.key_login() ? "key" : "password";
    // The jump hosts, first one first, for the list's "经 跳板机 ➜ 服务器".
    if (rec.has_jump()) {
      Json hops = Json::array();
      for (const JumpHop& hop : *rec.jump) {
        std::string u = hop.user.value_or("");
        hops.push_back(Json{{"host", hop.host.value_or("")},
                            {"port", hop.port.value_or(22)},
                            {"user", u.empty() ? "root" : u},
                            {"auth", hop.auth == AuthMethod::key      ? "key"
                                     : hop.auth == AuthMethod::kbdint ? "keyboard-interactive"
                                                                      : "password"}});
      }
      h["jump"] = std::move(hops);
    }
    h["last_used"] = rec.last_used.value_or("");
    Json products = Json::object();
    for (const auto& [key, p] : rec.products) {
      if (is_product_key(key)) products[key] = product_record_json(p);
    }
    h["products"] = std::move(products);
    hosts.push_back(std::move(h));
  }
  std::stable_sort(hosts.begin(), hosts.end(), [](const Json& a, const Json& b) {
    return json_text(a["last_used"]) > json_text(b["last_used"]);
  });
  state["hosts"] = Json(hosts);

  Json products = Json::object();
  for (const auto& p : PRODUCTS()) {
    Json r = Json::object();
    r["name"] = p.name;
    r["port"] = p.port;
    r["dir"] = p.dir;
    r["zip_prefix"] = p.zip_prefix;
    r["setup_path"] = p.setup_path;
    r["setup_token"] = p.setup_token;
    r["rolling_upgrade"] = p.rolling_upgrade;
    r["schema_versioned"] = p.schema_versioned;
    products[p.key] = std::move(r);
  }
  state["products"] = std::move(products);
  auto log_path = LOG().path();
  state["log_path"] = log_path ? log_path->string() : std::string();
  return state;
}

std::string ping_proof(const std::string& token, const std::string& challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac,
            &len)) {
    throw std::runtime_error("HMAC failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

std::string loggable_target(const std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q + 1);
  size_t start = q + 1;
  while (true) {
    size_t end = target.find('&', start);
    std::string piece = target.substr(start, end == std::string::npos ? end : end - start);
    std::string name = piece.substr(0, piece.find('='));
    // Named the way the server reads the name, so "%74" is a "t" too.
    out += httplib::detail::decode_url(name, true) == "t" ? name + "=***" : piece;
    if (end == std::string::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

void install_api(LocalServer& server, App& app) {
  server.set_payload_max_length(std::numeric_limits<size_t>::max());
  server.set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this a long poll's
  // answer waits for the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_default_headers({{"Server", std::string("OndrixDeploy/") + TOOL_VERSION}});

  const char* debug = std::getenv("ONDRIX_DEPLOY_DEBUG");
  if (debug && *debug) {
    server.set_logger([](const Request& req, const Response& res) {
      // The page may be opened with the session token in its address.
      std::string target = loggable_target(req.target);
      LOG().write(strprintf("  [http] %s \"%s %s %s\" %d %zu", req.remote_addr.c_str(),
                            req.method.c_str(), target.c_str(), req.version.c_str(), res.status,
                            res.body.size() ? res.body.size() : res.content_length_));
    });
  }

  server.set_pre_routing_handler([&app](const Request& req, Response& res) {
    LocalServer::head_read();
    if (req.method == "GET") {
      safe(req, res, [&] { handle_get(req, res, app); });
      return HandlerResponse::Handled;
    }
    if (req.method == "POST") {
      bool refused = false;
      safe(req, res, [&] { refused = post_refused_early(req, res, app); });
      return refused ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    }
    res.status = 501;
    res.set_content("Unsupported method (" + req.method + ")\n", "text/plain; charset=utf-8");
    close_after_reply(res);
    return HandlerResponse::Handled;
  });
  // Methods the HTTP library does not know are refused while it parses the
  // request line, as a bad request; other methods get 501 from the
  // pre-routing handler, so these should too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const Request& req, Response& res) -> HandlerResponse {
        if (LocalServer::head_too_large()) {
          res.status = 431;
          res.set_content("Request Header Fields Too Large\n", "text/plain; charset=utf-8");
          return HandlerResponse::Handled;
        }
        static const Regex token("[A-Za-z]+");
        if (res.status != 400 || req.method == "GET" || req.method == "POST" ||
            !starts_with(req.version, "HTTP/") || !token.full_match(req.method)) {
          return HandlerResponse::Unhandled;
        }
        res.status = 501;
        res.set_content("Unsupported method (" + req.method + ")\n", "text/plain; charset=utf-8");
        return HandlerResponse::Handled;
      }));
  // A client that waits for "100 Continue" before sending its body gets a
  // refusal as the final answer instead, so the body is never sent.
  server.set_expect_100_continue_handler([&app](const Request& req, Response& res) {
    if (req.method == "GET") return 100;
    if (req.method != "POST") {
      res.status = 501;
      res.set_content("Unsupported method (" + req.method + ")\n", "text/plain; charset=utf-8");
      close_after_reply(res);
      return 501;
    }
    bool refused = false;
    safe(req, res, [&] { refused = post_refused_early(req, res, app); });
    return refused ? res.status : 100;
  });
  // Every path, also one whose decoded form holds a line break (which "."
  // does not match): the library's own 404 would carry no "error" member.
  server.Post("[\\s\\S]*",
              [&app](const Request& req, Response& res, const httplib::ContentReader& reader) {
                safe(req, res, [&] { handle_post(req, res, reader, app); });
              });
}

}  // namespace ondrix
