// The identity of this computer, one of the three ingredients of the host
// store's key: secrets saved on one computer cannot be read on another.
//
// Thread-safety: machine_id() may be called from any thread; the test setter
// must be called before other threads use it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix {

// `_machine_id`: Linux /etc/machine-id or /var/lib/dbus/machine-id, macOS the
// IOPlatformUUID that ioreg reports, Windows the registry's MachineGuid; when
// none is found, node_id() of the network hardware address. Never throws.
std::string machine_id();

// Tests only: replaces the source of machine_id(); nullptr restores the
// operating system's.
using MachineIdSource = std::string (*)();
void set_machine_id_source_for_testing(MachineIdSource source);

// The first file of `paths` that exists and holds something besides white
// space, trimmed; "" when there is none.
std::string first_id_file(const std::vector<std::filesystem::path>& paths);

// The quoted value of the line `"IOPlatformUUID" = "…"` in ioreg's output,
// or "".
std::string parse_ioreg_uuid(std::string_view ioreg_output);

// "node-" and the 48-bit hardware address as lower-case hexadecimal without
// leading zeros ("node-%x"). `mac` is the colon-separated form of
// /sys/class/net/*/address; "" when it is not one.
std::string node_id_from_mac(std::string_view mac);

// The fallback identity. The hardware address is that of the first network
// interface in name order that is not the loopback and has a non-zero
// address. Where there is none at all, "node-0": a stable value keeps the
// secrets readable from run to run, which a random one would not.
std::string node_id();

}  // namespace ondrix
