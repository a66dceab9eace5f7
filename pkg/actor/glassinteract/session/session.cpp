// The session manager, its stored form and the glasses' call checks.
#include "pkg/actor/glassinteract/session/session.h"

#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "zarvo/base/text.h"

namespace quillnest::glassinteract::session {

namespace zb = zarvo::base;

// Keeps at most one active session and decides who may hold it. A claim starts, refreshes or
// replaces it; Check turns it offline when claims stop; the next claim of an offline session
// starts a new generation under the same id. A replaced id goes into replaced_ and is refused
// until its time is over. Public methods of Sessions take mu_ themselves, while StartFresh and
// AuthorizeTargetLocked expect the caller to hold it. Export and Import carry the state across
// restarts.
ZARVO_RECORD_DEFINE(SessionDurable, "glassinteract", ZARVO_FIELD(SessionID, "SessionID", R"(json:"SessionId")"),
                    ZARVO_FIELD(DeviceID, "DeviceID", R"(json:"DeviceId")"),
                    ZARVO_FIELD(Generation, "Generation", R"(json:"Generation")"),
                    ZARVO_FIELD(Status, "Status", R"(json:"Status")"),
                    ZARVO_FIELD(LastSeen, "LastSeen", R"(json:"LastSeen")"),
                    ZARVO_FIELD(OfflineAt, "OfflineAt", R"(json:"OfflineAt")"),
                    ZARVO_FIELD(LastFrame, "LastFrame", R"(json:"LastFrame")"),
                    ZARVO_FIELD(HasLastFrame, "HasLastFrame", R"(json:"HasLastFrame")"),
                    ZARVO_FIELD(Capabilities, "Capabilities", R"(json:"Capabilities,omitempty")"));

namespace {

// The limit itself counts as elapsed, so a Check run exactly at NextDeadline finds the session
// expired.
bool Elapsed(zb::Time now, zb::Time since, std::chrono::seconds d) { return now.Sub(since) >= d; }

}  // namespace

std::string NewSessionID() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fmt::format("gs_{}", zb::Time::Now().UnixNano());
  }
  std::string out = "gs_";
  // Two digits per byte keep leading zeros: 0x0a gives "0a", so eight bytes always make 16 digits.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string FormatTime(zb::Time t) {
  if (t.IsZero()) return {};
  // Rebuilding the time from whole seconds drops the fraction: 12:00:05.9 becomes 12:00:05.
  return zb::Time::Unix(t.UnixSeconds()).UTC().FormatRFC3339();
}

// The caller holds mu_. The new record starts without a last frame, even when the session id is
// the same as before.
ClaimResult Sessions::StartFresh(zb::Time now, std::string_view session_id, std::string_view device_id,
                                 const std::vector<domain::GlassCapability>& capabilities) {
  ClaimResult out;
  out.Fresh = true;
  out.Previous = active_;
  // Raised before use, so the first generation is 1 and 0 stays free to mean any generation in the
  // target check.
  ++gen_counter_;
  SessionDurable s;
  s.SessionID = std::string(session_id);
  s.DeviceID = std::string(device_id);
  s.Generation = gen_counter_;
  s.Status = std::string(kStatusOnline);
  s.LastSeen = now;
  s.Capabilities = capabilities;
  active_ = s;
  out.Current = std::move(s);
  return out;
}

ClaimResult Sessions::Claim(zb::Time now, std::string_view session_id, std::string_view device_id,
                            const std::vector<domain::GlassCapability>& capabilities) {
  std::lock_guard lk(mu_);
  // Tested before anything changes, so a refused claim neither touches the active session nor
  // extends its own ban. An id replaced at second 100 is refused up to 399 and accepted from 400.
  if (auto it = replaced_.find(std::string(session_id));
      it != replaced_.end() && !Elapsed(now, it->second, kReplacedTTL)) {
    ClaimResult out;
    out.Rejected = std::string(kReasonReplaced);
    return out;
  }
  std::erase_if(replaced_, [&](const auto& kv) { return Elapsed(now, kv.second, kReplacedTTL); });
  if (!active_ || active_->SessionID.empty()) return StartFresh(now, session_id, device_id, capabilities);
  if (active_->SessionID == session_id) {
    // An offline session is not revived: the new generation makes frames still carrying the old
    // one stale.
    if (active_->Status != kStatusOnline) return StartFresh(now, session_id, device_id, capabilities);
    // A reconnect keeps the generation and last frame, and takes the device and capabilities from
    // the latest claim.
    active_->LastSeen = now;
    active_->DeviceID = std::string(device_id);
    active_->Capabilities = capabilities;
    ClaimResult out;
    out.Reconnected = true;
    out.Current = *active_;
    return out;
  }
  // Copied before StartFresh overwrites active_. An offline session is replaced in the same way,
  // so its id is refused afterwards too.
  SessionDurable previous = *active_;
  previous.Status = std::string(kStatusReplaced);
  previous.OfflineAt = now;
  replaced_[previous.SessionID] = now;
  ClaimResult out = StartFresh(now, session_id, device_id, capabilities);
  out.Replaced = true;
  // Overrides the copy StartFresh made, which still has the status from before the replacement.
  out.Previous = std::move(previous);
  return out;
}

// Only the call that makes the change returns the session; later calls find it offline and return
// nothing, so the caller reacts once. The record stays in active_ and remains visible in
// snapshots.
std::optional<SessionDurable> Sessions::Check(zb::Time now) {
  std::lock_guard lk(mu_);
  if (!active_ || active_->Status != kStatusOnline || !Elapsed(now, active_->LastSeen, kReconnectGrace)) {
    return std::nullopt;
  }
  active_->Status = std::string(kStatusOffline);
  active_->OfflineAt = now;
  return *active_;
}

// A claim moves the deadline, so a timer set from an earlier value may fire early; Check then
// returns nothing.
std::optional<zb::Time> Sessions::NextDeadline() const {
  std::lock_guard lk(mu_);
  if (!active_ || active_->Status != kStatusOnline) return std::nullopt;
  return active_->LastSeen.Add(kReconnectGrace);
}

// An offline session is returned too, with Online false, so callers must test that and not just
// the id.
Identity Sessions::ActiveIdentity() const {
  std::lock_guard lk(mu_);
  if (!active_) return {};
  return {active_->SessionID, active_->Generation, active_->Status == kStatusOnline};
}

std::string Sessions::DeviceID() const {
  std::lock_guard lk(mu_);
  return active_ ? active_->DeviceID : std::string();
}

std::pair<bool, domain::GlassSessionState> Sessions::Snapshot() const {
  std::lock_guard lk(mu_);
  domain::GlassSessionState st;
  if (!active_) return {false, st};
  st.SessionID = active_->SessionID;
  st.DeviceID = active_->DeviceID;
  st.Generation = static_cast<std::int64_t>(active_->Generation);
  st.Online = active_->Status == kStatusOnline;
  st.LastSeen = FormatTime(active_->LastSeen);
  st.OfflineAt = FormatTime(active_->OfflineAt);
  st.LastFrame = active_->LastFrame;
  st.Capabilities = active_->Capabilities;
  return {true, st};
}

// One lock covers all three copies, so the counter cannot lag behind the generation of the
// exported session.
Exported Sessions::Export() const {
  std::lock_guard lk(mu_);
  return {active_, gen_counter_, replaced_};
}

void Sessions::Import(zb::Time now, const Exported& stored) {
  std::lock_guard lk(mu_);
  // Taken over even without a live session, so generations continue: after a stored 7 the next
  // fresh session gets 8.
  gen_counter_ = stored.GenCounter;
  for (const auto& [id, at] : stored.Replaced) replaced_[id] = at;
  if (stored.Active && !stored.Active->SessionID.empty() && stored.Active->Status == kStatusOnline) {
    SessionDurable s = *stored.Active;
    s.Status = std::string(kStatusOnline);
    // Starts a full grace period from now; with the stored time, the downtime would count against
    // the glasses.
    s.LastSeen = now;
    s.OfflineAt = {};
    active_ = std::move(s);
  }
}

zb::Status Sessions::SetFrame(const domain::GlassRenderFrame& frame) {
  std::lock_guard lk(mu_);
  if (!active_ || active_->Status != kStatusOnline) return zb::Fail(std::string(kErrNoActive));
  active_->LastFrame = frame;
  active_->HasLastFrame = true;
  return {};
}

// The answer holds only for the moment of the call; to store a frame under the same check, use
// SetFrameForSession.
zb::Result<Identity> Sessions::AuthorizeTarget(std::string_view session_id, std::uint64_t generation) const {
  std::lock_guard lk(mu_);
  return AuthorizeTargetLocked(session_id, generation);
}

zb::Result<Identity> Sessions::SetFrameForSession(std::string_view session_id, std::uint64_t generation,
                                                  const domain::GlassRenderFrame& frame) {
  // Held over check and store, so no claim can slip in between and receive a frame meant for its
  // predecessor.
  std::lock_guard lk(mu_);
  zb::Result<Identity> id = AuthorizeTargetLocked(session_id, generation);
  if (!id) return id;
  active_->LastFrame = frame;
  active_->HasLastFrame = true;
  return id;
}

// Expects mu_ held, since locking the non-recursive mutex again would be undefined. Success
// implies that active_ is set, which SetFrameForSession relies on.
zb::Result<Identity> Sessions::AuthorizeTargetLocked(std::string_view session_id, std::uint64_t generation) const {
  if (!active_ || active_->Status != kStatusOnline) return zb::Fail(std::string(kErrNoActive));
  if (!session_id.empty() && session_id != active_->SessionID) {
    return zb::Fail(zb::Errorf("session {} does not match active session {}", zb::Quote(session_id),
                               zb::Quote(active_->SessionID)));
  }
  if (generation != 0 && generation != active_->Generation) {
    return zb::Fail(zb::Errorf("generation {} does not match active generation {}", generation, active_->Generation));
  }
  return Identity{active_->SessionID, active_->Generation, true};
}

zb::Status AuthorizeCaller(std::string_view role, std::string_view subject, std::string_view session_id) {
  if (role != "glass") return zb::Fail(std::string("requires a glass-authenticated /ws session (role=glass)"));
  if (subject != session_id) return zb::Fail(std::string("token subject does not match session id"));
  return {};
}

zb::Status AuthorizeGlassFrame(std::string_view role, std::string_view subject, const Identity& active,
                               std::string_view session_id, std::uint64_t generation) {
  if (zb::Status st = AuthorizeCaller(role, subject, session_id); !st) return st;
  // Must come before the comparison: without a session the identity has an empty id and generation
  // 0, which would equal a frame carrying the same.
  if (active.SessionID.empty() || !active.Online) return zb::Fail(std::string(kErrNoActive));
  // Generation 0 is no wildcard here: a frame of generation 1 is stale once the session has
  // reached 2.
  if (active.SessionID != session_id || active.Generation != generation) {
    return zb::Fail(zb::Errorf("stale frame: active session/generation mismatch (session={} gen={})", active.SessionID,
                               active.Generation));
  }
  return {};
}

}  // namespace quillnest::glassinteract::session
