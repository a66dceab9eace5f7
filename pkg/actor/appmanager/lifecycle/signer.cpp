// The signer rule for replacing an installed app.
#include "pkg/actor/appmanager/lifecycle/signer.h"

#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;

std::string DescribeSigner(std::string_view signer) {
  return signer.empty() ? std::string(kUnsigned) : fmt::format(fmt::runtime(kFmtSignedBy), signer);
}

zb::Result<SignerVerdict> JudgeSigner(std::string_view app_id, std::string_view installed, std::string_view incoming,
                                      const SignerChange& change, std::string_view caller_role) {
  if (installed.empty() || installed == incoming) return SignerVerdict::kUnchanged;
  // Only an administrator's answer counts: any other caller could have
  // written the field itself.
  if (!change.Given() || caller_role != policy::kRoleAdmin) {
    return zb::Fail(
        fmt::format(fmt::runtime(kFmtSignerChanged), zb::Quote(app_id), installed, DescribeSigner(incoming)));
  }
  // The answer holds for the change the user was shown, and no other.
  if (change.from != installed || change.to != incoming) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtSignerChangeMisnamed), zb::Quote(app_id), installed,
                                DescribeSigner(incoming), DescribeSigner(change.from), DescribeSigner(change.to)));
  }
  return SignerVerdict::kConfirmed;
}

}  // namespace quillnest::appmanager::lifecycle
