// The coordinator's guidance profiles: per signed-in user, how familiar the
// user is with each capability and how sure the coordinator is of it, with
// evidence, plus free records about the user. They live in the document
// "profiles" of a store of their own, which carries no agent id, so a later
// coordinator finds them; the user's own profile is written into the
// coordinator's instructions as a short block, and one-time hints are
// claimed against it.
//
// Thread safety: mu_ orders every read and write of the document (shared
// for reads, exclusive from load to save for changes); each operation reads
// the document afresh, so nothing else is kept in memory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/api.h"
#include "pkg/domain/gen/coordinator_guidance.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/handler.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::persist {
class Persist;
}

namespace quillnest::agent {

inline constexpr std::string_view kGuidanceDocument = "profiles";
inline constexpr std::string_view kCallGuidanceQuery = "coordinator_guidance_profile_query";
inline constexpr std::string_view kCallGuidanceUpdate = "coordinator_guidance_profile_update";
inline constexpr std::string_view kCallGuidanceClear = "coordinator_guidance_profile_clear";
inline constexpr std::string_view kCallGuidanceIncrement = "coordinator_guidance_profile_increment";
inline constexpr std::string_view kHintTriggered = "triggered";
inline constexpr std::string_view kHintDismissed = "dismissed";

inline constexpr std::string_view kErrGuidanceAnonymous = "coordinator guidance requires an authenticated user";
inline constexpr std::string_view kErrGuidanceAccountMismatch = "coordinator guidance account does not match caller";
inline constexpr std::string_view kErrGuidanceInvalidEntry = "invalid capability entry {}";
inline constexpr std::string_view kErrGuidanceIncrementCapability =
    "coordinator guidance increment: capability is required";
inline constexpr std::string_view kErrGuidanceIncrementSignal = "coordinator guidance increment: signal is required";
inline constexpr std::string_view kErrGuidanceHintCapability = "coordinator guidance hint: capability is required";
inline constexpr std::string_view kErrOpenGuidanceStore = "agent: open coordinator guidance store: {}";

inline constexpr std::int32_t kMaxFamiliarity = 5;
inline constexpr float kSettledConfidence = 0.8F;
inline constexpr float kSignalConfidence = 0.3F;

// The stored document: profiles and records by account.
struct CoordinatorGuidanceState {
  std::map<std::string, domain::GuidanceCapabilityProfile> Profiles;
  std::map<std::string, std::vector<domain::GuidanceRecord>> Records;
};
ZARVO_RECORD_DECLARE(CoordinatorGuidanceState);

// The guidance block for a profile; empty for none or one without
// capabilities.
std::string CoordinatorGuidancePrompt(const domain::GuidanceCapabilityProfile* profile);

class CoordinatorGuidance {
 public:
  CoordinatorGuidance(std::shared_ptr<persist::Persist> store, wendrel::actor::ClockPtr clock);

  // The caller's account: the identity's subject when authenticated and
  // `requested` is empty or the same.
  static zarvo::base::Result<std::string> Account(const wendrel::id::Identity& caller, std::string_view requested);

  zarvo::base::Result<domain::GuidanceProfileQueryResp> Query(const wendrel::id::Identity& caller,
                                                              const domain::GuidanceProfileQueryReq& req) const;
  zarvo::base::Result<domain::GuidanceProfileUpdateResp> Update(const wendrel::id::Identity& caller,
                                                                const domain::GuidanceProfileUpdateReq& req);
  zarvo::base::Result<domain::GuidanceProfileClearResp> Clear(const wendrel::id::Identity& caller,
                                                              const domain::GuidanceProfileClearReq& req);
  zarvo::base::Result<domain::GuidanceProfileIncrementResp> Increment(const wendrel::id::Identity& caller,
                                                                      const domain::GuidanceProfileIncrementReq& req);
  // Claims the one-time hint `capability` for the caller: true when it had
  // not been shown (or was re-armed by an increment since).
  zarvo::base::Result<bool> ClaimHint(const wendrel::id::Identity& caller, std::string_view capability);
  // The guidance block of `account`'s profile; empty when there is none or
  // it cannot be read.
  std::string PromptFor(std::string_view account) const;

  // The four calls by id; empty for any other id.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  // REQUIRES: mu_ held (either side).
  zarvo::base::Result<CoordinatorGuidanceState> LoadLocked() const;
  // REQUIRES: mu_ held exclusively.
  zarvo::base::Status SaveLocked(const CoordinatorGuidanceState& state);
  std::string Now() const;

  const std::shared_ptr<persist::Persist> store_;
  const wendrel::actor::ClockPtr clock_;
  mutable std::shared_mutex mu_;  // orders the document's reads and writes
};

}  // namespace quillnest::agent
