// The real test build over real HTTP: checks and their order, replies,
// limits, jobs, uploads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api_fixture.h"
#include "core/text.h"
#include "hosts/ctx.h"

namespace fs = std::filesystem;

namespace ondrix::testing {
namespace {

// The JSON error of a refused session. The HTML refusal page is checked separately, because there
// the sentence ends with a full stop.
const char kGone[] = "会话已失效，请重新打开 Ondrix 部署助手";

class ApiChecks : public ::testing::Test {
 protected:
  // One process serves the whole suite, so what a test stores stays visible to the tests after it.
  // Upload inherits this function, and GoogleTest runs it again for that suite, giving the uploads
  // a process of their own.
  static void SetUpTestSuite() {
    svc_ = new Running();
    ASSERT_TRUE(svc_->start()) << svc_->proc->console();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // Valid only after start() has succeeded, since that is where the client is made.
  const Api& api() { return *svc_->api; }
  std::string origin(int port) { return strprintf("http://127.0.0.1:%d", port); }
  static Running* svc_;
};
Running* ApiChecks::svc_ = nullptr;

TEST_F(ApiChecks, HostHeaderMustNameLoopback) {
  // The cases with port 17880 pass although the service listens on a free port: the host name
  // decides, not the port. The lookalike "127.0.0.1.evil.example" shows that a matching prefix is
  // not enough.
  struct Case {
    std::string host;
    int get_status;
    std::string get_error;
  } cases[] = {
      {strprintf("127.0.0.1:%d", api().port()), 200, ""},
      {"localhost:17880", 200, ""},
      {"localhost", 200, ""},
      {"[::1]:17880", 200, ""},
      {"[::1]", 200, ""},
      {"[::2]:17880", 403, "forbidden"},
      {"evil.example:17880", 403, "forbidden"},
      {"127.0.0.1.evil.example", 403, "forbidden"},
      {"", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    Reply g = api().get("/api/ping", {{"Host", c.host}});
    EXPECT_EQ(g.status, c.get_status) << c.host;
    EXPECT_EQ(g.error(), c.get_error) << c.host;
    // The POST must reach the same verdict as the GET, but it words the refusal as a lost session
    // instead of "forbidden".
    Reply p = api().post_raw("/api/heartbeat", "{}", {{"Host", c.host}});
    EXPECT_EQ(p.status, c.get_status) << c.host;
    if (c.get_status == 403) {
      EXPECT_EQ(p.error(), kGone) << c.host;
    }
  }
}

// The page key of the page's cookie, read from the page's own reply.
std::string page_key(const Api& api) {
  // The token goes in the address alone, with no X-Token, as when a browser first opens the page.
  std::string cookie = api.get("/?t=" + api.token(), {}, false).header("Set-Cookie");
  // For "od_token=K...; Path=/" the '=' is at 8, so the key starts at 9 and ends before the first
  // ';'. Without a cookie, npos + 1 wraps to 0 and the result is an empty string, which the size
  // check on the key then catches.
  size_t start = cookie.find('=') + 1;
  return cookie.substr(start, cookie.find(';') - start);
}

TEST_F(ApiChecks, TokenOnlyInHeaderForTheApi) {
  // This cookie holds the real session token, so the refusals below show that the API ignores
  // cookies altogether, not just wrong ones.
  const std::string cookie = "od_token=" + api().token();
  const std::string key = page_key(api());
  EXPECT_EQ(api().get("/api/state", {}, false).status, 403);
  // The cookie's page key opens nothing but the page.
  EXPECT_EQ(api().get("/api/state", {{"Cookie", "od_token=" + key}}, false).status, 403);
  // Sent in the right header the page key is still refused, so it cannot stand in for the session
  // token.
  EXPECT_EQ(api().get("/api/state", {{"X-Token", key}}).status, 403);
  EXPECT_EQ(api().post_raw("/api/heartbeat", "{}", {{"X-Token", key}}).status, 403);
  EXPECT_EQ(api().get("/api/state", {{"Cookie", cookie}}, false).error(), kGone);
  // The ?t= form opens the page but not the API, even with the right token.
  EXPECT_EQ(api().get("/api/state?t=" + api().token(), {}, false).status, 403);
  // One character too many here and one too few below: the comparison must cover the whole token,
  // not a prefix or a suffix.
  EXPECT_EQ(api().get("/api/state", {{"X-Token", api().token() + "x"}}).status, 403);
  EXPECT_EQ(api().get("/api/state", {{"X-Token", api().token().substr(1)}}).status, 403);
  EXPECT_EQ(api().post_raw("/api/heartbeat", "{}", {{"Cookie", cookie}}, false).status, 403);
  EXPECT_EQ(api().post_raw("/api/heartbeat?t=" + api().token(), "{}", {}, false).status, 403);
  // The same path succeeds with the header, so the refusals above come from the credentials and
  // not from the route.
  EXPECT_EQ(api().get("/api/state").status, 200);
}

// Cookies ignore the port: the page's cookie reaches every server on
// 127.0.0.1 that the browser visits, so it carries a page key that opens the
// page and nothing else, never the session token.
TEST_F(ApiChecks, PageAcceptsHeaderAddressOrCookie) {
  const std::string key = page_key(api());
  // Fatal, because the cookie comparisons below mean nothing if no key was read.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, api().token());
  const std::string cookie = "od_token=" + key;
  // Served unchanged, also to a client that would accept compression.
  Reply first =
      api().get("/?t=" + api().token(), {{"Accept-Encoding", "gzip, deflate, br"}}, false);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  // An absent header reads as "", so this asserts that no encoding was applied although the client
  // offered three.
  EXPECT_EQ(first.header("Content-Encoding"), "");
  // The length must match the bytes received, which also rules out a reply without a stated
  // length.
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(first.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(first.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(first.header("Referrer-Policy"), "no-referrer");
  // The page is compared byte for byte with the file in web/ beside the test executable, so both
  // must come from the same build.
  EXPECT_EQ(first.body,
            read_file(fs::path(ONDRIX_DEPLOY_TEST_EXE).parent_path() / "web/index.html"));

  // The cookie has to be found among others, not just at the start of the header.
  EXPECT_EQ(api().get("/", {{"Cookie", "theme=dark; " + cookie}}, false).status, 200);
  EXPECT_EQ(api().get("/index.html", {{"Cookie", cookie}}, false).status, 200);
  EXPECT_EQ(api().get("/", {}, true).status, 200);
  // An Origin does not matter for the page.
  EXPECT_EQ(api().get("/", {{"Origin", "http://evil.example"}}, true).status, 200);

  // Four refusals: no credential, a wrong key, a cookie whose name merely ends in od_token, and
  // the session token used as the page key. The third would pass if the header were searched for
  // "od_token=" as plain text.
  for (const auto& bad : std::vector<httplib::Headers>{{},
                                                       {{"Cookie", "od_token=nope"}},
                                                       {{"Cookie", "xod_token=" + key}},
                                                       {{"Cookie", "od_token=" + api().token()}}}) {
    Reply r = api().get("/", bad, false);
    EXPECT_EQ(r.status, 403);
    // A refused page is answered in HTML for a person to read, unlike the JSON errors of the API.
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Ondrix 部署助手</title>"), std::string::npos);
    EXPECT_NE(r.body.find("会话已失效，请重新打开 Ondrix 部署助手。"), std::string::npos);
    EXPECT_NE(r.body.find("40px"), std::string::npos);
  }
  // ?t= with a wrong value wins over a right cookie.
  EXPECT_EQ(api().get("/?t=wrong", {{"Cookie", cookie}}, false).status, 403);
}

TEST_F(ApiChecks, OriginAndFetchSiteMustBeSameOrigin) {
  // Unlike Host, the Origin must carry the service's own port: port + 1 is refused. "null", which
  // browsers send for opaque origins, is refused too, while Sec-Fetch-Site "none", a navigation
  // the user started, is accepted.
  struct Case {
    httplib::Headers h;
    int status;
  } cases[] = {
      {{{"Origin", origin(api().port())}}, 200},
      {{{"Origin", strprintf("http://localhost:%d", api().port())}}, 200},
      {{{"Origin", origin(api().port() + 1)}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    // Each case holds exactly one header, so the first entry is enough to label a failure.
    std::string what = c.h.begin()->first + ": " + c.h.begin()->second;
    EXPECT_EQ(api().post_raw("/api/heartbeat", "{}", c.h).status, c.status) << what;
    // Reads are held to the same rule as writes, so a foreign page cannot even probe the ping.
    EXPECT_EQ(api().get("/api/ping", c.h).status, c.status) << what;
  }
}

TEST_F(ApiChecks, RepliesCarryServerHeaderAndNoStore) {
  // The four replies are a success, a 404, a 403 for the missing token and a POST, so the common
  // headers are checked on refusals as well. The temporaries live until the loop ends.
  for (const Reply& r : {api().get("/api/ping"), api().get("/api/nope"),
                         api().get("/api/ping", {}, false), api().post("/api/heartbeat")}) {
    EXPECT_EQ(r.header("Server"), "OndrixDeploy/2.2.1") << r.status;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << r.status;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << r.status;
  }
  Reply fav = api().get("/favicon.ico", {}, false);
  // 204 with an explicit zero length: the browser's automatic icon request gets a complete answer
  // without a token.
  EXPECT_EQ(fav.status, 204);
  EXPECT_EQ(fav.header("Content-Length"), "0");
  EXPECT_EQ(fav.header("Server"), "OndrixDeploy/2.2.1");
  EXPECT_TRUE(fav.body.empty());
  // The page itself needs the token but favicon never does.
  Reply ping = api().get("/api/ping");
  // The whole object is compared, so an added member fails here too.
  EXPECT_EQ(ping.json(), (Json{{"ok", true}, {"app", "ondrix-deploy"}}));
}

// HMAC-SHA256 in lower-case hex, computed here independently of the program.
std::string hmac_hex(const std::string& key, const std::string& msg) {
  // EVP_MAX_MD_SIZE is large enough for any digest; HMAC reports the length really used in len, 32
  // bytes for SHA-256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  std::string hex;
  // The bytes are unsigned, so each prints as exactly two digits; a signed 0x80 would be widened
  // to ffffff80. 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += strprintf("%02x", mac[i]);
  return hex;
}

// A starting copy asks with a challenge and without the token (whatever
// holds the port must not learn it); the answer proves the token is known.
TEST_F(ApiChecks, PingWithAChallengeAnswersAProofWithoutTheToken) {
  // 64 hex digits, the well-formed length: the same text with "0g" appended is refused below.
  const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  Reply r = api().get("/api/ping?challenge=" + challenge, {}, false);
  ASSERT_EQ(r.status, 200) << r.body;
  // The token is the HMAC key and the challenge is taken as text, not decoded from hex. The
  // comparison is of the whole reply, so the token itself cannot be in it unnoticed.
  EXPECT_EQ(r.json(), (Json{{"ok", true},
                            {"app", "ondrix-deploy"},
                            {"proof", hmac_hex(api().token(), challenge)}}));
  // Nothing but a well-formed challenge goes without the token.
  for (const std::string& q : {std::string("?challenge=xyz"), "?challenge=" + challenge + "0g",
                               std::string("?challenge="), std::string("")}) {
    EXPECT_EQ(api().get("/api/ping" + q, {}, false).status, 403) << q;
  }
  // A good challenge replaces the token but not the Origin check, which still refuses the foreign
  // port.
  EXPECT_EQ(
      api()
          .get("/api/ping?challenge=" + challenge, {{"Origin", origin(api().port() + 1)}}, false)
          .status,
      403);
}

TEST_F(ApiChecks, UnknownPathsAndBadBodies) {
  EXPECT_EQ(api().get("/api/nope").status, 404);
  EXPECT_EQ(api().get("/api/nope").error(), "not found");
  // ".." in the place of a job id must end as a plain 404 and not lead to another route.
  EXPECT_EQ(api().get("/api/jobs/../events").status, 404);
  // %0A and %0D%0A stand for line breaks. A path holding them must get the same JSON 404 as any
  // unknown one.
  for (const char* path : {"/api/nope", "/api/nope%0A", "/api/x%0D%0Ay"}) {
    EXPECT_EQ(api().post(path).status, 404) << path;
    EXPECT_EQ(api().post(path).error(), "not found") << path;
  }
  // This path matches the job route, so the error speaks of the missing job; "not found" is kept
  // for paths without a route.
  EXPECT_EQ(api().get("/api/jobs/abc123/events").error(), "任务不存在");
  EXPECT_EQ(api().get("/api/jobs/abc123/events").status, 404);
  EXPECT_EQ(api().post("/api/jobs/abc_123/cancel").status, 404);
  // The body is {} with neither qid nor value, so the job must be looked up before the answer is
  // examined.
  EXPECT_EQ(api().post("/api/jobs/abc/answer").error(), "任务不存在");
  // Nesting this deep would overflow the stack when the value is copied or
  // printed (the job's opening line), ending the program.
  const std::string deep =
      "{\"kind\":\"test_sleep\",\"params\":{\"x\":" + std::string(300000, '[') +
      std::string(300000, ']') + "}}";
  // Valid JSON that is not an object, an unfinished object, bytes that are not UTF-8, and the deep
  // nesting must all be refused alike: a request body has to be an object.
  struct Case {
    std::string body;
  } bad[] = {{"[1,2]"}, {"\"text\""}, {"{"}, {"{\"a\":\"\xff\xfe\"}"}, {"null"}, {"12"}, {deep}};
  for (const auto& c : bad) {
    // A malformed body is refused before routing, even on an unknown path.
    for (const char* path : {"/api/heartbeat", "/api/does-not-exist", "/api/jobs"}) {
      Reply r = api().post_raw(path, c.body);
      // The label is cut to 60 characters because the nested body is over 600 kB.
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
      EXPECT_EQ(r.error(), "请求格式不对") << c.body.substr(0, 60);
    }
  }
  // Shows that the process survived the deeply nested bodies.
  EXPECT_EQ(api().get("/api/ping").status, 200);
  // An empty body is accepted, although the literal null was refused above.
  EXPECT_EQ(api().post_raw("/api/heartbeat", "").status, 200);
}

// The HTTP library would parse a form body as such; no route takes one.
TEST_F(ApiChecks, FormBodiesAreRefusedAs400) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.zip\"\r\n\r\n"
      "PK\r\n--XyZ--\r\n";
  // A known route, an unknown one and the upload route, which otherwise takes raw bytes: the
  // refusal must not depend on where the form was sent.
  for (const char* path : {"/api/heartbeat", "/api/nope", "/api/upload?name=a.zip"}) {
    // The second type has no boundary and so could not be parsed as a form at all; it must get the
    // same answer and not a different parsing error.
    for (const char* type : {"multipart/form-data; boundary=XyZ", "multipart/form-data"}) {
      Reply r = api().post_raw(path, body, {{"Content-Type", type}});
      EXPECT_EQ(r.status, 400) << path << " " << type;
      EXPECT_EQ(r.error(), "请求格式不对") << path << " " << type;
    }
  }
  // Refusing the form must also mean that no part of it was saved under the name given in the
  // address.
  EXPECT_FALSE(fs::exists(svc_->home / "uploads" / "a.zip"));
}

// At most 64 KiB and 100 lines of request line and headers: the library
// itself keeps every header it is sent (a million took 250 MB).
TEST_F(ApiChecks, RequestHeadsOverTheLimitsGet431) {
  // Builds the request by hand to control its exact size. The request line, Host and X-Token make
  // three lines before the padding, so the total is headers + 3.
  auto head = [&](int headers, size_t value_size) {
    std::string h = strprintf("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\n",
                              api().token().c_str());
    for (int i = 0; i < headers; ++i) {
      // With 8000 characters of value, one such line is 8011 bytes: "X-Pad-0: " is 9 and the line
      // break 2. Seven give 56077, under the 65536 of 64 KiB, and nine give 72099, over it.
      h += strprintf("X-Pad-%d: %s\r\n", i, std::string(value_size, 'v').c_str());
    }
    // The blank line ends the head and is not part of the count: 98 + 3 is 101, just over the
    // limit of 100.
    return h + "\r\n";
  };
  // The two limits are tested apart: 98 short lines break the line count while staying small, and
  // 9 long ones break the size with just 12 lines.
  struct Case {
    int headers;
    size_t value_size;
    const char* status;
  } cases[] = {
      {90, 10, "HTTP/1.1 200"},   // 93 lines
      {7, 8000, "HTTP/1.1 200"},  // 56 kB
      {98, 10, "HTTP/1.1 431"},   // 101 lines
      {9, 8000, "HTTP/1.1 431"},  // 72 kB
      {5000, 10, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string got = raw_exchange(api().port(), head(c.headers, c.value_size), 3, &closed);
    EXPECT_TRUE(starts_with(got, c.status))
        << c.headers << " x " << c.value_size << ": " << got.substr(0, 80);
    // Closing is required only after a refusal; an accepted request may keep its connection.
    if (std::string(c.status) == "HTTP/1.1 431") {
      EXPECT_TRUE(closed) << c.headers;
    }
  }
  // The service must still answer normally after the oversized heads.
  EXPECT_EQ(api().get("/api/ping").status, 200);
}

TEST_F(ApiChecks, OtherMethodsGet501) {
  // Known methods and an invented one are treated alike. Host and token are right, so the method
  // alone causes the refusal.
  for (const char* m : {"PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "FOO", "MKCOL"}) {
    std::string req = strprintf(
        "%s /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\n"
        "Content-Length: 0\r\n\r\n",
        m, api().token().c_str());
    std::string got = raw_exchange(api().port(), req, 0.5);
    EXPECT_TRUE(starts_with(got, "HTTP/1.1 501")) << m << ": " << got;
    // Searched for in the raw text, since the exchange returns the reply unparsed.
    EXPECT_NE(got.find("Server: OndrixDeploy/2.2.1"), std::string::npos) << m;
  }
}

TEST_F(ApiChecks, OversizedJsonIsRefusedUnreadAndTheConnectionClosed) {
  // 1048577 is one byte over 1 MiB, the smallest length refused; the second is far over, where
  // reading the body first would be costly.
  for (long long length : {1048577LL, 100LL * 1024 * 1024}) {
    std::string head = strprintf(
        "POST /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\nContent-Length: "
        "%lld\r\n\r\n",
        api().token().c_str(), length);
    bool closed = false;
    auto t0 = std::chrono::steady_clock::now();
    // Only a little of the announced body is ever sent.
    std::string got = raw_exchange(api().port(), head + std::string(4096, ' '), 3, &closed);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(starts_with(got, "HTTP/1.1 400")) << got;
    // The message tells this 400 apart from the one for a malformed body, which the blanks sent
    // here would also be.
    EXPECT_NE(got.find("{\"error\":\"请求太大\"}"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    // A server reading the announced body would wait for bytes that never
    // come and answer nothing within the exchange's 3 s.
    EXPECT_LT(secs, 2.5);
  }
  // Exactly 1 MiB is still read.
  std::string body = "{\"pad\":\"" + std::string(1048576 - 10, 'x') + "\"}";
  // The wrapper {"pad":" takes 8 bytes and "} takes 2, so the 1048576 - 10 letters bring the body
  // to the limit exactly. Together with the 1048577 case this fixes the boundary.
  ASSERT_EQ(body.size(), 1048576u);
  EXPECT_EQ(api().post_raw("/api/heartbeat", body).status, 200);
}

TEST_F(ApiChecks, ErrorRepliesCloseTheConnection) {
  // The body is a valid {} and the token is right, so the unknown path is the sole reason for the
  // error.
  std::string bad = strprintf(
      "POST /api/nope HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\nContent-Length: 2\r\n\r\n{}",
      api().token().c_str());
  std::string good = strprintf("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\n\r\n",
                               api().token().c_str());
  bool closed = false;
  // Well within the keep-alive time-out (5 s) the server hangs up.
  std::string got = raw_exchange(api().port(), bad, 2, &closed);
  EXPECT_TRUE(starts_with(got, "HTTP/1.1 404")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(closed);
  // A good reply keeps the connection open.
  got = raw_exchange(api().port(), good, 1, &closed);
  EXPECT_NE(got.find("\"app\":\"ondrix-deploy\""), std::string::npos);
  // closed is still true from the first exchange, so this passes only if the second one set it
  // back.
  EXPECT_FALSE(closed);
}

const char kJdkRefused[] =
    "JDK 下载站请填 http:// 或 https:// 开头的地址，只写到主机名（例如 https://adoptium.net）";

// The settings record of /api/state with the JDK sites as given.
Json state_settings(int keep, int timeout, bool auto_check,
                    const std::string& vendor = kJdkVendorSite,
                    const std::string& mirror = kJdkMirrorSite) {
  // Holds all five settings, so comparing with it also catches a value that changed without being
  // asked to.
  return Json{{"keep_backups", keep},
              {"health_timeout", timeout},
              {"auto_check", auto_check},
              {"jdk_vendor_site", vendor},
              {"jdk_mirror_site", mirror}};
}

TEST_F(ApiChecks, SettingsAreValidatedAndStored) {
  // For the backups: 0 and 51 lie just outside 1 to 50, and a fraction, a boolean and a missing
  // member get the same text. For the wait, 59 and 3601 lie just outside 60 to 3600. With both
  // wrong, the backups are reported.
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"keep_backups", 0}, {"health_timeout", 300}}, "备份保留份数请填 1~50"},
      {{{"keep_backups", 51}, {"health_timeout", 300}}, "备份保留份数请填 1~50"},
      {{{"keep_backups", 2.5}, {"health_timeout", 300}}, "备份保留份数请填 1~50"},
      {{{"keep_backups", true}, {"health_timeout", 300}}, "备份保留份数请填 1~50"},
      {{{"health_timeout", 300}}, "备份保留份数请填 1~50"},
      {{{"keep_backups", 5}, {"health_timeout", 59}}, "等待时间请填 60~3600 秒"},
      {{{"keep_backups", 5}, {"health_timeout", 3601}}, "等待时间请填 60~3600 秒"},
      {{{"keep_backups", 0}, {"health_timeout", 0}}, "备份保留份数请填 1~50"},
      {{{"keep_backups", 5}, {"health_timeout", 300}, {"jdk_vendor_site", "javascript:x()"}},
       kJdkRefused},
      {{{"keep_backups", 5}, {"health_timeout", 300}, {"jdk_mirror_site", "https://m.cn/path"}},
       kJdkRefused},
      {{{"keep_backups", 5}, {"health_timeout", 300}, {"jdk_mirror_site", 7}}, kJdkRefused},
      // The numbers come first.
      {{{"keep_backups", 0}, {"health_timeout", 300}, {"jdk_mirror_site", 7}},
       "备份保留份数请填 1~50"},
  };
  for (const auto& c : cases) {
    Reply r = api().post("/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  // After all the refusals the defaults are intact, so a request with one good and one bad value
  // stores neither. This needs a shared service whose settings no earlier test has changed.
  EXPECT_EQ(api().get("/api/state").json()["settings"], state_settings(3, 300, true));

  ASSERT_EQ(
      api().post("/api/settings", Json{{"keep_backups", 50}, {"health_timeout", 3600}}).status,
      200);
  // Both upper limits are themselves allowed, and auto_check, left out of the request, keeps its
  // value.
  EXPECT_EQ(api().get("/api/state").json()["settings"], state_settings(50, 3600, true));
  ASSERT_EQ(
      api()
          .post("/api/settings",
                Json{{"keep_backups", "5"}, {"health_timeout", " 60 "}, {"auto_check", false}})
          .status,
      200);
  // Numbers may come as text with blanks around them: "5" and " 60 " are stored as the numbers 5
  // and 60.
  EXPECT_EQ(api().get("/api/state").json()["settings"], state_settings(5, 60, false));
  // Only a boolean changes auto_check.
  ASSERT_EQ(api()
                .post("/api/settings",
                      Json{{"keep_backups", 1}, {"health_timeout", 60}, {"auto_check", "yes"}})
                .status,
            200);
  EXPECT_EQ(api().get("/api/state").json()["settings"]["auto_check"], false);
  // The file is read right after the reply, so the settings must be on disk before the 200 is
  // sent.
  Json stored = Json::parse(read_file(svc_->home / "hosts.json"));
  EXPECT_EQ(stored["settings"]["keep_backups"], 1);

  // The JDK sites: stored trimmed and without the trailing "/"; "" is the
  // default again; a request without them leaves them as they are.
  ASSERT_EQ(api()
                .post("/api/settings", Json{{"keep_backups", 1},
                                            {"health_timeout", 60},
                                            {"jdk_vendor_site", " http://jdk.lan:8080/ "},
                                            {"jdk_mirror_site", "https://mirror.lan"}})
                .status,
            200);
  EXPECT_EQ(api().get("/api/state").json()["settings"],
            state_settings(1, 60, false, "http://jdk.lan:8080", "https://mirror.lan"));
  ASSERT_EQ(api()
                .post("/api/settings",
                      Json{{"keep_backups", 2}, {"health_timeout", 60}, {"jdk_mirror_site", ""}})
                .status,
            200);
  // The mirror was sent as "" and returns to its default, while the vendor site was not sent and
  // keeps the address from the request before.
  EXPECT_EQ(api().get("/api/state").json()["settings"],
            state_settings(2, 60, false, "http://jdk.lan:8080"));
}

TEST_F(ApiChecks, RevealHasNothingToShowYet) {
  Reply reveal = api().post("/api/reveal");
  // Having nothing to show is reported as an error with a text for the user, not as a success
  // without effect.
  EXPECT_EQ(reveal.status, 400);
  EXPECT_EQ(reveal.error(), "没有可显示的文件");
}

TEST_F(ApiChecks, FileBrowserRefusalsAre400) {
  Reply missing = api().get("/api/fs?kind=package&dir=%2Fno%2Fsuch%2Fdir");
  EXPECT_EQ(missing.status, 400);
  // The address carried %2F, while the message shows the decoded path.
  EXPECT_EQ(missing.error(), "文件夹不存在：/no/such/dir");
  // The path is put into the query unescaped, so the temporary directory must not contain
  // characters such as '&' or '%'.
  Reply listing = api().get("/api/fs?kind=any&dir=" + svc_->home.string());
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(listing.json()["dir"], svc_->home.string());
}

// ------------------------------------------------------------ state

TEST(ApiState, HostsMostRecentlyUsedFirstWithDefaults) {
  // The callback writes hosts.json before the process is created, so the service finds the hosts
  // at its start. This needs a process apart from the shared one.
  Running svc({}, {}, [](const fs::path& home) {
    std::ofstream(home / "hosts.json") << R"({
  "version": 1,
  "hosts": {
    "甲": {"host": "10.0.0.1", "user": "root", "last_used": "2026-01-01 10:00"},
    "乙": {"host": "10.0.0.2"},
    "丙": {"host": "10.0.0.3", "port": 2222, "user": "ops", "auth": "key", "key_file": "/k",
           "secret": "gAAAA-not-real", "host_key": "ssh-ed25519 AAAA",
           "last_used": "2026-03-01 09:00",
           "products": {"ondrix-report": {"version": "2.3.0", "port": 9091}, "bogus": {"x": 1}}},
    "丁": {"host": "10.0.0.4"},
    "戊": {"host": "10.0.0.5", "last_used": "2026-03-01 09:00"}
  }
})";
  });
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  Json state = svc.api->get("/api/state").json();
  std::vector<std::string> names;
  for (const auto& h : state["hosts"]) names.push_back(h["name"]);
  // Newest first, with ties in file order: 丙 and 戊 share 2026-03-01 09:00, 甲 is from January, and
  // 乙 and 丁, never used, come last in the order they were written.
  EXPECT_EQ(names, (std::vector<std::string>{"丙", "戊", "甲", "乙", "丁"}));
  // The whole record is compared, which proves what is held back: the secret, the host key, the
  // key file's path and the unknown product "bogus" do not reach the page.
  EXPECT_EQ(state["hosts"][0],
            (Json{{"name", "丙"},
                  {"host", "10.0.0.3"},
                  {"port", 2222},
                  {"user", "ops"},
                  {"auth", "key"},
                  {"last_used", "2026-03-01 09:00"},
                  {"products", {{"ondrix-report", {{"version", "2.3.0"}, {"port", 9091}}}}}}));
  // 乙 has nothing but an address in the file, so its other members show the defaults: port 22,
  // password log-in and empty texts.
  EXPECT_EQ(state["hosts"][3], (Json{{"name", "乙"},
                                     {"host", "10.0.0.2"},
                                     {"port", 22},
                                     {"user", ""},
                                     {"auth", "password"},
                                     {"last_used", ""},
                                     {"products", Json::object()}}));
  EXPECT_EQ(state["version"], "2.2.1");
  EXPECT_TRUE(state["busy"].is_null());
  // The last 12 characters are taken from the reply itself, so this checks the folder, the name's
  // prefix and the length, but not what the ending says.
  EXPECT_EQ(state["log_path"], (svc.home / "logs").string() + "/ondrix-deploy-" +
                                   state["log_path"].get<std::string>().substr(
                                       state["log_path"].get<std::string>().size() - 12));
  std::vector<std::string> keys;
  for (auto it = state["products"].begin(); it != state["products"].end(); ++it)
    keys.push_back(it.key());
  // The products come in a fixed order that the page can rely on; sorted by name, ondrix-datalink
  // would be first.
  EXPECT_EQ(keys, (std::vector<std::string>{"ondrix-report", "ondrix-wall", "ondrix-datalink"}));
  EXPECT_EQ(state["products"]["ondrix-datalink"]["setup_token"], true);

  // Deleting: a missing name still succeeds.
  EXPECT_EQ(svc.api->post("/api/hosts/delete", Json{{"name", "乙"}}).status, 200);
  EXPECT_EQ(svc.api->post("/api/hosts/delete", Json{{"name", "nobody"}}).status, 200);
  // Five hosts less 乙 leaves four, so the request for the unknown name removed nothing.
  EXPECT_EQ(svc.api->get("/api/state").json()["hosts"].size(), 4u);
}

// ------------------------------------------------------------ jobs

class ApiJobs : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which would otherwise use a client
  // that was not made.
  void SetUp() override { ASSERT_TRUE(svc_.start()) << svc_.proc->console(); }
  const Api& api() { return *svc_.api; }
  // Returns the new job's id. The check is an EXPECT because ASSERT can only be used in functions
  // returning void.
  std::string start(const std::string& kind, const Json& params = Json::object()) {
    Reply r = api().post("/api/jobs", Json{{"kind", kind}, {"params", params}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("job_id", "");
  }
  // On a timeout this is null; members read from it are null as well, so the caller's comparisons
  // fail.
  Json wait_done(const std::string& id) {
    return api().poll_until(id, [](const Json& s) { return s["done"] == true; });
  }
  // Also stops when the job is done, so a job that ends without asking does not cost the full 10
  // s. The caller must therefore check that there is a question.
  Json wait_question(const std::string& id, Json* events = nullptr) {
    return api().poll_until(
        id, [](const Json& s) { return !s["question"].is_null() || s["done"] == true; }, 10,
        events);
  }
  // The qid ties the answer to one question. The ASSERT leaves only this helper, so the test goes
  // on after a refusal.
  void answer(const std::string& id, const Json& q, const Json& value) {
    Reply r = api().post("/api/jobs/" + id + "/answer", Json{{"qid", q["qid"]}, {"value", value}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A member and not static: each test gets its own process, with no job running and an empty
  // history.
  Running svc_;
};

TEST_F(ApiJobs, OneJobAtATime) {
  // Sent first to show that a refused kind does not occupy the single job slot; the start below
  // succeeds.
  Reply unknown = api().post("/api/jobs", Json{{"kind", "no_such_kind"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "未知任务：no_such_kind");

  // 30 s is far longer than the checks below need, so the job is still running for each of them.
  std::string id = start("test_sleep", Json{{"secs", 30}});
  ASSERT_EQ(id.size(), 12u);
  // test_fail is a valid kind, so the 409 is due to the running job and not to the request.
  Reply second = api().post("/api/jobs", Json{{"kind", "test_fail"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "有任务正在执行，请等它结束");
  EXPECT_EQ(api().get("/api/state").json()["busy"], id);
  EXPECT_EQ(api().post("/api/heartbeat").json(), (Json{{"ok", true}, {"busy", id}}));

  // No host "x" exists, and deleting a missing name succeeds when idle; the running job alone
  // makes the difference.
  Reply del = api().post("/api/hosts/delete", Json{{"name", "x"}});
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.error(), "有任务正在执行，请稍后再删");
  Reply quit = api().post("/api/shutdown");
  EXPECT_EQ(quit.status, 409);
  EXPECT_EQ(quit.error(), "有任务正在执行，请等它结束（或先在任务面板点「停止」）再退出");

  // The job exists but has no open question, which is a conflict and not a 404.
  Reply stale = api().post("/api/jobs/" + id + "/answer", Json{{"qid", "q1"}, {"value", 1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "这个问题已经过期");

  EXPECT_EQ(api().post("/api/jobs/" + id + "/cancel").status, 200);
  // wait_done gives up after 10 s, so the cancellation has to interrupt the 30 s sleep and not
  // wait for it.
  Json done = wait_done(id);
  EXPECT_EQ(done["cancelled"], true);
  EXPECT_EQ(done["error"], "已取消");
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(api().post("/api/jobs/" + id + "/cancel").status, 200);  // also when ended
  EXPECT_EQ(api().post("/api/heartbeat").json()["busy"], nullptr);
  // The parameters are logged as compact JSON behind the job's title, with an empty line before
  // the heading.
  EXPECT_NE(svc_.log().find("\n##### 任务：测试等待 {\"secs\":30}\n"), std::string::npos);
}

TEST_F(ApiJobs, FailuresBecomeErrorAndHint) {
  // The general hint names the log file, so its path has to be read from the running service
  // first.
  std::string log_path = api().get("/api/state").json()["log_path"];
  std::string hint = "请检查网络后重试；仍有问题请把本地日志 " + log_path + " 发给技术支持";
  // hint is a Json so that null can be expected as well as text. The "deploy" failure brings its
  // own hint, "abort" has none, and the others get the general one.
  struct Case {
    std::string mode, error;
    Json hint;
  } cases[] = {
      {"deploy", "测试失败（服务器未做任何改动）", "这是提示"},
      {"runtime", "意外错误：std::runtime_error: boom", hint},
      {"connection", "与服务器的连接中断了", hint},
      {"system", "与服务器的连接中断了", hint},
      {"abort", "已取消", nullptr},
  };
  // Each job is awaited before the next starts, since a second would get 409. It also means that a
  // job shown as done has already freed the slot.
  for (const auto& c : cases) {
    std::string id = start("test_fail", Json{{"mode", c.mode}});
    Json done = wait_done(id);
    EXPECT_EQ(done["ok"], false) << c.mode;
    EXPECT_EQ(done["error"], c.error) << c.mode;
    EXPECT_EQ(done["hint"], c.hint) << c.mode;
    EXPECT_EQ(done["cancelled"], c.mode == "abort") << c.mode;
  }
  std::string log = svc_.log();
  EXPECT_NE(log.find("##### 任务失败：测试失败（服务器未做任何改动）"), std::string::npos);
  // The original exception text must be in the log too, where support will look for it.
  EXPECT_NE(log.find("std::runtime_error: boom"), std::string::npos);
}

TEST_F(ApiJobs, EveryEventAndQuestionKindRoundTrips) {
  TempDir files;
  // The blank in the name makes sure that the path survives the later answer in one piece.
  fs::path jdk = files.path() / "jdk 21.tar.gz";
  std::ofstream(jdk) << "x";
  std::string id = start("test_events");
  // Must be an array from the start, because the poll appends to it.
  Json events = Json::array();

  // Events are collected on this first wait alone, so the job must have sent all the kinds checked
  // at the end before its first question.
  Json s = wait_question(id, &events);
  Json q = s["question"];
  ASSERT_EQ(q["kind"], "ask") << s.dump();
  EXPECT_EQ(q["default"], "9091");
  EXPECT_EQ(q["placeholder"], "1-65535");
  EXPECT_FALSE(q.contains("error"));
  answer(id, q, "");  // the default is taken, then the validator refuses once
  // The repeated question has the same kind, so a new qid is what tells it from the one just
  // answered.
  s = api().poll_until(id, [&](const Json& x) {
    return x["question"].is_object() && x["question"]["qid"] != q["qid"];
  });
  EXPECT_EQ(s["question"]["error"], "请再输入一次：9091");
  // The blanks are removed before use: the result below has "8080".
  answer(id, s["question"], " 8080 ");

  s = api().poll_until(id, [](const Json& x) {
    return x["question"].is_object() && x["question"]["kind"] == "secret";
  });
  ASSERT_FALSE(s.is_null());
  // Secrets are not trimmed: 2 leading blanks, 10 characters and 1 trailing blank make the 13 in
  // secret_len.
  answer(id, s["question"], "  top secret ");
  s = api().poll_until(id, [](const Json& x) {
    return x["question"].is_object() && x["question"]["kind"] == "confirm";
  });
  EXPECT_EQ(s["question"]["danger"], true);
  EXPECT_EQ(s["question"]["default"], false);
  answer(id, s["question"], true);
  s = api().poll_until(id, [](const Json& x) {
    return x["question"].is_object() && x["question"]["kind"] == "typed";
  });
  EXPECT_EQ(s["question"]["word"], "继续");
  // The word matches although it is sent with blanks around it.
  answer(id, s["question"], " 继续 ");
  s = api().poll_until(id, [](const Json& x) {
    return x["question"].is_object() && x["question"]["kind"] == "choose";
  });
  EXPECT_EQ(s["question"]["default"], 1);
  // An option without a description still carries desc as "", so the page need not test for it.
  EXPECT_EQ(s["question"]["options"][1], (Json{{"label", "程序 + 数据"}, {"desc", ""}}));
  // The choice is sent as text and accepted; the result then holds the chosen option's value,
  // "none", and not the number.
  answer(id, s["question"], "2");
  s = api().poll_until(id, [](const Json& x) {
    return x["question"].is_object() && x["question"]["kind"] == "form";
  });
  Json form = s["question"];
  EXPECT_EQ(form["fields"][1]["type"], "number");
  EXPECT_EQ(form["fields"][3]["type"], "checkbox");
  // Real JSON types are sent on purpose, a number and a boolean, while the result holds them as
  // the texts "6543" and "False".
  Json values = {{"host", " db.local "}, {"port", 6543}, {"db_password", "pw!"}, {"backup", false}};
  answer(id, form, values);
  s = api().poll_until(id, [&](const Json& x) {
    return x["question"].is_object() && x["question"]["qid"] != form["qid"];
  });
  EXPECT_EQ(s["question"]["kind"], "form");
  EXPECT_EQ(s["question"]["error"], "请检查后再提交");
  // The refused form comes back filled in, already trimmed, so nothing has to be typed again.
  EXPECT_EQ(s["question"]["fields"][0]["default"], "db.local");  // what the operator entered
  EXPECT_EQ(s["question"]["fields"][3]["default"], "False");
  // The same values pass the second time, because this validator also refuses once.
  answer(id, s["question"], values);
  s = api().poll_until(id, [](const Json& x) {
    return x["question"].is_object() && x["question"]["kind"] == "file";
  });
  EXPECT_EQ(s["question"]["file_kind"], "jdk");
  answer(id, s["question"], "/no/such/file.tar.gz");
  // The file question is asked again with the same kind, so the old qid is kept to recognise the
  // new one.
  Json fq = s["question"];
  s = api().poll_until(id, [&](const Json& x) {
    return x["question"].is_object() && x["question"]["qid"] != fq["qid"];
  });
  EXPECT_EQ(s["question"]["error"], "文件不存在或无法读取：/no/such/file.tar.gz");
  // Quotes around the path, as some systems add when copying it, are taken off: the result holds
  // the bare path.
  answer(id, s["question"], "\"" + jdk.string() + "\"");

  Json done = wait_done(id);
  ASSERT_EQ(done["ok"], true) << done.dump();
  // For the secret and the database password the result gives just a length, 13 and 3, so the
  // values themselves do not appear in it.
  EXPECT_EQ(
      done["result"],
      (Json{{"ask", "8080"},
            {"secret_len", 13},
            {"confirm", true},
            {"typed", true},
            {"choose", "none"},
            {"form",
             {{"host", "db.local"}, {"port", "6543"}, {"db_password_len", 3}, {"backup", "False"}}},
            {"file", jdk.string()}}));
  // A set ignores order and repeats: each kind must occur at least once, and no unknown kind may
  // occur.
  std::set<std::string> kinds;
  for (const auto& ev : events) kinds.insert(ev["t"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"step", "ok", "warn", "fail", "info", "log", "kv", "live",
                                          "progress"}));
  // A stale answer after the job ended.
  EXPECT_EQ(api().post("/api/jobs/" + id + "/answer", Json{{"qid", "q1"}, {"value", 1}}).status,
            409);
}

TEST_F(ApiJobs, CancelledQuestionEndsTheJob) {
  std::string id = start("test_events");
  Json s = wait_question(id);
  ASSERT_TRUE(s["question"].is_object());
  // cancel is sent as the number 1, so it does not have to be a boolean, and value may then be
  // null.
  Reply r = api().post("/api/jobs/" + id + "/answer",
                       Json{{"qid", s["question"]["qid"]}, {"value", nullptr}, {"cancel", 1}});
  EXPECT_EQ(r.status, 200);
  Json done = wait_done(id);
  EXPECT_EQ(done["cancelled"], true);
  EXPECT_NE(svc_.log().find("##### 任务已取消"), std::string::npos);
}

TEST_F(ApiJobs, WaitingPollReturnsOnNews) {
  std::string id = start("test_events");
  Json s = wait_question(id);
  // Reading on from next means asking for events that do not exist yet, which is what makes a poll
  // wait.
  long long next = s["next"];
  // Nothing new: the poll waits about a second.
  auto t0 = std::chrono::steady_clock::now();
  Json idle = api().get("/api/jobs/" + id + "/events?since=" + std::to_string(next)).json();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The bounds leave room around one second: an immediate reply fails the lower one, a much longer
  // wait the upper one.
  EXPECT_GT(waited, 0.9);
  EXPECT_LT(waited, 1.5);
  EXPECT_TRUE(idle["events"].empty());
  EXPECT_EQ(idle["next"], next);
  // Far beyond next, and not a number.
  EXPECT_EQ(api().get("/api/jobs/" + id + "/events?since=999999").json()["next"], next);
  // A since that is no number counts as 0, so all events come back, and their number equals next
  // because the cursor counts events from 0.
  EXPECT_EQ(api().get("/api/jobs/" + id + "/events?since=abc").json()["events"].size(),
            static_cast<size_t>(next));
  // An answer wakes a waiting poll at once.
  std::thread answerer([&] {
    // Gives the main thread 200 ms to send its poll, so the answer arrives while that poll is
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    api().post("/api/jobs/" + id + "/answer", Json{{"qid", s["question"]["qid"]}, {"value", "1"}});
  });
  t0 = std::chrono::steady_clock::now();
  api().get("/api/jobs/" + id + "/events?since=" + std::to_string(next));
  waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The thread uses id and s by reference and must have ended before the test leaves their scope.
  answerer.join();
  // Below the 0.9 s that an idle poll takes at least, so the reply was caused by the answer and
  // not by the wait running out.
  EXPECT_LT(waited, 0.9);
  // The first answer is refused once by the validator, so the job is left waiting on another
  // question and has to be cancelled to end.
  api().post("/api/jobs/" + id + "/cancel");
  wait_done(id);
}

// ------------------------------------------------------------ upload

class Upload : public ApiChecks {
 protected:
  // name_query goes into the address as it is, so that a test can choose the exact encoding.
  Reply upload(const std::string& name_query, const std::string& bytes) {
    return api().post_raw("/api/upload?name=" + name_query, bytes,
                          {{"Content-Type", "application/octet-stream"}});
  }
  fs::path uploads() { return svc_->home / "uploads"; }
};

TEST_F(Upload, NamesAreSanitisedIntoTheUploadsFolder) {
  // The name is decoded and reduced to its last part: "..%2F..%2Fx.zip" is ../../x.zip and becomes
  // x.zip. "%252E" becomes "%2E" and then ".", so a second layer of encoding is removed too.
  // Backslashes also separate folders, blanks become underscores, Chinese text is kept, and an
  // empty name gets a default.
  struct Case {
    std::string query, saved;
  } cases[] = {
      {"..%2F..%2Fx.zip", "x.zip"},
      {"%252E%252E%252Fy.zip", "y.zip"},  // encoded twice
      {"C%3A%5Cpkgs%5Cz.zip", "z.zip"},
      {"my%20package%20(1).zip", "my_package_(1).zip"},
      {"%E6%8A%A5%E8%A1%A8%EF%BC%88%E6%96%B0%EF%BC%89.zip", "报表（新）.zip"},
      {"", "upload.bin"},
  };
  for (const auto& c : cases) {
    // The content names its own target, so data saved under the wrong name would show.
    Reply r = upload(c.query, "PK\x03\x04 data for " + c.saved);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.json()["path"], (uploads() / c.saved).string());
    EXPECT_EQ(read_file(uploads() / c.saved), "PK\x03\x04 data for " + c.saved);
  }
  // Names starting with a dot are refused and not repaired. "a%2F.b" is a/.b, whose last part is
  // .b, so the check must come after the folders are cut off.
  for (const char* bad : {".hidden.zip", "..", "a%2F.b"}) {
    Reply r = upload(bad, "x");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "文件名不对") << bad;
  }
  Reply empty = upload("e.zip", "");
  EXPECT_EQ(empty.error(), "没有收到文件");
  // The refused empty upload must not leave an empty file that looks like a package.
  EXPECT_FALSE(fs::exists(uploads() / "e.zip"));
  EXPECT_NE(svc_->log().find("  [上传] x.zip（"), std::string::npos);
  // Replaces an earlier file of the same name.
  ASSERT_EQ(upload("x.zip", "second").status, 200);
  // The second content is shorter than the first, so leftovers of the old file would make this
  // differ.
  EXPECT_EQ(read_file(uploads() / "x.zip"), "second");
}

// The client announces more than it sends and then either stalls (the
// server's read time-out ends the body) or shuts down its sending half; both
// get the answer.
TEST_F(Upload, CutShortLeavesNothingBehind) {
  // 100000 bytes are announced and 1000 sent, so the service can tell that the file is incomplete.
  std::string req = strprintf(
      "POST /api/upload?name=cut.zip HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\nContent-Length: "
      "100000\r\n\r\n",
      api().token().c_str());
  for (bool half_close : {false, true}) {
    bool closed = false;
    // The 15 s leave time for the service's own read time-out in the stalled case, where nothing
    // else ends the body.
    std::string got =
        raw_exchange(api().port(), req + std::string(1000, 'z'), 15, &closed, half_close);
    EXPECT_TRUE(starts_with(got, "HTTP/1.1 400")) << half_close << ": " << got;
    EXPECT_NE(got.find("{\"error\":\"文件没有传完整\"}"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fs::exists(uploads() / "cut.zip"));
    // The partial file under its temporary name must be gone as well, not just the final one.
    EXPECT_FALSE(fs::exists(uploads() / "cut.zip.part"));
  }
}

// Hundreds of megabytes stream to disk without the server holding them.
TEST_F(Upload, LargeFileIsStreamed) {
  const long long size = 400LL * 1024 * 1024;
  httplib::Client cli("127.0.0.1", api().port());
  cli.set_write_timeout(60, 0);
  cli.set_read_timeout(60, 0);
  // One block of 1 MiB is sent again and again, so the test does not hold the file in memory
  // either.
  std::string chunk(1 << 20, 'q');
  auto res = cli.Post(
      "/api/upload?name=big.zip", {{"X-Token", api().token()}}, static_cast<size_t>(size),
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        (void)offset;
        // length is what is still to be sent; taking the smaller value keeps the last write within
        // the announced size. The 400 MiB divide into 400 full blocks.
        sink.write(chunk.data(), std::min(length, chunk.size()));
        return true;
      },
      "application/octet-stream");
  // Without a reply res is empty and must not be dereferenced below.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(static_cast<long long>(fs::file_size(uploads() / "big.zip")), size);
  // VmHWM is the peak of resident memory that Linux keeps for each process, so a buffer already
  // freed by now still counts.
  std::string status = read_file("/proc/" + std::to_string(svc_->proc->pid()) + "/status");
  auto pos = status.find("VmHWM:");
  ASSERT_NE(pos, std::string::npos);
  // "VmHWM:" has 6 characters; stoll skips the blanks after it and stops before the unit, kB.
  long long hwm_kb = std::stoll(status.substr(pos + 6));
#if defined(__SANITIZE_ADDRESS__)
  const long long limit_kb = 200 * 1024;  // the sanitizer's own overhead
#else
  // 64 MiB against a file of 400 MiB: holding even a fifth of it in memory would exceed the limit.
  const long long limit_kb = 64 * 1024;
#endif
  EXPECT_LT(hwm_kb, limit_kb) << "peak RSS " << hwm_kb << " kB";
  // Frees the 400 MiB at once instead of when the suite's directory goes.
  fs::remove(uploads() / "big.zip");
}

}  // namespace
}  // namespace ondrix::testing
