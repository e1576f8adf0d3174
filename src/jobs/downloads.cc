/*
 * Fetches a product package or the assistant itself from the download site and returns a Json
 * description of the file. Both paths ask check_online afresh, pass the site's file name through
 * _safe_name, learn the size from _remote_size and leave the transfer to download_file. A package
 * is also tested for its product before its path is handed back, and a matching file already on
 * this computer can take the place of the transfer. Failures leave as DeployError, mostly with a
 * hint on what the operator can do by hand.
 */
#include "jobs/downloads.h"

#include <filesystem>

#include "core/errors.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/text.h"
#include "core/versions.h"
#include "jobs/status.h"
#include "online/download.h"
#include "online/local_system.h"
#include "online/online.h"
#include "packages/package.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

// A file that cannot be measured counts as 0 bytes instead of throwing; the number only feeds a
// message and the result.
long long size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

// Swallows a failed delete, so that the error the caller is about to throw still reaches the
// operator.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Json download_package(const std::string& key) {
  const ProductSpec& prod = product(key);
  step(strprintf("查询官网上 %s 的最新版本", prod.name.c_str()));
  Json online = check_online(true);
  const std::string site = json_text(online["site"]);
  const Json& releases = online["products"];
  // An error alone does not stop the job: releases that came along with it are still used.
  if (!online["error"].is_null() && releases.empty()) {
    throw DeployError(json_text(online["error"]),
                      strprintf("请检查这台电脑的网络；也可以手动到 %s/downloads "
                                "下载，再把 zip 拖进「选择安装包」窗口",
                                site.c_str()));
  }
  // The reference is const, so indexing cannot insert a missing key; contains has to come first.
  if (!releases.contains(key)) {
    throw DeployError(strprintf("官网下载中心里没有找到 %s 的安装包", prod.name.c_str()),
                      "请手动获取安装包后拖进窗口");
  }
  const Json& rel = releases[key];
  const std::string version = json_text(rel["latest"]);
  const std::string size_text = json_text(rel["size_text"]);
  const std::string url = json_text(rel["url"]);
  const std::string shown_size = size_text.empty() ? "" : "（" + size_text + "）";
  ok(strprintf("%s 最新版 %s%s", prod.name.c_str(), version.c_str(), shown_size.c_str()));

  // For key ondrix-report and version 1.2.0 this gives ondrix-report-1.2.0.zip.
  const std::string fallback = key + "-" + version + ".zip";
  std::string name = _safe_name(json_text(rel["file_name"]), fallback);
  // The site's file name is kept only when guess_pkg reads this same product from it.
  if (guess_pkg(name).product != key) name = fallback;

  step(strprintf("下载安装包 %s", name.c_str()));
  fs::path path;
  bool reused = false;
  std::optional<long long> size = _remote_size(url);
  if (size) {
    // The search needs the exact size, so when the site reports none the package is always
    // downloaded.
    if (auto same = _local_same_file(name, *size, search_dirs())) {
      ok(strprintf("本机已经有同版本安装包，不用重复下载：%s", utf8_path(*same).c_str()));
      path = *same;
      reused = true;
    }
  }
  if (!reused) {
    path = download_file(url, dirs().conf_dir / "uploads" / name,
                         strprintf("下载 %s %s", prod.name.c_str(), version.c_str()), size);
    step("校验安装包完整性");
    if (auto damage = zip_damage(path)) {
      remove_quietly(path);
      throw DeployError(strprintf("下载的安装包不完整（%s）", damage->c_str()),
                        "请重试；反复出现请手动到官网下载");
    }
    ok(strprintf("安装包完整（%s）", human_size(static_cast<double>(size_of(path))).c_str()));
  }
  try {
    _check_zip_product(path, key);
  } catch (const DeployError&) {
    // The product check covers reused files too, but only a file this call downloaded may be
    // deleted; a reused one was there before.
    if (!reused) remove_quietly(path);
    throw;
  }
  ok(strprintf("确认是 %s 的安装包", prod.name.c_str()));

  // The package list names files by their real paths; the page finds this
  // one there by its path, also when the configuration folder is reached
  // through a link or given relative.
  std::error_code ec;
  // When canonical fails the path stays as it was. When it succeeds, name and dir below come from
  // the real path and may differ from the name downloaded under.
  if (fs::path real = fs::canonical(path, ec); !ec) path = real;
  Json r = Json::object();
  r["path"] = utf8_path(path);
  r["name"] = utf8_path(path.filename());
  r["size"] = size_of(path);
  r["product"] = key;
  r["version"] = version;
  r["mtime"] = file_mtime(path);
  r["dir"] = utf8_path(path.parent_path());
  r["reused"] = reused;
  return r;
}

Json job_download_package(Ctx&, const Json& params) {
  return download_package(_product_of(params));
}

Json download_tool() {
  step("查询 Ondrix 部署助手的最新版本");
  Json online = check_online(true);
  const std::string site = json_text(online["site"]);
  const Json& tool = online["tool"];
  if (tool.is_null()) {
    throw DeployError(online["error"].is_null() ? "没有查到新版本" : json_text(online["error"]),
                      strprintf("请手动到 %s/downloads 下载", site.c_str()));
  }
  const std::string latest = json_text(tool["latest"]);
  // An equal version is not newer, so being up to date ends the job with this error and no
  // transfer.
  if (!version_newer(latest, TOOL_VERSION)) {
    throw DeployError(strprintf("当前 %s 已经是最新版本", TOOL_VERSION));
  }
  if (tool["url"].is_null()) {
    throw DeployError("这个系统暂时没有可下载的安装包",
                      strprintf("请到 %s/downloads 查看", site.c_str()));
  }
  ok(strprintf("最新版 %s（当前 %s）", latest.c_str(), TOOL_VERSION));

  // The std::string makes == compare the text and not two pointers.
  const char* ext = std::string(desktop_system()) == "windows" ? ".exe" : ".zip";
  const std::string name =
      _safe_name(json_text(tool["file_name"]), "Ondrix部署助手-" + latest + ext);
  const fs::path home = home_dir();
  std::error_code ec;
  // Without a readable Downloads folder the file goes straight into the home folder.
  const fs::path folder = fs::is_directory(home / "Downloads", ec) ? home / "Downloads" : home;
  step(strprintf("下载 %s", name.c_str()));
  const std::string url = json_text(tool["url"]);
  fs::path path = download_file(
      url, folder / name, strprintf("下载 Ondrix 部署助手 %s", latest.c_str()), _remote_size(url));

  std::vector<std::string> howto;
  auto platform = tool_platform();
  if (platform && starts_with(*platform, "windows")) {
    howto = {"先退出当前的部署助手（界面左下角「退出程序」，或右下角通知区图标右键 → 退出）",
             "再双击新下载的 exe 运行；旧版本的 exe 可以删除"};
  } else {
    howto = {"先退出当前的部署助手（界面左下角「退出程序」）",
             "解压 zip，用新的「Ondrix部署助手.app」替换旧的；第一次打开仍需右键 → 打开"};
  }
  for (const auto& line : howto) info(line);

  Json r = Json::object();
  r["path"] = utf8_path(path);
  r["name"] = utf8_path(path.filename());
  r["dir"] = utf8_path(folder);
  r["version"] = latest;
  r["howto"] = howto;
  return r;
}

Json job_download_tool(Ctx&, const Json&) { return download_tool(); }

}  // namespace ondrix
