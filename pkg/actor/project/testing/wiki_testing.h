// Test doubles of the card calls' tests: a call context that records
// events, warnings and the calls made to services, a service that answers
// from a table (or stays silent), and a card source with fixed items.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/core/hooks.h"
#include "pkg/domain/gen/events.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

// One answer, then the end; or, for a silent service, nothing until the
// reader gives up.
class OneReplyStream final : public wendrel::invoke::Stream {
 public:
  // The reply is fixed for the stream's life, and nullopt here is what selects the silent mode.
  explicit OneReplyStream(std::optional<zs::Any> reply) : reply_(std::move(reply)) {}
  // Sets the flag under the lock before notifying, so a reader already blocked in Recv wakes up
  // and one that arrives later does not block at all. Closing twice does no harm.
  zb::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // With a reply, the first call returns it and the second gives kEOF at once. Without one, the
  // call blocks until Close and then gives kEOF, so whoever reads a silent stream needs another
  // thread, or its own time limit, to close it.
  zb::Result<zs::Any> Recv() override {
    std::unique_lock lk(mu_);
    if (reply_ && !sent_) {
      sent_ = true;
      return *reply_;
    }
    // A silent service answers nothing until the reader gives up.
    if (!reply_) cv_.wait(lk, [&] { return closed_; });
    return zb::Fail(zb::kEOF);
  }
  // Ends at once in both modes: raw readers neither see the reply nor block on a silent stream.
  zb::Result<std::string> RecvRaw() override { return zb::Fail(zb::kEOF); }

 private:
  // Guards sent_ and closed_; reply_ is set by the constructor and only read afterwards.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<zs::Any> reply_;
  bool sent_ = false;
  bool closed_ = false;
};

// Stands in for a service. A test fills replies before the calls start, since Invoke reads that
// table without taking mu_; only the recorded calls are guarded.
class FakeServiceRef final : public wa::Ref {
 public:
  // The answer of each call id; a call without one gets no answer at all.
  std::map<std::string, zs::Any, std::less<>> replies;

  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  // Notes the call first and builds the answer afterwards, so a call that stays silent is still
  // recorded. Invoke itself never waits: the silence shows only when the returned call is read.
  // The context and headers are ignored.
  zb::Result<wa::CallPtr> Invoke(const wendrel::concurrency::ContextPtr&, std::string_view call_id,
                                 const zs::Any& payload, const std::vector<wendrel::message::Headers>&) const override {
    zb::Result<std::string> json = zarvo::transport::MarshalJSON(payload);
    {
      std::lock_guard lk(mu_);
      // An entry is the call id, a space and the payload's JSON, with "?" in place of a payload
      // that does not encode.
      calls_.push_back(std::string(call_id) + " " + (json ? *json : std::string("?")));
    }
    // Left empty when the table has no such id, which makes the stream silent. A found answer is
    // copied, so repeated calls with the same id get the same answer.
    std::optional<zs::Any> reply;
    if (auto it = replies.find(call_id); it != replies.end()) reply = it->second;
    return wendrel::invoke::NewCall(std::string(wendrel::invoke::kModeUnary),
                                    std::make_shared<OneReplyStream>(std::move(reply)));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Mutable together with calls_, because the overridden Invoke is const and still has to record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// Keeps errors and warnings in the order they came, each with its level in front: a warning
// "project: timer fire failed" is kept as "warn project: timer fire failed". The log arguments are
// dropped, so a test can check the message but not its fields.
class RecordingLogger final : public wa::Logger {
 public:
  void Debug(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Error(std::string_view m, const wa::LogArgs&, std::source_location) override { Add("error " + std::string(m)); }
  void Info(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Warn(std::string_view m, const wa::LogArgs&, std::source_location) override { Add("warn " + std::string(m)); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An actor context that works without an app: events, service lookups, the logger and the clock do
// something, and the other overrides give empty answers or do nothing. mu_ guards events_ and
// services_.
class FakeCardContext final : public wa::PureContext {
 public:
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  wa::ClockPtr clock = wa::RealClock();

  // Returns the shared ref so the test can set its replies and read its calls later. A second
  // service under the same name takes the first one's place, and the first one's calls then no
  // longer appear in Calls().
  std::shared_ptr<FakeServiceRef> AddService(std::string name) {
    auto ref = std::make_shared<FakeServiceRef>();
    std::lock_guard lk(mu_);
    services_[std::move(name)] = ref;
    return ref;
  }
  std::vector<std::string> EventIDs() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Forgets the events only; service calls and log lines stay.
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // The calls of every service, in service-name order.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Within one service the calls keep their order, but the order between services is lost. Each
    // service's own lock is taken while mu_ is held.
    for (auto& [n, s] : services_) {
      for (std::string& c : s->Calls()) out.push_back(std::move(c));
    }
    return out;
  }

  // Notes the card id of each "card_changed" and accepts other kinds without a trace. A payload
  // that does not hold the typed event is noted as "?", so it still shows up in a comparison.
  zb::Status EmitEvent(std::string_view kind, const zs::Any& payload) override {
    if (kind != "card_changed") return {};
    const auto* e = payload.Get<domain::WikiCardChangedEvent>();
    std::lock_guard lk(mu_);
    events_.push_back(e ? e->ID : std::string("?"));
    return {};
  }
  zb::Status After(wendrel::concurrency::Duration, std::string_view, const zs::Any&) override { return {}; }
  std::string CallID() override { return {}; }
  wa::RefPtr Caller() override { return nullptr; }
  std::vector<wa::RefPtr> Children() override { return {}; }
  wa::ClockPtr Clock() override { return clock; }
  wa::CodecPtr Codec() override { return nullptr; }
  zb::Status Destroy(const wa::RefPtr&) override { return {}; }
  wendrel::concurrency::Signal Done() override { return {}; }
  int EventSubscriberCount(std::string_view) override { return 0; }
  bool HasEventSubscribers(std::string_view) override { return false; }
  wendrel::id::Identity Identity() override { return {}; }
  wendrel::concurrency::ContextPtr Lifecycle() override { return wendrel::concurrency::Background(); }
  wa::LoggerPtr Logger() override { return logger; }
  wa::RefPtr LookupID(const wendrel::id::ActorID&) override { return nullptr; }
  // Null for a name that was not added, which is how a test reaches the "scheduler service not
  // found" errors of the timer calls.
  wa::RefPtr LookupService(std::string_view name) override {
    std::lock_guard lk(mu_);
    auto it = services_.find(std::string(name));
    return it == services_.end() ? nullptr : it->second;
  }
  std::string Namespace() override { return {}; }
  wendrel::id::ActorID NewID() override { return {}; }
  wa::RefPtr Parent() override { return nullptr; }
  wa::PlannerPtr Planner() override { return nullptr; }
  wa::RegistryPtr Resources() override { return nullptr; }
  wa::RefPtr Root() override { return nullptr; }
  wa::ReaderPtr Schemas() override { return nullptr; }
  wa::RefPtr Self() override { return nullptr; }
  zb::Result<wa::RefPtr> Spawn(const wa::Props&, std::string_view) override { return zb::Fail(zb::Error("no")); }
  zb::Status Stop(const wa::RefPtr&) override { return {}; }
  void Unwatch(const wa::RefPtr&) override {}
  zb::Status Watch(const wa::RefPtr&, std::vector<wa::WatchKind>) override { return {}; }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, std::shared_ptr<FakeServiceRef>> services_;
};

}  // namespace quillnest::project::testing

namespace quillnest::project {

// A source answering fixed items (and failing its listing when asked to).
class FixedCardSource final : public ExternalCardProvider {
 public:
  using Items = std::vector<domain::DadaVaveListItem>;
  // The fail flag touches List alone; Get, Save and Delete succeed either way.
  FixedCardSource(std::string prefix, Items items, bool fail = false)
      : prefix_(std::move(prefix)), items_(std::move(items)), fail_(fail) {}
  std::string_view Prefix() const override { return prefix_; }
  zarvo::base::Result<Items> List(const wendrel::actor::PureContextPtr&) override {
    // Counted before the failure check, so failed listings count too. The counter is atomic, so
    // listings may come from several threads.
    lists_.fetch_add(1);
    if (fail_) return zarvo::base::Fail(zarvo::base::Error("source down"));
    return items_;
  }
  // How many times List was asked.
  int Lists() const { return lists_.load(); }
  // Answers for whatever id is asked, listed or not, with bare frontmatter: "plugin:a" gives
  // "---\nid: plugin:a\n---\n".
  zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr&, std::string_view id) override {
    return "---\nid: " + std::string(id) + "\n---\n";
  }
  // Accepts the text and drops it; a later Get does not show it.
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr&, std::string_view, std::string_view) override {
    return {};
  }
  zarvo::base::Status Delete(const wendrel::actor::PureContextPtr&, std::string_view) override { return {}; }

 private:
  std::string prefix_;
  Items items_;
  bool fail_;
  std::atomic<int> lists_{0};
};

}  // namespace quillnest::project
