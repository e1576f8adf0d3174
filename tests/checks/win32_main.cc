// Links the desktop layer, the local system calls and the browser hand-over
// for Windows: a check that they compile and that every Win32 call they make
// resolves (never run).
#include "core/paths.h"
#include "desktop/desktop.h"
#include "online/local_system.h"
#include "service/browser.h"

int main() {
  ondrix::DesktopHooks hooks;
  hooks.log = [](const std::string&) {};
  ondrix::_start_tray(hooks);
  ondrix::start_detached({"explorer", "/select,", ondrix::utf8_path("C:\\a.exe")});
  std::FILE* f = ondrix::open_file(ondrix::path_from_utf8("下载\\a.part"), "ab");
  if (f) std::fclose(f);
  ondrix::open_browser("http://127.0.0.1:1/?t=x");
  return ondrix::legacy_windows() && ondrix::native_tool_platform() &&
                 !ondrix::default_conf_dir().empty()
             ? 0
             : 1;
}
