// The package checks of a registration.
#include "pkg/actor/appmanager/lifecycle/validate.h"

#include <fmt/format.h>

#include <set>

#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/security/security.h"
#include "pkg/actor/appmanager/state/records.h"
#include "pkg/appbinding/bindings.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;

// The checks run in a fixed order and stop at the first failure, so a request with several faults
// reports only the earliest. Nothing is changed on the way.
zb::Status ValidatePackage(const domain::AppManagerRegisterReq& req) {
  if (req.EntryModule.empty() || req.Modules.empty()) return zb::Fail(std::string(kErrEntryAndModulesRequired));
  if (!req.Modules.contains(req.EntryModule)) {
    return zb::Fail(fmt::format(fmt::runtime(kErrEntryModuleMissing), zb::Quote(req.EntryModule)));
  }
  for (const auto& [path, source] : req.Modules) {
    if (path.empty() || source.empty()) return zb::Fail(std::string(kErrModulesNonEmpty));
  }
  const domain::AppManifest& m = req.Manifest;
  if (m.ID.empty() || m.Namespace.empty() || m.Name.empty() || m.Version.empty()) {
    return zb::Fail(std::string(kErrManifestRequired));
  }
  if (m.Runtime != state::kRuntimeZarvo && m.Runtime != state::kRuntimeNative) {
    return zb::Fail(fmt::format(fmt::runtime(kErrUnsupportedRuntime), zb::Quote(m.Runtime)));
  }
  // Only script apps need a protocol version above zero and at least one callable. A native
  // manifest may have version 0 and no callables, but those it does list still go through the loop
  // below.
  if (m.Runtime == state::kRuntimeZarvo) {
    if (m.ProtocolVersion <= 0) return zb::Fail(std::string(kErrProtocolVersionRequired));
    if (m.Callables.empty()) return zb::Fail(std::string(kErrZarvoCallablesRequired));
  }
  std::set<std::string> seen;
  for (const domain::AppCallableDescriptor& c : m.Callables) {
    // Comparing the two empty() results refuses a callable with just one schema: a request schema
    // alone gives false != true. Both or neither pass.
    if (c.ID.empty() || c.RequestSchema.empty() != c.ResponseSchema.empty()) {
      return zb::Fail(std::string(kErrCallableDescriptors));
    }
    // insert() reports false in `second` when the id is already there. Ids are compared exactly,
    // so "run" and "Run" are two callables.
    if (!seen.insert(c.ID).second) return zb::Fail(fmt::format(fmt::runtime(kErrDuplicateCallable), zb::Quote(c.ID)));
  }
  return {};
}

// The match is exact, so "Builtin" or an empty text becomes "user" rather than an error.
std::string NormalizeOrigin(std::string_view origin) {
  if (origin == kOriginBuiltin || origin == kOriginProject) return std::string(origin);
  return std::string(kOriginUser);
}

// A manifest without an agent binding, a surface or a named entry point has nothing to check and
// passes. Otherwise the name must equal a declared entry point's id exactly, and the refusal's
// detail ends with the undeclared name.
zb::Status ValidateEntrypointExports(const domain::AppManifest& manifest) {
  if (!manifest.AgentBinding || !manifest.AgentBinding->Surface) return {};
  const std::string& entry = manifest.AgentBinding->Surface->Entrypoint;
  if (entry.empty()) return {};
  for (const domain::AppEntrypoint& e : manifest.Entrypoints) {
    if (e.ID == entry) return {};
  }
  return zb::Fail(appbinding::Deny(std::string(security::kDeniedManifestInvalid),
                                   std::string(kDetailUndeclaredEntrypoint) + entry));
}

bool SameHash(std::string_view a, std::string_view b) {
  // The loop indexes b by a's length, so unequal lengths must leave here first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of the locale: "AB12" equals "ab12". Characters are not
    // checked to be hexadecimal, and two empty texts compare as equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace quillnest::appmanager::lifecycle
