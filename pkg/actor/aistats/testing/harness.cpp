// The statistics actor in a container for tests, and the watched store.
#include "pkg/actor/aistats/testing/harness.h"

#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;

WatchedStore::WatchedStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}

// Tests a name against the refused prefix: with "records/" set, "records/2024-03/a" fails and a
// checkpoint's name passes. It takes mu_ itself, so callers must not hold the lock.
Status WatchedStore::Refused(std::string_view name) const {
  std::lock_guard lk(mu_);
  if (refuse_ && name.starts_with(*refuse_)) return zb::Fail(fmt::format("disk full: {}", name));
  return {};
}

Status WatchedStore::Delete(std::string_view name) {
  {
    // The lock covers the prefix check and is released before the inner store is called, so slow
    // storage does not block Refuse or Deleted.
    std::lock_guard lk(mu_);
    if (refuse_deletes_ && name.starts_with(*refuse_deletes_)) return zb::Fail(fmt::format("read-only: {}", name));
  }
  Status st = inner_->Delete(name);
  // A name is noted after the inner store reports success, so refused and failed deletions stay
  // out of Deleted.
  if (st) {
    std::lock_guard lk(mu_);
    deleted_.emplace_back(name);
  }
  return st;
}

Status WatchedStore::Load(std::string_view name, zarvo::transport::ValueRef target) {
  return inner_->Load(name, target);
}

Status WatchedStore::Save(std::string_view name, zarvo::transport::ConstValueRef value) {
  if (Status st = Refused(name); !st) return st;
  return inner_->Save(name, value);
}

Status WatchedStore::SaveAll(const std::vector<persist::Doc>& docs) {
  // The whole batch is checked before anything is written. If the third document is refused, the
  // first two are not saved either.
  for (const persist::Doc& d : docs) {
    if (Status st = Refused(d.Name); !st) return st;
  }
  return persist::SaveAll(*inner_, docs);
}

Result<std::vector<std::string>> WatchedStore::List(std::string_view prefix) {
  // The cast result is used unchecked, so the wrapped store has to offer listing.
  return persist::As<persist::Lister>(inner_)->List(prefix);
}

Status WatchedStore::Close() {
  // Closing is optional for a store; one that has nothing to close counts as closed.
  if (auto* c = persist::As<persist::Closer>(inner_)) return c->Close();
  return {};
}

void WatchedStore::Refuse(std::optional<std::string> prefix) {
  std::lock_guard lk(mu_);
  refuse_ = std::move(prefix);
}

void WatchedStore::RefuseDeletes(std::optional<std::string> prefix) {
  std::lock_guard lk(mu_);
  refuse_deletes_ = std::move(prefix);
}

// Returns a copy, so a test can read it while the actor goes on deleting.
std::vector<std::string> WatchedStore::Deleted() const {
  std::lock_guard lk(mu_);
  return deleted_;
}

// Loads the document as raw JSON, so its type does not matter. A load that fails counts as absent.
bool WatchedStore::Has(std::string_view name) {
  zs::RawJSON raw;
  return static_cast<bool>(inner_->Load(name, raw));
}

namespace {

// Prefix scanning sits in a type of its own because callers find it by casting the store. Both
// scans use the inner cast unchecked, so this type may wrap only a store that scans; Watch sees to
// that.
class WatchedScanningStore final : public WatchedStore, public persist::PrefixScanner {
 public:
  using WatchedStore::WatchedStore;
  Result<std::vector<persist::KV>> ScanPrefix(std::string_view prefix) override {
    return persist::As<persist::PrefixScanner>(inner_)->ScanPrefix(prefix);
  }
  Result<std::vector<persist::KV>> ScanPrefixReverse(std::string_view prefix, int limit) override {
    return persist::As<persist::PrefixScanner>(inner_)->ScanPrefixReverse(prefix, limit);
  }
};

}  // namespace

// Picks the wrapper that offers the same abilities as the store, so the actor takes the same path
// through it as it would without it.
std::shared_ptr<WatchedStore> Watch(std::shared_ptr<persist::Persist> inner) {
  if (persist::As<persist::PrefixScanner>(inner) != nullptr) return std::make_shared<WatchedScanningStore>(inner);
  return std::make_shared<WatchedStore>(std::move(inner));
}

// What the container's callbacks and the harness both reach. The callbacks hold the pointers
// themselves, so the slot and the log stay alive for as long as a callback does.
struct Harness::Shared {
  std::shared_ptr<std::shared_ptr<Actor>> made = std::make_shared<std::shared_ptr<Actor>>();
  std::shared_ptr<wt::Journal> logged = std::make_shared<wt::Journal>();
};

namespace {
constexpr std::string_view kStatsID = "0123456789abcdef0123456789abcdef";
}  // namespace

Harness::Harness(HarnessSetup setup) : shared_(std::make_shared<Shared>()) {
  Options o;
  o.opened = std::move(setup.store);
  o.root = std::move(setup.root);
  // The lambda captures copies, since the container may run it after the constructor's locals are
  // gone.
  auto root = wendrel::app::WithRootActor([o, made = shared_->made] {
    auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
    r->on_init = [o, made](const wa::ContextPtr& ctx) -> zb::Status {
      // The factory stores the actor it makes in the shared slot, which is how actor() reaches the
      // real object behind the reference. If the factory runs again, the slot holds the newer
      // actor.
      wa::Props props([o, made] {
        auto a = std::make_shared<Actor>(o);
        *made = a;
        return a;
      });
      // The root's start fails if the spawn does, so the error surfaces when the container boots.
      if (auto spawned = ctx->Spawn(props.WithID(*wendrel::id::Parse(kStatsID)), "aistats"); !spawned) {
        return zb::Fail(spawned.error());
      }
      return {};
    };
    return r;
  });
  auto hook = wendrel::app::WithLogHook([logged = shared_->logged](std::string_view level, std::string_view message,
                                                                   std::string_view, const wa::LogFields&) {
    // The starting line is left out, so Logged shows just what happened after it.
    if (message.starts_with("aistats") && message != msg::kLogStarting) {
      logged->Add(fmt::format("{} {}", level, message));
    }
  });
  std::vector<wendrel::app::Option> options{root, hook};
  // Without a clock the option is not added and the container keeps its own.
  if (setup.clock) options.push_back(wendrel::app::WithClock(setup.clock));
  booted_ = std::make_unique<wt::Booted>(std::move(options));
  stats_ = booted_->app->LookupService(kServiceName);
  EXPECT_TRUE(stats_ != nullptr);
}

// Defined here because Booted is an incomplete type in the header, and unique_ptr needs the full
// type to delete it.
Harness::~Harness() = default;

std::string Harness::Call(std::string_view call_id, const zs::Any& payload, std::string_view role) {
  std::vector<wendrel::message::Headers> headers;
  // An empty role sends no header at all, which is not the same as sending an empty role.
  if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
  zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, stats_, call_id, payload, headers)
                              ->Final(wendrel::concurrency::Background());
  // A call that ends without a value reports end of stream, which is success here.
  if (v || v.error().Is(zb::kEOF)) return "ok";
  return wt::WithoutHandlerErrorPrefix(v.error().Text());
}

std::string Harness::Record(const domain::AIStatsRecord& record) {
  return Call(kCallRecord, domain::AIStatsRecordReq{record});
}

Result<AIStatsRollupResp> Harness::Rollup(const AIStatsRollupReq& req, std::string_view role) {
  std::vector<wendrel::message::Headers> headers;
  if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
  zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, stats_, kCallRollup, zs::Any(req), headers)
                              ->Final(wendrel::concurrency::Background());
  if (!v) return zb::Fail(wt::WithoutHandlerErrorPrefix(v.error().Text()));
  // Read through its JSON form, as the page reads it.
  const zs::Bytes* b = v->Get<zs::Bytes>();
  // The answer may arrive as bytes that are already JSON or as a typed value, which is marshalled
  // first.
  const std::string json = b ? b->str() : *zarvo::transport::MarshalJSON(*v);
  AIStatsRollupResp out;
  if (Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

// Valid once the actor has been spawned; before that the slot is empty.
Actor& Harness::actor() { return **shared_->made; }

std::vector<std::string> Harness::Logged() const { return shared_->logged->Lines(); }

Status Harness::Stop() { return booted_->run->Stop(); }

}  // namespace quillnest::aistats::testing
