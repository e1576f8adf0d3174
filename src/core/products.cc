#include "core/products.h"

#include <stdexcept>

#include "core/regex.h"
#include "core/text.h"

namespace ondrix {

const std::vector<std::string> BACKUP_EXCLUDES = {
    "./logs",  "./data/backups", "./data/cache*", "./data/temp", "./.ondrix-staging",
    "./*.pid", "./*.bak.*",      "./*.jar.new"};

namespace {

// The report and wall servers share one convention; everything that is not
// an argument here is the same for both.
ProductSpec _ondrix_product(const std::string& key, const std::string& name, int port,
                            const std::string& start_class, const std::string& site_id) {
  ProductSpec p;
  p.key = key;
  p.name = name;
  p.jar = key + ".jar";
  p.zip_prefix = key;
  p.start_class = start_class;
  p.port = port;
  p.dir = "/opt/" + key;
  p.service = key;
  p.health = "/api/health";
  p.setup_path = "/setup";
  p.setup_token = false;
  p.setup_hint = "首次访问请按向导配置「数据库连接 + 管理员账号」";
  p.db_none_desc = "尚未配置（还没走 /setup 向导）";
  p.db_reader = "ondrix";
  p.db_env_re = R"(KZ_DB_URL=([^\s"']+))";
  p.proc_env_re = "KZ_[A-Z_]+";
  p.version_api = "/api/app/version";
  p.backup_excludes = BACKUP_EXCLUDES;
  p.data_excludes = "backups|cache*|temp";
  p.log_files = {"logs/ondrix-data-error.log", "logs/console.out", "logs/ondrix-data-info.log"};
  p.follow_log = "logs/ondrix-data-info.log";
  p.follow_journal = false;
  p.needs_fonts = true;
  p.site_id = site_id;
  p.rolling_upgrade = true;
  p.schema_versioned = false;
  p.waiting_mode = false;
  p.db_backup_hint =
      "升级前请先备份数据库，或在 OndrixReport / OndrixWall 管理台「系统管理 › "
      "备份」创建一次完整备份。";
  return p;
}

ProductSpec datalink_product() {
  ProductSpec p;
  p.key = "ondrix-datalink";
  p.name = "Ondrix DodaDivu";
  p.jar = "ondrix-datalink.jar";
  p.zip_prefix = "ondrix-datalink";
  p.start_class = "QXDataLinkBackendApplication";
  p.port = 18680;
  p.dir = "/opt/ondrix-datalink";
  p.service = "ondrix-datalink";
  p.health = "/api/health";
  p.setup_path = "/";
  p.setup_token = true;
  p.setup_hint = "首次访问请按安装向导配置元数据库，之后「初始化管理员」时仍需要同一个初始化令牌";
  p.db_none_desc = "尚未配置（还没走安装向导）";
  p.db_reader = "datalink";
  p.db_env_re = R"((?<![A-Za-z0-9_])DB_URL=([^\s"']+))";
  p.proc_env_re = "VQR_DATA_DIR";
  p.version_api = std::nullopt;
  p.backup_excludes = {"./logs", "./.ondrix-staging", "./*.pid", "./*.bak.*", "./*.jar.new"};
  p.data_excludes = "";
  p.log_files = {"logs/console.out", "logs/ondrix-datalink.log"};
  p.follow_log = "logs/console.out";
  p.follow_journal = true;
  p.needs_fonts = false;
  p.start_env = {{"VQR_DATA_DIR", "{dir}/data"}};
  p.owned_dirs = std::vector<std::string>{"data", "logs"};
  p.site_id = "dl-datalink";
  p.rolling_upgrade = false;
  p.schema_versioned = true;
  p.waiting_mode = true;
  p.db_backup_hint =
      "Ondrix DodaDivu 用 Flyway 升级元数据库结构，外部库升级后不能只靠回滚程序恢复。";
  return p;
}

}  // namespace

const std::vector<ProductSpec>& PRODUCTS() {
  static const std::vector<ProductSpec> kProducts = {
      _ondrix_product("ondrix-report", "OndrixReport", 9091, "OndrixDataApplication", "dl-report"),
      _ondrix_product("ondrix-wall", "OndrixWall", 9090, "OndrixWallApplication", "dl-wall"),
      datalink_product(),
  };
  return kProducts;
}

const ProductSpec& product(const std::string& key) {
  for (const auto& p : PRODUCTS()) {
    if (p.key == key) return p;
  }
  throw std::out_of_range("unknown product " + key);
}

bool is_product_key(const std::string& key) {
  for (const auto& p : PRODUCTS()) {
    if (p.key == key) return true;
  }
  return false;
}

std::string svc_of(const std::string& product_key) { return product(product_key).service; }

std::optional<std::string> product_by_jar(const std::string& jar_name) {
  for (const auto& p : PRODUCTS()) {
    if (p.jar == jar_name) return p.key;
  }
  return std::nullopt;
}

PackageGuess guess_pkg(const std::string& name) {
  // What follows the prefix; the lazy version keeps ".zip" out of it.
  static const Regex rest(R"((?:-([0-9][A-Za-z0-9_.]*?))?\.(?:zip|jar))");
  for (const auto& p : PRODUCTS()) {
    if (!starts_with(name, p.zip_prefix)) continue;
    auto m = rest.full_match(std::string_view(name).substr(p.zip_prefix.size()));
    if (!m) continue;
    PackageGuess g;
    g.product = p.zip_prefix;
    if (m->groups.size() > 1 && m->groups[1]) g.version = *m->groups[1];
    return g;
  }
  return {};
}

std::string product_names() {
  std::string out;
  for (const auto& p : PRODUCTS()) {
    if (!out.empty()) out += " / ";
    out += p.name;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> start_env_for(const ProductSpec& prod,
                                                               const std::string& dir) {
  auto env = prod.start_env;
  for (auto& [name, value] : env) {
    // Search on after each replacement: a folder that itself holds "{dir}"
    // must not be expanded again (that would never end).
    for (size_t pos = value.find("{dir}"); pos != std::string::npos;
         pos = value.find("{dir}", pos + dir.size())) {
      value.replace(pos, 5, dir);
    }
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> SITE_PRODUCT_IDS() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : PRODUCTS()) out.emplace_back(p.key, p.site_id);
  return out;
}

}  // namespace ondrix
