// The bridge's state shared by its call table (im.cpp) and its chat side
// (bridge.cpp): the stored document, the receive loops and what they learnt
// of their accounts, the pending replies and the bind menus.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/im/core/store.h"
#include "pkg/actor/im/im.h"
#include "pkg/actor/im/provider/provider.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::im {

// Log lines cut error texts and agent ids to these many bytes.
inline constexpr std::size_t kLogErrorBytes = 512;
inline constexpr std::size_t kLogAgentBytes = 64;

// A submitted turn whose answer is still to be sent to its chat.
struct PendingReply {
  std::string AccountID;
  std::string ChatID;
  std::string AgentActorID;
  std::string TurnID;
  wendrel::concurrency::MonoTime SubmittedAt{};
};

// What a receive loop learnt of its account; read by im.status.
struct AccountLink {
  std::uint64_t generation = 0;  // the loop that owns this entry
  bool connected = false;
  std::string bot_username;
  std::string last_error;
};

struct Actor::State : std::enable_shared_from_this<State> {
  Options options;
  std::shared_ptr<const provider::Registry> providers;  // fixed after OnInit
  std::unique_ptr<core::Store> store;                   // set by OnInit
  std::string actor_id;                                 // set by OnInit
  wendrel::actor::LoggerPtr log;
  wendrel::actor::ClockPtr clock;
  wendrel::concurrency::ContextPtr lifecycle;
  wendrel::actor::RefPtr self;

  // Receive loops. `loops_mu` is held by one reconciliation at a time, from
  // its load of the document to the last loop it starts or stops.
  struct Loop {
    std::string fingerprint;  // what the loop was started with; never logged
    std::uint64_t generation = 0;
    wendrel::concurrency::CancelFunc cancel;
  };
  std::mutex loops_mu;
  std::map<std::string, Loop> loops;  // by account id; guarded by loops_mu
  std::uint64_t next_generation = 0;  // guarded by loops_mu

  std::mutex links_mu;
  std::map<std::string, AccountLink, std::less<>> links;  // by account id; guarded by links_mu

  std::mutex reply_mu;
  std::map<std::string, PendingReply> pending_replies;  // by turn id; guarded by reply_mu

  // Touched only on the owner lane.
  std::map<std::string, std::vector<std::string>> mount_menus;

  // Set while a poll tick is scheduled and has not run yet.
  std::atomic<bool> tick_scheduled{false};

  // ---- Stored document (im.cpp) ----
  bool HasMounts();
  bool AccountMounted(std::string_view account_id);
  zarvo::base::Result<domain::ImRoute> RouteSet(std::string_view call_id, const domain::ImRouteSetReq& req);
  zarvo::base::Status RouteDelete(std::string_view call_id, const domain::ImRouteDeleteReq& req);
  // Drops the routes whose agent is not in `agents` (when it was fetched).
  void ReconcileMounts(const std::optional<domain::WorkspaceAgentListState>& agents);
  std::string NowText() const;

  // ---- Receive loops (im.cpp) ----
  // Starts, restarts and stops loops until one runs per enabled account
  // whose provider is registered, each with that account as stored now.
  void ReconcileLoops();
  void StopLoops();
  void ReceiveLoop(const wendrel::concurrency::ContextPtr& ctx, const domain::ImAccount& account,
                   std::uint64_t generation);
  void SetLink(std::string_view account_id, std::uint64_t generation, std::optional<bool> connected,
               std::string_view bot_username, std::string_view last_error);

  // ---- Chat side (bridge.cpp) ----
  zarvo::base::Status HandleInbound(const wendrel::actor::ContextPtr& ctx, const provider::InboundMessage& msg);
  void HandleReplyPollTick(const wendrel::actor::ContextPtr& ctx);
  void ScheduleReplyPollTick(const wendrel::actor::PureContextPtr& ctx);
  std::optional<domain::WorkspaceAgentListState> FetchWorkspaceAgentState(const wendrel::actor::PureContextPtr& ctx);
  // Sends `text` to the chat through the account's provider; failures are
  // logged, never retried.
  void ReplyRaw(const domain::ImAccount& account, std::string_view chat_id, std::string_view text);

  void AddPendingReply(PendingReply reply);
  void DropPendingReply(std::string_view turn_id);
  std::size_t PendingReplyCount();
  std::map<std::string, PendingReply> SnapshotPendingReplies();

 private:
  void AnswerBindMenu(const wendrel::actor::ContextPtr& ctx, const domain::ImAccount& account, std::string_view chat);
  void AnswerBind(const wendrel::actor::ContextPtr& ctx, const domain::ImAccount& account, std::string_view chat,
                  std::string_view argument);
  void AnswerUnmount(const domain::ImAccount& account, std::string_view chat);
  std::string StatusSummary(const domain::ImAccount& account);
  void SubmitAgentTurn(const wendrel::actor::ContextPtr& ctx, const domain::ImAccount& account,
                       const provider::InboundMessage& msg);
  bool ReleaseGoneAccountMount(const wendrel::actor::PureContextPtr& ctx, const domain::ImAccount& account);
  zarvo::base::Result<std::string> ResolveAgentActorID(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::ImAccount& account);
  zarvo::base::Result<std::string> LookupCoordinatorActorID(const wendrel::actor::PureContextPtr& ctx);
  zarvo::base::Result<std::string> FetchTurnReply(const wendrel::actor::PureContextPtr& ctx, const PendingReply& reply);
  void DeliverReply(const PendingReply& reply, std::string_view text);
  void SendReplyNotice(const PendingReply& reply, std::string_view notice);
};

}  // namespace quillnest::im
