// The server-free rules of the service, logs and live-log jobs. The jobs
// themselves run on the bench (tests/e2e/jobs).
#include "jobs/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/errors.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "inspect/install.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

// The bodies are compared word for word because job_service appends them unchanged to the script
// it runs on the server.
TEST(ServiceJob, Actions) {
  struct Case {
    const char* action;
    const char* label;
    const char* body;
  } cases[] = {{"start", "启动", "start_svc"},
               {"stop", "停止", "stop_svc && say 已停止"},
               {"restart", "重启", "stop_svc && start_svc"}};
  for (const Case& c : cases) {
    std::optional<ServiceAction> a = service_action(c.action);
    // ASSERT, not EXPECT: the next lines dereference the optional and must not run on nullopt.
    ASSERT_TRUE(a) << c.action;
    EXPECT_EQ(a->label, c.label);
    EXPECT_EQ(a->body, c.body);
  }
  // The match is case-sensitive and on the whole text, so an allowed word with something after it
  // is refused as well.
  for (const char* bad : {"", "Start", "reload", "stop; reboot"}) {
    EXPECT_FALSE(service_action(bad)) << bad;
  }
}

TEST(ServiceJob, UnknownProductOrActionFailsBeforeAnyServer) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path conf = fs::temp_directory_path() / ("ondrix-svcjob-" + std::to_string(getpid()));
  fs::create_directories(conf);
  {
    // The inner block ends the life of store and ctx before remove_all deletes their folder.
    Store store(conf);
    Ctx ctx{store};
    // Turns the outcome into text; an exception other than DeployError passes through and fails
    // the test.
    auto error_of = [&](const Json& p) {
      try {
        job_service(ctx, p);
      } catch (const DeployError& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    };
    // No host "nowhere" is stored: reaching for it would fail otherwise.
    EXPECT_EQ(error_of({{"host", "nowhere"}, {"product", "ondrix-report"}, {"action", "reload"}}),
              "未知操作：reload");
    // A missing action reads as empty text, so the message ends at the colon.
    EXPECT_EQ(error_of({{"host", "nowhere"}, {"product", "ondrix-report"}}), "未知操作：");
    EXPECT_EQ(error_of({{"host", "nowhere"}, {"product", "nope"}, {"action", "start"}}),
              "未知产品：nope");
  }
  fs::remove_all(conf);
}

// Covers both limits and the odd inputs: 5000 stays, 5001 drops to 5000, 12.5 ends at 20, and null
// or empty text means the default of 200 rather than 0.
TEST(LogsJob, LineCountHeldTo20To5000) {
  struct Case {
    Json params;
    int want;
  } cases[] = {
      {Json::object(), 200},       {{{"lines", nullptr}}, 200},
      {{{"lines", ""}}, 200},      {{{"lines", 5}}, 20},
      {{{"lines", "5"}}, 20},      {{{"lines", 20}}, 20},
      {{{"lines", " 300 "}}, 300}, {{{"lines", 5000}}, 5000},
      {{{"lines", 5001}}, 5000},   {{{"lines", "999999999999"}}, 5000},
      {{{"lines", "many"}}, 20},  // no number counts as 0
      {{{"lines", -7}}, 20},       {{{"lines", 12.5}}, 20},
  };
  for (const Case& c : cases) EXPECT_EQ(log_line_count(c.params), c.want) << c.params.dump();
}

TEST(LogsJob, Text) {
  EXPECT_EQ(logs_text({}), "（没有找到日志）");
  // One empty line stands between the parts and nothing follows the last one.
  EXPECT_EQ(logs_text({{"journalctl -u ondrix-datalink", "a\nb"}, {"logs/console.out", "c"}}),
            "===== journalctl -u ondrix-datalink =====\na\nb\n\n===== logs/console.out =====\nc");
}

// The ondrix-report row has a unit and still expects a file, so the unit alone does not select the
// journal. The folder holds a space and ends in a slash: the path must come out unquoted and with
// a single slash before logs.
TEST(FollowLogsJob, Source) {
  struct Case {
    const char* product;
    bool unit;
    const char* shown;
    const char* journal_unit;
    const char* file;
  } cases[] = {
      {"ondrix-datalink", true, "journalctl -u ondrix-datalink", "ondrix-datalink", ""},
      {"ondrix-datalink", false, "/srv/d l/logs/console.out", "", "/srv/d l/logs/console.out"},
      {"ondrix-report", true, "/srv/d l/logs/ondrix-data-info.log", "",
       "/srv/d l/logs/ondrix-data-info.log"},
      {"ondrix-wall", false, "/srv/d l/logs/ondrix-data-info.log", "",
       "/srv/d l/logs/ondrix-data-info.log"},
  };
  for (const Case& c : cases) {
    InstallInfo inst;
    inst.product = c.product;
    inst.dir = "/srv/d l/";
    inst.unit = c.unit;
    LogFollow s = follow_source(inst);
    EXPECT_EQ(s.shown, c.shown);
    // In each row either the unit or the file is empty, which tells the two kinds of source apart.
    EXPECT_EQ(s.unit, c.journal_unit);
    EXPECT_EQ(s.file, c.file);
  }
}

}  // namespace
}  // namespace ondrix
