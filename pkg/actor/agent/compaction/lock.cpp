// The compaction lock and the run's default step id.
#include "pkg/actor/agent/compaction/lock.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/session_record.h"

namespace quillnest::agent::compaction {

namespace zb = zarvo::base;

zb::Status AcquireCompactionLock(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                 std::string_view turn_id, std::string_view trigger) {
  if (const std::optional<domain::CompactionLockState> held = session.TakeCompactionLock(turn_id, trigger)) {
    return zb::Fail(zb::Errorf("compaction: already in progress (turn {}, trigger {}, started at {})", held->TurnID,
                               held->Trigger, held->StartedAt));
  }
  if (zb::Status saved = session.Save(ctx); !saved) {
    // A run the store cannot record does not start: the lock is taken back
    // and the run fails as a turn whose steps cannot be saved.
    (void)session.DropCompactionLock(turn_id);
    return zb::Fail(TurnNotSaved(saved.error()));
  }
  return {};
}

zb::Status ReleaseCompactionLock(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                 std::string_view turn_id) {
  if (!session.DropCompactionLock(turn_id)) return {};
  // Refused, the lock stays released here: holding it would refuse every
  // later run, and the stored one is settled at the next start.
  return session.Save(ctx);
}

std::string DefaultCompactionStepID(const session::SessionRecord& rec, std::string_view turn_id) {
  const auto events = std::count_if(rec.Raw().CompactionEvents.begin(), rec.Raw().CompactionEvents.end(),
                                    [turn_id](const domain::CompactionEvent& e) { return e.TurnID == turn_id; });
  for (std::int64_t n = events + 1;; ++n) {
    std::string id = fmt::format("{}-compaction-{:03d}", turn_id, n);
    const bool taken =
        std::any_of(rec.Steps().begin(), rec.Steps().end(), [&id](const domain::Step& s) { return s.ID == id; });
    if (!taken) return id;
  }
}

}  // namespace quillnest::agent::compaction
