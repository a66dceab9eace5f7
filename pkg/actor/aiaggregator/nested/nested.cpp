// Nested pools: the child lookup through the manager's pool list, and the
// child's dispatch run as a planned call whose results a receive task
// queues for the reading pool.
#include "pkg/actor/aiaggregator/nested/nested.h"

#include <fmt/format.h>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/reply.h"
#include "pkg/actor/aiaggregator/core/wrap.h"
#include "pkg/actor/aiaggregator/nested/nested_wing.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/llmclient/health.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Child lookup cache ----------------------------------------------------------------

std::optional<wa::RefPtr> ChildRefCache::Lookup(const std::string& id, zb::Time now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const auto fresh = it->second.ref ? std::chrono::nanoseconds(kChildRefFresh) : kChildRefMissingFresh;
  if (now.Sub(it->second.at) < fresh) return it->second.ref;
  entries_.erase(it);
  return std::nullopt;
}

void ChildRefCache::Store(const std::string& id, wa::RefPtr ref, zb::Time at) {
  std::lock_guard lk(mu_);
  entries_[id] = Entry{std::move(ref), at};
}

Result<wa::RefPtr> NestedWing::ResolveChildAggregatorRef(const std::string& id) {
  if (!core_.ActorContext()) return zb::Fail(zb::Errorf("aggregator ref {}: actor context unavailable", zb::Quote(id)));
  if (!core_.Session().Manager()) {
    return zb::Fail(zb::Errorf("aggregator ref {}: aimanager reference unavailable", zb::Quote(id)));
  }
  const zb::Time now = core_.Now();
  const Error not_found = zb::Errorf("aggregator ref {}: not found", zb::Quote(id));
  if (std::optional<wa::RefPtr> cached = child_refs_.Lookup(id, now)) {
    if (*cached) return *cached;
    return zb::Fail(not_found);
  }
  Result<zs::Any> v = core_.Session().CallManager(aimanager::kCallAggregatorList, zs::Any());
  if (!v) return zb::Fail(WrapCause(fmt::format("resolve aggregator ref {}: list", zb::Quote(id)), v.error()));
  Result<domain::AggregatorDescriptorListResp> list = DecodeValue<domain::AggregatorDescriptorListResp>(*v);
  if (!list) return zb::Fail(WrapCause(fmt::format("resolve aggregator ref {}: list", zb::Quote(id)), list.error()));
  wa::RefPtr found;
  for (const domain::AggregatorDescriptor& d : list->Items) {
    if (d.ID != id || d.ActorID.empty()) continue;
    zb::Result<wendrel::id::ActorID> actor_id = wendrel::id::Parse(d.ActorID);
    if (!actor_id) {
      return zb::Fail(
          WrapCause(fmt::format("resolve aggregator ref {}: malformed actor id", zb::Quote(id)), actor_id.error()));
    }
    if (wa::RefPtr ref = core_.ActorContext()->LookupID(*actor_id)) {
      found = std::move(ref);
      break;
    }
  }
  child_refs_.Store(id, found, now);
  if (!found) return zb::Fail(not_found);
  return found;
}

// Chunks ---------------------------------------------------------------------------------

Result<domain::AggregatorChunk> DecodeAggregatorChunk(const zs::Any& v) {
  if (const auto* c = v.Get<domain::AggregatorChunk>()) return *c;
  if (const auto* b = v.Get<zs::Bytes>()) {
    domain::AggregatorChunk out;
    if (b->str().empty()) return out;
    if (zb::Status st = zarvo::transport::UnmarshalJSON(b->str(), out); !st) {
      return zb::Fail(WrapCause("decode chunk bytes", st.error()));
    }
    return out;
  }
  return DecodeValue<domain::AggregatorChunk>(v);
}

// The receive queue ---------------------------------------------------------------------

void ReceiveQueue::Push(Result<zs::Any> r) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    items_.push_back(std::move(r));
  }
  ready_.notify_all();
}

void ReceiveQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool ReceiveQueue::Closed() {
  std::lock_guard lk(mu_);
  return closed_ && items_.empty();
}

void ReceiveQueue::AwaitClose() {
  std::unique_lock lk(mu_);
  wc::BlockingScope blocking;
  ready_.wait(lk, [&] { return closed_; });
  items_.clear();
}

std::optional<Result<zs::Any>> ReceiveQueue::Pop(const wc::ContextPtr& ctx) {
  const wc::Signal done = ctx->Done();
  const wc::Signal::CallbackId cb = done.OnNotify([self = shared_from_this()] {
    // Taking the lock orders the wake-up after the waiter's test.
    std::lock_guard lk(self->mu_);
    self->ready_.notify_all();
  });
  std::optional<Result<zs::Any>> out;
  {
    std::unique_lock lk(mu_);
    wc::BlockingScope blocking;
    ready_.wait(lk, [&] { return !items_.empty() || closed_ || done.IsSet(); });
    if (!items_.empty() && !done.IsSet()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
  }
  done.RemoveOnNotify(cb);
  return out;
}

// The nested stream ---------------------------------------------------------------------

NestedStream::NestedStream(wa::NodePtr node, wc::ContextPtr ctx, wc::CancelFunc cancel,
                           std::weak_ptr<wa::Context> actor_ctx)
    : node_(std::move(node)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), actor_ctx_(std::move(actor_ctx)) {}

NestedStream::~NestedStream() { Release(); }

Result<domain::AggregatorChunk> NestedStream::Read() {
  if (!buffered_.empty()) {
    domain::AggregatorChunk c = std::move(buffered_.front());
    buffered_.pop_front();
    return c;
  }
  std::optional<Result<zs::Any>> r = recv_->Pop(ctx_);
  if (!r || (!*r && r->error().Is(zb::kEOF))) return zb::Fail(zb::kEOF);
  if (!*r) return zb::Fail(r->error());
  return DecodeAggregatorChunk(**r);
}

void NestedStream::Release() {
  if (done_.exchange(true)) return;
  cancel_();
  (void)node_->Stop();
  // The stopped node's Recv returns, and the receive task, seeing the
  // stream's context ended, closes the queue as its last step.
  if (receiving_) recv_->AwaitClose();
  if (std::shared_ptr<wa::Context> ctx = actor_ctx_.lock(); ctx && node_->Ref()) (void)ctx->Destroy(node_->Ref());
}

Result<NestedStreamPtr> NestedWing::TryDispatchNestedAggregator(const wa::PureContextPtr& hctx,
                                                                const wc::ContextPtr& dctx, const CallableUnit& unit,
                                                                const domain::SendSessionMessageReq& req) {
  const std::string& child = unit.AggregatorID;
  if (child == core_.AggHealthKey()) {
    return zb::Fail(zb::Errorf("aiaggregator: refusing recursive dispatch to self ({})", zb::Quote(child)));
  }
  Result<wa::RefPtr> ref = ResolveChildAggregatorRef(child);
  if (!ref) return zb::Fail(ref.error());
  wa::PlannerPtr planner = hctx ? hctx->Planner() : nullptr;
  if (!planner) return zb::Fail(zb::Error("aiaggregator: planner capability unavailable"));
  const std::string head = fmt::format("nested dispatch to {}", zb::Quote(child));
  Result<wa::NodePtr> node = planner->Plan(*ref, kCallDispatch, req);
  if (!node) return zb::Fail(WrapCause(head + ": plan", node.error()));
  auto [sctx, cancel] = wc::WithCancel(dctx);
  auto stream = std::make_unique<NestedStream>(*node, sctx, cancel, core_.ActorContext());
  if (Status st = (*node)->Start(sctx); !st) {
    stream->Release();
    return zb::Fail(WrapCause(head + ": start", st.error()));
  }
  stream->StartReceiving();
  if (Status st = stream->AwaitOpen(head, child, core_.Clock()); !st) {
    stream->Release();
    return zb::Fail(st.error());
  }
  return stream;
}

void NestedStream::StartReceiving() {
  // The receive task ends with the child's stream, or when the stream's
  // context ends (Stop of the node ends its Recv). It lets go of the node
  // and the context before it closes the queue, since Release waits for
  // that close: after it the task owns nothing but its share of the queue.
  wc::Go([node = node_, q = recv_, sctx = ctx_]() mutable {
    for (;;) {
      Result<zs::Any> r = [&] {
        wc::BlockingScope blocking;
        return node->Recv();
      }();
      const bool last = !r;
      if (sctx->Done().IsSet()) break;
      q->Push(std::move(r));
      if (last) break;
    }
    node.reset();
    sctx.reset();
    q->Close();
  });
  receiving_ = true;
}

Status NestedStream::AwaitOpen(const std::string& head, const std::string& child, wc::Clock& clock) {
  auto [wait, end_wait] = wc::WithTimeout(ctx_, kChildFirstChunkWait, clock);
  const std::shared_ptr<void> release_wait(nullptr, [c = end_wait](void*) { c(); });
  for (;;) {
    std::optional<Result<zs::Any>> r = recv_->Pop(wait);
    if (!r) {
      if (recv_->Closed() && !wait->Done().IsSet())
        return zb::Fail(zb::Error(head + ": child stream closed before open"));
      const Error cause = wait->Err().value_or(wc::kCanceled);
      if (cause.Is(wc::kDeadlineExceeded) && !ctx_->Done().IsSet()) {
        llmclient::RegisterAggregatorUnavailableUntil(child, clock.Now().Add(kDisabledPoolMark));
      }
      return zb::Fail(WrapCause(head + ": child stream open wait", cause));
    }
    if (!*r) {
      if (r->error().Is(zb::kEOF)) return zb::Fail(zb::Error(head + ": child stream ended before open"));
      return zb::Fail(WrapCause(head + ": child exhausted", r->error()));
    }
    Result<domain::AggregatorChunk> chunk = DecodeAggregatorChunk(**r);
    if (!chunk) return zb::Fail(WrapCause(head + ": decode first chunk", chunk.error()));
    if (chunk->Kind == "resolved_unit") {
      buffered_.push_front(std::move(*chunk));
      return {};
    }
    buffered_.push_back(std::move(*chunk));
  }
}

}  // namespace quillnest::aiaggregator
