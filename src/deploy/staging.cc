#include "deploy/staging.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/regex.h"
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

// `n` in `width - 1` octal digits and a NUL, as the ustar fields hold
// numbers.
void put_octal(char* field, size_t width, unsigned long long n) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), n);
}

// The ustar name and prefix fields of `name`, or false when it fits neither
// whole (100 bytes) nor split at a "/" (prefix up to 155, rest up to 100).
bool split_tar_name(const std::string& name, std::string* prefix, std::string* rest) {
  if (name.size() <= 100) {
    prefix->clear();
    *rest = name;
    return true;
  }
  for (size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1)) {
    if (i <= 155 && name.size() - i - 1 <= 100 && i + 1 < name.size()) {
      *prefix = name.substr(0, i);
      *rest = name.substr(i + 1);
      return true;
    }
  }
  return false;
}

long long tar_blocks(long long size) { return (size + 511) / 512 * 512; }

// The small files that the server lacks and one archive can carry, in
// package order, while the archive stays within a plain put's size.
std::vector<size_t> small_batch(const Package& pkg, const std::vector<size_t>& missing) {
  std::vector<size_t> batch;
  std::vector<long long> sizes;
  for (size_t i : missing) {
    const PackageFile& f = pkg.files[i];
    std::string prefix, rest;
    if (f.size > kPlainPutMax || !split_tar_name(f.rel + ".part", &prefix, &rest)) continue;
    sizes.push_back(f.size);
    if (ustar_size(sizes) > kPlainPutMax) {
      sizes.pop_back();
      continue;
    }
    batch.push_back(i);
  }
  return batch;
}

// Sends the batch as one archive and unpacks it on the server; false when
// it did not unpack (the files then go one by one).
bool send_batch(Remote& r, const Package& pkg, const std::string& pkg_dir,
                const std::vector<size_t>& batch) {
  std::vector<TarMember> members;
  std::vector<std::string> rels;
  for (size_t i : batch) {
    members.push_back({pkg.files[i].rel + ".part", utf8_path(pkg.files[i].local)});
    rels.push_back(pkg.files[i].rel);
  }
  const std::optional<std::string> archive = ustar_archive(members);
  if (!archive) return false;
  check_cancel();
  const std::string name = ".small-files.tar";
  r.write_file(posix_join({pkg_dir, name}), *archive, 0600);
  try {
    const Json kv = run_script(r, "stage_unpack.sh",
                               {{"pkg", pkg_dir}, {"tar", name}, {"files", ScriptValue(rels)}},
                               {.what = "解开上传的小文件", .timeout = 120});
    return first_of(kv.value("unpacked", Json())) == "1";
  } catch (const ScriptFailed&) {
    return false;
  }
}

}  // namespace

long long ustar_size(const std::vector<long long>& sizes) {
  long long n = 1024;
  for (long long s : sizes) n += 512 + tar_blocks(s);
  return n;
}

std::optional<std::string> ustar_archive(const std::vector<TarMember>& members) {
  std::string out;
  const auto now = static_cast<unsigned long long>(std::time(nullptr));
  for (const TarMember& m : members) {
    std::string prefix, rest;
    if (!split_tar_name(m.name, &prefix, &rest)) return std::nullopt;
    std::ifstream in(path_from_utf8(m.local), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    char h[512] = {};
    std::memcpy(h, rest.data(), rest.size());
    put_octal(h + 100, 8, 0644);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, data.size());
    put_octal(h + 136, 12, now);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, prefix.data(), prefix.size());
    // The checksum counts its own field as blanks.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof h);
    out += data;
    out.append(static_cast<size_t>(tar_blocks(static_cast<long long>(data.size())) -
                                   static_cast<long long>(data.size())),
               '\0');
  }
  out.append(1024, '\0');
  return out;
}

bool staging_too_small(long long free_kb, long long total_bytes) {
  return free_kb > 0 &&
         static_cast<double>(free_kb) * 1024 < 1.1 * static_cast<double>(total_bytes);
}

void upload_package(Remote& r, const Package& pkg, const std::string& staging) {
  const long long total = pkg.total_size();
  step(strprintf("上传安装包（%s）", human_size(static_cast<double>(total)).c_str()));
  const std::string pkg_dir = posix_join({staging, "pkg"});
  std::vector<std::string> targets;
  std::set<std::string> dirs = {pkg_dir};
  for (const auto& f : pkg.files) {
    targets.push_back(posix_join({pkg_dir, f.rel}));
    dirs.insert(posixdir(targets.back()));
  }
  // One command: the folders and the free space, then the digests of the
  // package files already there (the first checksum round).
  std::optional<Progress> prog;
  const ScriptRun how{
      .what = "检查上传暂存目录", .timeout = 600, .on_line = [&](const std::string& raw) {
        const std::string line = trim(raw);
        if (starts_with(line, "total=")) {
          const long long n = parse_int(line.substr(6)).value_or(0);
          if (n >= Remote::kHashProgressFrom) prog.emplace("核对服务器上已有的文件", n);
        } else if (prog && starts_with(line, ">> hashed ")) {
          prog->update(parse_int(line.substr(10)).value_or(0));
        }
      }};
  const std::string out = script_result(
      r.run(render(script_body("staging_space.sh"),
                   {{"staging", staging},
                    {"dirs", ScriptValue(std::vector<std::string>(dirs.begin(), dirs.end()))}}) +
                "\n" +
                script_source("sha256.sh", {{"paths", targets},
                                            {"meter", std::to_string(Remote::kHashProgressFrom)}}),
            {.timeout = how.timeout, .on_line = how.on_line}),
      how);
  if (prog) prog->finish();
  const Json kv = parse_kv(out);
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

  // A server without a checksum tool answers nothing: every file is sent.
  const auto before = Remote::sha256_digests(out);
  std::vector<size_t> missing;
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    const PackageFile& f = pkg.files[i];
    if (before) {
      auto it = before->find(targets[i]);
      if (it != before->end() && it->second == f.sha256) {
        info(strprintf("%s 已在服务器上（校验一致），跳过", f.rel.c_str()));
        continue;
      }
    }
    missing.push_back(i);
  }
  // Digests the server took while uploading, reading each file back from its
  // disk once every byte was written (Remote::upload): those files need no
  // second reading below.
  std::map<size_t, std::string> read_back;
  std::set<size_t> sent;
  if (first_of(kv.value("tar", Json())) == "1") {
    const std::vector<size_t> batch = small_batch(pkg, missing);
    if (batch.size() > 1 && send_batch(r, pkg, pkg_dir, batch))
      sent.insert(batch.begin(), batch.end());
  }
  for (size_t i : missing) {
    if (sent.count(i)) continue;
    const PackageFile& f = pkg.files[i];
    if (f.size > kPlainPutMax) {
      if (auto d = r.upload(utf8_path(f.local), targets[i], f.rel, /*read_back=*/true)) {
        read_back[i] = *d;
      }
    } else {
      check_cancel();
      r.put(utf8_path(f.local), targets[i]);
    }
  }

  std::vector<std::string> to_read;
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    if (!read_back.count(i)) to_read.push_back(targets[i]);
  }
  auto after =
      to_read.empty()
          ? std::optional<std::map<std::string, std::string>>(std::map<std::string, std::string>())
          : r.remote_sha256(to_read, false, "校验上传的文件");
  if (after) {
    for (const auto& [i, d] : read_back) (*after)[targets[i]] = d;
  }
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
  // the mode asked for. The list runs in a subshell: under set -e a step
  // that fails inside an && list would not stop the script, the subshell's
  // status does.
  std::string line = "( rm -f " + tmp + " && ";
  line += private_file ? "(umask 077 && cat > " + tmp + ") <<'" + tag + "'"
                       : "cat > " + tmp + " <<'" + tag + "'";
  line += " && mv -f " + tmp + " " + shell_quote(path) + " )";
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
