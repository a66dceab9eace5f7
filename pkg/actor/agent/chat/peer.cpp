// Peer messages: every message another agent sends is kept in the mailbox,
// announced, and treated as a message from a named sender: queued for the
// running or paused turn, or the start of a new turn.
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/actor/agent/chat/chat.h"
#include "pkg/actor/agent/chat/chat_reads.h"
#include "pkg/actor/agent/chat/chat_stages.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent::chat {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

zb::Status Receive(const wa::ContextPtr& ctx, const ChatHost& host, const domain::AgentMessageReceiveReq& req) {
  const wa::LoggerPtr log = ctx->Logger();
  domain::AgentMessage message;
  message.ID = ctx->NewID().String();
  message.ToAgentID = host.Session().Who().actor_id;
  message.FromAgentID = req.FromAgentID;
  message.FromName = req.FromName;
  message.Text = req.Text;
  message.MessageType = req.MessageType;
  message.Timestamp = req.Timestamp;
  host.Session().AddMailboxMessage(message);

  domain::TurnInput input;
  input.Text = req.Text;
  input.Meta = PeerSenderMeta(req.FromAgentID, req.FromName);

  // A message the store refuses to keep leaves the mailbox again, and with
  // it its queued submit or its user turn: nothing of it runs.
  const auto refused = [&](const zb::Error& cause) {
    host.Session().RemoveMailboxMessage(message.ID);
    return zb::Fail(ChangeNotSaved(kPrefixMessageReceive, cause));
  };

  const std::shared_ptr<turn::TurnEngine> engine = host.Engine();
  const bool queue = (engine && !engine->IsCancelled()) || (!engine && !internal::ResumablePausedTurnID(host).empty());
  if (queue) {
    if (zb::Result<domain::AgentChatSubmitResp> queued = session::QueuePendingSubmit(ctx, host.Session(), input);
        !queued) {
      return refused(queued.error());
    }
  } else {
    const session::UserTurn made = session::MakeUserTurn(host.Session(), input);
    const auto withdraw = [&] {
      session::WithdrawUserTurn(host.Session(), made);
      host.TakeBackSteps({made.step});
    };
    if (zb::Status saved = host.Save(ctx); !saved) {
      withdraw();
      return refused(saved.error());
    }
    const std::string active = host.Session().GetActiveTurnRef();
    if (!active.empty() && internal::ActiveTurnState(host, active) == domain::kTurnWaiting) {
      if (zb::Status st = internal::FinalizeWaitingTurn(ctx, host, active); !st) {
        log->Warn(kLogPeerFinalizeFailed, {"turn", active, "error", st.error().Text()});
      }
      internal::ClearActiveTurn(host);
    } else if (!active.empty() && !engine) {
      if (zb::Status st = internal::CancelActiveTurn(ctx, host); !st) {
        log->Warn(kLogPeerCancelFailed, {"error", st.error().Text()});
      }
    }
    auto [head_before, state_before] =
        host.Session().Read([](const session::SessionRecord& rec, const session::DocumentState&) {
          return std::pair{rec.Turns().ActiveHead, rec.Status().State};
        });
    internal::MarkRunning(ctx, host, /*save=*/false);
    // The turn is started only once the store keeps it as the head: refused,
    // the head, the message and its turn are taken back and nothing runs.
    if (zb::Status saved = host.Save(ctx); !saved) {
      host.Session().TakeBackRunningHead(head_before, std::move(state_before));
      withdraw();
      host.NotifyStatus(ctx);
      return refused(saved.error());
    }
    session::AnnounceUserTurn(ctx, host.Session(), made);
    const std::string name = internal::NextTurnName(host);
    if (zb::Status st = ScheduleStart(ctx, host.Session(), input, name); !st) {
      return zb::Fail(internal::Wrapped(kErrSchedulePeer, st.error()));
    }
  }

  if (zb::Status st = host.EmitMessageReceived(ctx, message); !st) {
    return zb::Fail(internal::Wrapped(kErrEmitReceived, st.error()));
  }
  return {};
}

}  // namespace

zb::Status HandleReceiveMessage(const wa::ContextPtr& ctx, const ChatHost& host,
                                const domain::AgentMessageReceiveReq& req) {
  zb::Status out = Receive(ctx, host, req);
  host.TakeSnapshot();
  return out;
}

zb::Status HandleMessageClear(const wa::ContextPtr& ctx, const ChatHost& host) {
  std::vector<domain::AgentMessage> cleared = host.Session().TakeMailbox();
  zb::Status out;
  if (zb::Status saved = host.Save(ctx); !saved) {
    // Put back under what came meanwhile, oldest first as the store has it.
    host.Session().PutBackMailbox(std::move(cleared));
    out = zb::Fail(ChangeNotSaved(kPrefixMessageClear, saved.error()));
  }
  host.TakeSnapshot();
  return out;
}

}  // namespace quillnest::agent::chat
