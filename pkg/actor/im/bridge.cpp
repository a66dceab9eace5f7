// The bridge's chat side: a chat message read as a command or handed to an
// agent as a new turn, the poll pass that sends finished turns' answers
// back, and the shared steps (sending to a chat, fetching the agent list,
// decoding answers).
#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/im/bridge.h"
#include "pkg/actor/im/core/rules.h"
#include "pkg/actor/im/text/text.h"
#include "pkg/domain/gen/im.h"
#include "wendrel/actor/planner.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::im {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// The wait starts when the tick is asked for. A pass asks for its successor as its last step, so a
// slow pass pushes the next one back.
constexpr auto kTickDelay = std::chrono::seconds(3);
// Compared with `>` at each pass, so a reply aged exactly 30 minutes still waits and the notice
// goes out on the first pass after that.
constexpr auto kReplyDeadline = std::chrono::minutes(30);
// The limits add up along one message. If its mount has to be released, the agent list may take 30
// s, the coordinator lookup 15 s and the submit 30 s, so 75 s besides the chat sends. An account
// without a mount skips the list: 45 s.
constexpr auto kAgentListTimeout = std::chrono::seconds(30);
constexpr auto kSummaryTimeout = std::chrono::seconds(30);
constexpr auto kCoordinatorTimeout = std::chrono::seconds(15);
constexpr auto kSubmitTimeout = std::chrono::seconds(30);
// More than one, because other turns may have followed on the same agent before the pass asks; the
// answer is then picked by turn id.
constexpr std::int32_t kSummaryMaxTurns = 10;
// Counts bytes, not characters. A Chinese character takes three bytes in UTF-8, so 200 bytes hold
// at most 66 of them.
constexpr std::size_t kChatErrorBytes = 200;

constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallAgentListState = "workspace.agent_list_state";
constexpr std::string_view kCallCoordinatorLookup = "workspace.coordinator_lookup";
// This call and session_summary go to the agent itself, found by its id. The two calls above go to
// the workspace service.
constexpr std::string_view kCallChatSubmit = "chat_submit";
constexpr std::string_view kCallSessionSummary = "session_summary";

// The bridge's own texts in the chat.
constexpr std::string_view kTextUnknownCommand = "未知命令。可用命令：/bind <编号或 id>、/unmount、/status";
constexpr std::string_view kTextMenuLoadFailed = "⚠️ 挂载列表读取失败，请稍后再试";
constexpr std::string_view kTextMenuFetchFailed = "⚠️ 挂载列表获取失败，请稍后再试";
constexpr std::string_view kTextMenuHead = "🔌 可挂载 agent：\n";
constexpr std::string_view kTextMenuUsage = "用法：/bind <编号或 id>";
constexpr std::string_view kTextMenuEmpty = "当前没有可挂载的 agent。用法：/bind <编号或 id>";
constexpr std::string_view kTextBindBadID = "绑定失败：agent actor id 无效";
constexpr std::string_view kTextBindBadNumber = "编号无效，请先发送 /bind 查看挂载列表";
// A text that ends in a colon is a prefix: an error or an agent id is appended directly to it.
constexpr std::string_view kTextBindFailed = "绑定失败：";
constexpr std::string_view kTextBound = "✅ 已挂载 agent：";
constexpr std::string_view kTextUnmountLoadFailed = "⚠️ 卸载失败：状态读取失败";
constexpr std::string_view kTextNotMounted = "当前账户未挂载";
constexpr std::string_view kTextUnmounted = "✅ 已卸载 agent：";
constexpr std::string_view kTextUnmountFailed = "卸载失败：";
constexpr std::string_view kTextReleasedNotice =
    "ℹ️ 挂载的 agent 已不存在，已自动卸载；本条默认转交 coordinator，可 /bind "
    "重新挂载。";
constexpr std::string_view kTextUnmountedNotice =
    "ℹ️ 本账户未挂载，请 /bind <编号或 agent actor id>；当前默认转交 coordinator。";
constexpr std::string_view kTextRouteFailed = "⚠️ 路由失败：";
constexpr std::string_view kTextRouteBadID = "⚠️ 路由失败：agent actor id 无效";
constexpr std::string_view kTextRouteNotLoaded = "⚠️ 路由失败：agent 未加载";
constexpr std::string_view kTextSubmitUnreachable = "⚠️ 提交失败：agent 不可达";
constexpr std::string_view kTextSubmitFailed = "⚠️ 提交失败：";
constexpr std::string_view kTextSubmitNoTurn = "⚠️ 提交失败：未返回 turn id";
constexpr std::string_view kTextTimeout = "⏱️ 等待回复超时，请稍后再试。";
constexpr std::string_view kTextAgentFailed = "agent 执行失败";
constexpr std::string_view kTextCancelled = "⛔ 回复已取消。";

// These reach the chat as well as the log, since SubmitAgentTurn appends the resolution error to
// kTextRouteFailed.
constexpr std::string_view kErrNoWorkspace = "im: default route: workspace service not found";
constexpr std::string_view kErrNoPlanner = "im: default route: no planner capability";
constexpr std::string_view kErrNoCoordinator = "im: default route: coordinator not found";

// A call's final value read as `T`: the record itself, JSON bytes or text
// decoded, or any other value through its JSON form.
template <class T>
std::optional<T> DecodeAs(const zs::Any& v) {
  // Text must be recognised before the JSON branch below: marshalling a string would wrap it in
  // quotes, and the record inside could no longer be decoded. Failures give nullopt and no reason,
  // so the callers log or report what they were asking for.
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else if (const std::string* s = v.Get<std::string>()) {
    json = *s;
  } else {
    Result<std::string> enc = zarvo::transport::MarshalJSON(v);
    if (!enc) return std::nullopt;
    json = std::move(*enc);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// Runs `call_id` on `target` under `timeout` from the actor's life and
// answers its final value; the call is closed on every path.
Result<zs::Any> InvokeFinal(const wc::ContextPtr& life, wc::Clock& clock, const wa::RefPtr& target,
                            std::string_view call_id, const zs::Any& payload, std::chrono::nanoseconds timeout,
                            bool* reachable) {
  // One deadline covers both the invoke and the wait for the answer. Without a life the background
  // context is used, so the timeout alone ends the wait.
  auto [deadline, release] = wc::WithTimeout(life ? life : wc::Background(), timeout, clock);
  // Releases the timeout from its destructor, so each return below does so, the early one
  // included.
  struct Release {
    wc::CancelFunc f;
    ~Release() { f(); }
  } ends{release};
  Result<wa::CallPtr> call = target->Invoke(deadline, call_id, payload);
  if (!call || !*call) {
    // False means that no call came about. A call that was made and then failed or timed out
    // leaves it true, which lets SubmitAgentTurn tell an unreachable agent from a refused submit.
    if (reachable != nullptr) *reachable = false;
    return zb::Fail(call ? zb::Error(std::string(call_id) + ": no call") : call.error());
  }
  if (reachable != nullptr) *reachable = true;
  // The answer is taken before the call is closed, and the status of the close is dropped, so the
  // result is the call's own.
  Result<zs::Any> out = (*call)->Final(deadline);
  (void)(*call)->Close();
  return out;
}

// The pointer leads into `doc` and is valid only while that document lives unchanged. An unknown
// id gives null.
const domain::ImAccount* FindAccount(const core::Document& doc, std::string_view id) {
  auto it =
      std::find_if(doc.Accounts.begin(), doc.Accounts.end(), [&](const domain::ImAccount& a) { return a.ID == id; });
  return it == doc.Accounts.end() ? nullptr : &*it;
}

// Looks up by account, not by the route's own id, and answers the first match. Null means that the
// account has no mount.
const domain::ImRoute* FindRoute(const core::Document& doc, std::string_view account_id) {
  auto it = std::find_if(doc.Routes.begin(), doc.Routes.end(),
                         [&](const domain::ImRoute& r) { return r.AccountID == account_id; });
  return it == doc.Routes.end() ? nullptr : &*it;
}

}  // namespace

// ---- Pending replies -------------------------------------------------------

void Actor::State::AddPendingReply(PendingReply reply) {
  std::lock_guard lk(reply_mu);
  // The key is copied out first, so it does not depend on the record that is moved in the same
  // statement. A second reply with the same turn id replaces the first.
  std::string id = reply.TurnID;
  pending_replies[std::move(id)] = std::move(reply);
}

void Actor::State::DropPendingReply(std::string_view turn_id) {
  std::lock_guard lk(reply_mu);
  // An id that is already gone is no error, so a turn may be dropped twice.
  if (auto it = pending_replies.find(std::string(turn_id)); it != pending_replies.end()) pending_replies.erase(it);
}

std::size_t Actor::State::PendingReplyCount() {
  std::lock_guard lk(reply_mu);
  return pending_replies.size();
}

std::map<std::string, PendingReply> Actor::State::SnapshotPendingReplies() {
  // A copy is made under the lock, so the poll pass can make slow calls and drop entries without
  // holding it or disturbing its own loop.
  std::lock_guard lk(reply_mu);
  return pending_replies;
}

// ---- Shared steps ----------------------------------------------------------

void Actor::State::ReplyRaw(const domain::ImAccount& account, std::string_view chat_id, std::string_view text) {
  // An empty text sends nothing. Sending has no result: a missing adapter or a failed send is
  // logged, and the callers go on as if the text had arrived.
  if (text.empty()) return;
  std::unique_ptr<provider::Provider> p = providers->New(account.Provider);
  if (!p) {
    log->Warn("im: no provider adapter for account", {"account", account.ID, "provider", account.Provider});
    return;
  }
  const provider::Account target{
      .ID = account.ID, .Token = account.Token, .AllowUsers = account.AllowUsers, .ApiBase = account.APIBase};
  // The send is bound to the actor's life, or to the background context while there is none; no
  // timeout is added here.
  if (Status st = p->Send(lifecycle ? lifecycle : wc::Background(), target, chat_id, text); !st) {
    log->Warn("im: provider send failed",
              {"chat", std::string(chat_id), "provider", account.Provider, "error",
               text::CutBytes(st.error().Text(), kLogErrorBytes), "text", text::CutBytes(text, kLogErrorBytes)});
  }
}

// Nullopt stands for a missing service or planner, a failed or late call and an answer that does
// not decode. Callers must not treat it as an empty list: that would make every mounted agent look
// gone.
std::optional<domain::WorkspaceAgentListState> Actor::State::FetchWorkspaceAgentState(const wa::PureContextPtr& ctx) {
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  const wa::PlannerPtr planner = ctx->Planner();
  if (!workspace || !planner) return std::nullopt;
  auto [deadline, release] = wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), kAgentListTimeout, *clock);
  // The deadline has to stay in force until the wait is over, so it is released only afterwards.
  Result<zs::Any> answer = planner->Call(deadline, workspace, kCallAgentListState, zs::Any()).Await();
  release();
  if (!answer) return std::nullopt;
  return DecodeAs<domain::WorkspaceAgentListState>(*answer);
}

void Actor::State::ScheduleReplyPollTick(const wa::PureContextPtr& ctx) {
  // Mounts alone keep the tick going, because each pass also reconciles them with the agent list.
  if (PendingReplyCount() == 0 && !HasMounts()) return;
  // The exchange lets one caller through: whoever finds the flag already set leaves it to the tick
  // that is waiting. With three messages in quick succession, the first schedules and the other
  // two return here.
  if (tick_scheduled.exchange(true)) return;
  if (Status st = ctx->After(kTickDelay, kCallReplyPollTick, zs::Any()); !st) {
    // Without this reset the flag would stay set with no tick behind it, and no later request
    // could schedule one.
    tick_scheduled = false;
    log->Error("im: schedule reply poll tick failed", {"err", st.error().Text()});
  }
}

// ---- Inbound messages ------------------------------------------------------

Status Actor::State::HandleInbound(const wa::ContextPtr& ctx, const provider::InboundMessage& msg) {
  // A message without account, chat or text is dropped with success. In this method only a store
  // that cannot be loaded gives an error; failures further on are told to the chat or logged.
  if (msg.AccountID.empty() || msg.ChatID.empty() || zb::TrimSpace(msg.Text).empty()) return {};
  Result<core::Document> doc = store->Load(kCallInbound, "store");
  if (!doc) return zb::Fail(doc.error());
  const domain::ImAccount* found = FindAccount(*doc, msg.AccountID);
  if (found == nullptr) {
    log->Warn("im.inbound: unknown account, dropping message", {"account", msg.AccountID});
    return {};
  }
  // Messages for a disabled account are dropped without an answer, commands included.
  if (!found->Enabled) return {};
  const domain::ImAccount account = *found;
  const text::Command cmd = text::ParseCommand(msg.Text);
  // Text that is no command goes to an agent. An unknown command does not: it gets the list of
  // commands, so a typing error starts no turn.
  if (!cmd.is_command) {
    SubmitAgentTurn(ctx, account, msg);
    return {};
  }
  if (cmd.name == "bind" && cmd.argument.empty()) {
    AnswerBindMenu(ctx, account, msg.ChatID);
  } else if (cmd.name == "bind") {
    AnswerBind(ctx, account, msg.ChatID, cmd.argument);
  } else if (cmd.name == "unmount") {
    AnswerUnmount(account, msg.ChatID);
  } else if (cmd.name == "status") {
    ReplyRaw(account, msg.ChatID, StatusSummary(account));
  } else {
    ReplyRaw(account, msg.ChatID, kTextUnknownCommand);
  }
  return {};
}

void Actor::State::AnswerBindMenu(const wa::ContextPtr& ctx, const domain::ImAccount& account, std::string_view chat) {
  Result<core::Document> doc = store->Load(kCallInbound, "store");
  if (!doc) {
    log->Warn("im.inbound: /bind menu could not load store",
              {"error", text::CutBytes(doc.error().Text(), kLogErrorBytes)});
    ReplyRaw(account, chat, kTextMenuLoadFailed);
    return;
  }
  std::optional<domain::WorkspaceAgentListState> agents = FetchWorkspaceAgentState(ctx);
  if (!agents) {
    ReplyRaw(account, chat, kTextMenuFetchFailed);
    return;
  }
  std::vector<std::string> mounted;
  // Collects the routes of all accounts, so an agent mounted by another account is left out of the
  // menu too.
  for (const domain::ImRoute& r : doc->Routes) mounted.push_back(r.AgentActorID);
  std::vector<std::string> menu;
  std::string body(kTextMenuHead);
  for (const domain::AgentListItem& item : agents->Items) {
    if (item.ActorID.empty() || std::find(mounted.begin(), mounted.end(), item.ActorID) != mounted.end()) continue;
    // The last choice is a temporary, so the whole expression yields one, and the const reference
    // keeps it alive for the loop body.
    const std::string& name = !item.DisplayName.empty() ? item.DisplayName
                              : !item.AgentKind.empty() ? item.AgentKind
                                                        : std::string("agent");
    menu.push_back(item.ActorID);
    // The id is pushed first, so its size is the number shown, counted from 1. With agents A, B
    // and C and B mounted, the menu reads "1. A" and "2. C" and holds {A, C}.
    body += fmt::format("{}. {}｜{}\n", menu.size(), name, item.ActorID);
  }
  if (menu.empty()) {
    // Numbers from an earlier menu must not stay usable once the account has been told there is
    // nothing to mount.
    mount_menus.erase(account.ID);
    ReplyRaw(account, chat, kTextMenuEmpty);
    return;
  }
  body += kTextMenuUsage;
  // Kept per account, replacing the last menu: a later "/bind 2" is read against the newest list
  // the account asked for.
  mount_menus[account.ID] = std::move(menu);
  ReplyRaw(account, chat, text::TruncateReply(body));
}

void Actor::State::AnswerBind(const wa::ContextPtr& ctx, const domain::ImAccount& account, std::string_view chat,
                              std::string_view argument) {
  std::string target;
  // An argument that parses as an id is used as one, without a look at the menu; only otherwise is
  // it read as a number.
  if (wendrel::id::Parse(argument)) {
    target = std::string(argument);
  } else {
    std::size_t n = 0;
    // The whole argument must be digits. "2x" stops before the end, "-1" does not parse as
    // unsigned and a number too large reports a range error; all three get the bad-id text.
    const auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), n);
    if (ec != std::errc() || end != argument.data() + argument.size()) {
      ReplyRaw(account, chat, kTextBindBadID);
      return;
    }
    auto menu = mount_menus.find(account.ID);
    const std::size_t len = menu == mount_menus.end() ? 0 : menu->second.size();
    // Without a stored menu `len` is 0, so each number is refused. With two entries, 1 and 2 pass,
    // while 0 and 3 do not; the check also guards the index `n - 1` below.
    if (n < 1 || n > len) {
      ReplyRaw(account, chat, kTextBindBadNumber);
      return;
    }
    target = menu->second[n - 1];
  }
  domain::ImRouteSetReq req;
  req.AccountID = account.ID;
  req.AgentActorID = target;
  Result<domain::ImRoute> set = RouteSet(kCallRouteSet, req);
  if (!set) {
    log->Warn("im.inbound: /bind failed", {"chat", std::string(chat), "error", set.error().Text()});
    ReplyRaw(account, chat, std::string(kTextBindFailed) + text::CutBytes(set.error().Text(), kChatErrorBytes));
    return;
  }
  // A new mount needs the tick even when no reply is pending, since the tick is what reconciles
  // mounts.
  ScheduleReplyPollTick(ctx);
  ReplyRaw(account, chat, std::string(kTextBound) + target);
}

void Actor::State::AnswerUnmount(const domain::ImAccount& account, std::string_view chat) {
  Result<core::Document> doc = store->Load(kCallInbound, "store");
  if (!doc) {
    log->Warn("im.inbound: /unmount could not load store",
              {"error", text::CutBytes(doc.error().Text(), kLogErrorBytes)});
    ReplyRaw(account, chat, kTextUnmountLoadFailed);
    return;
  }
  const domain::ImRoute* route = FindRoute(*doc, account.ID);
  if (route == nullptr) {
    ReplyRaw(account, chat, kTextNotMounted);
    return;
  }
  domain::ImRouteDeleteReq req;
  req.ID = route->ID;
  if (Status st = RouteDelete(kCallRouteDelete, req); !st) {
    log->Warn("im.inbound: /unmount failed", {"chat", std::string(chat), "error", st.error().Text()});
    ReplyRaw(account, chat, std::string(kTextUnmountFailed) + text::CutBytes(st.error().Text(), kChatErrorBytes));
    return;
  }
  // `route` points into the document loaded above, which this function still owns, so the agent's
  // id can be read after the stored route is deleted.
  ReplyRaw(account, chat, std::string(kTextUnmounted) + route->AgentActorID);
}

std::string Actor::State::StatusSummary(const domain::ImAccount& account) {
  std::string out = "📊 IM 状态\n";
  out += fmt::format("账户：{}（{}，{}）\n", account.Name, account.Provider, account.Enabled ? "已启用" : "已停用");
  Result<core::Document> doc = store->Load(kCallInbound, "store");
  // The account line is still sent when the store fails; only the mount part is replaced.
  if (!doc) return out + "挂载：状态读取失败";
  const domain::ImRoute* route = FindRoute(*doc, account.ID);
  if (route == nullptr) {
    return out + fmt::format("挂载 agent：未挂载（默认 coordinator，共 {} 条挂载）", doc->Routes.size());
  }
  return out + fmt::format("挂载 agent：{}\n挂载时间：{}（共 {} 条挂载）", route->AgentActorID,
                           text::LocalTimeText(route->MountedAt), doc->Routes.size());
}

bool Actor::State::ReleaseGoneAccountMount(const wa::PureContextPtr& ctx, const domain::ImAccount& account) {
  Result<core::Document> doc = store->Load(kCallInbound, "store");
  if (!doc) {
    log->Warn("im.inbound: mount check could not load store",
              {"account", account.ID, "error", text::CutBytes(doc.error().Text(), kLogErrorBytes)});
    return false;
  }
  const domain::ImRoute* route = FindRoute(*doc, account.ID);
  // An account without a mount ends here, before the agent list is fetched.
  if (route == nullptr) return false;
  std::optional<domain::WorkspaceAgentListState> agents = FetchWorkspaceAgentState(ctx);
  // Not knowing is not the same as gone: without a list the mount is kept and the message goes to
  // it.
  if (!agents) {
    log->Warn("im.inbound: mount check could not fetch agent state", {"account", account.ID});
    return false;
  }
  // Only presence in the list counts, not the agent's run state, so a failed or paused agent keeps
  // its mount.
  const bool present = std::any_of(agents->Items.begin(), agents->Items.end(),
                                   [&](const domain::AgentListItem& i) { return i.ActorID == route->AgentActorID; });
  if (present) return false;
  const std::string agent = text::CutBytes(route->AgentActorID, kLogAgentBytes);
  domain::ImRouteDeleteReq req;
  req.ID = route->ID;
  if (Status st = RouteDelete(kCallRouteDelete, req); !st) {
    log->Warn("im.inbound: stale mount release failed",
              {"account", account.ID, "agent", agent, "error", text::CutBytes(st.error().Text(), kLogErrorBytes)});
    return false;
  }
  log->Info("im.inbound: released stale mount (agent gone)", {"account", account.ID, "agent", agent});
  // True only once the route has been deleted. When the delete fails the answer is false, so the
  // chat is not told of a release that did not happen.
  return true;
}

Result<std::string> Actor::State::LookupCoordinatorActorID(const wa::PureContextPtr& ctx) {
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return zb::Fail(std::string(kErrNoWorkspace));
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(std::string(kErrNoPlanner));
  auto [deadline, release] = wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), kCoordinatorTimeout, *clock);
  Result<zs::Any> answer = planner->Call(deadline, workspace, kCallCoordinatorLookup, zs::Any()).Await();
  release();
  if (!answer) return zb::Fail(zb::Error::Prefix("im: default route: coordinator lookup", answer.error()));
  std::optional<domain::WorkspaceCoordinatorLookupResp> found =
      DecodeAs<domain::WorkspaceCoordinatorLookupResp>(*answer);
  // An answer that does not decode, one that found nothing and one with an empty id all end in the
  // same error, so callers never get an empty id.
  if (!found || !found->Found || found->ActorID.empty()) return zb::Fail(std::string(kErrNoCoordinator));
  return found->ActorID;
}

Result<std::string> Actor::State::ResolveAgentActorID(const wa::PureContextPtr& ctx, const domain::ImAccount& account) {
  // Loads the document afresh, because ReleaseGoneAccountMount may have deleted the route just
  // before. The message then falls through to the coordinator.
  Result<core::Document> doc = store->Load("im: resolve route", "routes");
  if (!doc) return zb::Fail(doc.error());
  if (const domain::ImRoute* route = FindRoute(*doc, account.ID)) return route->AgentActorID;
  return LookupCoordinatorActorID(ctx);
}

void Actor::State::SubmitAgentTurn(const wa::ContextPtr& ctx, const domain::ImAccount& account,
                                   const provider::InboundMessage& msg) {
  // The release has to come before the mount check and the resolution, which both read the state
  // it leaves. At most one of the two notices is sent, and neither ends the work: the message
  // still goes on to the agent found below.
  const bool released = ReleaseGoneAccountMount(ctx, account);
  const bool mounted = AccountMounted(account.ID);
  if (released) {
    ReplyRaw(account, msg.ChatID, kTextReleasedNotice);
  } else if (!mounted) {
    ReplyRaw(account, msg.ChatID, kTextUnmountedNotice);
  }
  Result<std::string> target = ResolveAgentActorID(ctx, account);
  if (!target) {
    log->Warn("im.inbound: route resolution failed", {"chat", msg.ChatID, "error", target.error().Text()});
    ReplyRaw(account, msg.ChatID,
             std::string(kTextRouteFailed) + text::CutBytes(target.error().Text(), kChatErrorBytes));
    return;
  }
  Result<wendrel::id::ActorID> id = wendrel::id::Parse(*target);
  if (!id) {
    ReplyRaw(account, msg.ChatID, kTextRouteBadID);
    return;
  }
  const wa::RefPtr agent = ctx->LookupID(*id);
  if (!agent) {
    ReplyRaw(account, msg.ChatID, kTextRouteNotLoaded);
    return;
  }
  domain::AgentChatSubmitReq req;
  req.Text = msg.Text;
  req.Meta = "im:" + account.Provider;
  bool reachable = false;
  Result<zs::Any> answer =
      InvokeFinal(lifecycle, *clock, agent, kCallChatSubmit, zs::Any(std::move(req)), kSubmitTimeout, &reachable);
  // Tested before `answer`, which is an error in this case too and would otherwise give the less
  // exact text.
  if (!reachable) {
    ReplyRaw(account, msg.ChatID, kTextSubmitUnreachable);
    return;
  }
  if (!answer) {
    log->Warn("im.inbound: chat_submit failed", {"chat", msg.ChatID, "error", answer.error().Text()});
    ReplyRaw(account, msg.ChatID,
             std::string(kTextSubmitFailed) + text::CutBytes(answer.error().Text(), kChatErrorBytes));
    return;
  }
  std::optional<domain::AgentChatSubmitResp> resp = DecodeAs<domain::AgentChatSubmitResp>(*answer);
  if (!resp || resp->TurnActorID.empty()) {
    log->Warn("im.inbound: chat_submit returned no turn id",
              {"chat", msg.ChatID, "value_type", std::string(answer->TypeName())});
    ReplyRaw(account, msg.ChatID, kTextSubmitNoTurn);
    return;
  }
  // Added before the tick is asked for, as ScheduleReplyPollTick does nothing when there is
  // neither a pending reply nor a mount. The age is taken from the monotonic clock, so a change of
  // the wall clock cannot shorten or stretch the wait.
  AddPendingReply(PendingReply{.AccountID = account.ID,
                               .ChatID = msg.ChatID,
                               .AgentActorID = *target,
                               .TurnID = resp->TurnActorID,
                               .SubmittedAt = clock->MonotonicNow()});
  log->Info("im.inbound: turn submitted",
            {"chat", msg.ChatID, "turn", resp->TurnActorID, "text_len", static_cast<std::int64_t>(msg.Text.size())});
  ScheduleReplyPollTick(ctx);
}

// ---- Reply polling ---------------------------------------------------------

Result<std::string> Actor::State::FetchTurnReply(const wa::PureContextPtr& ctx, const PendingReply& reply) {
  // The result has three meanings for the poll pass: an error is logged and tried again, an empty
  // text means no answer yet, and any other text is delivered.
  Result<wendrel::id::ActorID> id = wendrel::id::Parse(reply.AgentActorID);
  if (!id) return zb::Fail(zb::Error::Prefix("invalid agent actor id", id.error()));
  const wa::RefPtr agent = ctx->LookupID(*id);
  const std::string shown = zb::Quote(text::CutBytes(reply.AgentActorID, kLogAgentBytes));
  if (!agent) return zb::Fail(fmt::format("agent {} not addressable", shown));
  domain::AgentSessionSummaryReq req;
  req.MaxTurns = kSummaryMaxTurns;
  bool reachable = false;
  Result<zs::Any> answer =
      InvokeFinal(lifecycle, *clock, agent, kCallSessionSummary, zs::Any(std::move(req)), kSummaryTimeout, &reachable);
  if (!reachable) return zb::Fail(fmt::format("agent {} not reachable", shown));
  if (!answer) return zb::Fail(answer.error());
  std::optional<domain::AgentSessionSummaryResp> summary = DecodeAs<domain::AgentSessionSummaryResp>(*answer);
  if (!summary) return zb::Fail(fmt::format("session_summary returned undecodable payload {}", answer->TypeName()));
  return text::LastAssistantText(*summary, reply.TurnID);
}

void Actor::State::DeliverReply(const PendingReply& reply, std::string_view answer) {
  // Markdown is simplified before the text is cut, so the limit applies to what is really sent.
  const std::string body = text::TruncateReply(text::SimplifyMarkdown(answer));
  Result<core::Document> doc = store->Load("im", "store");
  if (!doc) {
    log->Error("im: reply delivery could not load store",
               {"error", text::CutBytes(doc.error().Text(), kLogErrorBytes)});
    return;
  }
  const domain::ImAccount* account = FindAccount(*doc, reply.AccountID);
  // The account may have been deleted while the turn ran. The document is loaded at delivery, so a
  // changed token or address is used as it is now.
  if (account == nullptr) {
    log->Warn("im: reply delivery account gone", {"account", reply.AccountID});
    return;
  }
  ReplyRaw(*account, reply.ChatID, body);
}

void Actor::State::SendReplyNotice(const PendingReply& reply, std::string_view notice) {
  Result<core::Document> doc = store->Load("im", "store");
  if (!doc) {
    log->Error("im: notice delivery could not load store",
               {"error", text::CutBytes(doc.error().Text(), kLogErrorBytes)});
    return;
  }
  const domain::ImAccount* account = FindAccount(*doc, reply.AccountID);
  if (account == nullptr) return;
  // A notice is shortened but keeps its text as it is, unlike an answer, which has its markdown
  // simplified.
  ReplyRaw(*account, reply.ChatID, text::TruncateReply(notice));
}

void Actor::State::HandleReplyPollTick(const wa::ContextPtr& ctx) {
  // This pass is the tick that was scheduled; the next request schedules anew.
  tick_scheduled = false;
  const bool mounts = HasMounts();
  if (PendingReplyCount() == 0 && !mounts) return;
  const wc::MonoTime now = clock->MonotonicNow();
  // Fetched once and used for both the mounts and the replies. Without it the index stays empty,
  // so this pass only times out old replies and leaves the rest waiting.
  std::optional<domain::WorkspaceAgentListState> agents = FetchWorkspaceAgentState(ctx);
  if (!agents) log->Warn("im: reply poll could not fetch agent state");
  if (mounts) ReconcileMounts(agents);
  std::map<std::string, const domain::AgentListItem*> index;
  if (agents) {
    // The pointers lead into `agents`, which outlives the loop. For an id listed twice the first
    // entry is kept.
    for (const domain::AgentListItem& item : agents->Items) index.emplace(item.ActorID, &item);
  }
  for (const auto& [turn, reply] : SnapshotPendingReplies()) {
    // Comes first, so a reply whose agent is gone, busy or unreadable still ends after the
    // deadline.
    if (now - reply.SubmittedAt > kReplyDeadline) {
      DropPendingReply(turn);
      log->Warn("im: reply wait deadline exceeded", {"turn", turn, "chat", reply.ChatID});
      SendReplyNotice(reply, kTextTimeout);
      continue;
    }
    auto it = index.find(reply.AgentActorID);
    // An agent missing from the list is not taken as failed. Its reply waits for a later pass or
    // the deadline.
    if (it == index.end()) continue;
    const domain::AgentListItem& item = *it->second;
    const std::string state = item.Runtime ? item.Runtime->State : std::string();
    // The state belongs to the agent, not to the turn: with two replies pending on one failed
    // agent, both are dropped and each chat gets the notice.
    if (state == "failed") {
      DropPendingReply(turn);
      const std::string error = item.Runtime ? item.Runtime->Error : std::string();
      std::string notice(kTextAgentFailed);
      if (!error.empty()) notice += "：" + text::CutBytes(error, kChatErrorBytes);
      log->Warn("im: agent turn failed",
                {"turn", turn, "chat", reply.ChatID, "error", text::CutBytes(error, kLogErrorBytes)});
      SendReplyNotice(reply, "⚠️ " + notice);
      continue;
    }
    // The agent is still at work or on hold, so the summary is not asked for yet. Other states,
    // and an agent without a runtime record, go on to the fetch below.
    if (state == "paused" || state == "running" || state == "waiting") continue;
    if (state == "cancelled") {
      DropPendingReply(turn);
      log->Info("im: agent turn cancelled", {"turn", turn, "chat", reply.ChatID});
      SendReplyNotice(reply, kTextCancelled);
      continue;
    }
    Result<std::string> answer = FetchTurnReply(ctx, reply);
    if (!answer) {
      // The reply stays pending, so a passing failure is tried again on the next pass, about 3 s
      // later, until the deadline.
      log->Warn("im: session_summary fetch failed", {"turn", turn, "error", answer.error().Text()});
      continue;
    }
    if (answer->empty()) continue;
    // Dropped before it is sent, so an answer goes out at most once: a failed delivery is logged
    // and not repeated.
    DropPendingReply(turn);
    log->Info("im: reply delivered",
              {"turn", turn, "chat", reply.ChatID, "reply_len", static_cast<std::int64_t>(answer->size())});
    DeliverReply(reply, *answer);
  }
  // Counts afresh, so the ticks go on while replies or mounts remain and otherwise stop until a
  // submit or a bind asks again.
  ScheduleReplyPollTick(ctx);
}

}  // namespace quillnest::im
