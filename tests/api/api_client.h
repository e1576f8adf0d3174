// A thin client for the assistant's API in the tests: the right Host,
// token and Origin unless a test says otherwise.
#pragma once

#include <httplib.h>

#include <string>

#include "core/json.h"
#include "service_process.h"

namespace ondrix::testing {

struct Reply {
  int status = 0;  // 0: no reply
  httplib::Headers headers;
  std::string body;
  // A body that does not parse gives null, so a test fails on its own comparison instead of on an
  // exception.
  Json json() const {
    try {
      return Json::parse(body);
    } catch (...) {
      return Json();
    }
  }
  // Gives "" when the body is no object or has no error member, so comparing with "" asserts that
  // no error was reported.
  std::string error() const {
    Json j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  // An absent header and an empty one both read as "".
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class Api {
 public:
  Api(int port, std::string token) : port_(port), token_(std::move(token)) {}
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // Each call uses a new client, so no connection state passes between requests. An X-Token in
  // extra wins over the session token, which lets a test send a wrong one.
  Reply get(const std::string& path, httplib::Headers extra = {}, bool with_token = true) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(10, 0);
    if (with_token && !extra.count("X-Token")) extra.emplace("X-Token", token_);
    return convert(cli.Get(path.c_str(), extra));
  }
  Reply post_raw(const std::string& path, const std::string& body, httplib::Headers extra = {},
                 bool with_token = true) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(10, 0);
    if (with_token && !extra.count("X-Token")) extra.emplace("X-Token", token_);
    return convert(cli.Post(path.c_str(), extra, body, "application/json"));
  }
  Reply post(const std::string& path, const Json& body = Json::object()) const {
    return post_raw(path, body.dump());
  }
  // Polls a job's events until `until` holds for a snapshot or the timeout.
  Json poll_until(const std::string& id, const std::function<bool(const Json&)>& until,
                  double timeout_seconds = 10, Json* all_events = nullptr) const;

 private:
  // A transport failure leaves status at 0, which no real HTTP reply carries.
  static Reply convert(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    return out;
  }
  int port_;
  std::string token_;
};

}  // namespace ondrix::testing
