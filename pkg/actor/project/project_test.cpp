/*
 * Boots the project actor inside a test container and checks, through its calls and its files on
 * disk, how it starts, migrates, stores, spawns, refuses and stops. A Mount describes one boot,
 * and Harness turns it into a running tree: a scripted root spawns the project wrapped in
 * Recording, whose RecordingContext notes what the start registers. Calls come in from outside the
 * tree, and answers are read back as JSON. Container callbacks and the test share journals and
 * slots held by shared pointers. Files that a start should read must be written before the Harness
 * is constructed, since its constructor waits for that start. A second Harness over the same
 * folders acts as a restart.
 */
#include "pkg/actor/project/testing/card_hooks.h"
#include "pkg/actor/project/project.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/domain/gen/project_knowledge.h"
#include "pkg/actor/project/git/git_calls.h"
#include "pkg/actor/project/timers/plan_dispatch.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/review/review_changeset.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/project/timers/timer_calls.h"
#include "pkg/actor/project/timers/timer_fire.h"
#include "pkg/actor/project/workflows/workflow_templates.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/domain/gen/project_wiki_part2.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/handler_table.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/schema/manifest.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;
using wendrel::concurrency::testing::FakeClock;

// The id is fixed so that a test can work out the paths of the stored documents before any actor
// runs, and can look the actor up by it afterwards. It is given to the spawn through WithID, and
// DocPath builds file names from it.
constexpr std::string_view kProjectID = "0123456789abcdef0123456789abcdef";

// What the start registered, in order, and which registration it refuses.
struct Recorded {
  // Guards the steps and the start's status, which the container's threads write while the test
  // reads them. The refused id needs no lock: the harness sets it before the boot, and afterwards
  // it is just read.
  std::mutex mu;
  std::vector<std::string> steps;  // "event:<kind>", "call:<id>", "expose:<name>", "after:<id>"
  std::string refuse;              // a call id whose registration fails
  // Empty until OnStart has returned. A harness with a scripted refusal waits for this to be set,
  // because such a project does not reach the started state that the ordinary wait looks for.
  std::optional<zb::Status> start;

  void Add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  // Returns a copy, so the caller can go through it without the lock. A test that already holds
  // the mutex must read the vector directly, since the mutex is not recursive and taking it again
  // here would deadlock.
  std::vector<std::string> Steps() {
    std::lock_guard lk(mu);
    return steps;
  }
};

// Passes each call on to the real context after writing it down, so the project starts as it would
// without the wrapper. A recorded step means that the project asked for it, not that the container
// accepted it.
class RecordingContext final : public wa::ForwardingContext {
 public:
  RecordingContext(wa::ContextPtr inner, std::shared_ptr<Recorded> rec)
      : ForwardingContext(std::move(inner)), rec_(std::move(rec)) {}
  zb::Status Register(std::string_view call_id, wa::Handler handler, const wa::RegisterOptions& options) override {
    // The refusal comes before the recording, so the refused call leaves no step behind. The
    // refusal test counts on this when it expects the last step to be the row before the refused
    // one.
    if (call_id == rec_->refuse) return zb::Fail(zb::Error("refused"));
    rec_->Add(fmt::format("call:{}", call_id));
    return ForwardingContext::Register(call_id, std::move(handler), options);
  }
  zb::Status RegisterEventKind(std::string_view kind, const zs::Any& example,
                               const wa::RegisterOptions& options) override {
    rec_->Add(fmt::format("event:{}", kind));
    return ForwardingContext::RegisterEventKind(kind, example, options);
  }
  wa::DomainHandle RegisterDomain(std::string_view name) override {
    // The handle is wrapped because the exposure happens later, through the handle and not through
    // this method. The plain exposure is passed on unrecorded and the one for children is
    // recorded, so "expose:project" among the steps proves that the narrower exposure was the one
    // used.
    wa::DomainHandle inner = ForwardingContext::RegisterDomain(name);
    // Copied into a local so that the handle's functions own the record themselves. They capture
    // nothing of this context, and the handle therefore stays usable if it outlives it.
    auto rec = rec_;
    return wa::DomainHandle(
        std::string(name), [inner](std::string_view) { return inner.Expose(); },
        [inner, rec](std::string_view n) {
          rec->Add(fmt::format("expose:{}", n));
          return inner.ExposeChildren();
        });
  }
  zb::Status After(wendrel::concurrency::Duration delay, std::string_view call_id, const zs::Any& payload) override {
    rec_->Add(fmt::format("after:{}", call_id));
    return ForwardingContext::After(delay, call_id, payload);
  }

 private:
  std::shared_ptr<Recorded> rec_;
};

// The project actor with its start seen through RecordingContext.
class Recording final : public wa::Base, public persist::Persistent, public wendrel::projection::ComponentSource {
 public:
  // The wrapper takes the project's place in the tree, so it also carries the project's
  // persistence and component interfaces and hands every one of their methods to the inner actor.
  // A method left out here would hide that part of the project from the container.
  Recording(std::shared_ptr<project::Actor> inner, std::shared_ptr<Recorded> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  zb::Status OnInit(const wa::ContextPtr& ctx) override { return inner_->OnInit(ctx); }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // Just the start sees the recording context; OnInit, OnStop and OnDestroy get the container's
    // own. The steps are therefore those of the start alone, and tests can compare the whole list
    // for equality.
    zb::Status st = inner_->OnStart(std::make_shared<RecordingContext>(ctx, rec_));
    // Taken after the inner start has returned, because the recording context locks the same mutex
    // for each step it adds. Holding it across the start would deadlock at the first registration.
    std::lock_guard lk(rec_->mu);
    rec_->start = st;
    return st;
  }
  zb::Status OnStop(const wa::ContextPtr& ctx) override { return inner_->OnStop(ctx); }
  zb::Status OnDestroy(const wa::ContextPtr& ctx) override { return inner_->OnDestroy(ctx); }
  std::string Type() const override { return inner_->Type(); }
  zb::Status Load() override { return inner_->Load(); }
  zb::Status Save() override { return inner_->Save(); }
  std::vector<wendrel::projection::DeclaredComponent> Components() override { return inner_->Components(); }
  void ReadComponents(const std::function<void()>& read) override { inner_->ReadComponents(read); }

 private:
  std::shared_ptr<project::Actor> inner_;
  std::shared_ptr<Recorded> rec_;
};

// What the fake agent constructors were given, and what each agent saw.
struct Agents {
  // Guards the three vectors. The agent constructors and the agents' own starts fill them on the
  // container's threads while the test reads, so a test waits for the expected size and then holds
  // the lock while it looks.
  std::mutex mu;
  std::vector<TopLevelAgentArgs> top;
  std::vector<ChildAgentArgs> child;
  // Per spawned agent: whether "project" resolved to its project, and the
  // answer to its own "project.sync_roots".
  std::vector<std::string> seen;

  void Seen(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
};

wa::ActorPtr FakeAgent(std::shared_ptr<Agents> agents) {
  auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  // Runs as the spawned agent: looks up the project by its domain name, then tries to change the
  // roots and the no-git mode under its own identity. The outcome goes into one line made of
  // "found" or "missing", the first answer, a slash and the second answer.
  a->on_start = [agents](const wa::ContextPtr& ctx) -> zb::Status {
    wa::RefPtr project = ctx->LookupService(kDomainName);
    const bool found = project != nullptr && project->ID().String() == kProjectID;
    std::string answer = "none";
    if (project) {
      // Calls as the agent: its role must not pass the roots check.
      auto call = project->Invoke(ctx->Lifecycle(), kCallSyncRoots, domain::ProjectSyncRootsReq{{{"n", "/"}}});
      // The call can fail in two places, when it is made and when its final answer is read. Both
      // failures are folded into one result, so the text below covers either.
      zb::Result<zs::Any> r = call ? (*call)->Final(ctx->Lifecycle()) : zb::Result<zs::Any>(zb::Fail(call.error()));
      // A call that answers no value ends with end-of-file, so that error counts as success here.
      // The no-git call further down answers a value and gets no such exception.
      answer = r || r.error().Is(zb::kEOF) ? "ok" : wt::WithoutHandlerErrorPrefix(r.error().Text());
      auto nogit = project->Invoke(ctx->Lifecycle(), kCallNoGitModeSet, domain::ProjectNoGitModeSetReq{true});
      zb::Result<zs::Any> n = nogit ? (*nogit)->Final(ctx->Lifecycle()) : zb::Result<zs::Any>(zb::Fail(nogit.error()));
      answer += " / " + (n ? std::string("ok") : wt::WithoutHandlerErrorPrefix(n.error().Text()));
    }
    agents->Seen(fmt::format("{} {}", found ? "found" : "missing", answer));
    // The agent starts successfully whatever it was answered. A refusal is judged by the test from
    // the recorded line, and must not turn into a failed spawn.
    return {};
  };
  return a;
}

// The inputs of one boot. The harness copies it into the root actor's closures, so changing a
// Mount afterwards does not reach a running harness, but the hooks and the clock are shared
// pointers and stay common to every harness made from it.
struct Mount {
  std::string project_dir;
  // Left unset, the project decides for itself whether it is the system meta project, by comparing
  // its folder with the configured one. A set value overrides that comparison.
  std::optional<bool> flag;
  std::string data_dir;  // the system meta project is <data_dir>/data
  std::string store_dir;
  std::string refuse;
  std::shared_ptr<WorktreeHooks> worktrees;
  TickBody tick;
  WorkflowTopoFunc workflow_topo;
  UnmountCleanup unmount;
  // When null, the container is booted without a clock option and runs on its own clock. A fake
  // clock makes time stand still until the test advances it, which exact revisions and ticks need.
  std::shared_ptr<FakeClock> clock;
};

// A card source that has a prefix and no cards. It lets a test check which sources a project
// attached and in what order, without any real plug-in, agent or skill folder behind them.
class FixedSource final : public ExternalCardProvider {
 public:
  explicit FixedSource(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string_view Prefix() const override { return prefix_; }
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(const wa::PureContextPtr&) override {
    // An empty list and not a failure, so that a listing which also asks the outside sources still
    // succeeds and holds just the project's own cards.
    return std::vector<domain::DadaVaveListItem>{};
  }
  zarvo::base::Result<std::string> Get(const wa::PureContextPtr&, std::string_view id) override {
    return zb::Fail(zb::Errorf("no card {}", id));
  }
  zarvo::base::Status Save(const wa::PureContextPtr&, std::string_view, std::string_view) override {
    return zb::Fail(zb::Error("read-only"));
  }
  zarvo::base::Status Delete(const wa::PureContextPtr&, std::string_view) override {
    return zb::Fail(zb::Error("read-only"));
  }

 private:
  std::string prefix_;
};

// Owns one booted container with the project in it, from the constructor's boot to the
// destructor's teardown. Destroying the harness therefore plays the program's exit, while Unmount
// plays the removal of the project alone.
class Harness {
 public:
  explicit Harness(const Mount& s) {
    Options o;
    // Documents are kept as files below the mount's store folder under the store prefix. DocPath
    // composes the same path, so the two must change together or the tests would look at files
    // nobody writes.
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = s.store_dir, .Prefix = std::string(kStorePrefix)};
    // The folder that makes a project the system meta project. Ordinary mounts use a sibling
    // folder of the data folder, so they do not match it.
    o.system_project_dir = (fs::path(s.data_dir) / "data").string();
    o.worktrees = s.worktrees;
    o.tick = s.tick;
    o.workflow_topo = s.workflow_topo;
    o.unmount = s.unmount;
    auto cards = std::make_shared<project::testing::ScriptedCardHooks>();
    cards->sources = [](std::string_view) {
      return std::vector<ExternalCardProviderPtr>{
          std::make_shared<FixedSource>("plugin:"), std::make_shared<FixedSource>("agent:"),
          std::make_shared<FixedSource>("ext-skill:"), std::make_shared<FixedSource>("mcp:")};
    };
    // The built-in source is offered separately from the other four, and the project decides
    // whether to attach it. The meta project test expects it at the front of the list for the
    // system project and absent for the rest.
    cards->builtin = [] { return std::make_shared<FixedSource>("builtin:"); };
    o.cards = cards;
    // The closure holds its own shared pointer to the record and not the harness itself, so an
    // agent made late, even during teardown, still writes to a live object. The same holds for the
    // child constructor below.
    o.agents.new_actor = [agents = agents_](const TopLevelAgentArgs& a) {
      {
        std::lock_guard lk(agents->mu);
        agents->top.push_back(a);
      }
      return FakeAgent(agents);
    };
    o.agents.new_child_actor = [agents = agents_](const ChildAgentArgs& a) {
      {
        std::lock_guard lk(agents->mu);
        agents->child.push_back(a);
      }
      return FakeAgent(agents);
    };
    // Must be set before the container boots, since the start reads it without a lock from another
    // thread.
    rec_->refuse = s.refuse;
    // The closures receive the shared slots by value. The container runs them later on its own
    // threads and fills the slots there, and the test reads the same slots through the harness.
    auto root = wendrel::app::WithRootActor([s, o, rec = rec_, slot = actor_, events = events_, root_ctx = root_ctx_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [s, o, rec, slot](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props p([s, o, rec, slot] {
          // The actor is made inside the factory, as the runtime would do it, and is also stored
          // in the slot. Tests use that second pointer to look at state that no call exposes, such
          // as the worktree tables.
          auto inner = std::make_shared<Actor>(s.project_dir, s.flag, o);
          *slot = inner;
          return std::make_shared<Recording>(inner, rec);
        });
        auto made = ctx->Spawn(p.WithID(*wendrel::id::Parse(kProjectID)).WithPlanner(), "proj");
        // With a scripted refusal the failed spawn is expected and swallowed. Returning it would
        // fail the root's own start, and the test could not look at the recorded status in a
        // running container.
        if (!made && s.refuse.empty()) return zb::Fail(made.error());
        return {};
      };
      r->on_start = [events, root_ctx](const wa::ContextPtr& ctx) -> zb::Status {
        *root_ctx = ctx;
        // The root listens for graph changes and keeps each payload as JSON text, so tests compare
        // whole payloads as strings. If a payload cannot be encoded, its error text is kept
        // instead and shows up as a wrong entry in the comparison.
        auto sub = ctx->SubscribeEventKind(kEventGraphChanged, [events](const wa::EventEnvelope& e) {
          zb::Result<std::string> json = zarvo::transport::MarshalJSON(e.Payload);
          events->Add(json ? *json : json.error().Text());
        });
        if (!sub) return zb::Fail(sub.error());
        return {};
      };
      return r;
    });
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
          // Keeps just the lines whose message starts with "project", so that the container's own
          // logging does not disturb counts. A kept line reads level, message, then "roots" and
          // "error" when present, for example "info project: starting roots=1".
          if (!message.starts_with("project")) return;
          std::string line = fmt::format("{} {}", level, message);
          for (const char* key : {"roots", "error"}) {
            auto it = f.find(key);
            if (it == f.end()) continue;
            // A field is appended if it holds a string or a 64-bit integer. One of another type is
            // left out of the line without a sign, which matters when a test matches a logged
            // field.
            if (const std::string* t = it->second.Get<std::string>()) line += fmt::format(" {}={}", key, *t);
            if (const std::int64_t* n = it->second.Get<std::int64_t>()) line += fmt::format(" {}={}", key, *n);
          }
          logged->Add(std::move(line));
        });
    std::vector<wendrel::app::Option> opts{root, hook};
    if (s.clock) opts.push_back(wendrel::app::WithClock(s.clock));
    booted_ = std::make_unique<wt::Booted>(opts);
    ref_ = app()->RemoteRef(*wendrel::id::Parse(kProjectID));
    if (s.refuse.empty()) {
      // The constructor returns after the project has started, so tests can make calls at once. A
      // start that does not finish is reported as a failed expectation here, and the test body
      // still runs on.
      EXPECT_TRUE(wt::Eventually([&] { return wt::ActorStarted(app(), *wendrel::id::Parse(kProjectID)); }));
    } else {
      EXPECT_TRUE(wt::Eventually([&] {
        std::lock_guard lk(rec_->mu);
        return rec_->start.has_value();
      }));
    }
  }

  // A call from outside the tree, with a caller role when one is given.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = {}, std::string_view role = {}) {
    // Without a role no header is sent at all, which is a different case from sending an empty
    // one. The tests of worktree bindings pass "admin", "viewer" and "agent" to see what each is
    // shown.
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
    zb::Result<zs::Any> v =
        app()->InvokeAsCaller(nullptr, ref_, call_id, payload, headers)->Final(wendrel::concurrency::Background());
    // The container puts a prefix of its own before a handler's error. It is cut off, so the
    // expected texts in the tests are exactly what the project produced.
    if (!v) return zb::Fail(zb::Error(wt::WithoutHandlerErrorPrefix(v.error().Text())));
    Resp out;
    std::string json;
    // An answer arrives either as bytes that already hold JSON or as a typed value. Both are
    // brought to JSON and decoded into the asked type, so a field that does not survive encoding
    // is missing for the test as it would be for a remote caller.
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(*v);
    }
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
    return out;
  }
  // The error text of a call, "ok" on success.
  std::string Err(std::string_view call_id, const zs::Any& payload = {}) {
    zb::Result<zs::Any> v =
        app()->InvokeAsCaller(nullptr, ref_, call_id, payload)->Final(wendrel::concurrency::Background());
    // A call without an answer value ends with end-of-file, which counts as success. An "ok"
    // therefore says that the call was accepted and says nothing about the content of its answer.
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }

  std::vector<std::string> Registered() {
    wa::HandlerTablePtr table = app()->HandlerTableFor(ref_);
    // A missing handler table gives an empty list. The ids come back sorted, so the order of
    // registration cannot be read from here; that is what the recorded steps are for.
    std::vector<std::string> ids = table ? table->CallIDs() : std::vector<std::string>{};
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Destroys the project alone, as the workspace's unmount does.
  zb::Status Unmount() {
    // The destroy is issued from the root's own context, so the project goes while its parent
    // lives on. That is the condition under which the project cleans up its agents' worktrees.
    const wa::ContextPtr& root = *root_ctx_;
    return root->Destroy(root->LookupID(*wendrel::id::Parse(kProjectID)));
  }

  std::shared_ptr<wendrel::app::App> app() const { return booted_->app; }
  std::shared_ptr<Actor> actor() const { return *actor_; }
  const std::shared_ptr<Recorded>& rec() const { return rec_; }
  const std::shared_ptr<Agents>& agents() const { return agents_; }
  const std::shared_ptr<wt::Journal>& logged() const { return logged_; }
  // The payloads of "graph_changed" events, as JSON.
  const std::shared_ptr<wt::Journal>& events() const { return events_; }
  const wa::RefPtr& ref() const { return ref_; }

 private:
  // A pointer to a pointer, because the actor does not exist yet when the closures are built. They
  // copy the outer pointer and later fill the inner one, and the test sees the result. The slot
  // also keeps the actor object alive for as long as the harness does.
  std::shared_ptr<std::shared_ptr<Actor>> actor_ = std::make_shared<std::shared_ptr<Actor>>();
  std::shared_ptr<wa::ContextPtr> root_ctx_ = std::make_shared<wa::ContextPtr>();
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
  std::shared_ptr<Agents> agents_ = std::make_shared<Agents>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  std::shared_ptr<wt::Journal> events_ = std::make_shared<wt::Journal>();
  // Declared after the slots and journals, so it is destroyed before them. The container thus
  // tears down while the harness still holds the records that the teardown's logging writes to.
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

// The roots "project.info" reports, as "name path".
std::vector<std::string> RootsOf(Harness& h) {
  std::vector<std::string> out;
  zb::Result<domain::ProjectInfoResp> info = h.Call<domain::ProjectInfoResp>(kCallInfo);
  // An expectation does not leave the function, hence the early return below. The streamed error
  // text is evaluated on failure alone, so a successful result is not asked for its error.
  EXPECT_TRUE(info) << info.error().Text();
  if (!info) return out;
  for (const domain::ProjectInfoRoot& r : info->Roots) out.push_back(r.Name + " " + r.Path);
  return out;
}

class ProjectTest : public ::testing::Test {
 protected:
  // Creates the project folder and describes a mount over this fixture's folders, with every hook
  // left at its default. Calling it again gives the same paths, so a second harness in one test
  // finds what the first one stored.
  Mount Basic() {
    fs::create_directories(ProjectDir());
    return Mount{.project_dir = ProjectDir(), .data_dir = DataDir(), .store_dir = StoreDir()};
  }
  std::string ProjectDir() const { return (fs::path(dir_.path()) / "proj").string(); }
  std::string DataDir() const { return (fs::path(dir_.path()) / "qdata").string(); }
  std::string StoreDir() const { return (fs::path(dir_.path()) / "store").string(); }
  std::string DocPath(std::string_view suffix) const {
    // The suffix picks the document: ".rconfig" for the configuration, ".ropen" for the open and
    // starred cards' state, and an empty suffix for the older single document. With ".rconfig" the
    // file name is the project's id followed by ".rconfig.json".
    return (fs::path(StoreDir()) / kStorePrefix / fmt::format("{}{}.json", kProjectID, suffix)).string();
  }
  std::string MetaFile(std::string_view name) const { return (fs::path(ProjectDir()) / kMetaDirName / name).string(); }

  // Spelled out here as a literal, so a project folder written under another name would no longer
  // be found by MetaFile and the tests on legacy files and graphs would fail.
  static constexpr std::string_view kMetaDirName = ".vadaduvaz";
  TempDir dir_;
};

// The table itself -----------------------------------------------------------

TEST(CallTableTest, HoldsEveryCallOnceWithItsCounts) {
  std::span<const CallRow> table = CallTable();
  // The counts pin the table. Visibilities add up to it in full, 91 public, 6 admin and 15
  // internal making 112, while the four effects checked below add up to 92. The other 20 rows
  // carry something else, and the last loop allows a missing effect just for rows that are not
  // public. Adding a row means changing the matching numbers.
  ASSERT_EQ(table.size(), 112u);
  std::map<int, int> by_visibility;
  std::map<std::string_view, int> by_effect;
  std::set<std::string_view> ids, labels;
  for (const CallRow& row : table) {
    ++by_visibility[row.visibility.value];
    ++by_effect[row.effect];
    // Inserting into a set reports a duplicate at once and names the row. Ids must be unique
    // because calls are looked up by them, and labels because a failed registration is reported by
    // its label.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_TRUE(labels.insert(row.label).second) << row.label;
    EXPECT_TRUE(row.id.starts_with("project.")) << row.id;
  }
  EXPECT_EQ(by_visibility[wa::kVisibilityPublic.value], 91);
  EXPECT_EQ(by_visibility[wa::kVisibilityAdmin.value], 6);
  EXPECT_EQ(by_visibility[wa::kVisibilityInternal.value], 15);
  EXPECT_EQ(by_effect["none"], 43);
  // The card reads change nothing, so the kinds that only read are offered
  // them; the card changes say how far they reach.
  for (std::string_view id : {kCallWikiListCards, kCallWikiGetCard, kCallWikiGetCardsBatch, kCallWikiFrontier}) {
    EXPECT_EQ(FindCall(id)->effect, "none") << id;
  }
  for (std::string_view id : {kCallWikiCreateCard, kCallWikiEditCard}) {
    EXPECT_EQ(FindCall(id)->effect, "mutating") << id;
  }
  EXPECT_EQ(FindCall(kCallWikiDeleteCard)->effect, "irreversible");
  EXPECT_EQ(by_effect["reversible"], 10);
  EXPECT_EQ(by_effect["irreversible"], 13);
  EXPECT_EQ(by_effect["mutating"], 26);
  // The gateway counts a call without an effect as irreversible, so every
  // public call declares its own.
  for (const CallRow& row : table) {
    if (row.visibility == wa::kVisibilityPublic) {
      EXPECT_FALSE(row.effect.empty()) << row.id;
    }
  }
  EXPECT_EQ(table.front().id, kCallWatchFile);
  // Index 103 is the last row registered before the domain is exposed, so 104 rows come before the
  // exposure and the remaining 8 after it. A row inserted in the first group moves this index.
  EXPECT_EQ(table[103].id, kCallLastBeforeExpose);
  EXPECT_EQ(table.back().id, "project.set_protected_files");
  EXPECT_EQ(FindCall("project.list")->label, "file_list");
}

// Start ----------------------------------------------------------------------

TEST_F(ProjectTest, StartRegistersItsEventsAndCallsInTableOrder) {
  Harness h(Basic());
  std::vector<std::string> steps = h.rec()->Steps();
  // The fixed indexes below and the iterator three past the beginning need these steps to exist,
  // so a shorter list has to stop the test here.
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(steps[0], "event:file_changed");
  EXPECT_EQ(steps[1], "event:card_changed");
  EXPECT_EQ(steps[2], "event:graph_changed");
  // Calls follow the table's order, the domain exposure after the last of
  // the first group, the tick armed last.
  std::vector<std::string> want;
  bool exposed = false;
  const std::vector<std::string> ids = h.Registered();
  std::set<std::string> registered(ids.begin(), ids.end());
  for (const CallRow& row : CallTable()) {
    // The expected order comes from the table, while which calls appear comes from the handler
    // table. This part therefore checks order alone; which calls must exist is checked further
    // down against a list written out by hand.
    if (registered.contains(std::string(row.id))) want.push_back(fmt::format("call:{}", row.id));
    // Tested apart from the line above, so the exposure is expected at this row's place even if
    // the row itself had no handler.
    if (row.id == kCallLastBeforeExpose) {
      want.push_back("expose:project");
      exposed = true;
    }
  }
  ASSERT_TRUE(exposed);
  want.push_back("after:project.timer_check");
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 3, steps.end()), want);

  // Exactly the rows whose handlers exist, with the table's options.
  std::set<std::string> own{std::string(kCallInfo),
                            std::string(kCallSyncRoots),
                            std::string(kCallGraphGet),
                            std::string(kCallGraphConceptGet),
                            std::string(kCallGraphSave),
                            std::string(kCallGetOpenCards),
                            std::string(kCallSaveOpenCards),
                            std::string(kCallOpenCard),
                            std::string(kCallCloseCard),
                            std::string(kCallGetStarred),
                            std::string(kCallSetStarred),
                            std::string(kCallSpawnAgent),
                            std::string(kCallNoGitModeGet),
                            std::string(kCallNoGitModeSet),
                            std::string(kCallDefaultBundlesGet),
                            std::string(kCallDefaultBundlesSet),
                            std::string(kCallTimerCheck),
                            std::string(kCallList),
                            std::string(kCallRead),
                            std::string(kCallReadBase64),
                            std::string(kCallReadChunk),
                            std::string(kCallGlob),
                            std::string(kCallGrep),
                            std::string(kCallWorktreeBoundCheck),
                            std::string(kCallWorktreeAgentBindings),
                            std::string(kCallWatchFile),
                            std::string(kCallWrite),
                            std::string(kCallEdit),
                            std::string(kCallRm),
                            std::string(kCallArchiveExport),
                            std::string(kCallArchiveImport),
                            std::string(kCallWikiFrontier),
                            std::string(kCallShellExec),
                            std::string(kCallWorktreeCopy),
                            std::string(kCallSetProtectedFiles),
                            std::string(kCallWikiValidateCard),
                            "project.card_mount",
                            "project.card_unmount",
                            "project.card_list",
                            "project.component_list",
                            "project.component_get"};
  for (std::string_view id :
       {kCallGitStatus,    kCallGitLog,          kCallGitDiff,      kCallGitAdd,       kCallGitCommit,
        kCallGitPush,      kCallGitPull,         kCallGitBranch,    kCallGitCheckout,  kCallGitReset,
        kCallGitStashSave, kCallGitStashPop,     kCallGitStashList, kCallGitStashDrop, kCallGitRemoteList,
        kCallGitRemoteAdd, kCallGitRemoteRemove, kCallGitBlame,     kCallGitConfigGet, kCallGitConfigSet}) {
    own.insert(std::string(id));
  }
  // The hand-written list is built up in groups: 41 calls at first, then 20 for git, 10 for cards,
  // 5 for reviews, 16 for workflows, 1 for dispatch and 5 for timers. That makes 98, the number
  // the manifest test expects, so a newly served call has to be added here and counted there.
  for (std::string_view id : {kCallWikiListCards, kCallWikiSearchCardContent, kCallWikiGetCardHierarchy,
                              kCallWikiGetCard, kCallWikiGetCardsBatch, kCallWikiGetConceptTree, kCallWikiCreateCard,
                              kCallWikiEditCard, kCallWikiDeleteCard, kCallTaskValidateOutputs}) {
    own.insert(std::string(id));
  }
  for (std::string_view id : {kCallReviewChangeset, kCallReviewFileContent, kCallReviewChangesetFreeze,
                              kCallReviewChangesetFinalize, kCallReviewChangesetClear}) {
    own.insert(std::string(id));
  }
  for (std::string_view id :
       {kCallWikiSetStatus, kCallWikiClaimTaskCard, kCallWikiSetTaskOutputs, kCallWikiSetMapOwner, kCallWikiUnbindAgent,
        kCallWikiCreateMap, kCallWikiCreateTaskCard, kCallWikiSetTaskDependencies, kCallWikiSetMapInputs,
        kCallWikiPromoteNodeOutputs, kCallWikiListDependencies, kCallWikiTemplateSave, kCallWikiTemplateInstantiate,
        kCallWikiAutomationBind, kCallWikiListTemplates, kCallWikiListTemplateRuns}) {
    own.insert(std::string(id));
  }
  own.insert(std::string(kCallWikiDispatchPlan));
  for (std::string_view id : {kCallExecuteTimerCard, kCallWikiTriggerTimerCard, kCallWikiListTimers,
                              kCallWikiToggleTimer, kCallWikiTimerRuns}) {
    own.insert(std::string(id));
  }
  std::set<std::string> table_ids;
  for (const std::string& id : h.Registered()) {
    // Ids that are not in the project's table are skipped, so anything else in the handler table
    // does not count against the expected set.
    if (FindCall(id) != nullptr) table_ids.insert(id);
  }
  EXPECT_EQ(table_ids, own);
  wa::HandlerTablePtr table = h.app()->HandlerTableFor(h.ref());
  for (const std::string& id : own) {
    EXPECT_EQ(table->Visibility(id), FindCall(id)->visibility) << id;
  }
  // "project" is scoped to the actor's descendants.
  EXPECT_EQ(h.app()->LookupService(kDomainName), nullptr);
  // One start line with one root shows that the default root was already seeded when the line was
  // written.
  EXPECT_EQ(h.logged()->Count("info project: starting roots=1"), 1);
  EXPECT_EQ(h.actor()->Type(), "project");
  EXPECT_EQ(h.actor()->ActorID(), kProjectID);
}

// The agent's closing call reads the running task cards with their data
// through the project's own listing.
TEST_F(ProjectTest, ListsRunningTaskCardsWithTheirDataForTheClosingCall) {
  Harness h(Basic());
  domain::WikiCreateCardReq create;
  create.ID = "t1";
  // The front matter nests the callable two levels deep, under "data" and "io". The card must come
  // back with that structure intact and not flattened or turned into text.
  create.Raw =
      "---\nid: t1\ntype: task\nstatus: doing\ntags: []\ndata:\n  ownerAgentId: a1\n  io:\n    callable: "
      "project.info\n---\n\nwork\n";
  ASSERT_EQ(h.Err("project.wiki_create_card", zs::Any(create)), "ok");
  create.ID = "t2";
  create.Raw = "---\nid: t2\ntype: task\nstatus: todo\ntags: []\n---\n\nlater\n";
  ASSERT_EQ(h.Err("project.wiki_create_card", zs::Any(create)), "ok");
  domain::WikiListCardsReq req;
  req.Flat = true;
  req.IncludeRaw = true;
  req.Limit = -1;
  req.Status = "doing";
  req.Type = "task";
  zb::Result<domain::WikiListCardsResp> listed =
      h.Call<domain::WikiListCardsResp>("project.wiki_list_cards", zs::Any(req));
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Cards.size(), 1u);
  const domain::DadaVaveListItem& card = listed->Cards[0];
  EXPECT_EQ(card.ID, "t1");
  EXPECT_EQ(*card.Data.at("ownerAgentId").Get<std::string>(), "a1");
  const auto* io = card.Data.at("io").Get<std::map<std::string, zs::Any>>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(*io->at("callable").Get<std::string>(), "project.info");
}

// The concept tree walks the cards under a card down to the level asked,
// from the table of contents when no card is named, each node naming the
// card it hangs from.
TEST_F(ProjectTest, TheConceptTreeWalksTheCardsUnderACard) {
  Harness h(Basic());
  // The cards are created parents first. The chain runs toc, c-root, c-a, c-b, c-c, with c-d as a
  // second child of c-root, which gives enough depth to tell the levels apart.
  for (const auto& [id, parent] : {std::pair{"toc", ""},
                                   {"c-root", "toc"},
                                   {"c-a", "c-root"},
                                   {"c-b", "c-a"},
                                   {"c-c", "c-b"},
                                   {"c-d", "c-root"}}) {
    domain::WikiCreateCardReq create;
    create.ID = id;
    // A card without a parent gets neither the parent line nor the tag. For the others the
    // numbered placeholder puts the same parent into both.
    create.Raw = fmt::format("---\nid: {}\ntype: concept\n{}---\n\n{} text\n", id,
                             *parent ? fmt::format("parent: {0}\ntags: [{0}]\n", parent) : "", id);
    ASSERT_EQ(h.Err("project.wiki_create_card", zs::Any(create)), "ok") << id;
  }
  // Each node as "id<parent" with its children in brackets.
  std::function<std::string(const domain::WikiConceptNode&)> draw = [&](const domain::WikiConceptNode& n) {
    std::string out = n.ID + "<" + n.ParentID;
    if (n.Children.empty()) return out;
    out += "[";
    for (std::size_t i = 0; i < n.Children.size(); ++i) out += (i ? " " : "") + draw(n.Children[i]);
    return out + "]";
  };
  struct Case {
    std::string id;
    std::int32_t level;
    std::string want;
  };
  // Level 0 behaves as a default of two levels: c-root shows c-a, c-b and c-d but stops before
  // c-c. Level 1 shows the direct children alone, and a level deeper than the tree, such as 5
  // under c-a, simply ends at the leaves.
  const Case cases[] = {
      {"c-root", 0, "c-root<toc[c-a<c-root[c-b<c-a] c-d<c-root]"},
      {"c-root", 1, "c-root<toc[c-a<c-root c-d<c-root]"},
      {"c-a", 5, "c-a<c-root[c-b<c-a[c-c<c-b]]"},
      {"c-c", 2, "c-c<c-b"},
  };
  for (const Case& c : cases) {
    zb::Result<domain::WikiGetConceptTreeResp> got = h.Call<domain::WikiGetConceptTreeResp>(
        "project.wiki_get_concept_tree", zs::Any(domain::WikiGetConceptTreeReq{c.id, c.level}));
    ASSERT_TRUE(got) << c.id << ": " << got.error().Text();
    EXPECT_EQ(draw(got->Root), c.want) << c.id << " " << c.level;
    EXPECT_EQ(got->Source, "project.wiki");
  }
  zb::Result<domain::WikiGetConceptTreeResp> toc =
      h.Call<domain::WikiGetConceptTreeResp>("project.wiki_get_concept_tree", zs::Any(domain::WikiGetConceptTreeReq{}));
  ASSERT_TRUE(toc) << toc.error().Text();
  EXPECT_EQ(toc->Root.ID, "toc");
  // Compares a part of the drawing, since the table of contents may hold other children besides
  // the cards made here. It still proves that c-root hangs from it with c-a below.
  EXPECT_THAT(draw(toc->Root), ::testing::HasSubstr("c-root<toc[c-a<c-root"));
  EXPECT_EQ(h.Err("project.wiki_get_concept_tree", zs::Any(domain::WikiGetConceptTreeReq{"nope"})),
            "project.wiki.getConceptTree: card \"nope\" not found");
}

TEST_F(ProjectTest, PublishesItsThreeEventsAndTheGraphsComponent) {
  Harness h(Basic());
  zb::Result<wendrel::schema::WendrelManifest> m = h.app()->ExportWendrelManifest();
  ASSERT_TRUE(m) << m.error().Text();
  std::set<std::string> kinds;
  for (const auto& e : m->Events) {
    // Entries are picked out by the name the project was spawned under, "proj", which appears in
    // its actor path. The root's own entries would otherwise mix in.
    if (e.ActorPath.find("proj") != std::string::npos) kinds.insert(e.Kind + " " + e.Visibility);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"card_changed public", "file_changed public", "graph_changed public"}));
  std::set<std::string> components;
  for (const auto& p : m->Projections) {
    if (p.ActorPath.find("proj") != std::string::npos) components.insert(p.Component + " " + p.Visibility);
  }
  EXPECT_EQ(components, (std::set<std::string>{"Graphs public"}));
  // The registered calls carry the options of their rows and their own
  // descriptions.
  std::map<std::string, zs::ManifestCallable> calls;
  for (const zs::ManifestCallable& c : m->Manifest.callables) {
    if (c.actor_type == "project") calls[c.ns + "." + c.name] = c;
  }
  // The same 98 calls as in the hand-written list of the start test, out of 112 rows. The other 14
  // have no handler under this plain mount, among them the creation, listing and removal of
  // worktrees.
  ASSERT_EQ(calls.size(), 98u);
  for (const auto& [id, c] : calls) {
    const CallRow* row = FindCall(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(c.effect, row->effect) << id;
    EXPECT_EQ(c.visibility, row->visibility == wa::kVisibilityPublic  ? "public"
                            : row->visibility == wa::kVisibilityAdmin ? "admin"
                                                                      : "internal")
        << id;
  }
  EXPECT_EQ(calls[std::string(kCallOpenCard)].description, "Open a card in the story river (prepend, idempotent).");
  EXPECT_EQ(calls[std::string(kCallInfo)].description, "");
  EXPECT_TRUE(calls[std::string(kCallList)].description.starts_with("List directory contents as plain text"));
  EXPECT_EQ(calls[std::string(kCallReadChunk)].description, "");
  EXPECT_EQ(calls[std::string(kCallExecuteTimerCard)].description, "");
  EXPECT_EQ(calls[std::string(kCallWikiToggleTimer)].description, "Enable or disable a scheduled timer card.");
  EXPECT_EQ(calls[std::string(kCallSetProtectedFiles)].description, "");
  EXPECT_EQ(calls[std::string(kCallWikiValidateCard)].description,
            "Validate a card's raw markdown without persisting it. Returns structured validation errors.");
  EXPECT_TRUE(
      calls[std::string(kCallShellExec)].description.starts_with("Execute a command in the project directory."));
}

TEST_F(ProjectTest, RefusedRegistrationStopsTheStartNamingItsLabel) {
  Mount s = Basic();
  s.refuse = std::string(kCallGraphSave);
  Harness h(s);
  // Held for the rest of the test, which reads the fields directly and must not go through
  // Steps(), as that would lock the same mutex again.
  std::lock_guard lk(h.rec()->mu);
  ASSERT_TRUE(h.rec()->start.has_value());
  ASSERT_FALSE(*h.rec()->start);
  // The message names the row by its label, "graph.save", and not by its call id, and puts the
  // cause from the context last.
  EXPECT_EQ(h.rec()->start->error().Text(), "project: register graph.save: refused");
  // Nothing after the refused row was registered.
  EXPECT_EQ(h.rec()->steps.back(), fmt::format("call:{}", kCallGraphConceptGet));
}

// Configuration and migration -----------------------------------------------

TEST_F(ProjectTest, FreshProjectSeedsTheDefaultRootUnnormalised) {
  Mount s = Basic();
  // The trailing slash separates what is stored from what is reported: the configuration file
  // keeps the folder exactly as it was given, while the info call answers it without the slash.
  s.project_dir += "/";
  Harness h(s);
  zb::Result<domain::ProjectInfoResp> info = h.Call<domain::ProjectInfoResp>(kCallInfo);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->Roots.size(), 1u);
  EXPECT_EQ(info->Roots[0].Name, "default");
  EXPECT_EQ(info->Roots[0].Path, ProjectDir());
  EXPECT_EQ(ReadFile(DocPath(".rconfig")),
            fmt::format(R"({{"roots":[{{"Name":"default","Path":"{}/"}}]}})", ProjectDir()));
}

TEST_F(ProjectTest, MigrationCases) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> meta_files;
    std::string rconfig;  // stored before the start; empty: none
    std::vector<std::string> want_roots;
    std::string want_open;  // .ropen afterwards; empty: none
    bool want_state_error;
  };
  // Each case writes old files and states what the start makes of them. An existing configuration
  // wins over the old state file, a bare array is accepted as a list of roots, and null roots lead
  // to the seeded default. A broken open-cards file is logged as an error but does not cost the
  // roots read from the other file.
  const std::vector<Case> cases{
      {"rconfig present ignores state.json",
       {{"state.json", R"({"roots":[{"Name":"old","Path":"/old"}]})"}},
       R"({"roots":[{"Name":"kept","Path":"/kept"}]})",
       {"kept /kept"},
       "",
       false},
      {"bare array of roots", {{"state.json", R"([{"Name":"a","Path":"/a"}])"}}, "", {"a /a"}, "", false},
      {"roots null falls back and fails",
       {{"state.json", R"({"roots":null,"noGitMode":true})"}},
       "",
       {"default " + ProjectDir()},
       "",
       false},
      {"malformed open cards fail the ui-state part only",
       {{"state.json", R"({"roots":[{"Name":"s","Path":"/s"}]})"}, {"wiki-state.json", "{nope"}},
       "",
       {"s /s"},
       "",
       true},
      {"open cards migrate",
       {{"wiki-state.json", R"(["b","a"])"}},
       "",
       {"default " + ProjectDir()},
       R"({"openCards":["b","a"]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/proj");
    // Both folders are emptied between cases. A configuration left by the previous case would
    // otherwise count as already migrated, and the new case's old files would be ignored.
    fs::remove_all(StoreDir());
    Mount s = Basic();
    for (const auto& [name, text] : c.meta_files) WriteFile(MetaFile(name), text);
    if (!c.rconfig.empty()) WriteFile(DocPath(".rconfig"), c.rconfig);
    Harness h(s);
    EXPECT_EQ(RootsOf(h), c.want_roots);
    // A missing file and an expected empty text are treated alike, so the cases can say that no UI
    // state was written at all.
    EXPECT_EQ(fs::exists(DocPath(".ropen")) ? ReadFile(DocPath(".ropen")) : "", c.want_open);
    bool state_error = false;
    for (const std::string& line : h.logged()->Lines()) {
      if (line.starts_with("error project: load state failed")) state_error = true;
    }
    EXPECT_EQ(state_error, c.want_state_error);
  }
}

// A configuration or UI-state record that cannot be read keeps the project
// up failed (before, the file store moved it aside and the seeded root or
// the next opened card took its place): its calls, changes included, answer
// the cause naming the file, and neither they nor the stop write over it.
TEST_F(ProjectTest, AnUnreadableRecordFailsTheProjectAndIsNeverWrittenOver) {
  // The configuration, the UI state, and the older single state document
  // the configuration migrates from.
  for (std::string_view suffix : {".rconfig", ".ropen", ""}) {
    SCOPED_TRACE(suffix);
    // The body runs once for each unreadable form of the file, with a new harness each time, and
    // is given the cause that the calls must then answer.
    persist::document::testing::ForEachUnreadable(kTypeName, DocPath(suffix), [&](const std::string& cause) {
      Mount s = Basic();
      Harness h(s);
      // One read, one change of the configuration and one change of the UI state. All three have
      // to fail whichever document was unreadable, so one broken record stops the whole project
      // and not just the part it belongs to.
      for (const std::string& err :
           {h.Err(kCallInfo), h.Err(kCallSyncRoots, domain::ProjectSyncRootsReq{{{"n", ProjectDir()}}}),
            h.Err(kCallOpenCard, domain::WikiOpenCardReq{"c1"})}) {
        persist::document::testing::ExpectCause(err, cause);
      }
      // When the configuration is not the broken file, it must not have come into being either. A
      // default written here would be taken as the real configuration at the next start, and the
      // older document would no longer be migrated once it was readable again.
      if (suffix != ".rconfig") {
        EXPECT_FALSE(fs::exists(DocPath(".rconfig")));
      }
    });
    // Removes the broken document, so that the next suffix is tested with that one file unreadable
    // and no other.
    fs::remove_all(StoreDir());
  }
}

TEST_F(ProjectTest, LegacyProtectedFilesAreCleanedInOrder) {
  Mount s = Basic();
  // Paths are cleaned one by one, "a//b.go" to "a/b.go" and "./c.go" to "c.go". Order is kept and
  // nothing is merged, so the repeated entry appears twice in the stored list as well.
  WriteFile(MetaFile("generated-files.json"), R"(["a//b.go","./c.go","a//b.go"])");
  Harness h(s);
  EXPECT_EQ(ReadFile(DocPath(".rconfig")),
            fmt::format(R"({{"roots":[{{"Name":"default","Path":"{}"}}],"protectedFiles":["a/b.go","c.go","a/b.go"]}})",
                        ProjectDir()));
}

TEST_F(ProjectTest, DefaultBundlesAreDeduplicatedAndMerged) {
  Harness h(Basic());
  zb::Result<domain::ProjectDefaultBundlesGetResp> none =
      h.Call<domain::ProjectDefaultBundlesGetResp>(kCallDefaultBundlesGet, domain::ProjectDefaultBundlesGetReq{});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->BundleIDs.empty());
  zb::Result<domain::ProjectDefaultBundlesSetResp> set = h.Call<domain::ProjectDefaultBundlesSetResp>(
      kCallDefaultBundlesSet, domain::ProjectDefaultBundlesSetReq{{"a", "b", "a", ""}});
  ASSERT_TRUE(set) << set.error().Text();
  // The second "a" is dropped and the first keeps its place, so the order is that of first
  // appearance. The read below shows that the deduplicated list is what was stored, and not just
  // what was answered.
  EXPECT_EQ(set->BundleIDs, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(h.Call<domain::ProjectDefaultBundlesGetResp>(kCallDefaultBundlesGet, domain::ProjectDefaultBundlesGetReq{})
                ->BundleIDs,
            (std::vector<std::string>{"a", "b", ""}));
}

TEST_F(ProjectTest, ValidateCardAnswersInvalidCardsWithTheirErrors) {
  Harness h(Basic());
  // A card that fails validation is a successful call with Valid set to false. The call's own
  // error is kept for cases where no verdict could be given, so callers must look at both.
  auto resp = h.Call<domain::WikiValidateCardResp>(kCallWikiValidateCard, domain::WikiValidateCardReq{"c", ""});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_FALSE(resp->Valid);
  ASSERT_EQ(resp->Errors.size(), 1u);
  EXPECT_EQ(resp->Errors[0].Code, "missing_frontmatter");
  // Front matter that is present but holds no entries is accepted, so neither a type nor tags are
  // required for a card to be valid.
  resp = h.Call<domain::WikiValidateCardResp>(kCallWikiValidateCard, domain::WikiValidateCardReq{"c", "---\n---\n"});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->Valid);
}

// A save the card check refuses names the field concerned, so that the
// page can show the refusal at that field; create and edit alike.
TEST_F(ProjectTest, RefusedCardSavesNameTheField) {
  Harness h(Basic());
  // The card gives the edits below something to aim at. The creates use another id, "fresh", which
  // stays unused because each of them is refused, so it can serve for all the cases.
  domain::WikiCreateCardReq made{"kept", "---\nid: kept\ntags: []\n---\n\nbody\n"};
  ASSERT_EQ(h.Err(kCallWikiCreateCard, zs::Any(made)), "ok");
  struct Case {
    std::string raw;
    std::string want;  // after "project.wiki.createCard: " or "project.wiki.editCard: "
  };
  const Case cases[] = {
      {"---\ntype: callable\ntags: []\n---\n\nx\n",
       R"(card "{}": callable: callable id is required (field "data.callable"))"},
      {"---\ntype: task\nstatus: sleeping\ntags: []\n---\n\nx\n",
       R"(card "{}": task status "sleeping" is not recognized (field "status"))"},
      {"---\ntype: nonsense\ntags: []\n---\n\nx\n", R"(card "{}": invalid type "nonsense" (field "type"))"},
      {"no front matter", R"(card "{}": card frontmatter is missing or malformed)"},
  };
  for (const Case& c : cases) {
    // The expected text is a format string chosen at run time, which the library accepts only when
    // it is marked as such. It fills in the id, since the message names the card that was being
    // saved.
    EXPECT_EQ(h.Err(kCallWikiCreateCard, zs::Any(domain::WikiCreateCardReq{"fresh", c.raw})),
              "project.wiki.createCard: " + fmt::format(fmt::runtime(c.want), "fresh"));
    domain::WikiEditCardReq edit;
    edit.ID = "kept";
    edit.Raw = c.raw;
    EXPECT_EQ(h.Err(kCallWikiEditCard, zs::Any(edit)),
              "project.wiki.editCard: " + fmt::format(fmt::runtime(c.want), "kept"));
  }
}

TEST(MergeExtraBundleIDsTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    V defaults, requested, want;
  };
  // With defaults present, requested ids are added after them and repeats are dropped: x, y with
  // y, z, z gives x, y, z. Without defaults the request passes through untouched, so z, z keeps
  // both copies.
  for (const Case& c : std::vector<Case>{{{"x", "y"}, {"y", "z", "z"}, {"x", "y", "z"}},
                                         {{}, {"z", "z"}, {"z", "z"}},
                                         {{"b1", "b2"}, {"b2", "b3"}, {"b1", "b2", "b3"}},
                                         {{"", "a"}, {"", "b"}, {"", "a", "b"}}}) {
    EXPECT_EQ(MergeExtraBundleIDs(c.defaults, c.requested), c.want);
  }
}

TEST_F(ProjectTest, NoGitModeIsStoredAndReportsTheRepository) {
  Harness h(Basic());
  zb::Result<domain::ProjectNoGitModeSetResp> set =
      h.Call<domain::ProjectNoGitModeSetResp>(kCallNoGitModeSet, domain::ProjectNoGitModeSetReq{true});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(set->NoGitMode);
  zb::Result<domain::ProjectNoGitModeGetResp> got =
      h.Call<domain::ProjectNoGitModeGetResp>(kCallNoGitModeGet, domain::ProjectNoGitModeGetReq{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->NoGitMode);
  // The answer joins two independent facts, the stored mode and whether the folder is a
  // repository. Setting the mode changes the first and leaves the second alone.
  EXPECT_FALSE(got->HasGitRepo);  // the folder is no repository
  EXPECT_TRUE(h.actor()->NoGitMode());
}

// Roots and UI state ----------------------------------------------------------

TEST_F(ProjectTest, SyncRootsKeepsValidDistinctEntries) {
  Harness h(Basic());
  // Paths are cleaned before entries are compared, so "/x/" and "/x" under the name "n" are one
  // root. The name belongs to the identity, so "m" with the same path stays, and an entry without
  // a path is dropped.
  ASSERT_EQ(h.Err(kCallSyncRoots, domain::ProjectSyncRootsReq{{{"n", "/x/"}, {"n", "/x"}, {"m", "/x"}, {"n", ""}}}),
            "ok");
  EXPECT_EQ(RootsOf(h), (std::vector<std::string>{"n /x", "m /x"}));
  // The first root in the list is the one that the project works in, so the order of a push
  // matters.
  EXPECT_EQ(*h.actor()->RootPath(), "/x");

  // An empty list changes nothing; only invalid entries empty the roots.
  ASSERT_EQ(h.Err(kCallSyncRoots, domain::ProjectSyncRootsReq{}), "ok");
  EXPECT_EQ(RootsOf(h).size(), 2u);
  // The list has entries, so it replaces the roots, and as none of them is valid nothing remains.
  // Asking for the root path then gives an error and not a fallback to the project folder.
  ASSERT_EQ(h.Err(kCallSyncRoots, domain::ProjectSyncRootsReq{{{"", "/y"}, {"n", ""}}}), "ok");
  EXPECT_TRUE(RootsOf(h).empty());
  zb::Result<std::string> root = h.actor()->RootPath();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text(), "project: no roots configured");
}

// The workspace sends its pushes one after another without waiting for
// them: the last one sent is the roots the project keeps.
TEST_F(ProjectTest, PushedRootsApplyInTheOrderSent) {
  Harness h(Basic());
  for (int i = 0; i < 32; ++i) {
    wa::CallPtr call = h.app()->InvokeAsCaller(nullptr, h.ref(), kCallSyncRoots,
                                               domain::ProjectSyncRootsReq{{{"n", fmt::format("/x{}", i)}}});
    ASSERT_TRUE(call);
    (void)call->Close();
  }
  // This push is waited for. As pushes are applied in the order sent, its answer also means that
  // the 32 before it are done, and the roots read next can no longer be changed by one of them.
  ASSERT_EQ(h.Err(kCallSyncRoots, domain::ProjectSyncRootsReq{{{"n", "/last"}}}), "ok");
  EXPECT_EQ(RootsOf(h), (std::vector<std::string>{"n /last"}));
}

TEST_F(ProjectTest, InfoNormalisesStoredPaths) {
  Mount s = Basic();
  // After JSON decoding the stored path is "/x\y\". The info call turns the backslashes into
  // slashes and drops the trailing one, which gives "/x/y".
  WriteFile(DocPath(".rconfig"), R"({"roots":[{"Name":"w","Path":"/x\\y\\"}]})");
  Harness h(s);
  EXPECT_EQ(RootsOf(h), (std::vector<std::string>{"w /x/y"}));
}

TEST_F(ProjectTest, StoryRiverAndStarredCards) {
  Harness h(Basic());
  auto open = [&](std::string id) {
    return h.Call<domain::WikiOpenCardsResp>(kCallOpenCard, domain::WikiOpenCardReq{id});
  };
  auto close = [&](std::string id) {
    return h.Call<domain::WikiOpenCardsResp>(kCallCloseCard, domain::WikiCloseCardReq{id});
  };
  using V = std::vector<std::string>;
  open("a");
  open("b");
  // Opening puts a card at the front, so "a" then "b" gives b, a. Opening "a" again leaves the
  // list as it is and does not move the card forward.
  EXPECT_EQ(open("a")->OpenCards, (V{"b", "a"}));
  EXPECT_EQ(close("zz")->OpenCards, (V{"b", "a"}));
  // A save stores the list as sent, repeats included. Closing a card then removes all its copies,
  // so a, a, b becomes b.
  EXPECT_EQ(
      h.Call<domain::WikiOpenCardsResp>(kCallSaveOpenCards, domain::WikiSaveOpenCardsReq{{"a", "a", "b"}})->OpenCards,
      (V{"a", "a", "b"}));
  EXPECT_EQ(close("a")->OpenCards, (V{"b"}));
  EXPECT_EQ(h.Err(kCallOpenCard, domain::WikiOpenCardReq{}), "project: open_card requires CardId");
  EXPECT_EQ(h.Err(kCallCloseCard, domain::WikiCloseCardReq{}), "project: close_card requires CardId");

  auto star = [&](std::string id, bool on) {
    return h.Call<domain::WikiStarredResp>(kCallSetStarred, domain::WikiSetStarredReq{id, on});
  };
  star("x", true);
  star("y", true);
  // Starring follows the same rule as opening: new cards go to the front, and starring "x" a
  // second time does not move it.
  EXPECT_EQ(star("x", true)->Starred, (V{"y", "x"}));
  EXPECT_EQ(star("y", false)->Starred, (V{"x"}));
  EXPECT_EQ(h.Call<domain::WikiStarredResp>(kCallGetStarred, domain::WikiGetStarredReq{})->Starred, (V{"x"}));
  EXPECT_EQ(h.Err(kCallSetStarred, domain::WikiSetStarredReq{}), "project: set_starred requires Id");
}

// Graphs ----------------------------------------------------------------------

domain::ProjectGraphSaveReq SaveReq(std::string kind, std::string id, std::string expected, std::string meta_rev,
                                    std::string text = "{}") {
  // An empty expected revision skips the check, so the save overwrites whatever is stored. The
  // revision in the meta part decides the new one: left empty, or equal to the current one, it is
  // replaced by a newly minted number, while any other value is kept as the caller chose it.
  domain::ProjectGraphSaveReq r;
  r.GraphKind = std::move(kind);
  r.ID = std::move(id);
  r.ExpectedRevision = std::move(expected);
  r.Meta.Revision = std::move(meta_rev);
  r.EnvelopeText = std::move(text);
  return r;
}

// Drops the four characters of "rev-" and reads the rest as a number. It fits minted revisions;
// one chosen by the caller, such as "r7", is too short for it and would throw.
std::int64_t RevNumber(const std::string& rev) { return std::stoll(rev.substr(4)); }

TEST_F(ProjectTest, GraphSavesCheckRevisions) {
  Harness h(Basic());
  using Env = domain::ProjectGraphEnvelopeResp;
  // Expecting a revision of a graph that does not exist counts as a mismatch. The check comes
  // before the write, so not even an empty graphs file is created.
  EXPECT_EQ(h.Err(kCallGraphSave, SaveReq("k", "a", "rev-1", "")),
            R"(project.graph.save: expected revision "rev-1" does not match current revision)");
  EXPECT_FALSE(fs::exists(MetaFile("graphs.json")));

  zb::Result<Env> first = h.Call<Env>(kCallGraphSave, SaveReq("k", "a", "", ""));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Meta.Revision.starts_with("rev-"));
  EXPECT_FALSE(first->Meta.CreatedAt.empty());
  // Sends the current revision both as the expected one and as its own, as an editor does that
  // loaded the graph and saves it back. The save is accepted and gets the next number, so two
  // contents cannot share a revision.
  zb::Result<Env> second = h.Call<Env>(kCallGraphSave, SaveReq("k", "a", first->Meta.Revision, first->Meta.Revision));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(RevNumber(second->Meta.Revision), RevNumber(first->Meta.Revision) + 1);

  zb::Result<Env> own = h.Call<Env>(kCallGraphSave, SaveReq("k", "b", "", "r7"));
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->Meta.Revision, "r7");
  // Each save is announced once, the refused one not at all.
  EXPECT_TRUE(h.events()->Await(R"({"GraphKind":"k","Id":"b","Revision":"r7"})"));
  EXPECT_EQ(h.events()->Count(fmt::format(R"({{"GraphKind":"k","Id":"a","Revision":"{}"}})", first->Meta.Revision)), 1);
  // Three saves were accepted, two of "a" and one of "b", and the refused one announced nothing.
  // The wait for the last of them comes first, as events arrive separately from the answers.
  EXPECT_EQ(h.events()->Lines().size(), 3u);

  // One envelope is kept per graph, so an older revision cannot be fetched once a newer one is
  // saved. Naming a revision in a read is a check and not a way into the history.
  EXPECT_EQ(h.Err(kCallGraphGet, domain::ProjectGraphGetReq{"", "k", "a", first->Meta.Revision}),
            fmt::format(R"(project.graph.get: revision "{}" not found for k/a)", first->Meta.Revision));
  EXPECT_EQ(h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "k", "a", second->Meta.Revision})->Meta.Revision,
            second->Meta.Revision);
  EXPECT_EQ(h.Err(kCallGraphGet, domain::ProjectGraphGetReq{"", "k", "zz", ""}),
            "project.graph.get: graph k/zz not found");
  EXPECT_EQ(h.Err(kCallGraphSave, SaveReq("workflow_topo", "m", "", "")),
            "project.graph.save: workflow_topo graph is derived from cards and cannot be saved via graph.save");
  EXPECT_EQ(h.Err(kCallGraphGet, domain::ProjectGraphGetReq{"", "k", "", ""}),
            "project.graph.get: GraphKind and Id are required");

  // A kind with a slash and an id with one name different graphs.
  ASSERT_TRUE(h.Call<Env>(kCallGraphSave, SaveReq("a/b", "c", "", "", R"({"one":1})")));
  // Joining the kind and the id with a plain slash would turn both pairs into "a/b/c", and the
  // second save would replace the first. The store's key has to keep them apart.
  ASSERT_TRUE(h.Call<Env>(kCallGraphSave, SaveReq("a", "b/c", "", "", R"({"two":2})")));
  EXPECT_EQ(h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "a/b", "c", ""})->EnvelopeText, R"({"one":1})");
  EXPECT_EQ(h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "a", "b/c", ""})->EnvelopeText, R"({"two":2})");
}

TEST_F(ProjectTest, RevisionsCountFromTheStartTimeAndSavesAreStamped) {
  const zb::Time start = *zb::Time::ParseRFC3339("2027-01-02T03:04:05.5Z");
  Mount s = Basic();
  s.clock = std::make_shared<FakeClock>(start);
  Harness h(s);
  using Env = domain::ProjectGraphEnvelopeResp;
  zb::Result<Env> env = h.Call<Env>(kCallGraphSave, SaveReq("k", "a", "", ""));
  ASSERT_TRUE(env) << env.error().Text();
  // The counter begins at the start time in nanoseconds and is raised before use, so the first
  // revision is the start time plus one.
  EXPECT_EQ(env->Meta.Revision, fmt::format("rev-{}", start.UnixNano() + 1));
  EXPECT_EQ(env->Meta.CreatedAt, "2027-01-02T03:04:05.5Z");
  EXPECT_EQ(env->Meta.UpdatedAt, "2027-01-02T03:04:05.5Z");
  // An overwrite without a creation time is stamped afresh.
  s.clock->Advance(1s);
  zb::Result<Env> again = h.Call<Env>(kCallGraphSave, SaveReq("k", "a", "", ""));
  ASSERT_TRUE(again) << again.error().Text();
  // The creation time is not carried over from the stored graph. A caller that wants to keep it
  // has to send it along with the save.
  EXPECT_EQ(again->Meta.CreatedAt, "2027-01-02T03:04:06.5Z");
  // The clock moved a whole second, yet the number grew by one. It counts revisions minted since
  // the start and does not follow the time.
  EXPECT_EQ(again->Meta.Revision, fmt::format("rev-{}", start.UnixNano() + 2));
}

TEST_F(ProjectTest, WorkflowTopologyIsDerivedNeverStored) {
  Mount s = Basic();
  // Replaces the project's own derivation with a scripted one. It knows the map "m" at revision
  // "t1" and answers any other map with an empty revision and no error, which the read has to pass
  // on as a success.
  s.workflow_topo = [](const wa::PureContextPtr&,
                       std::string_view map_id) -> zb::Result<domain::ProjectGraphEnvelopeResp> {
    domain::ProjectGraphEnvelopeResp env;
    env.Meta.GraphKind = std::string(kWorkflowTopoKind);
    env.Meta.ID = std::string(map_id);
    env.Meta.Revision = map_id == "m" ? "t1" : "";
    return env;
  };
  Harness h(s);
  using Env = domain::ProjectGraphEnvelopeResp;
  EXPECT_EQ(h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "workflow_topo", "m", ""})->Meta.Revision, "t1");
  EXPECT_EQ(h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "workflow_topo", "none", ""})->Meta.Revision, "");
  EXPECT_EQ(h.Err(kCallGraphGet, domain::ProjectGraphGetReq{"", "workflow_topo", "m", "t0"}),
            R"(project.graph.get: revision "t0" not found for workflow_topo/m)");
}

TEST_F(ProjectTest, ConcurrentUpdatesLoseNothing) {
  Harness h(Basic());
  constexpr int kCards = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCards; ++i) {
    threads.emplace_back([&h, i] {
      EXPECT_EQ(h.Err(kCallOpenCard, domain::WikiOpenCardReq{fmt::format("c{}", i)}), "ok");
      EXPECT_EQ(h.Err(kCallSetStarred, domain::WikiSetStarredReq{fmt::format("s{}", i), true}), "ok");
      EXPECT_TRUE(
          h.Call<domain::ProjectGraphEnvelopeResp>(kCallGraphSave, SaveReq("k", fmt::format("g{}", i), "", "")));
    });
  }
  for (std::thread& t : threads) t.join();
  // Each of these calls reads a record, changes it and writes it back. If two could overlap
  // without a lock, one card would be lost and the count would fall below 24. The exact count also
  // shows that a new project begins with no open cards.
  EXPECT_EQ(h.Call<domain::WikiOpenCardsResp>(kCallGetOpenCards, domain::WikiOpenCardsReq{})->OpenCards.size(),
            static_cast<std::size_t>(kCards));
  EXPECT_EQ(h.Call<domain::WikiStarredResp>(kCallGetStarred, domain::WikiGetStarredReq{})->Starred.size(),
            static_cast<std::size_t>(kCards));
  std::set<std::string> revisions;
  for (int i = 0; i < kCards; ++i) {
    revisions.insert(h.Call<domain::ProjectGraphEnvelopeResp>(
                          kCallGraphGet, domain::ProjectGraphGetReq{"", "k", fmt::format("g{}", i), ""})
                         ->Meta.Revision);
  }
  // Revisions are minted under the same lock as the save. Fewer than 24 different values would
  // mean that two threads had been given the same number.
  EXPECT_EQ(revisions.size(), static_cast<std::size_t>(kCards));
}

TEST_F(ProjectTest, ConceptsAreReadFromTargetGraphs) {
  Harness h(Basic());
  using Env = domain::ProjectGraphEnvelopeResp;
  ASSERT_TRUE(h.Call<Env>(kCallGraphSave,
                          SaveReq("target", "t", "", "", R"({"Concepts":[{"Id":"c1","Desc":"one"},{"Id":"c2"}]})")));
  // A JSON string is a valid envelope text, so the save accepts it without looking inside. The
  // failure comes when a concept is asked for, since that needs an object with a list of concepts.
  ASSERT_TRUE(h.Call<Env>(kCallGraphSave, SaveReq("target", "bad", "", "", R"("text")")));
  zb::Result<domain::ProjectGraphConceptGetResp> c = h.Call<domain::ProjectGraphConceptGetResp>(
      kCallGraphConceptGet, domain::ProjectGraphConceptGetReq{"", "target", "t", "c1"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Concept.Desc, "one");
  EXPECT_EQ(h.Err(kCallGraphConceptGet, domain::ProjectGraphConceptGetReq{"", "target", "t", "c9"}),
            R"(project.graph.concept_get: concept "c9" not found)");
  EXPECT_TRUE(h.Err(kCallGraphConceptGet, domain::ProjectGraphConceptGetReq{"", "target", "bad", "c1"})
                  .starts_with("project.graph.concept_get: decode graph: "));
}

TEST_F(ProjectTest, RevisionsAfterARestartAreGreater) {
  using Env = domain::ProjectGraphEnvelopeResp;
  std::string before;
  {
    Harness h(Basic());
    before = h.Call<Env>(kCallGraphSave, SaveReq("k", "a", "", ""))->Meta.Revision;
  }
  Harness h(Basic());
  // The store came back from the file.
  EXPECT_EQ(h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "k", "a", ""})->Meta.Revision, before);
  std::string after = h.Call<Env>(kCallGraphSave, SaveReq("k", "a", "", ""))->Meta.Revision;
  // The new counter begins at the second start's time, which is later than the first start plus
  // its one save. Revisions therefore keep growing across restarts although the counter itself is
  // not stored.
  EXPECT_GT(RevNumber(after), RevNumber(before));
}

// A graphs file that cannot be read keeps the project up failed (before, it
// was moved aside at the first save and the user's graphs left the project):
// its calls, a graph save included, answer the cause naming the file, and
// nothing is written over it or put beside it.
TEST_F(ProjectTest, AnUnreadableGraphsFileFailsTheProjectAndIsNeverWrittenOver) {
  persist::document::testing::ForEachUnreadable(kTypeName, MetaFile("graphs.json"), [&](const std::string& cause) {
    Mount s = Basic();
    Harness h(s);
    bool logged = false;
    for (const std::string& line : h.logged()->Lines())
      logged |= line.starts_with("error project: load graphs failed error=");
    EXPECT_TRUE(logged);
    // The info call needs no graph and still answers the cause, because the failure belongs to the
    // project as a whole and not to the graph calls.
    for (const std::string& err :
         {h.Err(kCallGraphSave, SaveReq("k", "a", "", "")),
          h.Err(kCallGraphGet, domain::ProjectGraphGetReq{"", "k", "a", ""}), h.Err(kCallInfo)}) {
      persist::document::testing::ExpectCause(err, cause);
    }
  });
  // The start wrote no configuration in any of the rounds, so even the seeding of the default root
  // is held back when the graphs cannot be read.
  EXPECT_FALSE(fs::exists(DocPath(".rconfig")));
}

// The meta project and git ----------------------------------------------------

TEST_F(ProjectTest, SystemMetaProjectIsTheDataFolderUnlessSaidOtherwise) {
  struct Case {
    std::string name;
    std::string folder;
    std::optional<bool> flag;
    bool want_meta;
  };
  const std::string meta = (fs::path(DataDir()) / "data").string();
  std::string upper = meta;
  // The fourth character from the end is the first letter of the final "data", so the path differs
  // from the meta folder in that single letter.
  upper[upper.size() - 4] = 'D';
  for (const Case& c : std::vector<Case>{{"equal folder", meta, std::nullopt, true},
                                         {"equal after cleaning", meta + "/./", std::nullopt, true},
                                         {"explicit false wins", meta, false, false},
                                         {"letter case counts", upper, std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    // Every case runs under the same project id with another folder. Without this the roots stored
    // by the case before would be loaded for a project that lives elsewhere.
    fs::remove_all(StoreDir());
    fs::create_directories(c.folder);
    Mount s = Basic();
    s.project_dir = c.folder;
    s.flag = c.flag;
    Harness h(s);
    EXPECT_EQ(h.actor()->SystemMetaProject(), c.want_meta);
    std::vector<std::string> prefixes = h.actor()->CardSourcePrefixes();
    if (c.want_meta) {
      // The meta project keeps its files directly in its own folder, any other project in a
      // subfolder. The path is cleaned for the comparison alone: with "/./" at the end the project
      // still counts as the meta project, and MetaDir answers the folder as given.
      EXPECT_EQ(h.actor()->MetaDir(), c.folder);
      EXPECT_EQ(prefixes, (std::vector<std::string>{"builtin:", "plugin:", "agent:", "ext-skill:", "mcp:"}));
    } else {
      EXPECT_EQ(h.actor()->MetaDir(), (fs::path(c.folder) / kMetaDirName).string());
      EXPECT_EQ(prefixes, (std::vector<std::string>{"plugin:", "agent:", "ext-skill:", "mcp:"}));
    }
  }
}

std::string Git(const std::string& dir, const std::string& args) {
  // The folder is put between single quotes for the shell, so it must not contain one itself.
  // Error output is dropped, and a failing command shows up as an empty or shortened answer.
  std::string cmd = fmt::format("git -C '{}' {} 2>/dev/null", dir, args);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST_F(ProjectTest, GitRootGetsTheOursMergeDriver) {
  Mount s = Basic();
  ASSERT_EQ(std::system(fmt::format("git init -q '{}'", s.project_dir).c_str()), 0);
  Harness h(s);
  // The start sets the merge driver "ours" in the repository's own configuration to the command
  // "true". That command succeeds without touching the file, so git keeps the version of the
  // current branch.
  EXPECT_EQ(Git(s.project_dir, "config merge.ours.driver"), "true\n");
  EXPECT_TRUE(h.Call<domain::ProjectNoGitModeGetResp>(kCallNoGitModeGet, domain::ProjectNoGitModeGetReq{})->HasGitRepo);
}

// Destroy -----------------------------------------------------------------------

TEST_F(ProjectTest, WorktreesAreCleanedUpAtAnUnmountNeverAtExit) {
  auto cleaned = std::make_shared<wt::Journal>();
  Mount s = Basic();
  s.unmount = [cleaned](const wa::ContextPtr&, const std::string& root, WorktreeTables&) { cleaned->Add(root); };
  auto first = std::make_unique<Harness>(s);
  // Taken before the harness goes away, because the line looked for below is written while it is
  // being torn down.
  std::shared_ptr<wt::Journal> logged = first->logged();
  first.reset();  // the program exits: the container tears the whole tree down
  EXPECT_TRUE(cleaned->Lines().empty());
  EXPECT_EQ(logged->Count("info project: destroyed with its parent; worktrees kept"), 1);

  Harness h(s);
  ASSERT_TRUE(h.Unmount());
  // Waits for the cleanup before counting. The single entry then covers both harnesses, so it also
  // shows that the first one added nothing on its way out.
  EXPECT_TRUE(cleaned->Await(ProjectDir()));
  EXPECT_EQ(cleaned->Lines().size(), 1u);
}

TEST_F(ProjectTest, UnmountWithoutRootsCleansNothing) {
  auto cleaned = std::make_shared<wt::Journal>();
  Mount s = Basic();
  s.unmount = [cleaned](const wa::ContextPtr&, const std::string& root, WorktreeTables&) { cleaned->Add(root); };
  Harness h(s);
  // A push of one invalid entry is how a project ends up without roots. The unmount must still
  // succeed then, with a warning in the log and no cleanup.
  ASSERT_EQ(h.Err(kCallSyncRoots, domain::ProjectSyncRootsReq{{{"", ""}}}), "ok");
  ASSERT_TRUE(h.Unmount());
  EXPECT_TRUE(h.logged()->Await(
      "warn project: OnDestroy: no roots, skipping worktree cleanup error=project: no roots configured"));
  EXPECT_TRUE(cleaned->Lines().empty());
}

// The tick ----------------------------------------------------------------------

TEST_F(ProjectTest, TickRearmsOnEveryWayOut) {
  auto clock = std::make_shared<FakeClock>();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  Mount s = Basic();
  s.clock = clock;
  // The counter is raised before the test for failure, and the old value decides: the first call
  // sees 0 and returns, the second sees 1 and throws. Reaching four ticks thus proves that the one
  // after a failure was armed.
  s.tick = [ticks](const wa::PureContextPtr&) {
    // Every second tick fails outright: the next one must come all the same.
    if (ticks->fetch_add(1) % 2 == 1) throw std::runtime_error("tick failed");
  };
  Harness h(s);
  // The next tick is armed only after the last one returned: advancing
  // before that fires nothing, so the clock moves on until the tick comes.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(wt::Eventually([&] {
      // Checked before the clock is moved, so no further time passes once the awaited tick has
      // come. The step of five seconds is the tick's own interval.
      if (ticks->load() >= i) return true;
      clock->Advance(5s);
      return false;
    })) << i;
  }
}

// Spawning ----------------------------------------------------------------------

// Worktree records a test sets up, loaded at the start.
class FakeWorktrees final : public WorktreeHooks {
 public:
  std::map<std::string, domain::ProjectWorktree> records;
  std::map<std::string, std::string> bindings;
  std::vector<std::string> persisted;
  std::string load_error;  // what Load fails with; none when empty
  std::atomic<int> reconciled{0};
  std::mutex mu;

  zb::Status Load(WorktreeTables& t) override {
    if (!load_error.empty()) return zb::Fail(load_error);
    // The two table locks are taken with the worktree one first and the binding one second, here
    // and wherever else in these tests both are held. Code that took them the other way round
    // could deadlock with this.
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    t.worktrees = records;
    t.agent_worktree = bindings;
    return {};
  }
  zb::Result<bool> Reconcile(const std::string&, WorktreeTables&) override {
    // Counted and otherwise left undone. The counter lets a test prove that a start which could
    // not load its worktrees did not go on to reconcile them.
    ++reconciled;
    return false;
  }
  zb::Status PersistAll(WorktreeTables&) override { return {}; }
  zb::Status PersistManifest(WorktreeTables&, std::string_view id) override {
    // Manifests may be persisted from the container's threads while a test looks on, so the list
    // has a lock. The order of the ids is kept and compared by the spawn test.
    std::lock_guard lk(mu);
    persisted.emplace_back(id);
    return {};
  }
};

domain::ProjectWorktree Worktree(std::string id, std::string status) {
  domain::ProjectWorktree w;
  w.ID = id;
  w.Name = id;
  // The path is made up and does not exist on disk. The tests that use these records check which
  // folder is chosen and do not work inside it.
  w.Path = "/wt/" + id;
  w.Status = std::move(status);
  return w;
}

// Worktree manifests that cannot be read keep the project up failed: its
// calls answer the cause, and the start reconciles nothing (a reconcile
// would adopt the worktrees afresh over their manifests).
TEST_F(ProjectTest, UnreadableWorktreesFailTheProjectAndNothingIsReconciled) {
  auto w = std::make_shared<FakeWorktrees>();
  w->load_error = "project: cannot start: /x/c.json cannot be read (bad)";
  Mount s = Basic();
  s.worktrees = w;
  {
    Harness h(s);
    persist::document::testing::ExpectCause(h.Err(kCallInfo), w->load_error);
    EXPECT_EQ(w->reconciled.load(), 0);
  }
  // The mount holds a pointer to this same object, so clearing the error changes what the next
  // harness loads. The count of one at the end covers both starts and so leaves none for the
  // first.
  w->load_error.clear();
  Harness again(s);
  EXPECT_EQ(again.Err(kCallInfo), "ok");
  EXPECT_EQ(w->reconciled.load(), 1);
}

constexpr std::string_view kParent = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kSource = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class SpawnTest : public ProjectTest {
 protected:
  Mount WithWorktrees() {
    auto w = std::make_shared<FakeWorktrees>();
    // Three active worktrees and a stale one. The source agent and the parent agent are bound to
    // different ones, so the binding a new agent ends up with tells which of them it came from.
    for (const char* id : {"w-req", "w-src", "w-par"}) w->records[id] = Worktree(id, "active");
    w->records["w-old"] = Worktree("w-old", "stale");
    w->bindings[std::string(kSource)] = "w-src";
    w->bindings[std::string(kParent)] = "w-par";
    worktrees_ = w;
    Mount s = Basic();
    s.worktrees = w;
    return s;
  }
  std::shared_ptr<FakeWorktrees> worktrees_;
};

TEST_F(SpawnTest, WorktreePrecedence) {
  struct Case {
    std::string name;
    std::string worktree, clone_source;
    bool child;
    std::string want;  // the new agent's binding; empty: unbound
  };
  // The parent is set in the first three cases and has a binding of its own, so the first two
  // really show the requested worktree and the clone source winning over it. A worktree that is
  // not active is passed over without an error, and the agent starts unbound.
  const std::vector<Case> cases{{"worktree beats clone source", "w-req", std::string(kSource), true, "w-req"},
                                {"clone source beats parent", "", std::string(kSource), true, "w-src"},
                                {"parent's binding", "", "", true, "w-par"},
                                {"inactive worktree spawns unbound", "w-old", "", false, ""},
                                {"nothing binds", "", "", false, ""}};
  Harness h(WithWorktrees());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ProjectSpawnAgentReq req;
    req.SpawnName = fmt::format("agent{}", n++);
    req.WorktreeID = c.worktree;
    req.CloneSourceActorID = c.clone_source;
    if (c.child) req.ChildConfig = domain::ChildSpawnConfig{.ParentActorID = std::string(kParent)};
    zb::Result<domain::ProjectSpawnAgentResp> r = h.Call<domain::ProjectSpawnAgentResp>(kCallSpawnAgent, req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->ActorID.size(), 32u);
    // Read right after the answer, so the binding has to be in place by the time the spawn call
    // returns.
    EXPECT_EQ(h.actor()->Worktrees().BoundWorktree(r->ActorID), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(h.actor()->EffectiveRoots(r->ActorID).at(0).Path, "/wt/" + c.want);
    }
  }
  std::lock_guard lk(worktrees_->mu);
  // Each new binding writes the manifest of its worktree once, in the order of the spawns. The two
  // agents left unbound write none.
  EXPECT_EQ(worktrees_->persisted, (std::vector<std::string>{"w-req", "w-src", "w-par"}));
}

TEST_F(SpawnTest, InvalidActorIDSpawnsNothing) {
  Harness h(WithWorktrees());
  domain::ProjectSpawnAgentReq req;
  req.SpawnName = "a";
  // One character short of an actor id. The refusal has to come before the agent's constructor is
  // called, which the empty list at the end shows.
  req.ActorID = std::string(31, 'a');
  std::string err = h.Err(kCallSpawnAgent, req);
  EXPECT_TRUE(err.starts_with(fmt::format(R"(project.spawn_agent: invalid ActorId "{}": )", req.ActorID))) << err;
  EXPECT_EQ(h.Err(kCallSpawnAgent, domain::ProjectSpawnAgentReq{}), "project.spawn_agent: SpawnName required");
  std::lock_guard lk(h.agents()->mu);
  EXPECT_TRUE(h.agents()->top.empty());
}

TEST_F(SpawnTest, ATopLevelAgentWithoutAnIDIsGivenTheOneItRunsUnder) {
  Harness h(WithWorktrees());
  domain::ProjectSpawnAgentReq req;
  req.SpawnName = "fresh";
  zb::Result<domain::ProjectSpawnAgentResp> r = h.Call<domain::ProjectSpawnAgentResp>(kCallSpawnAgent, req);
  ASSERT_TRUE(r) << r.error().Text();
  // The test waits for the constructor's record before it compares, so it does not depend on
  // whether the agent is built before or after the call answers.
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(h.agents()->mu);
    return h.agents()->top.size() == 1;
  }));
  std::lock_guard lk(h.agents()->mu);
  EXPECT_EQ(r->ActorID.size(), 32u);
  EXPECT_EQ(h.agents()->top[0].ActorID, r->ActorID) << "the agent stores under the id it runs as";
}

TEST_F(SpawnTest, AgentsGetTheirArgumentsTheProjectAndTheAgentRole) {
  Harness h(WithWorktrees());
  ASSERT_EQ(h.Err(kCallDefaultBundlesSet, domain::ProjectDefaultBundlesSetReq{{"b1", "b2"}}), "ok");
  domain::ProjectSpawnAgentReq top;
  top.SpawnName = "top";
  top.ActorID = "cccccccccccccccccccccccccccccccc";
  top.DisplayName = "Top";
  top.GoalCondition = "done";
  top.GoalMaxTurns = 3;
  // The parent named here is bound to a worktree, yet both agents spawned below end up unbound.
  // This field records who the parent is; the binding is inherited through the child
  // configuration, whose parent has none.
  top.ParentAgentID = std::string(kParent);
  top.ExtraBundleIDs = {"b2", "b3"};
  zb::Result<domain::ProjectSpawnAgentResp> r = h.Call<domain::ProjectSpawnAgentResp>(kCallSpawnAgent, top);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ActorID, top.ActorID);

  // Copies everything but the name, the id and the child configuration. The id is cleared because
  // the first agent already runs under it, and the project then gives the child one of its own.
  domain::ProjectSpawnAgentReq child = top;
  child.SpawnName = "child";
  child.ActorID = "";
  child.ChildConfig = domain::ChildSpawnConfig{.ParentActorID = "dddddddddddddddddddddddddddddddd", .Task = "t"};
  zb::Result<domain::ProjectSpawnAgentResp> rc = h.Call<domain::ProjectSpawnAgentResp>(kCallSpawnAgent, child);
  ASSERT_TRUE(rc) << rc.error().Text();

  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(h.agents()->mu);
    return h.agents()->seen.size() == 2;
  }));
  std::lock_guard lk(h.agents()->mu);
  ASSERT_EQ(h.agents()->top.size(), 1u);
  ASSERT_EQ(h.agents()->child.size(), 1u);
  const TopLevelAgentArgs& t = h.agents()->top[0];
  EXPECT_EQ(t.ActorID, top.ActorID);
  EXPECT_EQ(t.DisplayName, "Top");
  ASSERT_TRUE(t.Goal.has_value());
  EXPECT_EQ(t.Goal->Condition, "done");
  EXPECT_EQ(t.Goal->MaxTurns, 3);
  // The project's defaults b1, b2 are joined with the requested b2, b3, and the shared one appears
  // once. The child gets the same list, so both ways of spawning apply the defaults.
  EXPECT_EQ(t.ExtraBundleIDs, (std::vector<std::string>{"b1", "b2", "b3"}));
  const ChildAgentArgs& c = h.agents()->child[0];
  EXPECT_EQ(c.Task, "t");
  EXPECT_EQ(c.Parent, nullptr);  // no such parent is running
  EXPECT_EQ(c.ExtraBundleIDs, (std::vector<std::string>{"b1", "b2", "b3"}));
  // Each found its own project and, calling as an agent, may not set roots.
  for (const std::string& seen : h.agents()->seen) {
    EXPECT_EQ(
        seen,
        R"(found forbidden: requires developer or manager role, got "agent" / forbidden: requires developer or manager role, got "agent")");
  }
  // The parent is recorded in either case: a worker that later loses its
  // binding is refused on the main root.
  EXPECT_FALSE(h.actor()->Worktrees().DenyUnboundSpawnChild("project.write", top.ActorID));
  // The source agent has a binding, so the check lets it through. It refuses agents that have a
  // recorded parent and no binding, which here are the two just spawned.
  EXPECT_TRUE(h.actor()->Worktrees().DenyUnboundSpawnChild("project.write", std::string(kSource)));
  zb::Status denied = h.actor()->Worktrees().DenyUnboundSpawnChild("project.write", rc->ActorID);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(),
            fmt::format("project.write: spawned worker (parent {}) lost its worktree binding; refusing to operate on "
                        "the main repo root",
                        kParent));
}

// The worktree cache at the start ---------------------------------------------

TEST_F(ProjectTest, StartLoadsTheManifestsAndReportsAFailedReconcileOnlyWithRecords) {
  // The project folder is no git repository: with no records the start
  // adopts nothing and logs nothing about it.
  Mount empty = Basic();
  empty.worktrees = std::make_shared<WorktreeRegistry>(DataDir() + "/.actors");
  {
    Harness h(empty);
    for (const std::string& line : h.logged()->Lines()) EXPECT_EQ(line.find("reconcile"), std::string::npos) << line;
  }
  const std::string manifests = DataDir() + "/.actors/project/" + std::string(kProjectID) + "/manifests";
  // A manifest as an earlier run would have left it, with one agent recorded in it. Its folder
  // does not exist, so the record can come from this file alone.
  WriteFile(manifests + "/w1.json", R"({"ID":"w1","Path":"/nowhere/w1","Status":"active","agents":{"a1":""}})");
  Mount s = Basic();
  s.worktrees = std::make_shared<WorktreeRegistry>(DataDir() + "/.actors");
  Harness h(s);
  bool logged = false;
  for (const std::string& line : h.logged()->Lines()) {
    // Listing the worktrees fails because the project folder is no repository. The same failure in
    // the first half goes unlogged, since there were no records that could be out of step with
    // git.
    logged |= line.starts_with(
        "error project: reconcile worktrees failed error=project: reconcile worktrees: git "
        "worktree list failed: ");
  }
  EXPECT_TRUE(logged);
  WorktreeTables& t = h.actor()->Worktrees();
  // The tables are read directly, so their locks are taken as the project's own readers would, in
  // the usual order.
  std::shared_lock a(t.worktree_parent_mu);
  std::shared_lock b(t.binding_mu);
  ASSERT_EQ(t.worktrees.count("w1"), 1u);
  EXPECT_EQ(t.worktrees.at("w1").Status, "active");  // records are left as they were
  EXPECT_EQ(t.agent_worktree.at("a1"), "w1");
}

// Runs git in `dir` for a test's set-up, with git's own configuration kept
// out of it.
void TestGit(const std::string& home, const std::string& dir, std::vector<std::string> args) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", home.c_str(), 1);
  git::GitRunResult r = git::GitRunWithTimeout(git::kGitTimeout, nullptr, dir, args);
  // An assertion in a helper leaves the helper and not the test that called it. A failed set-up
  // command is therefore reported, and the test goes on in a repository that is not as expected.
  ASSERT_TRUE(r.status.has_value()) << r.output;
}

// Without git a new worktree's refusal says why.
TEST_F(ProjectTest, WorktreeCreateWithoutGitSaysWhy) {
  Mount s = Basic();
  const std::string repo = ProjectDir();
  TestGit(dir_.path(), repo, {"init", "-q", "-b", "main"});
  // The empty commit gives the branch a HEAD to start from, so the refusal below cannot be blamed
  // on a repository without commits.
  TestGit(dir_.path(), repo,
          {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", "first"});
  s.worktrees = std::make_shared<WorktreeRegistry>(DataDir() + "/.actors");
  Harness h(s);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  fs::create_directories(dir_ / "empty-bin");
  ::setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
  // The call is waited for, so the path can be restored right after it. The environment belongs to
  // the whole process, and later tests need to find git again.
  const std::string created = h.Err(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"feat", "", "", ""});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(created.starts_with("project.worktree.create: ") &&
              created.ends_with(std::string(": ") + git::kErrGitNotInstalled.Text()))
      << created;
}

TEST_F(ProjectTest, WorktreeCallsCreateListGetAndDiscard) {
  Mount s = Basic();
  const std::string repo = ProjectDir();
  TestGit(dir_.path(), repo, {"init", "-q", "-b", "main"});
  TestGit(dir_.path(), repo, {"config", "user.name", "T"});
  TestGit(dir_.path(), repo, {"config", "user.email", "t@example.invalid"});
  WriteFile(repo + "/a.txt", "a\n");
  TestGit(dir_.path(), repo, {"add", "a.txt"});
  TestGit(dir_.path(), repo, {"commit", "-q", "-m", "first"});
  // Kept beside the mount, so that the test can ask the registry itself where worktrees and
  // manifests live and need not repeat its layout.
  auto registry = std::make_shared<WorktreeRegistry>(DataDir() + "/.actors");
  s.worktrees = registry;
  Harness h(s);

  EXPECT_EQ(h.Err(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{}), "project.worktree.create: Name required");
  zb::Result<domain::ProjectWorktree> made =
      h.Call<domain::ProjectWorktree>(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"feat", "", "", "map-1"});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->ID.size(), 36u);
  // The folder carries the generated id and not the branch name, so a name with slashes or one
  // used again later does not affect the path.
  EXPECT_EQ(made->Path, registry->WorktreeBaseDir() + "/" + made->ID);
  EXPECT_EQ(made->Branch, "feat");
  EXPECT_EQ(made->BaseRef, "HEAD");
  EXPECT_EQ(made->Status, "active");
  EXPECT_EQ(made->WorkflowMapID, "map-1");
  EXPECT_TRUE(fs::exists(made->Path + "/a.txt"));
  EXPECT_FALSE(fs::exists(made->Path + "/go.work"));
  EXPECT_TRUE(fs::exists(registry->ManifestStoreBase() + "/" + made->ID + ".json"));

  // The message names the worktree that holds the branch, so the caller can go there. The refusals
  // leave no record behind, as the count of two in the list below confirms.
  EXPECT_EQ(h.Err(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"feat", "", "", ""}),
            "project.worktree.create: branch \"feat\" already exists (worktree \"" + made->ID + "\")");
  // Git would read a base that begins with a dash as an option, so it is refused before git is
  // run.
  EXPECT_EQ(h.Err(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"opt", "--orphan", "", ""}),
            "project.worktree.create: base ref \"--orphan\" may not begin with \"-\"");
  // A base ref wins; the parent is then not looked up.
  zb::Result<domain::ProjectWorktree> based = h.Call<domain::ProjectWorktree>(
      kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"based", "main", "no-such-parent", ""});
  ASSERT_TRUE(based) << based.error().Text();
  EXPECT_EQ(based->BaseRef, "main");
  EXPECT_EQ(h.Err(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"child", "", "no-such-parent", ""}),
            "project.worktree.create: parent worktree \"no-such-parent\" not found");

  zb::Result<domain::ProjectWorktreeListResp> list =
      h.Call<domain::ProjectWorktreeListResp>(kCallWorktreeList, domain::ProjectWorktreeListReq{});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Worktrees.size(), 2u);
  EXPECT_EQ(h.Call<domain::ProjectWorktree>(kCallWorktreeGet, domain::ProjectWorktreeGetReq{made->ID})->Name, "feat");
  EXPECT_EQ(h.Err(kCallWorktreeGet, domain::ProjectWorktreeGetReq{"nope"}),
            "project.worktree.get: worktree \"nope\" not found");

  // A caller without an identity is no bound agent; an unknown agent is
  // not bound.
  EXPECT_TRUE(h.Call<domain::ProjectWorktreeAgentBindingsResp>(kCallWorktreeAgentBindings,
                                                               domain::ProjectWorktreeAgentBindingsReq{})
                  ->Bindings.empty());
  EXPECT_EQ(h.Err(kCallWorktreeBoundCheck, domain::ProjectWorktreeBoundCheckReq{}),
            "project.worktree.bound_check: AgentActorID required");
  // Binds through the tables and not by spawning, as no agent has to run for the checks that
  // follow.
  ASSERT_TRUE(h.actor()->Worktrees().Bind("agent-1", made->ID).has_value());
  zb::Result<domain::ProjectWorktreeBoundCheckResp> bound = h.Call<domain::ProjectWorktreeBoundCheckResp>(
      kCallWorktreeBoundCheck, domain::ProjectWorktreeBoundCheckReq{"agent-1"});
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->Bound);
  EXPECT_EQ(bound->WorktreePath, made->Path);
  // A person signed in sees which agent works in which worktree; an agent
  // sees only its own binding, and this one has none.
  struct BindingsCase {
    std::string role;
    std::vector<std::string> seen;
  };
  for (const BindingsCase& bc : std::vector<BindingsCase>{
           {"admin", {"agent-1 " + made->ID + " feat active " + made->Path}},
           {"viewer", {"agent-1 " + made->ID + " feat active " + made->Path}},
           {"agent", {}},
       }) {
    zb::Result<domain::ProjectWorktreeAgentBindingsResp> seen = h.Call<domain::ProjectWorktreeAgentBindingsResp>(
        kCallWorktreeAgentBindings, domain::ProjectWorktreeAgentBindingsReq{}, bc.role);
    ASSERT_TRUE(seen) << bc.role << ": " << seen.error().Text();
    std::vector<std::string> got;
    for (const domain::ProjectWorktreeAgentBinding& b : seen->Bindings) {
      got.push_back(fmt::format("{} {} {} {} {}", b.AgentActorID, b.WorktreeID, b.Branch, b.Status, b.WorktreePath));
    }
    EXPECT_EQ(got, bc.seen) << bc.role;
  }

  // Only an untracked file and no Force: refused, nothing changes.
  WriteFile(made->Path + "/new.txt", "n\n");
  // An untracked file counts as a change, since it would be lost with the folder. The discard is
  // refused as a whole, and the file is still there afterwards.
  EXPECT_EQ(h.Err(kCallWorktreeDiscard, domain::ProjectWorktreeDiscardReq{made->ID, false}),
            "project.worktree.discard: worktree has uncommitted changes, requires Force=true");
  EXPECT_TRUE(fs::exists(made->Path + "/new.txt"));
  EXPECT_EQ(h.Err(kCallWorktreeDiscard, domain::ProjectWorktreeDiscardReq{"nope", true}),
            "project.worktree.discard: worktree \"nope\" not found");
  // Set before the discard, so that the two kinds of link can be told apart: the binding to the
  // worktree has to go, while the parent remains. With both in that state the agent is refused on
  // the main root and does not slip onto it.
  h.actor()->Worktrees().SetParent("agent-1", "agent-0");
  EXPECT_EQ(h.Err(kCallWorktreeDiscard, domain::ProjectWorktreeDiscardReq{made->ID, true}), "ok");
  EXPECT_FALSE(fs::exists(made->Path));
  EXPECT_FALSE(fs::exists(registry->ManifestStoreBase() + "/" + made->ID + ".json"));
  EXPECT_EQ(h.Err(kCallWorktreeGet, domain::ProjectWorktreeGetReq{made->ID}),
            "project.worktree.get: worktree \"" + made->ID + "\" not found");
  EXPECT_EQ(h.actor()->Worktrees().BoundWorktree("agent-1"), "");
  {
    std::shared_lock lk(h.actor()->Worktrees().worktree_parent_mu);
    EXPECT_EQ(h.actor()->Worktrees().agent_parent.at("agent-1"), "agent-0");  // the parent link stays
  }
  // The discarded branch is gone, "main" is kept.
  git::GitRunResult branches = git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo, {"branch", "--list"});
  // Git marks a branch checked out in another worktree with a plus and the current one with a
  // star. "feat" is missing from the list, so the discard removed the branch along with the
  // folder.
  EXPECT_EQ(branches.output, "+ based\n* main\n");  // "based" is checked out in its worktree

  // A checkout holding a symbolic link is refused and leaves nothing behind.
  fs::create_symlink("a.txt", repo + "/link");
  TestGit(dir_.path(), repo, {"add", "link"});
  // The link has to be committed, because a new worktree is checked out from the commit and would
  // not contain a file that is merely present in the main folder.
  TestGit(dir_.path(), repo, {"commit", "-q", "-m", "link"});
  const std::string err = h.Err(kCallWorktreeCreate, domain::ProjectWorktreeCreateReq{"linked", "", "", ""});
  EXPECT_TRUE(err.starts_with("project.worktree.create: worktree contains symlinks or junctions: symlink found: "))
      << err;
  // The branch is made before the checkout can be examined, so the refusal has to take it back.
  // The list and the folder count below check the record and the directory in the same way.
  EXPECT_EQ(git::GitRunWithTimeout(git::kGitTimeout, nullptr, repo, {"branch", "--list", "linked"}).output, "");
  EXPECT_EQ(
      h.Call<domain::ProjectWorktreeListResp>(kCallWorktreeList, domain::ProjectWorktreeListReq{})->Worktrees.size(),
      1u);
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(registry->WorktreeBaseDir())) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u);  // "based" alone
}

TEST_F(ProjectTest, CallersFolderFollowsItsBinding) {
  Harness h(Basic());
  WorktreeTables& t = h.actor()->Worktrees();
  {
    std::unique_lock a(t.worktree_parent_mu);
    t.worktrees["w-on"] = Worktree("w-on", "active");
    t.worktrees["w-off"] = Worktree("w-off", "stale");
  }
  ASSERT_TRUE(t.Bind("bound", "w-on").has_value());
  {
    std::unique_lock b(t.binding_mu);
    // Written straight into the table, so the agent points at an inactive worktree without
    // depending on what the binding call would accept.
    t.agent_worktree["stale"] = "w-off";
  }
  EXPECT_EQ(h.actor()->RootPathFor("bound").value(), "/wt/w-on");
  // A broken binding is an error and does not fall back to the project folder, or the agent would
  // go on working in the main checkout without noticing. An empty or unknown caller has no binding
  // and gets the project folder.
  EXPECT_EQ(h.actor()->RootPathFor("stale").error().Text(),
            "project: bound worktree is not active; call project.worktree.exit to release the binding");
  EXPECT_EQ(h.actor()->RootPathFor("").value(), ProjectDir());
  EXPECT_EQ(h.actor()->RootPathFor("nobody").value(), ProjectDir());

  std::string ran_in;
  auto op = [&](const std::string& dir) {
    ran_in = dir;
    return zb::Status();
  };
  // The first part of the answer tells whether the operation was run in a worktree. For a stale,
  // unknown or empty caller it is false and the operation is not called at all, so the caller has
  // to handle that case itself.
  EXPECT_EQ(h.actor()->WorktreeDo("bound", op).first, true);
  EXPECT_EQ(ran_in, "/wt/w-on");
  ran_in.clear();
  for (const char* caller : {"stale", "nobody", ""}) {
    EXPECT_EQ(h.actor()->WorktreeDo(caller, op).first, false) << caller;
  }
  EXPECT_EQ(ran_in, "");
}

TEST_F(ProjectTest, ClearingProtectedFilesRewritesTheConfigurationOnlyWithAnEntry) {
  Harness h(Basic());
  const std::string before = ReadFile(DocPath(".rconfig"));
  fs::remove(DocPath(".rconfig"));
  WriteFile(DocPath(".rconfig"), before);
  // The file's time stamp shows whether it was written, which its content could not, as a needless
  // rewrite would produce the same text.
  const auto stamp = fs::last_write_time(DocPath(".rconfig"));
  ASSERT_TRUE(h.actor()->ClearWorktreeProtectedFiles("w1").has_value());
  EXPECT_EQ(fs::last_write_time(DocPath(".rconfig")), stamp);
  EXPECT_EQ(ReadFile(DocPath(".rconfig")), before);

  ASSERT_TRUE(h.actor()
                  ->UpdateConfigCard([](ConfigCard& c) {
                    c.ProtectedFilesByWorktree =
                        std::map<std::string, std::vector<std::string>>{{"w1", {"a.go"}}, {"w2", {"b.go"}}};
                  })
                  .has_value());
  // Removes the entry of "w1" and leaves that of "w2" in place, so discarding one worktree does
  // not lift the protection kept for another.
  ASSERT_TRUE(h.actor()->ClearWorktreeProtectedFiles("w1").has_value());
  const std::map<std::string, std::vector<std::string>> left{{"w2", {"b.go"}}};
  EXPECT_EQ(h.actor()->ConfigSnapshot()->ProtectedFilesByWorktree, left);
}

TEST_F(ProjectTest, WorkflowMapsAnswerTheirGraphAndFrontier) {
  Harness h(Basic());
  // Two maps: "m" with no tasks, and "w" with the task "a", which is done, and "b", which depends
  // on it. The first serves the graph checks and the second the frontier.
  const std::vector<std::pair<std::string, std::string>> cards{
      {"m", "---\nid: m\ntype: workflow\ndata:\n  scope:\n    include: []\n---\n"},
      {"w", "---\nid: w\ntype: workflow\ndata:\n  scope:\n    include: [a, b]\n---\n"},
      {"a", "---\nid: a\ntype: task\nparent: w\nstatus: done\n---\n"},
      {"b", "---\nid: b\ntype: task\nparent: w\nstatus: todo\ndata:\n  depends_on: [a]\n---\n"},
  };
  for (const auto& [id, text] : cards) {
    // Saved through the card store directly, so the calls that edit cards and maps take no part
    // and cannot have prepared a graph beforehand.
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(h.actor()->CardStore()->Save(c)) << id;
  }
  h.actor()->Workflow()->Init(nullptr, "m");
  using Env = domain::ProjectGraphEnvelopeResp;
  zb::Result<Env> env = h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "workflow_topo", "m", ""});
  ASSERT_TRUE(env) << env.error().Text();
  // The derived graph counts its revisions from one for the map, unlike stored graphs, whose
  // numbers begin at the start time.
  EXPECT_EQ(env->Meta.Revision, "rev-1");
  EXPECT_EQ(env->EnvelopeText, R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(h.Err(kCallGraphGet, domain::ProjectGraphGetReq{"", "workflow_topo", "m", "rev-2"}),
            R"(project.graph.get: revision "rev-2" not found for workflow_topo/m)");
  zb::Result<Env> missing = h.Call<Env>(kCallGraphGet, domain::ProjectGraphGetReq{"", "workflow_topo", "none", ""});
  // A map that does not exist is answered with an empty graph and no revision, not with an error.
  // The empty revision is how a caller can tell it from an existing map without tasks.
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->Meta.Revision, "");
  EXPECT_EQ(missing->Meta.SchemaVersion, "workflow_topo.v1");
  EXPECT_EQ(missing->EnvelopeText, R"({"nodes":[],"edges":[]})");

  zb::Result<domain::WikiFrontierResp> f =
      h.Call<domain::WikiFrontierResp>(kCallWikiFrontier, domain::WikiFrontierReq{"w"});
  ASSERT_TRUE(f) << f.error().Text();
  // The frontier holds the tasks that can be worked on now. "a" is left out because it is done,
  // and for the same reason the one dependency of "b" is met.
  ASSERT_EQ(f->TaskCards.size(), 1u);
  EXPECT_EQ(f->TaskCards[0].ID, "b");
  EXPECT_EQ(h.Err(kCallWikiFrontier, domain::WikiFrontierReq{""}), "project.wiki.frontier: MapId is required");
}

}  // namespace
}  // namespace quillnest::project
