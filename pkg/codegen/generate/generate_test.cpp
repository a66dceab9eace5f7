// Generate on temporary folders: the template, several definitions, the
// host and bundle files, links, and the generated projects building
// offline with the Go toolchain.
#include "pkg/codegen/generate/generate.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/appbinding/catalogue.h"
#include "pkg/codegen/internal/files.h"

namespace quillnest::codegen::generate {
namespace {

namespace fs = std::filesystem;
using internal::ReadFile;

// Runs Generate on a fresh temporary folder for each test and compares the returned result with
// what is on disk afterwards. SetUp creates root_ with an app folder inside it, so a test can also
// place files beside the app and check that they are left alone, and TearDown removes the whole
// tree. Several tests call Generate repeatedly on one folder, because much of the behaviour
// depends on files left by the run before. The last test goes further and hands two generated
// projects to the Go toolchain.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qn-generate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    app_ = root_ + "/app";
    fs::create_directories(app_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes relative to the app folder and creates missing parents. `rel` may climb out of it, as
  // "../outside.go" does to reach root_.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(app_ + "/" + rel).parent_path());
    ASSERT_TRUE(internal::WriteFile(app_ + "/" + rel, text).has_value());
  }
  // Leaves out "go mod tidy", which may want the network and would make the results depend on an
  // installed toolchain.
  static GenerateOptions NoTidy() {
    GenerateOptions o;
    o.Tidy = false;
    return o;
  }
  std::string root_, app_;
};

// An app block with the fields validation requires and `body` inside.
std::string App(const std::string& id, const std::string& body = "") {
  // `body` lands between the namespace line and the closing brace, so it has to bring its own
  // final newline. App("app.b") gives five lines, the last being the brace.
  return "app A {\n  id: \"" + id + "\"\n  version: \"0.1.0\"\n  namespace: \"a\"\n" + body + "}\n";
}

// One callable without structs is enough to make the merge create a handlers.go with a single
// stub.
const std::string kSmall = App("app.small", "\n  callable ping {\n    expose: agent\n  }\n");

TEST_F(GenerateTest, TheTemplateScaffoldsAnEmptyFolder) {
  GenerateOptions o = NoTidy();
  o.Template = true;
  auto r = Generate(app_, o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Template);
  // The definition and go.mod are put in front by the scaffold; the rest follows in the order
  // GenerateOne writes it.
  EXPECT_EQ(r->Files, (std::vector<std::string>{"app.appdef", "go.mod", "main.gen.go", "main_run.gen.go",
                                                "server.gen.go", "handlers.go", "app.manifest.json", "schemas_gen.go",
                                                "client.gen.ts", "app.descriptors.json"}));
  // Seven is the base list alone, since no bundle file was written.
  EXPECT_EQ(r->ProtectedFiles.size(), 7u);
  EXPECT_FALSE(r->Manifest.Files.contains("app.appdef"));
  EXPECT_FALSE(r->Manifest.Files.contains("go.mod"));
  EXPECT_EQ(ReadFile(app_ + "/handlers.go").value(), DefaultHandlersGo()) << "no stub is appended";
  EXPECT_EQ(r->SDKPath, app_ + "/vendor-sdk");
  EXPECT_TRUE(fs::exists(app_ + "/vendor-sdk/VENDOR_STAMP"));
  // With no permissions, no listens, no bundle dependencies and no marked file from earlier, both
  // optional files stay away.
  EXPECT_FALSE(fs::exists(app_ + "/hostproto.gen.go"));
  EXPECT_FALSE(fs::exists(app_ + "/bundle_calls.gen.go"));
  const std::string go_mod = ReadFile(app_ + "/go.mod").value();
  // The module name is the definition's id, and the go line follows the SDK's own go.mod.
  EXPECT_TRUE(go_mod.starts_with("module app.default\n\ngo 1.19\n")) << go_mod;

  // A second template run finds the definition and generates from it.
  auto again = Generate(app_, o);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The flag tells what the run did, not what was asked for: the option is still set, but
  // app.appdef exists by now.
  EXPECT_FALSE(again->Template);
  // main_run.gen.go is generated without looking at the definition, so its hash must not move
  // between runs.
  EXPECT_EQ(again->Manifest.Files.at("main_run.gen.go"), r->Manifest.Files.at("main_run.gen.go"));
}

TEST_F(GenerateTest, TheTemplateIsRefusedBesideAGoProject) {
  GenerateOptions o = NoTidy();
  o.Template = true;
  Put("go.mod", "module x\n");
  auto r = Generate(app_, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "codegen: template scaffold refused: " + app_ +
                                  " contains go.mod; scaffold only into a directory without go.mod or *.go");
  fs::remove(app_ + "/go.mod");
  // b.go is written first on purpose: the message must still name a.go, because the listing is
  // sorted.
  Put("b.go", "package main\n");
  Put("a.go", "package main\n");
  r = Generate(app_, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find(" contains a.go;"), std::string::npos) << r.error().Text();
  // The refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(app_ + "/app.appdef"));
  // This folder does not exist at all, which has to read the same as an existing one without
  // definitions.
  EXPECT_EQ(Generate(root_ + "/empty", NoTidy()).error().Text(),
            "codegen: no .appdef found in " + root_ + "/empty; pass Template to scaffold");
}

TEST_F(GenerateTest, EveryDefinitionIsGeneratedAndTheLastOneWins) {
  Put("a.appdef", kSmall);
  const std::string b = App("app.b");
  Put("b.appdef", b);
  auto r = Generate(app_, NoTidy());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  for (const char* f : {"main.gen.go", "handlers.go", "app.manifest.json"}) {
    // Both runs add to the list, so each fixed name appears once per definition.
    EXPECT_EQ(std::count(r->Files.begin(), r->Files.end(), f), 2) << f;
  }
  EXPECT_EQ(r->Manifest.AppDefHash, AppDefHash(b));
  EXPECT_NE(ReadFile(app_ + "/app.manifest.json").value().find("\"app.b\""), std::string::npos);
  EXPECT_EQ(AppDefHash("app A {\r\n  id: \"x\"\r\n}\r\n"), AppDefHash("app A {\n  id: \"x\"\n}\n"));
  // The same definition as `b` with CR LF line ends; the run must report the same hash.
  Put("b.appdef", "app A {\r\n  id: \"app.b\"\r\n  version: \"0.1.0\"\r\n  namespace: \"a\"\r\n}\r\n");
  auto crlf = Generate(app_, NoTidy());
  ASSERT_TRUE(crlf.has_value()) << crlf.error().Text();
  EXPECT_EQ(crlf->Manifest.AppDefHash, r->Manifest.AppDefHash);
}

TEST_F(GenerateTest, HostCallsNeedTheSurfaceOnlyWhereTheCatalogueLacksThem) {
  // A host call forwarded to a service call but not an SDK call: it needs
  // the host call surface to be described.
  std::string needs_surface;
  const auto& t = appbinding::Tables();
  for (const auto& [id, def] : t.hostCallDefs) {
    // These conditions mirror the way CheckPermissions accepts a forwarded call. The smallest id
    // is kept so that the choice does not hang on the table's iteration order.
    if (!def.Target.empty() && def.Target != id && !t.sdkCalls.contains(id) &&
        (needs_surface.empty() || id < needs_surface)) {
      needs_surface = id;
    }
  }
  ASSERT_FALSE(needs_surface.empty());
  Put("app.appdef", App("app.h", "  permissions: [\"state.get\", \"" + needs_surface + "\"]\n"));
  auto r = Generate(app_, NoTidy());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // state.get is described from the SDK table without a warning, so the single warning belongs to
  // the forwarded call.
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_NE(r->Warnings[0].find("skipped in hostproto.gen.go"), std::string::npos);
  const std::string host = ReadFile(app_ + "/hostproto.gen.go").value();
  EXPECT_NE(host.find("func CallStateGet("), std::string::npos);

  // With the last permission gone the file goes back to its empty form.
  Put("app.appdef", App("app.h"));
  // No permission or listen is left, so only the marker in the existing file makes GenerateOne
  // rewrite it.
  ASSERT_TRUE(Generate(app_, NoTidy()).has_value());
  EXPECT_NE(ReadFile(app_ + "/hostproto.gen.go").value().find("No host capabilities declared"), std::string::npos);

  // An empty listen block is enough: the kind itself is what must be refused, with the allowed
  // kinds listed.
  Put("app.appdef", App("app.h", "  listen nowhere { }\n"));
  auto bad = Generate(app_, NoTidy());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("(allowed: agent_message_received, app_event, app_lifecycle, step)"),
            std::string::npos)
      << bad.error().Text();
}

TEST_F(GenerateTest, HandlersAndGoModThatAreLinksAreRefused) {
  Put("app.appdef", kSmall);
  // The link target lies outside the app folder; its text is compared after each refusal to show
  // that nothing was written through the link.
  Put("../outside.go", "package outside\n");
  fs::create_symlink(root_ + "/outside.go", app_ + "/handlers.go");
  auto r = Generate(app_, NoTidy());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("merge handlers: "), std::string::npos) << r.error().Text();
  EXPECT_EQ(ReadFile(root_ + "/outside.go").value(), "package outside\n");

  // With the first link gone the run gets past the handlers and fails later, when go.mod is
  // brought up to date.
  fs::remove(app_ + "/handlers.go");
  fs::create_symlink(root_ + "/outside.go", app_ + "/go.mod");
  r = Generate(app_, NoTidy());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("symbolic link"), std::string::npos) << r.error().Text();
  EXPECT_EQ(ReadFile(root_ + "/outside.go").value(), "package outside\n");
}

TEST_F(GenerateTest, AppendedStubsKeepTheHandWrittenText) {
  Put("app.appdef", kSmall);
  ASSERT_TRUE(Generate(app_, NoTidy()).has_value());
  std::string handlers = ReadFile(app_ + "/handlers.go").value();
  // The added text has no final newline, so the merge has to supply the line end as well as the
  // blank line before the new stub.
  handlers += "\n// mine\nfunc handleOld(req sdk.Request) (sdk.Response, error) { return sdk.Response{}, nil }";
  Put("handlers.go", handlers);
  Put("app.appdef",
      App("app.small", "\n  callable ping {\n    expose: agent\n  }\n\n  callable pong {\n    expose: agent\n  }\n"));
  auto r = Generate(app_, NoTidy());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string merged = ReadFile(app_ + "/handlers.go").value();
  EXPECT_TRUE(merged.starts_with(handlers + "\n\n// TODO(agent): implement pong\n")) << merged;
  ASSERT_EQ(r->Warnings.size(), 1u);
  // handleOld matches no callable in the definition. It is kept and only reported; ping and pong
  // cause no warning.
  EXPECT_TRUE(r->Warnings[0].starts_with("handlers.go contains handleOld but .appdef declares no callable"));
}

// The Go toolchain builds and vets the template and a full app offline.
TEST_F(GenerateTest, GeneratedProjectsBuildAndVetOffline) {
  if (::access("/usr/bin/go", X_OK) != 0) GTEST_SKIP() << "the Go toolchain is not installed";
  GenerateOptions tmpl = NoTidy();
  tmpl.Template = true;
  ASSERT_TRUE(Generate(root_ + "/template", tmpl).has_value());

  const std::string golden = root_ + "/golden";
  fs::create_directories(golden);
  // This path and the script's path below are relative, so the test relies on being started in the
  // folder that holds testdata.
  fs::copy_file("testdata/golden/app.appdef", golden + "/app.appdef");
  // A made-up dependency with one callable, find, that takes a Query and returns a Hit, each a
  // struct with one string field. The bundle's tool refers to the callable by id.
  bundlecalls::BundleDep other;
  other.Manifest.ID = "app.other";
  other.Manifest.Version = "2.0.0";
  domain::AppCallableDescriptor find;
  find.ID = "find";
  find.RequestSchema = "Query";
  find.ResponseSchema = "Hit";
  other.Manifest.Callables = {find};
  domain::AppBundle lookup;
  lookup.Title = "Lookup";
  lookup.Tools.resize(1);
  lookup.Tools[0].CallableID = "find";
  other.Manifest.Bundles = {lookup};
  domain::AppTypeDescriptor str;
  str.Kind = "scalar";
  str.Name = "string";
  domain::AppFieldDescriptor text;
  text.Name = "text";
  text.Type = str;
  domain::AppObjectDescriptor query, hit;
  query.Kind = hit.Kind = "struct";
  query.Name = "Query";
  hit.Name = "Hit";
  query.Fields = hit.Fields = {text};
  // Keyed by the same names that the callable gives as its request and response schemas.
  other.Descriptors = {{"Query", query}, {"Hit", hit}};
  GenerateOptions full = NoTidy();
  full.BundleDeps.emplace();
  (*full.BundleDeps)["app.other"] = other;
  auto r = Generate(golden, full);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The bundle file is appended behind the base list, so it must be the last entry.
  EXPECT_EQ(r->ProtectedFiles.back(), "bundle_calls.gen.go");
  ASSERT_EQ(r->Manifest.BundleSnapshots.size(), 1u);
  // The caller's name joins the app id and the callable id: "app.other" and "find" give
  // AppOtherFind.
  EXPECT_NE(ReadFile(golden + "/bundle_calls.gen.go").value().find("func CallBundleAppOtherFind("), std::string::npos);
  EXPECT_NE(ReadFile(golden + "/hostproto.gen.go").value().find("func StreamLLMCompleteCtx("), std::string::npos);

  // Standard error is folded into the pipe, so the toolchain's messages show up in the failure
  // text.
  const std::string cmd = "sh ../testdata/go_check.sh " + root_ + "/template " + golden + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The output is read to its end before this, so the script cannot hang on a full pipe; zero
  // means it exited with success.
  EXPECT_EQ(::pclose(pipe), 0) << out;
}

}  // namespace
}  // namespace quillnest::codegen::generate
