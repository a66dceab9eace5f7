// The package checks of a registration, one failing field at a time.
#include "pkg/actor/appmanager/lifecycle/validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/appbinding/bindings.h"

namespace quillnest::appmanager::lifecycle {
namespace {

// Checks registration packages by taking a valid request, changing it and comparing the resulting
// error text. Script() builds the valid request, with this helper supplying its one callable, and
// the table test applies each row's edit to a fresh copy, so no row sees another's change. An
// empty expected text stands for success. The other two tests call the origin mapping and the
// entrypoint check directly, the latter on the manifest taken from Script().
domain::AppCallableDescriptor Callable(std::string id) {
  domain::AppCallableDescriptor c;
  c.ID = std::move(id);
  return c;
}

// The first table row expects this request to pass unchanged, so an error in a later row comes
// from that row's edit. EntryModule has to stay a key of Modules, or every row would report a
// missing entry module.
domain::AppManagerRegisterReq Script() {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = "demo";
  r.Manifest.Name = "Demo";
  r.Manifest.Namespace = "demo";
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "zarvo";
  r.Manifest.ProtocolVersion = 1;
  r.Manifest.Callables.push_back(Callable("ping"));
  r.EntryModule = "main.zarvo";
  r.Modules = {{"main.zarvo", "export fn ping() { return \"pong\" }"}};
  return r;
}

TEST(ValidatePackageTest, TheFirstFailingCheckNamesItsFault) {
  struct Case {
    std::string name;
    std::function<void(domain::AppManagerRegisterReq&)> change;
    std::string error;  // empty: valid
  };
  // Clearing Modules also leaves EntryModule naming nothing, yet that row expects the "are
  // required" text: the emptiness check has to run before the lookup of the entry.
  const std::vector<Case> cases = {
      {"valid script app", [](auto&) {}, ""},
      {"no entry", [](auto& r) { r.EntryModule.clear(); }, "appmanager: package entry module and modules are required"},
      {"no modules", [](auto& r) { r.Modules.clear(); }, "appmanager: package entry module and modules are required"},
      {"entry not a module", [](auto& r) { r.EntryModule = "app.zarvo"; },
       "appmanager: entry module \"app.zarvo\" is missing"},
      {"empty module source", [](auto& r) { r.Modules["lib.zarvo"] = ""; },
       "appmanager: package modules must have non-empty paths and sources"},
      {"empty module path", [](auto& r) { r.Modules[""] = "x"; },
       "appmanager: package modules must have non-empty paths and sources"},
      {"no namespace", [](auto& r) { r.Manifest.Namespace.clear(); },
       "appmanager: manifest id, name, namespace, and version are required"},
      {"unknown runtime", [](auto& r) { r.Manifest.Runtime = "wasm"; }, "appmanager: unsupported runtime \"wasm\""},
      {"no protocol version", [](auto& r) { r.Manifest.ProtocolVersion = 0; },
       "appmanager: protocol version is required for zarvo runtime"},
      {"script without callables", [](auto& r) { r.Manifest.Callables.clear(); },
       "appmanager: zarvo app must declare callables"},
      {"request schema alone", [](auto& r) { r.Manifest.Callables[0].RequestSchema = "Req"; },
       "appmanager: callable descriptors require id and paired schemas"},
      {"callable without id", [](auto& r) { r.Manifest.Callables.push_back({}); },
       "appmanager: callable descriptors require id and paired schemas"},
      {"duplicate callable", [](auto& r) { r.Manifest.Callables.push_back(Callable("ping")); },
       "appmanager: duplicate callable \"ping\""},
      {"paired schemas",
       [](auto& r) {
         // Both names are set together; with RequestSchema alone, the earlier row expects the
         // paired-schemas error.
         r.Manifest.Callables[0].RequestSchema = "Req";
         r.Manifest.Callables[0].ResponseSchema = "Resp";
       },
       ""},
      {"native without callables or protocol version",
       [](auto& r) {
         // In the script rows above, version 0 or an empty callable list is an error. Here both
         // are present at once and pass, so these two demands depend on the runtime.
         r.Manifest.Runtime = "native";
         r.Manifest.ProtocolVersion = 0;
         r.Manifest.Callables.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    domain::AppManagerRegisterReq r = Script();
    c.change(r);
    zarvo::base::Status st = ValidatePackage(r);
    // A Status is true on success, so error() is read only after a failure.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
}

TEST(ValidatePackageTest, OriginsOtherThanBuiltinAndProjectAreUser) {
  EXPECT_EQ(NormalizeOrigin("builtin"), "builtin");
  EXPECT_EQ(NormalizeOrigin("project"), "project");
  // The match is exact: "Project" differs from "project" by case alone and still becomes "user",
  // as does the empty origin.
  for (std::string_view o : {"", "Project", "cloud", "user"}) EXPECT_EQ(NormalizeOrigin(o), "user") << o;
}

TEST(ValidatePackageTest, ASurfaceMustNameADeclaredEntrypoint) {
  domain::AppManifest m = Script().Manifest;
  EXPECT_TRUE(ValidateEntrypointExports(m));
  // Script() declares no entrypoints, so "panel" refers to nothing yet.
  m.AgentBinding.emplace().Surface.emplace().Entrypoint = "panel";
  zarvo::base::Status st = ValidateEntrypointExports(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "appbinding.denied.manifest_invalid: surface binding references undeclared entrypoint: panel");
  domain::AppEntrypoint e;
  e.Kind = "view";
  e.ID = "panel";
  // Declaring the entrypoint is the only change between the refused and the accepted check.
  m.Entrypoints.push_back(e);
  EXPECT_TRUE(ValidateEntrypointExports(m));
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle
