#include "core/products.h"

#include <gtest/gtest.h>

#include "core/regex.h"

namespace ondrix {
namespace {

TEST(Products, CatalogueOrderAndDerivedFields) {
  ASSERT_EQ(PRODUCTS().size(), 3u);
  EXPECT_EQ(PRODUCTS()[0].key, "ondrix-report");
  EXPECT_EQ(PRODUCTS()[1].key, "ondrix-wall");
  EXPECT_EQ(PRODUCTS()[2].key, "ondrix-datalink");
  for (const auto& p : PRODUCTS()) {
    EXPECT_EQ(p.jar, p.key + ".jar");
    EXPECT_EQ(p.zip_prefix, p.key);
    EXPECT_EQ(p.dir, "/opt/" + p.key);
    EXPECT_EQ(svc_of(p.key), p.key);
  }
  EXPECT_EQ(product_names(), "OndrixReport / OndrixWall / Ondrix DodaDivu");
}

TEST(Products, ByJarIsExact) {
  EXPECT_EQ(product_by_jar("ondrix-wall.jar"), "ondrix-wall");
  EXPECT_EQ(product_by_jar("ondrix-wall-2.1.jar"), std::nullopt);
  EXPECT_EQ(product_by_jar("Ondrix-Wall.jar"), std::nullopt);
}

TEST(Products, GuessPkgReadsOnlyWholePackageNames) {
  struct Case {
    const char* name;
    std::optional<std::string> product, version;
  } cases[] = {
      {"ondrix-report-2.3.0.zip", "ondrix-report", "2.3.0"},
      {"ondrix-wall.jar", "ondrix-wall", std::nullopt},
      {"ondrix-datalink-1.3.0_b2.jar", "ondrix-datalink", "1.3.0_b2"},
      {"ondrix-report-2.3.0.zip.zip", "ondrix-report", "2.3.0.zip"},
      {"ondrix-report-2.3.0-rc1.zip", std::nullopt, std::nullopt},
      {"ondrix-report-2.3.0.ZIP", std::nullopt, std::nullopt},
      {"Ondrix-report-2.3.0.zip", std::nullopt, std::nullopt},
      {"ondrix-report-v2.zip", std::nullopt, std::nullopt},
      {"ondrix-report-.zip", std::nullopt, std::nullopt},
      {"ondrix-reportx.zip", std::nullopt, std::nullopt},
      {"ondrix-report-2.3.0.zip.part", std::nullopt, std::nullopt},
      {"my-ondrix-report-2.3.0.zip", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PackageGuess g = guess_pkg(c.name);
    EXPECT_EQ(g.product, c.product) << c.name;
    EXPECT_EQ(g.version, c.version) << c.name;
  }
}

TEST(Products, DatalinkSpecifics) {
  const auto& d = product("ondrix-datalink");
  EXPECT_FALSE(d.version_api);
  EXPECT_EQ(d.data_excludes, "");
  auto env = start_env_for(d, "/srv/x");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], std::make_pair(std::string("VQR_DATA_DIR"), std::string("/srv/x/data")));
  // A folder whose name holds the placeholder is inserted once, not expanded again.
  EXPECT_EQ(start_env_for(d, "/srv/{dir}")[0].second, "/srv/{dir}/data");
}

TEST(Products, DbEnvPatterns) {
  Regex report(product("ondrix-report").db_env_re);
  auto m = report.search("Environment=\"KZ_DB_URL=jdbc:postgresql://db:5432/x\"");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "jdbc:postgresql://db:5432/x");
  Regex datalink(product("ondrix-datalink").db_env_re);
  EXPECT_FALSE(datalink.search("MY_DB_URL=jdbc:h2:x"));
  auto d = datalink.search("DB_URL='jdbc:h2:file:/d/x'");
  EXPECT_FALSE(d);  // a quote right after "=" leaves no URL
  d = datalink.search("export DB_URL=jdbc:h2:file:/d/x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->group(1), "jdbc:h2:file:/d/x");
}

}  // namespace
}  // namespace ondrix
