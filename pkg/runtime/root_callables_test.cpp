// The root actor's runtime callables over a booted container with the
// topology provider attached: topology sync and history, inspection,
// service listing and build information.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/domain/gen/inspect.h"
#include "pkg/domain/gen/observation.h"
#include "pkg/runtime/root.h"
#include "pkg/runtime/topology/app_source.h"
#include "pkg/runtime/topology/publish.h"
#include "pkg/runtime/topology/readers.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/sync.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::runtime {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wapp = wendrel::app;
using wendrel::app::testing::Running;

// An actor of a chosen type; an "agent" offers two inspector pages, after
// `hold` is set when one is given.
class TypedActor final : public wa::Base {
 public:
  TypedActor(std::string type, std::optional<wendrel::concurrency::Signal> hold)
      : type_(std::move(type)), hold_(std::move(hold)) {}
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (type_ != "agent") return {};
    return ctx->Register("inspect_pages",
                         [hold = hold_](const wa::PureContextPtr&) -> zb::Result<domain::InspectPagesResp> {
                           // The signal is held as a copy, and copies share one state, so a Notify
                           // in the test body reaches this handler. The wait is bounded and its
                           // result dropped: a hold that is not released in time still ends in the
                           // two pages.
                           if (hold) (void)hold->WaitFor(wendrel::app::testing::kSafety);
                           return domain::InspectPagesResp{
                               .Items = {{.ID = "prompt-context", .Label = "Prompt Context", .Icon = "FileText"},
                                         {.ID = "turn-history", .Label = "Turn History"}}};
                         });
  }
  std::string Type() const override { return type_; }

 private:
  const std::string type_;
  const std::optional<wendrel::concurrency::Signal> hold_;
};

wa::Props Typed(std::string type, std::optional<wendrel::concurrency::Signal> hold = std::nullopt) {
  // The factory owns its captures and builds a new actor on each call, so the Props may outlive
  // the arguments given here.
  return wa::Props([type = std::move(type), hold] { return std::make_shared<TypedActor>(type, hold); });
}

// Boots a root with two plain children, so each test starts from a tree of three actors; the
// counts further down build on that. A new fixture object is made for each test, so epochs and
// provider start afresh.
class RootCallablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the registry files of tests running side by side
    // apart.
    dir_ = fs::temp_directory_path() / ("qn-rootcalls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left under the same name would hand its stored ids to this boot, so it goes first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto registry = LoadRegistry((dir_ / "registry.json").string());
    ASSERT_TRUE(registry) << registry.error().Text();
    // A slot that breaks a cycle: the root's callback needs the container, and the container is
    // made from the root. The callback dereferences it unchecked, so it must be filled after New
    // and before the run starts.
    auto host = std::make_shared<wapp::App*>(nullptr);
    std::vector<actorset::ChildSpec> children = {
        {.Name = "workspace", .Factory = [] { return std::make_shared<TypedActor>("workspace", std::nullopt); }},
        {.Name = "toast", .Factory = [] { return std::make_shared<TypedActor>("toast", std::nullopt); }}};
    auto root = std::make_shared<RootActor>(
        children, std::move(*registry),
        [host](std::vector<std::string> order, std::map<std::string, std::string> ids) {
          (*host)->SetChildStartOrder(std::move(order), std::move(ids));
        },
        topology_);
    // Hooked up before anything runs, so that no epoch of the boot is missed. The lock is needed
    // because epochs can be reported from a task other than the one running the test.
    topology_->OnEpochChange([this](std::int32_t epoch, const domain::GraphPatch&) {
      std::lock_guard lk(mu_);
      epochs_.push_back(epoch);
    });
    auto made = wapp::New({wapp::WithNamespace("qn"), wapp::WithRootActor([root] { return root; }),
                           topology::ResourceOption(topology_), wendrel::app::testing::WithFakeGateway()});
    // A failed ASSERT leaves SetUp early and skips the test body, but TearDown still runs.
    ASSERT_TRUE(made) << made.error().Text();
    app_ = *made;
    *host = app_.get();
    // Attached before the run begins, because the root already works with the topology in its
    // OnStart.
    source_ = topology::AttachToApp(topology_, app_);
    run_ = std::make_unique<Running>(app_);
    ASSERT_TRUE(app_->GatewayServer()->Ready().WaitFor(wendrel::app::testing::kSafety));
    // The root's callables exist only once its OnStart has run, so a test that called earlier
    // could find none.
    ASSERT_TRUE(app_->WaitForAllCellsStart(wendrel::app::testing::kSafety));
  }
  void TearDown() override {
    // The run is null when SetUp ended early. Otherwise the container is stopped and released
    // before its folder is deleted, so that running actors do not lose their files.
    if (run_) (void)run_->Stop();
    run_.reset();
    app_.reset();
    fs::remove_all(dir_);
  }

  // Calls the root and returns its answer as a T.
  template <class T>
  T Call(std::string_view call_id, const zs::Any& payload) {
    // googletest's fatal assertions work only in functions returning void, so failures here are
    // recorded without ending the test and a default T is returned; the caller's own checks then
    // run on empty values.
    wa::CallPtr call = app_->InvokeAsCaller(nullptr, app_->Self(), call_id, payload);
    EXPECT_TRUE(call);
    if (!call) return T{};
    zb::Result<zs::Any> v = call->Final(wendrel::concurrency::Background());
    EXPECT_TRUE(v) << call_id << ": " << (v ? "" : v.error().Text());
    // Covers an error as well as an answer of another type, for which Get gives null; the failure
    // message then names the type that did arrive.
    if (!v || v->Get<T>() == nullptr) {
      ADD_FAILURE() << call_id << " answered " << (v ? v->TypeName() : "an error");
      return T{};
    }
    return *v->Get<T>();
  }

  std::vector<std::int32_t> Epochs() {
    // Returns a copy made under the lock, so the caller can read it while further epochs arrive.
    std::lock_guard lk(mu_);
    return epochs_;
  }

  fs::path dir_;
  std::shared_ptr<topology::Provider> topology_ = std::make_shared<topology::Provider>();
  std::shared_ptr<wapp::App> app_;
  std::shared_ptr<topology::AppSource> source_;
  std::unique_ptr<Running> run_;
  std::mutex mu_;
  std::vector<std::int32_t> epochs_;
};

TEST_F(RootCallablesTest, SyncFromNothingGivesTheWholeGraph) {
  auto resp = Call<domain::TopologySyncResp>(kCallGraphSync, domain::TopologySyncReq{.ClientEpoch = 0});
  ASSERT_GE(resp.CurrentEpoch, 1);
  ASSERT_TRUE(resp.Snapshot);
  const std::string root_id = app_->Self()->ID().String();
  std::map<std::string, domain::UnifiedGraphNode> by_id;
  for (const auto& n : resp.Snapshot->Nodes) by_id[n.ID] = n;
  ASSERT_TRUE(by_id.contains(root_id));
  // Safe to index only after the check above: operator[] on a missing id would insert an empty
  // node instead of failing.
  const domain::UnifiedGraphNode& root = by_id[root_id];
  EXPECT_EQ(root.Kind, "runtime");
  EXPECT_EQ(root.Status, "running");
  // The root's own "runtime." callables are its interfaces.
  std::vector<std::string> names;
  for (const auto& i : root.Interfaces) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"runtime.build_info", "runtime.list_services"}));
  int children = 0;
  // && binds tighter than +=, so each edge adds 1 or 0. Workspace and toast hang from the root,
  // which gives 2.
  for (const auto& e : resp.Snapshot->Edges) children += e.Kind == "child" && e.From == root_id;
  EXPECT_EQ(children, 2);
  // A client at epoch 0 lacks every patch so far: at CurrentEpoch 3 the answer must carry 3
  // patches besides the snapshot.
  EXPECT_EQ(resp.Patches.size(), static_cast<std::size_t>(resp.CurrentEpoch));
}

TEST_F(RootCallablesTest, NewActorAdvancesTheEpochWithItsPatch) {
  const std::int32_t before = topology_->CurrentEpoch();
  // With 0 here the sync below would count as one from nothing and bring a snapshot, which this
  // test rules out.
  ASSERT_GE(before, 1);
  auto spawned = app_->Spawn(Typed("project"), "proj");
  ASSERT_TRUE(spawned) << spawned.error().Text();
  const std::string id = (*spawned)->ID().String();
  // The spawn's change signal rebuilt the graph on the spawning task.
  auto resp = Call<domain::TopologySyncResp>(kCallGraphSync, domain::TopologySyncReq{.ClientEpoch = before});
  ASSERT_GT(resp.CurrentEpoch, before);
  EXPECT_FALSE(resp.Snapshot);
  bool added = false;
  // All returned patches are searched, so the test also holds when one spawn moves the epoch by
  // more than one step.
  for (const auto& p : resp.Patches) {
    for (const auto& n : p.AddedNodes) added = added || n.ID == id;
  }
  EXPECT_TRUE(added);
  std::vector<std::int32_t> seen = Epochs();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), resp.CurrentEpoch);
  auto history = Call<domain::TopologyHistoryResp>(kCallGraphHistory, zs::Any());
  ASSERT_FALSE(history.Entries.empty());
  // The newest epoch stands last in the history.
  EXPECT_EQ(history.Entries.back().Epoch, resp.CurrentEpoch);
}

TEST_F(RootCallablesTest, InspectDocuments) {
  const std::string root_id = app_->Self()->ID().String();
  auto doc = Call<domain::InspectDocument>(kCallInspectDocument,
                                           domain::InspectDocumentReq{.Kind = "actor_node", .ID = root_id});
  EXPECT_EQ(doc.Title, "runtime");
  EXPECT_EQ(doc.Subtitle, root_id);
  ASSERT_TRUE(doc.Status);
  EXPECT_EQ(doc.Status->Label, "running");
  ASSERT_FALSE(doc.Sections.empty());
  std::vector<std::string> basic;
  for (const auto& r : doc.Sections[0].Rows) basic.push_back(r.Label);
  EXPECT_EQ(basic, (std::vector<std::string>{"Name", "Title", "Kind", "ID"}));
  EXPECT_TRUE(doc.Actions.empty());

  auto agent = app_->Spawn(Typed("agent"), "helper");
  ASSERT_TRUE(agent);
  auto agent_doc = Call<domain::InspectDocument>(
      kCallInspectDocument, domain::InspectDocumentReq{.Kind = "actor_node", .ID = (*agent)->ID().String()});
  EXPECT_EQ(agent_doc.Title, "agent");
  // The root above has no action; an agent has exactly one, whose target carries the agent's id as
  // "actorId".
  ASSERT_EQ(agent_doc.Actions.size(), 1u);
  EXPECT_EQ(agent_doc.Actions[0].ID, "edit-agent");
  EXPECT_EQ(agent_doc.Actions[0].Target->Params.at("actorId"), (*agent)->ID().String());
  // The pages are the agent's own answer to "inspect_pages", in the order it gave them.
  ASSERT_EQ(agent_doc.Pages.size(), 2u);
  EXPECT_EQ(agent_doc.Pages[0].ID, "prompt-context");

  std::string upper = root_id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto external = Call<domain::InspectDocument>(kCallInspectDocument,
                                                domain::InspectDocumentReq{.Kind = "actor_node", .ID = upper});
  // Ids are matched case-sensitively, so "ab12" asked for as "AB12" is no known node. An id
  // without letters is unchanged by the loop and still names the root, hence the two expected
  // values.
  EXPECT_EQ(external.Subtitle, upper == root_id ? root_id : "external node");

  auto other =
      Call<domain::InspectDocument>(kCallInspectDocument, domain::InspectDocumentReq{.Kind = "card", .ID = "42"});
  // A kind without an inspector is not an error: Call would have failed on one. The title is put
  // together from the request, "42" and "card" giving "42 (card)".
  EXPECT_EQ(other.Title, "42 (card)");
  EXPECT_EQ(other.Summary, "Inspector not yet implemented for kind \"card\"");
  EXPECT_TRUE(other.Sections.empty());
}

// An agent that does not answer within two seconds: the document comes
// without pages and is otherwise complete.
TEST_F(RootCallablesTest, SlowAgentGivesNoPages) {
  wendrel::concurrency::Signal hold;
  auto agent = app_->Spawn(Typed("agent", hold), "slow");
  ASSERT_TRUE(agent);
  // Without the two-second limit the call would wait for the held agent
  // and come back with its pages.
  auto doc = Call<domain::InspectDocument>(
      kCallInspectDocument, domain::InspectDocumentReq{.Kind = "actor_node", .ID = (*agent)->ID().String()});
  // Released only after the document is in hand, so the pages cannot have arrived in time; it also
  // lets the agent's handler end before the container is stopped.
  hold.Notify();
  EXPECT_TRUE(doc.Pages.empty());
  EXPECT_EQ(doc.Actions.size(), 1u);
  EXPECT_FALSE(doc.Sections.empty());
}

TEST_F(RootCallablesTest, ListServicesAndBuildInfo) {
  auto services = Call<domain::RuntimeListServicesResp>(kCallListServices, domain::RuntimeListServicesReq{});
  std::vector<std::string> names;
  for (const auto& s : services.Items) {
    names.push_back(s.Name);
    EXPECT_EQ(s.ActorID, app_->Self()->ID().String());
    EXPECT_EQ(s.ActorType, "runtime");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"inspect", "observation", "unified_graph"}));
  auto info = Call<domain::RuntimeBuildInfoResp>(kCallBuildInfo, domain::RuntimeBuildInfoReq{});
  EXPECT_FALSE(info.Version.empty());
  EXPECT_FALSE(info.PublicVersion.empty());
  EXPECT_FALSE(info.Channel.empty());
}

// Actors find the provider as a resource; the diagnostic route reads its
// actor list.
TEST_F(RootCallablesTest, ProviderIsPublished) {
  std::shared_ptr<topology::TopologyProvider> found = topology::PublishedProvider(*app_->Resources());
  // The cast brings both sides to the same base class, so that the addresses compare as one
  // object.
  ASSERT_EQ(found.get(), static_cast<topology::TopologyProvider*>(topology_.get()));
  std::optional<zs::Any> listed = topology::DebugSnapshot(topology_)();
  ASSERT_TRUE(listed);
  ASSERT_NE(listed->Get<std::vector<topology::ActorNode>>(), nullptr);
  // The root, workspace and toast.
  EXPECT_EQ(listed->Get<std::vector<topology::ActorNode>>()->size(), 3u);
  auto gone = std::make_shared<topology::Provider>();
  auto route = topology::DebugSnapshot(gone);
  // Drops the last owner outside the route. The route must then answer with nothing, so it may not
  // keep the provider alive itself.
  gone.reset();
  EXPECT_FALSE(route());
}

// Every agent is watched while it lives; the tree's change signal after
// its removal closes the watch.
TEST_F(RootCallablesTest, AgentSubscriptionsFollowTheActors) {
  // None of the three booted actors is an agent, so nothing is watched yet.
  EXPECT_EQ(source_->SubscriptionCount(), 0u);
  auto agent = app_->Spawn(Typed("agent"), "watched");
  ASSERT_TRUE(agent);
  // Read without waiting: the change signal is handled before Spawn returns. The same holds for
  // the removal below.
  EXPECT_EQ(source_->SubscriptionCount(), 1u);
  EXPECT_EQ(topology_->Snapshot().size(), 4u);
  ASSERT_TRUE(app_->DestroyGatewaySession(*agent));
  EXPECT_EQ(source_->SubscriptionCount(), 0u);
  EXPECT_EQ(topology_->Snapshot().size(), 3u);
}

// The topology watches an agent only for what its graph reads, so that the
// agent never snapshots its session for it.
TEST_F(RootCallablesTest, AgentsAreWatchedOnlyForWhatTheGraphReads) {
  auto agent = app_->Spawn(Typed("agent"), "watched");
  ASSERT_TRUE(agent);
  ASSERT_EQ(source_->SubscriptionCount(), 1u);
  std::optional<wendrel::projection::StoreImpl::Observation> seen = app_->Projections()->Observe((*agent)->ID());
  ASSERT_TRUE(seen);
  // An interest in everything would cover "session" too, so both the flag and the exact component
  // list are checked.
  EXPECT_FALSE(seen->interest.all);
  EXPECT_EQ(seen->interest.components,
            (std::vector<std::string>{"displayName", "title", "turnPauseKind", "turnState"}));
  EXPECT_FALSE(seen->interest.Covers("session"));
}

// A watcher still handling an update when its source is closed: the close
// returns only once that watcher has ended.
TEST_F(RootCallablesTest, ClosingASourceWaitsForItsWatchers) {
  auto agent = app_->Spawn(Typed("agent"), "watched");
  ASSERT_TRUE(agent);
  auto gate = std::make_shared<wendrel::concurrency::testing::Gate>();
  gate->Close();
  // A second source over the same container, so that the closed gate blocks only its watcher
  // callback and not the fixture's own source.
  auto source = std::make_shared<topology::AppSource>(app_, [gate] { gate->Pass(); });
  (void)source->BuildGraph({{.ID = (*agent)->ID().String(), .Kind = std::string(topology::kTypeAgent)}}, {});
  ASSERT_GE(source->SubscriptionCount(), 1u);
  app_->Projections()->Publish((*agent)->ID(), wendrel::projection::Snapshot{.ActorID = (*agent)->ID(), .Version = 1});
  // The watcher must be inside its callback before the close begins; otherwise the close could
  // find nothing in progress and return at once.
  ASSERT_TRUE(gate->AwaitEntered(1));

  wendrel::concurrency::Signal closed;
  // Close blocks until the gate opens, and this thread opens it, so calling it here directly would
  // deadlock.
  wendrel::concurrency::Go([source, closed] {
    source->Close();
    closed.Notify();
  });
  // The short wait cannot fail by bad timing: a close that waits properly cannot return before the
  // gate opens, however slow the machine is.
  EXPECT_FALSE(closed.WaitFor(std::chrono::milliseconds(100))) << "the close did not wait for the watcher";
  gate->Open();
  EXPECT_TRUE(closed.WaitFor(wendrel::app::testing::kSafety));
  EXPECT_EQ(source->SubscriptionCount(), 0u);
}

TEST_F(RootCallablesTest, StoppingTheRootClosesTheSubscriptions) {
  auto agent = app_->Spawn(Typed("agent"), "watched");
  ASSERT_TRUE(agent);
  // Makes sure there is a watch to close, so that the zero after the stop means something.
  ASSERT_EQ(source_->SubscriptionCount(), 1u);
  (void)run_->Stop();
  // The container object is still held here, only its run has ended, so the count drops through
  // the stop itself and not through destruction. TearDown stops the run a second time.
  EXPECT_EQ(source_->SubscriptionCount(), 0u);
}

}  // namespace
}  // namespace quillnest::runtime
