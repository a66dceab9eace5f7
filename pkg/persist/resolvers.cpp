#include "pkg/persist/resolvers.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/persist/errors.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist {

using zarvo::base::Fail;
using zarvo::base::NoDestructor;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

namespace {

// A function slot with its own lock. Lives for the whole process: stores may
// resolve during static destruction.
template <class Fn>
struct Slot {
  std::shared_mutex mu;
  Fn fn;  // guarded by mu

  void Set(Fn f) {
    std::unique_lock lock(mu);
    fn = std::move(f);
  }
  Fn Get() {
    std::shared_lock lock(mu);
    return fn;
  }
};

Slot<CredentialResolver>& CredentialSlot() {
  static NoDestructor<Slot<CredentialResolver>> slot;
  return *slot;
}
Slot<TunnelResolver>& TunnelSlot() {
  static NoDestructor<Slot<TunnelResolver>> slot;
  return *slot;
}

}  // namespace

void SetCredentialResolver(CredentialResolver resolver) { CredentialSlot().Set(std::move(resolver)); }
void SetTunnelResolver(TunnelResolver resolver) { TunnelSlot().Set(std::move(resolver)); }

zarvo::base::Result<Credential> ResolveCredential(std::string_view ref) {
  if (ref.empty()) return Credential{};
  CredentialResolver resolve = CredentialSlot().Get();
  if (!resolve) return Fail(fmt::format(msg::kNoCredentialResolver, Quote(ref)));
  auto cred = resolve(ref);
  if (!cred) return Fail(Wrapf(cred.error(), msg::kResolveCredential, Quote(ref), cred.error()));
  return cred;
}

zarvo::base::Result<std::string> ResolveTunnel(std::string_view ref, std::string_view target) {
  if (ref.empty()) return std::string();
  TunnelResolver resolve = TunnelSlot().Get();
  if (!resolve) return Fail(fmt::format(msg::kNoTunnelResolver, Quote(ref)));
  auto local = resolve(ref, target);
  if (!local) return Fail(Wrapf(local.error(), msg::kResolveTunnel, Quote(ref), local.error()));
  if (local->empty()) return Fail(fmt::format(msg::kResolveTunnelEmpty, Quote(ref), Quote(target)));
  return local;
}

}  // namespace quillnest::persist
