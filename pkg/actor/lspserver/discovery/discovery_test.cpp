// Discovery on folders made by the tests: the managed scans, the order of
// the search places, the toolchain query's limit, and the texts of the
// not-found errors.
#include "pkg/actor/lspserver/discovery/discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/actor/lspserver/discovery/engines.h"

namespace quillnest::lspserver::discovery {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::string value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the storage getenv points
    // at may change then. A variable that was not set leaves old_ empty, and the destructor reads
    // that as "unset it again", which differs from restoring an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Runs on an early return from a failed ASSERT too, so the next test in the process starts from
  // the original environment.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each test an empty folder of its own, so a lookup sees just the files the test put there.
class DiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test name keeps the
    // tests within one process apart.
    dir_ = fs::temp_directory_path() / ("lsp-discovery-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed skips TearDown, and its process id can come round again; leftovers
    // would then count as installed servers.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the file with its parent folders below dir_ and returns the full path, which the tests
  // compare with what the lookup returns.
  fs::path Touch(const fs::path& rel, std::string_view text = "#!/bin/sh\n") {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a test runs the file as a script.
    std::ofstream(p) << text;
    // Sets the execute bit, without which the fake go programs below could not be started.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path dir_;
};

struct VersionCase {
  std::string a, b;
  bool less;
};

TEST(VersionLessTest, ComparesNumbersAsNumbers) {
  // 1.1.413 is above 1.1.50 because 413 > 50, although "4" sorts before "5" as text. In the dated
  // pair the first parts are equal, so 4 < 10 decides. A version that is a prefix of another is
  // the lower one, and equal versions give false, as a strict order needs. "0-rc" is not a number
  // and so ranks after "0", unlike the semantic versioning rule for pre-releases.
  const VersionCase cases[] = {
      {"9.0.0", "10.0.0", true},   {"10.0.0", "9.0.0", false},  {"1.1.413", "1.1.50", false},
      {"1.2", "1.2.1", true},      {"22.1.6", "22.1.6", false}, {"2026-08-17.4", "2026-08-17.10", true},
      {"1.0.0", "1.0.0-rc", true}, {"v1", "1", false},
  };
  for (const VersionCase& c : cases) EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(DiscoveryTest, ManagedScanTakesTheHighestVersionThatHoldsTheServer) {
  // As text "9.0.0" would sort above "10.0.0", so the expected result holds only with the numeric
  // order.
  Touch("root/pyright/9.0.0/langserver.index.js");
  Touch("root/pyright/10.0.0/langserver.index.js");
  // A newer folder without the server, and leftovers of installs.
  fs::create_directories(dir_ / "root/pyright/11.0.0");
  // The leftovers hold the server file as well, so only their names can rule them out. By version
  // order "10.0.0.old-7f3a" would even win over "10.0.0", being the same parts plus one more.
  Touch("root/pyright/10.0.0.old-7f3a/langserver.index.js");
  Touch("root/pyright/.tmp/langserver.index.js");
  EXPECT_EQ(FindManagedPyrightDir((dir_ / "root").string()), (dir_ / "root/pyright/10.0.0").string());
  // A root that does not exist gives an empty string, not an exception.
  EXPECT_EQ(FindManagedPyrightDir((dir_ / "missing").string()), "");
}

// These two scans return the program itself, where the pyright scan returns the version folder.
// The program lies under bin for clangd and directly in the version folder for rust-analyzer.
TEST_F(DiscoveryTest, ManagedClangdAndRustAnalyzerAreFiles) {
  Touch("root/clangd/22.1.6/bin/clangd");
  Touch("root/rust-analyzer/2026-08-17.4/rust-analyzer");
  EXPECT_EQ(FindManagedClangd((dir_ / "root").string()), (dir_ / "root/clangd/22.1.6/bin/clangd").string());
  EXPECT_EQ(FindManagedRustAnalyzer((dir_ / "root").string()),
            (dir_ / "root/rust-analyzer/2026-08-17.4/rust-analyzer").string());
}

TEST_F(DiscoveryTest, RustPrefersTheManagedCopyAndClangdTheSearchPath) {
  const fs::path on_path_rs = Touch("bin/rust-analyzer");
  const fs::path on_path_clangd = Touch("bin/clangd");
  const fs::path managed_rs = Touch("root/rust-analyzer/1.0.0/rust-analyzer");
  Touch("root/clangd/1.0.0/bin/clangd");
  // PATH is replaced, not extended, so a server installed on the machine cannot change the result.
  ScopedEnv path("PATH", (dir_ / "bin").string());
  // Both servers exist in both places, so the results below depend on the search order alone. No
  // explicit server path is given, as that would be a search place of its own.
  EXPECT_EQ(*FindRSInstall("", (dir_ / "root").string()), managed_rs.string());
  EXPECT_EQ(*FindClangdInstall("", (dir_ / "root").string()), on_path_clangd.string());
  // With nothing under the managed root, the rust-analyzer search falls back to PATH.
  EXPECT_EQ(*FindRSInstall("", (dir_ / "empty").string()), on_path_rs.string());
}

// A server from the search path still gets the TypeScript package that was
// installed for it below the managed root.
TEST_F(DiscoveryTest, ServerFromThePathUsesTheManagedCompanion) {
  Touch("bin/node");
  Touch("global/typescript-language-server/lib/cli.mjs");
  // This version folder holds the TypeScript package but no server, so the server has to come from
  // NODE_PATH while the companion scan still accepts the folder.
  Touch("root/typescript-language-server/6.0.0/typescript/package.json", "{}");
  ScopedEnv path("PATH", (dir_ / "bin").string());
  ScopedEnv node_path("NODE_PATH", (dir_ / "global").string());
  Result<NodeScript> got = FindTSInstall((dir_ / "bin/node").string(), "", "", (dir_ / "root").string());
  ASSERT_TRUE(got) << got.error().Text();
  // For TypeScript, dir is the CLI script and not the package folder; NewTSEngine passes it to
  // node as it stands.
  EXPECT_EQ(got->dir, (dir_ / "global/typescript-language-server/lib/cli.mjs").string());
  EXPECT_EQ(got->typescript_dir, (dir_ / "root/typescript-language-server/6.0.0/typescript").string());
}

TEST_F(DiscoveryTest, NodePathEntriesAreSearchedAndEmptyOnesSkipped) {
  const fs::path node = Touch("node/bin/node");
  Touch("np/bash-language-server/out/cli.js");
  ScopedEnv path("PATH", (dir_ / "none").string());
  // The value starts with two empty entries, has another after the missing folder and one more at
  // the end. The package is found only if the search goes on past all of them to np.
  ScopedEnv node_path("NODE_PATH", "::" + (dir_ / "nothing").string() + "::" + (dir_ / "np").string() + ":");
  Result<NodeScript> got = FindBashInstall(node.string(), "", (dir_ / "root").string());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->dir, (dir_ / "np/bash-language-server").string());
  // Node's own node_modules comes before NODE_PATH.
  Touch("node/bin/node_modules/bash-language-server/out/cli.js");
  // The environment is the same as before, so the new file alone changes the answer. The folder
  // searched is node_modules beside the given node program.
  EXPECT_EQ(FindBashInstall(node.string(), "", (dir_ / "root").string())->dir,
            (dir_ / "node/bin/node_modules/bash-language-server").string());
}

// The lookup is wrapped in a function so that it runs in the loop, where a failure can be reported
// under the case's name.
struct NotFoundCase {
  std::string name;
  std::function<zarvo::base::Error()> run;
  std::string text;
};

TEST_F(DiscoveryTest, NotFoundTexts) {
  // This path is handed over explicitly, since PATH has no node here. Cases that pass it get
  // beyond the node check and fail on the package; cases that leave it out fail on node.
  const std::string node = Touch("bin/node").string();
  ScopedEnv path("PATH", (dir_ / "none").string());
  // Overridden so that packages reachable through the machine's own NODE_PATH cannot turn a
  // not-found case into a hit.
  ScopedEnv node_path("NODE_PATH", "");
  const std::string root = (dir_ / "root").string();
  // The texts are compared in full, so a change of wording must be made here too. The web and bash
  // package errors carry the package name after "lsp", while their node errors carry the language.
  // The go text contains the values of kGoplsModule and kGoplsVersion.
  const NotFoundCase cases[] = {
      {"ts no node", [&] { return FindTSInstall("", "", "", root).error(); },
       "lsp ts: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g typescript-language-server "
       "typescript@6'"},
      {"ts no cli", [&] { return FindTSInstall(node, "", "", root).error(); },
       "lsp ts: typescript-language-server not found; install it with 'npm install -g typescript-language-server "
       "typescript@6' (or set the managed install path in settings)"},
      {"py no node", [&] { return FindPYInstall("", "", root).error(); },
       "lsp py: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g pyright'"},
      {"py no package", [&] { return FindPYInstall(node, "", root).error(); },
       "lsp py: pyright package not found; install it with 'npm install -g pyright' (or set the managed install path "
       "in "
       "settings)"},
      {"rust", [&] { return FindRSInstall("", root).error(); },
       "lsp rust: rust-analyzer not found on PATH; install it via lsp.install or add it to PATH"},
      {"cpp", [&] { return FindClangdInstall("", root).error(); },
       "lsp cpp: clangd not found on PATH; install it via lsp.install or add it to PATH"},
      {"web entry", [&] { return FindWEBInstall(node, "", "", root).error(); }, "lsp web: server entry is required"},
      {"web no node", [&] { return FindWEBInstall("", "", kCSSEntry, root).error(); },
       "lsp web: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g "
       "vscode-langservers-extracted'"},
      {"web no package", [&] { return FindWEBInstall(node, "", kJSONEntry, root).error(); },
       "lsp vscode-langservers-extracted: vscode-langservers-extracted package not found; install it with 'npm install "
       "-g vscode-langservers-extracted' (or use lsp.install)"},
      {"bash no node", [&] { return FindBashInstall("", "", root).error(); },
       "lsp bash: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g bash-language-server'"},
      {"bash no package", [&] { return FindBashInstall(node, "", root).error(); },
       "lsp bash-language-server: bash-language-server package not found; install it with 'npm install -g "
       "bash-language-server' (or use lsp.install)"},
      {"go", [&] { return FindGoplsInstall().error(); },
       "lsp go: gopls not found on PATH or in GOBIN/$(go env GOPATH)/bin; install it via lsp.install or go install "
       "golang.org/x/tools/gopls@v0.23.0"},
  };
  for (const NotFoundCase& c : cases) EXPECT_EQ(c.run().Text(), c.text) << c.name;
}

TEST_F(DiscoveryTest, GoplsFromTheToolchainFolders) {
  const fs::path gopls = Touch("gobin/gopls");
  // The fake go ignores its arguments and prints two lines: the first is taken as GOBIN, the
  // second as GOPATH. PATH leads to this go but to no gopls, so the search must ask the toolchain.
  Touch("bin/go", "#!/bin/sh\necho " + (dir_ / "gobin").string() + "\necho " + (dir_ / "gopath").string() + "\n");
  ScopedEnv path("PATH", (dir_ / "bin").string());
  EXPECT_EQ(*FindGoplsInstall(), gopls.string());
  fs::remove(gopls);
  const fs::path in_gopath = Touch("gopath/bin/gopls");
  // With the GOBIN copy gone the second line counts, and "bin" is added to it: gopath becomes
  // gopath/bin/gopls.
  EXPECT_EQ(*FindGoplsInstall(), in_gopath.string());
}

TEST_F(DiscoveryTest, HungGoToolchainQueryIsCutOff) {
  // Without a limit this test would hang until the harness kills it.
  Touch("bin/go", "#!/bin/sh\nexec /bin/sleep 600\n");
  ScopedEnv path("PATH", (dir_ / "bin").string());
  // Blocks until the query's time limit ends it, so this test is slow by design.
  Result<std::string> got = FindGoplsInstall();
  ASSERT_FALSE(got);
  // A query that was cut off ends in the ordinary not-found error, so callers have no separate
  // timeout case to handle.
  EXPECT_TRUE(got.error().Text().starts_with("lsp go: gopls not found")) << got.error().Text();
}

TEST(EngineNamesTest, LogLevelsAndStderrMessages) {
  // Values just outside the range and a negative one fall back to 2, while the two ends, 1 and 4,
  // are kept.
  for (int level : {0, 5, -1}) EXPECT_EQ(TSLogLevel(level), 2) << level;
  for (int level : {1, 4}) EXPECT_EQ(TSLogLevel(level), level);
  EXPECT_EQ(WebStderrMessage(kJSONEntry), "lspserver: json language server stderr");
  EXPECT_EQ(WebStderrMessage(kCSSEntry), "lspserver: css language server stderr");
  // An entry that is not one of the known ones gets the general "web" label.
  EXPECT_EQ(WebStderrMessage("bin/other"), "lspserver: web language server stderr");
}

}  // namespace
}  // namespace quillnest::lspserver::discovery
