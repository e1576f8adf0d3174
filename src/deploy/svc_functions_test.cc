// The service-control block run by real bash against folders made here.
// What needs a running Java, another account or systemd is covered on the
// bench hosts (tests/e2e/deploy).
#include "deploy/svc_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/text.h"
#include "support/local_bash.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

// Each test builds its block with block(), appends the shell commands it wants to try and hands
// the whole text to run(). Results are read back from stdout, the exit status and the files left
// under root_.
class SvcFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // tar and setsid are absent from this list, and later tests depend on that:
    // TaroptOnlyForGnuTar begins with no tar at all, and the last test needs a start that falls
    // back to nohup.
    for (const char* t : {"cp", "mkdir", "rm", "chown", "id", "nohup", "tail"}) bash_.tool(t);
    root_ = bash_.root();
  }

  void write(const fs::path& p, const std::string& text, int mode = 0644) {
    bash_.write(p, text, mode);
  }

  // Runs `script` with our PATH only; returns stdout, `rc` the exit status.
  std::string run(const std::string& script, int* rc = nullptr, const std::string& env = "") {
    LocalBash::Result r = bash_.run(script, env);
    if (rc) *rc = r.code;
    return r.out;
  }

  // The defaults give the plainest installation: owner root, no systemd, profile prod and, from
  // the null Json, no environment pairs.
  std::string block(const std::string& key, const fs::path& dir, const std::string& owner = "",
                    bool unit = false, const std::string& profile = "", const Json& env = Json()) {
    return svc_functions(key, dir.string(), owner, unit, profile, env);
  }

  // Every entry under `dir` (relative, "/" after directories, "@" after links).
  static std::set<std::string> tree(const fs::path& dir) {
    // A set makes the comparison independent of the order in which the directory is read. A
    // missing folder gives the same empty set as an empty one.
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      std::string rel = it->path().lexically_relative(dir).string();
      // is_directory() follows links, so the link test has to come first; otherwise a link to a
      // folder would be listed with "/" and look like a real copy.
      if (it->is_symlink()) {
        out.insert(rel + "@");
        it.disable_recursion_pending();
      } else {
        out.insert(rel + (it->is_directory() ? "/" : ""));
      }
    }
    return out;
  }

  // Waits up to 10 s for the file to hold `needle`.
  static std::string wait_for(const fs::path& p, const std::string& needle) {
    std::string text;
    // 200 rounds of 50 ms make the 10 s. The file is opened anew each round because the background
    // start may not have created it yet; a failed open just reads as empty text.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(p);
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.find(needle) != std::string::npos) break;
      ::usleep(50000);
    }
    // After a timeout the last text read is returned all the same, so the caller's own expectation
    // fails and can print it.
    return text;
  }

  LocalBash bash_{"svc"};
  fs::path root_;
};

TEST_F(SvcFunctions, VariablesKeepAwkwardValuesAndTheBlockIsAppendable) {
  // The folder name combines a single quote, double quotes, blanks and a command substitution, so
  // it survives only if it is quoted as one literal word.
  const fs::path dir = root_ / "opt/it's a \"dir\" $(touch x)";
  std::string text = block("ondrix-wall", dir, "", true);
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("# "), std::string::npos) << "comment lines stay in the source";
  EXPECT_EQ(text.find("__"), std::string::npos) << text;
  // The block's leading line break ends the "true" command, and its trailing one lets printf start
  // a line of its own. Without either, the neighbouring commands would run together.
  std::string out = run("true" + text +
                        "printf '%s|' \"$D\" \"$J\" \"$SVC\" \"$UNIT\" \"$OWNER\" \"$STOP_WAIT\"");
  // printf repeats its format for each argument, hence the bar after every value. The 1 comes from
  // unit, root from the empty owner, and 90 is set by the script itself, as no argument carries
  // it.
  EXPECT_EQ(out, dir.string() + "|ondrix-wall.jar|ondrix-wall|1|root|90|");
  EXPECT_FALSE(fs::exists(root_ / "x"));
  out = run(block("ondrix-datalink", "/srv/dl", "svc user") + "printf '%s|' \"$UNIT\" \"$OWNER\"");
  EXPECT_EQ(out, "0|svc user|");
  EXPECT_EQ(run(block("ondrix-report", "/x") + "say 已停止 now"), ">> 已停止 now\n");
}

TEST_F(SvcFunctions, TaroptOnlyForGnuTar) {
  // The same text runs three times and only the tar on the PATH changes, so TAROPT must be worked
  // out on the server at run time and not when the block is built.
  const std::string show = block("ondrix-report", "/x") + "printf '[%s]' \"$TAROPT\"";
  EXPECT_EQ(run(show), "[]") << "no tar at all";
  write(root_ / "bin/tar", "#!/bin/sh\necho 'bsdtar 3.6.2 - libarchive 3.6.2'\n", 0755);
  EXPECT_EQ(run(show), "[]");
  bash_.hide("tar");
  bash_.tool("tar");
  EXPECT_EQ(run(show), "[--anchored --no-wildcards-match-slash]");
}

TEST_F(SvcFunctions, CpCopyHiddenEntriesSkipListAndDataExcludes) {
  // The names cover the edges of the copy: hidden entries including "..odd", which a careless dot
  // pattern misses, "-dash", which cp could read as an option, and the logs, staging, pid, .bak
  // and .new entries that must stay behind.
  const fs::path src = root_ / "inst";
  for (const char* f :
       {"ondrix-report.jar", ".env", "..odd", ".hidden/x", "config/a.properties", "-dash",
        "logs/console.out", ".ondrix-staging/pkg/x", "ondrix-report.pid", "start.sh.bak.1",
        "ondrix-report.jar.new", "data/keep", "data/.hid", "data/backups/b", "data/cache1/c",
        "data/cachex", "data/temp/t", "data/temporary/t", "data/logs/l"}) {
    write(src / f, f);
  }
  int rc = -1;
  const fs::path t0 = root_ / "t0", t1 = root_ / "t1";
  // The last argument of cp_copy decides about data/: 0 leaves it out, 1 takes it along minus the
  // product's exclusions.
  run(block("ondrix-report", src) + "cp_copy " + shell_quote(src.string()) + " " +
          shell_quote(t0.string()) + " 0",
      &rc);
  EXPECT_EQ(rc, 0);
  const std::set<std::string> program = {
      "ondrix-report.jar",   ".env", "..odd", ".hidden/", ".hidden/x", "config/",
      "config/a.properties", "-dash"};
  EXPECT_EQ(tree(t0), program);

  run(block("ondrix-report", src) + "cp_copy " + shell_quote(src.string()) + " " +
          shell_quote(t1.string()) + " 1",
      &rc);
  EXPECT_EQ(rc, 0);
  // The expected tree is the program set plus data/. Both cache1 and cachex match cache* and are
  // missing, while "temporary" stays because temp has to match the whole name.
  std::set<std::string> with_data = program;
  // backups, cache* and temp are left out of data/; "temporary" and a logs
  // folder inside data/ are not.
  for (const char* e : {"data/", "data/keep", "data/.hid", "data/temporary/", "data/temporary/t",
                        "data/logs/", "data/logs/l"}) {
    with_data.insert(e);
  }
  EXPECT_EQ(tree(t1), with_data);

  // A product without exclusions copies all of data/.
  const fs::path t2 = root_ / "t2";
  // The source folder is unchanged and only the product key differs, which shows that the
  // exclusions come from the block and not from the folder.
  run(block("ondrix-datalink", src) + "cp_copy " + shell_quote(src.string()) + " " +
          shell_quote(t2.string()) + " 1",
      &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(tree(t2).count("data/backups/b"));
  EXPECT_TRUE(tree(t2).count("data/cachex"));
}

TEST_F(SvcFunctions, CpCopyDataLinkIsCopiedAsTheLink) {
  // The real data lies outside the installation, so following the link would copy the whole of
  // db/file's folder into the target.
  const fs::path src = root_ / "inst", elsewhere = root_ / "bigdisk/data";
  write(src / "ondrix-wall.jar", "j");
  write(elsewhere / "db/file", "d");
  fs::create_symlink(elsewhere, src / "data");
  int rc = -1;
  for (const char* flag : {"0", "1"}) {
    const fs::path t = root_ / (std::string("t") + flag);
    run(block("ondrix-wall", src) + "cp_copy " + shell_quote(src.string()) + " " +
            shell_quote(t.string()) + " " + flag,
        &rc);
    EXPECT_EQ(rc, 0);
    // With 0 even the link is left out; with 1 it arrives as one entry with its target path
    // unchanged.
    if (std::string(flag) == "0") {
      EXPECT_EQ(tree(t), (std::set<std::string>{"ondrix-wall.jar"}));
    } else {
      EXPECT_EQ(tree(t), (std::set<std::string>{"ondrix-wall.jar", "data@"}));
      EXPECT_EQ(fs::read_symlink(t / "data"), elsewhere);
    }
  }
}

TEST_F(SvcFunctions, CpCopyFailures) {
  // A plain file as the parent makes creating the target fail for root too, which a permission bit
  // would not.
  write(root_ / "file", "x");
  write(root_ / "inst/a", "a");
  int rc = -1;
  const std::string b = block("ondrix-report", root_ / "inst");
  run(b + "cp_copy " + shell_quote((root_ / "inst").string()) + " " +
          shell_quote((root_ / "file/sub").string()) + " 0",
      &rc);
  EXPECT_EQ(rc, 1) << "target cannot be created";
  run(b + "cp_copy " + shell_quote((root_ / "missing").string()) + " " +
          shell_quote((root_ / "t").string()) + " 0",
      &rc);
  EXPECT_EQ(rc, 1) << "source cannot be entered";
  // Root can read a file of mode 0, so the copy would succeed and this case would prove nothing.
  if (::geteuid() != 0) {
    // One unreadable entry beside the readable "a" must be enough to turn the result into 1.
    write(root_ / "inst/secret", "s", 0);
    run(b + "cp_copy " + shell_quote((root_ / "inst").string()) + " " +
            shell_quote((root_ / "t2").string()) + " 0",
        &rc);
    EXPECT_EQ(rc, 1) << "a copy fails";
  }
}

TEST_F(SvcFunctions, StopWhenNothingRunsRemovesTheStalePidFile) {
  const fs::path d = root_ / "inst";
  write(d / "ondrix-report.pid", "999999");
  // This name merely contains ".pid" and catches a removal pattern wider than the product's own
  // pid file.
  write(d / "keep.pid.txt", "x");
  int rc = -1;
  // The exact match on the output also requires stop_svc to print nothing when there was nothing
  // to stop.
  std::string out = run(block("ondrix-report", d) + "stop_svc; echo rc=$?", &rc);
  EXPECT_EQ(out, "rc=0\n");
  EXPECT_FALSE(fs::exists(d / "ondrix-report.pid"));
  EXPECT_TRUE(fs::exists(d / "keep.pid.txt"));
}

// A start.sh that records how it was run.
const char* kRecordingStart =
    "#!/bin/bash\n"
    "{ echo \"args=$*\"; echo \"cwd=$(pwd)\"; env | sort; echo done; }\n";

TEST_F(SvcFunctions, BackgroundStartPassesTheEnvironmentAndAppendsToConsoleOut) {
  const fs::path d = root_ / "in st";
  // The file gets mode 0644 and still runs, because the start command passes it to bash instead of
  // executing it.
  write(d / "start.sh", kRecordingStart);
  write(d / "logs/console.out", "earlier line\n");
  // The keys are given out of order to show the sorting. A_WEIRD must arrive with its quotes
  // intact and $HOME unexpanded.
  Json env = {{"SERVER_PORT", "9191"}, {"A_WEIRD", "it's \"x\" $HOME"}, {"JVM_XMX", "2g"}};
  int rc = -1;
  run(block("ondrix-report", d, "", false, "dev test", env) + "start_svc; echo rc=$?", &rc,
      "INHERITED=1");
  // start_svc returns while start.sh is still running in the background. "done" is the last thing
  // the script prints, so once it shows up the other lines are there to be checked.
  std::string log = wait_for(d / "logs/console.out", "done");
  EXPECT_TRUE(starts_with(log, "earlier line\nargs=dev test\n")) << log;
  EXPECT_NE(log.find("cwd=" + d.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("A_WEIRD=it's \"x\" $HOME\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SERVER_PORT=9191\n"), std::string::npos);
  // env adds its pairs to the environment it is given, so a variable of the calling shell must
  // still reach start.sh.
  EXPECT_NE(log.find("INHERITED=1\n"), std::string::npos);

  // The pairs stand sorted by name, each one word; with none, env is
  // followed directly by bash.
  EXPECT_NE(start_command("/d", "", env)
                .find("nohup env 'A_WEIRD=it'\"'\"'s \"x\" $HOME' JVM_XMX=2g SERVER_PORT=9191 bash "
                      "./start.sh prod >>"),
            std::string::npos);
  EXPECT_NE(start_command("/d", "", Json::object()).find("nohup env bash ./start.sh prod"),
            std::string::npos);
}

TEST_F(SvcFunctions, BackgroundStartWithoutSetsidAndIntoAFolderThatCannotBeEntered) {
  // Our PATH has no setsid: the start begins with nohup.
  const fs::path d = root_ / "inst";
  // No logs folder is made here, so the block has to create it before the output is redirected
  // into it.
  write(d / "start.sh", kRecordingStart);
  int rc = -1;
  std::string out = run(block("ondrix-report", d) + "start_svc; echo rc=$?", &rc);
  EXPECT_EQ(out, "rc=0\n");
  EXPECT_NE(wait_for(d / "logs/console.out", "done").find("args=prod\n"), std::string::npos);

  // The installation path is a plain file, so cd fails and that failure must come back as the
  // status of start_svc.
  write(root_ / "file", "x");
  out = run(block("ondrix-report", root_ / "file") + "start_svc; echo rc=$?", &rc);
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}

}  // namespace
}  // namespace ondrix
