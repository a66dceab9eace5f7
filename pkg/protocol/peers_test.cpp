/*
 * Exercises the manager through its public calls and compares full error texts, with Outcome
 * turning a result into its error or "ok". Most tests follow the life of a peer: a handshake or
 * declaration creates the binding, an import or bind extends it, and lookups translate ids both
 * ways. The exposure test covers the other direction, which local services a peer is shown. Tables
 * of cases often share one manager, so the state left by one case is part of what later checks
 * rely on. The last test runs handshakes and lookups in parallel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "pkg/protocol/manager.h"
#include "pkg/protocol/testing/outcome.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/transport/json.h"

namespace quillnest::protocol {
namespace {

using testing::Outcome;

// Every manager here knows "system" with Ping at 500 and Pong at 501. An empty version leaves the
// option out altogether, which is how a test gets a manager without a local version.
std::shared_ptr<Manager> NewManager(std::string local_version = "1.2") {
  std::vector<ManagerOption> options;
  if (!local_version.empty()) options.push_back(WithLocalVersion(local_version));
  std::vector<StaticSchemaEntry> schemas = {{"system", 500, "Ping", {}}, {"system", 501, "Pong", {}}};
  auto m = Manager::New({}, schemas, options);
  EXPECT_TRUE(m) << m.error().Text();
  return *m;
}

ExportedService Service(std::string name, std::string ns, std::map<std::string, std::uint64_t> schemas) {
  return ExportedService{std::move(name), std::move(ns), std::move(schemas)};
}

TEST(PeerTest, SameVersionPeerSharesSystem) {
  auto m = NewManager();
  ASSERT_TRUE(m->RegisterQuillnestPeer("p", "1.2"));
  // Same version means offset 0, so the wire id equals the local id.
  EXPECT_EQ(*m->WireIDForPeer("p", "system", 500), 500u);
  EXPECT_EQ(*m->ResolveForPeer("p", 500), (ResolvedID{"system", 500}));
  EXPECT_EQ(m->IsQuillnestPeer("p"), (QuillnestPeerInfo{"1.2", true, true}));
  // A service without a recorded namespace speaks "system".
  EXPECT_EQ(*m->WireIDWithServiceName("p", "workspace", 501), 501u);
  EXPECT_EQ(*m->ResolveWithServiceName("p", "workspace", 501), (ResolvedID{"system", 501}));

  ASSERT_TRUE(m->RegisterQuillnestPeer("q", "1.3"));
  // The handshake with version 1.3 succeeds, but "system" gets no offset until a surface is
  // imported. The 0x1f4 in the next message is 500 in hex.
  EXPECT_EQ(Outcome(m->WireIDForPeer("q", "system", 500)), R"(peer "q" does not expose namespace "system")");
  EXPECT_EQ(Outcome(m->ResolveForPeer("q", 500)), R"(peer "q": wire id 0x1f4 is not registered)");
  EXPECT_EQ(m->IsQuillnestPeer("q"), (QuillnestPeerInfo{"1.3", false, true}));
  EXPECT_EQ(m->IsQuillnestPeer("nobody"), (QuillnestPeerInfo{"", false, false}));

  // Without a local version no peer shares "system".
  auto bare = NewManager("");
  ASSERT_TRUE(bare->RegisterQuillnestPeer("p", "1.2"));
  EXPECT_FALSE(bare->IsQuillnestPeer("p").same_version);
  EXPECT_FALSE(bare->WireIDForPeer("p", "system", 500));
}

TEST(PeerTest, ArgumentAndLookupFailures) {
  auto m = NewManager();
  // Version "9" differs from the local "1.2" on purpose: a same-version peer would fall back to
  // "system", and the "service not exposed" case would not fail.
  ASSERT_TRUE(m->RegisterQuillnestPeer("other", "9"));
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The calls run while this table is being built, so "other" must be registered before it. The
  // loop below only compares texts.
  const std::vector<Case> cases = {
      {"register without id", Outcome(m->RegisterQuillnestPeer("", "1")), "peerID cannot be empty"},
      {"register without version", Outcome(m->RegisterQuillnestPeer("p", "")), "version cannot be empty"},
      {"declare without id", Outcome(m->RegisterPeer("", {})), "peerID cannot be empty"},
      {"builtin local id", Outcome(m->WireIDForPeer("other", "x", 5)),
       "local schemaId 5 is reserved for builtin scalars, use id >= 128"},
      {"unknown peer", Outcome(m->WireIDForPeer("nobody", "x", 500)), R"(unknown peer "nobody")"},
      {"reserved wire id", Outcome(m->ResolveForPeer("other", 127)), "wire id 127 is in the reserved builtin range"},
      {"resolve for unknown peer", Outcome(m->ResolveForPeer("nobody", 500)), R"(unknown peer "nobody")"},
      {"service not exposed", Outcome(m->WireIDWithServiceName("other", "svc", 500)),
       R"(peer "other" does not expose service "svc")"},
      {"bind without peer", Outcome(m->BindServiceNamespace("", "s", "n")), "peerID cannot be empty"},
      {"bind without service", Outcome(m->BindServiceNamespace("p", "", "n")), "service name cannot be empty"},
      {"bind without namespace", Outcome(m->BindServiceNamespace("p", "s", "")), "protocol namespace cannot be empty"},
      {"bind for unknown peer", Outcome(m->BindServiceNamespace("nobody", "s", "n")), R"(unknown peer "nobody")"},
      {"import without id", Outcome(m->ImportPeerSurface("", {})), "peerID cannot be empty"},
      {"import for unknown peer", Outcome(m->ImportPeerSurface("nobody", {})), R"(unknown peer "nobody")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A service bound to a namespace the peer has not bound yet.
  ASSERT_TRUE(m->BindServiceNamespace("other", "svc", "shop"));
  EXPECT_EQ(Outcome(m->WireIDWithServiceName("other", "svc", 500)),
            R"(peer "other" does not expose protocol namespace "shop")");
  EXPECT_EQ(Outcome(m->ResolveWithServiceName("other", "svc", 500)),
            R"(peer "other" does not expose protocol namespace "shop")");
}

TEST(PeerTest, DeclaredNamespaces) {
  auto m = NewManager();
  using NS = std::vector<PeerNamespace>;
  struct Case {
    std::string name;
    NS namespaces;
    std::string error;
  };
  // The order matters: every case but the last must fail, and the last one installs the binding
  // that the checks after the loop read.
  const std::vector<Case> cases = {
      {"empty namespace", {{"", 0x200000, {}}}, R"(peer "p": namespace cannot be empty)"},
      {"system", {{"system", 0, {}}}, R"(peer "p": namespace "system" is reserved)"},
      {"user", {{"user", 0x200000, {}}}, R"(peer "p": namespace "user" is reserved)"},
      {"unaligned", {{"a", 0x200001, {}}}, R"(peer "p" namespace "a" offset 0x200001 is not aligned to 0x200000)"},
      {"twice", {{"a", 0x200000, {}}, {"a", 0x400000, {}}}, R"(peer "p": duplicate namespace "a")"},
      {"bad local id", {{"a", 0x200000, {{"x", 0}}}}, R"(peer "p" namespace "a" schema "x": schema id 0 is reserved)"},
      {"colliding wire ids",
       {{"a", 0x200000, {{"x", 128}}}, {"b", 0x200000, {{"y", 128}}}},
       R"(peer "p" namespace "b": wire id 0x200080 already used)"},
      {"shared offset, distinct ids", {{"a", 0x200000, {{"x", 128}}}, {"b", 0x200000, {{"y", 129}}}}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(m->RegisterPeer("p", c.namespaces)), c.error) << c.name;
  // The last, good declaration is installed.
  EXPECT_EQ(*m->ResolveForPeer("p", 0x200081), (ResolvedID{"b", 129}));
  EXPECT_EQ(*m->WireIDForPeer("p", "a", 128), 0x200080u);
  EXPECT_EQ(m->LookupPeerLocal("p", "b", "y"), 129u);
  // The name "x" is recorded under "a" only; names are looked up per namespace even when the block
  // is shared.
  EXPECT_EQ(m->LookupPeerLocal("p", "b", "x"), 0u);
  EXPECT_EQ(m->IsQuillnestPeer("p"), (QuillnestPeerInfo{"", false, true}));
  // An unrecorded id in a bound block resolves into it; outside every block not.
  EXPECT_EQ(m->ResolveForPeer("p", 0x200100)->local_id, 0x100u);
  EXPECT_EQ(Outcome(m->ResolveForPeer("p", 0x400100)), R"(peer "p": wire id 0x400100 is not registered)");
  // A failing declaration leaves the earlier binding in place.
  EXPECT_FALSE(m->RegisterPeer("p", {{"c", 3, {}}}));
  EXPECT_EQ(m->LookupPeerLocal("p", "b", "y"), 129u);
  m->UnregisterPeer("p");
  // The second call finds nothing to erase and must do no harm.
  m->UnregisterPeer("p");
  EXPECT_EQ(Outcome(m->ResolveForPeer("p", 0x200081)), R"(unknown peer "p")");
}

TEST(PeerTest, ImportedSurfaceOfAnotherVersion) {
  auto m = NewManager();
  // With another version "system" has no offset yet, so the import has to allocate one for it as
  // well as for "app.shop".
  ASSERT_TRUE(m->RegisterQuillnestPeer("q", "1.3"));
  const std::vector<ExportedService> surface = {Service("workspace", "system", {{"Ping", 500}}),
                                                Service("shop", "app.shop", {{"Order", 128}})};
  ASSERT_TRUE(m->ImportPeerSurface("q", surface));
  // Both namespaces got blocks of their own in the peer's space.
  const std::uint64_t system_wire = *m->WireIDForPeer("q", "system", 500);
  const std::uint64_t shop_wire = *m->WireIDForPeer("q", "app.shop", 128);
  // Subtracting the local id gives each block's offset. Taking the smaller and the larger checks
  // that the two lowest external blocks are used without fixing which namespace gets which.
  EXPECT_EQ(std::min(system_wire - 500, shop_wire - 128), 0x400000u);
  EXPECT_EQ(std::max(system_wire - 500, shop_wire - 128), 0x600000u);
  EXPECT_EQ(*m->WireIDWithServiceName("q", "shop", 128), shop_wire);
  EXPECT_EQ(*m->ResolveWithServiceName("q", "workspace", system_wire), (ResolvedID{"system", 500}));
  // Wire id 200, or 0xc8, lies below the block of "system", so the subtraction wraps and the range
  // check rejects it.
  EXPECT_EQ(Outcome(m->ResolveWithServiceName("q", "workspace", 200)),
            fmt::format(R"(wire id 0xc8 does not belong to namespace "system" (offset 0x{:x}))", system_wire - 500));
  EXPECT_EQ(m->LookupPeerLocal("q", "app.shop", "Order"), 128u);
  // The same surface again collides with itself.
  EXPECT_EQ(Outcome(m->ImportPeerSurface("q", surface)),
            fmt::format(R"(peer "q" namespace "app.shop": wire id 0x{:x} already used)", shop_wire));
  // A new handshake drops everything imported.
  ASSERT_TRUE(m->RegisterQuillnestPeer("q", "1.3"));
  EXPECT_EQ(m->LookupPeerLocal("q", "app.shop", "Order"), 0u);
  EXPECT_FALSE(m->WireIDWithServiceName("q", "shop", 128));
}

TEST(PeerTest, ImportChecksBeforeChangingAnything) {
  auto m = NewManager();
  ASSERT_TRUE(m->RegisterQuillnestPeer("p", "1.2"));
  struct Case {
    std::string name;
    std::vector<ExportedService> services;
    std::string error;
  };
  // Each case puts a good service before the bad one. If the import wrote as it went, schema A of
  // "app.a" would be found after the failure.
  const std::vector<Case> cases = {
      {"no service name",
       {Service("a", "app.a", {{"A", 128}}), Service("", "x", {})},
       R"(peer "p": service name cannot be empty)"},
      {"no namespace",
       {Service("a", "app.a", {{"A", 128}}), Service("b", "", {})},
       R"(peer "p" service "b": protocol namespace cannot be empty)"},
      {"bad local id",
       {Service("a", "app.a", {{"A", 128}}), Service("b", "app.b", {{"B", 0x200000}})},
       R"(peer "p" service "b" schema "B": local schemaId 2097152 exceeds local id mask 0x1fffff)"},
  };
  // One peer serves all the cases, so a trace left by any of them would also show in the next. The
  // id 0x200000 in the last case is one above the largest local id, 0x1fffff.
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(m->ImportPeerSurface("p", c.services)), c.error) << c.name;
    EXPECT_EQ(m->LookupPeerLocal("p", "app.a", "A"), 0u) << c.name;
  }
  // A same-version peer keeps "system" at 0 for imported system services.
  ASSERT_TRUE(m->ImportPeerSurface("p", {Service("ws", "system", {{"Ping", 500}})}));
  // The handshake had already placed "system" at offset 0, and the import reuses that offset
  // instead of allocating a block, so 500 stays 500 on the wire.
  EXPECT_EQ(*m->WireIDWithServiceName("p", "ws", 500), 500u);
  EXPECT_EQ(m->LookupPeerLocal("p", "system", "Ping"), 500u);
}

TEST(PeerTest, ExposedServices) {
  auto m = NewManager();
  // Without this registration the "app.shop" case would fail as an unknown protocol namespace.
  ASSERT_TRUE(m->RegisterExternal("app.shop", {{"Order", 128}}));
  struct Case {
    std::string name;
    ExportedService service;
    std::vector<std::string> peers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no name", Service("", "system", {}), {}, "service name cannot be empty"},
      {"no namespace", Service("s", "", {}), {}, "protocol namespace cannot be empty"},
      {"unbound namespace", Service("s", "nowhere", {}), {}, R"(unknown protocol namespace "nowhere")"},
      {"schema of another namespace",
       Service("s", "system", {{"Order", 128}}),
       {},
       R"(schema "Order" not found in protocol namespace "system")"},
      {"empty peer id", Service("s", "system", {{"Ping", 500}}), {"a", ""}, "peerID cannot be empty"},
      {"static schemas to all", Service("workspace", "system", {{"Ping", 1}}), {}, "ok"},
      {"dynamic schemas to one", Service("shop", "app.shop", {{"Order", 128}}), {"a"}, "ok"},
  };
  // The two good cases come last and leave the rules for "workspace" and "shop" that the checks
  // below use.
  for (const Case& c : cases) EXPECT_EQ(Outcome(m->ExposeService(c.service, c.peers)), c.error) << c.name;
  // In the "empty peer id" case "a" is accepted before the empty id fails. The rule is still being
  // built locally at that point, so "s" must not appear.
  EXPECT_FALSE(m->IsServiceExposedToPeer("a", "s")) << "a failed rule records nothing";
  EXPECT_TRUE(m->IsServiceExposedToPeer("anyone", "workspace"));
  EXPECT_TRUE(m->IsServiceExposedToPeer("a", "shop"));
  EXPECT_FALSE(m->IsServiceExposedToPeer("b", "shop"));
  // "workspace" is open to all peers, yet an empty peer id is no peer.
  EXPECT_FALSE(m->IsServiceExposedToPeer("", "workspace"));
  EXPECT_FALSE(m->IsServiceExposedToPeer("a", ""));

  auto names = [&](std::string_view peer) {
    std::vector<std::string> out;
    const auto exported = m->ExportForPeer(peer);
    for (const ExportedService& s : exported.value()) out.push_back(s.service_name);
    // Sorting keeps the expectations independent of the order in which rules are stored.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("a"), (std::vector<std::string>{"shop", "workspace"}));
  EXPECT_EQ(names("b"), (std::vector<std::string>{"workspace"}));
  EXPECT_EQ(Outcome(m->ExportForPeer("")), "peerID cannot be empty");
  // The ids given with the names are kept as given.
  EXPECT_EQ(m->ExportForPeer("b")->front().schemas.at("Ping"), 1u);
  // The surface travels as JSON with the field names as keys.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(m->ExportForPeer("b")->front()),
            R"({"ServiceName":"workspace","ProtocolNamespace":"system","Schemas":{"Ping":1}})");
}

// Handshakes of many peers, exposure changes and lookups at once: every
// lookup sees either no binding or a whole one, and every handshake lands.
TEST(PeerTest, HandshakesAndLookupsRunConcurrently) {
  auto m = NewManager();
  ASSERT_TRUE(m->RegisterExternal("app.shop", {{"Order", 128}}));
  constexpr int kPeers = 16;
  // Counts lookups that saw a schema but could not resolve its service. It is atomic because the
  // tasks of all peers add to it.
  std::atomic<int> torn{0};
  {
    // The checks after this block rely on the tasks being finished when the runner goes out of
    // scope.
    wendrel::concurrency::Runner runner({.name = "qn-peers"});
    for (int i = 0; i < kPeers; ++i) {
      const std::string peer = fmt::format("peer{}", i);
      // The import follows the handshake in the same task, because it fails for an unknown peer.
      runner.Go([&m, peer] {
        (void)m->RegisterQuillnestPeer(peer, "1.3");
        (void)m->ImportPeerSurface(peer, {Service("shop", "app.shop", {{"Order", 128}})});
      });
      // Every such task rewrites the one "shop" rule with its own peer, so which peer it admits at
      // a given moment is not fixed; the exposure calls are there for contention and their results
      // are ignored.
      runner.Go([&m, &torn, peer, i] {
        (void)m->ExposeService(Service("shop", "app.shop", {{"Order", 128}}), {peer});
        for (int k = 0; k < 200; ++k) {
          // The schema must be read before the service. Each peer's binding only grows here, so a
          // schema once seen implies that its service resolves. In the opposite order an import
          // landing between the two calls would look like a torn binding.
          const std::uint64_t local = m->LookupPeerLocal(peer, "app.shop", "Order");
          auto wire = m->WireIDWithServiceName(peer, "shop", 128);
          if (local != 0 && !wire) ++torn;  // schemas recorded without their service
          (void)m->IsServiceExposedToPeer(peer, "shop");
          (void)m->ExportForPeer(fmt::format("peer{}", (i + k) % kPeers));
        }
      });
    }
  }
  EXPECT_EQ(torn.load(), 0);
  for (int i = 0; i < kPeers; ++i) {
    const std::string peer = fmt::format("peer{}", i);
    // Each peer has a wire-id space of its own, so all of them get the same first block and the
    // same id, 0x400080.
    EXPECT_EQ(*m->WireIDWithServiceName(peer, "shop", 128), 0x400000u + 128) << peer;
  }
}

}  // namespace
}  // namespace quillnest::protocol
