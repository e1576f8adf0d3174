// The checklist of a server before a first installation (env_report), and
// the two repairs that belong to it: the font libraries the report and wall
// products need for PDF and image export (install_fonts) and opening the
// service port in the server's firewall (open_firewall). All of them report
// through core/output.h on the calling job's timeline.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrix {

class Remote;
class Package;
struct EnvInfo;

// What the checklist needs to know of the package.
struct PackageNeeds {
  std::string product;       // catalogue key
  int java_req = 0;          // Java major version the package asks for
  long long total_size = 0;  // bytes of all its files
};
PackageNeeds needs_of(const Package& pkg);

// The free space a first installation needs, in MiB: twice the package's
// whole megabytes plus 1024.
long long disk_need_mb(long long total_size);

// Shows the step "环境检查" and one line per check, and returns the reasons
// that block the installation ("非 Linux", "磁盘空间不足", "缺少 tar",
// "缺少 gzip"); empty when it may go on. A fact the probe did not report
// blocks nothing.
std::vector<std::string> env_report(const EnvInfo& env, const std::string& inst_dir, int port,
                                    const PackageNeeds& pkg);

// The font packages and command prefix of a package manager ("dnf", "yum",
// "apt-get", "zypper"); nullopt for another.
struct FontPackages {
  std::string packages;  // "fontconfig freetype"
  std::string prefix;    // "dnf install -y"
};
std::optional<FontPackages> font_packages(const std::string& pm);

// Installs the font packages with `pm` and reports the outcome as one line;
// never fails the operation (a stop request and a connection that cannot be
// restored pass through).
void install_fonts(Remote& r, const std::string& pm);

// The firewall command that opens `port` for `fw` ("firewalld" or "ufw").
std::string firewall_command(const std::string& fw, int port);

// When the probe found firewalld or ufw not yet opening `port`, asks
// whether to open it and does so; reports the outcome as one line and never
// fails the operation (as install_fonts).
void open_firewall(Remote& r, const EnvInfo& env, int port);

}  // namespace ondrix
