// Links the desktop layer and the local system calls for Windows: a check
// that they compile and that every Win32 call they make resolves (never
// run).
#include "desktop/desktop.h"
#include "online/local_system.h"

int main() {
  ondrix::DesktopHooks hooks;
  hooks.log = [](const std::string&) {};
  ondrix::_start_tray(hooks);
  ondrix::start_detached({"explorer", "/select,", ondrix::utf8_path("C:\\a.exe")});
  std::FILE* f = ondrix::open_file("a.part", "ab");
  if (f) std::fclose(f);
  return ondrix::legacy_windows() && ondrix::native_tool_platform() ? 0 : 1;
}
