// What differs between the desktop systems the assistant runs on, as far as
// the downloads and the version check need it: the system's name, the
// machine the assistant's own download must fit, files opened by path, and
// starting a program without waiting for it. Everything above this file is
// the same on Windows, macOS and Linux.
//
// Only standard headers here (and core/paths.h, which has no others) and,
// in local_system.cc, the system's own, so that the Windows cross compiler
// and the macOS compile check (label check) take the file as it is.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"  // utf8_path, path_from_utf8

namespace ondrix {

// "windows", "macos" or "linux" (any other desktop).
const char* desktop_system();

// std::fopen by path in any language, the file not inherited by programs
// the assistant starts. `mode` is "rb", "wb" or "ab". Null with errno set
// when it fails.
std::FILE* open_file(const std::filesystem::path& p, const char* mode);

// The modification time in whole seconds since the Unix epoch; 0 when the
// file cannot be read.
long long file_mtime(const std::filesystem::path& p);

// The machine this assistant runs on, as the download site names the
// assistant's builds: "windows-x64", "windows7-x64" (Windows before 8.1),
// "mac-arm64", "mac-x86_64"; nullopt for Linux and for Windows on other
// processors.
std::optional<std::string> native_tool_platform();
// Windows older than 6.3 (7 and 8); false elsewhere and when unknown.
bool legacy_windows();

// The command line that gives a Windows program `args` as its argv by the
// Microsoft C runtime's rules (what CreateProcessW takes): arguments with a
// blank or a double quote, and empty ones, in double quotes; a double quote
// written \", and backslashes doubled where they come before one.
std::string windows_command_line(const std::vector<std::string>& args);

// Starts args[0] (looked up as the system looks up commands) with `args`,
// without a console window and with nothing on its standard streams, and
// does not wait for it. Throws std::runtime_error with the system's message
// when it cannot be started. REQUIRES: !args.empty().
void start_detached(const std::vector<std::string>& args);

}  // namespace ondrix
