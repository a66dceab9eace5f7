// Who may replace an installed app, judged by the signers of the two
// packages. One rule for every road a package arrives by (a package file or
// archive, the cloud content store, the community store): an app installed
// from a signed package is replaced only by a package of the same signer,
// or by an administrator whose confirmation names both the signer the app
// was installed from and the one of the package replacing it; an app
// installed unsigned may be replaced by anybody, since nobody vouched for
// it. A signer is the fingerprint of the key that signed a package; the
// empty text stands for "unsigned".
//
// The confirmation is the user's answer, shown both names by the page; it
// is a field of the request, so it counts only when the caller is an
// administrator, never for another role, an agent, a plug-in or the
// program's own calls.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

// A confirmed change of signer as a request carries it; `from` empty: none.
struct SignerChange {
  std::string from;  // the signer the app was installed from
  std::string to;    // the signer of the package replacing it; empty: unsigned

  bool Given() const { return !from.empty(); }
};

// What the rule found, when it lets the package in.
enum class SignerVerdict {
  kUnchanged,  // no signed app stood in the way, or the same signer signed both
  kConfirmed,  // the administrator confirmed this very change
};

// The rule. `installed`: the signer of the app's current record (empty when
// it has none or was installed unsigned); `incoming`: the signer of the
// package replacing it; `caller_role`: the role of the call that brings it.
// A refusal names the app and both signers.
zarvo::base::Result<SignerVerdict> JudgeSigner(std::string_view app_id, std::string_view installed,
                                               std::string_view incoming, const SignerChange& change,
                                               std::string_view caller_role);

// A signer as error and audit texts show it: "signed by <fingerprint>" or
// "unsigned".
std::string DescribeSigner(std::string_view signer);

}  // namespace quillnest::appmanager::lifecycle
