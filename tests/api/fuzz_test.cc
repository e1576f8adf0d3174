// A bounded fuzz run against the running test build: random methods, paths,
// headers and bodies, non-UTF-8 bytes, absurd Content-Length values. The
// server must stay up and answer only with refusals (4xx, 501) — or not at
// all while it still waits for a body that never comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "api_fixture.h"
#include "core/text.h"

namespace ondrix::testing {
namespace {

class Fuzzer {
 public:
  Fuzzer(uint32_t seed, const std::string& token, int port)
      : rng_(seed), token_(token), port_(port) {}

  // One request and whether it may be answered with 204 (the favicon).
  std::pair<std::string, bool> request() {
    static const char* kMethods[] = {"GET",     "POST",  "PUT",    "DELETE",  "HEAD",
                                     "OPTIONS", "PATCH", "TRACE",  "CONNECT", "FOO",
                                     "get",     "",      "P\xffST"};
    static const std::string kPaths[] = {"/",
                                         "/index.html",
                                         "/favicon.ico",
                                         "/api/ping",
                                         "/api/state",
                                         "/api/jobs",
                                         "/api/jobs/abc/events?since=-5",
                                         "/api/jobs/%00/answer",
                                         "/api/upload?name=..%2F..%2Fx",
                                         "/api/settings",
                                         "/api/shutdown",
                                         "/api/fs?dir=/etc",
                                         "/api/hosts/delete",
                                         "/%FF%FE",
                                         "*",
                                         "/api/jobs/" + std::string(300, 'a') + "/cancel"};
    std::string method = pick(kMethods);
    std::string path = coin(8) ? random_bytes(1 + rng_() % 64) : pick(kPaths);
    if (coin(20)) path = "/" + std::string(10000 + rng_() % 10000, 'x');
    // The right token only travels with a POST whose body is never a usable
    // JSON object, so that every answer stays a refusal. Shutdown reads no
    // body at all, so it never gets the token: that would be a real request.
    std::string body;
    if (coin(2)) body = "\xff" + random_bytes(rng_() % 3000);
    bool with_token = method == "POST" && !body.empty() && coin(2) &&
                      path.find("/api/upload") != 0 && path != "/api/shutdown";
    bool favicon = path == "/favicon.ico";
    std::string req = method + " " + path + " HTTP/1." + (coin(10) ? "0" : "1") + "\r\n";
    if (!coin(6)) req += "Host: " + std::string(coin(5) ? "evil.example" : "127.0.0.1") + "\r\n";
    if (with_token) req += "X-Token: " + token_ + "\r\n";
    if (coin(4)) req += "X-Token: " + header_bytes(rng_() % 40) + "\r\n";
    if (coin(5)) req += "Origin: http://127.0.0.1:" + std::to_string(rng_() % 70000) + "\r\n";
    if (coin(5))
      req += std::string("Sec-Fetch-Site: ") + (coin(2) ? "cross-site" : "same-site") + "\r\n";
    if (coin(5)) req += "Cookie: od_token=" + header_bytes(rng_() % 40) + "\r\n";
    if (coin(8) && !with_token) req += "Transfer-Encoding: chunked\r\n";
    if (coin(10)) req += "Expect: 100-continue\r\n";
    // A broken header line may hold a blank line that ends the head early and
    // drops the Content-Length after it, so it never rides with the token.
    if (coin(10) && !with_token) req += random_bytes(rng_() % 200) + "\r\n";
    static const char* kLengths[] = {
        "0", "-1", "abc", "99999999999999999999", "1048577", "107374182400", "5", " 12 ", "+3"};
    if (coin(3) && !with_token) {
      req += std::string("Content-Length: ") + pick(kLengths) + "\r\n";
    } else if (!body.empty()) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return {req, favicon};
  }

 private:
  bool coin(int n) { return rng_() % static_cast<uint32_t>(n) == 0; }
  template <typename T, size_t N>
  const T& pick(T (&a)[N]) {
    return a[rng_() % N];
  }
  std::string random_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng_() % 256));
    return s;
  }
  // Random header value bytes that cannot end the line (and so the head).
  std::string header_bytes(size_t n) {
    std::string s = random_bytes(n);
    for (char& c : s)
      if (c == '\r' || c == '\n') c = '?';
    return s;
  }
  std::mt19937 rng_;
  std::string token_;
  int port_;
};

TEST(Fuzz, RandomRequestsGetOnlyRefusals) {
  Running svc;
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  // ONDRIX_FUZZ_SEED replays a run that failed.
  const char* fixed = std::getenv("ONDRIX_FUZZ_SEED");
  const uint32_t seed = fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                              : static_cast<uint32_t>(std::random_device{}());
  std::atomic<int> sent{0}, bad{0};
  std::vector<std::string> failures;
  std::mutex mu;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      Fuzzer f(seed + static_cast<uint32_t>(w), svc.proc->token(), svc.proc->port());
      while (std::chrono::steady_clock::now() < deadline) {
        auto [req, favicon] = f.request();
        std::string got = raw_exchange(svc.proc->port(), req, 0.25);
        ++sent;
        // An interim "100 Continue" is fine: the final answer counts.
        if (starts_with(got, "HTTP/1.1 100 Continue\r\n\r\n")) got = got.substr(25);
        if (got.empty()) continue;  // still waiting for a body; the read time-out ends it
        std::string status = got.substr(0, std::min<size_t>(12, got.size()));
        bool fine = starts_with(status, "HTTP/1.1 4") || starts_with(status, "HTTP/1.1 501") ||
                    (favicon && starts_with(status, "HTTP/1.1 204"));
        if (!fine) {
          ++bad;
          std::lock_guard<std::mutex> lock(mu);
          if (failures.size() < 5)
            failures.push_back(req.substr(0, 300) + "\n=> " + got.substr(0, 300));
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad.load(), 0) << "seed " << seed << "\n" << (failures.empty() ? "" : failures[0]);
  // Many requests wait out a 0.25 s read for a body that never comes, so a
  // loaded two-core machine gets through far fewer; this only proves the run
  // really exercised the server.
  EXPECT_GT(sent.load(), 50);
  ASSERT_TRUE(svc.proc->running()) << "seed " << seed;
  EXPECT_EQ(svc.api->get("/api/ping").status, 200);
  EXPECT_EQ(svc.log().find("程序内部错误"), std::string::npos);
  EXPECT_EQ(svc.log().find("[错误]"), std::string::npos) << svc.log();
}

}  // namespace
}  // namespace ondrix::testing
