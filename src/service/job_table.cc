/*
 * Holds the job kinds in two separate tables, one of handlers and one of titles, and looks a kind
 * up by linear search for its exact name. Both tables are function-local statics, built on first
 * use and open to change through the references the helpers return. A kind may have a title and no
 * handler: for "deploy", job_title() gives its title while find_job_handler() gives nullptr.
 */
#include "service/job_table.h"

#include "hosts/host_jobs.h"
#include "jobs/status.h"

namespace ondrix {

namespace {

// One line per kind whose handler exists.
std::vector<JobKind>& handlers() {
  static std::vector<JobKind> table = {
      {"add_host", job_add_host},
      {"edit_host", job_edit_host},
      {"test_host", job_test_host},
      {"status", job_status},
  };
  return table;
}

std::vector<std::pair<std::string, std::string>>& titles() {
  static std::vector<std::pair<std::string, std::string>> table = {
      {"add_host", "添加服务器"},
      {"edit_host", "修改密码"},
      {"test_host", "测试连接"},
      {"status", "查询状态"},
      {"deploy", "安装 / 升级"},
      {"service", "启停服务"},
      {"logs", "查看日志"},
      {"follow_logs", "实时日志"},
      {"list_backups", "读取备份列表"},
      {"rollback", "回滚"},
      {"download_package", "下载安装包"},
      {"download_tool", "下载新版部署助手"},
  };
  return table;
}

}  // namespace

const std::vector<JobKind>& JOB_HANDLERS() { return handlers(); }
const std::vector<std::pair<std::string, std::string>>& JOB_TITLES() { return titles(); }

// The pointer leads into the vector's own storage, so a register_test_job() that appends a kind
// may invalidate it.
const JobHandler* find_job_handler(const std::string& kind) {
  for (const auto& k : handlers()) {
    if (k.kind == kind) return &k.handler;
  }
  return nullptr;
}

std::string job_title(const std::string& kind) {
  for (const auto& [k, title] : titles()) {
    if (k == kind) return title;
  }
  return kind;
}

void register_test_job(const std::string& kind, const std::string& title, JobHandler handler) {
  bool found = false;
  for (auto& k : handlers()) {
    if (k.kind == kind) {
      k.handler = std::move(handler);
      found = true;
    }
  }
  if (!found) handlers().push_back({kind, std::move(handler)});
  for (auto& [k, t] : titles()) {
    if (k == kind) {
      t = title;
      return;
    }
  }
  titles().emplace_back(kind, title);
}

}  // namespace ondrix
