/*
 * Drives the tree through its public interface, with fakes in place of the container: the
 * allocator mints named references and runs a hook a test can set, and the Idler and Terminator
 * write to the allocator's log. TreeTest builds one tree per test; a test that needs other
 * operations makes its own with New on the same root and allocator. Because the hook runs inside
 * Build, a test can spawn, register or destroy while a child is pending. The log shows the order
 * of calls out of the tree, Walked shows what is left in it, and changes_ counts notifications.
 */
#include "wendrel/tree/tree.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::tree {
namespace {

using actor::RefPtr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Status;

// Carries a name besides its identifier so that logs and walks can be compared as plain strings.
// Invoke fails, as the tree has no need to call an actor.
class FakeRef final : public actor::Ref {
 public:
  FakeRef(id::ActorID id, std::string name) : id_(id), name_(std::move(name)) {}
  id::ActorID ID() const override { return id_; }
  zarvo::base::Result<actor::CallPtr> Invoke(const concurrency::ContextPtr&, std::string_view,
                                             const zarvo::schema::Any&,
                                             const std::vector<message::Headers>&) const override {
    return Fail("fake ref");
  }
  std::optional<std::string> Service() const override { return std::nullopt; }
  const std::string& Name() const { return name_; }

 private:
  id::ActorID id_;
  std::string name_;
};

// The cast holds because the tests give the tree nothing but FakeRef objects; null is printed as a
// word instead of being dereferenced.
std::string NameOf(const RefPtr& ref) { return ref ? static_cast<const FakeRef&>(*ref).Name() : "<null>"; }

std::vector<std::string> Names(const std::vector<RefPtr>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(NameOf(r));
  return out;
}

std::shared_ptr<id::Canonical> Ids() {
  // One sequence serves roots, children and strangers alike; the tests count on it not to repeat
  // an identifier.
  static auto gen = id::NewCanonical(1, 0, nullptr);
  return gen;
}

// Mints a reference per reservation (or uses the props identifier) and runs
// the test's build hook; records aborts.
class FakeAllocator final : public Allocator {
 public:
  using BuildHook = std::function<Status(const RefPtr& parent, std::string_view name, const RefPtr& child)>;

  void Abort(const RefPtr& child) override { Note("abort " + NameOf(child)); }
  Status Build(const RefPtr& parent, const actor::Props&, std::string_view name, const RefPtr& child) override {
    BuildHook hook;
    {
      std::lock_guard lock(mu_);
      // Copied out so that the hook runs without mu_: a hook that spawns comes back into Build,
      // which would deadlock on the same mutex.
      hook = on_build_;
    }
    return hook ? hook(parent, name, child) : Status{};
  }
  zarvo::base::Result<RefPtr> Reserve(const RefPtr&, const actor::Props& props, std::string_view name) override {
    if (nil_ref_) return RefPtr{};
    // A test picks the identifier through the props to force a collision; otherwise a new one is
    // drawn.
    const id::ActorID id = props.ID().IsZero() ? Ids()->Next() : props.ID();
    return std::make_shared<FakeRef>(id, std::string(name));
  }

  void OnBuild(BuildHook hook) {
    std::lock_guard lock(mu_);
    on_build_ = std::move(hook);
  }
  void Note(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Read by Reserve without mu_, so it may be changed only while no spawn is running.
  bool nil_ref_ = false;

 private:
  std::mutex mu_;
  BuildHook on_build_;
  std::vector<std::string> log_;
};

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config{
        .Root = root_,
        .Allocator = alloc_,
        .Idler =
            [this](const RefPtr& ref) {
              alloc_->Note("idle " + NameOf(ref));
              return Status{};
            },
        .Terminator = [this](const RefPtr& ref) -> Status {
          // Logged before the outcome is chosen, so a termination that fails is in the log as
          // well.
          alloc_->Note("terminate " + NameOf(ref));
          if (failing_.contains(NameOf(ref))) return Fail("cannot end " + NameOf(ref));
          return {};
        },
    };
    auto made = New(std::move(config));
    ASSERT_TRUE(made.has_value());
    tree_ = *made;
    // Counts changes of this tree only; a test that puts another one into tree_ gets no count from
    // it.
    tree_->OnChange([this] { changes_.fetch_add(1); });
  }

  RefPtr MustSpawn(const RefPtr& parent, std::string_view name) {
    auto got = tree_->Spawn(parent, actor::Props(), name);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. A failed spawn is reported and gives null.
    EXPECT_TRUE(got.has_value()) << name << ": " << (got ? "" : got.error().Text());
    return got ? *got : nullptr;
  }

  std::vector<std::string> Walked() {
    std::vector<std::string> seen;
    tree_->Walk([&](const RefPtr& r) {
      seen.push_back(NameOf(r));
      return true;
    });
    return seen;
  }

  RefPtr root_ = std::make_shared<FakeRef>(Ids()->Next(), "root");
  std::shared_ptr<FakeAllocator> alloc_ = std::make_shared<FakeAllocator>();
  std::set<std::string> failing_;
  std::shared_ptr<Tree> tree_;
  std::atomic<int> changes_{0};
};

TEST(TreeNew, RequiresEveryCollaborator) {
  const RefPtr root = std::make_shared<FakeRef>(Ids()->Next(), "root");
  const auto alloc = std::make_shared<FakeAllocator>();
  const ActorOp op = [](const RefPtr&) { return Status{}; };
  struct Case {
    Config config;
    std::string want;
  };
  // Each entry leaves out exactly one required member, so the error must name that one.
  const std::vector<Case> cases{
      {Config{.Allocator = alloc, .Idler = op, .Terminator = op}, "wendrel/tree: Config.Root required"},
      {Config{.Root = root, .Idler = op, .Terminator = op}, "wendrel/tree: Config.Allocator required"},
      {Config{.Root = root, .Allocator = alloc, .Terminator = op}, "wendrel/tree: Config.Idler required"},
      {Config{.Root = root, .Allocator = alloc, .Idler = op}, "wendrel/tree: Config.Terminator required"},
  };
  for (const Case& c : cases) {
    auto got = New(c.config);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto ok = New(Config{.Root = root, .Allocator = alloc, .Idler = op, .Terminator = op});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Root(), root);
  EXPECT_EQ((*ok)->LookupID(root->ID()), root);
  EXPECT_EQ((*ok)->Parent(root), nullptr);
}

TEST_F(TreeTest, SpawnAndQueries) {
  // b is spawned first, so finding a before b proves the order by name and not by age.
  RefPtr b = MustSpawn(root_, "b");
  RefPtr a = MustSpawn(root_, "a");
  RefPtr a1 = MustSpawn(a, "a1");
  EXPECT_EQ(changes_.load(), 3);

  EXPECT_THAT(Names(tree_->Children(root_)), ElementsAre("a", "b"));
  EXPECT_THAT(Names(tree_->Children(a)), ElementsAre("a1"));
  EXPECT_THAT(tree_->Children(std::make_shared<FakeRef>(Ids()->Next(), "stranger")), IsEmpty());
  EXPECT_EQ(tree_->Parent(a1), a);
  EXPECT_EQ(tree_->Parent(a), root_);
  EXPECT_EQ(tree_->LookupID(a1->ID()), a1);
  EXPECT_THAT(Walked(), ElementsAre("root", "a", "a1", "b"));

  int visits = 0;
  // Returns true for root and false for a, so the walk ends after two of the four actors.
  tree_->Walk([&](const RefPtr&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

TEST_F(TreeTest, SpawnRefusals) {
  MustSpawn(root_, "a");
  struct Case {
    std::string label;
    RefPtr parent;
    actor::Props props;
    bool nil_ref;
    const Error* want;
    std::string want_text;
  };
  // Entries after the first two use the real root, so that they pass the parent check and reach
  // the one under test.
  const std::vector<Case> cases{
      {"null parent", nullptr, {}, false, &kErrParentUnknown, "wendrel/tree: parent unknown"},
      {"unregistered parent",
       std::make_shared<FakeRef>(Ids()->Next(), "x"),
       {},
       false,
       &kErrParentUnknown,
       "wendrel/tree: parent unknown"},
      {"name taken", root_, {}, false, &kErrNameTaken, "wendrel/tree: name taken"},
      {"reserved id already in tree", root_, actor::Props().WithID(root_->ID()), false, &kErrWouldCycle,
       "wendrel/tree: would create cycle"},
      {"nil ref", root_, {}, true, nullptr, "wendrel/tree: allocator returned nil ref"},
  };
  for (const Case& c : cases) {
    alloc_->nil_ref_ = c.nil_ref;
    // The cases share the name fresh. A refused spawn that kept it would turn the next error into
    // name taken.
    auto got = tree_->Spawn(c.parent, c.props, c.label == "name taken" ? "a" : "fresh");
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().Text(), c.want_text) << c.label;
    // The null-reference error has no public name, so text is all there is to compare.
    if (c.want != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.want)) << c.label;
    }
  }
  EXPECT_THAT(Names(tree_->Children(root_)), ElementsAre("a"));
}

// The child is visible to nobody while its build runs, yet already holds its
// name; a grandchild built meanwhile is hidden from Walk with it.
TEST_F(TreeTest, PendingChildHoldsItsNameButIsInvisible) {
  // entered tells the test that the child is pending; release lets the build finish. Between the
  // two the state stays still while the queries run.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RefPtr pending;
  RefPtr grandchild;
  alloc_->OnBuild([&](const RefPtr&, std::string_view name, const RefPtr& child) -> Status {
    // The nested spawn of g runs this hook too and must leave here, or it would spawn and wait in
    // turn.
    if (name != "slow") return {};
    pending = child;
    // The build runs without the lock: it may spawn under its own child.
    grandchild = MustSpawn(child, "g");
    entered.set_value();
    released.wait();
    return {};
  });
  // The async policy starts a thread at once; a deferred call would run first at get, and the wait
  // on entered below would not end.
  auto spawned = std::async(std::launch::async, [&] { return tree_->Spawn(root_, actor::Props(), "slow"); });
  entered.get_future().wait();

  // Refused at the name check, before any build; a second build of slow would block on released.
  auto dup = tree_->Spawn(root_, actor::Props(), "slow");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(kErrNameTaken));
  EXPECT_THAT(tree_->Children(root_), IsEmpty());
  EXPECT_EQ(tree_->LookupID(pending->ID()), nullptr);
  EXPECT_EQ(tree_->Parent(pending), nullptr);
  EXPECT_THAT(Walked(), ElementsAre("root"));
  auto stop = tree_->Stop(pending);
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(stop.error().Is(kErrTargetUnknown));

  release.set_value();
  auto got = spawned.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, pending);
  EXPECT_EQ(tree_->LookupID(pending->ID()), pending);
  EXPECT_THAT(Walked(), ElementsAre("root", "slow", "g"));
}

TEST_F(TreeTest, FailedBuildLeavesNoTrace) {
  const Error boom("boom");
  RefPtr failed;
  RefPtr inner;
  alloc_->OnBuild([&](const RefPtr&, std::string_view name, const RefPtr& child) -> Status {
    if (name != "doomed") return {};
    failed = child;
    inner = MustSpawn(child, "inner");
    // Registration asks just for a node in the tree, so an owner that is still pending may
    // publish.
    EXPECT_TRUE(tree_->RegisterGlobalService(child, "svc", child).has_value());
    EXPECT_TRUE(tree_->RegisterScopedService(child, "local", child).has_value());
    return Fail(boom);
  });
  const int changes_before = changes_.load();
  auto got = tree_->Spawn(root_, actor::Props(), "doomed");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(boom));

  // inner goes before its parent. It gets no abort, because its own spawn had succeeded; only the
  // reservation of doomed is given back.
  EXPECT_THAT(alloc_->Log(), ElementsAre("terminate inner", "terminate doomed", "abort doomed"));
  EXPECT_EQ(changes_.load(), changes_before + 1);  // only the inner spawn
  EXPECT_EQ(tree_->LookupID(inner->ID()), nullptr);
  alloc_->OnBuild(nullptr);
  RefPtr other = MustSpawn(root_, "doomed");
  EXPECT_TRUE(tree_->RegisterGlobalService(other, "svc", other).has_value());
  // local was scoped before. A leftover scoped entry would refuse it as a global name.
  EXPECT_TRUE(tree_->RegisterGlobalService(other, "local", other).has_value());
}

TEST_F(TreeTest, RemovalDuringBuildFailsTheSpawn) {
  struct Case {
    std::string label;
    bool destroy_parent;  // else the child itself
    const Error* want;
  };
  for (const Case& c :
       {Case{"child destroyed", false, &kErrTargetUnknown}, Case{"parent destroyed", true, &kErrParentUnknown}}) {
    RefPtr parent = MustSpawn(root_, c.label);
    alloc_->OnBuild([&](const RefPtr& p, std::string_view, const RefPtr& child) -> Status {
      EXPECT_TRUE(tree_->Destroy(c.destroy_parent ? p : child).has_value());
      // The build reports success, so the spawn can fail only through the check it makes after
      // locking again.
      return {};
    });
    auto got = tree_->Spawn(parent, actor::Props(), "kid");
    alloc_->OnBuild(nullptr);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.label << ": " << got.error().Text();
    // Destroy has already terminated the kid, so the rollback adds nothing but the abort.
    EXPECT_EQ(alloc_->Log().back(), "abort kid") << c.label;
  }
  // In the first case just the kid was removed and its parent stays; in the second the parent went
  // with it.
  EXPECT_THAT(Walked(), ElementsAre("root", "child destroyed"));
}

TEST_F(TreeTest, DestroyTerminatesInPostOrderAndJoinsErrors) {
  RefPtr top = MustSpawn(root_, "top");
  // Spawned against the order of names: destruction must give x, y, a, k, b, top whatever the age.
  RefPtr b = MustSpawn(top, "b");
  RefPtr a = MustSpawn(top, "a");
  MustSpawn(b, "k");
  MustSpawn(a, "y");
  MustSpawn(a, "x");
  ASSERT_TRUE(tree_->RegisterGlobalService(a, "files", a).has_value());
  ASSERT_TRUE(tree_->RegisterScopedService(top, "near", top).has_value());
  // x is terminated first and b just before top; the log must still hold all six.
  failing_ = {"x", "b"};
  const int changes_before = changes_.load();

  auto st = tree_->Destroy(top);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot end x\ncannot end b");
  EXPECT_THAT(alloc_->Log(),
              ElementsAre("terminate x", "terminate y", "terminate a", "terminate k", "terminate b", "terminate top"));
  EXPECT_EQ(changes_.load(), changes_before + 1);
  EXPECT_THAT(Walked(), ElementsAre("root"));
  EXPECT_EQ(tree_->LookupID(a->ID()), nullptr);
  // Their services went with them.
  EXPECT_TRUE(tree_->RegisterGlobalService(root_, "files", root_).has_value());
  EXPECT_TRUE(tree_->RegisterGlobalService(root_, "near", root_).has_value());

  auto again = tree_->Destroy(top);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrTargetUnknown));
  EXPECT_TRUE(tree_->Destroy(nullptr).error().Is(kErrTargetUnknown));
}

// With TerminateTogether, each run of leaves of one parent is handed over
// as one batch and everything else still ends one by one, so every actor
// still ends after its children; the outcomes keep the post order.
TEST_F(TreeTest, DestroyEndsRunsOfSiblingLeavesTogether) {
  auto made = New(Config{
      .Root = root_,
      .Allocator = alloc_,
      .Idler = [](const RefPtr&) { return Status{}; },
      .Terminator = [this](const RefPtr& ref) -> Status {
        alloc_->Note("terminate " + NameOf(ref));
        if (NameOf(ref) == "b") return Fail("cannot end b");
        return {};
      },
      .TerminateTogether =
          [this](const std::vector<RefPtr>& refs) {
            std::string names;
            std::vector<Status> out;
            for (const RefPtr& r : refs) {
              names += " " + NameOf(r);
              // One outcome per actor in the order given; y fails inside a batch and b alone, so
              // the joined text shows that both routes feed one list.
              out.push_back(NameOf(r) == "y" ? Status(Fail("cannot end y")) : Status{});
            }
            alloc_->Note("together" + names);
            return out;
          },
  });
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Tree> tree = *made;
  auto spawn = [&](const RefPtr& parent, std::string_view name) { return *tree->Spawn(parent, actor::Props(), name); };
  RefPtr top = spawn(root_, "top");
  RefPtr a = spawn(top, "a");
  spawn(a, "x");
  spawn(a, "y");
  RefPtr b = spawn(top, "b");
  spawn(b, "k");
  spawn(top, "c");
  spawn(top, "d");

  auto st = tree->Destroy(top);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot end y\ncannot end b");
  // k is a run of one and goes to the Terminator; b has a child and so cannot join c and d.
  EXPECT_THAT(alloc_->Log(), ElementsAre("together x y", "terminate a", "terminate k", "terminate b", "together c d",
                                         "terminate top"));
}

TEST_F(TreeTest, DestroyingTheRootEmptiesTheTree) {
  MustSpawn(root_, "a");
  ASSERT_TRUE(tree_->Destroy(root_).has_value());
  EXPECT_THAT(alloc_->Log(), ElementsAre("terminate a", "terminate root"));
  // The tree still holds its root node, so Walk has to notice that it is no longer registered.
  EXPECT_THAT(Walked(), IsEmpty());
  EXPECT_TRUE(tree_->Spawn(root_, actor::Props(), "b").error().Is(kErrParentUnknown));
}

TEST_F(TreeTest, StopIdlesLiveActorsOnly) {
  RefPtr a = MustSpawn(root_, "a");
  ASSERT_TRUE(tree_->Stop(a).has_value());
  EXPECT_THAT(alloc_->Log(), ElementsAre("idle a"));
  EXPECT_EQ(tree_->LookupID(a->ID()), a);  // still in the tree
  for (const RefPtr& unknown : {RefPtr{}, RefPtr(std::make_shared<FakeRef>(Ids()->Next(), "u"))}) {
    auto st = tree_->Stop(unknown);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "wendrel/tree: target unknown");
  }
}

TEST_F(TreeTest, ScopedServicesAreSeenByDescendantsOnly) {
  RefPtr a = MustSpawn(root_, "a");
  RefPtr g = MustSpawn(a, "g");
  RefPtr gg = MustSpawn(g, "gg");
  // These two targets are not spawned: a scoped service may point to a reference outside the tree.
  RefPtr root_svc = std::make_shared<FakeRef>(Ids()->Next(), "root-svc");
  RefPtr a_svc = std::make_shared<FakeRef>(Ids()->Next(), "a-svc");
  ASSERT_TRUE(tree_->RegisterScopedService(root_, "db", root_svc).has_value());

  EXPECT_EQ(tree_->LookupScopedService(root_, "db"), nullptr);  // never its own
  EXPECT_EQ(tree_->LookupScopedService(a, "db"), root_svc);
  EXPECT_EQ(tree_->LookupScopedService(gg, "db"), root_svc);

  ASSERT_TRUE(tree_->RegisterScopedService(a, "db", a_svc).has_value());  // other owner, same name
  // a publishes db itself, but the search begins at its parent and finds the one of root.
  EXPECT_EQ(tree_->LookupScopedService(a, "db"), root_svc);
  EXPECT_EQ(tree_->LookupScopedService(g, "db"), a_svc);  // nearest wins
  EXPECT_EQ(tree_->LookupScopedService(gg, "db"), a_svc);
  EXPECT_EQ(tree_->LookupScopedService(gg, "other"), nullptr);

  tree_->UnregisterScopedService(a, "db");
  EXPECT_EQ(tree_->LookupScopedService(gg, "db"), root_svc);
  tree_->UnregisterAllScopedServices(root_);
  EXPECT_EQ(tree_->LookupScopedService(gg, "db"), nullptr);
  tree_->UnregisterAllScopedServices(nullptr);
  tree_->UnregisterScopedService(nullptr, "db");
}

TEST_F(TreeTest, ServiceNameRules) {
  RefPtr a = MustSpawn(root_, "a");
  RefPtr b = MustSpawn(root_, "b");
  const RefPtr stranger = std::make_shared<FakeRef>(Ids()->Next(), "stranger");
  enum Op { kGlobal, kScoped, kUnglobal };
  struct Step {
    Op op;
    RefPtr owner;
    std::string name;
    const Error* want;  // nullptr: succeeds
  };
  // The steps build on each other and must stay in order: files is held by a until the kUnglobal
  // step, and only then may b take it.
  const std::vector<Step> steps{
      {kGlobal, a, "files", nullptr},
      {kGlobal, a, "files", nullptr},  // again for the same owner
      {kGlobal, b, "files", &service::kErrNameTaken},
      {kScoped, b, "files", &service::kErrScopedConflict},
      {kScoped, b, "near", nullptr},
      {kScoped, b, "near", &service::kErrScopedConflict},  // the owner already has it
      {kScoped, a, "near", nullptr},                       // another owner may
      {kGlobal, root_, "near", &service::kErrScopedConflict},
      {kGlobal, a, "Files", &service::kErrInvalidName},
      {kScoped, a, "", &service::kErrInvalidName},
      {kGlobal, stranger, "other", &kErrTargetUnknown},
      {kScoped, stranger, "other", &kErrTargetUnknown},
      {kGlobal, nullptr, "other", &kErrTargetUnknown},
      {kUnglobal, a, "files", nullptr},
      {kGlobal, b, "files", nullptr},  // free again
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Starts as success, which is what a kUnglobal step leaves, since unregistering returns
    // nothing.
    Status st;
    switch (s.op) {
      case kGlobal: st = tree_->RegisterGlobalService(s.owner, s.name, s.owner); break;
      case kScoped: st = tree_->RegisterScopedService(s.owner, s.name, s.owner); break;
      case kUnglobal: tree_->UnregisterGlobalService(s.owner, s.name); break;
    }
    if (s.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << "step " << i << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << "step " << i;
      EXPECT_TRUE(st.error().Is(*s.want)) << "step " << i << ": " << st.error().Text();
    }
  }
  EXPECT_EQ(service::kErrScopedConflict.Text(), "wendrel/service: scoped service conflicts with existing service");
}

// Every outward call of the tree re-enters it with a write operation: had the
// tree kept its lock across the call, this would fail or hang.
TEST_F(TreeTest, CallsOutWithoutItsLock) {
  const RefPtr probe = std::make_shared<FakeRef>(Ids()->Next(), "probe");
  // probe owns nothing, so nothing changes, but the call takes the write lock before it looks. It
  // goes through tree_, so it reaches the tree put there below.
  auto reenter = [&] { tree_->UnregisterScopedService(probe, "x"); };
  int reentries = 0;
  auto made = New(Config{
      .Root = root_,
      .Allocator = alloc_,
      .Idler =
          [&](const RefPtr&) {
            reenter();
            ++reentries;
            return Status{};
          },
      .Terminator =
          [&](const RefPtr&) {
            reenter();
            ++reentries;
            return Status{};
          },
  });
  ASSERT_TRUE(made.has_value());
  tree_ = *made;
  tree_->OnChange([&] {
    reenter();
    ++reentries;
  });
  alloc_->OnBuild([&](const RefPtr&, std::string_view name, const RefPtr&) -> Status {
    reenter();
    ++reentries;
    return name == "bad" ? Fail("no") : Status{};
  });
  RefPtr a = MustSpawn(root_, "a");                                      // build + change
  ASSERT_TRUE(tree_->Stop(a).has_value());                               // idler
  ASSERT_FALSE(tree_->Spawn(root_, actor::Props(), "bad").has_value());  // build + rollback terminate
  ASSERT_TRUE(tree_->Destroy(a).has_value());                            // terminate + change
  // Two for the spawn of a, one for Stop, two for the failed spawn, which notifies nobody, and two
  // for Destroy.
  EXPECT_EQ(reentries, 7);
}

// Racing spawns and destroys over shared names: every actor that became live
// is terminated exactly once and nothing is left behind.
TEST_F(TreeTest, ConcurrentSpawnsAndDestroys) {
  std::mutex mu;
  // Keyed by identifier because names are used again and again; a count above one would mean a
  // double end.
  std::map<std::string, int> terminations;  // by actor id text
  std::atomic<int> live_spawns{0};
  auto made = New(Config{
      .Root = root_,
      .Allocator = alloc_,
      .Idler = [](const RefPtr&) { return Status{}; },
      .Terminator =
          [&](const RefPtr& ref) {
            std::lock_guard lock(mu);
            ++terminations[ref->ID().String()];
            return Status{};
          },
  });
  ASSERT_TRUE(made.has_value());
  tree_ = *made;
  // Spawned before the hook is set and left out of live_spawns; it is not destroyed, so the totals
  // leave it out on both sides.
  const RefPtr hub = MustSpawn(root_, "hub");
  // Some builds spawn a grandchild, so destroys also race with nested spawns.
  alloc_->OnBuild([&](const RefPtr&, std::string_view name, const RefPtr& child) -> Status {
    if (name == "n0") {
      // Counted here, since the worker that spawned n0 counts just that one.
      if (tree_->Spawn(child, actor::Props(), "inner")) live_spawns.fetch_add(1);
    }
    return {};
  });

  constexpr int kWorkers = 6;
  constexpr int kRounds = 200;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Four names for six workers: in equal rounds workers 0 and 4 ask for the same one, such
        // as n1 in round 1, and compete for it.
        const std::string name = "n" + std::to_string((w + i) % 4);
        if (auto got = tree_->Spawn(hub, actor::Props(), name)) live_spawns.fetch_add(1);
        // Children lists live actors alone, those of other workers included. Hence no pending
        // actor is destroyed, and results are ignored because another worker may have been faster.
        for (const RefPtr& child : tree_->Children(hub)) {
          (void)tree_->Stop(child);
          (void)tree_->RegisterGlobalService(child, "svc", child);
          (void)tree_->Destroy(child);
        }
        tree_->Walk([](const RefPtr&) { return true; });
      }
    });
  }
  for (auto& t : workers) t.join();
  for (const RefPtr& child : tree_->Children(hub)) ASSERT_TRUE(tree_->Destroy(child).has_value());

  EXPECT_THAT(Walked(), ElementsAre("root", "hub"));
  int total = 0;
  for (const auto& [id, count] : terminations) {
    EXPECT_EQ(count, 1) << id;
    total += count;
  }
  // Refused spawns end at the name check and have no termination, so the live ones and the ended
  // ones must match.
  EXPECT_EQ(total, live_spawns.load());
  // Children took this global name in turn; it is free because destruction gave it back.
  EXPECT_TRUE(tree_->RegisterGlobalService(hub, "svc", hub).has_value());
}

}  // namespace
}  // namespace wendrel::tree
