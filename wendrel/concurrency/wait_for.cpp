// The relation is small (a few edges per blocked or sending node) and
// changes under one lock, which is what makes "check, then publish" atomic
// for two waits or calls crossing each other.
#include "wendrel/concurrency/wait_for.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/small_mutex.h"
#include "zarvo/base/text.h"

namespace wendrel::concurrency {

namespace {

thread_local const WaitNode* tls_node = nullptr;
thread_local ServedBy* tls_served_by = nullptr;
thread_local std::shared_ptr<WaitNode> tls_task_node;

enum class EdgeKind { kFirm, kProvisional };

struct Edge {
  const WaitNode* from;
  const WaitNode* to;
  EdgeKind kind;
  const std::string* call = nullptr;  // the id of the call waited for; null when not known
};

}  // namespace

struct WaitRelation {
  // Taken by every call between lanes (its admission, its wait and the
  // wait's end), by whichever thread sends or waits.
  SmallMutex mu;
  // Wakes admissions waiting for provisional edges to be decided.
  std::condition_variable_any changed;
  // Every edge, in a place of `slots` that its id names, and the ids out of
  // each node. An id is its place's index plus one in the low half and the
  // place's generation in the high half, so that an id whose edge went
  // never names the edge that took its place later. A call's wait adds,
  // changes and removes an edge or two each time: by index, none of that
  // hashes or allocates. Guarded by mu.
  struct Slot {
    Edge edge{};
    std::uint32_t generation = 0;
    bool live = false;
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;  // indexes of places without an edge
  // A node's entry in `out` stays, empty, while the node lives once it had
  // an edge (its `listed_`), and goes with the node: a lane sends a call and
  // waits for it again and again, and its entry would otherwise be taken
  // out and put back each time. Only live nodes have entries.
  std::unordered_map<const WaitNode*, std::vector<std::uint64_t>> out;
  // Entries of `out` whose node went, kept for the next nodes, so that they
  // are not allocated and freed under this lock. At most kSpareEntries.
  // Guarded by mu.
  static constexpr std::size_t kSpareEntries = 64;
  std::vector<decltype(out)::node_type> spare_outs;

  // The live edge `id` names; null when it went. REQUIRES: mu held.
  Edge* Find(std::uint64_t id) {
    const std::uint64_t index = (id & 0xffffffffu) - 1;
    if (index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (!slot.live || slot.generation != static_cast<std::uint32_t>(id >> 32)) return nullptr;
    return &slot.edge;
  }
  const Edge& At(std::uint64_t id) const { return slots[(id & 0xffffffffu) - 1].edge; }
  // Nodes whose thread is held in Admit right now. Guarded by mu.
  std::unordered_set<const WaitNode*> admitting;
  std::size_t waiting_admissions = 0;  // guarded by mu

  static bool HasProvisional(const WaitNode* node) { return node->provisional_.load(std::memory_order_acquire) != 0; }
  static void Hold(PendingWait& pending, std::uint64_t id) { pending.id_ = id; }
  // REQUIRES: mu held, `node` alive.
  static bool WaitsOnNothing(const WaitNode* node) {
    return node->firm_.load(std::memory_order_relaxed) == 0 && node->provisional_.load(std::memory_order_relaxed) == 0;
  }

  // How warnings name a node: by the call it serves when it waits (its
  // thread is then parked inside that call, whose id is stable), else by
  // its description. REQUIRES: mu held.
  static std::string Serving(const WaitNode* node) {
    const std::string* call = node->firm_.load(std::memory_order_acquire) != 0
                                  ? node->running_call_.load(std::memory_order_acquire)
                                  : nullptr;
    if (call == nullptr || call->empty()) return node->Describe();
    return fmt::format("call {} on {}", zarvo::base::Quote(*call), node->Describe());
  }

  static WaitRelation& Get() {
    // Never destroyed: waits may still end while the process exits.
    static WaitRelation* relation = new WaitRelation();
    return *relation;
  }

  // REQUIRES: mu held.
  std::uint64_t AddLocked(const WaitNode* from, const WaitNode* to, EdgeKind kind, const std::string* call = nullptr) {
    std::uint32_t index = 0;
    if (free_slots.empty()) {
      index = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    } else {
      index = free_slots.back();
      free_slots.pop_back();
    }
    Slot& slot = slots[index];
    slot.edge = Edge{from, to, kind, call};
    slot.live = true;
    const std::uint64_t id = (std::uint64_t{slot.generation} << 32) | (std::uint64_t{index} + 1);
    auto o = out.find(from);
    if (o == out.end()) {
      if (spare_outs.empty()) {
        o = out.try_emplace(from).first;
      } else {
        decltype(out)::node_type entry = std::move(spare_outs.back());
        spare_outs.pop_back();
        entry.key() = from;
        o = out.insert(std::move(entry)).position;
      }
      from->listed_.store(true, std::memory_order_relaxed);
    }
    o->second.push_back(id);
    (kind == EdgeKind::kFirm ? from->firm_ : from->provisional_).fetch_add(1, std::memory_order_release);
    return id;
  }

  // REQUIRES: mu held. False when the edge was gone already.
  bool RemoveLocked(std::uint64_t id) {
    Edge* found = Find(id);
    if (found == nullptr) return false;
    const Edge e = *found;
    Slot& slot = slots[(id & 0xffffffffu) - 1];
    slot.live = false;
    ++slot.generation;
    free_slots.push_back(static_cast<std::uint32_t>((id & 0xffffffffu) - 1));
    (e.kind == EdgeKind::kFirm ? e.from->firm_ : e.from->provisional_).fetch_sub(1, std::memory_order_release);
    auto o = out.find(e.from);
    if (o != out.end()) std::erase(o->second, id);
    return true;
  }

  // Turns the provisional edge `id` from `from` to `to` firm, keeping its id
  // and its place; false, changing nothing, when `id` is no such edge.
  // REQUIRES: mu held.
  bool PromoteLocked(std::uint64_t id, const WaitNode* from, const WaitNode* to, const std::string* call) {
    Edge* found = Find(id);
    if (found == nullptr) return false;
    Edge& e = *found;
    if (e.kind != EdgeKind::kProvisional || e.from != from || e.to != to) return false;
    e.kind = EdgeKind::kFirm;
    e.call = call;
    // Firm first: a reader without the lock never sees the node wait on
    // nothing in between.
    from->firm_.fetch_add(1, std::memory_order_release);
    from->provisional_.fetch_sub(1, std::memory_order_release);
    return true;
  }

  void Remove(std::uint64_t id) {
    bool wake = false;
    {
      std::lock_guard lk(mu);
      wake = RemoveLocked(id) && waiting_admissions != 0;
    }
    if (wake) changed.notify_all();
  }

  // Removes every provisional edge out of `node`.
  void DropProvisional(const WaitNode* node) {
    bool wake = false;
    {
      std::lock_guard lk(mu);
      auto o = out.find(node);
      if (o == out.end()) return;
      std::vector<std::uint64_t> ids;
      for (std::uint64_t id : o->second) {
        if (At(id).kind == EdgeKind::kProvisional) ids.push_back(id);
      }
      for (std::uint64_t id : ids) RemoveLocked(id);
      wake = !ids.empty() && waiting_admissions != 0;
    }
    if (wake) changed.notify_all();
  }

  struct Reach {
    bool firm = false;         // `to` reachable along firm edges alone
    bool any = false;          // reachable when provisional edges count too
    bool undecidable = false;  // some provisional edge on the way belongs to a node held in Admit
  };

  // Searches from `from` for `to`. REQUIRES: mu held.
  Reach ReachLocked(const WaitNode* from, const WaitNode* to) const {
    Reach r;
    r.firm = Search(from, to, /*with_provisional=*/false, nullptr);
    if (r.firm) {
      r.any = true;
      return r;
    }
    r.any = Search(from, to, /*with_provisional=*/true, &r.undecidable);
    return r;
  }

  // REQUIRES: mu held. Sets *undecidable when a provisional edge out of an
  // admitting node was followed.
  bool Search(const WaitNode* from, const WaitNode* to, bool with_provisional, bool* undecidable) const {
    // The common case, a node that waits on nothing, needs no search (and
    // none of the search's allocations). Not read through `from`: it may be
    // a node that has gone, like any node the search reaches.
    if (auto o = out.find(from); o == out.end() || o->second.empty()) return from == to;
    std::vector<const WaitNode*> stack{from};
    std::unordered_set<const WaitNode*> seen{from};
    bool found = false;
    while (!stack.empty()) {
      const WaitNode* node = stack.back();
      stack.pop_back();
      if (node == to) {
        found = true;
        continue;  // the rest of the search only looks for undecidable edges
      }
      auto o = out.find(node);
      if (o == out.end()) continue;
      for (std::uint64_t id : o->second) {
        const Edge& e = At(id);
        if (e.kind == EdgeKind::kProvisional) {
          if (!with_provisional) continue;
          if (undecidable != nullptr && admitting.contains(node)) *undecidable = true;
        }
        if (seen.insert(e.to).second) stack.push_back(e.to);
      }
    }
    return found;
  }
};

WaitNode::~WaitNode() {
  // A node that never had an edge has no entry: nothing to take the lock for.
  if (!listed_.load(std::memory_order_acquire)) return;
  WaitRelation& r = WaitRelation::Get();
  bool removed = false;
  {
    std::lock_guard lk(r.mu);
    auto o = r.out.find(this);
    if (o == r.out.end()) return;
    const std::vector<std::uint64_t> ids = o->second;
    for (std::uint64_t id : ids) removed = r.RemoveLocked(id) || removed;
    removed = removed && r.waiting_admissions != 0;  // only an admission waits for it
    // The entry goes with its node, so that a later node at this address
    // starts with none; kept with its room for ids for the next node.
    o = r.out.find(this);
    o->second.clear();
    if (r.spare_outs.size() < WaitRelation::kSpareEntries) {
      r.spare_outs.push_back(r.out.extract(o));
    } else {
      r.out.erase(o);
    }
  }
  if (removed) r.changed.notify_all();
}

std::string WaitNode::Describe() const { return describe_ ? describe_() : std::string("a task"); }

const WaitNode* CurrentWaitNode() { return tls_node; }

ScopedWaitNode::ScopedWaitNode(const WaitNode* node) : node_(node), saved_(std::exchange(tls_node, node)) {}

ScopedWaitNode::~ScopedWaitNode() {
  tls_node = saved_;
  // The same node may be entered again further out (a promise's work run on
  // its awaiter's thread keeps the awaiter's node); only the outermost piece
  // ends the node's calls.
  if (node_ == nullptr || node_ == saved_) return;
  if (WaitRelation::HasProvisional(node_)) WaitRelation::Get().DropProvisional(node_);
}

PendingWait::PendingWait(PendingWait&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

PendingWait& PendingWait::operator=(PendingWait&& o) noexcept {
  if (this != &o) {
    Drop();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void PendingWait::Drop() {
  if (id_ == 0) return;
  WaitRelation::Get().Remove(std::exchange(id_, 0));
}

Admission Admit(const WaitNode* target, const ContextPtr& ctx) {
  Admission a;
  const WaitNode* from = tls_node;
  if (from == nullptr || target == nullptr) return a;
  if (target == from) {
    a.refused = true;
    return a;
  }
  WaitRelation& r = WaitRelation::Get();
  std::unique_lock<SmallMutex> lk(r.mu);
  bool held = false;
  // Announced to the runner only if the admission has to wait.
  std::optional<BlockingScope> blocking;
  // While held, the end of the sender's context wakes the admission.
  std::optional<Signal> ctx_done;
  Signal::CallbackId waker = 0;
  for (;;) {
    if (held && ctx) {
      if (std::optional<zarvo::base::Error> err = ctx->Err()) {
        a.ended = std::move(err);
        break;
      }
    }
    // A target that waits on nothing reaches nothing: its counts, which
    // change under this lock, say so without a look in the map (`target` is
    // alive, held by the caller, unlike nodes a search reaches).
    const WaitRelation::Reach reach =
        WaitRelation::WaitsOnNothing(target) ? WaitRelation::Reach{} : r.ReachLocked(target, from);
    if (!reach.any) {
      WaitRelation::Hold(a.pending, r.AddLocked(from, target, EdgeKind::kProvisional));
      break;
    }
    if (reach.firm || reach.undecidable) {
      a.refused = true;
      break;
    }
    if (!held) {
      held = true;
      r.admitting.insert(from);
      ++r.waiting_admissions;
      // Admissions already waiting may now find this node undecidable.
      r.changed.notify_all();
      lk.unlock();
      blocking.emplace();
      if (ctx) {
        // Registered without the lock: it runs at once when the context has
        // ended already. Taking the lock before the wake-up means it cannot
        // slip in between a look at Err and the wait.
        ctx_done = ctx->Done();
        waker = ctx_done->OnNotify([&r] {
          { std::lock_guard wake(r.mu); }
          r.changed.notify_all();
        });
      }
      lk.lock();
      continue;  // the relation may have changed meanwhile
    }
    r.changed.wait(lk);
  }
  if (held) {
    r.admitting.erase(from);
    --r.waiting_admissions;
    // Others waiting may have counted on this node's decision.
    if (a.ended) r.changed.notify_all();
  }
  lk.unlock();  // before the runner hears that this thread runs again
  if (waker != 0) ctx_done->RemoveOnNotify(waker);
  return a;
}

bool WaitsOnCaller(const WaitNode* target) {
  const WaitNode* from = tls_node;
  if (from == nullptr || target == nullptr) return false;
  if (target == from) return true;
  if (!target->Waiting()) return false;
  WaitRelation& r = WaitRelation::Get();
  std::lock_guard lk(r.mu);
  return r.Search(target, from, /*with_provisional=*/false, nullptr);
}

WaitScope::WaitScope(const WaitNode* target, PendingWait* pending, const std::string* call_id)
    : from_(tls_node), target_(target) {
  if (from_ == nullptr || target_ == nullptr) {
    if (pending != nullptr) pending->Drop();
    return;
  }
  WaitRelation& r = WaitRelation::Get();
  bool wake = false;
  {
    std::lock_guard lk(r.mu);
    refused_ = target_ == from_ || r.Search(target_, from_, /*with_provisional=*/false, nullptr);
    if (!refused_) {
      // The call's provisional edge, when it is this very wait's, becomes
      // the firm one: one step instead of an edge removed and one added.
      if (pending != nullptr && pending->id_ != 0 && r.PromoteLocked(pending->id_, from_, target_, call_id)) {
        id_ = std::exchange(pending->id_, 0);
      } else {
        id_ = r.AddLocked(from_, target_, EdgeKind::kFirm, call_id);
      }
    }
    if (pending != nullptr && pending->id_ != 0) r.RemoveLocked(std::exchange(pending->id_, 0));
    wake = r.waiting_admissions != 0;
  }
  // A provisional edge turned firm (or went away): admissions waiting on it
  // can decide now.
  if (wake) r.changed.notify_all();
}

WaitScope::~WaitScope() {
  if (id_ != 0) WaitRelation::Get().Remove(id_);
}

PendingWait HoldQueuedWait(const WaitNode* from, const WaitNode* to, bool& refused) {
  PendingWait held;
  refused = false;
  if (from == nullptr || to == nullptr) return held;
  WaitRelation& r = WaitRelation::Get();
  std::lock_guard lk(r.mu);
  refused = to == from || r.Search(to, from, /*with_provisional=*/false, nullptr);
  if (!refused) WaitRelation::Hold(held, r.AddLocked(from, to, EdgeKind::kFirm));
  return held;
}

ScopedTaskNode::ScopedTaskNode(std::shared_ptr<WaitNode> node)
    : saved_(std::exchange(tls_task_node, std::move(node))) {}

ScopedTaskNode::~ScopedTaskNode() { tls_task_node = std::move(saved_); }

std::shared_ptr<WaitNode> TakeTaskNode() { return std::exchange(tls_task_node, nullptr); }

namespace {
constexpr int kMaxInPlaceDepth = 16;
thread_local int tls_in_place_depth = 0;
}  // namespace

InPlaceNesting::InPlaceNesting() : allowed_(tls_in_place_depth < kMaxInPlaceDepth) {
  if (allowed_) ++tls_in_place_depth;
}

InPlaceNesting::~InPlaceNesting() {
  if (allowed_) --tls_in_place_depth;
}

void NoteServedBy(std::shared_ptr<const WaitNode> node, PendingWait pending, ServesInPlace* in_place,
                  std::uint64_t ticket) {
  static thread_local ServedBy slot;
  slot.node = std::move(node);
  slot.pending = std::move(pending);
  slot.in_place = in_place;
  slot.ticket = ticket;
  tls_served_by = &slot;
}

ServedBy TakeServedBy() {
  if (tls_served_by == nullptr) return {};
  ServedBy out{std::move(tls_served_by->node), std::move(tls_served_by->pending), tls_served_by->in_place,
               tls_served_by->ticket};
  tls_served_by = nullptr;
  return out;
}

std::string DescribeWaits() {
  WaitRelation& r = WaitRelation::Get();
  std::lock_guard lk(r.mu);
  // A node with a firm edge is parked inside the call it serves, so that
  // call's id is stable while the edge exists, and the target of a firm
  // edge is kept alive by its waiter. The target of a provisional edge that
  // waits on nothing may be gone, and is not looked at.
  auto serving = [](const WaitNode* node) { return WaitRelation::Serving(node); };
  auto awaited = [](const Edge& e) {
    if (e.call == nullptr) return e.to->Describe();
    return fmt::format("call {} on {}", zarvo::base::Quote(*e.call), e.to->Describe());
  };
  std::string text;
  std::unordered_map<const WaitNode*, const Edge*> firm_out;
  std::unordered_set<const WaitNode*> firm_in;
  for (const WaitRelation::Slot& slot : r.slots) {
    if (!slot.live) continue;
    const Edge& e = slot.edge;
    if (e.kind == EdgeKind::kFirm) {
      text += fmt::format("{} waits on {}\n", serving(e.from), awaited(e));
      firm_out.emplace(e.from, &e);
      firm_in.insert(e.to);
    } else {
      const bool alive = r.out.contains(e.to);
      text +=
          fmt::format("{} may wait on {}\n", serving(e.from), alive ? e.to->Describe() : "work that is not blocked");
    }
  }
  for (const WaitNode* node : r.admitting) text += fmt::format("{} is held in admission\n", node->Describe());
  // The chains: which call waits on which, from the outermost waiter.
  for (const auto& [start, first] : firm_out) {
    if (firm_in.contains(start)) continue;
    std::string chain = serving(start);
    std::unordered_set<const WaitNode*> seen{start};
    for (const Edge* e = first; e != nullptr;) {
      chain += " waits on " + awaited(*e);
      if (!seen.insert(e->to).second) break;
      auto next = firm_out.find(e->to);
      e = next == firm_out.end() ? nullptr : next->second;
    }
    text += fmt::format("blocked calls: {}\n", chain);
  }
  return text;
}

std::string CycleRefusal(std::string_view call_id, std::string_view target) {
  return fmt::format("wendrel.cell: call {} refused: {} is waiting on its caller", zarvo::base::Quote(call_id), target);
}

}  // namespace wendrel::concurrency
