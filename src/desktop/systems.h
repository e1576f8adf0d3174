// The real desktop systems, one per platform; each exists only in a build
// for that platform.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop.h"

namespace ondrix {

#if defined(_WIN32)
// The notification-area icon over user32, shell32 and kernel32
// (win32_system.cc). REQUIRES: used on one thread only, the one that calls
// run_loop.
std::unique_ptr<DesktopSystem> make_win32_system();
#endif

#if defined(__APPLE__)
// The menu-bar item over AppKit (mac_system.mm). REQUIRES: the main thread.
std::unique_ptr<DesktopSystem> make_mac_system();
// Security, CoreFoundation and /usr/bin/xattr (mac_system.mm).
std::unique_ptr<TranslocationSystem> make_mac_translocation();
// The running executable's path (_NSGetExecutablePath), resolved.
std::optional<std::string> mac_executable_path();
#endif

}  // namespace ondrix
