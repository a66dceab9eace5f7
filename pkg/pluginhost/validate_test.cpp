#include "pkg/pluginhost/validate.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/pluginhost/loader.h"

namespace quillnest::pluginhost {
namespace {

domain::AppManifest GoodManifest() {
  domain::AppManifest m;
  m.ID = "notes";
  m.Name = "Notes";
  m.Version = "1.0.0";
  m.Runtime = "native";
  m.ProtocolVersion = 2;
  m.Namespace = "notes";
  m.Callables.push_back({});
  m.Callables[0].ID = "save";
  m.Callables[0].RequestSchema = "SaveReq";
  m.Callables[0].ResponseSchema = "SaveResp";
  m.Listens = {"app_lifecycle"};
  return m;
}

domain::PluginAbi GoodAbi() {
  domain::PluginAbi a;
  a.Name = "notes-abi";
  a.Version = 1;
  a.Encoding = "binarycodec-v1";
  a.InvokeSymbol = "PluginInvoke";
  a.ContractVersion = "1";
  a.Isolation = "subprocess";
  a.TrustClass = "third_party";
  a.Signer = "acme";
  a.Capabilities = {"app.invoke", "shell.exec"};
  return a;
}

TEST(ValidateNativeManifestTest, FirstFailingRule) {
  struct Case {
    std::string name;
    std::function<void(domain::AppManifest&, domain::PluginAbi&, std::string&)> change;
    std::string want;  // empty: accepted
  };
  const auto dep = [](domain::AppManifest& m, std::string hash) {
    m.Dependencies.push_back({});
    m.Dependencies.back().ID = "base";
    m.Dependencies.back().Version = "1";
    m.Dependencies.back().Hash = std::move(hash);
  };
  const std::vector<Case> cases{
      {"good", [](auto&, auto&, auto&) {}, ""},
      {"no name", [](auto& m, auto&, auto&) { m.Name.clear(); }, "plugin manifest metadata is incomplete"},
      {"runtime", [](auto& m, auto&, auto&) { m.Runtime = "zarvo"; }, R"(plugin "notes" runtime must be "native")"},
      {"protocol 1", [](auto& m, auto&, auto&) { m.ProtocolVersion = 1; },
       R"(plugin "notes" protocol version 1 is not supported: host speaks v2 only (v2-only frame codec, no v1 fallback; regenerate the app))"},
      {"namespace", [](auto& m, auto&, auto&) { m.Namespace.clear(); }, "plugin namespace cannot be empty"},
      {"contract 01", [](auto&, auto& a, auto&) { a.ContractVersion = "01"; },
       R"(plugin "notes" ABI contract version "01" does not match expected 1)"},
      {"contract empty", [](auto&, auto& a, auto&) { a.ContractVersion.clear(); },
       R"(plugin "notes" ABI contract version "" does not match expected 1)"},
      {"encoding case", [](auto&, auto& a, auto&) { a.Encoding = "BinaryCodec-v1"; }, "plugin ABI metadata is invalid"},
      {"abi version 0", [](auto&, auto& a, auto&) { a.Version = 0; }, "plugin ABI metadata is invalid"},
      {"sandbox", [](auto&, auto& a, auto&) { a.Isolation = "sandbox"; },
       R"(plugin isolation mode "sandbox" is unavailable; supported modes are "inprocess" and "subprocess")"},
      {"isolation empty", [](auto&, auto& a, auto&) { a.Isolation.clear(); },
       R"(plugin isolation mode must be "inprocess" or "subprocess")"},
      {"trust", [](auto&, auto& a, auto&) { a.TrustClass = "vendor"; },
       R"(plugin trust class must be "first_party" or "third_party")"},
      {"signer", [](auto&, auto& a, auto&) { a.Signer = "  "; }, "plugin signer is required"},
      {"schema hash blank",
       [](auto& m, auto&, auto& h) {
         m.Schemas.push_back({"S", "h", 0});
         h = "   ";
       },
       R"(plugin "notes" declares schemas but schema hash is empty)"},
      {"capability state.get", [](auto&, auto& a, auto&) { a.Capabilities = {"state.get"}; },
       R"(plugin capability "state.get" is not allowed)"},
      {"capability twice",
       [](auto&, auto& a, auto&) {
         a.Capabilities = {"shell.exec", "shell.exec"};
       },
       R"(duplicate plugin capability "shell.exec")"},
      {"callable incomplete", [](auto& m, auto&, auto&) { m.Callables[0].ResponseSchema.clear(); },
       "plugin callable descriptor is incomplete"},
      {"callable twice", [](auto& m, auto&, auto&) { m.Callables.push_back(m.Callables[0]); },
       R"(duplicate plugin callable "save")"},
      {"listen turn", [](auto& m, auto&, auto&) { m.Listens = {"turn"}; },
       R"(plugin listen kind "turn" is not a subscribable host event (allowed: agent_message_received, app_event, app_lifecycle, step))"},
      {"dependency no id",
       [&](auto& m, auto&, auto&) {
         dep(m, "");
         m.Dependencies.back().ID.clear();
       },
       "plugin dependency ID is empty"},
      {"dependency no version",
       [&](auto& m, auto&, auto&) {
         dep(m, "");
         m.Dependencies.back().Version.clear();
       },
       R"(plugin dependency "base" version is empty)"},
      {"hash 7", [&](auto& m, auto&, auto&) { dep(m, std::string(7, 'a')); },
       R"(plugin dependency "base" hash length 7 is out of range [8,128])"},
      {"hash 129", [&](auto& m, auto&, auto&) { dep(m, std::string(129, 'a')); },
       R"(plugin dependency "base" hash length 129 is out of range [8,128])"},
      {"hash 8", [&](auto& m, auto&, auto&) { dep(m, std::string(8, 'a')); }, ""},
      {"hash 128", [&](auto& m, auto&, auto&) { dep(m, std::string(128, 'a')); }, ""},
      {"hash spaces", [&](auto& m, auto&, auto&) { dep(m, std::string(8, ' ')); },
       R"(plugin dependency "base" hash must be non-whitespace)"},
  };
  for (const Case& c : cases) {
    domain::AppManifest m = GoodManifest();
    domain::PluginAbi a = GoodAbi();
    std::string hash;
    c.change(m, a, hash);
    if (hash.empty()) hash = ComputeSchemaHash(m.Schemas);
    zarvo::base::Status st = ValidateNativeManifest(hash, m, a);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.name;
  }
}

TEST(ValidateNativeBuildContractTest, Rules) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qn-contract-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "app.exe") << "binary";
    std::ofstream(dir / "empty.exe");
    std::ofstream(dir / "manifest.json")
        << R"({"Id":"notes","Name":"Notes","Version":"1","Runtime":"native","Namespace":"n"})";
  }
  struct Case {
    std::string name;
    domain::NativeBuildContract c;
    std::string want;
  };
  const auto contract = [&](std::string artifact) {
    domain::NativeBuildContract c;
    c.Runtime = "native";
    c.TargetOS = std::string(kHostOS);
    c.TargetArch = std::string(kHostArch);
    c.ArtifactPath = (dir / artifact).string();
    c.ManifestPath = (dir / "manifest.json").string();
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"good", contract("app.exe"), ""});
  cases.push_back(
      {"foreign", contract("app.exe"),
       fmt::format("native artifact target plan9/{} cannot load on host {}/{}", kHostArch, kHostOS, kHostArch)});
  cases.back().c.TargetOS = "plan9";
  cases.push_back({"blank os", contract("app.exe"), "native build target OS and arch are required"});
  cases.back().c.TargetOS = "  ";
  cases.push_back({"folder", contract(""), "native artifact is empty or not a regular file"});
  cases.push_back({"empty", contract("empty.exe"), "native artifact is empty or not a regular file"});
  cases.push_back({"relative", contract("app.exe"), "artifact and manifest paths must be absolute"});
  cases.back().c.ManifestPath = "manifest.json";
  cases.push_back({"mismatch", contract("app.exe"), "native artifact hash mismatch"});
  cases.back().c.ArtifactHash = std::string(64, '0');
  for (const Case& c : cases) {
    auto [result, st] = ValidateNativeBuildContract(c.c);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.name;
    EXPECT_EQ(result.Diagnostic, c.want) << c.name;
    EXPECT_EQ(result.Success, c.want.empty()) << c.name;
  }
  // The digest is reported whatever was expected, and an expectation in
  // upper case matches.
  domain::NativeBuildContract upper = contract("app.exe");
  auto [found, ok] = ValidateNativeBuildContract(upper);
  ASSERT_TRUE(ok);
  std::string upper_hash = found.ArtifactHash;
  for (char& ch : upper_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.ArtifactHash = upper_hash;
  EXPECT_TRUE(ValidateNativeBuildContract(upper).second);
  upper.ArtifactHash = std::string(64, '0');
  EXPECT_EQ(ValidateNativeBuildContract(upper).first.ArtifactHash, found.ArtifactHash);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillnest::pluginhost
