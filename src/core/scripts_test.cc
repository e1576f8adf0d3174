#include "core/scripts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/text.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

// Runs a script with real bash (no environment but PATH) and returns its
// standard output and exit status.
std::pair<std::string, int> bash(const std::string& script) {
  const fs::path f = fs::temp_directory_path() / ("ondrix-render-" + std::to_string(getpid()));
  std::ofstream(f, std::ios::binary) << script;
  std::string cmd = "env -i PATH=/usr/bin:/bin /bin/bash " + shell_quote(f.string());
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  fs::remove(f);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(Render, HostileValuesArriveByteForByteThroughBash) {
  const fs::path pwned = fs::temp_directory_path() / ("ondrix-pwned-" + std::to_string(getpid()));
  const std::string touch = "touch " + pwned.string();
  const std::vector<std::string> hostile = {
      "plain",
      "",
      "/opt/my dir's",
      "'",
      "''",
      "a'b'\"c\"",
      "$(" + touch + ")",
      "`" + touch + "`",
      "${PATH}$HOME$0$$",
      "a;" + touch + ";b",
      "x\ny\n",
      "\n",
      "\r\n\t ",
      "\\",
      "\\'",
      "*",
      "~root",
      "-n",
      "!!",
      "\xff\xfe\x80 not utf-8 \xc3",
      "中文 値",
      "__B__",
      "__A__",
      "____",
      "__b__",
      "=k=v",
      "' ; " + touch + " ; '",
  };
  for (const std::string& a : hostile) {
    for (const std::string& b : {std::string("__A__"), std::string("a;") + touch + ";b"}) {
      // Two placeholders, the value of the first naming the second: the old
      // fill-one-name-after-another pulled B in outside A's quotes.
      const std::string s =
          render("A=__A__\nB=__B__\nprintf '%s\\0%s' \"$A\" \"$B\"\n", {{"a", a}, {"b", b}});
      auto [out, code] = bash(s);
      EXPECT_EQ(code, 0) << s;
      EXPECT_EQ(out, a + std::string(1, '\0') + b) << s;
    }
  }
  // The case that went wrong: a folder holding the jar's placeholder.
  const std::string s = render("D=__DIR__\nJ=__JAR__\nprintf '%s|%s' \"$D\" \"$J\"\n",
                               {{"dir", "/opt/x __JAR__"}, {"jar", "a;" + touch + ";b"}});
  EXPECT_EQ(bash(s).first, "/opt/x __JAR__|a;" + touch + ";b");
  EXPECT_FALSE(fs::exists(pwned)) << "a value ran as a command";
  fs::remove(pwned);
}

TEST(Render, ListValuesBecomeOneWordEach) {
  const std::string script = "set -- __PATHS__\nprintf '%s\\0' \"$#\" \"$@\"\n";
  auto words = [&](std::vector<std::string> list) {
    return bash(render(script, {{"paths", list}})).first;
  };
  EXPECT_EQ(words({}), std::string("0\0", 2));
  EXPECT_EQ(words({""}), std::string("1\0\0", 3));
  EXPECT_EQ(words({"/a b", "$(id)", "x'y", "*"}), std::string("4\0/a b\0$(id)\0x'y\0*\0", 19));
}

TEST(Render, EveryPlaceholderIsFilledOnceAndAMissingValueIsAFault) {
  EXPECT_EQ(render("D=__DIR__ X=__DIR__ __OWN_F__", {{"dir", "/opt/a b"}, {"own_f", ""}}),
            "D='/opt/a b' X='/opt/a b' ''");
  // Only capitals between double underscores are placeholders.
  EXPECT_EQ(render("__init__ ___ __ _X_ __1__", {}), "__init__ ___ __ _X_ __1__");
  EXPECT_EQ(render("___DIR__", {{"dir", "d"}}), "_d");
  EXPECT_THROW(render("A=__A__ B=__NOPE__", {{"a", "x"}}), std::invalid_argument);
}

TEST(ScriptSource, EveryEmbeddedScriptRenders) {
  // Values for every placeholder the scripts use: a placeholder outside
  // this list (a misspelt one, say) fails here rather than on a server.
  ScriptValues all;
  for (const char* name :
       {"dir",   "port", "svc",     "jar",   "marker",        "envre",     "dbr",   "ownf",
        "paths", "path", "timeout", "file",  "bdir",          "product",   "skip",  "skipglobs",
        "d",     "j",    "unit",    "owner", "data_excludes", "start",     "meter", "staging",
        "mkdir", "java", "mgr",     "pkg",   "archive",       "home",      "ef",    "out",
        "host",  "user", "db",      "b",     "snap",          "with_data", "bd"}) {
    all.emplace_back(name, "x");
  }
  // The folder remembered for a host, checked by the detection.
  all.emplace_back("saved", "x");
  // Those of the package upload.
  for (const char* name : {"dirs", "tar"}) all.emplace_back(name, "x");
  // Those of the parallel upload and of batches of scripts.
  for (const char* name :
       {"part", "ranges", "target", "size", "attempt", "hash", "mark", "pieces"}) {
    all.emplace_back(name, "x");
  }
  // Those of the detached tasks.
  for (const char* name : {"staging", "inner", "name", "status", "files", "log", "offset", "seen",
                           "wait", "hold", "alive"}) {
    all.emplace_back(name, "x");
  }
  // Those of the live log's followers.
  for (const char* name : {"ident", "cursor", "lines", "beat"}) all.emplace_back(name, "x");
  ASSERT_FALSE(embedded_scripts().empty());
  for (const auto& [name, text] : embedded_scripts()) {
    EXPECT_NO_THROW(script_source(name, all)) << name;
  }
}

TEST(SpliceParts, PartLinesTakeTheirTextCommentsGoAndTextsAreNotSearched) {
  const std::string text =
      "# shellcheck shell=bash\n"
      "A=1\n"
      "  #:part one\n"
      "# a reader's note\n"
      "#:part missing\n"
      "B=2\n"
      "#:part two\n";
  EXPECT_EQ(splice_parts(text, {{"one", "echo one"}, {"two", "x=__D__\n# kept\n"}}),
            "A=1\necho one\nB=2\nx=__D__\n# kept\n");
}

TEST(ScriptBody, UseLinesBringInTheSharedFunctions) {
  for (const char* name : {"sha256.sh", "jdk_unpack.sh"}) {
    const std::string body = script_body(name);
    EXPECT_EQ(body.find("#:use "), std::string::npos) << name;
    EXPECT_NE(body.find("\nrun_watched() {\n"), std::string::npos) << name;
  }
  // Bash reads the whole of it: the shared function is defined.
  auto [out, code] =
      bash(script_source("sha256.sh", {{"paths", std::vector<std::string>{}}, {"meter", "0"}}) +
           "type -t run_watched\n");
  EXPECT_TRUE(ends_with(out, "\nfunction\n")) << out;
  EXPECT_EQ(code, 0);
  // A script without use lines comes back as it is.
  EXPECT_EQ(script_body("is_file.sh"), script_text("is_file.sh"));
}

TEST(ScriptPayload, OnlyAFinishedRunCounts) {
  const std::string end = SCRIPT_END;
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"a=1\n\n" + end + "\n", "a=1\n"},
      {"\n" + end + "\n", ""},
      {"HTTP/1.0 200 OK\r\n\r\n{}\n" + end + "\n", "HTTP/1.0 200 OK\r\n\r\n{}"},
      {"a=1\n", std::nullopt},  // killed before the end
      {"", std::nullopt},
      {"a=1\n" + end + "\nb=2\n", std::nullopt},  // the line must close the output
      {end + "\n", std::nullopt},                 // never printed on its own line first
      {"a=1\n" + end.substr(0, 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_payload(c.out), c.want) << c.out;

  // The closing command of script_source prints exactly what is expected.
  auto [out, code] = bash(script_source("is_file.sh", {{"file", "/"}}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(script_payload(out), "file=0\n");
}

TEST(ParseKv, RepeatedKeysBecomeListsAndOtherLinesAreIgnored) {
  Json kv = parse_kv(
      "os=Linux\n"
      "java=/usr/lib/jvm/java-8/bin/java|1.8.0_392\n"
      ">> progress line\n"
      " arch = x86_64 \r\n"
      "java=/opt/ondrix-jdk/jdk-21/bin/java|21.0.2\n"
      "unit_dir=\n"
      "pid_args=java -Dx=y -jar a.jar\n");
  EXPECT_EQ(kv["os"], "Linux");
  EXPECT_EQ(kv["arch"], "x86_64");
  EXPECT_EQ(kv["unit_dir"], "");
  EXPECT_EQ(kv["pid_args"], "java -Dx=y -jar a.jar");  // split at the first "="
  ASSERT_TRUE(kv["java"].is_array());
  EXPECT_EQ(as_list(kv["java"]),
            (std::vector<std::string>{"/usr/lib/jvm/java-8/bin/java|1.8.0_392",
                                      "/opt/ondrix-jdk/jdk-21/bin/java|21.0.2"}));
  EXPECT_FALSE(kv.contains(">> progress line"));
}

TEST(ParseKv, AsList) {
  EXPECT_TRUE(as_list(Json()).empty());
  EXPECT_EQ(as_list(Json("a")), std::vector<std::string>{"a"});
  EXPECT_EQ(as_list(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first_of(Json::array({"a", "b"})), "a");
  EXPECT_EQ(first_of(Json()), "");
}

TEST(ParseKv, SurvivesArbitraryBytes) {
  uint32_t x = 99;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  const std::string alphabet = "=a\n\r \xff\xc3|#:";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = static_cast<int>(next() % 80); i > 0; --i) s += alphabet[next() % alphabet.size()];
    Json kv = parse_kv(s);
    for (const auto& [k, v] : kv.items()) as_list(v);
    script_payload(s);
  }
}

}  // namespace
}  // namespace ondrix
