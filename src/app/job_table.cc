/*
 * Ties each job kind's key to its Chinese title and the function that runs it. The table is built
 * on each call and returned by value, so a caller can append kinds without changing another
 * caller's table.
 */
#include "app/job_table.h"

#include "hosts/host_jobs.h"
#include "jobs/backups.h"
#include "jobs/deploy.h"
#include "jobs/downloads.h"
#include "jobs/service.h"
#include "jobs/status.h"

namespace ondrix {

JobTable job_table() {
  return {
      {"add_host", "添加服务器", job_add_host},
      {"edit_host", "修改密码", job_edit_host},
      {"test_host", "测试连接", job_test_host},
      {"status", "查询状态", job_status},
      {"deploy", "安装 / 升级", job_deploy},
      {"service", "启停服务", job_service},
      {"logs", "查看日志", job_logs},
      {"follow_logs", "实时日志", job_follow_logs},
      {"list_backups", "读取备份列表", job_list_backups},
      {"rollback", "回滚", job_rollback},
      {"download_package", "下载安装包", job_download_package},
      {"download_tool", "下载新版部署助手", job_download_tool},
  };
}

}  // namespace ondrix
