#include "wendrel/app/manifest.h"

#include <algorithm>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/projection/component_source.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors

struct Receipt {
  std::string Item;
  Greeting To;
};
ZARVO_RECORD(Receipt, "apptest", ZARVO_FIELD(Item, "Item", R"(json:"item")"), ZARVO_FIELD(To, "To", R"(json:"to")"));

// An actor with one callable of each shape the manifest tells apart, an
// internal event whose payload a public callable also returns, a script
// callable, and a list and a record component.
class Kiosk final : public actor::Base, public projection::ComponentSource {
 public:
  // `extra`: one more callable, "kiosk.extra", so that the actor has another
  // shape than its siblings of the same type.
  explicit Kiosk(bool extra = false) : extra_(extra) {}

  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    const actor::RegisterOption pub = actor::WithVisibility(actor::kVisibilityPublic);
    if (extra_) MustRegister(ctx, "kiosk.extra", [](actor::PureContextPtr) { return zb::Status(); }, {pub});
    MustRegister(ctx, "kiosk.feed", [](actor::PureContextPtr, Greeting, actor::EmitterPtr) { return zb::Status(); },
                 {pub, actor::Streaming<Greeting>()});
    MustRegister(ctx, "kiosk.ping", [](actor::PureContextPtr) { return zb::Status(); }, {pub});
    MustRegister(ctx, "kiosk.now", [](actor::PureContextPtr) -> zb::Result<zb::Time> { return zb::Time(); }, {pub});
    MustRegister(ctx, "kiosk.receipt", [](actor::PureContextPtr) -> zb::Result<Receipt> { return Receipt{}; }, {pub});
    MustRegister(ctx, "kiosk.back", [](actor::PureContextPtr, Receipt r) { return r; },
                 {pub, actor::WithParams({{"item", "what was sold"}})});
    MustRegister(ctx, "kiosk.inside", [](actor::PureContextPtr) { return Greeting{}; });
    if (zb::Status st = ctx->RegisterScript("kiosk.script", "return 1", actor::kStateless, {pub}); !st) return st;
    return ctx->RegisterEventKind("sold", Receipt{}, {actor::WithVisibility(actor::kVisibilityInternal)});
  }
  std::string Type() const override { return "kiosk"; }
  std::vector<projection::DeclaredComponent> Components() override {
    return {projection::DeclareValue("Tags", actor::kVisibilityPublic, &tags_),
            projection::DeclareValue("Last", actor::kVisibilityAdmin, &last_)};
  }
  void ReadComponents(const std::function<void()>& read) override { read(); }

 private:
  const bool extra_;
  std::vector<std::string> tags_;
  Greeting last_;
};

actor::Props KioskProps(bool extra = false) {
  return actor::Props([extra] { return std::make_shared<Kiosk>(extra); });
}

std::vector<zs::ManifestCallable> Callables(const schema::WendrelManifest& m, std::string_view ns,
                                            std::string_view name) {
  std::vector<zs::ManifestCallable> out;
  for (const zs::ManifestCallable& c : m.Manifest.callables) {
    if (c.ns == ns && c.name == name) out.push_back(c);
  }
  return out;
}

const zs::ManifestCallable& One(const schema::WendrelManifest& m, std::string_view ns, std::string_view name) {
  static const zs::ManifestCallable kNone;
  std::vector<zs::ManifestCallable> found = Callables(m, ns, name);
  EXPECT_EQ(found.size(), 1u) << ns << "." << name;
  static thread_local zs::ManifestCallable kept;
  kept = found.empty() ? kNone : found.front();
  return kept;
}

std::vector<std::string> SchemaRows(const schema::WendrelManifest& m, std::string_view ns) {
  std::vector<std::string> out;
  for (const zs::ManifestSchema& s : m.Manifest.schemas) {
    if (s.ns == ns) out.push_back(fmt::format("{} {} {}", s.name, s.schema_id, s.visibility));
  }
  return out;
}

TEST(ManifestTest, TheContainersOwnCallables) {
  Booted b({});
  zb::Result<schema::WendrelManifest> m = b.app->ExportWendrelManifest();
  ASSERT_TRUE(m) << m.error().Text();
  const zs::ManifestCallable sub = One(*m, "wendrel.events", "subscribe_service");
  EXPECT_EQ(sub.mode, "streaming");
  EXPECT_EQ(sub.visibility, "public");
  EXPECT_EQ(sub.req_schema_id, 66u);
  EXPECT_EQ(sub.req.class_name, "eventSubscribeServiceReq");
  EXPECT_EQ(sub.chunk_schema_id, 1u);
  ASSERT_TRUE(sub.chunk);
  EXPECT_EQ(sub.chunk->kind, "scalar");
  EXPECT_EQ(sub.chunk->name, "any");
  EXPECT_EQ(sub.final_schema_id, 0u);
  EXPECT_EQ(sub.final.kind, "void");
  EXPECT_EQ(One(*m, "wendrel.events", "subscribe_instance").req_schema_id, 67u);
  const zs::ManifestCallable get = One(*m, "wendrel.projection", "get");
  EXPECT_EQ(get.req_schema_id, 68u);
  EXPECT_EQ(get.final.kind, "scalar");
  EXPECT_EQ(get.final.name, "any");
  EXPECT_EQ(get.final_schema_id, 0u);
  EXPECT_FALSE(get.chunk);
  EXPECT_EQ(One(*m, "wendrel.projection", "watch").req_schema_id, 69u);
  // The statistics: ids given in registration order, diagnostic.
  const zs::ManifestCallable stats = One(*m, "wendrel.events", "stats");
  EXPECT_EQ(stats.visibility, "diagnostic");
  EXPECT_EQ(stats.req_schema_id, 128u);
  EXPECT_EQ(stats.final_schema_id, 129u);
  const zs::ManifestCallable cell = One(*m, "wendrel.cell", "stats");
  EXPECT_EQ(cell.visibility, "diagnostic");
  EXPECT_EQ(cell.req_schema_id, 130u);
  EXPECT_THAT(SchemaRows(*m, "wendrel.cell"), ::testing::ElementsAre("cellStatsReq 130 diagnostic"));
}

TEST(ManifestTest, CallablesComponentsAndEventsOfActors) {
  // The set knows "Greeting" already: it keeps that id wherever it is met.
  const std::string known =
      R"({"schemas":[{"namespace":"qn","schemaId":4242,"name":"Greeting","visibility":"public",)"
      R"("object":{"kind":"struct","name":"Greeting","fields":[{"name":"name","type":{"kind":"scalar","name":"string"}}]}}],)"
      R"("callables":[]})";
  Booted b({WithManifestImport(known)});
  ASSERT_TRUE(b.app->Spawn(KioskProps(), "k1"));
  ASSERT_TRUE(b.app->Spawn(KioskProps(), "k2"));
  zb::Result<schema::WendrelManifest> m = b.app->ExportWendrelManifest();
  ASSERT_TRUE(m) << m.error().Text();

  // Two actors of one type: two identical entries of each callable; the
  // script callable is absent.
  const std::vector<zs::ManifestCallable> feeds = Callables(*m, "kiosk", "feed");
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_EQ(feeds[0], feeds[1]);
  EXPECT_TRUE(Callables(*m, "kiosk", "script").empty());

  const zs::ManifestCallable& feed = feeds[0];
  EXPECT_EQ(feed.actor_type, "kiosk");
  EXPECT_EQ(feed.mode, "streaming");
  EXPECT_EQ(feed.req_schema_id, 4242u);
  ASSERT_TRUE(feed.chunk);
  EXPECT_EQ(feed.chunk->kind, "struct");
  EXPECT_EQ(feed.chunk->name, "Greeting");
  EXPECT_EQ(feed.chunk_schema_id, 4242u);
  EXPECT_EQ(feed.final.kind, "void");

  const zs::ManifestCallable ping = Callables(*m, "kiosk", "ping").at(0);
  EXPECT_EQ(ping.req.kind, "void");
  EXPECT_EQ(ping.final.kind, "void");
  EXPECT_EQ(ping.final_schema_id, 0u);
  const zs::ManifestCallable now = Callables(*m, "kiosk", "now").at(0);
  EXPECT_EQ(now.final.kind, "scalar");
  EXPECT_EQ(now.final.name, "string");
  EXPECT_EQ(now.final_schema_id, 0u);

  // Receipt, met through an internal event and public callables of the
  // same namespace, is listed once and public; the record inside it is
  // collected too; the time value never is. The parameter description lands
  // on the request's field.
  const std::vector<std::string> rows = SchemaRows(*m, "kiosk");
  const std::uint64_t receipt_id = Callables(*m, "kiosk", "receipt").at(0).final_schema_id;
  EXPECT_GE(receipt_id, 128u);
  EXPECT_THAT(rows, ::testing::ElementsAre("Greeting 4242 public", fmt::format("Receipt {} public", receipt_id)));
  for (const zs::ManifestSchema& s : m->Manifest.schemas) {
    if (s.ns == "kiosk" && s.name == "Receipt") {
      ASSERT_EQ(s.object.fields.size(), 2u);
      EXPECT_EQ(s.object.fields[0].description, "what was sold");
    }
  }
  EXPECT_EQ(Callables(*m, "kiosk", "back").at(0).req_schema_id, receipt_id);

  std::vector<std::string> projections, events;
  for (const schema::ProjectionDecl& p : m->Projections) {
    projections.push_back(
        fmt::format("{} {} {} {} {} {}", p.ActorPath, p.Component, p.SchemaID, p.Type.kind, p.Mode, p.Visibility));
  }
  for (const schema::EventDecl& e : m->Events) {
    events.push_back(fmt::format("{} {} {} {} {}", e.ActorPath, e.Kind, e.SchemaID, e.Visibility, e.Loop));
  }
  EXPECT_THAT(projections,
              ::testing::ElementsAre("kiosk Tags 0 array full public", "kiosk Last 4242 struct full admin",
                                     "kiosk Tags 0 array full public", "kiosk Last 4242 struct full admin"));
  const std::string sold = fmt::format("kiosk sold {} internal owner", receipt_id);
  EXPECT_THAT(events, ::testing::ElementsAre(sold, sold));
}

// The actor types' manifest lists each shape of an actor type once, however
// many actors have it, and a sibling with another shape apart.
TEST(ManifestTest, TheActorTypesManifestListsEachShapeOnce) {
  Booted b({});
  for (const char* name : {"k1", "k2", "k3"}) ASSERT_TRUE(b.app->Spawn(KioskProps(), name));
  auto count = [](const schema::WendrelManifest& m) {
    auto projections = std::count_if(m.Projections.begin(), m.Projections.end(),
                                     [](const schema::ProjectionDecl& p) { return p.Namespace == "kiosk"; });
    auto events =
        std::count_if(m.Events.begin(), m.Events.end(), [](const schema::EventDecl& e) { return e.Kind == "sold"; });
    return fmt::format("feed={} extra={} projections={} events={}", Callables(m, "kiosk", "feed").size(),
                       Callables(m, "kiosk", "extra").size(), projections, events);
  };
  zb::Result<schema::WendrelManifest> every = b.app->ExportWendrelManifest();
  zb::Result<schema::WendrelManifest> shapes = b.app->ExportActorTypeManifest();
  ASSERT_TRUE(every && shapes);
  EXPECT_EQ(count(*every), "feed=3 extra=0 projections=6 events=3");
  EXPECT_EQ(count(*shapes), "feed=1 extra=0 projections=2 events=1");
  // The same record types either way.
  EXPECT_EQ(SchemaRows(*shapes, "kiosk"), SchemaRows(*every, "kiosk"));
  const zs::ManifestCallable receipt = One(*shapes, "kiosk", "receipt");
  EXPECT_EQ(receipt, Callables(*every, "kiosk", "receipt").front());

  ASSERT_TRUE(b.app->Spawn(KioskProps(true), "k4"));
  shapes = b.app->ExportActorTypeManifest();
  ASSERT_TRUE(shapes);
  EXPECT_EQ(count(*shapes), "feed=2 extra=1 projections=4 events=2");
}

// An actor with no callable, component or event of its own.
class Blank final : public actor::Base {
 public:
  std::string Type() const override { return "blank"; }
};

// An actor that registers one more callable when asked, after its start.
class Grower final : public actor::Base {
 public:
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    MustRegister(ctx, "grower.grow", [](actor::ContextPtr c) -> zb::Status {
      return c->Register("grower.grown", [](actor::PureContextPtr) { return zb::Status(); },
                         {actor::WithVisibility(actor::kVisibilityPublic)});
    });
    domain_ = ctx->RegisterDomain("growers");
    MustRegister(ctx, "grower.announce", [this](actor::ContextPtr) { return domain_.Expose(); });
    return {};
  }
  std::string Type() const override { return "grower"; }

 private:
  actor::DomainHandle domain_;  // exposed when asked, after the start
};

// What one export read of a cell is taken again by the next only while the
// cell's handlers are unchanged: a callable registered since, a new cell and
// a destroyed one all show in the next export, as in one made afresh.
TEST(ManifestTest, TheActorTypesManifestFollowsEveryChangeOfTheCells) {
  Booted b({});
  actor::RefPtr g1 = *b.app->Spawn(actor::Props([] { return std::make_shared<Grower>(); }), "g1");
  ASSERT_TRUE(b.app->Spawn(actor::Props([] { return std::make_shared<Grower>(); }), "g2"));
  auto rows = [&] {
    zb::Result<schema::WendrelManifest> m = b.app->ExportActorTypeManifest();
    EXPECT_TRUE(m) << m.error().Text();
    return fmt::format("grow={} grown={} kiosk={}", Callables(*m, "grower", "grow").size(),
                       Callables(*m, "grower", "grown").size(), Callables(*m, "kiosk", "ping").size());
  };
  EXPECT_EQ(rows(), "grow=1 grown=0 kiosk=0");
  EXPECT_EQ(rows(), "grow=1 grown=0 kiosk=0");
  // g1 has another shape now; g2 keeps the first.
  zb::Result<actor::CallPtr> grow = g1->Invoke(concurrency::Background(), "grower.grow", {});
  ASSERT_TRUE(grow);
  (void)(*grow)->Final(concurrency::Background());  // a call without an answer ends at its end
  EXPECT_EQ(rows(), "grow=2 grown=1 kiosk=0");
  actor::RefPtr k = *b.app->Spawn(KioskProps(), "k1");
  EXPECT_EQ(rows(), "grow=2 grown=1 kiosk=1");
  ASSERT_TRUE(b.app->Tree()->Destroy(g1));
  ASSERT_TRUE(b.app->Tree()->Destroy(k));
  EXPECT_EQ(rows(), "grow=1 grown=0 kiosk=0");
}

// The generation names what an export covers: it stays put while nothing
// the actor types' manifest lists changes (calls that only run handlers
// included, and cells coming and going of a shape that stays listed), and
// moves on with a callable registered after the start, a cell of a new
// shape and the last cell of a shape destroyed, so that a reader keeping an
// export while it stays put never keeps a stale one.
TEST(ManifestTest, TheManifestGenerationMovesWithEveryChangeTheExportShows) {
  Booted b({});
  actor::RefPtr g1 = *b.app->Spawn(actor::Props([] { return std::make_shared<Grower>(); }), "g1");
  const std::uint64_t start = b.app->ActorTypeManifestGeneration();
  ASSERT_TRUE(b.app->ExportActorTypeManifest());
  EXPECT_EQ(b.app->ActorTypeManifestGeneration(), start) << "an export changes nothing";
  EXPECT_EQ(b.app->ActorTypeManifestGeneration(), start);

  std::uint64_t last = start;
  auto moved = [&] {
    const std::uint64_t now = b.app->ActorTypeManifestGeneration();
    const bool grew = now > last;
    last = now;
    return grew;
  };
  zb::Result<actor::CallPtr> grow = g1->Invoke(concurrency::Background(), "grower.grow", {});
  ASSERT_TRUE(grow);
  (void)(*grow)->Final(concurrency::Background());
  EXPECT_TRUE(moved()) << "a callable registered after the start";
  zb::Result<actor::CallPtr> announce = g1->Invoke(concurrency::Background(), "grower.announce", {});
  ASSERT_TRUE(announce);
  (void)(*announce)->Final(concurrency::Background());
  EXPECT_TRUE(moved()) << "a service exposed after the start";
  actor::RefPtr k = *b.app->Spawn(KioskProps(), "k1");
  EXPECT_TRUE(moved()) << "a new cell";
  EXPECT_FALSE(moved()) << "nothing since";
  actor::RefPtr k2 = *b.app->Spawn(KioskProps(), "k2");
  EXPECT_FALSE(moved()) << "a second cell of a listed shape";
  ASSERT_TRUE(b.app->Tree()->Destroy(k2));
  EXPECT_FALSE(moved()) << "one of two cells of a shape destroyed";
  ASSERT_TRUE(b.app->Tree()->Destroy(k));
  EXPECT_TRUE(moved()) << "a destroyed cell";

  // A cell that declares nothing adds nothing to the export, so one coming
  // and going (as a plan node does for every planned call) moves nothing.
  const zb::Result<schema::WendrelManifest> before = b.app->ExportActorTypeManifest();
  actor::RefPtr blank = *b.app->Spawn(actor::Props([] { return std::make_shared<Blank>(); }), "blank");
  EXPECT_FALSE(moved()) << "a cell that declares nothing";
  const zb::Result<schema::WendrelManifest> during = b.app->ExportActorTypeManifest();
  ASSERT_TRUE(before && during);
  EXPECT_EQ(*during, *before);
  ASSERT_TRUE(b.app->Tree()->Destroy(blank));
  EXPECT_FALSE(moved()) << "a cell that declares nothing destroyed";
}

// Short-lived children come and go for as long as the container runs (a
// plan node for every planned call), read by the generation while they
// live and gone before any export: what it keeps of them goes with them, so
// that nothing grows with the number of children made.
TEST(ManifestTest, TheGenerationKeepsNothingOfCellsGone) {
  Booted b({});
  auto impl = Impl(b.app);
  actor::RefPtr parent = *b.app->Spawn(actor::Props([] { return std::make_shared<Grower>(); }), "parent");
  (void)b.app->ActorTypeManifestGeneration();
  const std::size_t start = impl->TypeViews().Held();
  constexpr int kChildren = 5;
  for (int i = 0; i < kChildren; ++i) {
    zb::Result<actor::RefPtr> child =
        b.app->Tree()->Spawn(parent, actor::Props([] { return std::make_shared<Grower>(); }), fmt::format("c{}", i));
    ASSERT_TRUE(child) << child.error().Text();
    ASSERT_TRUE(b.app->WaitForAllCellsStart(kSafety));
    (void)b.app->ActorTypeManifestGeneration();
    EXPECT_EQ(impl->TypeViews().Held(), start + 1) << "the child, read while it lives";
    ASSERT_TRUE(b.app->Tree()->Destroy(*child));
    (void)b.app->ActorTypeManifestGeneration();
  }
  EXPECT_EQ(impl->TypeViews().Held(), start);
}

TEST(ManifestTest, AClientSeesOnlyWhatItMayCallOrWatch) {
  Booted b({});
  ASSERT_TRUE(b.app->Spawn(KioskProps(), "k1"));
  struct Case {
    std::string role;
    bool sees_stats;
    bool sees_admin_component;
  };
  for (const Case& c : {Case{"", false, false}, Case{"admin.ops", false, false}, Case{"admin", true, true}}) {
    zb::Result<schema::WendrelManifest> m = b.app->ExportWendrelManifest(c.role);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(Callables(*m, "wendrel.cell", "stats").size(), c.sees_stats ? 1u : 0u) << c.role;
    EXPECT_EQ(SchemaRows(*m, "wendrel.cell").size(), c.sees_stats ? 1u : 0u) << c.role;
    EXPECT_EQ(Callables(*m, "wendrel.projection", "get").size(), 1u) << c.role;
    // Internal callables never leave the process.
    EXPECT_TRUE(Callables(*m, "kiosk", "inside").empty()) << c.role;
    std::vector<std::string> components;
    for (const schema::ProjectionDecl& p : m->Projections) components.push_back(p.Component);
    const std::vector<std::string> want =
        c.sees_admin_component ? std::vector<std::string>{"Tags", "Last"} : std::vector<std::string>{"Tags"};
    EXPECT_EQ(components, want) << c.role;
    EXPECT_TRUE(m->Events.empty()) << c.role;  // the only event is internal
  }
  // The JSON clients read: the schema manifest's keys at the top level.
  zb::Result<std::string> json = WendrelManifestJSON(*b.app->ExportWendrelManifest(""));
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"schemas":[)"));
  EXPECT_THAT(*json,
              ::testing::HasSubstr(
                  R"("projections":[{"namespace":"kiosk","actorPath":"kiosk","component":"Tags","schemaId":0,)"));
}

}  // namespace
}  // namespace wendrel::app
