// The session log: one plain-text file per day in CONF_DIR/logs that every
// run appends to, and the masking passes that keep secrets out of it.
//
// Thread-safety: every member may be called from any thread; each record is
// written whole under one lock and flushed at once.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ondrix {

class SessionLog {
 public:
  // Opens CONF_DIR/logs/ondrix-deploy-<yyyymmdd>.log for appending and
  // writes the run's banner. Any failure leaves the log closed for the run.
  void open();
  void open_in(const std::filesystem::path& conf_dir);
  // Appends one record (trailing newlines folded to one). Does nothing when
  // the log is closed or `s` is empty; never fails.
  void write(std::string_view s);
  // The file's path, or nullopt before open / when opening failed.
  std::optional<std::filesystem::path> path() const;
  bool is_open() const;
  // Tests only: closes the file.
  void close();

 private:
  mutable std::mutex mu_;
  FILE* fh_ = nullptr;                         // GUARDED_BY(mu_)
  std::optional<std::filesystem::path> path_;  // GUARDED_BY(mu_)
};

SessionLog& LOG();

// The log line of a JobEvent (empty for "live" and "progress").
std::string log_line_for(const Json& event);

// Replaces the rest of every setup-token line ("令牌：…", "初始化令牌: …")
// by ***; a text without "令牌" is returned unchanged.
std::string mask_token(std::string_view text);
// JSON "password" values, setup-token lines and PASSWORD/SECRET/TOKEN…=
// assignments replaced by ***.
std::string mask(std::string_view text);

}  // namespace ondrix
