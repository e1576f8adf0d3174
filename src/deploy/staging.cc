#include "deploy/staging.h"

#include <openssl/rand.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/scripts.h"
#include "core/text.h"
#include "packages/package.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

const PackageFile& jar_file(const Package& pkg) {
  for (const auto& f : pkg.files) {
    if (f.rel == pkg.jar) return f;
  }
  return pkg.files.back();
}

}  // namespace

bool staging_too_small(long long free_kb, long long total_bytes) {
  return free_kb > 0 &&
         static_cast<double>(free_kb) * 1024 < 1.1 * static_cast<double>(total_bytes);
}

void upload_package(Remote& r, const Package& pkg, const std::string& staging) {
  const long long total = pkg.total_size();
  step(strprintf("上传安装包（%s）", human_size(static_cast<double>(total)).c_str()));
  const std::string pkg_dir = posix_join({staging, "pkg"});
  if (!r.is_root()) r.mkdirs(pkg_dir);
  const Json kv =
      run_script(r, "staging_space.sh", {{"staging", staging}, {"mkdir", r.is_root() ? "1" : "0"}},
                 {.what = "检查上传暂存目录", .timeout = 60});
  if (kv.contains("mkdir_error")) {
    throw DeployError(
        strprintf("无法创建目录 %s（%s）", pkg_dir.c_str(), first_of(kv["mkdir_error"]).c_str()));
  }
  const long long free_kb = parse_int(first_of(kv.value("free_kb", Json()))).value_or(0);
  if (staging_too_small(free_kb, total)) {
    throw DeployError(
        strprintf("上传暂存目录 %s 所在磁盘剩余 %s，放不下安装包（%s）", staging.c_str(),
                  human_size(static_cast<double>(free_kb) * 1024).c_str(),
                  human_size(static_cast<double>(total)).c_str()),
        "清理该磁盘后重试");
  }

  std::vector<std::string> targets;
  for (const auto& f : pkg.files) targets.push_back(posix_join({pkg_dir, f.rel}));
  // A server without a checksum tool answers nothing: every file is sent.
  const auto before = r.remote_sha256(targets, false, "核对服务器上已有的文件");
  std::set<std::string> made = {pkg_dir};
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    const PackageFile& f = pkg.files[i];
    const std::string& target = targets[i];
    if (before) {
      auto it = before->find(target);
      if (it != before->end() && it->second == f.sha256) {
        info(strprintf("%s 已在服务器上（校验一致），跳过", f.rel.c_str()));
        continue;
      }
    }
    const std::string parent = posixdir(target);
    if (made.insert(parent).second) r.mkdirs(parent);
    if (f.size > kPlainPutMax) {
      r.upload(f.local.string(), target, f.rel);
    } else {
      check_cancel();
      r.put(f.local.string(), target);
    }
  }

  const auto after = r.remote_sha256(targets, false, "校验上传的文件");
  if (!after) {
    for (size_t i = 0; i < pkg.files.size(); ++i) {
      if (r.file_size(targets[i]) != pkg.files[i].size) {
        throw DeployError(strprintf("%s 上传后大小不一致", pkg.files[i].rel.c_str()));
      }
    }
    warn("服务器没有 sha256sum，只核对了文件大小");
    return;
  }
  std::vector<std::string> bad;
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    auto it = after->find(targets[i]);
    if (it == after->end() || it->second != pkg.files[i].sha256) {
      r.remove_file(targets[i]);
      bad.push_back(pkg.files[i].rel);
    }
  }
  if (!bad.empty()) {
    throw DeployError("上传后校验不一致：" + join(bad, ", "), "已删除损坏的文件，请重新运行");
  }
  ok("上传完成，sha256 校验一致");
}

std::string copy_files_script(const Package& pkg, const std::string& staging,
                              const std::string& inst_dir, const std::string& owner) {
  // Where the product hands only some folders to its account, the program
  // files stay root's.
  const std::string own = product(pkg.product).owned_dirs ? "root" : owner;
  const std::string src = posix_join({staging, "pkg"});
  const PackageFile& jar = jar_file(pkg);
  std::vector<std::string> cmds;
  for (const auto& f : pkg.files) {
    if (&f == &jar) continue;
    const std::string target = posix_join({inst_dir, f.rel});
    cmds.push_back("mkdir -p " + shell_quote(posixdir(target)) + " && cp -f " +
                   shell_quote(posix_join({src, f.rel})) + " " + shell_quote(target));
  }
  // The jar in use is replaced by a rename, never overwritten in place.
  const std::string target_jar = posix_join({inst_dir, jar.rel});
  cmds.push_back("cp -f " + shell_quote(posix_join({src, jar.rel})) + " " +
                 shell_quote(target_jar + ".new"));
  cmds.push_back("mv -f " + shell_quote(target_jar + ".new") + " " + shell_quote(target_jar));
  cmds.push_back("{ chmod +x " + shell_quote(inst_dir) + "/*.sh 2>/dev/null || true; }");
  if (!own.empty() && own != "root") {
    for (const auto& f : pkg.files) {
      cmds.push_back("chown " + shell_quote(own) + ": " +
                     shell_quote(posix_join({inst_dir, f.rel})));
    }
  }
  return join(cmds, " && \\\n  ");
}

std::string marker_text(const Json& j) {
  if (j.is_object()) {
    if (j.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += dump_json(Json(it.key())) + ": " + marker_text(it.value());
    }
    return out + "}";
  }
  if (j.is_array()) {
    if (j.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ", ";
      out += marker_text(j[i]);
    }
    return out + "]";
  }
  return dump_json(j);
}

std::string marker_json(const std::string& product_key, const std::string& version, int port,
                        const std::string& profile, const Json& env,
                        const std::optional<std::string>& java_home, const Json& prev) {
  // Assigning a key the previous marker has keeps its place; new keys are
  // appended in the order below.
  Json m = prev.is_object() ? prev : Json::object();
  const std::string now = local_time_text("%Y-%m-%d %H:%M:%S");
  if (!m.contains("installed_at")) m["installed_at"] = now;
  m["product"] = product_key;
  m["version"] = version;
  m["port"] = port;
  m["profile"] = profile.empty() ? "prod" : profile;
  m["env"] = env.is_object() ? env : Json::object();
  m["updated_at"] = now;
  m["tool"] = std::string("ondrix-deploy ") + TOOL_VERSION;
  if (java_home && !java_home->empty()) m["java_home"] = *java_home;
  return marker_text(m);
}

std::string heredoc_tag(const std::string& content) {
  while (true) {
    unsigned char raw[4];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes");
    std::string tag = "ONDRIX_EOF_";
    static const char* kHex = "0123456789abcdef";
    for (unsigned char b : raw) {
      tag += kHex[b >> 4];
      tag += kHex[b & 15];
    }
    if (content.find(tag) == std::string::npos) return tag;
  }
}

std::string heredoc(const std::string& path, const std::string& content, bool private_file) {
  const std::string tag = heredoc_tag(content);
  const std::string tmp = shell_quote(path + ".tmp");
  // A .tmp left by an earlier attempt goes first, so that the new file gets
  // the mode asked for.
  std::string line = "rm -f " + tmp + " && ";
  line += private_file ? "(umask 077 && cat > " + tmp + ") <<'" + tag + "'"
                       : "cat > " + tmp + " <<'" + tag + "'";
  line += " && mv -f " + tmp + " " + shell_quote(path);
  return line + "\n" + content + "\n" + tag + "\n";
}

std::string tar_excludes(const std::string& product_key) {
  std::string out = "$TAROPT";
  for (const auto& pattern : product(product_key).backup_excludes) {
    out += " --exclude=" + shell_quote(pattern);
  }
  return out;
}

}  // namespace ondrix
