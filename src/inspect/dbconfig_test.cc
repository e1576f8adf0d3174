/*
 * Pins down the results of URL description, source precedence and properties parsing, using
 * literal inputs and no files on disk. The expected texts include wording taken from the product
 * specs, so changing a description there or in describe_db_url means changing it here. The final
 * test checks no values: it drives the same entry points with generated bytes and passes if the
 * calls return.
 */
#include "inspect/dbconfig.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

const char* kReport = "ondrix-report";
// The absolute H2 paths in the table are judged against this directory, so the two must change
// together.
const char* kDir = "/opt/ondrix-report";

TEST(DescribeDbUrl, Cases) {
  // The product matters only in rows of kind "none", where the description comes from its spec.
  // The inside field is optional so that a row can tell "outside" from "does not apply".
  struct Case {
    std::optional<std::string> url;
    const char* product;
    const char* kind;
    const char* desc;
    std::optional<bool> inside;
  } cases[] = {
      {std::nullopt, kReport, "none", "尚未配置（还没走 /setup 向导）", std::nullopt},
      {"", "ondrix-datalink", "none", "尚未配置（还没走安装向导）", std::nullopt},
      {"jdbc:h2:file:./data/db/x;AUTO_SERVER=TRUE", kReport, "h2",
       "内置 H2 数据库（在安装目录内，随 data/ 一起备份）", true},
      {"jdbc:h2:/opt/ondrix-report/data/db/x", kReport, "h2",
       "内置 H2 数据库（在安装目录内，随 data/ 一起备份）", true},
      {"jdbc:h2:mem:test", kReport, "h2", "内置 H2 数据库（在安装目录内，随 data/ 一起备份）",
       true},
      {"jdbc:h2:file:/var/lib/h2/x;MODE=MySQL", kReport, "h2",
       "内置 H2 数据库（文件在安装目录之外：/var/lib/h2/x，不会被自动备份）", false},
      {"jdbc:h2:~/x", kReport, "h2", "内置 H2 数据库（文件在安装目录之外：~/x，不会被自动备份）",
       false},
      // A sibling whose name merely begins with the installation's name.
      {"jdbc:h2:/opt/ondrix-report-old/data/x", kReport, "h2",
       "内置 H2 数据库（文件在安装目录之外：/opt/ondrix-report-old/data/x，不会被自动备份）",
       false},
      {"jdbc:h2:tcp://dbhost/x", kReport, "external", "外部数据库 h2 @ dbhost", std::nullopt},
      {"JDBC:H2:SSL://Secure:9092/x", kReport, "external", "外部数据库 h2 @ secure", std::nullopt},
      {"jdbc:oracle:thin:@DBHost:1521:orcl", kReport, "external", "外部数据库 oracle @ dbhost",
       std::nullopt},
      {"jdbc:sqlserver://sql1;databaseName=x", kReport, "external", "外部数据库 sqlserver @ sql1",
       std::nullopt},
      {"jdbc:postgresql:///x", kReport, "external", "外部数据库 postgresql", std::nullopt},
      {"jdbc:postgresql://PG.example:5432/meta?ssl=true", kReport, "external",
       "外部数据库 postgresql @ pg.example", std::nullopt},
      {"jdbc:mysql://db1:3306/r", kReport, "external", "外部数据库 mysql @ db1", std::nullopt},
      {"not-a-jdbc-url", kReport, "external", "外部数据库 db", std::nullopt},
  };
  for (const auto& c : cases) {
    DbInfo db = describe_db_url(c.url, kDir, c.product);
    // Names the failing row by its URL; without it, a failure in this shared loop would not say
    // which case broke.
    SCOPED_TRACE(c.url.value_or("<none>"));
    EXPECT_EQ(db.kind, c.kind);
    EXPECT_EQ(db.desc, c.desc);
    // Compares the optionals themselves, so an external URL reporting false instead of no value
    // would fail.
    EXPECT_EQ(db.inside, c.inside);
    // An empty input URL is returned as no URL, so comparing it with the input would fail in that
    // row.
    if (c.url && !c.url->empty()) {
      EXPECT_EQ(db.url, c.url);  // letter case kept
    }
  }
  // A trailing "/" on the installation directory changes nothing.
  EXPECT_TRUE(
      *describe_db_url("jdbc:h2:/opt/ondrix-report/data/x", "/opt/ondrix-report/", kReport).inside);
}

TEST(ClassifyDb, EnvironmentBeatsWizardFileAndLastTextWins) {
  // These stand for a plain unit line, a quoted unit line with a second variable, and a process
  // command line. Each holds a different host, so the result shows which text was used.
  std::vector<std::string> texts = {
      "Environment=KZ_DB_URL=jdbc:postgresql://unit-db/r",
      "Environment=\"KZ_DB_URL=jdbc:mysql://quoted/r\" OTHER=1",
      "/usr/bin/java -DKZ_DB_URL=jdbc:postgresql://cmdline-db/r -jar ondrix-report.jar",
  };
  std::string conf = R"({"url":"jdbc:h2:./data/db/x","user":"sa"})";
  // Three texts match and the wizard file has a URL too; the host of the third text must come out.
  EXPECT_EQ(classify_db(conf, texts, kDir, kReport).desc, "外部数据库 postgresql @ cmdline-db");
  // The URL has to stop at the closing quote and not take in OTHER=1.
  EXPECT_EQ(classify_db(conf, {texts[1]}, kDir, kReport).url, "jdbc:mysql://quoted/r");
  // A text without the variable does not count as a match, so the H2 URL from the file is used.
  EXPECT_EQ(classify_db(conf, {"ExecStart=/usr/bin/java -jar x.jar"}, kDir, kReport).kind, "h2");
  // Not JSON, yet the url key is found by pattern.
  EXPECT_EQ(classify_db(R"({"url" : "jdbc:postgresql://pg9/x", broken)", {}, kDir, kReport).desc,
            "外部数据库 postgresql @ pg9");
  EXPECT_EQ(classify_db(std::nullopt, {}, kDir, kReport).kind, "none");
  // Valid JSON without a url key means nothing is configured; it is not an error.
  EXPECT_EQ(classify_db(std::string(R"({"user":"sa"})"), {}, kDir, kReport).kind, "none");
}

TEST(ClassifyDbDatalink, SourcesInOrderOfPrecedence) {
  const std::string dir = "/opt/ondrix-datalink";
  // The file holds "\:" for each colon. The expected URL has plain colons, so the value must be
  // unescaped before it is described.
  std::vector<std::string> props = {R"(DB_URL=jdbc\:postgresql\://meta-db\:5432/datalink)"};
  std::vector<std::string> env = {"export DB_URL=\"jdbc:postgresql://envfile-db/d\""};
  std::vector<std::string> unit = {"Environment=DB_URL=jdbc:postgresql://unit-db/d"};

  // The calls from here on add one stronger source at a time while the weaker ones stay present,
  // so each result proves precedence and not mere availability.
  DbInfo p = classify_db_datalink(props, {}, {}, dir);
  EXPECT_EQ(p.url, "jdbc:postgresql://meta-db:5432/datalink");
  EXPECT_EQ(p.desc, "外部数据库 postgresql @ meta-db");
  EXPECT_EQ(classify_db_datalink(props, env, {}, dir).url, "jdbc:postgresql://envfile-db/d");
  EXPECT_EQ(classify_db_datalink(props, env, unit, dir).url, "jdbc:postgresql://unit-db/d");
  // The process environment comes last and beats the unit.
  auto texts = unit;
  texts.push_back("DB_URL=jdbc:postgresql://proc-db/d");
  EXPECT_EQ(classify_db_datalink(props, env, texts, dir).url, "jdbc:postgresql://proc-db/d");
  // Names that merely end in DB_URL do not count.
  EXPECT_EQ(
      classify_db_datalink({}, {}, {"Environment=KZ_DB_URL=jdbc:h2:/x MY_DB_URL=jdbc:h2:/y"}, dir)
          .kind,
      "none");
  // An env-file value that is empty after quotes are stripped passes to the next line.
  EXPECT_EQ(
      classify_db_datalink({}, {"DB_URL=\"\"", "  DB_URL='jdbc:h2:./data/meta'"}, {}, dir).kind,
      "h2");
  // An empty property counts as no setting, and the text returned is the one of the datalink
  // product.
  EXPECT_EQ(classify_db_datalink({"DB_URL="}, {}, {}, dir).desc, "尚未配置（还没走安装向导）");
}

TEST(ParseJavaProperties, FormatRules) {
  // Each doubled backslash in these literals is a single one in the parsed text. The order matters
  // for the repeated key, for the lines that continue into the next, and for the last line, which
  // has no line break.
  auto p = parse_java_properties(
      "# comment\n"
      "   ! also a comment\n"
      "a=1\n"
      "b : 2\n"
      "c 3\n"
      "d\t=\t4 with spaces \n"
      "long = one, \\\n"
      "       two, \\\n"
      "       three\n"
      "key\\ with\\:escapes = v\\tx\n"
      "uni = \\u4e2d\\u6587 \\uD83D\\uDE00\n"
      "path = C:\\\\dir\\\\\n"
      "next = after\n"
      "cont_comment = x\\\n"
      "# not a comment\n"
      "empty\n"
      "a=overridden\r\n"
      "odd = \\q\\u12\n"
      "tail = end\\");
  // The second "a" replaces the first, and its "\r\n" ending must leave no "\r" in the value.
  EXPECT_EQ(p["a"], "overridden");
  EXPECT_EQ(p["b"], "2");
  EXPECT_EQ(p["c"], "3");
  // Blanks after the separator are skipped, but those at the end belong to the value.
  EXPECT_EQ(p["d"], "4 with spaces ");
  // The indentation of continuation lines is dropped, while the space before each backslash stays
  // and separates the words.
  EXPECT_EQ(p["long"], "one, two, three");
  EXPECT_EQ(p["key with:escapes"], "v\tx");
  EXPECT_EQ(p["uni"], "中文 😀");
  EXPECT_EQ(p["path"], "C:\\dir\\");  // an escaped backslash does not continue the line
  EXPECT_EQ(p["next"], "after");
  EXPECT_EQ(p["cont_comment"], "x# not a comment");
  EXPECT_EQ(p["empty"], "");
  EXPECT_EQ(p["odd"], "qu12");
  // A continuation with no line after it ends the value without the backslash.
  EXPECT_EQ(p["tail"], "end");
  // Uses count because operator[] would insert the missing key.
  EXPECT_FALSE(p.count("# comment"));
}

}  // namespace
}  // namespace ondrix

namespace ondrix {
namespace {

// Server output and configuration files are untrusted: arbitrary bytes
// must give some record, never a crash (run under the sanitizers).
TEST(ReadersSurviveArbitraryBytes, PropertiesAndUrls) {
  // A fixed start value makes each run produce the same inputs, so a failure can be repeated.
  // Unsigned arithmetic wraps by definition, which matters under the sanitizers.
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  // Favours characters the parsers branch on, so that short strings often form escapes, separators
  // and line ends. The high bytes can give split or invalid UTF-8.
  const std::string alphabet = "\\=:# \t\f\r\nu0aF!jdbc:h2/;?\"'\xe4\xb8\xad\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    // The length is drawn once, from 0 to 63, so empty input is covered too.
    for (int i = static_cast<int>(next() % 64); i > 0; --i) s += alphabet[next() % alphabet.size()];
    parse_java_properties(s);
    describe_db_url(s, "/opt/ondrix-report", "ondrix-report");
    // The same string serves as file and as text, so both the pattern search and the fallback can
    // meet it.
    classify_db(s, {s}, "/opt/x", "ondrix-wall");
    classify_db_datalink({s}, {s}, {s}, "/opt/x");
  }
}

}  // namespace
}  // namespace ondrix
