// Links the desktop layer for Windows: a check that the tray compiles and
// that every Win32 call it makes resolves (never run).
#include "desktop/desktop.h"

int main() {
  ondrix::DesktopHooks hooks;
  hooks.log = [](const std::string&) {};
  ondrix::_start_tray(hooks);
  return 0;
}
