// The event inbox's rules: validation, de-duplication, delivery order,
// lifetimes, holds and completion.
#include "pkg/actor/glassinteract/inbox/inbox.h"

#include <algorithm>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::glassinteract::inbox {

namespace zb = zarvo::base;

// The JSON tag spells the id "EventId" while the member is EventID. DedupeKey and Outcome are left
// out of the JSON when empty.
ZARVO_RECORD_DEFINE(Event, "glassinteract", ZARVO_FIELD(EventID, "EventID", R"(json:"EventId")"),
                    ZARVO_FIELD(Source, "Source", R"(json:"Source")"), ZARVO_FIELD(Kind, "Kind", R"(json:"Kind")"),
                    ZARVO_FIELD(Priority, "Priority", R"(json:"Priority")"),
                    ZARVO_FIELD(DedupeKey, "DedupeKey", R"(json:"DedupeKey,omitempty")"),
                    ZARVO_FIELD(Payload, "Payload", R"(json:"Payload")"),
                    ZARVO_FIELD(State, "State", R"(json:"State")"),
                    ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"CreatedAt")"),
                    ZARVO_FIELD(TTLAt, "TTLAt", R"(json:"TTLAt")"),
                    ZARVO_FIELD(RetryAt, "RetryAt", R"(json:"RetryAt")"),
                    ZARVO_FIELD(Retries, "Retries", R"(json:"Retries")"),
                    ZARVO_FIELD(InFlightAt, "InFlightAt", R"(json:"InFlightAt")"),
                    ZARVO_FIELD(CompletedAt, "CompletedAt", R"(json:"CompletedAt")"),
                    ZARVO_FIELD(Outcome, "Outcome", R"(json:"Outcome,omitempty")"));
ZARVO_RECORD_DEFINE(Durable, "glassinteract", ZARVO_FIELD(Events, "Events", R"(json:"Events,omitempty")"),
                    ZARVO_FIELD(Counter, "Counter", R"(json:"Counter")"));

namespace {

// Going through whole Unix seconds drops the fraction, so 08:00:30.9 is written as 08:00:30Z. A
// zero time must give "" and not a formatted date.
std::string Wire(zb::Time t) {
  return t.IsZero() ? std::string() : zb::Time::Unix(t.UnixSeconds()).UTC().FormatRFC3339();
}

// A smaller rank is delivered first. Enqueue refuses unknown priorities, so rank 3 can only matter
// for events that came in through Import.
int Rank(std::string_view priority) {
  if (priority == kHigh) return 0;
  if (priority == kNormal) return 1;
  if (priority == kLow) return 2;
  return 3;
}

// Priority first, then age, then id. The id settles events created at the same instant, so the
// order does not depend on where they sit in the vector.
bool LessThan(const Event& a, const Event& b) {
  if (Rank(a.Priority) != Rank(b.Priority)) return Rank(a.Priority) < Rank(b.Priority);
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
  return a.EventID < b.EventID;
}

// A zero `ttl` means no limit and leaves `a` as it is.
zb::Time Earlier(zb::Time a, zb::Time ttl) { return ttl.IsZero() || a < ttl ? a : ttl; }

zb::Error NotInFlight(const Event& e) { return zb::Errorf("event {} is {}, not in_flight", e.EventID, e.State); }
zb::Error NotFound(std::string_view id) { return zb::Errorf("event {} not found", id); }

}  // namespace

// The dedupe lookup, Prune and Housekeep all rely on this test, so a new final state has to be
// added here or its events would be refreshed, kept and expired as live ones.
bool Terminal(std::string_view state) { return state == kCompleted || state == kIgnored || state == kExpired; }

std::chrono::seconds Lifetime(std::string_view priority) {
  if (priority == kHigh) return std::chrono::minutes(30);
  if (priority == kNormal) return std::chrono::minutes(10);
  if (priority == kLow) return std::chrono::minutes(2);
  return std::chrono::seconds(0);
}

domain::GlassEvent ToGen(const Event& e) {
  domain::GlassEvent g;
  g.EventID = e.EventID;
  g.Source = e.Source;
  g.Kind = e.Kind;
  g.Priority = e.Priority;
  g.Payload = e.Payload;
  g.DedupeKey = e.DedupeKey;
  g.State = e.State;
  g.CreatedAt = Wire(e.CreatedAt);
  g.TTLAt = Wire(e.TTLAt);
  g.RetryAt = Wire(e.RetryAt);
  g.Retries = e.Retries;
  g.InFlightAt = Wire(e.InFlightAt);
  g.CompletedAt = Wire(e.CompletedAt);
  g.Outcome = e.Outcome;
  return g;
}

// Validation runs before the lock is taken and before anything changes, so a refused call uses up
// no id. Source, kind, priority and key are trimmed; the payload is stored as given, and only an
// empty one is refused.
zb::Result<Enqueued> Inbox::Enqueue(zb::Time now, std::string_view source, std::string_view kind,
                                    std::string_view priority, std::string_view payload, std::string_view dedupe_key) {
  const std::string src(zb::TrimSpace(source));
  const std::string knd(zb::TrimSpace(kind));
  std::string prio(zb::TrimSpace(priority));
  if (src.empty() || knd.empty()) return zb::Fail(std::string(kErrSourceKind));
  if (payload.empty()) return zb::Fail(std::string(kErrPayload));
  if (prio.empty()) prio = std::string(kNormal);
  if (prio != kHigh && prio != kNormal && prio != kLow) {
    return zb::Fail(zb::Errorf("priority {} is not one of high|normal|low", zb::Quote(prio)));
  }
  const std::string key(zb::TrimSpace(dedupe_key));
  // The lifetime follows the priority given in this call, also when the call refreshes an event
  // stored with another priority.
  const zb::Time ttl = now.Add(Lifetime(prio));
  std::lock_guard lk(mu_);
  if (!key.empty()) {
    for (Event& e : events_) {
      // A terminal event does not block its key: the same key then queues a new event with a new
      // id.
      if (e.DedupeKey != key || Terminal(e.State)) continue;
      // The copy has to be taken before the first field is overwritten, because it is what the
      // caller can hand to Restore.
      Enqueued refreshed{e.EventID, true, e};
      Touch(e);
      // The stored priority, state and delivery times stay: an event in
      // flight stays in flight.
      e.Source = src;
      e.Kind = knd;
      e.Payload = std::string(payload);
      e.CreatedAt = now;
      e.TTLAt = ttl;
      e.RetryAt = {};
      e.Retries = 0;
      e.Outcome.clear();
      return refreshed;
    }
  }
  // Withdraw and Clear leave the counter alone, so an id given out once is not given to a later
  // event. From 0 the first id is "ge_1".
  ++counter_;
  Event e;
  e.EventID = fmt::format("ge_{}", counter_);
  e.Source = src;
  e.Kind = knd;
  e.Priority = prio;
  e.DedupeKey = key;
  e.Payload = std::string(payload);
  e.State = std::string(kPending);
  e.CreatedAt = now;
  e.TTLAt = ttl;
  events_.push_back(e);
  stamps_.push_back(++version_);
  // The event just added is pending, so pruning cannot remove it.
  Prune();
  return Enqueued{e.EventID, false, std::nullopt};
}

// Needs mu_ held. Live events are not dropped, even past kKeep. With 257 events of which 200 are
// live, the excess is 1 and the first terminal one goes; with 257 live and 3 terminal, all 3 go
// and 257 remain.
void Inbox::Prune() {
  if (events_.size() <= kKeep) return;
  const auto live = std::count_if(events_.begin(), events_.end(), [](const Event& e) { return !Terminal(e.State); });
  // Past the limit of live events every terminal one goes; otherwise the
  // oldest terminal ones, down to the limit.
  std::size_t excess = static_cast<std::size_t>(live) > kKeep ? events_.size() : events_.size() - kKeep;
  std::size_t kept = 0;
  // Compacts in place, moving events and stamps together, since stamps_[i] must belong to
  // events_[i]. The order of the survivors does not change.
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (excess > 0 && Terminal(events_[i].State)) {
      --excess;
      gone_.emplace_back(std::move(events_[i].EventID), ++version_);
      continue;
    }
    if (kept != i) {
      events_[kept] = std::move(events_[i]);
      stamps_[kept] = stamps_[i];
    }
    ++kept;
  }
  events_.resize(kept);
  stamps_.resize(kept);
}

// Needs mu_ held and a reference to an element of events_ itself: the index comes from its
// address, so a copy would give a meaningless one.
void Inbox::Touch(const Event& e) { stamps_[static_cast<std::size_t>(&e - events_.data())] = ++version_; }

// Needs mu_ held. The pointer is good only until events_ grows or shrinks, and must not outlive
// the lock.
Event* Inbox::Find(std::string_view event_id) {
  for (Event& e : events_) {
    if (e.EventID == event_id) return &e;
  }
  return nullptr;
}

std::optional<Event> Inbox::Get(std::string_view event_id) const {
  std::lock_guard lk(mu_);
  for (const Event& e : events_) {
    if (e.EventID == event_id) return e;
  }
  return std::nullopt;
}

void Inbox::Housekeep(zb::Time now) {
  std::lock_guard lk(mu_);
  for (Event& e : events_) {
    if (Terminal(e.State)) continue;
    // Lifetime is checked before the retry rule, so a delivery in flight past its TTL expires
    // instead of going back to pending. An event whose TTL equals `now` is already expired.
    if (!e.TTLAt.IsZero() && !(e.TTLAt > now)) {
      e.State = std::string(kExpired);
      e.CompletedAt = now;
      Touch(e);
    } else if (e.State == kInFlight && !e.InFlightAt.IsZero() && now.Sub(e.InFlightAt) >= kRetryAfter) {
      e.State = std::string(kPending);
      // A hold that ends now is no hold, as eligibility only refuses a RetryAt later than `now`.
      // Begun at 12:00:00, a delivery is pending and due again in a pass at 12:02:00.
      e.RetryAt = now;
      ++e.Retries;
      Touch(e);
    }
  }
}

std::optional<std::size_t> Inbox::NextIndex(zb::Time now) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const Event& e = events_[i];
    // One event in flight blocks the whole queue, even when an eligible one was found earlier in
    // the scan.
    if (e.State == kInFlight) return std::nullopt;
    if (e.State != kPending) continue;
    if (!e.TTLAt.IsZero() && !(e.TTLAt > now)) continue;
    if (!e.RetryAt.IsZero() && e.RetryAt > now) continue;
    if (!best || LessThan(e, events_[*best])) best = i;
  }
  return best;
}

// Needs mu_ held. Repeats the eligibility tests of NextIndex because BeginDelivery comes here with
// an event picked by id, and gives each refusal its own message.
zb::Status Inbox::Begin(Event& e, zb::Time now) {
  if (e.State != kPending) return zb::Fail(zb::Errorf("event {} is {}, not pending", e.EventID, e.State));
  if (!e.TTLAt.IsZero() && !(e.TTLAt > now)) return zb::Fail(zb::Errorf("event {} expired", e.EventID));
  if (!e.RetryAt.IsZero() && e.RetryAt > now) {
    return zb::Fail(zb::Errorf("event {} not eligible until {}", e.EventID, Wire(e.RetryAt)));
  }
  e.State = std::string(kInFlight);
  e.InFlightAt = now;
  Touch(e);
  return {};
}

std::optional<Event> Inbox::BeginNext(zb::Time now, Event* before) {
  std::lock_guard lk(mu_);
  const std::optional<std::size_t> i = NextIndex(now);
  if (!i) return std::nullopt;
  std::optional<Event> was;
  // Copied before Begin changes the state, and passed to the caller only once the delivery has
  // begun.
  if (before) was = events_[*i];
  if (!Begin(events_[*i], now)) return std::nullopt;
  if (before) *before = std::move(*was);
  return events_[*i];
}

zb::Status Inbox::BeginDelivery(std::string_view event_id, zb::Time now) {
  std::lock_guard lk(mu_);
  Event* e = Find(event_id);
  if (!e) return zb::Fail(NotFound(event_id));
  return Begin(*e, now);
}

bool Inbox::HasInflight() const {
  std::lock_guard lk(mu_);
  return std::any_of(events_.begin(), events_.end(), [](const Event& e) { return e.State == kInFlight; });
}

zb::Status Inbox::Requeue(std::string_view event_id, zb::Time now) {
  std::lock_guard lk(mu_);
  Event* e = Find(event_id);
  if (!e) return zb::Fail(NotFound(event_id));
  if (e->State != kInFlight) return zb::Fail(NotInFlight(*e));
  e->State = std::string(kPending);
  // This hold is not cut to the TTL; if the TTL comes first, Housekeep expires the event during
  // the hold.
  e->RetryAt = now.Add(kRetryAfter);
  ++e->Retries;
  Touch(*e);
  return {};
}

zb::Result<std::string> Inbox::Complete(std::string_view event_id, std::string_view outcome, zb::Time now) {
  if (outcome != kHandled && outcome != kIgnored && outcome != kDefer && outcome != kFailedOutcome) {
    return zb::Fail(zb::Errorf("outcome {} is not one of handled|ignored|defer|failed", zb::Quote(outcome)));
  }
  std::lock_guard lk(mu_);
  Event* e = Find(event_id);
  if (!e) return zb::Fail(NotFound(event_id));
  // Completing again the way it already ended changes nothing.
  if ((e->State == kCompleted && outcome == kHandled) || (e->State == kIgnored && outcome == kIgnored)) return e->State;
  // A different answer for an ended event fails here, and so does a second "defer", since the
  // first one already moved the event back to pending.
  if (e->State != kInFlight) return zb::Fail(NotInFlight(*e));
  if (outcome == kHandled) {
    e->State = std::string(kCompleted);
  } else if (outcome == kIgnored) {
    e->State = std::string(kIgnored);
  } else if (outcome == kDefer) {
    e->State = std::string(kPending);
    // Deferred at 12:00:00, an event is held until 12:00:30, or until 12:00:10 if its TTL falls
    // there. Unlike "failed", deferring does not count as a retry.
    e->RetryAt = Earlier(now.Add(kDeferFor), e->TTLAt);
  } else {
    e->State = std::string(kPending);
    e->RetryAt = Earlier(now.Add(kRetryAfter), e->TTLAt);
    ++e->Retries;
  }
  e->Outcome = std::string(outcome);
  // Set for all four outcomes, so on a pending event it tells when the last answer came, not that
  // the event has ended.
  e->CompletedAt = now;
  Touch(*e);
  return e->State;
}

bool Inbox::Restore(const Event& expected, const Event& original) {
  std::lock_guard lk(mu_);
  Event* e = Find(original.EventID);
  if (!e || !(*e == expected)) return false;
  *e = original;
  // Putting the old content back is a change too: it needs a new version so that the next save
  // picks it up.
  Touch(*e);
  return true;
}

bool Inbox::Withdraw(const Event& expected) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].EventID != expected.EventID) continue;
    if (!(events_[i] == expected)) return false;
    // The id is moved out only after the comparison above, which still needs it. Recording the
    // removal lets ChangesSince report it to a later save.
    gone_.emplace_back(std::move(events_[i].EventID), ++version_);
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
    stamps_.erase(stamps_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

void Inbox::Clear() {
  std::lock_guard lk(mu_);
  for (Event& e : events_) gone_.emplace_back(std::move(e.EventID), ++version_);
  events_.clear();
  stamps_.clear();
}

domain::GlassInboxSnapshot Inbox::Snapshot() const {
  std::vector<Event> sorted;
  {
    std::lock_guard lk(mu_);
    sorted = events_;
  }
  // Sorts a copy after the lock is released, so the inbox's own insertion order stays, which Prune
  // relies on to find the oldest.
  std::stable_sort(sorted.begin(), sorted.end(), LessThan);
  domain::GlassInboxSnapshot out;
  out.Total = static_cast<std::int64_t>(sorted.size());
  for (const Event& e : sorted) {
    if (e.State == kPending) ++out.Pending;
    if (e.State == kInFlight) ++out.InFlight;
    if (e.State == kCompleted) ++out.Completed;
    if (e.State == kIgnored) ++out.Ignored;
    if (e.State == kExpired) ++out.Expired;
    out.Events.push_back(ToGen(e));
  }
  return out;
}

Durable Inbox::Export(std::uint64_t* version) const {
  std::lock_guard lk(mu_);
  if (version) *version = version_;
  return {events_, counter_};
}

void Inbox::Import(const Durable& stored) {
  std::lock_guard lk(mu_);
  counter_ = stored.Counter;
  events_.insert(events_.end(), stored.Events.begin(), stored.Events.end());
  // Only the added events get stamp 0, which no ChangesSince call reports, as it takes stamps
  // greater than the version asked for.
  stamps_.resize(events_.size(), 0);
}

// Events, removals, counter and version are read under one lock, so a later change has a higher
// version and shows up in the next call.
Inbox::Changes Inbox::ChangesSince(std::uint64_t version) const {
  std::lock_guard lk(mu_);
  Changes out;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (stamps_[i] > version) out.events.push_back(events_[i]);
  }
  for (const auto& [id, stamp] : gone_) {
    if (stamp > version) out.removed.push_back(id);
  }
  out.counter = counter_;
  out.version = version_;
  return out;
}

void Inbox::Stored(std::uint64_t version) {
  std::lock_guard lk(mu_);
  // Removals made while the save was running have a higher version and stay for the next one.
  std::erase_if(gone_, [&](const auto& g) { return g.second <= version; });
}

std::optional<Event> Inbox::Get(std::string_view event_id, std::uint64_t* stamp) const {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].EventID != event_id) continue;
    *stamp = stamps_[i];
    return events_[i];
  }
  return std::nullopt;
}

void DeliveryLog::Record(bool success, std::string_view event_id, std::string_view detail, zb::Time at) {
  domain::GlassDeliveryLogEntry entry;
  entry.EventID = std::string(event_id);
  entry.Success = success;
  entry.Detail = std::string(detail);
  entry.Timestamp = Wire(at);
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(entry));
  // With the cap at 32, the 33rd entry pushes out the first.
  if (entries_.size() > kDeliveryLogCap) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kDeliveryLogCap));
  }
}

std::vector<domain::GlassDeliveryLogEntry> DeliveryLog::Snapshot() const {
  std::lock_guard lk(mu_);
  return entries_;
}

}  // namespace quillnest::glassinteract::inbox
