// Opening the page in the operator's browser.
//
// The order of attempts is the same on every system; what differs is the
// Platform underneath (the shell's on Windows, the desktop's opener
// elsewhere; tests use a recording one).
#pragma once

#include <optional>
#include <string>

namespace ondrix {

class BrowserPlatform {
 public:
  virtual ~BrowserPlatform() = default;
  // Windows older than 6.3, whose default-browser hand-over is unreliable.
  virtual bool legacy_windows() = 0;
  virtual std::optional<std::string> env(const std::string& name) = 0;
  virtual bool file_exists(const std::string& path) = 0;
  // Starts `exe` with `url` as its only argument.
  virtual bool start_process(const std::string& exe, const std::string& url) = 0;
  // The desktop's "open in the default browser" (a new window when it can).
  virtual bool open_default(const std::string& url) = 0;
  // ShellExecuteW with the default verb; false where there is none.
  virtual bool shell_execute(const std::string& url) = 0;
  // Packaged Windows builds show the address in a message box as a last resort.
  virtual bool can_show_message() = 0;
  virtual void show_message(const std::string& text) = 0;
};

// `_open_browser` over a given platform; never throws.
void open_browser_with(BrowserPlatform& platform, const std::string& url);
// `_open_browser` on this system (the shell on Windows, `open` on macOS,
// xdg-open on Linux).
void open_browser(const std::string& url);

}  // namespace ondrix
