// The agent's permission mode and title: the accepted modes, the call that
// sets the mode, and the three ways a title is set (inferred from the first
// message, taken from the active goal, configured).
#include "pkg/actor/agent/core/mode_title.h"

#include <array>
#include <mutex>
#include <tuple>
#include <utility>

#include "pkg/actor/agent/core/refused_save.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

// Applies a change of mode or title to the session in memory first and tells the workspace about
// it last. SetPermissionMode and OfferInferredTitle save the document in between; when the save is
// refused they take the change back and return an error, so no notice goes out. ApplyGoalTitle
// goes straight from the session to the snapshot and the notice.
ZARVO_RECORD_DEFINE_AS(SetPermissionModeReq, "setPermissionModeReq", "agent",
                       ZARVO_FIELD(Mode, "Mode", R"(json:"Mode")"));
ZARVO_RECORD_DEFINE_AS(SetTitleReq, "setTitleReq", "agent", ZARVO_FIELD(Title, "Title", R"(json:"Title")"));
ZARVO_RECORD_DEFINE_AS(SetTitleResp, "setTitleResp", "agent");

namespace {

namespace wa = wendrel::actor;

constexpr std::array<std::string_view, 4> kKeptModes = {"auto", "yolo", "allow-all", "autopilot"};
constexpr std::string_view kDefaultMode = "permission";
constexpr std::size_t kTitleLimit = 64;

}  // namespace

std::string NormalizePermissionMode(std::string_view mode) {
  for (std::string_view kept : kKeptModes) {
    if (mode == kept) return std::string(mode);
  }
  // Unknown text is no error: "Yolo" matches none of the kept modes and becomes "permission", so
  // SetPermissionMode fails on a refused save and not on its input.
  return std::string(kDefaultMode);
}

std::string LimitTitle(std::string_view title) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    // A byte that does not continue a character starts one.
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80) {
      // Tested before counting, so i is the byte where the 65th character starts and no character
      // is split. With 70 two-byte letters, the 65th starts at byte 128 and the first 128 bytes
      // are returned.
      if (chars == kTitleLimit) return std::string(title.substr(0, i));
      ++chars;
    }
  }
  return std::string(title);
}

std::string AgentCore::PermissionMode() const {
  return Session().Read(
      [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.permission_mode; });
}

zarvo::base::Status AgentCore::SetPermissionMode(const wa::ContextPtr& ctx, std::string_view mode) {
  const std::string normalized = NormalizePermissionMode(mode);
  // What stood before is kept because a refused save needs it, along with the mode just written,
  // to undo the override.
  std::pair<std::string, bool> before = Session().OverridePermissionMode(normalized);
  if (zarvo::base::Status saved = SaveDocument(ctx); !saved) {
    Session().TakeBackPermissionMode(normalized, std::move(before));
    return zarvo::base::Fail(ChangeNotSaved(kPrefixPermissionModeSet, saved.error()));
  }
  ctx->Logger()->Info(kLogPermissionModeSet, {"mode", normalized});
  NotifyWorkspaceStatus(ctx);
  return {};
}

zarvo::base::Status AgentCore::OfferInferredTitle(const wa::ContextPtr& ctx, std::string_view title) {
  if (title.empty()) return {};
  const std::string limited = LimitTitle(title);
  // A non-empty answer is the title already in place, and the offer ends there without a save.
  const std::string existing = Session().OfferTitle(limited);
  if (!existing.empty()) {
    ctx->Logger()->Debug(kLogInferredTitleDropped, {"existing", existing, "inferred", std::string(title)});
    return {};
  }
  TakeSnapshot();
  if (zarvo::base::Status saved = SaveDocument(ctx); !saved) {
    Session().TakeBackOfferedTitle(limited);
    // The earlier snapshot was taken with the offered title in place, so another must follow the
    // take-back.
    TakeSnapshot();
    return zarvo::base::Fail(ChangeNotSaved(kPrefixTitleSet, saved.error()));
  }
  NotifyWorkspaceStatus(ctx);
  return {};
}

void AgentCore::ApplyGoalTitle(const wa::ContextPtr& ctx, std::string_view interpreted_goal,
                               std::string_view condition) {
  // The interpreted goal wins over the condition; with both empty the title stays as it is.
  const std::string_view source = interpreted_goal.empty() ? condition : interpreted_goal;
  if (source.empty()) return;
  const std::string title = LimitTitle(source);
  if (!Session().Retitle(title)) return;
  // Not saved here: the title reaches the document with the next save.
  TakeSnapshot();
  NotifyWorkspaceStatus(ctx);
}

}  // namespace quillnest::agent
