#include <gtest/gtest.h>

#include "project/detect_internal.h"
#include "project/project.h"
#include "testutil/testutil.h"

namespace tl::project {
namespace {

using namespace internal;

TEST(ManifestReaders, NamesFromEachKind) {
  struct Case {
    const char* kind;
    std::string got;
    const char* want;
  } cases[] = {
      {"package.json", parsePackageJSONName(R"({"version":"1","name":" widget "})"), "widget"},
      {"package.json scoped", parsePackageJSONName(R"({"name":"@acme/ui-kit"})"), "ui-kit"},
      {"package.json bare scope", parsePackageJSONName(R"({"name":"@acme/"})"), "@acme/"},
      {"package.json name not text", parsePackageJSONName(R"({"name":7})"), ""},
      {"package.json invalid", parsePackageJSONName(R"({"name":)"), ""},
      {"go.mod", parseGoModName("// c\nmodule github.com/acme/tool // why\n\ngo 1.22\n"), "tool"},
      {"go.mod major version", parseGoModName("module\t\"example.com/acme/tool/v2\"\n"), "tool"},
      {"go.mod lone v2", parseGoModName("module v2\n"), "v2"},
      {"go.mod no module line", parseGoModName("go 1.22\nmodulex a/b\n"), ""},
      {"pyproject project",
       parseTomlSectionName("[build-system]\nname = \"no\"\n[project]\nname = 'svc' # the service\n", {"project", "tool.poetry"}),
       "svc"},
      {"pyproject poetry",
       parseTomlSectionName("# x\n[tool.poetry]\nname=\"\"\nname = \"poet\"\n", {"project", "tool.poetry"}), "poet"},
      {"Cargo.toml", parseTomlSectionName("[dependencies]\nname = \"dep\"\n[package]\nname = \"crate\"\n", {"package"}),
       "crate"},
      {"Cargo.toml name outside the table", parseTomlSectionName("name = \"top\"\n[[bin]]\nname = \"b\"\n", {"package"}),
       ""},
      {"pom name", parsePomXMLName(R"(<project xmlns="http://maven.apache.org/POM/4.0.0"><parent><name>p</name></parent>)"
                                   R"(<artifactId>art</artifactId><name> Shop </name></project>)"),
       "Shop"},
      {"pom property name falls to artifactId",
       parsePomXMLName("<project><name>${project.artifactId}</name><artifactId>art</artifactId></project>"), "art"},
      {"pom invalid", parsePomXMLName("<project><name>x</project>"), ""},
      {"settings.gradle.kts", parseSettingsGradleName("pluginManagement {}\nrootProject.name = \"app-kts\"\n"), "app-kts"},
      {"settings.gradle", parseSettingsGradleName("rootProject.name='groovy'\ninclude 'a'\n"), "groovy"},
      {"settings.gradle no assignment", parseSettingsGradleName("include 'a'\n"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.kind;
}

class ManifestFixture : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  testutil::TempDir root;
};

TEST_F(ManifestFixture, FileOrderDecidesAndUnusableFilesFallThrough) {
  root.Write("a/package.json", R"({"private":true})");  // no name: the next file decides
  root.Write("a/go.mod", "module example.com/gomod\n");
  root.Write("a/Cargo.toml", "[package]\nname = \"crate\"\n");
  EXPECT_EQ(readManifestNameInDir(root.Path("a")), "gomod");
  root.Write("b/pom.xml", "<project><artifactId>art</artifactId></project>");
  root.Write("b/settings.gradle", "rootProject.name = 'gr'\n");
  EXPECT_EQ(readManifestNameInDir(root.Path("b")), "art");
}

TEST_F(ManifestFixture, SearchStopsAtTheHomeFolderAndAfterFourFolders) {
  root.Write("home/package.json", R"({"name":"home-pkg"})");
  root.Write("l0/package.json", R"({"name":"four-up"})");
  auto home = root.Path("home");
  // Three parents are searched, the fourth is not.
  EXPECT_EQ(detectManifestProjectName(root.Path("l0/l1/l2/l3"), home), "four-up");
  EXPECT_EQ(detectManifestProjectName(root.Path("l0/l1/l2/l3/l4"), home), "");
  EXPECT_EQ(detectManifestProjectName(root.Path("home/proj"), home), "");
  EXPECT_EQ(detectManifestProjectName(root.Path("home"), home), "");
}

TEST_F(ManifestFixture, DetectUsesTheManifestWithoutARemote) {
  root.Write("w/x/ui/package.json", R"({"name":"@acme/ui"})");
  auto p = Detect(root.Path("w/x/ui"));
  EXPECT_EQ(p.Key, "ui");
  EXPECT_EQ(p.Name, "ui");
  EXPECT_EQ(p.GitRepo, "");
  // With a remote, the repository names the project and the manifest is only a fallback.
  root.Write("w/x/ui/.git/config", "[remote \"origin\"]\nurl = git@h:acme/frontend.git\n");
  p = Detect(root.Path("w/x/ui"));
  EXPECT_EQ(p.Key, "h/acme/frontend");
  EXPECT_EQ(p.Name, "frontend");
}

}  // namespace
}  // namespace tl::project
