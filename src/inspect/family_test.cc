#include "inspect/family.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

// os-release values as the distributions ship them, on x86_64 and aarch64
// alike (the file does not differ by architecture).
TEST(ServerFamily, OsReleaseToFamilyAndManager) {
  struct Case {
    const char* id;
    const char* id_like;
    const char* found;  // the managers the server has, in probe order
    const char* family;
    std::optional<std::string> manager;
  } cases[] = {
      {"debian", "", "apt-get", "debian", "apt-get"},
      {"ubuntu", "debian", "apt-get", "debian", "apt-get"},
      {"linuxmint", "ubuntu debian", "apt-get", "debian", "apt-get"},
      {"rhel", "fedora", "dnf yum", "rhel", "dnf"},
      {"centos", "rhel fedora", "yum", "rhel", "yum"},
      {"rocky", "rhel centos fedora", "dnf yum", "rhel", "dnf"},
      {"almalinux", "rhel centos fedora", "dnf yum", "rhel", "dnf"},
      {"ol", "fedora", "dnf yum", "rhel", "dnf"},
      {"openEuler", "", "dnf yum", "openeuler", "dnf"},
      {"kylin", "", "dnf yum", "kylin", "dnf"},
      {"kylin", "debian", "apt-get", "kylin", "apt-get"},
      {"uos", "", "yum", "uos", "yum"},
      {"uos", "debian", "apt-get", "uos", "apt-get"},
      {"anolis", "rhel fedora centos", "dnf yum", "anolis", "dnf"},
      {"sles", "suse", "zypper", "suse", "zypper"},
      // Another family's tool on the PATH is never taken.
      {"ubuntu", "debian", "dnf apt-get", "debian", "apt-get"},
      {"ubuntu", "debian", "dnf", "debian", std::nullopt},
      {"kylin", "", "apt-get", "kylin", std::nullopt},
      {"openEuler", "", "apt-get", "openeuler", std::nullopt},
      // Unknown families get no manager, whatever they have.
      {"arch", "", "", "", std::nullopt},
      {"alpine", "", "apt-get", "", std::nullopt},
      {"", "", "apt-get", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ServerFamily f = server_family(c.id, c.id_like);
    EXPECT_EQ(f.key, c.family) << c.id << " / " << c.id_like;
    Json kv = {{"distro_id", c.id}, {"distro_like", c.id_like}, {"pkgs", c.found}};
    settle_package_manager(kv);
    EXPECT_EQ(kv["family"], *c.family ? c.family : "unknown") << c.id;
    if (c.manager) {
      EXPECT_EQ(kv.value("pkg", ""), *c.manager) << c.id << " / " << c.found;
    } else {
      EXPECT_FALSE(kv.contains("pkg")) << c.id << " / " << c.found;
    }
  }
}

TEST(ServerFamily, ProbeWithoutOsReleaseDropsTheFirstManagerFound) {
  Json kv = {{"pkg", "yum"}, {"pkgs", "yum apt-get"}};
  settle_package_manager(kv);
  EXPECT_EQ(kv["family"], "unknown");
  EXPECT_FALSE(kv.contains("pkg"));
}

}  // namespace
}  // namespace ondrix
