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
  message.ToAgentID = host.session->Who().actor_id;
  message.FromAgentID = req.FromAgentID;
  message.FromName = req.FromName;
  message.Text = req.Text;
  message.MessageType = req.MessageType;
  message.Timestamp = req.Timestamp;
  {
    std::lock_guard lock(host.session->Mutex());
    host.session->Document().mailbox.push_back(message);
  }

  domain::TurnInput input;
  input.Text = req.Text;
  input.Meta = PeerSenderMeta(req.FromAgentID, req.FromName);

  // A message the store refuses to keep leaves the mailbox again, and with
  // it its queued submit or its user turn: nothing of it runs.
  const auto refused = [&](const zb::Error& cause) {
    {
      std::lock_guard lock(host.session->Mutex());
      std::erase_if(host.session->Document().mailbox,
                    [&](const domain::AgentMessage& m) { return m.ID == message.ID; });
    }
    return zb::Fail(ChangeNotSaved(kPrefixMessageReceive, cause));
  };

  const std::shared_ptr<turn::TurnEngine> engine = host.engine ? host.engine() : nullptr;
  const bool queue = (engine && !engine->IsCancelled()) || (!engine && !internal::ResumablePausedTurnID(host).empty());
  if (queue) {
    if (zb::Result<domain::AgentChatSubmitResp> queued = session::QueuePendingSubmit(ctx, *host.session, input);
        !queued) {
      return refused(queued.error());
    }
  } else {
    session::UserTurn made;
    {
      std::lock_guard lock(host.session->Mutex());
      made = session::MakeUserTurnLocked(*host.session, input);
    }
    const auto withdraw = [&] {
      {
        std::lock_guard lock(host.session->Mutex());
        session::WithdrawUserTurnLocked(*host.session, made);
      }
      if (host.take_back_steps) host.take_back_steps({made.step});
    };
    if (zb::Status saved = host.save(); !saved) {
      withdraw();
      return refused(saved.error());
    }
    const std::string active = host.session->GetActiveTurnRef();
    if (!active.empty() && internal::ActiveTurnState(host, active) == domain::kTurnWaiting) {
      if (zb::Status st = internal::FinalizeWaitingTurn(ctx, host, active); !st) {
        log->Warn(kLogPeerFinalizeFailed, {"turn", active, "error", st.error().Text()});
      }
      internal::ClearActiveTurn(host);
    } else if (!active.empty() && !engine) {
      if (zb::Status st = internal::CancelActiveTurn(host); !st) {
        log->Warn(kLogPeerCancelFailed, {"error", st.error().Text()});
      }
    }
    std::int32_t head_before = 0;
    std::string state_before;
    {
      std::lock_guard lock(host.session->Mutex());
      head_before = std::as_const(host.session->Record()).Turns().ActiveHead;
      state_before = host.session->Record().Status().State;
    }
    internal::MarkRunning(host, /*save=*/false);
    // The turn is started only once the store keeps it as the head: refused,
    // the head, the message and its turn are taken back and nothing runs.
    if (zb::Status saved = host.save(); !saved) {
      {
        std::lock_guard lock(host.session->Mutex());
        session::SessionRecord& record = host.session->Record();
        const std::int32_t head_made = static_cast<std::int32_t>(std::as_const(record).Turns().Turns.size()) - 1;
        if (std::as_const(record).Turns().ActiveHead == head_made) {  // else a newer change moved it
          record.SetActiveHead(head_before);
          record.Status().State = state_before;
        }
      }
      withdraw();
      host.notify_status();
      return refused(saved.error());
    }
    session::AnnounceUserTurn(ctx, *host.session, made);
    const std::string name = internal::NextTurnName(host);
    if (zb::Status st = internal::ScheduleStart(ctx, input, name, 0, {}); !st) {
      return zb::Fail(internal::Wrapped(kErrSchedulePeer, st.error()));
    }
    internal::MarkStarting(host, name);
  }

  if (zb::Status st = host.emit_message_received(message); !st) {
    return zb::Fail(internal::Wrapped(kErrEmitReceived, st.error()));
  }
  return {};
}

}  // namespace

zb::Status HandleReceiveMessage(const wa::ContextPtr& ctx, const ChatHost& host,
                                const domain::AgentMessageReceiveReq& req) {
  zb::Status out = Receive(ctx, host, req);
  host.take_snapshot();
  return out;
}

zb::Status HandleMessageClear(const wa::ContextPtr&, const ChatHost& host) {
  std::vector<domain::AgentMessage> cleared;
  {
    std::lock_guard lock(host.session->Mutex());
    cleared.swap(host.session->Document().mailbox);
  }
  zb::Status out;
  if (zb::Status saved = host.save(); !saved) {
    // Put back under what came meanwhile, oldest first as the store has it.
    {
      std::lock_guard lock(host.session->Mutex());
      std::vector<domain::AgentMessage>& mailbox = host.session->Document().mailbox;
      mailbox.insert(mailbox.begin(), cleared.begin(), cleared.end());
    }
    out = zb::Fail(ChangeNotSaved(kPrefixMessageClear, saved.error()));
  }
  host.take_snapshot();
  return out;
}

}  // namespace quillnest::agent::chat
