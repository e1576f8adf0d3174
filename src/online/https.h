// The one HTTPS client of the program, for the online check and the
// downloads: a thin layer over libcurl. Every request carries the user agent
// "OndrixDeploy/<TOOL_VERSION> (<system>)", follows redirects (http and
// https only), honours the usual proxy variables (https_proxy, no_proxy, …)
// and verifies the server's certificate against the standard CA list (the
// build setting ONDRIX_CA_BUNDLE, else libcurl's own), or against the
// system's default trust store when that list cannot be read.
//
// Failures are thrown as HttpStatusError (the server answered with an error
// status) or NetError (no usable answer); _net_err() turns either into the
// operator's text. A transfer made on a job's worker thread stops at the
// next block when the job is stopped: JobCancelled passes through.
//
// Thread-safety: every function may be called from any thread; each call
// uses a handle of its own.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace ondrix {

// The server answered with an HTTP error status.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(long status);
  long status() const { return status_; }

 private:
  long status_;
};

// No usable answer: the connection failed or broke, a time limit ran out,
// the name did not resolve, the certificate was refused, the body was not
// what was asked for.
class NetError : public std::runtime_error {
 public:
  enum class Kind { kOther, kTimeout, kResolve };
  NetError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// `_net_err`: the operator's text for a failure of a request (the table of
// HTTP status, certificate, time-out and name-resolution texts; otherwise
// the failure's own text, or its type's name when the text is empty).
std::string _net_err(const std::exception& e);
// The same for a stored failure; "" for a null pointer.
std::string _net_err(const std::exception_ptr& e);

// "OndrixDeploy/2.2.1 (linux)".
std::string user_agent();

// A GET with `Accept: application/json`, 8 seconds in all, at most 8 MiB of
// body, which must be UTF-8 and parse as JSON (nested at most kMaxJsonDepth).
Json fetch_json(const std::string& url);

// The Content-Length announced for a HEAD of `url` (15 seconds in all);
// nullopt when the request fails, the status is an error, or the length is
// missing or 0.
std::optional<long long> head_length(const std::string& url);

// What a streamed GET learns before its body: the final answer's status
// and headers (names in lower case, after every redirect).
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, or nullopt.
  std::optional<std::string> header(const std::string& lower_name) const;
  // Content-Length when announced.
  std::optional<long long> content_length() const;
};

struct StreamRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long connect_timeout = 20;         // seconds
  // The transfer fails when no byte arrives for this long (a stalled
  // connection); a slow but moving transfer may take as long as it needs.
  long stall_timeout = 20;
  // Called once, with the final answer's head, before the first body byte
  // (also for an empty body). A throw aborts the transfer and is rethrown.
  std::function<void(const ResponseHead&)> on_head;
  // Called for each block of the body (up to kStreamBlock bytes); a throw
  // aborts the transfer and is rethrown.
  std::function<void(const char* data, size_t len)> on_data;
};

constexpr size_t kStreamBlock = 262144;

// A streamed GET. Returns the final status after the body arrived whole.
// Throws HttpStatusError for a status of 400 or more (without calling
// on_data), NetError for every transport failure, and whatever the
// callbacks threw (JobCancelled included).
long stream_get(const StreamRequest& req);

// Tests only: trust this CA file instead of the standard list ("" restores
// the standard list). REQUIRES: no request is running.
void set_ca_file_for_tests(const std::string& path);

}  // namespace ondrix
