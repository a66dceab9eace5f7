// The golden app: every file it yields is compared with the one kept in
// testdata/golden (QN_UPDATE_GOLDEN=1 rewrites them), and the manifest and
// descriptors as written pass the app protocol check that loading an app
// runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/codegen/client_ts.h"
#include "pkg/codegen/descriptors.h"
#include "pkg/codegen/manifest.h"
#include "pkg/codegen/schemas_go.h"
#include "pkg/protocol/app_protocol.h"
#include "zarvo/transport/json.h"

namespace quillnest::codegen {
namespace {

constexpr std::string_view kDir = "testdata/golden/";

std::string Read(std::string_view name) {
  std::ifstream in(std::string(kDir) + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Compare(std::string_view name, const std::string& got) {
  if (const char* update = std::getenv("QN_UPDATE_GOLDEN"); update != nullptr && std::string_view(update) == "1") {
    std::ofstream(std::string(kDir) + std::string(name), std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, Read(name)) << name << " differs; QN_UPDATE_GOLDEN=1 rewrites it";
}

class GoldenApp : public ::testing::Test {
 protected:
  void SetUp() override {
    appdef::ParseResult r = appdef::ParseFile(Read("app.appdef"));
    ASSERT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
    for (const auto& d : r.Diagnostics) ADD_FAILURE() << d.Error();
    for (const auto& d : appdef::Validate(*r.Def)) ADD_FAILURE() << d.Error();
    def_ = std::move(*r.Def);
  }
  appdef::AppDef def_;
};

TEST_F(GoldenApp, FilesMatchTheKeptOnes) {
  auto manifest = generateManifest(def_);
  ASSERT_TRUE(manifest.has_value());
  Compare("app.manifest.json", *manifest);
  auto descriptors = GenerateDescriptorsFromAppDef(def_);
  ASSERT_TRUE(descriptors.has_value());
  auto file = generateDescriptors(*descriptors);
  ASSERT_TRUE(file.has_value());
  Compare("app.descriptors.json", *file);
  auto direct = generateDescriptorsFile(def_);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, *file);
  auto go = generateSchemasGo(def_);
  ASSERT_TRUE(go.has_value()) << go.error().Text();
  Compare("schemas_gen.go", *go);
  Compare("client.gen.ts", generateClientTS(def_));
}

TEST_F(GoldenApp, DescriptorsFileIsTheRecordsJSON) {
  auto descriptors = GenerateDescriptorsFromAppDef(def_);
  ASSERT_TRUE(descriptors.has_value());
  auto marshalled = zarvo::transport::MarshalJSON(*descriptors, {.indent = true, .trailing_newline = true});
  ASSERT_TRUE(marshalled.has_value());
  EXPECT_EQ(*generateDescriptors(*descriptors), *marshalled);
}

// The manifest is written key by key: the catalogue's record keeps its lists
// as plain vectors, which the JSON engine writes as [] where the file writes
// null for a list the definition never filled. Past that the record, as the
// engine writes it, must say the same as the file, key for key (bundles
// leave out what they do not declare), and the file reads back into it.
TEST_F(GoldenApp, ManifestFileIsTheRecordsJSON) {
  auto record = GenerateManifestFromAppDef(def_);
  ASSERT_TRUE(record.has_value());
  auto marshalled = zarvo::transport::MarshalJSON(*record, {.indent = true});
  ASSERT_TRUE(marshalled.has_value());
  std::string file = *generateManifest(def_);
  for (std::size_t at = 0; (at = file.find(": null", at)) != std::string::npos;) file.replace(at, 6, ": []");
  EXPECT_EQ(file, *marshalled);

  domain::AppManifest read;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*generateManifest(def_), read).has_value());
  EXPECT_EQ(*zarvo::transport::MarshalJSON(read, {.indent = true}), *marshalled);
}

TEST(ManifestBundles, StreamingToolsReadAndWriteAsAFlag) {
  domain::AppManifest m;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(
                  R"({"Bundles":[{"Title":"T","Tools":[{"CallableId":"a","Stream":true},{"CallableId":"b"}]}]})", m)
                  .has_value());
  ASSERT_EQ(m.Bundles.size(), 1u);
  ASSERT_EQ(m.Bundles[0].Tools.size(), 2u);
  EXPECT_TRUE(m.Bundles[0].Tools[0].Stream);
  EXPECT_FALSE(m.Bundles[0].Tools[1].Stream);
  auto bundles = zarvo::transport::MarshalJSON(m.Bundles[0]);
  ASSERT_TRUE(bundles.has_value());
  EXPECT_EQ(*bundles, R"({"Title":"T","Tools":[{"CallableId":"a","Stream":true},{"CallableId":"b"}]})");
}

TEST_F(GoldenApp, ProtocolAcceptsTheWrittenFiles) {
  domain::AppManifest manifest;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*generateManifest(def_), manifest).has_value());
  protocol::AppDescriptorTable table;
  ASSERT_TRUE(
      zarvo::transport::UnmarshalJSON(*generateDescriptors(*GenerateDescriptorsFromAppDef(def_)), table).has_value());
  ASSERT_EQ(manifest.Schemas.size(), 4u);
  auto registration = protocol::ValidateAppSchemaDescriptors(manifest, table);
  ASSERT_TRUE(registration.has_value()) << registration.error().Text();
  EXPECT_EQ(registration->Schemas.size(), 4u);
  EXPECT_EQ(registration->Descriptor.Namespace, "shelf");
  // Its callables without request or response and its event of void
  // payload included.
  const auto checked = protocol::ValidateAppProtocol(*registration);
  EXPECT_TRUE(checked.has_value()) << checked.error().Text();

  // A changed descriptor no longer matches the manifest's hash.
  table.at("Item").Fields.pop_back();
  EXPECT_FALSE(protocol::ValidateAppSchemaDescriptors(manifest, table).has_value());
}

// Small definitions through the whole road a loader takes: the manifest and
// descriptors as written, read back, hash-checked and protocol-checked.
TEST(GeneratedFiles, PassTheProtocolCheck) {
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"template",
       "  struct PingRequest {\n    Message: string\n  }\n  struct PingResponse {\n    Pong: string\n  }\n"
       "  callable ping {\n    request:  PingRequest\n    response: PingResponse\n    effect:   \"read\"\n"
       "    toolName: ping\n  }\n  entrypoint view main {\n    title: \"Demo\"\n    route: /\n  }"},
      {"callable without request", "  struct Item { n: string }\n  callable list { response: Item }"},
      {"callable without response", "  struct Item { n: string }\n  callable put { request: Item }"},
      {"callable without either", "  callable ping { }"},
      {"void both ways", "  callable ping { request: void\n response: void }"},
      {"event without payload and of void payload", "  event a { }\n  event b { payload: void }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appdef::ParseResult r =
        appdef::ParseFile("app Demo {\n  id: app.demo\n  version: \"0.1.0\"\n  namespace: demo\n" + c.body + "\n}\n");
    ASSERT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
    ASSERT_TRUE(r.Diagnostics.empty()) << r.Diagnostics.front().Error();
    ASSERT_TRUE(appdef::Validate(*r.Def).empty()) << appdef::Validate(*r.Def).front().Error();
    domain::AppManifest manifest;
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*generateManifest(*r.Def), manifest).has_value());
    auto descriptors = GenerateDescriptorsFromAppDef(*r.Def);
    ASSERT_TRUE(descriptors.has_value());
    protocol::AppDescriptorTable table;
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*generateDescriptors(*descriptors), table).has_value());
    auto registration = protocol::ValidateAppSchemaDescriptors(manifest, table);
    ASSERT_TRUE(registration.has_value()) << registration.error().Text();
    const auto checked = protocol::ValidateAppProtocol(*registration);
    EXPECT_TRUE(checked.has_value()) << checked.error().Text();
  }
}

}  // namespace
}  // namespace quillnest::codegen
