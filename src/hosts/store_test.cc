/*
 * Runs the store on real directories under /tmp and compares what it holds in memory, what lands
 * on disk and what reaches the session log. The fixture replaces the machine identity with a
 * global string, so a test can pose as another computer, and opening a second Store on the same
 * directory plays the part of a restart. Named pipes, threads and killed child processes put the
 * locking and the rename-based save under stress. A Python script checks the key recipe
 * independently, and the last test covers the helpers that find a machine identity.
 */
#include "hosts/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "hosts/fernet.h"
#include "hosts/machine_id.h"
#include "support/python_for_tests.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

// A global, because the identity source is installed as a plain function pointer and cannot
// capture state. SetUp() resets it, so a test may change it freely.
std::string g_machine = "machine-A";
std::string test_machine_id() { return g_machine; }

// A missing file reads as an empty string, so tests that care about existence check it separately.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// The mask strips the file type bits, so the result compares directly with a value such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A format string to be filled with the path of the copy. The test adds the "  ! " prefix itself,
// while the text below already carries it.
const char* kBrokenWarning = "服务器配置文件损坏，已另存为 %s，将重新开始";
const char* kSecretWarning = "  ! 无法解密已保存的密码（换了电脑或口令变了），需要重新输入";

// Each test gets a fresh directory with the store's CONF_DIR (not yet
// created) and a session log of its own beside it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_test_XXXXXX";
    // mkdtemp() replaces the X characters in `tmpl` in place, so the array holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    conf_ = root_ / "conf";
    g_machine = "machine-A";
    set_machine_id_source_for_testing(&test_machine_id);
    ::unsetenv("ONDRIX_DEPLOY_PASSPHRASE");
    LOG().open_in(root_ / "log");
  }
  void TearDown() override {
    // The log lives under root_, so it is closed before the directory is deleted.
    LOG().close();
    set_machine_id_source_for_testing(nullptr);
    ::unsetenv("ONDRIX_DEPLOY_PASSPHRASE");
    fs::remove_all(root_);
  }
  // The session log written since the previous call.
  std::string new_log() {
    std::string all = read_text(*LOG().path());
    // log_seen_ is an offset into the whole log. The min() keeps substr() from throwing if the log
    // has become shorter than that.
    std::string fresh = all.substr(std::min(log_seen_, all.size()));
    log_seen_ = all.size();
    return fresh;
  }
  fs::path hosts() const { return conf_ / "hosts.json"; }
  fs::path broken() const { return conf_ / "hosts.broken.json"; }

  fs::path root_;
  fs::path conf_;
  size_t log_seen_ = 0;
};

Json empty_doc() { return Json::parse(R"({"version": 1, "hosts": {}})"); }

TEST_F(StoreTest, FirstRunWritesNothingUntilTheFirstChange) {
  // None of these reads may touch the disk: conf_ must still be absent afterwards, which also
  // shows that secrets() of an unknown server does not derive a key.
  Store s(conf_);
  EXPECT_EQ(s.snapshot(), empty_doc());
  EXPECT_EQ(s.get("测试服务器"), std::nullopt);
  EXPECT_EQ(s.secrets("测试服务器"), Json::object());
  EXPECT_FALSE(fs::exists(conf_));

  Json meta = {{"host", "10.0.0.5"}, {"port", 22}, {"user", "root"}, {"auth", "password"}};
  s.put("测试服务器", meta, Json{{"password", "hunter2-秘密"}, {"sudo_password", "sudo-pw-42"}});

  ASSERT_TRUE(fs::exists(conf_ / ".key"));
  EXPECT_EQ(fs::file_size(conf_ / ".key"), 32u);
  EXPECT_EQ(mode_of(conf_ / ".key"), 0600u);
  EXPECT_EQ(mode_of(hosts()), 0600u);
  // The rename moves hosts.tmp onto hosts.json, so a completed save leaves no temporary file.
  EXPECT_FALSE(fs::exists(conf_ / "hosts.tmp"));

  std::string text = read_text(hosts());
  EXPECT_EQ(text, dump_json(s.snapshot(), 2) + "\n");
  // rfind() with position 0 tests for a prefix. It pins the key order, the indentation and that
  // the server name is written as plain UTF-8, not as escapes.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"hosts\": {\n    \"测试服务器\": {\n", 0), 0u)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("sudo-pw-42"), std::string::npos);
  // Matches both "password" and "sudo_password" as keys. The value of "auth" is also "password",
  // but no colon follows it, so it does not count.
  EXPECT_EQ(text.find("password\":"), std::string::npos);

  // Another run on the same computer reads everything back.
  Store again(conf_);
  EXPECT_EQ(again.snapshot(), s.snapshot());
  EXPECT_EQ(again.secrets("测试服务器"),
            (Json{{"password", "hunter2-秘密"}, {"sudo_password", "sudo-pw-42"}}));
  EXPECT_EQ(new_log().find("无法解密"), std::string::npos);
}

TEST_F(StoreTest, DamagedFileIsCopiedAsideAndTheStoreStartsOver) {
  // Most entries fail in parsing or on the type of the top level or of `hosts`. The last one is
  // well-formed JSON with objects in the right places, so its depth alone must get it rejected.
  const std::string cases[] = {
      "{\"hosts\": {\"a\": ",         // cut short
      "[{\"host\": \"1.2.3.4\"}]",    // a list
      "\"hosts\"",                    // a bare text
      "{\"hosts\": {\"\xff\": {}}}",  // not UTF-8
      "",                             // empty
      "{\"hosts\": [\"a\"]}",         // hosts that is no object
      // nested deeper than a copy of the document could survive
      "{\"hosts\": {\"a\": " + std::string(300000, '[') + std::string(300000, ']') + "}}",
  };
  fs::create_directories(conf_);
  for (const std::string& content : cases) {
    write_text(hosts(), content);
    // Drops the copy made in the previous round, so the existence check below speaks for this
    // content.
    fs::remove(broken());
    Store s(conf_);
    EXPECT_EQ(s.snapshot(), empty_doc()) << content.substr(0, 60);
    ASSERT_TRUE(fs::exists(broken())) << content.substr(0, 60);
    EXPECT_EQ(read_text(broken()), content);
    EXPECT_EQ(read_text(hosts()), content) << "kept until the first save";
    std::string want = "  ! " + strprintf(kBrokenWarning, fs::absolute(broken()).c_str());
    EXPECT_NE(new_log().find(want + "\n"), std::string::npos) << want;

    // The first change replaces the damaged file with a document built from the empty one, so none
    // of the old content may show up.
    s.update_settings({{"keep_backups", 5}});
    EXPECT_EQ(Json::parse(read_text(hosts())),
              Json::parse(R"({"version": 1, "hosts": {}, "settings": {"keep_backups": 5}})"));
  }
}

TEST_F(StoreTest, DocumentWithoutHostsKeepsItsOtherKeys) {
  fs::create_directories(conf_);
  write_text(hosts(), R"({"version": 7, "settings": {"auto_check": false}, "extra": ["x"]})");
  Store s(conf_);
  EXPECT_FALSE(fs::exists(broken()));
  s.put("web", {{"host", "h"}});
  Json doc = Json::parse(read_text(hosts()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The document keeps insertion order. "hosts" comes last because it was missing from the file
  // and was added after the parsed keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "settings", "extra", "hosts"}));
  EXPECT_EQ(doc["version"], 7);
  EXPECT_EQ(doc["settings"], Json({{"auto_check", false}}));
  EXPECT_EQ(doc["extra"], Json::array({"x"}));
}

// Checks the shape, not the calendar: "2031-07-09 08:05" passes, and so would "9999-99-99 99:99".
bool is_minute_stamp(const std::string& s) {
  const std::string shape = "dddd-dd-dd dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters because isdigit() is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST_F(StoreTest, PutMergesKeyByKeyAndNeverDeletes) {
  Store s(conf_);
  s.put("db", {{"host", "db.local"}, {"auth", "key"}, {"key_file", "/home/op/.ssh/id_ed25519"}},
        Json{{"key_passphrase", "kp"}});
  // Re-added with password login: the key file stays, empty values vanish.
  s.put("db", {{"auth", "password"}, {"port", 2222}},
        Json{{"password", "pw"}, {"key_passphrase", ""}, {"sudo_password", nullptr}});
  // Metadata is merged, but secrets are replaced as a whole: key_passphrase from the first call is
  // gone because the second call's set, minus its empty values, became the entire token.
  Json rec = *s.get("db");
  EXPECT_EQ(rec["key_file"], "/home/op/.ssh/id_ed25519");
  EXPECT_EQ(rec["auth"], "password");
  EXPECT_EQ(rec["port"], 2222);
  EXPECT_EQ(rec["host"], "db.local");
  EXPECT_TRUE(is_minute_stamp(rec["last_used"].get<std::string>())) << rec["last_used"];
  std::string plain = *s.fernet().decrypt(rec["secret"].get<std::string>());
  EXPECT_EQ(Json::parse(plain), Json({{"password", "pw"}}));

  // Without secrets the token stays; with an empty record it holds {}.
  std::string token = rec["secret"];
  s.put("db", {{"host_key", "ssh-ed25519 AAAA"}});
  // Fernet tokens contain a random IV, so an identical string shows that the old token was kept
  // and not encrypted again.
  EXPECT_EQ((*s.get("db"))["secret"], token);
  EXPECT_EQ(s.secrets("db"), Json({{"password", "pw"}}));
  s.put("db", Json::object(), Json::object());
  EXPECT_EQ(*s.fernet().decrypt((*s.get("db"))["secret"].get<std::string>()), "{}");
  EXPECT_EQ(s.secrets("db"), Json::object());
  EXPECT_EQ(new_log().find("无法解密"), std::string::npos);
}

TEST_F(StoreTest, ProductsSettingsAndRemovalSaveOnlyWhenTheDocumentChanges) {
  Store s(conf_);
  s.put("新服务器", {{"host", "10.0.0.9"}});
  s.set_product("新服务器", "ondrix-report", {{"install_dir", "/opt/report"}, {"port", 8080}});
  // The second call brings one new key; install_dir and port from the first must still be there
  // beside it.
  s.set_product("新服务器", "ondrix-report", {{"version", "6.1.0"}});
  Json rec = *s.get("新服务器");
  EXPECT_EQ(rec["products"], Json::parse(R"({"ondrix-report":
      {"install_dir": "/opt/report", "port": 8080, "version": "6.1.0"}})"));

  // A marker in place of hosts.json shows whether a call rewrote it.
  const std::string marker = "not rewritten";
  write_text(hosts(), marker);
  // Takes the path where the server has products but not this one; the next call takes the path
  // where the server itself is unknown. Both must return before saving.
  s.drop_product("新服务器", "ondrix-wall");
  s.drop_product("nobody", "ondrix-report");
  EXPECT_EQ(read_text(hosts()), marker);
  s.drop_product("新服务器", "ondrix-report");
  // The emptied "products" object stays in the record; only the entry inside it is removed.
  EXPECT_EQ(Json::parse(read_text(hosts()))["hosts"]["新服务器"]["products"], Json::object());

  write_text(hosts(), marker);
  // Unlike drop_product(), remove() saves even when the name is unknown, so the marker must be
  // replaced by the real document.
  s.remove("nobody");
  EXPECT_EQ(Json::parse(read_text(hosts())), s.snapshot());
  s.remove("新服务器");
  EXPECT_EQ(s.get("新服务器"), std::nullopt);

  s.update_settings({{"keep_backups", 5}});
  s.update_settings({{"health_timeout", 600}});
  // Read through a new Store, so the merged settings are shown to have reached the disk.
  EXPECT_EQ(Store(conf_).snapshot()["settings"],
            Json::parse(R"({"keep_backups": 5, "health_timeout": 600})"));
  EXPECT_FALSE(fs::exists(conf_ / ".key")) << "no secret was ever handled";
}

TEST_F(StoreTest, SecretsFromAnotherKeyWarnReturnEmptyAndRepairOnTheNextPut) {
  // `change` runs after one store has saved a secret and before another opens the directory.
  // `readable` tells whether that second store should still be able to decrypt it.
  struct Case {
    const char* what;
    void (*change)(const fs::path& conf);
    bool readable;
  } cases[] = {
      {"nothing changed", [](const fs::path&) {}, true},
      {"passphrase set afterwards",
       [](const fs::path&) { ::setenv("ONDRIX_DEPLOY_PASSPHRASE", "口令", 1); }, false},
      {"other computer", [](const fs::path&) { g_machine = "machine-B"; }, false},
      {".key replaced",
       [](const fs::path& conf) { write_text(conf / ".key", std::string(32, 'k')); }, false},
      {"token damaged",
       [](const fs::path& conf) {
         Json doc = Json::parse(read_text(conf / "hosts.json"));
         std::string t = doc["hosts"]["srv"]["secret"];
         // Swaps one character for a different letter of the Base64 alphabet, so the token still
         // looks well-formed and has to be refused by its authentication check.
         t[t.size() / 2] = t[t.size() / 2] == 'A' ? 'B' : 'A';
         doc["hosts"]["srv"]["secret"] = t;
         write_text(conf / "hosts.json", doc.dump());
       },
       false},
  };
  const Json secrets = {{"password", "s3cret"}};
  for (const auto& c : cases) {
    // Each case starts with no directory, no passphrase and the first machine name, so changes
    // made by the previous case do not leak in.
    fs::remove_all(conf_);
    ::unsetenv("ONDRIX_DEPLOY_PASSPHRASE");
    g_machine = "machine-A";
    Store first(conf_);
    first.put("srv", {{"host", "h"}}, secrets);
    c.change(conf_);
    // A running store derived its key once and holds the document.
    EXPECT_EQ(first.secrets("srv"), secrets) << c.what;
    // Called to move the log offset forward, so the search below sees just what the second store
    // writes.
    new_log();

    Store later(conf_);
    EXPECT_EQ(later.secrets("srv"), c.readable ? secrets : Json::object()) << c.what;
    bool warned = new_log().find(std::string(kSecretWarning) + "\n") != std::string::npos;
    EXPECT_EQ(warned, !c.readable) << c.what;

    // Saving new secrets encrypts them with the key that applies now. A third store, deriving from
    // the same material, must then read them.
    later.put("srv", Json::object(), Json{{"password", "again"}});
    EXPECT_EQ(Store(conf_).secrets("srv"), Json({{"password", "again"}})) << c.what;
  }
}

// A status job that ends after its server was deleted records what it found;
// that must not bring the server back as a record holding only products.
TEST_F(StoreTest, SetProductNeverCreatesAServer) {
  Store s(conf_);
  s.put("web", {{"host", "10.0.0.7"}});
  // remove() saves, so the text captured next is the document without this server.
  s.remove("web");
  const std::string before = read_text(hosts());
  s.set_product("web", "ondrix-wall", {{"install_dir", "/opt/wall"}});
  s.set_product("never-added", "ondrix-wall", {{"port", 1}});
  EXPECT_EQ(s.get("web"), std::nullopt);
  EXPECT_EQ(s.get("never-added"), std::nullopt);
  EXPECT_EQ(read_text(hosts()), before) << "nothing changed, nothing written";
}

namespace {
// The call returns within `seconds`. A call that hangs is left running: the
// test that asked then unblocks it.
template <typename F>
bool returns_within(double seconds, std::future<void>& done, F&& call) {
  // The future belongs to the caller because the destructor of one from std::async waits for the
  // task. A local one would hang here together with the call being tested.
  done = std::async(std::launch::async, std::forward<F>(call));
  return done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}
}  // namespace

// hosts.tmp and .key as named pipes stand for a disk that takes its time: the
// writer blocks in the middle of writing hosts.tmp, the key derivation in the
// middle of reading .key. Neither may hold up a reader of the document.
TEST_F(StoreTest, SlowDiskAndKeyDerivationNeverStallReaders) {
  {
    Store s(conf_);
    // Larger than a pipe's buffer, so the writer blocks inside its write.
    s.put("big", {{"host", "h"}, {"note", std::string(256 * 1024, 'n')}});
    // Opening a pipe for writing blocks until a reader opens it, so the save stops inside
    // write_file_0600(), with save_mu_ held and mu_ released.
    ASSERT_EQ(::mkfifo((conf_ / "hosts.tmp").c_str(), 0600), 0);
    std::future<void> writer = std::async(std::launch::async, [&s] {
      EXPECT_THROW(s.update_settings({{"keep_backups", 9}}), std::system_error)
          << "a pipe cannot be flushed to a disk";
    });
    int fifo = ::open((conf_ / "hosts.tmp").c_str(), O_RDONLY);
    ASSERT_GE(fifo, 0);
    pollfd pfd{fifo, POLLIN, 0};
    // Data in the pipe proves that the writer is past open() and inside its write before the
    // readers are tried.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the writer never started";

    auto read_document = [&s] {
      // The new setting is visible although its save has not finished: the document is changed in
      // memory first and written afterwards.
      EXPECT_EQ(s.snapshot()["settings"]["keep_backups"], 9);
      EXPECT_TRUE(s.get("big").has_value());
    };
    std::future<void> reading;
    EXPECT_TRUE(returns_within(2, reading, read_document)) << "a reader waited for the disk";
    char buf[65536];
    // Draining the pipe lets the blocked write complete. read() returns 0 once the writer closes
    // its end, which it does after fsync() has failed.
    while (::read(fifo, buf, sizeof buf) > 0) {
    }
    ::close(fifo);
    writer.get();
    reading.get();
    // The failed save never reached its rename, so the pipe is still there and would block the
    // next save as well.
    fs::remove(conf_ / "hosts.tmp");
  }
  {
    // Leaves a real token on disk, so that secrets() below has something to decrypt and must go
    // for the key.
    Store first(conf_);
    first.put("srv", {{"host", "h"}}, Json{{"password", "pw"}});
  }
  Store s(conf_);
  fs::remove(conf_ / ".key");
  // The pipe satisfies the exists() check in fernet(), so no new key is generated and the
  // derivation blocks on opening it for reading.
  ASSERT_EQ(::mkfifo((conf_ / ".key").c_str(), 0600), 0);
  std::future<void> deriving =
      std::async(std::launch::async, [&s] { EXPECT_EQ(s.secrets("srv"), Json::object()); });
  int fifo = -1;
  for (int i = 0; i < 10000 && fifo < 0; ++i) {  // until the derivation opens .key
    // A non-blocking open for writing fails while no reader has the pipe open, so success means
    // the derivation has arrived there. With 10000 tries and 1 ms pauses, the wait is at least ten
    // seconds before giving up.
    fifo = ::open((conf_ / ".key").c_str(), O_WRONLY | O_NONBLOCK);
    if (fifo < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(fifo, 0) << "the key was never read";
  auto use_document = [&s] {
    EXPECT_TRUE(s.get("srv").has_value());
    // A change without secrets needs no cipher, so it must get through while key_mu_ is held by
    // the derivation.
    s.update_settings({{"keep_backups", 4}});
  };
  std::future<void> reading;
  EXPECT_TRUE(returns_within(2, reading, use_document)) << "a reader or writer waited for the key";
  // Supplies a full-length key. Closing the pipe afterwards signals end of file, which lets
  // read_bytes() return.
  ASSERT_EQ(::write(fifo, std::string(32, 'k').data(), 32), 32);
  ::close(fifo);
  deriving.get();
  reading.get();
  EXPECT_EQ(Store(conf_).snapshot()["settings"]["keep_backups"], 4);
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  Store s(conf_);
  // These records must exist before the threads start, because set_product() ignores a server it
  // does not know.
  for (int t = 0; t < 4; ++t) s.put("t" + std::to_string(t), {{"host", "h"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 10; ++i) {
        s.put("t" + std::to_string(t) + "-" + std::to_string(i), {{"port", i}});
        s.set_product("t" + std::to_string(t), "ondrix-wall", {{"port", i}});
        (void)s.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  Json hosts = Store(conf_).snapshot()["hosts"];
  // 4 records from the setup plus 4 threads times 10 new names make 44. A lost update would show
  // up as a smaller number.
  EXPECT_EQ(hosts.size(), 44u);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes ports 0 to 9 in order to its own server, so the last value must win.
    EXPECT_EQ(hosts["t" + std::to_string(t)]["products"]["ondrix-wall"]["port"], 9);
  }
}

// The key is PBKDF2-HMAC-SHA256(.key + machine identity + passphrase, the
// fixed salt, 100000 rounds) as Fernet expects it: an independent
// implementation that follows that recipe opens the stored token.
TEST_F(StoreTest, StoredTokenOpensWithTheKeyRecipeInPython) {
  // Importing the package serves as a probe: without Python or the package the test is skipped,
  // not failed.
  if (!run_python("import cryptography.fernet", {})) {
    GTEST_SKIP() << "python3 with cryptography not available";
  }
  // Non-ASCII text in both the identity and the passphrase shows that the material is made of
  // their raw UTF-8 bytes.
  g_machine = "d2f1c0ffee-机器";
  ::setenv("ONDRIX_DEPLOY_PASSPHRASE", "第二因素 pass", 1);
  Store s(conf_);
  s.put("srv", {{"host", "h"}}, Json{{"password", "pw-中文"}, {"key_passphrase", "kp"}});

  const char* script =
      "import sys, json, hashlib, base64\n"
      "from cryptography.fernet import Fernet\n"
      "conf, machine, salt = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "material = open(conf + \"/.key\", \"rb\").read() + machine.encode() + \\\n"
      "    \"第二因素 pass\".encode()\n"
      "key = hashlib.pbkdf2_hmac(\"sha256\", material, salt.encode(), 100000)\n"
      "doc = json.load(open(conf + \"/hosts.json\", encoding=\"utf-8\"))\n"
      "token = doc[\"hosts\"][\"srv\"][\"secret\"].encode()\n"
      "sys.stdout.write(Fernet(base64.urlsafe_b64encode(key)).decrypt(token).decode())\n";
  // The arguments arrive in the script as sys.argv[1] to [3]: directory, machine identity and
  // salt.
  auto plain = run_python(script, {conf_.string(), g_machine, std::string(kStoreKeySalt)});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Json::parse(*plain), Json({{"password", "pw-中文"}, {"key_passphrase", "kp"}}));
  // The length excludes a terminating NUL, which would otherwise enter the derivation and give a
  // different key.
  EXPECT_EQ(kStoreKeySalt.size(), 15u);
}

// Ties the padding length to the version number, so a reader can check one against the other: n =
// 1 gives 7919, n = 5 gives 39595 and n = 6 wraps to 7514. n = 0 gives 0, matching the first
// record.
size_t pad_size(long long n) { return static_cast<size_t>(n * 7919 % 40000); }

TEST_F(StoreTest, WritersKilledAtRandomMomentsNeverLeaveAnUnloadableFile) {
  Store(conf_).put("h", {{"n", 0}, {"pad", ""}});
  std::mt19937 rng(std::random_device{}());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  long long newest = 0;
  int rounds = 0;
  int mid_save = 0;  // rounds whose kill left a hosts.tmp behind
  // Ends after two seconds or 400 rounds, whichever comes first, so slow machines simply run fewer
  // rounds.
  while (std::chrono::steady_clock::now() < deadline && rounds < 400) {
    ++rounds;
    // The writer reports its first save through a pipe; the kill then
    // falls at a random moment of the saves that follow.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      try {
        Store s(conf_);
        // Continues from the version found on disk, so numbers keep rising from one child to the
        // next. The loop has no exit of its own; the parent's kill ends it.
        for (long long n = (*s.get("h"))["n"].get<long long>() + 1;; ++n) {
          s.put("h", {{"n", n}, {"pad", std::string(pad_size(n), 'x')}});
          if (ready[1] >= 0) {
            (void)!::write(ready[1], "r", 1);
            ::close(ready[1]);
            ready[1] = -1;
          }
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its copy of the write end, so a child that dies before its first save
    // makes read() return 0 instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never saved";
    ::close(ready[0]);
    ::usleep(rng() % 8000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    // A leftover hosts.tmp means the kill came after the file was opened and before it was
    // renamed.
    if (fs::exists(conf_ / "hosts.tmp")) ++mid_save;
    fs::remove(conf_ / "hosts.tmp");

    Store check(conf_);
    // The constructor copies aside a file it cannot load, so the absence of that copy shows that
    // hosts.json was readable.
    ASSERT_FALSE(fs::exists(broken())) << "round " << rounds << ":\n" << new_log();
    Json rec = *check.get("h");
    long long n = rec["n"];
    ASSERT_EQ(rec["pad"].get<std::string>().size(), pad_size(n)) << "a torn write";
    // A kill before the rename leaves the previous complete version in place, so the number may
    // stop early but must not fall below the last one seen.
    ASSERT_GE(n, newest) << "an older version came back";
    newest = n;
  }
  // Guards the value of the test itself: with 400 rounds, at least 50 kills must have interrupted
  // a save.
  EXPECT_GE(mid_save, rounds / 8) << "few kills landed inside a save: " << mid_save << " of "
                                  << rounds << ", newest version " << newest;
}

TEST(MachineId, SourcesAndFallbackForms) {
  char tmpl[] = "/tmp/machine_id_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  write_text(dir / "blank", " \n\t\n");
  write_text(dir / "id", "  0123abcd\n");
  // A missing file and one holding just whitespace are both passed over, and the identifier is
  // returned without its surrounding blanks.
  EXPECT_EQ(first_id_file({dir / "missing", dir / "blank", dir / "id"}), "0123abcd");
  EXPECT_EQ(first_id_file({dir / "missing", dir / "blank"}), "");
  fs::remove_all(dir);

  // The serial number line comes first in the sample, so taking the first quoted value would give
  // the wrong answer.
  EXPECT_EQ(parse_ioreg_uuid("+-o Mac  <class IOPlatformExpertDevice>\n"
                             "    \"IOPlatformSerialNumber\" = \"C02XX\"\n"
                             "    \"IOPlatformUUID\" = \"564D1A2B-0C3D-4E5F-8A9B-0C1D2E3F4A5B\"\n"),
            "564D1A2B-0C3D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(parse_ioreg_uuid("\"IOPlatformSerialNumber\" = \"C02XX\"\n"), "");

  // The identifier is the address as one lower-case hexadecimal number without leading zeros, so
  // 00:1a:... loses its first pair and ...:00:01 shrinks to 1. An all-zero address, five groups,
  // dashes or a non-hexadecimal digit give an empty string.
  struct Case {
    const char* mac;
    const char* id;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", "node-1a2b3c4d5e"},
      {"AA:BB:CC:DD:EE:FF", "node-aabbccddeeff"},
      {"00:00:00:00:00:01", "node-1"},
      {"00:00:00:00:00:00", ""},
      {"00:1a:2b:3c:4d", ""},
      {"00-1a-2b-3c-4d-5e", ""},
      {"00:1a:2b:3c:4d:5g", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(node_id_from_mac(c.mac), c.id) << c.mac;
  EXPECT_EQ(node_id().rfind("node-", 0), 0u);

  // On this Linux machine the identity is the systemd machine id when there
  // is one.
  std::string etc = first_id_file({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  // The expected value depends on the host: the first non-blank id file if there is one, otherwise
  // the form built from a network address.
  EXPECT_EQ(machine_id(), etc.empty() ? node_id() : etc);
}

}  // namespace
}  // namespace ondrix
