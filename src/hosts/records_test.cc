// The records of hosts.json: read and written back unchanged, damaged
// members reported instead of guessed, and what the store writes through
// them laid out as it always was.
#include "hosts/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors.h"
#include "core/log.h"
#include "hosts/machine_id.h"
#include "hosts/store.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

// Reads the bytes as they are on disk; a file that cannot be opened gives "".
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The keys come in iteration order, so comparing two results checks the members' order as well as
// their names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Makes the store's key independent of the computer the tests run on. It is a plain function
// because MachineIdSource is a function pointer.
std::string fixed_machine_id() { return "machine-records"; }

// Gives each test its own temporary directory, machine identity and log. The tests create their
// Store themselves, so that they can first write a hosts.json for it to load.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/records_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Set before any test body creates a Store, so that saving and reading secrets in one test use
    // the same identity.
    set_machine_id_source_for_testing(&fixed_machine_id);
    // The log lies in the test's directory, where a test can read the warnings back.
    LOG().open_in(root_ / "log");
  }
  void TearDown() override {
    // The log is closed before its directory is removed, and the machine identity is restored for
    // tests that run later in the same process.
    LOG().close();
    set_machine_id_source_for_testing(nullptr);
    fs::remove_all(root_);
  }
  // Not created by SetUp(): tests that write hosts.json themselves must create this directory
  // first.
  fs::path conf() const { return root_ / "conf"; }
  fs::path hosts_file() const { return conf() / "hosts.json"; }
  fs::path root_;
};

// A record as an older or newer version might leave it: members in another
// order, members this version does not know, an empty products object and
// a product with a member of its own.
const char* kOddRecord = R"({
  "note": {"by": "运维", "tags": ["a", "b"]},
  "user": "ops",
  "host": "10.0.0.8",
  "last_used": "2026-01-02 03:04",
  "auth": "key",
  "key_file": "/home/op/.ssh/id_ed25519",
  "host_key": "ssh-ed25519 AAAAC3Nz",
  "host_key_fp": "SHA256:abc",
  "port": 2222,
  "secret": "gAAAA-token",
  "products": {
    "ondrix-wall": {"version": "3.0", "extra": true, "install_dir": "/opt/wall", "port": 8081},
    "something-else": {"x": 1}
  },
  "future": null
})";

// Besides the odd record this covers an empty object, an empty `products`, and a record whose port
// and auth are damaged: a value that cannot be parsed must come out as it went in.
TEST(HostRecordJson, ReadAndWrittenBackUnchanged) {
  for (const char* text : {kOddRecord, R"({})", R"({"products": {}})",
                           R"({"host": "h", "port": "abc", "auth": "Key", "x": [1]})"}) {
    SCOPED_TRACE(text);
    Json j = Json::parse(text);
    HostRecord r = parse_host_record(j);
    // Comparing the dumped text also catches members that moved, not just values that changed.
    EXPECT_EQ(dump_json(host_record_json(r), 2), dump_json(j, 2));
    // Each product must survive on its own too, because save_product() writes it without the
    // server around it.
    for (const auto& [key, p] : r.products) {
      EXPECT_EQ(dump_json(product_record_json(p)), dump_json(j["products"][key]));
    }
  }
  HostRecord r = parse_host_record(Json::parse(kOddRecord));
  EXPECT_EQ(r.host, "10.0.0.8");
  EXPECT_EQ(r.port, 2222);
  EXPECT_TRUE(r.key_login());
  ASSERT_NE(r.product("ondrix-wall"), nullptr);
  EXPECT_EQ(r.product("ondrix-wall")->install_dir, "/opt/wall");
  EXPECT_EQ(r.product("ondrix-wall")->port, 8081);
  EXPECT_EQ(r.product("ondrix-report"), nullptr);

  // A field the code changes keeps its place; a new one goes last.
  r.host_key = "ssh-ed25519 BBBB";
  // Index 0 is "ondrix-wall" because products keep their stored order. Its new member goes inside
  // the product, so the keys of the server stay the same.
  r.products[0].second.backup_dir = "/opt/ondrix-backups/ondrix-wall";
  Json out = host_record_json(r);
  EXPECT_EQ(keys_of(out), keys_of(Json::parse(kOddRecord)));
  EXPECT_EQ(out["host_key"], "ssh-ed25519 BBBB");
  EXPECT_EQ(keys_of(out["products"]["ondrix-wall"]),
            (std::vector<std::string>{"version", "extra", "install_dir", "port", "backup_dir"}));
}

// Each case names the exact text expected, "" meaning a sound record. The last one shows that a
// wrong `last_used` or `products` is no damage, since no connection depends on them.
TEST(HostRecordJson, DamagedMembersAreReportedNotGuessed) {
  struct Case {
    Json record;
    std::string damage;
  } cases[] = {
      {Json{{"host", "h"}, {"port", "abc"}}, "port 的值 \"abc\" 不是 1~65535 的整数"},
      {Json{{"host", "h"}, {"port", "22"}}, "port 的值 \"22\" 不是 1~65535 的整数"},
      {Json{{"host", "h"}, {"port", 0}}, "port 的值 0 不是 1~65535 的整数"},
      {Json{{"host", "h"}, {"port", 65536}}, "port 的值 65536 不是 1~65535 的整数"},
      {Json{{"host", "h"}, {"port", 22.5}}, "port 的值 22.5 不是 1~65535 的整数"},
      {Json{{"host", "h"}, {"port", -1}}, "port 的值 -1 不是 1~65535 的整数"},
      {Json{{"host", 5}}, "host 的值 5 不是文字"},
      {Json{{"host", "h"}, {"auth", "Key"}}, "auth 的值 \"Key\" 不是 \"password\" 或 \"key\""},
      {Json{{"host", "h"}, {"user", Json::array()}, {"host_key", 1}},
       "user 的值 [] 不是文字；host_key 的值 1 不是文字"},
      {Json::array({"h"}), "记录不是 JSON 对象"},
      // Absent and null members take their defaults; they are no damage.
      {Json{{"host", "h"}, {"port", nullptr}, {"user", nullptr}}, ""},
      {Json{{"host", "h"}, {"port", 65535}, {"last_used", 5}, {"products", "x"}}, ""},
  };
  // Numbers built from int literals are signed in Json, so 0, 65536 and -1 run the signed branch
  // of port_of(). Ports in parsed text, such as 2222 in the odd record, run the unsigned one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    // Starts with a marker so that a sound record has to overwrite it with "".
    std::string damage = "unset";
    HostRecord r = parse_host_record(c.record, &damage);
    EXPECT_EQ(damage, c.damage);
    // A reported port must leave the field empty and not hold a guess.
    if (c.damage.find("port") != std::string::npos) {
      EXPECT_EQ(r.port, std::nullopt);
    }
  }
}

// A server behind two jump hosts as a later version might leave it: a hop
// with members in another order and one this version does not know.
const char* kChainRecord = R"({
  "host": "10.0.0.9",
  "jump": [
    {"user": "ops", "host": "bastion.example.com", "port": 2222, "auth": "keyboard-interactive",
     "via": "vpn", "host_key": "ssh-ed25519 AAAAB", "host_key_fp": "SHA256:b"},
    {"host": "10.0.0.2", "auth": "key", "key_file": "/k2"}
  ],
  "user": "root"
})";

// The first hop also proves that "keyboard-interactive" is accepted in a chain, which the server's
// own `auth` refuses.
TEST(HostRecordJson, JumpHostsReadAndWrittenBackUnchanged) {
  Json j = Json::parse(kChainRecord);
  std::string damage = "unset";
  HostRecord r = parse_host_record(j, &damage);
  EXPECT_EQ(damage, "");
  EXPECT_EQ(dump_json(host_record_json(r), 2), dump_json(j, 2));
  ASSERT_TRUE(r.has_jump());
  ASSERT_EQ(r.jump->size(), 2u);
  EXPECT_EQ(r.jump->at(0).auth, AuthMethod::kbdint);
  EXPECT_EQ(r.jump->at(0).login(), "ops@bastion.example.com:2222");
  // The second hop stores no port, so its login text has none, while the first one shows 2222.
  EXPECT_EQ(r.jump->at(1).login(), "root@10.0.0.2");
  EXPECT_EQ(r.jump->at(1).key_file, "/k2");

  // A pin learnt on the way keeps the hop's members where they were.
  r.jump->at(1).host_key = "ssh-ed25519 CCCC";
  r.jump->at(1).host_key_fp = "SHA256:c";
  Json out = host_record_json(r);
  EXPECT_EQ(keys_of(out), keys_of(j));
  EXPECT_EQ(keys_of(out["jump"][0]), keys_of(j["jump"][0]));
  // The second hop had no pin, so both new members are appended, in the order put_login() writes
  // them.
  EXPECT_EQ(keys_of(out["jump"][1]),
            (std::vector<std::string>{"host", "auth", "key_file", "host_key", "host_key_fp"}));

  // A record without hops gets no `jump`; one whose chain was removed
  // keeps an empty list, which replaces the old chain in a merge.
  EXPECT_FALSE(host_record_json(parse_host_record(Json{{"host", "h"}})).contains("jump"));
  HostRecord cleared = parse_host_record(Json{{"host", "h"}});
  cleared.jump.emplace();
  EXPECT_EQ(dump_json(host_record_json(cleared)), R"({"host":"h","jump":[]})");
  // has_jump() is false for an empty chain as well as for none; only the written JSON tells the
  // two apart.
  EXPECT_FALSE(cleared.has_jump());
}

// The prefix in each text points at the damaged hop: with a sound first hop and a bad port in the
// second, only "jump[1]." appears. A host of 7 gives two messages, the wrong type and the missing
// address.
TEST(HostRecordJson, DamagedJumpHostsAreNeverADirectConnection) {
  struct Case {
    Json record;
    std::string damage;
  } cases[] = {
      {Json{{"host", "h"}, {"jump", "bastion"}}, "jump 的值 \"bastion\" 不是列表"},
      {Json{{"host", "h"}, {"jump", Json::array({5})}}, "jump[0] 不是 JSON 对象"},
      {Json{{"host", "h"}, {"jump", Json::array({Json{{"port", 22}}})}}, "jump[0] 没有地址"},
      {Json{{"host", "h"},
            {"jump", Json::array({Json{{"host", "b"}}, Json{{"host", "c"}, {"port", "x"}}})}},
       "jump[1].port 的值 \"x\" 不是 1~65535 的整数"},
      {Json{{"host", "h"}, {"jump", Json::array({Json{{"host", "b"}, {"auth", "otp"}}})}},
       "jump[0].auth 的值 \"otp\" 不是 \"password\"、\"keyboard-interactive\" 或 \"key\""},
      {Json{{"host", "h"}, {"jump", Json::array({Json{{"host", 7}}})}},
       "jump[0].host 的值 7 不是文字；jump[0] 没有地址"},
      // Keyboard-interactive is a jump host's method only.
      {Json{{"host", "h"}, {"auth", "keyboard-interactive"}},
       "auth 的值 \"keyboard-interactive\" 不是 \"password\" 或 \"key\""},
      {Json{{"host", "h"}, {"jump", nullptr}}, ""},
      {Json{{"host", "h"}, {"jump", Json::array()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    std::string damage = "unset";
    HostRecord r = parse_host_record(c.record, &damage);
    EXPECT_EQ(damage, c.damage);
    // What cannot be read stays as it was when the record is written back.
    EXPECT_EQ(dump_json(host_record_json(r)), dump_json(c.record));
  }
}

// Follows hop secrets through reading, clearing and writing. The place in the list is what ties a
// secret to its hop, so entries may be dropped only at the end.
TEST(HostSecretsJson, JumpHostSecretsByPosition) {
  HostSecrets s = parse_secrets(Json::parse(
      R"({"password":"pw","jump":[{"password":"b1","later":1},{"key_passphrase":"kp2"}]})"));
  ASSERT_EQ(s.jump.size(), 2u);
  EXPECT_EQ(s.jump[0].password, "b1");
  EXPECT_EQ(s.jump[1].key_passphrase, "kp2");
  // "later" is a member the parser has no field for; it comes back from the hop's own `raw`.
  EXPECT_EQ(dump_json(secrets_json(s)),
            R"({"password":"pw","jump":[{"password":"b1","later":1},{"key_passphrase":"kp2"}]})");
  // Hop 1 loses its secret: the entry goes, hop 0's stays in place.
  s.jump[1].key_passphrase.clear();
  EXPECT_EQ(dump_json(secrets_json(s)),
            R"({"password":"pw","jump":[{"password":"b1","later":1}]})");
  // Hop 0 without secrets keeps its place before hop 1.
  HostSecrets t;
  // Asking for hop 1 of an empty list also creates hop 0, which is written as `{}` to hold its
  // place.
  t.hop(1).password = "b2";
  EXPECT_EQ(dump_json(secrets_json(t)), R"({"jump":[{},{"password":"b2"}]})");
  // No hop secrets at all: no list.
  HostSecrets u;
  // Creates two entries without values. Both are trimmed from the end, and then the empty list
  // goes as well.
  u.hop(1);
  EXPECT_EQ(dump_json(secrets_json(u)), "{}");
  // A `jump` that is no list reads as no hop secrets, without an error.
  EXPECT_TRUE(parse_secrets(Json{{"jump", "x"}}).jump.empty());
}

TEST(HostSecretsJson, EmptyValuesLeaveAndUnknownOnesStay) {
  HostSecrets s = parse_secrets(
      Json{{"password", "pw"}, {"sudo_password", "old"}, {"token_of_later", "t"}, {"n", 5}});
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.sudo_password, "old");
  s.sudo_password.clear();  // a re-asked login password drops the sudo password
  s.key_passphrase = "kp";
  // The cleared sudo password is gone, the unknown members keep their places, and the passphrase
  // comes last because it is new.
  EXPECT_EQ(dump_json(secrets_json(s)),
            R"({"password":"pw","token_of_later":"t","n":5,"key_passphrase":"kp"})");
  EXPECT_EQ(dump_json(secrets_json(HostSecrets{})), "{}");
  // Secrets that are no object read as empty values.
  EXPECT_EQ(parse_secrets(Json::array()).password, "");
}

// Zero, null and "" take the default, while 30, 59 and -2 are raised to the minimum: 60, 60 and 1.
// The text "7" counts as 7. An `auto_check` of 0 is no boolean and leaves the check on, and
// settings that are a list read as all defaults.
TEST(Settings, DefaultsAndMinimums) {
  struct Case {
    Json stored;
    int keep, timeout;
    bool auto_check;
  } cases[] = {
      {Json::object(), 3, 300, true},
      {Json{{"keep_backups", 0}, {"health_timeout", 30}}, 3, 60, true},
      {Json{{"keep_backups", nullptr}, {"health_timeout", ""}, {"auto_check", nullptr}}, 3, 300,
       true},
      {Json{{"keep_backups", -2}, {"health_timeout", 59}, {"auto_check", false}}, 1, 60, false},
      {Json{{"keep_backups", "7"}, {"health_timeout", 3600}, {"auto_check", 0}}, 7, 3600, true},
      {Json::array({1}), 3, 300, true},
  };
  for (const auto& c : cases) {
    Settings s = settings_from(Json{{"settings", c.stored}});
    EXPECT_EQ(s.keep_backups, c.keep) << c.stored.dump();
    EXPECT_EQ(s.health_timeout, c.timeout) << c.stored.dump();
    EXPECT_EQ(s.auto_check, c.auto_check) << c.stored.dump();
  }
  // A document without a `settings` member works like one with empty settings.
  EXPECT_EQ(settings_from(Json::object()).keep_backups, 3);
}

// The JDK sites become links on the page: a scheme and a host, nothing more.
TEST(Settings, JdkSitesTakeOnlySchemeHostAndPort) {
  struct Case {
    std::string typed;
    std::optional<std::string> stored;
  } cases[] = {
      {"https://adoptium.net", "https://adoptium.net"},
      {"  http://mirror.example.cn:8080/ ", "http://mirror.example.cn:8080"},
      {"https://10.0.0.7", "https://10.0.0.7"},
      {"", ""},
      {"  /", ""},
      {"https://mirrors.tuna.tsinghua.edu.cn/adoptium", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://mirror.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://a b.example", std::nullopt},
      {"https://x.example?q=1", std::nullopt},
      {"https://user@x.example", std::nullopt},
      {"https://-x.example", std::nullopt},
      {"https://x.example:123456", std::nullopt},
      {"mirror.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jdk_site_value(c.typed), c.stored) << c.typed;
}

// Takes the sites through the file: unlike an unset member, "" is really stored, and it is
// settings_from() that reads it as the default.
TEST_F(RecordsTest, JdkSitesStoredAndReadBackEmptyMeansDefault) {
  Store store(conf());
  save_settings(store, {.keep_backups = 3,
                        .health_timeout = 300,
                        .jdk_vendor_site = "http://vendor.lan",
                        .jdk_mirror_site = ""});
  Settings s = settings_from(store.snapshot());
  EXPECT_EQ(s.jdk_vendor_site, "http://vendor.lan");
  EXPECT_EQ(s.jdk_mirror_site, kJdkMirrorSite);
  // A change without the sites leaves them as stored.
  save_settings(store, {.keep_backups = 4, .health_timeout = 300});
  // The second change left both sites unset, so save_settings() did not pass them to the store.
  EXPECT_EQ(settings_from(store.snapshot()).jdk_vendor_site, "http://vendor.lan");
}

// What add_host, open_host and the status job write, member for member in
// the order hosts.json has always had.
TEST_F(RecordsTest, StoredLayoutOfANewServerAndItsProducts) {
  Store store(conf());
  HostRecord rec{.host = "10.0.0.9",
                 .port = 22,
                 .user = "root",
                 .auth = AuthMethod::key,
                 .key_file = "/k",
                 .host_key = "ssh-ed25519 AAAA",
                 .host_key_fp = "SHA256:x"};
  // Only the passphrase is set, so it is the only secret that secrets_json() writes.
  save_host(store, "web", rec, HostSecrets{.key_passphrase = "kp"});
  save_product(store, "web", "ondrix-report",
               {.install_dir = "/opt/report", .port = 8080, .version = "6.1.0"});
  Json doc = Json::parse(read_text(hosts_file()));
  // `secret` and `last_used` are not in `rec`: they are added while saving. `products` comes last
  // because save_product() runs after save_host().
  EXPECT_EQ(keys_of(doc["hosts"]["web"]),
            (std::vector<std::string>{"host", "port", "user", "auth", "key_file", "host_key",
                                      "host_key_fp", "secret", "last_used", "products"}));
  EXPECT_EQ(doc["hosts"]["web"]["auth"], "key");
  EXPECT_EQ(dump_json(doc["hosts"]["web"]["products"]),
            R"({"ondrix-report":{"install_dir":"/opt/report","port":8080,"version":"6.1.0"}})");
  // Reads the passphrase back through the store, which shows that the token can be decrypted with
  // the fixed machine identity.
  EXPECT_EQ(host_secrets(store, "web").key_passphrase, "kp");
  EXPECT_EQ(host_to_connect(store, "web").key_file, "/k");
  EXPECT_EQ(find_host(store, "web")->rec.product("ondrix-report")->version, "6.1.0");

  save_settings(store, {.keep_backups = 5, .health_timeout = 600});
  save_settings(store, {.keep_backups = 4, .health_timeout = 600, .auto_check = false});
  // The second save changes `keep_backups` in place and appends `auto_check`, which the first one
  // had left unset.
  EXPECT_EQ(dump_json(Json::parse(read_text(hosts_file()))["settings"]),
            R"({"keep_backups":4,"health_timeout":600,"auto_check":false})");
  Settings s = settings_from(store.snapshot());
  EXPECT_EQ(s.keep_backups, 4);
  EXPECT_FALSE(s.auto_check);
}

// A server behind a jump host: the hop after the server's own members, its
// secrets inside the same token, nothing of them in the clear; re-added
// without the hop, the chain is replaced by none.
TEST_F(RecordsTest, StoredLayoutOfAServerBehindAJumpHost) {
  Store store(conf());
  HostRecord rec{.host = "10.0.0.9", .port = 22, .user = "root", .auth = AuthMethod::password};
  JumpHop hop{.host = "b.example.com", .port = 22, .user = "ops", .auth = AuthMethod::kbdint};
  hop.host_key = "ssh-ed25519 BBBB";
  hop.host_key_fp = "SHA256:b";
  rec.jump = std::vector<JumpHop>{hop};
  // Assigned after the chain on purpose of no order: in the file the pins still stand before
  // `jump`, because host_record_json() fixes the order of new members.
  rec.host_key = "ssh-ed25519 AAAA";
  rec.host_key_fp = "SHA256:a";
  HostSecrets sec{.password = "server-pw-1"};
  sec.hop(0).password = "bastion-pw-1";
  save_host(store, "behind", rec, sec);
  std::string text = read_text(hosts_file());
  Json doc = Json::parse(text);
  EXPECT_EQ(keys_of(doc["hosts"]["behind"]),
            (std::vector<std::string>{"host", "port", "user", "auth", "host_key", "host_key_fp",
                                      "jump", "secret", "last_used"}));
  EXPECT_EQ(dump_json(doc["hosts"]["behind"]["jump"]),
            R"([{"host":"b.example.com","port":22,"user":"ops","auth":"keyboard-interactive",)"
            R"("host_key":"ssh-ed25519 BBBB","host_key_fp":"SHA256:b"}])");
  // Searches the raw text of the file, so a password would be found wherever it had been written.
  EXPECT_EQ(text.find("bastion-pw-1"), std::string::npos);
  EXPECT_EQ(text.find("server-pw-1"), std::string::npos);
  EXPECT_EQ(host_secrets(store, "behind").jump.at(0).password, "bastion-pw-1");
  EXPECT_EQ(host_to_connect(store, "behind").jump->at(0).host_key, "ssh-ed25519 BBBB");

  HostRecord direct{.host = "10.0.0.9", .port = 22, .user = "root"};
  // Without this the chain would be unset, `jump` would be missing from what is saved, and the
  // merge would keep the old hop.
  direct.jump.emplace();
  save_host(store, "behind", direct, HostSecrets{.password = "server-pw-1"});
  EXPECT_FALSE(host_to_connect(store, "behind").has_jump());
  // The new secrets have no hop entries, so the old bastion password must be gone along with the
  // chain.
  EXPECT_TRUE(host_secrets(store, "behind").jump.empty());
}

// Opening a server rewrites its record: nothing but last_used may change,
// whatever the record holds.
TEST_F(RecordsTest, ReopenedServerKeepsItsRecordByteForByte) {
  fs::create_directories(conf());
  Json doc = Json::parse(R"({"version": 1, "hosts": {}})");
  doc["hosts"]["odd"] = Json::parse(kOddRecord);
  doc["hosts"]["chain"] = Json::parse(kChainRecord);
  // The chain record has no `last_used`. Giving it one here means that saving replaces a member
  // instead of appending one, and the final comparison can be exact.
  doc["hosts"]["chain"]["last_used"] = "2026-01-02 03:04";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the Store loads it.
  std::ofstream(hosts_file()) << dump_json(doc, 2) << "\n";
  Store store(conf());
  for (const char* name : {"odd", "chain"}) {
    HostRecord rec = host_to_connect(store, name);
    // Passes no secrets, so the `secret` already in the file must remain, although save_host()
    // removes it from the record it hands over.
    save_host(store, name, rec, std::nullopt);
  }
  Json after = Json::parse(read_text(hosts_file()));
  for (const char* name : {"odd", "chain"}) {
    // First proves that the save really happened, then puts the old time back so that the whole
    // documents can be compared.
    EXPECT_NE(after["hosts"][name]["last_used"], "2026-01-02 03:04");
    after["hosts"][name]["last_used"] = "2026-01-02 03:04";
  }
  EXPECT_EQ(dump_json(after, 2), dump_json(doc, 2));
}

TEST_F(RecordsTest, DamagedRecordWarnsAtLoadAndIsNotConnectedTo) {
  fs::create_directories(conf());
  std::ofstream(hosts_file()) << R"({"version": 1, "hosts": {
      "bad": {"host": "10.0.0.7", "port": "abc", "user": "root"},
      "good": {"host": "10.0.0.8"}}})";
  // Creating the Store loads the file, and the warning checked next must already be in the log by
  // then.
  Store store(conf());
  EXPECT_NE(read_text(*LOG().path())
                .find("  ! 服务器「bad」的记录已损坏（port 的值 \"abc\" 不是 1~65535 "
                      "的整数），要连接它请删除后重新添加\n"),
            std::string::npos)
      << read_text(*LOG().path());
  try {
    host_to_connect(store, "bad");
    // Reached only when nothing was thrown.
    ADD_FAILURE() << "a damaged port was taken as 22";
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "服务器「bad」的记录已损坏：port 的值 \"abc\" 不是 1~65535 的整数");
    EXPECT_EQ(e.hint().value_or(""), "请在服务器列表里删除它，再重新添加");
  }
  // The good server stores no port. That is no damage: the field is empty, and the 22 comes from
  // value_or() here.
  EXPECT_EQ(host_to_connect(store, "good").port.value_or(22), 22);
  try {
    host_to_connect(store, "none");
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "没有名为「none」的服务器");
  }
  // The list still shows it (so that it can be deleted), with its name.
  std::vector<NamedHost> all = hosts_of(store.snapshot());
  // Both servers are listed in file order, and only the first one carries a damage text.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "bad");
  EXPECT_FALSE(all[0].damage.empty());
  EXPECT_TRUE(all[1].damage.empty());
}

}  // namespace
}  // namespace ondrix
