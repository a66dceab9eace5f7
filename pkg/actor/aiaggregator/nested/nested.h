// Nested pools: finding the actor of a child pool (with a short-lived cache
// of the manager's answer), and the stream through which a pool reads the
// child's own dispatch, held back until the child has announced its unit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/plan_node.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aiaggregator {

// How long the manager's answer about a child pool holds: a pool found, and
// a pool not found.
inline constexpr std::chrono::seconds kChildRefFresh{30};
inline constexpr std::chrono::seconds kChildRefMissingFresh{3};
// How long a child pool may take to announce its unit.
inline constexpr std::chrono::seconds kChildFirstChunkWait{90};

// The child pool actors looked up last. An entry without a reference says
// the pool was not found. mu_ guards only the map; no lookup holds it.
class ChildRefCache {
 public:
  // The fresh entry for `id` (a reference or null), or none when the
  // manager must be asked; a stale entry is removed.
  std::optional<wendrel::actor::RefPtr> Lookup(const std::string& id, zarvo::base::Time now);
  void Store(const std::string& id, wendrel::actor::RefPtr ref, zarvo::base::Time at);

 private:
  struct Entry {
    wendrel::actor::RefPtr ref;
    zarvo::base::Time at;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// A chunk value from another actor as an AggregatorChunk: the record, raw
// JSON bytes (none: an empty chunk), or any other value through its JSON
// form.
zarvo::base::Result<domain::AggregatorChunk> DecodeAggregatorChunk(const zarvo::schema::Any& v);

// What a receive task hands to the reader of a child's stream: each result
// of the plan node in order, then the end. Waits end with a context.
class ReceiveQueue : public std::enable_shared_from_this<ReceiveQueue> {
 public:
  void Push(zarvo::base::Result<zarvo::schema::Any> r);
  void Close();
  // The next result; none when the queue closed and is drained, or when
  // `ctx` ended first.
  std::optional<zarvo::base::Result<zarvo::schema::Any>> Pop(const wendrel::concurrency::ContextPtr& ctx);
  bool Closed();
  // Returns once Close was called, dropping what was never read.
  void AwaitClose();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<zarvo::base::Result<zarvo::schema::Any>> items_;  // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
};

// The child pool's dispatch as one pool reads it: first the chunks that
// came before and with "resolved_unit" (that chunk first), then the live
// ones. Owned by the one task that opened it; Release ends the child's call,
// waits for the receive task to end and frees its plan node, once, so no
// receive task outlives the pool actor that opened the stream.
class NestedStream {
 public:
  NestedStream(wendrel::actor::NodePtr node, wendrel::concurrency::ContextPtr ctx,
               wendrel::concurrency::CancelFunc cancel, std::weak_ptr<wendrel::actor::Context> actor_ctx);
  ~NestedStream();

  // The next chunk, or kEOF at the end of the child's stream, after
  // Release, or once the stream's context ended.
  zarvo::base::Result<domain::AggregatorChunk> Read();
  void Release();

  // Starts the task that receives the child's answers; once, after the
  // node started and before AwaitOpen.
  void StartReceiving();
  // Waits up to kChildFirstChunkWait for the child's "resolved_unit",
  // keeping it and the chunks before it for Read; errors begin with
  // `head`. A child that stays silent for the whole wait is marked
  // unavailable in the shared pool health. The caller releases the stream
  // when this fails.
  zarvo::base::Status AwaitOpen(const std::string& head, const std::string& child, wendrel::concurrency::Clock& clock);

 private:
  const wendrel::actor::NodePtr node_;
  const wendrel::concurrency::ContextPtr ctx_;
  const wendrel::concurrency::CancelFunc cancel_;
  const std::weak_ptr<wendrel::actor::Context> actor_ctx_;
  const std::shared_ptr<ReceiveQueue> recv_ = std::make_shared<ReceiveQueue>();
  std::deque<domain::AggregatorChunk> buffered_;
  bool receiving_ = false;  // a receive task fills recv_; set by StartReceiving before any Release
  std::atomic<bool> done_{false};
};
using NestedStreamPtr = std::unique_ptr<NestedStream>;

}  // namespace quillnest::aiaggregator
