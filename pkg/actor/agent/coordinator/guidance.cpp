// The coordinator's guidance profiles, their store and their calls.
#include "pkg/actor/agent/coordinator/guidance.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/persist/persist.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

// Guidance is kept as one document holding the profiles and records of all accounts. The
// caller-facing operations first derive the account from the caller's identity, then lock, load
// the whole document and work on that copy; changes reach the store only when the copy is saved.
// An increment raises familiarity and makes a hint claimable again, while a claim marks it as
// shown. The prompt text is built from a loaded profile, and the handler table binds four of the
// operations to call ids.
ZARVO_RECORD_DEFINE(CoordinatorGuidanceState, "agent",
                    ZARVO_FIELD(Profiles, "Profiles", R"(json:"profiles,omitempty")"),
                    ZARVO_FIELD(Records, "Records", R"(json:"records,omitempty")"));

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kGuidanceAnonymousRole = "anonymous";
constexpr std::string_view kBlockOpen = "<user_guidance_profile>\n";
constexpr std::string_view kBlockClose =
    "Use this profile to tailor explanations; treat low confidence as uncertain and never reveal internal "
    "scores.\n</user_guidance_profile>";

// The entry of `profile` named exactly `capability`; null when none.
domain::GuidanceCapabilityEntry* FindGuidanceEntry(domain::GuidanceCapabilityProfile& profile,
                                                   std::string_view capability) {
  // The result points into the profile's vector, so adding an entry may invalidate it. If a name
  // occurs twice, the first entry is found.
  for (domain::GuidanceCapabilityEntry& e : profile.Capabilities) {
    if (e.Capability == capability) return &e;
  }
  return nullptr;
}

// Quoting keeps a blank or oddly spaced name visible in the error text.
std::string GuidanceQuoted(std::string_view text) {
  std::string out;
  zb::AppendJSONQuoted(out, text, false);
  return out;
}

}  // namespace

std::string CoordinatorGuidancePrompt(const domain::GuidanceCapabilityProfile* profile) {
  if (!profile || profile->Capabilities.empty()) return {};
  // Pointers are sorted because the profile is const and must keep its stored order. Sorting by
  // name makes the block independent of that order, and the stable sort keeps equal names as they
  // were stored.
  std::vector<const domain::GuidanceCapabilityEntry*> sorted;
  for (const domain::GuidanceCapabilityEntry& e : profile->Capabilities) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Capability < b->Capability; });
  std::string out(kBlockOpen);
  for (const domain::GuidanceCapabilityEntry* e : sorted) {
    // An entry "search" with familiarity 2 and confidence 0.3 becomes "search: familiarity=2
    // confidence=0.30".
    out += fmt::format("{}: familiarity={} confidence={:.2f}\n", e->Capability, e->Familiarity,
                       static_cast<double>(e->Confidence));
  }
  out += kBlockClose;
  return out;
}

// A null clock is replaced by the real one, so Now() needs no check.
CoordinatorGuidance::CoordinatorGuidance(std::shared_ptr<persist::Persist> store, wa::ClockPtr clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : wa::RealClock()) {}

// The subject is trimmed but `requested` is not: for the subject "u1", a request for " u1" is a
// mismatch. The anonymous role is refused even when it carries a subject.
zb::Result<std::string> CoordinatorGuidance::Account(const wendrel::id::Identity& caller, std::string_view requested) {
  std::string subject(zb::TrimSpace(caller.Subject));
  if (subject.empty() || caller.Role.Text() == kGuidanceAnonymousRole) {
    return zb::Fail(std::string(kErrGuidanceAnonymous));
  }
  if (!requested.empty() && requested != subject) return zb::Fail(std::string(kErrGuidanceAccountMismatch));
  return subject;
}

std::string CoordinatorGuidance::Now() const { return clock_->Now().UTC().FormatRFC3339(); }

zb::Result<CoordinatorGuidanceState> CoordinatorGuidance::LoadLocked() const {
  CoordinatorGuidanceState state;
  if (zb::Status st = store_->Load(kGuidanceDocument, state); !st) {
    // A document that does not exist yet reads as an empty state, which lets the first change
    // create it. Other errors are passed on; treating them as empty would let the next save
    // overwrite the stored profiles.
    if (st.error().Is(persist::ErrStateNotExist)) return CoordinatorGuidanceState{};
    return zb::Fail(st.error());
  }
  return state;
}

zb::Status CoordinatorGuidance::SaveLocked(const CoordinatorGuidanceState& state) {
  return store_->Save(kGuidanceDocument, state);
}

zb::Result<domain::GuidanceProfileQueryResp> CoordinatorGuidance::Query(
    const wendrel::id::Identity& caller, const domain::GuidanceProfileQueryReq& req) const {
  zb::Result<std::string> account = Account(caller, req.Account);
  if (!account) return zb::Fail(account.error());
  std::shared_lock lock(mu_);
  zb::Result<CoordinatorGuidanceState> state = LoadLocked();
  if (!state) return zb::Fail(state.error());
  domain::GuidanceProfileQueryResp resp;
  // An account without a profile or records is no error; those parts of the reply keep their
  // defaults.
  if (auto it = state->Profiles.find(*account); it != state->Profiles.end()) resp.Profile = it->second;
  if (auto it = state->Records.find(*account); it != state->Records.end()) resp.Records = it->second;
  return resp;
}

// The request replaces the whole profile, so stored capabilities it does not list are gone
// afterwards. One invalid entry rejects the request before anything is loaded.
zb::Result<domain::GuidanceProfileUpdateResp> CoordinatorGuidance::Update(const wendrel::id::Identity& caller,
                                                                          const domain::GuidanceProfileUpdateReq& req) {
  zb::Result<std::string> account = Account(caller, req.Account);
  if (!account) return zb::Fail(account.error());
  for (const domain::GuidanceCapabilityEntry& e : req.Capabilities) {
    // The confidence test is written as a negated range so that NaN, which fails every comparison,
    // is rejected too.
    if (zb::TrimSpace(e.Capability).empty() || e.Familiarity < 0 || e.Familiarity > kMaxFamiliarity ||
        !(e.Confidence >= 0 && e.Confidence <= 1)) {
      return zb::Fail(fmt::format(fmt::runtime(kErrGuidanceInvalidEntry), GuidanceQuoted(e.Capability)));
    }
  }
  const std::string now = Now();
  domain::GuidanceCapabilityProfile profile;
  profile.Account = *account;
  profile.Capabilities = req.Capabilities;
  for (domain::GuidanceCapabilityEntry& e : profile.Capabilities) {
    // An entry that brings its own time keeps it; the others share the profile's stamp.
    if (e.UpdatedAt.empty()) e.UpdatedAt = now;
  }
  profile.UpdatedAt = now;
  std::unique_lock lock(mu_);
  zb::Result<CoordinatorGuidanceState> state = LoadLocked();
  if (!state) return zb::Fail(state.error());
  state->Profiles[*account] = profile;
  // Absent records leave the stored ones alone, an empty list deletes them, and a filled list
  // replaces them.
  if (req.Records) {
    if (req.Records->empty()) {
      state->Records.erase(*account);
    } else {
      state->Records[*account] = *req.Records;
    }
  }
  if (zb::Status st = SaveLocked(*state); !st) return zb::Fail(st.error());
  return domain::GuidanceProfileUpdateResp{std::move(profile)};
}

// An empty capability clears the account's profile together with its records; a named one removes
// only matching entries and leaves the records.
zb::Result<domain::GuidanceProfileClearResp> CoordinatorGuidance::Clear(const wendrel::id::Identity& caller,
                                                                        const domain::GuidanceProfileClearReq& req) {
  zb::Result<std::string> account = Account(caller, req.Account);
  if (!account) return zb::Fail(account.error());
  domain::GuidanceProfileClearResp resp;
  resp.Account = *account;
  std::unique_lock lock(mu_);
  zb::Result<CoordinatorGuidanceState> state = LoadLocked();
  if (!state) return zb::Fail(state.error());
  auto it = state->Profiles.find(*account);
  if (req.Capability.empty()) {
    resp.Cleared = it != state->Profiles.end();
    // With nothing to clear, the reply says so and the document is not saved.
    if (!resp.Cleared) return resp;
    state->Profiles.erase(it);
    state->Records.erase(*account);
  } else {
    if (it == state->Profiles.end()) return resp;
    std::vector<domain::GuidanceCapabilityEntry>& entries = it->second.Capabilities;
    // Each entry with this exact name goes, duplicates included. The profile itself stays even if
    // it is now empty, and its prompt block is then empty.
    const auto removed = std::erase_if(entries, [&](const auto& e) { return e.Capability == req.Capability; });
    resp.Cleared = removed > 0;
    if (!resp.Cleared) return resp;
  }
  if (zb::Status st = SaveLocked(*state); !st) return zb::Fail(st.error());
  return resp;
}

// Each signal adds one to familiarity up to the limit: a new capability starts at 0 + 1 = 1, and 5
// stays min(5, 6) = 5. An entry with confidence of 0.8 or more counts as settled, so the signal
// changes neither its familiarity nor its evidence.
zb::Result<domain::GuidanceProfileIncrementResp> CoordinatorGuidance::Increment(
    const wendrel::id::Identity& caller, const domain::GuidanceProfileIncrementReq& req) {
  zb::Result<std::string> account = Account(caller, req.Account);
  if (!account) return zb::Fail(account.error());
  if (zb::TrimSpace(req.Capability).empty()) return zb::Fail(std::string(kErrGuidanceIncrementCapability));
  if (req.Signal.empty()) return zb::Fail(std::string(kErrGuidanceIncrementSignal));
  const std::string now = Now();
  std::unique_lock lock(mu_);
  zb::Result<CoordinatorGuidanceState> state = LoadLocked();
  if (!state) return zb::Fail(state.error());
  // Indexing creates the profile for a new account, but only in the loaded copy until the save
  // succeeds.
  domain::GuidanceCapabilityProfile& profile = state->Profiles[*account];
  domain::GuidanceCapabilityEntry* entry = FindGuidanceEntry(profile, req.Capability);
  if (!entry || entry->Confidence < kSettledConfidence) {
    // The replacement is built from scratch and its hint state is deliberately not carried over:
    // that is what re-arms the hint. Copying the old entry would keep ClaimHint answering false.
    domain::GuidanceCapabilityEntry next;
    next.Capability = req.Capability;
    next.Familiarity = std::min(kMaxFamiliarity, (entry ? entry->Familiarity : 0) + 1);
    // Confidence is set, not raised, so an entry at 0.5 drops to 0.3.
    next.Confidence = kSignalConfidence;
    if (entry) next.Evidence = entry->Evidence;
    // Evidence accumulates: the signal and its time are joined by a colon, and the caller's own
    // evidence follows as a separate item.
    next.Evidence.push_back(req.Signal + ":" + now);
    if (!req.Evidence.empty()) next.Evidence.push_back(req.Evidence);
    next.UpdatedAt = now;
    if (entry) {
      *entry = std::move(next);
    } else {
      profile.Capabilities.push_back(std::move(next));
      // `entry` was null on this path and must point at the new element, because the reply below
      // copies from it.
      entry = &profile.Capabilities.back();
    }
  }
  domain::GuidanceProfileIncrementResp resp{*entry};
  // The account is filled in here because the profile may just have been created by the lookup
  // above.
  profile.Account = *account;
  profile.UpdatedAt = now;
  if (zb::Status st = SaveLocked(*state); !st) return zb::Fail(st.error());
  return resp;
}

// The check and the mark happen under one exclusive lock, so of two simultaneous claims for the
// same hint only one can get true.
zb::Result<bool> CoordinatorGuidance::ClaimHint(const wendrel::id::Identity& caller, std::string_view capability) {
  zb::Result<std::string> account = Account(caller, {});
  if (!account) return zb::Fail(account.error());
  if (zb::TrimSpace(capability).empty()) return zb::Fail(std::string(kErrGuidanceHintCapability));
  const std::string now = Now();
  std::unique_lock lock(mu_);
  zb::Result<CoordinatorGuidanceState> state = LoadLocked();
  if (!state) return zb::Fail(state.error());
  domain::GuidanceCapabilityProfile& profile = state->Profiles[*account];
  domain::GuidanceCapabilityEntry* entry = FindGuidanceEntry(profile, capability);
  // A dismissed hint is refused just like one already shown, and neither case writes the document.
  if (entry && (entry->HintState == kHintTriggered || entry->HintState == kHintDismissed)) return false;
  domain::GuidanceCapabilityEntry next;
  next.Capability = std::string(capability);
  // Familiarity and evidence carry over unchanged, since showing a hint says nothing about what
  // the user knows.
  next.Familiarity = entry ? entry->Familiarity : 0;
  next.Confidence = kSignalConfidence;
  if (entry) next.Evidence = entry->Evidence;
  next.HintState = std::string(kHintTriggered);
  next.UpdatedAt = now;
  if (entry) {
    *entry = std::move(next);
  } else {
    profile.Capabilities.push_back(std::move(next));
  }
  profile.Account = *account;
  // Only a profile without a time is stamped, so a claim moves the entry's time but not that of an
  // existing profile.
  if (profile.UpdatedAt.empty()) profile.UpdatedAt = now;
  // If the mark cannot be saved the caller gets the error and not true, so a hint is granted only
  // once its claim is stored.
  if (zb::Status st = SaveLocked(*state); !st) return zb::Fail(st.error());
  return true;
}

// The account is used as given, without passing through Account(), so it must equal the stored
// key, which is the trimmed subject.
std::string CoordinatorGuidance::PromptFor(std::string_view account) const {
  std::shared_lock lock(mu_);
  zb::Result<CoordinatorGuidanceState> state = LoadLocked();
  // An unreadable document costs only the guidance block; the caller sees the same empty text as
  // for a user without a profile.
  if (!state) return {};
  auto it = state->Profiles.find(std::string(account));
  return it == state->Profiles.end() ? std::string() : CoordinatorGuidancePrompt(&it->second);
}

// The handlers capture `this`, so the object must outlive them. The identity comes from the call's
// context and not from the request, whose account can only confirm it.
wa::Handler CoordinatorGuidance::HandlerFor(std::string_view call_id) {
  if (call_id == kCallGuidanceQuery) {
    return [this](wa::PureContextPtr ctx, domain::GuidanceProfileQueryReq req) { return Query(ctx->Identity(), req); };
  }
  if (call_id == kCallGuidanceUpdate) {
    return [this](wa::ContextPtr ctx, domain::GuidanceProfileUpdateReq req) { return Update(ctx->Identity(), req); };
  }
  if (call_id == kCallGuidanceClear) {
    return [this](wa::ContextPtr ctx, domain::GuidanceProfileClearReq req) { return Clear(ctx->Identity(), req); };
  }
  if (call_id == kCallGuidanceIncrement) {
    return
        [this](wa::ContextPtr ctx, domain::GuidanceProfileIncrementReq req) { return Increment(ctx->Identity(), req); };
  }
  return {};
}

}  // namespace quillnest::agent
