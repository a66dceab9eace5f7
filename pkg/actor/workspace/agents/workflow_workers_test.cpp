// The workers of a workflow through the real workspace and a real project
// over a real git repository: the owner, a scripted agent of the project
// bound to a worktree of its map, spawns a worker per task card, merges
// one worker's branch and approves it, rejects the other once and then
// approves it; a person's approval from the page merges for them. The
// project's agents are scripted: they note what they were built with and
// the feedback they are sent, and make their calls to the workspace as
// themselves.
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/project.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/git/testing/test_repo.h"
#include "pkg/policy/roles.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::workspace {
namespace {

using ::testing::HasSubstr;

// These three calls exist on the scripted agents only. A test sends one to the owner's actor,
// whose handler passes the request on to the workspace call of the same purpose, so the workspace
// sees the owner as the caller.
constexpr std::string_view kForwardSpawnAssign = "test.spawn_assign";
constexpr std::string_view kForwardReview = "test.review";
constexpr std::string_view kForwardAssign = "test.assign";
// The map id is used both to create the map in SetUp and to start it later; the start test looks
// for it quoted in the text of the first turn.
constexpr std::string_view kWorkflowMap = "m";

// What the project's agents were built with and the feedback they got.
struct WorkflowAgents {
  // Guards the fields below: the agents' handlers write the lists while the test body reads them
  // and flips refuse_goals.
  std::mutex mu;
  std::vector<project::TopLevelAgentArgs> built;
  std::vector<std::pair<std::string, std::string>> feedback;                      // actor id, text
  std::vector<std::pair<std::string, domain::AgentInternalAssignGoalReq>> goals;  // actor id, goal
  std::vector<std::pair<std::string, std::string>> starts;                        // actor id, map
  std::vector<std::pair<std::string, std::string>> kickoffs;                      // actor id, text
  // While set, internal_assign_goal answers with an error and records nothing, which stands for a
  // worker that will not take the card.
  bool refuse_goals = false;
  template <class F>
  auto With(F f) {
    // The lock is held for the whole of f, and the plain auto return type turns a returned
    // reference into a copy, so what a test gets out no longer depends on the lock. The mutex is
    // not recursive: f must not call With or another helper that locks.
    std::lock_guard lk(mu);
    return f();
  }
};

// Stands in for the real agent actor of the project. The owner and the workers are both built
// through it, and a reload builds again, so built gets one entry per construction, not per agent.
// The handlers capture the shared record by value and keep it alive as long as the actor lives.
wa::ActorPtr WorkflowProjectAgent(const std::shared_ptr<WorkflowAgents>& a, const project::TopLevelAgentArgs& args) {
  a->With([&] {
    a->built.push_back(args);
    return 0;
  });
  auto agent = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  // The actor id is copied out of args because the handlers run long after this function has
  // returned; it tags each record with the agent that received the message.
  agent->on_start = [a, self = args.ActorID](const wa::ContextPtr& ctx) -> zb::Status {
    wt::MustRegister(ctx, "internal_resume_from_review",
                     [a, self](const wa::PureContextPtr&, domain::AgentInternalResumeFromReviewReq req) {
                       std::lock_guard lk(a->mu);
                       a->feedback.emplace_back(self, req.Feedback);
                     });
    wt::MustRegister(
        ctx, "internal_assign_goal",
        [a, self](const wa::PureContextPtr&,
                  domain::AgentInternalAssignGoalReq req) -> zb::Result<domain::AgentInternalAssignGoalResp> {
          std::lock_guard lk(a->mu);
          // The refusal is tested before anything is stored, so goals holds accepted goals only,
          // and its size can prove that a refused assignment left no trace.
          if (a->refuse_goals) return zb::Fail(std::string("busy with another goal"));
          a->goals.emplace_back(self, req);
          return domain::AgentInternalAssignGoalResp{};
        });
    // Refuses a map it cannot own.
    wt::MustRegister(ctx, "workflow_start",
                     [a, self](const wa::PureContextPtr&,
                               domain::AgentWorkflowStartReq req) -> zb::Result<domain::AgentWorkflowStartResp> {
                       // The map id "taken" is a trigger known to this script. It fails before
                       // starts is touched, so a refused start leaves no entry.
                       if (req.MapCardID == "taken") return zb::Fail(std::string("map is owned by another agent"));
                       std::lock_guard lk(a->mu);
                       a->starts.emplace_back(self, req.MapCardID);
                       return domain::AgentWorkflowStartResp{req.MapCardID};
                     });
    // The first orchestration turn of a started workflow arrives as an ordinary chat message;
    // keeping the text lets a test count the turns and read what was asked.
    wt::MustRegister(ctx, "chat_submit", [a, self](const wa::PureContextPtr&, domain::AgentChatSubmitReq req) {
      std::lock_guard lk(a->mu);
      a->kickoffs.emplace_back(self, req.Text);
      return domain::AgentChatSubmitResp{};
    });
    // The handler's own context c is what the forward goes out on. A direct call that merely names
    // the owner in CallerAgentID is refused, as the stranger case below shows, so the owner's
    // requests have to take this way.
    wt::MustRegister(ctx, kForwardAssign, [](const wa::PureContextPtr& c, domain::WorkspaceAgentAssignReq req) {
      return ForwardToWorkspace<domain::WorkspaceAgentAssignReq, domain::WorkspaceAgentAssignResp>(
          c, "workspace.agent_assign", req);
    });
    wt::MustRegister(
        ctx, kForwardSpawnAssign, [](const wa::PureContextPtr& c, domain::WorkspaceAgentSpawnAssignReq req) {
          return ForwardToWorkspace<domain::WorkspaceAgentSpawnAssignReq, domain::WorkspaceAgentSpawnAssignResp>(
              c, "workspace.agent_spawn_assign", req);
        });
    wt::MustRegister(ctx, kForwardReview, [](const wa::PureContextPtr& c, domain::WorkspaceAgentReviewReq req) {
      return ForwardToWorkspace<domain::WorkspaceAgentReviewReq, domain::WorkspaceAgentReviewResp>(
          c, "workspace.agent_review", req);
    });
    return {};
  };
  return agent;
}

// Boots a fresh workspace for each test and leaves it with one mounted project, one owner agent,
// one map with three cards and the owner's worktree of that map. The helpers act in two ways:
// Project asks the project directly to look at state, while SpawnFor and Review go through the
// owner's actor to change it.
class WorkflowWorkersTest : public git::testing::TempRepos {
 protected:
  void SetUp() override {
    TempRepos::SetUp();
    repo_ = NewRepo("proj");
    BootOptions o;
    // The factory is kept by the workspace and runs after SetUp has moved on, so paths and the
    // agent record are captured by value. The project's store and the system data lie in dir_,
    // apart from the git repository being mounted.
    o.project_factory = [store = dir_.path() + "/project-store", sys = dir_.path() + "/data", a = agents_](
                            const std::string& path, bool cards) -> wa::ActorPtr {
      project::Options po;
      po.store = persist::PersistConfig{.Backend = "fs", .DataDir = store, .Prefix = "project"};
      po.system_project_dir = sys;
      po.worktrees = std::make_shared<project::WorktreeRegistry>(store + "/.actors");
      // Replaces the construction of agents only; the project actor, its wiki cards and its
      // worktrees are the real ones.
      po.agents.new_actor = [a](const project::TopLevelAgentArgs& args) { return WorkflowProjectAgent(a, args); };
      return project::NewActor(path, cards, po)();
    };
    b_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
    // Booting goes on in the background, so the start is polled for; calls made earlier could meet
    // a workspace that is not up. If it never starts, the spawn error is printed as the reason.
    ASSERT_TRUE(wt::Eventually([&] { return b_->Started(); })) << b_->SpawnError();
    // Mounting and, below, creating an agent are both listed with admin visibility in the
    // workspace's call table, hence the admin role on these two calls.
    zb::Result<domain::ProjectRef> mounted =
        b_->Call<domain::ProjectRef>("workspace.mount", zs::Any(domain::WorkspaceMountReq{repo_, "proj", ""}), "admin");
    ASSERT_TRUE(mounted) << mounted.error().Text();
    project_id_ = mounted->ActorID;
    // The id comes back as text and is parsed to look up the live reference, through which the
    // helpers reach the project without passing the workspace's own calls.
    project_ = ActorTestPeer::Ctx(b_->actor())->LookupID(*wendrel::id::Parse(project_id_));
    ASSERT_TRUE(project_);

    domain::WorkspaceCreateAgentReq create;
    create.AgentKind = "coder";
    create.ProjectID = project_id_;
    create.DisplayName = "Lead";
    zb::Result<domain::AgentRef> owner = b_->Call<domain::AgentRef>("workspace.create_agent", zs::Any(create), "admin");
    ASSERT_TRUE(owner) << owner.error().Text();
    owner_id_ = owner->ActorID;
    owner_ = ActorTestPeer::Ctx(b_->actor())->LookupID(*wendrel::id::Parse(owner_id_));
    ASSERT_TRUE(owner_);

    // The approved plan's map with two task cards, the owner holding a
    // worktree of it.
    ASSERT_TRUE(Project<domain::WikiCreateMapResp>("project.wiki_create_map",
                                                   domain::WikiCreateMapReq{std::string(kWorkflowMap)}));
    // Three cards are made: parser and lexer are worked on in the tests, and docs stays unclaimed
    // for the assignment that gets refused. The titles double as card ids in the helpers, and the
    // question, such as "Write the parser.", is the text later expected as the worker's goal.
    for (const char* title : {"parser", "lexer", "docs"}) {
      domain::WikiCreateTaskCardReq task;
      task.MapID = std::string(kWorkflowMap);
      task.Title = title;
      task.Question = fmt::format("Write the {}.", title);
      task.Category = "code";
      ASSERT_TRUE(Project<domain::WikiCreateTaskCardResp>("project.wiki_create_task_card", task)) << title;
    }
    // Needs both the map and the owner to exist already. The workers' worktrees become children of
    // this one, and their branches are merged into it.
    auto made = Project<domain::ProjectWorkflowCreateWorktreeResp>(
        "project.workflow_create_worktree",
        domain::ProjectWorkflowCreateWorktreeReq{std::string(kWorkflowMap), owner_id_, ""});
    ASSERT_TRUE(made) << made.error().Text();
    owner_worktree_ = Worktree(made->WorktreeID);
    // Worktree gives back an empty record for an id it cannot find, so this also catches a
    // worktree that was created but is not listed.
    ASSERT_FALSE(owner_worktree_.Path.empty());
  }
  void TearDown() override {
    // The workspace goes first, because its actors still use the repositories that the base class
    // then cleans up.
    b_.reset();
    TempRepos::TearDown();
  }

  template <class T>
  zb::Result<T> Project(std::string_view call, const zs::Any& payload) {
    return b_->Through<T>(project_, call, payload);
  }
  // Reads the status out of the card's raw text, not from a typed field. Failures come back as
  // text too, so a mismatch in EXPECT_EQ shows the reason: "error: ..." when the card cannot be
  // read, "none" when it has no status line.
  std::string CardStatus(const std::string& id) {
    auto card = Project<domain::WikiGetCardResp>("project.wiki_get_card", domain::WikiGetCardReq{id});
    if (!card) return "error: " + card.error().Text();
    const std::size_t at = card->Raw.find("\nstatus: ");
    if (at == std::string::npos) return "none";
    // The search text is nine characters long, the newline included, so start is the first letter
    // of the value: "\nstatus: doing\n" yields "doing". If the status is on the last line, the
    // second find gives npos and substr simply runs to the end of the text.
    const std::size_t start = at + 9;
    return card->Raw.substr(start, card->Raw.find('\n', start) - start);
  }
  std::vector<domain::ProjectWorktree> Worktrees() {
    auto listed = Project<domain::ProjectWorktreeListResp>("project.worktree_list", domain::ProjectWorktreeListReq{});
    EXPECT_TRUE(listed) << listed.error().Text();
    // A failed listing marks the test as failed but still returns an empty list, so the callers
    // need no error path of their own.
    return listed ? listed->Worktrees : std::vector<domain::ProjectWorktree>{};
  }
  domain::ProjectWorktree Worktree(const std::string& id) {
    for (const domain::ProjectWorktree& w : Worktrees()) {
      if (w.ID == id) return w;
    }
    // An unknown id yields a default record, not an error; the tests read its empty ID as proof
    // that the worktree is gone.
    return {};
  }
  // The worktree the agent is bound to.
  domain::ProjectWorktree BoundTo(const std::string& actor_id) {
    // The check answers with a path only, so the full record, with its id, branch and parent, is
    // found by matching that path in the listing. An agent without a worktree yields an empty
    // record.
    auto bound = Project<domain::ProjectWorktreeBoundCheckResp>("project.worktree_bound_check",
                                                                domain::ProjectWorktreeBoundCheckReq{actor_id});
    if (!bound || !bound->Bound) return {};
    for (const domain::ProjectWorktree& w : Worktrees()) {
      if (w.Path == bound->WorktreePath) return w;
    }
    return {};
  }
  // Asks for a worker in the owner's name. The display name is derived from the card, so "parser"
  // gives "Worker-parser". Without a branch argument the workspace picks the name itself.
  zb::Result<domain::WorkspaceAgentSpawnAssignResp> SpawnFor(const std::string& card, std::string branch = {}) {
    domain::WorkspaceAgentSpawnAssignReq req;
    req.To = "Worker-" + card;
    req.AgentKind = "worker";
    req.BoundTaskCardID = card;
    req.WorktreeBranch = std::move(branch);
    req.CallerAgentID = owner_id_;
    return b_->Through<domain::WorkspaceAgentSpawnAssignResp>(owner_, kForwardSpawnAssign, req);
  }
  // The owner's verdict on a worker, sent through the owner's actor. Tests that review as somebody
  // else build the request themselves and call the workspace directly.
  zb::Result<domain::WorkspaceAgentReviewResp> Review(const std::string& worker, std::string decision,
                                                      std::string feedback = {}) {
    domain::WorkspaceAgentReviewReq req;
    req.AgentActorID = worker;
    req.Decision = std::move(decision);
    req.Feedback = std::move(feedback);
    req.CallerAgentID = owner_id_;
    return b_->Through<domain::WorkspaceAgentReviewResp>(owner_, kForwardReview, req);
  }
  // The worker's change, committed on its branch.
  void Commit(const domain::ProjectWorktree& w, const std::string& file, const std::string& text) {
    Write(w.Path + "/" + file, text);
    Git(w.Path, {"add", file});
    // The author is given on the command line, so the commit does not depend on any git
    // configuration of the machine. The file name serves as the message, and the same file can be
    // committed again with new text.
    Git(w.Path, {"-c", "user.name=W", "-c", "user.email=w@example.invalid", "commit", "-q", "-m", file});
  }
  bool Listed(const std::string& actor_id) {
    for (const domain::AgentRef& a : ActorTestPeer::Agents(b_->actor())) {
      // An agent whose deletion has begun still has an entry, with a deletion status, and counts
      // as gone here.
      if (a.ActorID == actor_id && a.DeletionStatus.empty()) return true;
    }
    return false;
  }
  std::vector<std::string> FeedbackOf(const std::string& actor_id) {
    // Copies one agent's texts out under the lock in the order of arrival, so the caller can
    // compare them without holding it.
    return agents_->With([&] {
      std::vector<std::string> out;
      for (const auto& [id, text] : agents_->feedback) {
        if (id == actor_id) out.push_back(text);
      }
      return out;
    });
  }
  const project::TopLevelAgentArgs* BuiltAs(const std::string& actor_id) {
    std::lock_guard lk(agents_->mu);
    for (const project::TopLevelAgentArgs& a : agents_->built) {
      // Gives the first construction of that actor, or null if there was none. The pointer goes
      // into the vector itself and holds only until another agent is built, so use it before the
      // next spawn.
      if (a.ActorID == actor_id) return &a;
    }
    return nullptr;
  }

  // Declared before the workspace and therefore destroyed after it, since the project store and
  // the system data live in this directory.
  persist::testing::TempDir dir_;
  // Shared with the project factory and each scripted agent, so the record outlasts whichever of
  // them is released last.
  std::shared_ptr<WorkflowAgents> agents_ = std::make_shared<WorkflowAgents>();
  std::unique_ptr<BootedWorkspace> b_;
  std::string repo_, project_id_, owner_id_;
  wa::RefPtr project_, owner_;
  domain::ProjectWorktree owner_worktree_;
};

// The owner's round: a worker per frontier card, each on a child worktree
// of the owner's with the card's body as its goal; one merged and approved,
// the other rejected once, resumed with the feedback, then approved.
TEST_F(WorkflowWorkersTest, AnOwnerSpawnsReviewsAndLandsItsWorkers) {
  auto parser = SpawnFor("parser");
  ASSERT_TRUE(parser) << parser.error().Text();
  // One spawn leaves the branch name to the workspace and the other gives it, so both ways of
  // naming are covered by the checks below.
  auto lexer = SpawnFor("lexer", "lexer-work");
  ASSERT_TRUE(lexer) << lexer.error().Text();
  EXPECT_EQ(parser->DisplayName, "Worker-parser");
  EXPECT_EQ(parser->Goal, "Write the parser.");
  EXPECT_EQ(CardStatus("parser"), "doing");
  EXPECT_EQ(CardStatus("lexer"), "doing");
  {
    // Looks at the other end of the spawn: the card and its text reach the agent as construction
    // arguments, not as a later message, and the parent is the owner that asked.
    const project::TopLevelAgentArgs* built = BuiltAs(parser->AgentActorID);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->AgentKind, "worker");
    EXPECT_EQ(built->ParentAgentID, owner_id_);
    ASSERT_TRUE(built->Goal);
    EXPECT_EQ(built->Goal->BoundTaskCardID, "parser");
    EXPECT_EQ(built->Goal->Condition, "Write the parser.");
  }
  const domain::ProjectWorktree parser_wt = BoundTo(parser->AgentActorID);
  const domain::ProjectWorktree lexer_wt = BoundTo(lexer->AgentActorID);
  EXPECT_EQ(parser_wt.ParentWorktreeID, owner_worktree_.ID);
  EXPECT_EQ(lexer_wt.ParentWorktreeID, owner_worktree_.ID);
  EXPECT_EQ(lexer_wt.Branch, "lexer-work");
  // The generated name holds the card id followed by digits, for example wf-parser-12, so only its
  // shape can be checked.
  EXPECT_THAT(parser_wt.Branch, ::testing::MatchesRegex("wf-parser-[0-9]+"));
  // A card already claimed is not handed out twice.
  auto twice = SpawnFor("parser");
  ASSERT_FALSE(twice);
  // The refusal names the status that stands in the way.
  EXPECT_THAT(twice.error().Text(), HasSubstr("doing"));

  // Approving before the owner merged is refused, and changes nothing.
  Commit(parser_wt, "parser.txt", "parse\n");
  auto early = Review(parser->AgentActorID, "approve");
  ASSERT_FALSE(early);
  // The error carries the exact command with the branch name, so an agent that reads it can act on
  // it.
  EXPECT_THAT(early.error().Text(), HasSubstr("is not merged into your worktree; run git merge " + parser_wt.Branch));
  EXPECT_EQ(CardStatus("parser"), "doing");
  EXPECT_TRUE(Listed(parser->AgentActorID));

  // Merged by the owner, approved: the change is the owner's, the card is
  // done, the child worktree and the worker are gone.
  Git(owner_worktree_.Path, {"merge", "-q", "--no-edit", parser_wt.Branch});
  auto approved = Review(parser->AgentActorID, "approve");
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->Status, "done");
  EXPECT_EQ(CardStatus("parser"), "done");
  EXPECT_TRUE(fs::exists(owner_worktree_.Path + "/parser.txt"));
  EXPECT_TRUE(Worktree(parser_wt.ID).ID.empty());
  EXPECT_FALSE(Listed(parser->AgentActorID));

  // Rejected once: the card is back at work, the worker's branch is
  // rebased onto the owner's (which now holds the parser) and the worker
  // is told why.
  Commit(lexer_wt, "lexer.txt", "lex\n");
  // At this point the owner's branch is ahead by parser.txt, which the lexer's branch has never
  // seen. That gap is what makes the rebase visible in the next checks.
  auto rejected = Review(lexer->AgentActorID, "reject", "Handle tabs too.");
  ASSERT_TRUE(rejected) << rejected.error().Text();
  EXPECT_EQ(rejected->Status, "doing");
  EXPECT_EQ(CardStatus("lexer"), "doing");
  // The file was never written in this worktree; it can only have come with the rebase onto the
  // owner's branch.
  EXPECT_TRUE(fs::exists(lexer_wt.Path + "/parser.txt"));
  // The review may return before the worker's handler has run, so the message is waited for.
  ASSERT_TRUE(wt::Eventually([&] { return FeedbackOf(lexer->AgentActorID).size() == 1; }));
  // The workspace puts its own note about the rebase in front, then a blank line, then the owner's
  // words unchanged.
  EXPECT_EQ(FeedbackOf(lexer->AgentActorID)[0],
            "[Your worktree was rebased onto the owner's branch HEAD; continue from there.]\n\nHandle tabs too.");

  // The second commit sits on top of the rebased branch, so the merge that follows brings in both
  // lexer commits without a conflict over parser.txt.
  Commit(lexer_wt, "lexer.txt", "lex\ttabs\n");
  Git(owner_worktree_.Path, {"merge", "-q", "--no-edit", lexer_wt.Branch});
  auto landed = Review(lexer->AgentActorID, "approve");
  ASSERT_TRUE(landed) << landed.error().Text();
  EXPECT_EQ(CardStatus("lexer"), "done");
  EXPECT_TRUE(fs::exists(owner_worktree_.Path + "/lexer.txt"));
  EXPECT_FALSE(Listed(lexer->AgentActorID));
}

// A person approving from the page has merged nothing: the workspace
// merges the worker's branch into the owner's worktree for them.
TEST_F(WorkflowWorkersTest, APersonsApprovalMergesTheWorkersBranch) {
  auto worker = SpawnFor("parser");
  ASSERT_TRUE(worker) << worker.error().Text();
  const domain::ProjectWorktree child = BoundTo(worker->AgentActorID);
  Commit(child, "parser.txt", "parse\n");
  // No CallerAgentID is set and the call carries the developer role, which is how a person's
  // review differs from the owner's. The test itself runs no merge, so parser.txt in the owner's
  // worktree below must come from the approval.
  domain::WorkspaceAgentReviewReq req;
  req.AgentActorID = worker->AgentActorID;
  req.Decision = "approve";
  auto approved = b_->Call<domain::WorkspaceAgentReviewResp>("workspace.agent_review", req, policy::kRoleDeveloper);
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(CardStatus("parser"), "done");
  EXPECT_TRUE(fs::exists(owner_worktree_.Path + "/parser.txt"));
  EXPECT_FALSE(Listed(worker->AgentActorID));
}

// What is refused leaves the card, the worktrees and the registry as they
// were.
TEST_F(WorkflowWorkersTest, RefusalsChangeNothing) {
  auto worker = SpawnFor("parser");
  ASSERT_TRUE(worker) << worker.error().Text();
  // The counts are taken after the one good spawn, so they already include that worker and its
  // worktree, and any later difference comes from a refused call.
  const std::size_t worktrees = Worktrees().size();
  const std::size_t listed = ActorTestPeer::Agents(b_->actor()).size();
  // The calls answer with different types, so each case reduces its result to a string or the
  // error, and one loop can check them all.
  const struct {
    std::string name;
    std::function<zb::Result<std::string>()> call;
    std::string error;
  } cases[] = {
      {"no card",
       [&]() -> zb::Result<std::string> {
         auto r = SpawnFor("");
         if (!r) return zb::Fail(r.error());
         return r->AgentActorID;
       },
       "workspace.agent_spawn_assign: BoundTaskCardId is required"},
      {"unsafe branch",
       [&]() -> zb::Result<std::string> {
         // A name that begins with a dash would be read by git as an option, so it has to be
         // turned down before git sees it. The lexer card is free at this point, which leaves the
         // branch as the only reason to refuse.
         auto r = SpawnFor("lexer", "-delete");
         if (!r) return zb::Fail(r.error());
         return r->AgentActorID;
       },
       "is not a git-safe ASCII branch name"},
      {"unknown decision",
       [&]() -> zb::Result<std::string> {
         auto r = Review(worker->AgentActorID, "maybe");
         if (!r) return zb::Fail(r.error());
         return r->Status;
       },
       "Decision must be approve or reject"},
      {"review by a stranger",
       [&]() -> zb::Result<std::string> {
         // Claims to be the owner in CallerAgentID but does not come from the owner's actor. The
         // claim is compared with the real caller, and the error names the agent it should have
         // been.
         domain::WorkspaceAgentReviewReq req;
         req.AgentActorID = worker->AgentActorID;
         req.Decision = "approve";
         req.CallerAgentID = owner_id_;
         auto r = b_->Call<domain::WorkspaceAgentReviewResp>("workspace.agent_review", req, policy::kRoleAgent);
         if (!r) return zb::Fail(r.error());
         return r->Status;
       },
       " is not agent " + owner_id_},
  };
  for (const auto& c : cases) {
    zb::Result<std::string> got = c.call();
    // Stops at the first call that goes through, since an unwanted spawn or approval would spoil
    // the counts compared after the loop.
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.name;
  }
  // The card named together with the bad branch is still free: the failed spawn left no claim on
  // it.
  EXPECT_EQ(CardStatus("lexer"), "todo");
  EXPECT_EQ(CardStatus("parser"), "doing");
  EXPECT_EQ(Worktrees().size(), worktrees);
  EXPECT_EQ(ActorTestPeer::Agents(b_->actor()).size(), listed);
  EXPECT_TRUE(Listed(worker->AgentActorID));
}

// An owner hands a card to a worker it has: the card is claimed and the
// worker takes its body as its goal; a card already taken, or a worker
// that refuses, leaves the card as it was.
TEST_F(WorkflowWorkersTest, AnOwnerAssignsACardToAWorkerItHas) {
  auto worker = SpawnFor("parser");
  ASSERT_TRUE(worker) << worker.error().Text();
  // Hands a card to the worker already spawned, through the owner's actor. The worker stays the
  // same in each call; only the card changes.
  auto assign = [&](const std::string& card) {
    domain::WorkspaceAgentAssignReq req;
    req.AgentActorID = worker->AgentActorID;
    req.TaskCardID = card;
    req.CallerAgentID = owner_id_;
    return b_->Through<domain::WorkspaceAgentAssignResp>(owner_, kForwardAssign, req);
  };
  auto assigned = assign("lexer");
  ASSERT_TRUE(assigned) << assigned.error().Text();
  EXPECT_EQ(assigned->Goal, "Write the lexer.");
  EXPECT_EQ(CardStatus("lexer"), "doing");
  auto goals = agents_->With([&] { return agents_->goals; });
  // One entry, although the worker has had two cards: the goal for "parser" came with its
  // construction, and only goals sent to a running agent pass through internal_assign_goal.
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0].first, worker->AgentActorID);
  EXPECT_EQ(goals[0].second.BoundTaskCardID, "lexer");
  EXPECT_EQ(goals[0].second.Condition, "Write the lexer.");
  auto [entry, found] = ActorTestPeer::FindAgentRef(b_->actor(), worker->AgentActorID);
  ASSERT_TRUE(found && entry.Mode);
  // The registry entry now names the new card, not the "parser" card the worker was spawned for.
  EXPECT_EQ(entry.Mode->BoundTaskCardID, "lexer");

  // Even the worker that holds the card cannot be given it again, because the card is no longer
  // free.
  auto again = assign("lexer");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("doing"));
  agents_->With([&] { return agents_->refuse_goals = true; });
  // A card nobody has claimed is used, so the only thing that can stop the assignment is the
  // worker's own refusal.
  auto refused = assign("docs");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("busy with another goal"));
  // The card is free again after the worker's error, so it can be given to another worker.
  EXPECT_EQ(CardStatus("docs"), "todo");
  EXPECT_EQ(agents_->With([&] { return agents_->goals.size(); }), 1u);
}

// A person starts a map on an agent that was put away: it is loaded
// again, activates the map and gets its first orchestration turn; a map it
// cannot own starts nothing.
TEST_F(WorkflowWorkersTest, AWorkflowStartsOnAnUnloadedAgent) {
  auto [owner, found] = ActorTestPeer::FindAgentRef(b_->actor(), owner_id_);
  ASSERT_TRUE(found);
  // Unloading takes the registry ID of the entry, not the actor id. The test waits until the
  // lookup finds no live actor; otherwise the start below might reach the old one and prove
  // nothing about loading.
  auto unloaded =
      b_->Call<domain::AgentUnloadResp>("workspace.agent_unload", domain::AgentUnloadReq{owner.ID}, "admin");
  ASSERT_TRUE(unloaded) << unloaded.error().Text();
  ASSERT_TRUE(
      wt::Eventually([&] { return !ActorTestPeer::Ctx(b_->actor())->LookupID(*wendrel::id::Parse(owner_id_)); }));

  domain::WorkspaceWorkflowStartReq req;
  req.AgentID = owner.ID;
  req.MapCardID = std::string(kWorkflowMap);
  auto started = b_->Call<domain::WorkspaceWorkflowStartResp>("workspace.workflow_start", req, policy::kRoleDeveloper);
  ASSERT_TRUE(started) << started.error().Text();
  // The reloaded agent keeps its actor id, so references to the owner stay valid across the
  // unload.
  EXPECT_EQ(started->AgentActorID, owner_id_);
  // Two constructions of the owner are expected: one in SetUp and one when the start loaded it
  // again.
  EXPECT_EQ(agents_->With([&] {
    return std::count_if(agents_->built.begin(), agents_->built.end(),
                         [&](const project::TopLevelAgentArgs& a) { return a.ActorID == owner_id_; });
  }),
            2);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(agents_->With([&] { return agents_->starts; }), (Seen{{owner_id_, std::string(kWorkflowMap)}}));
  auto kickoffs = agents_->With([&] { return agents_->kickoffs; });
  // Exactly one chat message means that the start sends the first turn once, reload or not.
  ASSERT_EQ(kickoffs.size(), 1u);
  EXPECT_EQ(kickoffs[0].first, owner_id_);
  EXPECT_THAT(kickoffs[0].second, HasSubstr("Start workflow map \"m\""));

  req.MapCardID = "taken";
  auto refused = b_->Call<domain::WorkspaceWorkflowStartResp>("workspace.workflow_start", req, policy::kRoleDeveloper);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("map is owned by another agent"));
  // The first turn is sent only after the agent has accepted the map, so a refused activation adds
  // no message.
  EXPECT_EQ(agents_->With([&] { return agents_->kickoffs.size(); }), 1u);
  // An agent may not start a map on another agent it did not spawn.
  req.MapCardID = std::string(kWorkflowMap);
  // The map and agent are the ones that worked for the developer role above, so the refusal rests
  // on the caller alone.
  auto stranger = b_->Call<domain::WorkspaceWorkflowStartResp>("workspace.workflow_start", req, policy::kRoleAgent);
  ASSERT_FALSE(stranger);
  EXPECT_THAT(stranger.error().Text(), HasSubstr("may not start a workflow on agent"));
}

// A card that runs by itself, or a gate, is no agent's work: it is given
// back as it was, with a sentence naming its kind.
TEST_F(WorkflowWorkersTest, CardsThatRunWithoutAnAgentAreRefusedByKind) {
  const struct {
    std::string title, exec, error;
  } cases[] = {
      {"fanout", R"({"kind":"scatter"})", R"(task card "fanout" has exec kind "scatter", which runs without an agent)"},
      {"fetch", R"({"kind":"crawl"})", R"(task card "fetch" has exec kind "crawl", which runs without an agent)"},
      {"sign-off", R"({"kind":"gate"})", R"(task card "sign-off" is a gate: it waits for the user's)"},
  };
  for (const auto& c : cases) {
    domain::WikiCreateTaskCardReq task;
    task.MapID = std::string(kWorkflowMap);
    task.Title = c.title;
    task.Question = "Run it.";
    // The exec block is parsed from JSON into the request; its kind is the only thing that sets
    // these cards apart from the ones SetUp made.
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(c.exec, task.Exec));
    auto made = Project<domain::WikiCreateTaskCardResp>("project.wiki_create_task_card", task);
    ASSERT_TRUE(made) << c.title << ": " << made.error().Text();
    auto spawned = SpawnFor(c.title);
    ASSERT_FALSE(spawned) << c.title;
    // The message starts with the call's own name, then gives the card and the kind, so the reader
    // knows which card to handle differently.
    EXPECT_THAT(spawned.error().Text(), HasSubstr("workspace.agent_spawn_assign: " + c.error));
    EXPECT_EQ(CardStatus(c.title), "todo") << c.title;
  }
  EXPECT_EQ(agents_->With([&] { return agents_->built.size(); }), 1u);  // the owner only
  EXPECT_EQ(Worktrees().size(), 1u);                                    // the owner's
}

}  // namespace
}  // namespace quillnest::workspace
