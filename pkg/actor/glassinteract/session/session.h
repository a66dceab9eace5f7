// The one active glasses session: who it is, which incarnation
// (generation), whether it is live, and which older sessions a newer one
// pushed out. Also the durable form of the session part of the actor's
// document, and the checks that calls to and from the glasses pass.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/glass.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::glassinteract::session {

inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusReplaced = "replaced";

// A session not claimed again within this goes offline.
inline constexpr std::chrono::seconds kReconnectGrace{30};
// A replaced session id stays refused this long.
inline constexpr std::chrono::seconds kReplacedTTL{300};

inline constexpr std::string_view kErrNoActive = "no active online glass session";
inline constexpr std::string_view kReasonReplaced = "session was replaced; re-bootstrap to start a new session";

// The session record; also its stored form inside the actor's document.
struct SessionDurable {
  std::string SessionID;
  std::string DeviceID;
  std::uint64_t Generation = 0;
  std::string Status;
  zarvo::base::Time LastSeen;
  zarvo::base::Time OfflineAt;
  domain::GlassRenderFrame LastFrame;
  bool HasLastFrame = false;
  std::vector<domain::GlassCapability> Capabilities;
};
ZARVO_RECORD_DECLARE(SessionDurable);

// What the session part of the document holds.
struct Exported {
  std::optional<SessionDurable> Active;
  std::uint64_t GenCounter = 0;
  std::map<std::string, zarvo::base::Time> Replaced;
};

struct ClaimResult {
  bool Fresh = false;
  bool Reconnected = false;
  bool Replaced = false;
  std::string Rejected;  // the reason when refused; empty when accepted
  SessionDurable Current;
  std::optional<SessionDurable> Previous;
};

struct Identity {
  std::string SessionID;
  std::uint64_t Generation = 0;
  bool Online = false;
};

// Thread-safe: every operation is atomic under the one mutex, which is
// never held while anything else is called. Records handed out are copies.
class Sessions {
 public:
  ClaimResult Claim(zarvo::base::Time now, std::string_view session_id, std::string_view device_id,
                    const std::vector<domain::GlassCapability>& capabilities);
  // The session that went offline, when the grace ran out by `now`.
  std::optional<SessionDurable> Check(zarvo::base::Time now);
  // LastSeen + grace of an online session; nullopt when there is none.
  std::optional<zarvo::base::Time> NextDeadline() const;
  Identity ActiveIdentity() const;
  std::string DeviceID() const;
  // Whether a session is active, and its published state (all empty when not).
  std::pair<bool, domain::GlassSessionState> Snapshot() const;
  Exported Export() const;
  // Takes over a stored state: the counter and replaced map always, the
  // session only when it was online (then with LastSeen = now).
  void Import(zarvo::base::Time now, const Exported& stored);
  zarvo::base::Status SetFrame(const domain::GlassRenderFrame& frame);
  // The target check and, when it passes, the frame stored as the active
  // session's last frame, in one step.
  zarvo::base::Result<Identity> SetFrameForSession(std::string_view session_id, std::uint64_t generation,
                                                   const domain::GlassRenderFrame& frame);
  // For calls aimed at the glasses: an empty id or zero generation matches.
  zarvo::base::Result<Identity> AuthorizeTarget(std::string_view session_id, std::uint64_t generation) const;

 private:
  zarvo::base::Result<Identity> AuthorizeTargetLocked(std::string_view session_id, std::uint64_t generation) const;
  ClaimResult StartFresh(zarvo::base::Time now, std::string_view session_id, std::string_view device_id,
                         const std::vector<domain::GlassCapability>& capabilities);

  mutable std::mutex mu_;
  // All guarded by mu_.
  std::optional<SessionDurable> active_;
  std::uint64_t gen_counter_ = 0;
  std::map<std::string, zarvo::base::Time> replaced_;
};

// "gs_" and 16 hexadecimal digits from the system's random source.
std::string NewSessionID();

// The glasses' view of a time: UTC RFC 3339 with whole seconds, "" when zero.
std::string FormatTime(zarvo::base::Time t);

// The caller must hold the role "glass" and the session id as subject, as
// a gateway session opened with that session's glasses token does.
zarvo::base::Status AuthorizeCaller(std::string_view role, std::string_view subject, std::string_view session_id);

// The check of frames sent by the glasses themselves: the caller's role
// must be "glass", its subject the session id, and the session the active
// online one with that generation.
zarvo::base::Status AuthorizeGlassFrame(std::string_view role, std::string_view subject, const Identity& active,
                                        std::string_view session_id, std::uint64_t generation);

}  // namespace quillnest::glassinteract::session
