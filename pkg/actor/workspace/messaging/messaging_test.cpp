// Messages, conversation reads, pause and resume through the real
// workspace: scripted agents that call the workspace from their own context
// and record what they receive, their mounts set by the test; and the grant
// rows on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "pkg/actor/workspace/messaging/workspace_grants.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/policy/roles.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"

// A namespace of its own: the test sources are compiled together.
namespace quillnest::workspace::messaging_test {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace wc = wendrel::concurrency;

// Grant rows ------------------------------------------------------------------------

domain::AgentRef Ref(std::string id, std::string actor_id, std::string parent = "") {
  // Builds an entry that passes for loaded, since ResolveTarget wants the "loaded" state and a
  // non-empty actor id. The display name repeats the registry id, which is why a sender registered
  // this way later shows the same text as both its id and its name.
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::move(actor_id);
  a.ParentAgentID = std::move(parent);
  a.DisplayName = a.ID;
  a.LoadState = "loaded";
  return a;
}

// Runs DecideConversationGrant without a workspace, over a registry where pp owns the target t#1
// (actor id tt), k#2 and j#3 are children of the target and o#4 is unrelated. The cases show the
// order of the rows: a role that passes outright, then a missing caller, then self, owner and
// child, and the mount question after all of these.
TEST(GrantRowsTest, TheFirstRowThatAppliesDecidesAndTheMountIsAskedLast) {
  const domain::AgentRef target = Ref("t#1", "tt", "pp");
  const std::vector<domain::AgentRef> registry{Ref("p#0", "pp"), target, Ref("k#2", "kk", "tt"),
                                               Ref("j#3", "jj", "t#1"), Ref("o#4", "oo")};
  constexpr auto kMsg = ConversationOp::kMessaging;
  constexpr auto kPause = ConversationOp::kPauseResume;
  // The messaging refusal spells out both cards that would have helped, one per id of the target,
  // because a mount may name either.
  const std::string none_msg =
      R"(x: caller agent "oo" is not allowed to send/read messages for "t#1": only the target agent itself, its )"
      R"(direct owner "pp", a direct child of the target, or an agent holding an agent-chat:t#1 or agent-chat:tt )"
      "component mount may do so";
  const std::string none_pause = "x: only the target agent or its direct owner may perform this operation";
  // A child gets its own text for pause and resume: it is turned away before the mount question,
  // so the general refusal would hide that a mount cannot help it.
  const std::string child_pause =
      "x: a direct child may not pause/resume its parent agent (an agent-chat mount grants messaging only)";
  // One question to the rows. The mount field is what the callback would answer and asks_mount is
  // whether the callback may run at all, so a row can hold a mount and still expect it to go
  // unasked.
  struct Case {
    ConversationOp op;
    std::string role, caller;
    bool mount;
    std::string want;  // "ok" or the refusal
    bool asks_mount;
  } cases[] = {
      {kPause, "admin", "", false, "ok", false},
      {kMsg, "developer", "oo", false, "ok", false},
      {kMsg, "agent", "", true, R"(x: caller identity is not trusted (role="agent") and no CallerAgentId was injected)",
       false},
      {kPause, "", "", true, R"(x: caller identity is not trusted (role="") and no CallerAgentId was injected)", false},
      {kPause, "agent", "pp", false, "ok", false},  // owner
      {kPause, "agent", "tt", false, "ok", false},  // self by actor id
      {kMsg, "agent", "t#1", false, "ok", false},   // self by registry id
      {kMsg, "agent", "kk", false, "ok", false},    // child naming its parent's actor id
      {kMsg, "agent", "j#3", false, "ok", false},   // child naming its parent's registry id
      {kPause, "agent", "kk", true, child_pause, false},
      {kPause, "agent", "oo", true, "ok", true},
      {kMsg, "agent", "oo", true, "ok", true},
      {kMsg, "agent", "oo", false, none_msg, true},
      {kPause, "agent", "oo", false, none_pause, true},
      {kPause, "agent", "p#0", false, none_pause, true},  // the owner's registry id is not its actor id
  };
  for (const Case& c : cases) {
    // Counted afresh for each case: the callback stands for a call to another agent, so a row that
    // already decides must leave it at 0, and the last row may ask once but not twice.
    int asked = 0;
    zb::Status st = DecideConversationGrant(c.op, {"x", c.role, c.caller, target, registry}, [&] {
      ++asked;
      return c.mount;
    });
    // A true status means granted. The role and caller are printed because several cases expect
    // the same "ok" and could not be told apart otherwise.
    EXPECT_EQ(st ? std::string("ok") : st.error().Text(), c.want) << c.role << " " << c.caller;
    EXPECT_EQ(asked, c.asks_mount ? 1 : 0) << c.role << " " << c.caller;
  }
}

// Checks HoldsChatMount alone: the card must be "agent-chat:" followed by the registry id or the
// actor id of the target. A disabled mount counts as well, and an empty list holds nothing.
TEST(GrantRowsTest, AChatMountIsMatchedByCardAloneForEitherId) {
  const domain::AgentRef target = Ref("t#1", "tt");
  // Wraps one mount in the response type that an agent's component_list returns, so the helper is
  // fed the same shape as in a live call.
  auto mounts = [](std::string card, bool enabled) {
    domain::AgentComponentListResp r;
    domain::AgentComponentMount m;
    m.CardID = std::move(card);
    m.Enabled = enabled;
    m.Scope = "session";
    r.Items.push_back(m);
    return r;
  };
  EXPECT_TRUE(HoldsChatMount(mounts("agent-chat:t#1", false), target));
  EXPECT_TRUE(HoldsChatMount(mounts("agent-chat:tt", true), target));
  EXPECT_FALSE(HoldsChatMount(mounts("agent-chat:other", true), target));
  // The colon is part of the card: "agent-chat-tt" ends in the right actor id and still does not
  // match.
  EXPECT_FALSE(HoldsChatMount(mounts("agent-chat-tt", true), target));
  EXPECT_FALSE(HoldsChatMount({}, target));
}

// Scripted agents -------------------------------------------------------------------------

constexpr std::string_view kParent = "11111111111111111111111111111111";
// Each id is 32 characters long, which the grants test uses to tell an agent from a role name.
// They also have to parse as actor ids, because Spawn gives them to the actors and the registry
// entries refer to them.
constexpr std::string_view kChild = "22222222222222222222222222222222";
constexpr std::string_view kGrandchild = "33333333333333333333333333333333";
constexpr std::string_view kIdle = "44444444444444444444444444444444";  // registered, not loaded

// Calls that each scripted agent offers to the test. Invoking one makes the agent itself call the
// workspace, so the workspace sees that agent as the caller.
constexpr std::string_view kFwdSend = "test.send";
constexpr std::string_view kFwdRead = "test.read";
constexpr std::string_view kFwdPause = "test.pause";
constexpr std::string_view kFwdResume = "test.resume";

using SendReq = domain::AgentMessageSendReq;
using SendResp = domain::AgentMessageSendResp;
using ReadReq = domain::AgentMessageReadReq;
using ReadResp = domain::AgentMessageReadResp;
using PauseReq = domain::AgentPauseReq;
using PauseResp = domain::AgentPauseResp;
using ResumeReq = domain::AgentResumeReq;
using ResumeResp = domain::AgentResumeResp;

// How an agent answers "message_read" and "component_list".
enum class Reads { kNow, kAfter11s, kForeign };

// What the agents received, and how they behave; shared by all of them.
struct Script {
  // Guards the containers below: handlers on the agents' side write or read them while the test
  // thread does the same. The release signal is waited on without holding it, or a held handler
  // would block Got and Record.
  std::mutex mu;
  std::map<std::string, std::vector<domain::AgentComponentMount>> mounts;  // by actor id
  std::map<std::string, Reads> reads;                                      // by actor id
  std::set<std::string> silent_lists;                                      // actor ids never listing their mounts
  std::vector<std::tuple<std::string, std::string, std::string>> got;      // actor id, call, request JSON
  // Notified in TearDown and nowhere else. During a test the held handlers therefore do not
  // return, and a reply that arrives anyway proves that the workspace did not wait for them.
  wc::Signal release;  // the message, pause and resume handlers wait for it
  // Returns copies of the requests one agent received for one call, in order of arrival. Copying
  // under the lock lets the test look at them while further requests are being recorded.
  std::vector<std::string> Got(std::string_view actor_id, std::string_view call) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [a, c, json] : got) {
      if (a == actor_id && c == call) out.push_back(json);
    }
    return out;
  }
  // Stores the request as JSON, so a test can either decode it again or compare the exact text,
  // including which fields were left out.
  void Record(std::string actor_id, std::string call, const zs::Any& req) {
    std::lock_guard lk(mu);
    got.emplace_back(std::move(actor_id), std::move(call), *zarvo::transport::MarshalJSON(req));
  }
  // Adds to the agent's list and replaces nothing. Agents read the list when asked, so a mount
  // added in the middle of a test counts from the next component_list call on.
  void Mount(std::string_view actor_id, std::string card, bool enabled) {
    domain::AgentComponentMount m;
    m.CardID = std::move(card);
    m.Enabled = enabled;
    std::lock_guard lk(mu);
    mounts[std::string(actor_id)].push_back(m);
  }
};

// Registers a handler that passes its request to the workspace and returns the reply. An error
// crosses the agent on its way back and can gain text in front, so the tests below search for the
// workspace's part or compare only the end.
template <class Req, class Resp>
void Forward(const wa::ContextPtr& ctx, std::string_view local, std::string_view remote) {
  // The remote name is captured as an owned string because the handler runs long after Forward has
  // returned.
  wt::MustRegister(ctx, local, [remote = std::string(remote)](const wa::PureContextPtr& c, Req req) {
    return ForwardToWorkspace<Req, Resp>(c, remote, req);
  });
}

void RegisterScriptedAgent(const wa::ContextPtr& ctx, const std::shared_ptr<Script>& s) {
  // This text is the key for mounts, reads, silent_lists and recorded requests. The tests use the
  // id constants as keys, so both spellings must agree.
  const std::string self = ctx->Self()->ID().String();
  wt::MustRegister(ctx, "message_receive", [s, self](const wa::PureContextPtr&, domain::AgentMessageReceiveReq req) {
    // Recorded before the wait: a test can then see that the message arrived while its handler is
    // still held. The pause and resume handlers keep the same order.
    s->Record(self, "message_receive", req);
    s->release.Wait();
  });
  wt::MustRegister(ctx, "agent_pause", [s, self](const wa::PureContextPtr&, PauseReq req) {
    s->Record(self, "agent_pause", req);
    s->release.Wait();
  });
  wt::MustRegister(ctx, "agent_resume", [s, self](const wa::PureContextPtr&, ResumeReq req) {
    s->Record(self, "agent_resume", req);
    s->release.Wait();
  });
  wt::MustRegister(ctx, "message_read", [s, self](const wa::PureContextPtr& c, ReadReq req) -> zs::Any {
    s->Record(self, "message_read", req);
    // The behaviour is copied out under the lock and acted on after it is dropped. Sleeping with
    // the lock held would stop the other agents from recording and the test from reading.
    Reads how = Reads::kNow;
    {
      std::lock_guard lk(s->mu);
      if (auto it = s->reads.find(self); it != s->reads.end()) how = it->second;
    }
    // Sleeps on the test's clock, so no real time passes. The 11 s are one more than the
    // workspace's read limit of 10 s, which leaves a moment where the limit has run out and the
    // agent is still asleep.
    if (how == Reads::kAfter11s) c->Clock()->Sleep(11s);
    if (how == Reads::kForeign) {
      // A response of another type with a HasMore field of its own. The workspace cannot use it as
      // it stands and has to carry it over through JSON.
      domain::AgentMessagesListResp other;
      other.HasMore = true;
      return zs::Any(other);
    }
    ReadResp resp;
    // The reply is computed from the paging fields, so it proves they arrived: BeforeSeq 42 gives
    // an item numbered 41, and Limit 1 sets HasMore.
    resp.Items.push_back({req.BeforeSeq - 1, "user", "hello"});
    resp.HasMore = req.Limit == 1;
    return zs::Any(resp);
  });
  wt::MustRegister(ctx, "component_list", [s, self](const wa::PureContextPtr&, domain::AgentComponentListReq req) {
    s->Record(self, "component_list", req);
    domain::AgentComponentListResp resp;
    bool silent = false;
    {
      std::lock_guard lk(s->mu);
      // Indexing creates an empty list for an agent without mounts, so such an agent answers with
      // no items instead of failing.
      resp.Items = s->mounts[self];
      silent = s->silent_lists.contains(self);
    }
    // A silent agent has already recorded the question by now, which lets a test wait for the
    // question before it moves the clock.
    if (silent) s->release.Wait();
    return resp;
  });
  // The resume forward must stay the last registration: Spawn takes its presence as the sign that
  // all the others are in place.
  Forward<SendReq, SendResp>(ctx, kFwdSend, "workspace.agent_send_message");
  Forward<ReadReq, ReadResp>(ctx, kFwdRead, "workspace.agent_read_message");
  Forward<PauseReq, PauseResp>(ctx, kFwdPause, "workspace.agent_pause");
  Forward<ResumeReq, ResumeResp>(ctx, kFwdResume, "workspace.agent_resume");
}

// Boots a workspace on a clock the test controls, fills its registry directly and starts one
// scripted agent for each entry. As calls from inside an agent, Outside calls with a bare role,
// and both return the workspace's reply as a Result.
class MessagingTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    w_ = std::make_unique<BootedWorkspace>(dir_.path(), BootOptions{.clock = clock_});
    ASSERT_TRUE(w_->Started()) << w_->SpawnError();
    // parent#1 owns child#2, which owns grandchild#3; idle#4 is registered
    // with a live actor but not loaded.
    domain::AgentRef parent = Ref("parent#1", std::string(kParent));
    parent.DisplayName = "Pat";
    domain::AgentRef idle = Ref("idle#4", std::string(kIdle));
    idle.LoadState = "unloaded";
    // The registry is written directly, without any loading of agents. The parent field holds the
    // owner's actor id, not its registry id, as the owner row compares actor ids.
    ActorTestPeer::SetAgents(w_->actor(), {parent, Ref("child#2", std::string(kChild), std::string(kParent)),
                                           Ref("grand#3", std::string(kGrandchild), std::string(kChild)), idle});
    // The idle agent gets a live actor too. When a call to it is refused, the cause is then its
    // load state and not a missing actor.
    for (std::string_view id : {kParent, kChild, kGrandchild, kIdle}) agents_[std::string(id)] = Spawn(id);
  }
  void TearDown() override {
    // Handlers are let go before the workspace is destroyed, so that none is still waiting when
    // its actor has to stop.
    script_->release.Notify();
    clock_->Advance(20s);  // lets any agent sleeping on the clock go
    w_.reset();
  }

  // Starts an agent under a fixed actor id, so that a lookup of the ActorID in its registry entry
  // finds it, and returns once it can be called.
  wa::RefPtr Spawn(std::string_view actor_id) {
    // The handlers share ownership of the script, so it stays valid for as long as an actor can
    // still run one.
    auto setup = [s = script_](wa::testing::ScriptedActor& a) {
      a.on_start = [s](const wa::ContextPtr& ctx) -> zb::Status {
        RegisterScriptedAgent(ctx, s);
        return {};
      };
    };
    // The agent role matters: admin and developer pass the grants outright, and ownership or
    // mounts would never be looked at.
    wa::Props props = wt::Scripted("agent", std::make_shared<wt::Journal>(), setup)
                          .WithID(*wendrel::id::Parse(actor_id))
                          .WithRole(std::string(policy::kRoleAgent));
    Result<wa::RefPtr> ref = ActorTestPeer::Ctx(w_->actor())->Spawn(props, fmt::format("agent-{}", actor_id));
    EXPECT_TRUE(ref) << ref.error().Text();
    // An ASSERT cannot be used here, as gtest allows it only in functions returning void. The null
    // return keeps the wait below from using a failed result.
    if (!ref) return nullptr;
    // Waits for the last handler that RegisterScriptedAgent adds. Once it is in the table the
    // earlier ones are too, and a test cannot call an agent that is only half set up.
    EXPECT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = w_->app()->HandlerTableFor(*ref);
      return table && table->Desc(kFwdResume).has_value();
    }));
    return *ref;
  }

  // A call the agent makes to the workspace from its own context.
  template <class Resp>
  zb::Result<Resp> As(std::string_view agent, std::string_view forward, const zs::Any& req) {
    // The lookup throws for an id that was not spawned, so a mistyped agent cannot pass for a
    // refusal.
    return w_->Through<Resp>(agents_.at(std::string(agent)), forward, req);
  }
  template <class Resp>
  zb::Result<Resp> Outside(std::string_view call_id, const zs::Any& req, std::string_view role) {
    return w_->Call<Resp>(call_id, req, role);
  }
  // Reduces a result to one string, so that granted and refused cases fit the same table and are
  // compared in full.
  static std::string Outcome(const auto& r) { return r ? std::string("ok") : r.error().Text(); }

  // Shared with the workspace. Timeouts and sleeps measured on it end when the test advances it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::map<std::string, wa::RefPtr> agents_;
  std::unique_ptr<BootedWorkspace> w_;
};

// Sends the grant rows through real calls, by agents and by bare roles. Targets are named by
// registry id in some cases and by actor id in others. All cases run in one workspace, and the
// held handlers do not get in the way of later ones.
TEST_F(MessagingTest, GrantsFollowOwnershipSelfAndChatMounts) {
  const std::string stranger_refusal =
      R"(workspace.agent_send_message: caller agent "stranger#9" is not allowed to send/read messages for )"
      R"("parent#1": only the target agent itself, its direct owner "", a direct child of the target, or an agent )"
      "holding an agent-chat:parent#1 or agent-chat:11111111111111111111111111111111 component mount may do so";
  const std::string child_pause =
      "a direct child may not pause/resume its parent agent (an agent-chat mount grants "
      "messaging only)";
  // Both pause texts lack the call id, because the same sentence follows "workspace.agent_pause: "
  // in some cases and "workspace.agent_resume: " in others.
  const std::string none_pause = "only the target agent or its direct owner may perform this operation";
  // The child also holds a mount for its parent: it still may not pause it.
  script_->Mount(kChild, "agent-chat:parent#1", true);
  struct Case {
    std::string who;  // an agent's actor id, or a role calling from outside
    std::string call;
    std::string to, caller_field;
    std::string want;
  } cases[] = {
      {"admin", "send", "grand#3", "", "ok"},
      {"developer", "read", std::string(kChild), "", "ok"},
      {"admin", "pause", "parent#1", "", "ok"},
      {"developer", "resume", "grand#3", "", "ok"},
      {"agent", "send", "parent#1", "",
       R"(workspace.agent_send_message: caller identity is not trusted (role="agent") and no CallerAgentId was injected)"},
      {"agent", "send", "parent#1", "stranger#9", stranger_refusal},
      {std::string(kChild), "send", "parent#1", "", "ok"},
      {std::string(kChild), "read", "parent#1", "", "ok"},
      {std::string(kChild), "pause", "parent#1", "", "workspace.agent_pause: " + child_pause},
      {std::string(kChild), "resume", "parent#1", "", "workspace.agent_resume: " + child_pause},
      {std::string(kParent), "pause", "child#2", "", "ok"},
      {std::string(kParent), "pause", "grand#3", "", "workspace.agent_pause: " + none_pause},
      {std::string(kGrandchild), "resume", std::string(kGrandchild), "", "ok"},
      // A caller field naming another agent than the caller is refused.
      {std::string(kGrandchild), "send", "child#2", std::string(kParent),
       fmt::format(R"(workspace.agent_send_message: CallerAgentId "{}" does not match the calling agent "{}")", kParent,
                   kGrandchild)},
      {std::string(kChild), "pause", "grand#3", "child#2", "ok"},
  };
  // Builds the request for the named call and picks the route: through the agent's own forward, or
  // from outside with c.who as the role.
  auto run = [&](const Case& c) -> std::string {
    // An actor id has 32 characters and the role names here are far shorter, so the length alone
    // tells the two apart.
    const bool agent = c.who.size() == 32;
    if (c.call == "send") {
      SendReq req{.ToAgentID = c.to, .Text = "hi", .CallerAgentID = c.caller_field};
      return Outcome(agent ? As<SendResp>(c.who, kFwdSend, req)
                           : Outside<SendResp>("workspace.agent_send_message", req, c.who));
    }
    if (c.call == "read") {
      ReadReq req{.ToAgentID = c.to, .CallerAgentID = c.caller_field};
      return Outcome(agent ? As<ReadResp>(c.who, kFwdRead, req)
                           : Outside<ReadResp>("workspace.agent_read_message", req, c.who));
    }
    if (c.call == "pause") {
      PauseReq req{.ToAgentID = c.to, .CallerAgentID = c.caller_field};
      return Outcome(agent ? As<PauseResp>(c.who, kFwdPause, req)
                           : Outside<PauseResp>("workspace.agent_pause", req, c.who));
    }
    // What remains is resume; a misspelt call name in the table would end up here as well.
    ResumeReq req{.ToAgentID = c.to, .CallerAgentID = c.caller_field};
    return Outcome(agent ? As<ResumeResp>(c.who, kFwdResume, req)
                         : Outside<ResumeResp>("workspace.agent_resume", req, c.who));
  };
  for (const Case& c : cases) {
    std::string got = run(c);
    // An agent's call comes back through its own forwarding handler.
    if (const std::size_t at = got.find("workspace.agent_"); at != std::string::npos) got = got.substr(at);
    EXPECT_EQ(got, c.want) << c.who << " " << c.call << " " << c.to;
  }

  // A mount, even a disabled one, lets the grandparent pause and message.
  script_->Mount(kParent, "agent-chat:grand#3", false);
  // The same pause by the same agent was refused in the table above, so the mount added in between
  // is what turns the answer.
  EXPECT_EQ(Outcome(As<PauseResp>(std::string(kParent), kFwdPause, PauseReq{.ToAgentID = "grand#3"})), "ok");
  // The card names grand#3 while this request names the actor id. It passes because the card is
  // compared with both ids of the entry found, not with the text of the request.
  EXPECT_EQ(Outcome(As<SendResp>(std::string(kParent), kFwdSend,
                                 SendReq{.ToAgentID = std::string(kGrandchild), .Text = "x"})),
            "ok");
}

// The caller would be granted if it answered, but it never lists its mounts. Silence has to count
// as having no mount, and the pause ends in the ordinary refusal rather than in a timeout error.
TEST_F(MessagingTest, TheMountQuestionIsGivenUpAfterFifteenSeconds) {
  {
    std::lock_guard lk(script_->mu);
    script_->silent_lists.insert(std::string(kParent));
  }
  // The mount that would have granted the pause is in place, so the refusal below can come only
  // from the missing answer.
  script_->Mount(kParent, "agent-chat:grand#3", true);
  wa::CallPtr call =
      w_->app()->InvokeAsCaller(nullptr, agents_.at(std::string(kParent)), kFwdPause, PauseReq{.ToAgentID = "grand#3"});
  // The grant's deadline is armed before the question goes out.
  ASSERT_TRUE(wt::Eventually([&] { return script_->Got(kParent, "component_list").size() == 1; }));
  // Runs out the limit on the question without real waiting. The silent handler itself stays held
  // until TearDown.
  clock_->Advance(kComponentListTimeout);
  zb::Result<PauseResp> r = ReplyAs<PauseResp>(call);
  ASSERT_FALSE(r);
  // Only the end is compared, because the error passed through the parent's forwarding handler
  // first.
  EXPECT_THAT(r.error().Text(),
              ::testing::EndsWith(
                  "workspace.agent_pause: only the target agent or its direct owner may perform this operation"));
  // A refused pause must not reach its target, which has a live actor and would have recorded it.
  EXPECT_TRUE(script_->Got(kGrandchild, "agent_pause").empty());
}

// Covers the order of the argument checks, delivery to a recipient that answers nobody, and how
// the sender is named in the message.
TEST_F(MessagingTest, SendRefusesTextFirstAndDeliversSignedWithoutWaiting) {
  using Send = SendReq;
  struct Case {
    Send req;
    std::string want;
  } refusals[] = {
      {Send{}, "workspace.agent.send_message: text is required"},
      {Send{.Text = "x"}, "workspace.agent.send_message: ToAgentId is required"},
      {Send{.ToAgentID = "idle#4", .Text = "x"},
       R"(workspace.agent.send_message: target agent "idle#4" is not loaded)"},
      {Send{.ToAgentID = "nobody", .Text = "x"},
       R"(workspace.agent.send_message: target agent "nobody" is not loaded)"},
  };
  // The first case lacks both text and target and is told about the text, which fixes the order of
  // the two checks. The last two show that an unloaded and an unknown target get the same wording.
  for (const Case& c : refusals) {
    EXPECT_EQ(Outcome(Outside<SendResp>("workspace.agent_send_message", c.req, "admin")), c.want);
  }
  EXPECT_TRUE(script_->Got(kIdle, "message_receive").empty());

  // The recipient holds every delivery: the replies come anyway.
  zb::Result<SendResp> from_child =
      As<SendResp>(std::string(kChild), kFwdSend, Send{.ToAgentID = "parent#1", .Text = "done"});
  ASSERT_TRUE(from_child) << from_child.error().Text();
  EXPECT_TRUE(from_child->Sent);
  // No entry is called "ghost", so there is no display name to look up and the name in the request
  // stands in for both id and name. The message type given is kept.
  zb::Result<SendResp> from_ghost = Outside<SendResp>(
      "workspace.agent_send_message",
      Send{.ToAgentID = std::string(kParent), .Text = "boo", .MessageType = "alert", .CallerAgentID = "ghost"},
      "admin");
  ASSERT_TRUE(from_ghost && from_ghost->Sent);
  ASSERT_TRUE(Outcome(Outside<SendResp>("workspace.agent_send_message", Send{.ToAgentID = "parent#1", .Text = "anon"},
                                        "developer")) == "ok");

  // Three arrivals are counted while all three handlers are still held, so delivery does not
  // depend on an earlier message being finished.
  ASSERT_TRUE(wt::Eventually([&] { return script_->Got(kParent, "message_receive").size() == 3; }));
  std::vector<domain::AgentMessageReceiveReq> got;
  for (const std::string& json : script_->Got(kParent, "message_receive")) {
    got.push_back(Decode<domain::AgentMessageReceiveReq>(json));
  }
  // Deliveries are not waited for and may arrive in another order than they were sent. Sorting by
  // text fixes the positions: anon, boo, done.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.Text < b.Text; });
  // Without a caller the message stays unsigned, with both sender fields empty, and an empty type
  // becomes "chat".
  EXPECT_EQ(std::tie(got[0].Text, got[0].FromAgentID, got[0].FromName, got[0].MessageType),
            std::make_tuple(std::string("anon"), std::string(), std::string(), std::string("chat")));
  EXPECT_EQ(std::tie(got[1].Text, got[1].FromAgentID, got[1].FromName, got[1].MessageType),
            std::make_tuple(std::string("boo"), std::string("ghost"), std::string("ghost"), std::string("alert")));
  // The child named no caller. Its identity came from the calling actor, and the message carries
  // its registry id rather than its actor id.
  EXPECT_EQ(std::tie(got[2].Text, got[2].FromAgentID, got[2].FromName, got[2].MessageType),
            std::make_tuple(std::string("done"), std::string("child#2"), std::string("child#2"), std::string("chat")));
  for (const auto& m : got) {
    // Hours, minutes and offset are left open because the stamp is in the zone of the machine that
    // runs the test. The seconds must be whole, without a fraction.
    EXPECT_THAT(m.Timestamp, MatchesRegex(R"(2024-01-01T[0-9][0-9]:[0-9][0-9]:00(Z|[-+][0-9][0-9]:[0-9][0-9]))"))
        << m.Timestamp;
  }
}

// An id is matched against both ids of each entry in registry order: an
// entry whose registry id is another's actor id shadows that one.
TEST_F(MessagingTest, TheFirstEntryNamedByEitherIdIsTheTarget) {
  // The first entry has kChild as its registry id but lives in kGrandchild's actor; the second is
  // the real owner of that actor id. Preferring actor ids over registry ids would pick the second.
  ActorTestPeer::SetAgents(w_->actor(),
                           {Ref(std::string(kChild), std::string(kGrandchild)), Ref("child#2", std::string(kChild))});
  zb::Result<SendResp> sent = Outside<SendResp>("workspace.agent_send_message",
                                                SendReq{.ToAgentID = std::string(kChild), .Text = "who"}, "admin");
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(wt::Eventually([&] { return script_->Got(kGrandchild, "message_receive").size() == 1; }));
  EXPECT_TRUE(script_->Got(kChild, "message_receive").empty());
}

// Follows three reads: one whose paging must arrive unchanged, one answered with another type, and
// one whose agent takes longer than the limit.
TEST_F(MessagingTest, ReadPassesPagingThroughWaitsTenSecondsAndConvertsOtherReplies) {
  zb::Result<ReadResp> read =
      As<ReadResp>(std::string(kChild), kFwdRead, ReadReq{.ToAgentID = "parent#1", .Limit = 1, .BeforeSeq = 42});
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->Items.size(), 1u);
  EXPECT_EQ(read->Items[0].Seq, 41);
  EXPECT_TRUE(read->HasMore);
  const std::vector<std::string> asked = script_->Got(kParent, "message_read");
  ASSERT_EQ(asked.size(), 1u);
  // The request is checked as the agent received it, so a reply that merely looked right could not
  // hide a changed limit or sequence number.
  const ReadReq forwarded = Decode<ReadReq>(asked[0]);
  EXPECT_EQ(std::tie(forwarded.ToAgentID, forwarded.Limit, forwarded.BeforeSeq),
            std::make_tuple(std::string("parent#1"), 1, std::int64_t{42}));

  {
    std::lock_guard lk(script_->mu);
    script_->reads[std::string(kChild)] = Reads::kForeign;
    script_->reads[std::string(kGrandchild)] = Reads::kAfter11s;
  }
  zb::Result<ReadResp> foreign =
      Outside<ReadResp>("workspace.agent_read_message", ReadReq{.ToAgentID = "child#2"}, "admin");
  ASSERT_TRUE(foreign) << foreign.error().Text();
  // HasMore survives the trip through JSON because both types have it. Nothing filled Items, so
  // the list stays empty.
  EXPECT_TRUE(foreign->HasMore);
  EXPECT_TRUE(foreign->Items.empty());

  // Timers that already run in the workspace are taken as the baseline, so the wait below counts
  // only those this read adds.
  const std::size_t timers = clock_->PendingTimers();
  // As admin the read passes without a mount question, which would have armed a deadline of its
  // own and upset the count of two.
  std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  // Started without waiting for the reply, since the test thread itself has to move the clock
  // before a reply can come.
  wa::CallPtr slow = w_->app()->InvokeAsCaller(nullptr, w_->app()->LookupService(kServiceName),
                                               "workspace.agent_read_message", ReadReq{.ToAgentID = "grand#3"}, admin);
  // The read's deadline and the agent's 11 s.
  ASSERT_TRUE(clock_->WaitForTimers(timers + 2));
  // Ten seconds reach the read's deadline but leave the agent asleep for one more, so the error
  // can only come from the deadline.
  clock_->Advance(10s);
  zb::Result<ReadResp> late = ReplyAs<ReadResp>(slow);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Text(), StartsWith("workspace.agent.read_message: message_read failed: "));
}

// Both calls must report success while the child still holds them, and neither may pass on the
// reason or the caller.
TEST_F(MessagingTest, PauseAndResumeSendEmptyRequestsWithoutWaiting) {
  // The parent names itself by registry id. That is accepted, as either id of the calling agent
  // counts as a match.
  zb::Result<PauseResp> paused = As<PauseResp>(
      std::string(kParent), kFwdPause, PauseReq{.ToAgentID = "child#2", .Reason = "stop", .CallerAgentID = "parent#1"});
  ASSERT_TRUE(paused && paused->Sent);
  zb::Result<ResumeResp> resumed = Outside<ResumeResp>(
      "workspace.agent_resume", ResumeReq{.ToAgentID = std::string(kChild), .Reason = "go"}, "admin");
  ASSERT_TRUE(resumed && resumed->Sent);
  // The resume arrives although the pause handler has not returned, so the two do not wait for
  // each other.
  ASSERT_TRUE(wt::Eventually([&] {
    return script_->Got(kChild, "agent_pause").size() == 1 && script_->Got(kChild, "agent_resume").size() == 1;
  }));
  // The empty target id is written out while Reason and CallerAgentId are absent. The exact text
  // therefore shows that "stop" and "parent#1" were dropped.
  EXPECT_EQ(script_->Got(kChild, "agent_pause")[0], R"({"ToAgentId":""})");
  EXPECT_EQ(script_->Got(kChild, "agent_resume")[0], R"({"ToAgentId":""})");

  // Pause and resume use the call id in their target errors, where send uses its separate
  // operation name.
  EXPECT_EQ(Outcome(Outside<PauseResp>("workspace.agent_pause", PauseReq{.ToAgentID = "idle#4"}, "admin")),
            R"(workspace.agent_pause: target agent "idle#4" is not loaded)");
  EXPECT_EQ(Outcome(Outside<ResumeResp>("workspace.agent_resume", ResumeReq{}, "admin")),
            "workspace.agent_resume: ToAgentId is required");
  EXPECT_TRUE(script_->Got(kIdle, "agent_pause").empty());
}

}  // namespace
}  // namespace quillnest::workspace::messaging_test
