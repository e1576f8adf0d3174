/*
 * Builds the description of one installation from the key=value output of a script run on the
 * server. inspect_install runs the script and passes the parsed output to finish_inspection, which
 * first applies install_info_from and then adds the version and the Java, going back to the server
 * only for what the output lacks. install_info_from itself reaches the server only through the
 * health_answers callback. start_env_of works on the finished record and derives the environment
 * for a start without systemd.
 */
#include "inspect/install.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "core/output.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "core/versions.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

// A jar on the server read in place over SFTP. libzip asks for small pieces
// (the end record, the central directory, one entry), so reads go through a
// 64 KiB block cache: a manifest costs a handful of round trips instead of
// the whole jar.
class SftpRangeFile : public RandomAccessFile {
 public:
  // Blocks start at multiples of this size, so an offset belongs to exactly one block: offset
  // 70000 lies in the one starting at 65536.
  static constexpr uint64_t kBlock = 65536;

  explicit SftpRangeFile(std::unique_ptr<RemoteReader> reader) : reader_(std::move(reader)) {}

  uint64_t size() override { return reader_->size(); }

  // Serves at most the rest of one block, so a read across a border comes back short and the
  // caller asks again: offset 65530 with n = 100 gives 6 bytes. 0 means the end of the file.
  size_t read_at(uint64_t off, void* buf, size_t n) override {
    if (off >= size()) return 0;
    uint64_t start = off / kBlock * kBlock;
    auto it = cache_.find(start);
    if (it == cache_.end()) it = cache_.emplace(start, fetch(start)).first;
    const std::string& block = it->second;
    // The block ended before the size the reader reported. Returning 0 here would look like the
    // end of the file; the exception sends remote_jar_version to its unzip fallback instead.
    if (off - start >= block.size()) throw std::runtime_error("short read");
    size_t k = std::min<uint64_t>(n, block.size() - (off - start));
    std::memcpy(buf, block.data() + (off - start), k);
    return k;
  }

 private:
  // The reader may deliver less than asked, hence the loop. The last block is smaller (a file of
  // 70000 bytes leaves 4464), and read_at has already checked that the offset lies inside the
  // file, so the subtraction cannot wrap.
  std::string fetch(uint64_t start) {
    std::string block(std::min<uint64_t>(kBlock, size() - start), '\0');
    size_t got = 0;
    while (got < block.size()) {
      size_t n = reader_->read_at(start + got, block.data() + got, block.size() - got);
      if (n == 0) break;
      got += n;
    }
    // Cut to what arrived, so that the zero bytes the block was filled with do not pass for file
    // content.
    block.resize(got);
    return block;
  }

  std::unique_ptr<RemoteReader> reader_;
  // Block start -> content. Nothing is evicted, so the cache can grow to the size of the file; it
  // lives only as long as this reader.
  std::map<uint64_t, std::string> cache_;
};

// A missing key becomes null and so an empty list; callers need no check of their own.
std::vector<std::string> values(const Json& kv, const std::string& key) {
  return as_list(kv.value(key, Json()));
}

// 0 means "no port" to the rules below, so anything outside 1 to 65535 (65536, say) lets the next
// rule try.
int nonzero_port(long long v) { return v > 0 && v < 65536 ? static_cast<int>(v) : 0; }

std::string version_of(const Manifest& m) {
  auto it = m.find("Product-Version");
  return it == m.end() || it->second.empty() ? "未知" : it->second;
}

// The bytes of standard Base64 text; empty for text that is not Base64.
std::string base64_decode(const std::string& text) {
  // Padded Base64 comes in groups of four characters; any other length is refused before decoding.
  if (text.empty() || text.size() % 4 != 0) return "";
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off here: "YQ=="
  // decodes to 3 bytes, has two "=" and leaves 1.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// other_unit_dir and data_link appear only when set, while java is present even when unknown, as
// null.
Json to_json(const InstallInfo& i) {
  Json j = Json::object();
  j["dir"] = i.dir;
  j["product"] = i.product;
  j["owner"] = i.owner;
  if (i.other_unit_dir) j["other_unit_dir"] = *i.other_unit_dir;
  if (i.data_link) j["data_link"] = *i.data_link;
  j["listen_ports"] = i.listen_ports;
  j["unit"] = i.unit;
  j["active"] = i.active;
  j["pids"] = i.pids;
  j["disk_free_mb"] = i.disk_free_mb;
  j["marker"] = i.marker;
  j["proc_env"] = i.proc_env;
  j["profile"] = i.profile;
  j["port"] = i.port;
  j["db"] = to_json(i.db);
  j["version"] = i.version;
  j["java"] = i.java ? to_json(*i.java) : Json();
  return j;
}

JavaInfo java_info_from_version_line(const std::string& exe, const std::string& line) {
  static const Regex kQuoted(R"re(version\s*"([^"]*)")re", Regex::kCaseless);
  JavaInfo j;
  j.path = exe;
  // Without a quoted version the text stays empty and java_major turns it into 0.
  if (auto m = kQuoted.search(line)) j.version = m->group(1);
  j.major = java_major(j.version);
  return j;
}

// The order of the steps matters: the port rules read proc_env, marker and listen_ports, so these
// are filled before them.
InstallInfo install_info_from(const std::string& product_key, const std::string& dir,
                              const Json& kv, const std::function<bool(int)>& health_answers) {
  const ProductSpec& prod = product(product_key);
  InstallInfo info;
  info.dir = dir;
  info.product = product_key;

  // Owner.
  std::string owner = first_of(kv.value("owner", Json()));
  if (owner.empty()) owner = "root";
  if (owner == "UNKNOWN") {
    warn(strprintf("%s 的属主账号不存在，按 root 处理", posix_join({dir, prod.jar}).c_str()));
    owner = "root";
  }
  info.owner = owner;

  if (kv.contains("other_unit_dir")) info.other_unit_dir = first_of(kv["other_unit_dir"]);
  if (kv.contains("data_link")) info.data_link = first_of(kv["data_link"]);
  info.unit = first_of(kv.value("unit", Json())) == "1";
  // When the unit does not run this folder, its state says nothing about this installation and is
  // dropped.
  info.active = info.unit ? first_of(kv.value("active", Json())) : std::string();
  info.pids = values(kv, "pid");
  // A figure too large to be counted in bytes later is no real df answer.
  const long long free_mb = to_int(std::string_view(first_of(kv.value("disk_free_mb", Json()))));
  // The largest figure kept is 8796093022207, the last one whose product with 1048576 fits a
  // signed 64-bit integer.
  info.disk_free_mb = free_mb > 0 && free_mb <= INT64_MAX / 1048576 ? free_mb : 0;

  // The set sorts and removes repeats, as several processes or sockets may report one port.
  std::set<int> ports;
  for (const auto& p : values(kv, "pid_port")) {
    if (int v = nonzero_port(to_int(std::string_view(p)))) ports.insert(v);
  }
  info.listen_ports.assign(ports.begin(), ports.end());

  if (kv.contains("marker")) {
    // Only an object replaces the default {}, so the lookups by name further down can rely on
    // marker being one.
    Json m = parse_json_bounded(first_of(kv["marker"]));
    if (m.is_object()) info.marker = m;
  }

  // The first process's variables: a pid_env_ key printed twice comes from
  // two processes, and the first one's value is kept.
  for (const auto& [key, value] : kv.items()) {
    // The prefix has 8 characters; a key that is nothing but the prefix names no variable and is
    // skipped.
    if (starts_with(key, "pid_env_") && key.size() > 8) {
      info.proc_env[key.substr(8)] = first_of(value);
    }
  }

  const std::vector<std::string> unit_lines = values(kv, "unitline");
  const std::vector<std::string> args = values(kv, "pid_args");

  // The marker's profile wins over the command line, of which only the first process's is looked
  // at.
  if (info.marker.contains("profile") && !json_text(info.marker["profile"]).empty()) {
    info.profile = json_text(info.marker["profile"]);
  } else {
    static const Regex kProfile(R"(--spring\.profiles\.active=(\S+))");
    auto m = args.empty() ? std::nullopt : kProfile.search(args.front());
    info.profile = m ? m->group(1) : "prod";
  }

  // Port: the first rule that gives a number.
  int port = nonzero_port(to_int(info.proc_env.value("SERVER_PORT", Json())));
  // The process's own variable was tried first. Then come unit lines, command lines, the
  // configured port, the marker and the product's default; a 0 or an out-of-range number counts as
  // no answer.
  if (!port) {
    static const Regex kSet(R"((?:SERVER_PORT|server\.port)=(\d+))");
    // All unit lines are searched before any command line, and a match with an unusable number
    // does not end the search.
    for (const auto* texts : {&unit_lines, &args}) {
      for (const auto& t : *texts) {
        if (auto m = kSet.search(t)) port = nonzero_port(to_int(std::string_view(m->group(1))));
        if (port) break;
      }
      if (port) break;
    }
  }
  if (!port) port = nonzero_port(to_int(std::string_view(first_of(kv.value("cfgport", Json())))));
  if (!port) port = nonzero_port(to_int(info.marker.value("port", Json())));
  if (!port) port = prod.port;
  // The rules tell what was configured, the listening ports what is really open. If the two
  // disagree, the lowest port that answers the health check wins. No check is made when the rules'
  // port is listening or no port was reported.
  if (!info.listen_ports.empty() && std::find(info.listen_ports.begin(), info.listen_ports.end(),
                                              port) == info.listen_ports.end()) {
    int answered = 0;
    for (int p : info.listen_ports) {
      if (health_answers(p)) {
        answered = p;
        break;
      }
    }
    if (answered) {
      port = answered;
    } else if (info.listen_ports.size() == 1) {
      // A single listener is taken even when it does not answer; with several silent ones the
      // rules' port stays.
      port = info.listen_ports.front();
    }
  }
  info.port = port;

  // Database.
  if (prod.db_reader == "datalink") {
    // The order is part of the input: unit lines, command lines, then each process's own URL,
    // written as an assignment so that it reads like the other texts.
    std::vector<std::string> texts = unit_lines;
    texts.insert(texts.end(), args.begin(), args.end());
    for (const auto& u : values(kv, "pid_dburl")) texts.push_back("DB_URL=" + u);
    info.db = classify_db_datalink(values(kv, "dbprop"), values(kv, "dbenvfile"), texts, dir);
  } else {
    // Stays nullopt when the script printed no dbconf at all, which differs from one printed
    // empty.
    std::optional<std::string> dbconf;
    if (kv.contains("dbconf")) dbconf = first_of(kv["dbconf"]);
    std::vector<std::string> texts = unit_lines;
    texts.insert(texts.end(), args.begin(), args.end());
    info.db = classify_db(dbconf, texts, dir, product_key);
  }
  return info;
}

// Only the first of the product's owned directories is passed as ownf, or an empty text when it
// has none.
ScriptPiece inspect_piece(const std::string& product_key, const std::string& dir) {
  const ProductSpec& prod = product(product_key);
  return {"inspect.sh",
          {{"dir", dir},
           {"svc", prod.service},
           {"jar", prod.jar},
           {"marker", MARKER},
           {"envre", prod.proc_env_re},
           {"dbr", prod.db_reader},
           {"ownf", prod.owned_dirs && !prod.owned_dirs->empty() ? prod.owned_dirs->front()
                                                                 : std::string()}},
          {.what = strprintf("读取 %s 的安装信息（%s）", prod.name.c_str(), dir.c_str()),
           .sudo = true}};
}

InstallInfo inspect_install(Remote& r, const std::string& product_key, const std::string& dir,
                            JavaVersionCache* java_cache) {
  const ScriptPiece p = inspect_piece(product_key, dir);
  // The health callback holds r by reference; it is used only while finish_inspection runs.
  const Json kv = run_script(r, p.name, p.values, p.how);
  return finish_inspection(
      r, product_key, dir, kv, [&](int port) { return r.health(port).has_value(); }, java_cache);
}

InstallInfo finish_inspection(Remote& r, const std::string& product_key, const std::string& dir,
                              const Json& kv, const std::function<bool(int)>& health_answers,
                              JavaVersionCache* java_cache) {
  const ProductSpec& prod = product(product_key);
  InstallInfo info = install_info_from(product_key, dir, kv, health_answers);
  // A missing manifest and one that is not Base64 both come out empty and lead to reading the jar.
  // A manifest that decodes but lacks the version gives "未知" without a second attempt.
  const std::string manifest = base64_decode(first_of(kv.value("manifest", Json())));
  info.version = manifest.empty() ? remote_jar_version(r, posix_join({dir, prod.jar}))
                                  : manifest_version(manifest);
  const std::vector<std::string> exes = values(kv, "pid_java");
  // Without a running process there is no Java to report, and info.java stays unset.
  if (!info.pids.empty() && !exes.empty()) {
    const std::string& exe = exes.front();
    if (kv.contains("java_version")) {
      info.java = java_info_from_version_line(exe, first_of(kv["java_version"]));
    } else if (java_cache && java_cache->count(exe)) {
      info.java = java_cache->at(exe);
    } else {
      // java prints its version on stderr, hence 2>&1; grep skips lines printed ahead of the
      // version.
      RunResult jv =
          r.run(shell_quote(exe) + " -version 2>&1 | grep -i -m1 version", {.timeout = 60});
      info.java = java_info_from_version_line(exe, trim(jv.out));
    }
    // A version the script read is stored too, so it can serve a later installation with the same
    // executable whose script gave none.
    if (java_cache) (*java_cache)[exe] = *info.java;
  }
  return info;
}

std::string manifest_version(std::string_view manifest_text) {
  return version_of(parse_manifest(manifest_text));
}

Json start_env_of(const InstallInfo& info) {
  Json env = Json::object();
  if (info.unit) return env;
  const Json menv = info.marker.value("env", Json());
  // A non-empty env in the marker replaces the process's variables as a whole; the two are not
  // merged.
  if (menv.is_object() && !menv.empty()) {
    for (const auto& [k, v] : menv.items()) env[k] = json_text(v);
  } else {
    env = info.proc_env;
    // A port that is the product's default adds nothing. Otherwise only missing names are filled:
    // with port 9500 and CHECK_PORT already 9501, just SERVER_PORT=9500 is added.
    if (info.port != product(info.product).port) {
      for (const char* k : {"SERVER_PORT", "CHECK_PORT"}) {
        if (!env.contains(k)) env[k] = std::to_string(info.port);
      }
    }
  }
  // The directory of the Java in use comes first, so a plain "java" finds the same one again:
  // /opt/jdk-21/bin/java puts /opt/jdk-21/bin at the front.
  if (!env.contains("PATH") && info.java) {
    env["PATH"] = posixdir(info.java->path) + ":/usr/local/bin:/usr/bin:/bin";
  }
  return env;
}

std::string remote_jar_version(Remote& r, const std::string& jar_path) {
  try {
    // A null reader is no exception but ends in the same place, the unzip command below.
    if (auto reader = r.open_reader(jar_path)) {
      SftpRangeFile f(std::move(reader));
      return version_of(read_manifest(f));
    }
  } catch (const std::exception&) {
    // Any failure (unreadable, not a zip, no manifest, a command that did
    // not finish) falls back to unzip with sudo; a lost connection shows
    // again there.
  }
  // With no unzip on the server nothing is printed, the pattern finds nothing and the result is
  // "未知".
  RunResult res = r.run(
      "command -v unzip >/dev/null && unzip -p " + shell_quote(jar_path) + " META-INF/MANIFEST.MF",
      {.sudo = true, .timeout = 60});
  static const Regex kVersion(R"(Product-Version:\s*(\S+))");
  if (auto m = kVersion.search(res.out)) return m->group(1);
  return "未知";
}

}  // namespace ondrix
