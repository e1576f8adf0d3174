// HTTP requests to a product from inside the server: a direct-tcpip channel
// through the SSH connection, or curl / bash's /dev/tcp where the server
// refuses forwarding.
#include <unistd.h>

#include <algorithm>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "remote/channel_pump.h"
#include "remote/parallel_channels.h"
#include "remote/remote.h"
#include "remote/run_script.h"
#include "remote/ssh_handles.h"

namespace ondrix {

namespace {

// SSH's channel-open reason for forwarding that is refused by policy. Both callers treat it as
// lasting and set no_forward_, while other reasons concern only the port that was asked for.
constexpr int kAdministrativelyProhibited = 1;

}  // namespace

// The status stays 0 unless the data starts with a status line, so callers read 0 as no usable
// answer. Without a blank line everything counts as head and the body stays empty, even if a
// status was found.
HttpResponse parse_http(const std::string& data) {
  HttpResponse r;
  if (data.empty()) return r;
  size_t crlf = data.find("\r\n\r\n");
  size_t lf = data.find("\n\n");
  std::string head, body;
  // Whichever blank line comes first ends the head. With "X: 1\n\nbody\r\n\r\nmore" the split is
  // at the LF LF, and the later CRLF pair stays in the body.
  if (lf != std::string::npos && (crlf == std::string::npos || lf < crlf)) {
    head = data.substr(0, lf);
    body = data.substr(lf + 2);
  } else if (crlf != std::string::npos) {
    head = data.substr(0, crlf);
    body = data.substr(crlf + 4);
  } else {
    head = data;
  }
  static const Regex status_re("^HTTP/\\d(?:\\.\\d)?\\s+(\\d+)");
  if (auto m = status_re.search(head); m && m->begin == 0)
    r.status = static_cast<int>(to_int(std::string_view(m->group(1))));
  // Bytes that are not valid UTF-8 are replaced, so the body can differ in length from what was
  // received: a lone 0xFF becomes the three bytes of U+FFFD.
  r.body = utf8_replace(body);
  return r;
}

// Tries an object's own key before its children, then goes depth first and stops at the first hit.
// Null, booleans and empty strings do not count, and an object or array under the key is searched
// instead: {"version":{"version":"inner"}} gives "inner". Recursion is as deep as the nesting of
// j.
std::optional<std::string> find_key(const Json& j, const std::string& key) {
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && (it->is_string() || it->is_number())) {
      std::string v = json_text(*it);
      if (!v.empty()) return v;
    }
    for (const auto& [k, v] : j.items()) {
      if (auto f = find_key(v, key)) return f;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (auto f = find_key(v, key)) return f;
    }
  }
  return std::nullopt;
}

// A top-level status wins over one inside "data", and only that one level is unwrapped. The status
// value itself is not examined, just its presence.
std::optional<Json> health_record(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (answer.contains("status")) return answer;
  auto it = answer.find("data");
  if (it != answer.end() && it->is_object() && it->contains("status")) return *it;
  return std::nullopt;
}

// Tries a forwarded channel first and falls through to the script only when forwarding is
// prohibited. Failures mostly come back as an empty response with status 0; what escapes is a
// failed reconnect or a wrong host key.
HttpResponse Remote::http_get(int port, const std::string& path, int timeout) {
  if (!no_forward_) {
    try {
      if (!transport_alive(*impl_)) reconnect();
      // Taken after the possible reconnect, so that the handle belongs to the session now in use.
      ssh_session s = impl_->session.get();
      // Zero or a negative timeout means 6 seconds. The same value limits the channel open and,
      // further down, the silence allowed between two reads.
      long t = timeout > 0 ? timeout : 6;
      SshChannel ch(ssh_channel_new(s));
      if (!ch) throw ConnectionError(ssh_get_error(s));
      set_option(s, SSH_OPTIONS_TIMEOUT, &t, "TIMEOUT");
      int rc = ssh_channel_open_forward(ch.get(), "127.0.0.1", port, "127.0.0.1", 0);
      // The timeout set above belongs to the session, not to this channel, so this runs before rc
      // is examined and covers a refused open too.
      set_io_timeout(*impl_);
      add_round_trips(*impl_, 2);  // the channel's answer, then the request's
      if (rc != SSH_OK) {
        if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
        // libssh reports the channel-open failure reason only in its text.
        static const Regex reason_re("error \\((\\d+)\\)");
        auto m = reason_re.search(ssh_get_error(s));
        if (m && to_int(std::string_view(m->group(1))) == kAdministrativelyProhibited) {
          // Control leaves the try block from here and the script below serves this same request.
          // Later calls see the flag and skip the channel attempt altogether.
          no_forward_ = true;
        } else {
          // Any other refusal, such as reason 2 for a failed connect, or a text without a number,
          // is about this port, so forwarding stays in use for later calls.
          return {};
        }
      } else {
        // HTTP/1.0 with Connection: close lets the end of the channel mark the end of the body.
        // parse_http looks at neither Content-Length nor chunked encoding.
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
        if (ssh_channel_write(ch.get(), req.data(), static_cast<uint32_t>(req.size())) ==
            SSH_ERROR) {
          throw ConnectionError(ssh_get_error(s));
        }
        std::string data;
        std::vector<char> buf(65536);
        double last_data = mono_now();
        while (true) {
          int n = ssh_channel_read_nonblocking(ch.get(), buf.data(),
                                               static_cast<uint32_t>(buf.size()), 0);
          if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s));
          if (n > 0) {
            data.append(buf.data(), n);
            last_data = mono_now();
            continue;
          }
          // Checked only after a read that brought nothing, so bytes queued before the close are
          // drained first.
          if (ssh_channel_is_eof(ch.get()) || ssh_channel_is_closed(ch.get())) break;
          if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
          // Limits silence, not the whole transfer: with t = 6, chunks at 0, 5 and 10 seconds keep
          // the loop going until about 16. What has arrived by then is still parsed.
          if (mono_now() - last_data > t) break;
          usleep(10000);
        }
        ch.reset();
        return parse_http(data);
      }
    } catch (const ConnectionError&) {
      // The request is not repeated; the connection is only restored for the next call. An
      // exception from reconnect leaves the function, because the handlers further down belong to
      // another try block.
      if (!connected()) reconnect();
      return {};
    }
  }
  // A failed run is no answer, except when the connection itself is gone
  // for good or the server is not the one pinned: those end the job.
  try {
    // The run gets 10 more than the script, so the script's own limit can expire first: 6 for the
    // script means 16 for the run.
    return parse_http(run_script_text(
        *this, "http_get.sh",
        {{"port", std::to_string(port)}, {"path", path}, {"timeout", std::to_string(timeout)}},
        {.what = "在服务器内访问端口 " + std::to_string(port), .timeout = timeout + 10}));
  } catch (const HostKeyError&) {
    // Handlers are tried in order, so this one and the next must stay above the two wider ones,
    // which could otherwise turn these errors into an empty answer.
    throw;
  } catch (const ReconnectFailed&) {
    throw;
  } catch (const DeployError&) {
    return {};
  } catch (const ConnectionError&) {
    if (!connected()) reconnect();
    return {};
  }
}

std::optional<Json> Remote::health(int port) {
  HttpResponse r = http_get(port, "/api/health");
  if (r.status != 200) return std::nullopt;
  return health_from_body(r.body);
}

// Returns one entry per distinct port, with nullopt where no health record came back. The requests
// run side by side on separate channels, so a slow port does not hold up the others one after
// another.
std::map<int, std::optional<Json>> Remote::health_of(const std::vector<int>& ports_in) {
  std::vector<int> ports;
  for (int p : ports_in) {
    // Index i ties ports, fw, data and open together below, so duplicates go before any channel is
    // opened.
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  std::map<int, std::optional<Json>> out;
  if (ports.empty()) return out;
  if (!no_forward_) {
    try {
      if (!transport_alive(*impl_)) reconnect();
      ssh_session s = impl_->session.get();
      const double limit = 6;
      std::vector<ForwardChannel> fw = open_forwards(*impl_, ports, limit);
      bool prohibited = false;
      // One prohibited port ends the whole batch, and every port is then asked singly through
      // health(). A refusal for another reason just leaves that port without data.
      for (const auto& f : fw) prohibited |= !f.ch && f.refusal == kAdministrativelyProhibited;
      if (!prohibited) {
        std::vector<std::string> data(ports.size());
        std::vector<bool> open(ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
          open[i] = static_cast<bool>(fw[i].ch);
          if (!open[i]) continue;
          const std::string req =
              "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(ports[i]) +
              "\r\nConnection: close\r\n\r\n";
          if (ssh_channel_write(fw[i].ch.get(), req.data(), static_cast<uint32_t>(req.size())) ==
              SSH_ERROR) {
            throw ConnectionError(ssh_get_error(s));
          }
        }
        std::vector<char> buf(65536);
        double last_data = mono_now();
        // All channels share one idle clock. Data from any port restarts it, so a silent port is
        // given up 6 seconds after the last byte from any of them.
        while (std::find(open.begin(), open.end(), true) != open.end()) {
          bool got = false;
          for (size_t i = 0; i < ports.size(); ++i) {
            if (!open[i]) continue;
            ssh_channel ch = fw[i].ch.get();
            int n =
                ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0);
            if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s));
            if (n > 0) {
              data[i].append(buf.data(), n);
              got = true;
            } else if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
              open[i] = false;
            }
          }
          if (got) {
            last_data = mono_now();
            continue;
          }
          if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
          if (mono_now() - last_data > limit) break;
          usleep(10000);
        }
        add_round_trips(*impl_, 1);  // the requests and their answers
        for (size_t i = 0; i < ports.size(); ++i) {
          HttpResponse resp = parse_http(data[i]);
          // A port whose channel never opened has empty data, which parses to status 0 and ends as
          // nullopt like any answer other than 200.
          out[ports[i]] = resp.status == 200 ? health_from_body(resp.body) : std::nullopt;
        }
        return out;
      }
      no_forward_ = true;
    } catch (const ConnectionError&) {
      if (!connected()) reconnect();
      // Losing the connection voids the whole batch, including answers already received, since out
      // is filled only after the read loop.
      for (int p : ports) out[p] = std::nullopt;
      return out;
    }
  }
  for (int p : ports) out[p] = health(p);
  return out;
}

// Text that cannot be parsed and a literal JSON null take the same way out, as both show up here
// as null.
std::optional<Json> health_from_body(const std::string& body) {
  Json j = parse_json_bounded(body);
  if (j.is_null()) return std::nullopt;
  return health_record(j);
}

// Takes the first usable "version" at any depth, so a nested one can answer when the top level has
// none. A number comes back as text.
std::optional<std::string> Remote::app_version(int port, const std::string& path) {
  HttpResponse r = http_get(port, path);
  if (r.status != 200) return std::nullopt;
  Json j = parse_json_bounded(r.body);
  if (j.is_null()) return std::nullopt;
  return find_key(j, "version");
}

}  // namespace ondrix
