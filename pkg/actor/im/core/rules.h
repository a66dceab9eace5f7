// The bridge's accounts and routes as one stored document, and the rules
// every change follows: fresh ids, what create and update may set, one
// route per account and per agent, and route convergence on load. The
// functions change a copy the caller then saves whole; they do no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/im.h"
#include "zarvo/base/error.h"

namespace quillnest::im::core {

struct Document {
  std::vector<domain::ImAccount> Accounts;  // creation order
  std::vector<domain::ImRoute> Routes;      // creation order
};

// "ia_" and "ir_" followed by 8 lowercase hexadecimal digits from the
// system's cryptographic random source.
std::string NewAccountID();
std::string NewRouteID();

// An account as it leaves the actor: the token only as HasToken, no status.
domain::ImAccountView ViewOf(const domain::ImAccount& account);

// Keeps one route per account at the place of its first one: a later route
// of that account replaces it when its MountedAt is later, or when either
// time does not parse.
std::vector<domain::ImRoute> ConvergeRoutes(const std::vector<domain::ImRoute>& routes);

// The changes of the account and route calls on `doc`; errors carry the
// call's id. `now` is the binding time as RFC 3339 text.
zarvo::base::Result<domain::ImAccountView> CreateAccount(Document& doc, const domain::ImAccountCreateReq& req);
// `carries_allow_users`: the request held an AllowUsers list (an empty one
// clears the stored list; none keeps it), which only its decoder can tell.
zarvo::base::Result<domain::ImAccountView> UpdateAccount(Document& doc, const domain::ImAccountUpdateReq& req,
                                                         bool carries_allow_users);
zarvo::base::Status DeleteAccount(Document& doc, const domain::ImAccountDeleteReq& req);
zarvo::base::Result<domain::ImRoute> SetRoute(Document& doc, const domain::ImRouteSetReq& req, std::string_view now);
zarvo::base::Status DeleteRoute(Document& doc, const domain::ImRouteDeleteReq& req);

}  // namespace quillnest::im::core
