/*
 * Opens a product package, either a jar or a zip with the jar inside, and turns it into a list of
 * local files with sizes and SHA-256 sums. The constructor's steps build on each other: opening
 * sets the jar name and the files, the jar name gives the product, the manifest gives version and
 * Java need, and the checksum step completes and sorts the list. A zip is unpacked into a
 * temporary folder owned by the Package object, which passes on by move and is removed at the end.
 * The search half lists likely folders and collects matching zips through FoundFiles.
 */
#include "packages/package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/errors.h"
#include "core/manifest.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/zip_handles.h"
#include "packages/found_files.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

constexpr size_t kBlock = 1048576;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A file descriptor closed on every path out.
class Fd {
 public:
  // Takes over the descriptor. A -1 from a failed open is accepted and left alone later, so the
  // caller can test get() and still read errno.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failed close (a full disk on some file systems)
  // can be reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  // -1 after a failed open or once close() was called. close() sets it before the result is known,
  // so the destructor does not close the same number twice.
  int fd_;
};

std::string err_text(int e) { return std::strerror(e); }

// Descriptors by path in any language, binary, not inherited by programs
// the assistant starts; -1 with errno set when it fails.
#ifdef _WIN32
int open_read(const fs::path& p) {
  return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
// A fresh folder holds no links to follow.
int create_new(const fs::path& p) {
  return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
long long fd_size(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
#else
int open_read(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
int create_new(const fs::path& p) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, instead of writing
  // through it.
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}
// Asks the open descriptor rather than the path, so the size belongs to the file being read even
// if the path is replaced meanwhile.
long long fd_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
#endif

// A new folder of the operator's own under `base` (mkdtemp, which Windows
// lacks): a random name, created only when nothing has it yet.
fs::path make_temp_dir(const fs::path& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) break;
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "ondrix-deploy-";
    // Each byte picks one of 36 characters: 37 % 36 is 1, which gives 'b'.
    for (unsigned char c : raw) name += kChars[c % 36];
    std::error_code ec;
    fs::path dir = base / name;
    // When a folder of that name exists this returns false with ec clear, so an existing folder is
    // not taken over. That case and file_exists both go on to another name; other errors end the
    // search at once.
    if (fs::create_directory(dir, ec)) {
      // The folder is created with default rights and narrowed to its owner before use. If that
      // fails it is removed again and no further name is tried.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (!ec) return dir;
      fs::remove(dir, ec);
      break;
    }
    if (ec && ec != std::errc::file_exists) {
      throw DeployError(strprintf("无法创建临时文件夹：%s", ec.message().c_str()));
    }
  }
  throw DeployError("无法创建临时文件夹：没有可用的名字");
}

// write may take fewer bytes than it was given, so the loop goes on with the rest. After false,
// errno still holds the reason and the callers put it in their message.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Tells whether a slash-separated relative name stays below the folder it is joined to. The test
// goes by whole parts: "a..b/c" passes, while "a/../b" is refused although it would end up inside.
bool confined(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  // A zip made anywhere may hold Windows forms, and on Windows the path
  // library takes them: a backslash separates (..\x, \\server\share), and
  // a colon names a drive (C:x leaves the folder) or a file's hidden
  // stream. Refused on every platform, so that one package unpacks alike.
  if (rel.find_first_of("\\:") != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part = std::string_view(rel).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

std::string last_component(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// zip_open gives only a number when it fails, as there is no archive object to ask. The text is
// copied into msg before zip_error_fini releases what it may point to.
std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

// Two digits per byte, the high half first: the byte 0x3f gives "3f".
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Package

Package::Package(const fs::path& p) : path(p) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      throw DeployError(strprintf("找不到安装包：%s", utf8_path(path).c_str()));
    }
    std::string lower = to_lower(utf8_path(path.filename()));
    // The ending is compared in lower case, so "X.ZIP" can be opened here, although find_packages
    // lists only names ending in ".zip".
    if (ends_with(lower, ".jar")) {
      open_jar();
    } else if (ends_with(lower, ".zip")) {
      open_zip();
    } else {
      throw DeployError(strprintf("不支持的安装包格式：%s（需要 .zip 或 .jar）",
                                  path.filename().string().c_str()));
    }
    // Both openers have set jar by now. The product has to be known before the manifest is read,
    // because the start class is compared with the product's own.
    std::optional<std::string> key = product_by_jar(jar);
    if (!key) throw DeployError(strprintf("无法识别的产品：%s", jar.c_str()));
    product = *key;
    read_jar_manifest();
    checksum_files();
  } catch (...) {
    // A destructor does not run for an object whose constructor throws, so a folder already
    // unpacked has to be removed here.
    cleanup();
    throw;
  }
}

Package::~Package() { cleanup(); }

// tmp is exchanged, not just moved: a moved-from optional still holds a value, and the destructor
// of o would then remove whatever path was left in it.
Package::Package(Package&& o) noexcept
    : path(std::move(o.path)),
      tmp(std::exchange(o.tmp, std::nullopt)),
      files(std::move(o.files)),
      full(o.full),
      jar(std::move(o.jar)),
      product(std::move(o.product)),
      version(std::move(o.version)),
      java_req(o.java_req) {}

Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    // The folder held so far is removed before the new one is taken over. Without the test for
    // self-move this would delete the files the object still lists.
    cleanup();
    path = std::move(o.path);
    tmp = std::exchange(o.tmp, std::nullopt);
    files = std::move(o.files);
    full = o.full;
    jar = std::move(o.jar);
    product = std::move(o.product);
    version = std::move(o.version);
    java_req = o.java_req;
  }
  return *this;
}

// Runs in the destructor, so a failed removal is ignored rather than thrown. The reset makes a
// second call do nothing.
void Package::cleanup() {
  if (!tmp) return;
  std::error_code ec;
  fs::remove_all(*tmp, ec);
  tmp.reset();
}

const std::string& Package::name() const { return ondrix::product(product).name; }

// Relies on checksum_files having sorted the jar to the end. With no files the result refers to a
// static empty string, so the reference stays valid.
const std::string& Package::jar_sha() const {
  static const std::string none;
  return files.empty() ? none : files.back().sha256;
}

long long Package::total_size() const {
  long long n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

// A bare jar is used where it lies: no temporary folder is made and tmp stays empty. Its size and
// sum are placeholders until checksum_files runs.
void Package::open_jar() {
  jar = utf8_path(path.filename());
  files.push_back({jar, path, 0, ""});
}

void Package::open_zip() {
  const std::string zip_name = utf8_path(path.filename());
  auto unreadable = [&](const std::string& why) {
    return DeployError(strprintf("无法读取安装包 %s：%s", zip_name.c_str(), why.c_str()));
  };
  int code = 0;
  // libzip takes UTF-8 names on Windows.
  ZipPtr z(zip_open(utf8_path(path).c_str(), ZIP_RDONLY, &code));
  if (!z) throw unreadable(zip_error_text(code));

  // What is kept of a zip entry: the index, not the name, opens it later, so two entries of the
  // same name are not mixed up.
  struct Entry {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
  };
  std::vector<Entry> listed;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      throw unreadable(zip_strerror(z.get()));
    }
    std::string name = st.name;
    if (name.empty() || name.back() == '/') continue;  // folders come with their files
    if (name.find("__MACOSX") != std::string::npos || ends_with(name, ".DS_Store")) continue;
    // An entry without a recorded size counts as 0. That affects only the progress total, since
    // the unpacking reads to the entry's end.
    listed.push_back(
        {static_cast<zip_uint64_t>(i), name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
  }

  // The shortest candidate is the one nearest the top; among equals the
  // first in zip order. A candidate that would land outside the package
  // root cannot be the product's jar.
  const Entry* jar_entry = nullptr;
  // From here on jar_entry, and later the plan, point into listed, so it must not grow or be
  // reordered any more.
  for (const auto& e : listed) {
    if (!confined(e.name) || !product_by_jar(last_component(e.name))) continue;
    if (!jar_entry || e.name.size() < jar_entry->name.size()) jar_entry = &e;
  }
  if (!jar_entry) {
    std::vector<std::string> jars;
    for (const auto& p : PRODUCTS()) jars.push_back(p.jar);
    throw DeployError(strprintf("这个 zip 里没有 %s，不是 %s 安装包：%s", join(jars, " / ").c_str(),
                                product_names().c_str(), zip_name.c_str()));
  }
  jar = last_component(jar_entry->name);
  // The folder of the jar with its slash: "ondrix-report-2.0.71/ondrix-report.jar" gives
  // "ondrix-report-2.0.71/". A jar at the top gives "", and then the whole zip belongs to the
  // package.
  const std::string root = jar_entry->name.size() > jar.size()
                               ? jar_entry->name.substr(0, jar_entry->name.size() - jar.size())
                               : "";

  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) throw DeployError(strprintf("无法创建临时文件夹：%s", ec.message().c_str()));
  // Once tmp is set, an exception from the steps below leads to the constructor's cleanup, which
  // removes the half-filled folder.
  tmp = make_temp_dir(base);

  info("解压安装包 …");
  struct Planned {
    const Entry* entry;
    std::string rel;
  };
  std::vector<Planned> plan;
  long long total = 0;
  for (const auto& e : listed) {
    if (!starts_with(e.name, root)) continue;
    std::string rel = e.name.substr(root.size());
    // The jar's own name was tested above; this covers the other entries. With the root "a/", the
    // entry "a/../x" leaves "../x" and is passed over without an error.
    if (!confined(rel)) continue;
    plan.push_back({&e, rel});
    // The sizes are only what the zip claims. Capping each at 2^50 keeps one absurd value from
    // turning the signed total negative.
    total += static_cast<long long>(std::min<zip_uint64_t>(e.size, 1ull << 50));
  }

  std::unique_ptr<Progress> progress;
  if (total > kProgressThreshold) progress = std::make_unique<Progress>("解压安装包", total);
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  long long done = 0;
  for (const auto& item : plan) {
    check_cancel();
    const fs::path dest = *tmp / path_from_utf8(item.rel);
    std::error_code ec;
    // Folder entries were skipped, so the folders are made from the files' own paths. One that
    // exists already is no error.
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw DeployError(strprintf("解压安装包失败：%s", ec.message().c_str()));
    ZipFilePtr in(zip_fopen_index(z.get(), item.entry->index, 0));
    if (!in) throw unreadable(item.entry->name + ": " + zip_strerror(z.get()));
    Fd out(create_new(dest));
    if (out.get() < 0) {
      throw DeployError(
          strprintf("解压安装包失败：%s: %s", item.rel.c_str(), err_text(errno).c_str()));
    }
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buf.get(), kBlock);
      if (n < 0) throw unreadable(item.entry->name + ": " + zip_file_strerror(in.get()));
      if (n == 0) break;
      if (!write_all(out.get(), buf.get(), static_cast<size_t>(n))) {
        throw DeployError(
            strprintf("解压安装包失败：%s: %s", item.rel.c_str(), err_text(errno).c_str()));
      }
      // Counts the bytes really unpacked, which may differ from the claimed total.
      done += n;
      if (progress) progress->update(done);
    }
    if (out.close() != 0) {
      throw DeployError(
          strprintf("解压安装包失败：%s: %s", item.rel.c_str(), err_text(errno).c_str()));
    }
    // Only an install.sh right beside the jar makes the package a full one; "lib/install.sh" does
    // not.
    if (item.rel == "install.sh") full = true;
    files.push_back({item.rel, dest, 0, ""});
  }
  if (progress) {
    // The claimed total is replaced by the real count so that the display ends complete; the
    // minimum of 1 keeps it above zero when nothing was unpacked.
    progress->total = std::max<long long>(done, 1);
    progress->finish();
  }
}

void Package::read_jar_manifest() {
  const fs::path* jar_path = nullptr;
  for (const auto& f : files) {
    // The names in files are relative to the jar's folder, so the jar's entry equals its bare name
    // and a jar in a subfolder does not match.
    if (f.rel == jar) jar_path = &f.local;
  }
  Manifest m;
  try {
    // Thrown inside the try on purpose: the handler below turns it into the same DeployError as an
    // unreadable jar, with the jar's name as the reason.
    if (!jar_path) throw std::runtime_error(jar);
    m = read_manifest(utf8_path(*jar_path));
  } catch (const std::exception& e) {
    throw DeployError(strprintf("读取 jar 失败（文件可能不完整）：%s", e.what()));
  }
  auto attr = [&](const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };

  version = attr("Product-Version");
  // Falls back on the package's own name: "ondrix-report-2.0.71.zip" gives "2.0.71". At least two
  // numbers joined by a dot are needed, so "-2.zip" gives nothing and the version becomes "?".
  if (version.empty()) {
    static const Regex from_name(R"(-(\d+(?:\.\d+)+)\.zip$)");
    if (auto hit = from_name.search(utf8_path(path.filename()))) version = hit->group(1);
  }
  if (version.empty()) version = "?";

  // Keeps only the digits, so "17+" gives 17. Without a usable number the requirement is MIN_JAVA.
  std::string digits;
  for (char c : attr("Java-Version")) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::optional<long long> req = parse_int(digits);
  // A number beyond any Java release is as good as none.
  java_req = req && *req <= 1000000 ? static_cast<int>(*req) : MIN_JAVA;

  // The manifest carries the class with its package in front, as in "x.OndrixDataApplication", so
  // containing the expected name is enough. A mismatch only warns, and an absent entry is not
  // compared.
  std::string start_class = attr("Start-Class");
  if (!start_class.empty() &&
      start_class.find(ondrix::product(product).start_class) == std::string::npos) {
    warn(strprintf("jar 名与主类不一致（%s / %s），请确认安装包没拿错", jar.c_str(),
                   start_class.c_str()));
  }
}

// Measures the local files, so for a zip the sizes are those of the unpacked copies and not the
// ones its directory claims.
void Package::checksum_files() {
  for (auto& f : files) {
    check_cancel();
    std::error_code ec;
    auto size = fs::file_size(f.local, ec);
    if (ec)
      throw DeployError(strprintf("无法读取文件 %s：%s", f.rel.c_str(), ec.message().c_str()));
    f.size = static_cast<long long>(size);
    f.sha256 = sha256_file(f.local, "校验 " + f.rel);
  }
  // Puts the jar last and the others in order of name. When just one of the two is the jar, a goes
  // first exactly if b is the jar. jar_sha depends on this.
  std::stable_sort(files.begin(), files.end(), [&](const PackageFile& a, const PackageFile& b) {
    bool aj = a.rel == jar, bj = b.rel == jar;
    if (aj != bj) return bj;
    return a.rel < b.rel;
  });
}

Package load_package(const std::string& input) {
  std::string p = norm_path_input(input);
  step(strprintf("读取安装包 %s", utf8_path(path_from_utf8(p).filename()).c_str()));
  // The step line is printed before this, so a package that fails to open has already been named.
  // On return, ownership of the temporary folder passes to the caller.
  Package pkg{path_from_utf8(p)};
  ok(strprintf("%s %s（%s，%zu 个文件）", pkg.name().c_str(), pkg.version.c_str(),
               human_size(static_cast<double>(pkg.total_size())).c_str(), pkg.files.size()));
  return pkg;
}

// ---------------------------------------------------------------- checksums

std::string sha256_file(const fs::path& path, const std::string& label) {
  auto fail_read = [&](int e) {
    return DeployError(
        strprintf("无法读取文件 %s：%s", utf8_path(path).c_str(), err_text(e).c_str()));
  };
  Fd fd(open_read(path));
  if (fd.get() < 0) throw fail_read(errno);
  // The size serves only the progress display; the hashing below goes on until read reports the
  // end of the file.
  const long long size = fd_size(fd.get());
  if (size < 0) throw fail_read(errno);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw DeployError("SHA-256 不可用");
  }
  std::unique_ptr<Progress> progress;
  // An empty label keeps the hashing silent, and so does a file no larger than the threshold.
  if (!label.empty() && size > kProgressThreshold) {
    progress = std::make_unique<Progress>(label, size);
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  long long done = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kBlock);
    if (n < 0) {
      // A read broken off by a signal has taken nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      throw fail_read(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    done += n;
    if (progress) progress->update(done);
  }
  // The buffer is large enough for any digest OpenSSL offers. For SHA-256 len comes back as 32,
  // which makes 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw DeployError("SHA-256 不可用");
  if (progress) progress->finish();
  return hex(md, len);
}

// ---------------------------------------------------------------- search

std::vector<fs::path> search_dirs() {
  // The order matters: FoundFiles keeps the first path it is given for a file, and files with
  // equal times stay in the order they were added.
  std::vector<fs::path> candidates;
  const Dirs& d = dirs();
  if (!d.conf_dir.empty()) candidates.push_back(d.conf_dir / "uploads");
  if (!d.app_dir.empty()) {
    candidates.push_back(d.app_dir);
    candidates.push_back(d.app_dir / "packages");
    candidates.push_back(d.app_dir / ".." / ".." / "release");
  }
  // The current folder may have been deleted meanwhile; it is then left out instead of failing the
  // search.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd);
  const fs::path home = home_dir();
  for (const char* sub : {"Downloads", "Desktop", "下载", "桌面"}) candidates.push_back(home / sub);
  candidates.push_back(home);

  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    std::error_code e;
    // canonical fails for a folder that does not exist, which drops it. It also resolves links and
    // "..", so a folder reached in two ways, such as a current folder that is also Downloads, is
    // searched once.
    fs::path real = fs::canonical(c, e);
    if (e || !fs::is_directory(real, e)) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

std::vector<fs::path> find_packages() {
  const auto& products = PRODUCTS();
  FoundFiles found;
  for (const auto& dir : search_dirs()) {
    // One listing per folder, taken in the products' order.
    std::vector<std::vector<fs::path>> by_product(products.size());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = utf8_path(it->path().filename());
      for (size_t i = 0; i < products.size(); ++i) {
        const std::string& prefix = products[i].zip_prefix;
        // The 4 is the length of ".zip": the prefix and the ending must not overlap in a short
        // name.
        if (name.size() >= prefix.size() + 4 && starts_with(name, prefix) &&
            ends_with(name, ".zip")) {
          by_product[i].push_back(it->path());
        }
      }
    }
    for (const auto& list : by_product) {
      // A file that fits several prefixes is in several lists, and add drops the repeats. The
      // products' order shows in the result only between files of equal time.
      for (const auto& f : list) found.add(f);
    }
  }
  return found.newest(12);
}

}  // namespace ondrix
