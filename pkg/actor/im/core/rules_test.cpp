// The account and route rules on an in-memory document.
#include "pkg/actor/im/core/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillnest::im::core {
namespace {

using domain::ImAccountCreateReq;
using domain::ImAccountUpdateReq;
using domain::ImRoute;
using domain::ImRouteSetReq;

constexpr char kT1[] = "2026-01-02T10:00:00+08:00";
constexpr char kT2[] = "2026-01-02T11:00:00+08:00";

Document WithAccounts(int n) {
  Document doc;
  for (int i = 0; i < n; ++i) {
    ImAccountCreateReq req;
    req.Name = "bot" + std::to_string(i);
    req.Provider = "telegram";
    req.Token = "tok" + std::to_string(i);
    EXPECT_TRUE(CreateAccount(doc, req));
  }
  return doc;
}

bool PrefixedHex(const std::string& id, std::string_view prefix) {
  if (id.size() != prefix.size() + 8 || !id.starts_with(prefix)) return false;
  return id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST(ImRulesTest, IdsAreFreshPrefixedHex) {
  const std::string a = NewAccountID(), b = NewAccountID();
  EXPECT_TRUE(PrefixedHex(a, "ia_")) << a;
  EXPECT_TRUE(PrefixedHex(NewRouteID(), "ir_"));
  EXPECT_NE(a, b);
}

TEST(ImRulesTest, CreateRequiresNameProviderTokenAndAlwaysEnables) {
  Document doc;
  ImAccountCreateReq req;
  req.Name = "bot";
  req.Provider = "telegram";
  zarvo::base::Result<domain::ImAccountView> missing = CreateAccount(doc, req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "im.account.create: name, provider and token are required");
  req.Token = "secret";
  req.Enabled = false;
  req.AllowUsers = {"alice"};
  zarvo::base::Result<domain::ImAccountView> v = CreateAccount(doc, req);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Enabled);
  EXPECT_TRUE(v->HasToken);
  EXPECT_EQ(v->AllowUsers, std::vector<std::string>{"alice"});
  ASSERT_EQ(doc.Accounts.size(), 1u);
  EXPECT_EQ(doc.Accounts[0].Token, "secret");
}

TEST(ImRulesTest, UpdateNeverDisablesAndReplacesAllowUsersOnlyWhenGiven) {
  Document doc = WithAccounts(1);
  const std::string id = doc.Accounts[0].ID;
  doc.Accounts[0].AllowUsers = {"alice", "bob"};
  ImAccountUpdateReq req;
  req.ID = id;
  req.Enabled = false;
  ASSERT_TRUE(UpdateAccount(doc, req, false));
  EXPECT_TRUE(doc.Accounts[0].Enabled);
  EXPECT_EQ(doc.Accounts[0].AllowUsers, (std::vector<std::string>{"alice", "bob"}));
  doc.Accounts[0].Enabled = false;
  ASSERT_TRUE(UpdateAccount(doc, req, true));  // an empty list, given: cleared
  EXPECT_FALSE(doc.Accounts[0].Enabled);
  EXPECT_TRUE(doc.Accounts[0].AllowUsers.empty());
  req.Name = "renamed";
  req.Enabled = true;
  ASSERT_TRUE(UpdateAccount(doc, req, false));
  EXPECT_TRUE(doc.Accounts[0].Enabled);
  EXPECT_EQ(doc.Accounts[0].Name, "renamed");
  EXPECT_EQ(doc.Accounts[0].Token, "tok0");  // an empty token keeps the stored one
  req.ID = "ia_nothere";
  zarvo::base::Result<domain::ImAccountView> gone = UpdateAccount(doc, req, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "im.account.update: account \"ia_nothere\" not found");
}

TEST(ImRulesTest, RouteSetKeepsIdRefusesSecondAgentAndTakenAgent) {
  Document doc = WithAccounts(2);
  const std::string a0 = doc.Accounts[0].ID, a1 = doc.Accounts[1].ID;
  ImRouteSetReq req{.AccountID = a0, .AgentActorID = "agent-x"};
  zarvo::base::Result<ImRoute> first = SetRoute(doc, req, kT1);
  ASSERT_TRUE(first);
  zarvo::base::Result<ImRoute> again = SetRoute(doc, req, kT2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->MountedAt, kT2);
  ASSERT_EQ(doc.Routes.size(), 1u);

  struct Case {
    ImRouteSetReq req;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.AccountID = a0, .AgentActorID = "agent-y"},
       "im.route.set: 账户已挂载 agent agent-x，请先卸载（im.route.delete）"},
      {{.AccountID = a1, .AgentActorID = "agent-x"}, "im.route.set: agent 已被占用（账户 " + a0 + "），请先卸载该账户"},
      {{.AccountID = "", .AgentActorID = "agent-x"}, "im.route.set: account id and agent actor id are required"},
      {{.AccountID = "ia_nothere", .AgentActorID = "agent-z"}, "im.route.set: account \"ia_nothere\" not found"},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<ImRoute> r = SetRoute(doc, c.req, kT2);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ImRulesTest, DeletedAccountsRouteStillHoldsItsAgent) {
  Document doc = WithAccounts(2);
  const std::string a0 = doc.Accounts[0].ID, a1 = doc.Accounts[1].ID;
  ASSERT_TRUE(SetRoute(doc, {.AccountID = a0, .AgentActorID = "agent-x"}, kT1));
  ASSERT_TRUE(DeleteAccount(doc, {.ID = a0}));
  EXPECT_EQ(doc.Routes.size(), 1u);
  EXPECT_FALSE(SetRoute(doc, {.AccountID = a1, .AgentActorID = "agent-x"}, kT2));
  ASSERT_TRUE(DeleteRoute(doc, {.ID = doc.Routes[0].ID}));
  EXPECT_TRUE(SetRoute(doc, {.AccountID = a1, .AgentActorID = "agent-x"}, kT2));
  zarvo::base::Status missing = DeleteRoute(doc, {.ID = "ir_nothere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "im.route.delete: route \"ir_nothere\" not found");
}

TEST(ImRulesTest, ConvergenceKeepsTheLaterRouteAtTheFirstPlace) {
  const std::vector<ImRoute> stored = {
      {.ID = "ir_1", .AccountID = "a", .AgentActorID = "x", .MountedAt = kT1},
      {.ID = "ir_2", .AccountID = "b", .AgentActorID = "y", .MountedAt = kT1},
      {.ID = "ir_3", .AccountID = "a", .AgentActorID = "z", .MountedAt = kT2},
      {.ID = "ir_4", .AccountID = "b", .AgentActorID = "w", .MountedAt = "2025-12-31T00:00:00Z"},
      {.ID = "ir_5", .AccountID = "c", .AgentActorID = "u", .MountedAt = kT2},
      {.ID = "ir_6", .AccountID = "c", .AgentActorID = "v", .MountedAt = "not a time"},
  };
  std::vector<std::string> ids;
  for (const ImRoute& r : ConvergeRoutes(stored)) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"ir_3", "ir_2", "ir_6"}));
}

}  // namespace
}  // namespace quillnest::im::core
