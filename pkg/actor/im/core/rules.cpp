// The bridge's account and route rules.
#include "pkg/actor/im/core/rules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::im::core {
namespace zb = zarvo::base;
using domain::ImAccount;
using domain::ImAccountView;
using domain::ImRoute;

namespace {

std::string RandomID(std::string_view prefix) {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The random source failing is not something to store ids around.
    throw std::runtime_error("im: system random source failed");
  }
  return fmt::format("{}{:02x}{:02x}{:02x}{:02x}", prefix, bytes[0], bytes[1], bytes[2], bytes[3]);
}

ImAccount* FindAccount(Document& doc, std::string_view id) {
  auto it = std::find_if(doc.Accounts.begin(), doc.Accounts.end(), [&](const ImAccount& a) { return a.ID == id; });
  return it == doc.Accounts.end() ? nullptr : &*it;
}

}  // namespace

std::string NewAccountID() { return RandomID("ia_"); }
std::string NewRouteID() { return RandomID("ir_"); }

ImAccountView ViewOf(const ImAccount& account) {
  ImAccountView v;
  v.ID = account.ID;
  v.Name = account.Name;
  v.Provider = account.Provider;
  v.Enabled = account.Enabled;
  v.HasToken = !account.Token.empty();
  v.AllowUsers = account.AllowUsers;
  v.APIBase = account.APIBase;
  return v;
}

std::vector<ImRoute> ConvergeRoutes(const std::vector<ImRoute>& routes) {
  std::vector<ImRoute> out;
  for (const ImRoute& r : routes) {
    auto kept = std::find_if(out.begin(), out.end(), [&](const ImRoute& k) { return k.AccountID == r.AccountID; });
    if (kept == out.end()) {
      out.push_back(r);
      continue;
    }
    zb::Result<zb::Time> later = zb::Time::ParseRFC3339(r.MountedAt);
    zb::Result<zb::Time> current = zb::Time::ParseRFC3339(kept->MountedAt);
    if (!later || !current || *later > *current) *kept = r;
  }
  return out;
}

zb::Result<ImAccountView> CreateAccount(Document& doc, const domain::ImAccountCreateReq& req) {
  if (req.Name.empty() || req.Provider.empty() || req.Token.empty()) {
    return zb::Fail("im.account.create: name, provider and token are required");
  }
  ImAccount a;
  a.ID = NewAccountID();
  a.Name = req.Name;
  a.Provider = req.Provider;
  a.Token = req.Token;
  a.Enabled = true;  // a new account always starts enabled
  a.AllowUsers = req.AllowUsers;
  a.APIBase = req.APIBase;
  doc.Accounts.push_back(a);
  return ViewOf(a);
}

zb::Result<ImAccountView> UpdateAccount(Document& doc, const domain::ImAccountUpdateReq& req,
                                        bool carries_allow_users) {
  if (req.ID.empty()) return zb::Fail("im.account.update: account id is required");
  ImAccount* a = FindAccount(doc, req.ID);
  if (a == nullptr) return zb::Fail(fmt::format("im.account.update: account {} not found", zb::Quote(req.ID)));
  if (!req.Name.empty()) a->Name = req.Name;
  if (!req.Token.empty()) a->Token = req.Token;
  if (!req.APIBase.empty()) a->APIBase = req.APIBase;
  if (req.Enabled) a->Enabled = true;  // false never disables
  if (carries_allow_users) a->AllowUsers = req.AllowUsers;
  return ViewOf(*a);
}

zb::Status DeleteAccount(Document& doc, const domain::ImAccountDeleteReq& req) {
  if (req.ID.empty()) return zb::Fail("im.account.delete: account id is required");
  auto it = std::find_if(doc.Accounts.begin(), doc.Accounts.end(), [&](const ImAccount& a) { return a.ID == req.ID; });
  if (it == doc.Accounts.end())
    return zb::Fail(fmt::format("im.account.delete: account {} not found", zb::Quote(req.ID)));
  doc.Accounts.erase(it);  // its route stays until deleted on its own
  return {};
}

zb::Result<ImRoute> SetRoute(Document& doc, const domain::ImRouteSetReq& req, std::string_view now) {
  if (req.AccountID.empty() || req.AgentActorID.empty()) {
    return zb::Fail("im.route.set: account id and agent actor id are required");
  }
  if (FindAccount(doc, req.AccountID) == nullptr) {
    return zb::Fail(fmt::format("im.route.set: account {} not found", zb::Quote(req.AccountID)));
  }
  for (ImRoute& r : doc.Routes) {
    if (r.AccountID != req.AccountID) continue;
    if (r.AgentActorID != req.AgentActorID) {
      return zb::Fail(fmt::format("im.route.set: 账户已挂载 agent {}，请先卸载（im.route.delete）", r.AgentActorID));
    }
    r.MountedAt = std::string(now);
    return r;
  }
  for (const ImRoute& r : doc.Routes) {
    if (r.AgentActorID == req.AgentActorID) {
      return zb::Fail(fmt::format("im.route.set: agent 已被占用（账户 {}），请先卸载该账户", r.AccountID));
    }
  }
  ImRoute r;
  r.ID = NewRouteID();
  r.AccountID = req.AccountID;
  r.AgentActorID = req.AgentActorID;
  r.MountedAt = std::string(now);
  doc.Routes.push_back(r);
  return r;
}

zb::Status DeleteRoute(Document& doc, const domain::ImRouteDeleteReq& req) {
  if (req.ID.empty()) return zb::Fail("im.route.delete: route id is required");
  auto it = std::find_if(doc.Routes.begin(), doc.Routes.end(), [&](const ImRoute& r) { return r.ID == req.ID; });
  if (it == doc.Routes.end()) return zb::Fail(fmt::format("im.route.delete: route {} not found", zb::Quote(req.ID)));
  doc.Routes.erase(it);
  return {};
}

}  // namespace quillnest::im::core
