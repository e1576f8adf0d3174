// A suitable Java on the server before a product is installed or upgraded:
// one already there, else one of three ways the operator picks (a JDK
// archive from this computer unpacked under /opt/ondrix-jdk, OpenJDK from
// the server's package manager, or a path typed in), each failure leading
// back to the choice.
//
// Thread-safety: runs on the job thread that owns the Remote; the questions
// block it until the page answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/output.h"
#include "hosts/ctx.h"

namespace ondrix {

class Remote;
struct EnvInfo;
struct JdkInfo;

// Where uploaded JDKs are unpacked, one folder per archive top folder.
inline constexpr const char* kJdkRoot = "/opt/ondrix-jdk";

// The path of a `java` of major version `min_major` or newer on the
// server: from the probe's list when one is there (the one on the PATH
// first), else through the operator's choice. Throws UserAbort when a
// question is cancelled; JobCancelled passes through.
std::string resolve_java(Remote& r, const EnvInfo& env, int min_major,
                         const Settings& settings = Settings());

// Asks for a local JDK archive, refuses one that cannot serve the server,
// uploads it and unpacks it under /opt/ondrix-jdk; returns the new java.
// `arch` is the server's `uname -m`. Throws DeployError.
std::string upload_jdk(Remote& r, const std::string& arch, int min_major,
                       const Settings& settings = Settings());

// Installs OpenJDK `min_major` with the server's package manager (EnvInfo
// `pkg`) and finds it by probing again. Throws DeployError.
std::string online_install_java(Remote& r, const EnvInfo& env, int min_major);

// The Java home of a java executable: the path without "/bin/java", or the
// folder two levels up when it does not end so.
std::string java_home_of(const std::string& java_bin);

// The pure pieces of the above, apart so that they can be tested alone.

// "x64" for x86_64, otherwise the architecture unchanged.
std::string arch_label(const std::string& server_arch);

// The options of the choice question (values "upload", "online",
// "manual"); the online one only when the server has a package manager.
std::vector<ChoiceOption> java_choice_options(const std::optional<std::string>& pkg, int min_major);

// The JDK file question: its three detail lines (with the links to the
// vendor's release page and the mirror) and the members the page uses to
// mark archives that do not fit: `arch` (the server's), `accept_arch` and
// `min_major`.
Json jdk_question_detail(const std::string& server_arch, int min_major, const Settings& settings);
Json jdk_question_extra(const std::string& server_arch, int min_major);

// Throws the DeployError that refuses `jdk` for a server of `server_arch`,
// in the order: no java, another operating system, another architecture,
// too old. Returns for an archive that may be tried.
void check_jdk(const JdkInfo& jdk, const std::string& server_arch, int min_major);

// A package manager's package and install command for Java `major`
// (apt-get: the install, and after `apt-get update` the same install once
// more). nullopt for a manager that is not in the table.
struct JavaPackage {
  std::string package;
  std::string command;  // as shown and run, every value shell-quoted
};
std::optional<JavaPackage> java_package(const std::string& manager, int major);

// The version in double quotes after "version" in `java -version` output
// ("21.0.5" of `openjdk version "21.0.5" 2024-10-15`); nullopt without one.
std::optional<std::string> version_in(const std::string& java_version_output);

}  // namespace ondrix
