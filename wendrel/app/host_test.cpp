/*
 * Checks the services a cell reaches through its host, lookup through discovery, escalation at the
 * root and the life of a gateway session. The service test goes through the host roles a cell is
 * given, while the others call the container directly. Names live in two places, the container's
 * registry and the actor tree, and the service test checks that a refused or withdrawn name leaves
 * both consistent.
 */
#include <gtest/gtest.h>

#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/internal/cell/cell.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors

// Shared by the "far" and "near" records below, so only their slots, 7 and 0, tell them apart.
const id::ActorID kFar = *id::Parse("00000000000000070000000000000042");

TEST(HostTest, GlobalAndScopedServices) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  std::shared_ptr<tree::Tree> tree = b.app->Tree();
  actor::RefPtr p = *b.app->Spawn(Scripted("p", journal), "p");
  actor::RefPtr sibling = *b.app->Spawn(Scripted("s", journal), "s");
  actor::RefPtr child = *tree->Spawn(p, Scripted("c", journal), "c");
  actor::RefPtr grandchild = *tree->Spawn(child, Scripted("g", journal), "g");
  // The host as a cell sees it.
  const internal::cell::CellHosts roles = HostRolesOf(NewCellHost(Impl(b.app)));
  internal::cell::ServiceHost& host = *roles.service;

  ASSERT_TRUE(host.ExposeService(p, "svc"));
  zb::Status taken = host.ExposeService(sibling, "svc");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "wendrel/service: name already taken");
  EXPECT_EQ(host.LookupService("svc"), p);

  ASSERT_TRUE(host.ExposeScoped(p, "near"));
  // The registry has no "near" and accepts it first; the tree then refuses, and ExposeService must
  // take the registration back.
  zb::Status conflict = host.ExposeService(sibling, "near");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Text(), "wendrel/service: scoped service conflicts with existing service");
  EXPECT_EQ(b.app->Service()->Lookup("near"), nullptr);  // the registry is as it was
  EXPECT_EQ(host.LookupScopedService(child, "near"), p);
  EXPECT_EQ(host.LookupScopedService(grandchild, "near"), p);
  // A scoped name is seen from below its owner, at any depth, but not by the owner itself or its
  // siblings.
  EXPECT_EQ(host.LookupScopedService(p, "near"), nullptr);
  EXPECT_EQ(host.LookupScopedService(sibling, "near"), nullptr);

  // Only the holder withdraws a name.
  host.UnexposeService(sibling, "svc");
  EXPECT_EQ(host.LookupService("svc"), p);
  host.UnexposeService(p, "svc");
  EXPECT_EQ(host.LookupService("svc"), nullptr);
  // Succeeds only if the withdrawal cleared both the registry and the tree, since either one can
  // refuse a name.
  ASSERT_TRUE(host.ExposeService(sibling, "svc"));
}

TEST(HostTest, ServicesOfOtherRuntimesThroughDiscovery) {
  auto discovery = discovery::NewMemoryProvider(zb::Time::Now());
  ASSERT_TRUE(discovery->Register(discovery::Instance{"k1", "far", "g", 7, "", kFar, {}}, std::chrono::hours(1)));
  ASSERT_TRUE(discovery->Register(discovery::Instance{"k2", "near", "g", 0, "", kFar, {}}, std::chrono::hours(1)));
  // With a zero actor id there is nothing to address, so the lookup passes over this record even
  // though its slot is remote.
  ASSERT_TRUE(discovery->Register(discovery::Instance{"k3", "zero", "g", 7, "", {}, {}}, std::chrono::hours(1)));
  auto remote = std::make_shared<RecordingTransport>();
  auto with_remote = *New({WithNamespace("qn"), WithDiscoveryProvider(discovery), WithRemoteTransport(remote)});
  actor::RefPtr far = with_remote->LookupService("far");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->ID(), kFar);
  EXPECT_EQ(with_remote->LookupService("near"), nullptr);  // this runtime's slot, not registered here
  EXPECT_EQ(with_remote->LookupService("zero"), nullptr);

  auto without_remote = *New({WithNamespace("qn"), WithDiscoveryProvider(discovery)});
  // The record is still found, but without a transport no reference is made from it.
  EXPECT_EQ(without_remote->LookupService("far"), nullptr);
}

TEST(HostTest, RootEscalationLeavesTheApplicationRunning) {
  Booted b({});
  Impl(b.app)->RootEscalated(zb::Error("too many failures"));
  // The failing subtree was stopped by the root cell; the application goes on
  // until it is shut down.
  EXPECT_FALSE(b.run->Done().WaitFor(std::chrono::milliseconds(50)));
  zb::Status ended = b.run->Stop();  // ended by the shutdown, not by the escalation
  // A requested shutdown is reported as a cancellation, so a failed status is the expected result
  // here.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(concurrency::kCanceled));
}

TEST(HostTest, GatewaySessionsRegisterNothing) {
  Booted b({});
  actor::RefPtr session = *b.app->SpawnGatewaySession("session-1");
  actor::HandlerTablePtr table = b.app->HandlerTableFor(session);
  // A session runs a plain actor::Host, so a missing table and an empty one are equally valid.
  EXPECT_TRUE(table == nullptr || table->CallIDs().empty());
  EXPECT_EQ(b.app->ActorType(session->ID()), "");
  ASSERT_TRUE(b.app->DestroyGatewaySession(session));
  EXPECT_EQ(b.app->Tree()->LookupID(session->ID()), nullptr);
}

}  // namespace
}  // namespace wendrel::app
