// The operator slot and the time-limiting adapter every caller goes through.
#include "pkg/actor/browserinstance/operator/operator.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/logging/std_logger.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::browserinstance {
namespace {

namespace wc = wendrel::concurrency;
using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

// What one wrapped call leaves for its waiter. The task and the waiter own
// it jointly, so an abandoned task writes into memory that is still alive.
template <class T>
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;             // guarded by mu
  std::optional<Result<T>> out;  // guarded by mu
};

// Runs `fn` on a task of its own and waits up to the limit on `clock`.
// `empty` is the value a caller gets when the call timed out.
template <class T, class Fn>
Result<T> Guarded(wc::Clock& clock, std::string_view op, const std::string& id, Fn fn) {
  auto state = std::make_shared<Outcome<T>>();
  wc::Go([state, fn = std::move(fn)]() mutable {
    std::optional<Result<T>> result;
    try {
      result.emplace(fn());
    } catch (...) {
      // The panic value is deliberately left out of the text.
      result.emplace(std::unexpected(Error(std::string(kErrOperatorPanic))));
    }
    std::lock_guard<std::mutex> lk(state->mu);
    state->out = std::move(result);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(state->mu);
  if (wc::detail::WaitFor(lk, state->cv, state, kOperatorTimeout, clock, [&] { return state->done; })) {
    return std::move(*state->out);
  }
  logging::StandardLogger().Print(fmt::format("level=ERROR msg=\"{}\" op={} id={:?} timeout={}s", kLogOperatorTimeout,
                                              op, id, kOperatorTimeout.count()));
  return std::unexpected(wc::kDeadlineExceeded);
}

// Status-returning operations travel as Result<bool> through Guarded.
template <class Fn>
Status GuardedStatus(wc::Clock& clock, std::string_view op, const std::string& id, Fn fn) {
  auto r = Guarded<bool>(clock, op, id, [fn = std::move(fn)]() mutable -> Result<bool> {
    Status s = fn();
    if (!s) return std::unexpected(s.error());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The adapter: each operation runs the inner one under Guarded.
class TimeoutOperator final : public WindowOperator {
 public:
  TimeoutOperator(std::shared_ptr<WindowOperator> inner, wc::Clock& clock) : inner_(std::move(inner)), clock_(clock) {}

  Status Close(const std::string& id) override {
    return GuardedStatus(clock_, "close", id, [in = inner_, id] { return in->Close(id); });
  }
  Status Create(const std::string& id, const domain::BrowserInstanceConfig& cfg) override {
    return GuardedStatus(clock_, "create", id, [in = inner_, id, cfg] { return in->Create(id, cfg); });
  }
  Status DeleteProfile(const std::string& id) override {
    return GuardedStatus(clock_, "delete_profile", id, [in = inner_, id] { return in->DeleteProfile(id); });
  }
  Result<CookieMap> ExportCookies(const std::string& id) override {
    return Guarded<CookieMap>(clock_, "export_cookies", id, [in = inner_, id] { return in->ExportCookies(id); });
  }
  Result<std::int64_t> ImportCookies(const std::string& id, const CookieMap& cookies) override {
    return Guarded<std::int64_t>(clock_, "import_cookies", id,
                                 [in = inner_, id, cookies] { return in->ImportCookies(id, cookies); });
  }
  Status Navigate(const std::string& id, const std::string& url) override {
    return GuardedStatus(clock_, "navigate", id, [in = inner_, id, url] { return in->Navigate(id, url); });
  }
  Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id) override {
    return Guarded<std::optional<domain::BrowserPageObservation>>(clock_, "observe", id,
                                                                  [in = inner_, id] { return in->Observe(id); });
  }
  Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id,
                                                                const ObserveOptions& options) override {
    return Guarded<std::optional<domain::BrowserPageObservation>>(
        clock_, "observe", id, [in = inner_, id, options] { return in->Observe(id, options); });
  }
  Status RegisterExternal(const std::string& id, std::shared_ptr<ExternalWindow> window) override {
    return GuardedStatus(clock_, "register_external", id,
                         [in = inner_, id, window] { return in->RegisterExternal(id, window); });
  }
  Status UpdateConfig(const std::string& id, const domain::BrowserInstanceConfig& cfg) override {
    return GuardedStatus(clock_, "update_config", id, [in = inner_, id, cfg] { return in->UpdateConfig(id, cfg); });
  }
  Result<std::optional<domain::BrowserUseResp>> Use(const std::string& id, const domain::BrowserUseReq& req) override {
    return Guarded<std::optional<domain::BrowserUseResp>>(clock_, "use", id,
                                                          [in = inner_, id, req] { return in->Use(id, req); });
  }

 private:
  const std::shared_ptr<WindowOperator> inner_;
  wc::Clock& clock_;
};

// The slot. The lock is held only while the pointer is read or written,
// never during an operation.
std::shared_mutex slot_mu;
std::shared_ptr<WindowOperator> slot;  // guarded by slot_mu

}  // namespace

void SetWindowOperator(std::shared_ptr<WindowOperator> op) { SetWindowOperator(std::move(op), wc::RealClock()); }

void SetWindowOperator(std::shared_ptr<WindowOperator> op, wc::Clock& clock) {
  std::shared_ptr<WindowOperator> wrapped;
  if (op) wrapped = std::make_shared<TimeoutOperator>(std::move(op), clock);
  std::unique_lock<std::shared_mutex> lk(slot_mu);
  slot.swap(wrapped);
  // The previous adapter (in `wrapped`) is released after the lock.
}

std::shared_ptr<WindowOperator> GetWindowOperator() {
  std::shared_lock<std::shared_mutex> lk(slot_mu);
  return slot;
}

std::string EffectiveProxyMode(const domain::BrowserInstanceConfig& cfg) {
  if (cfg.ProxyMode == "none") return "none";
  return cfg.Proxy.empty() ? "system" : "custom";
}

bool ProxyChanged(const domain::BrowserInstanceConfig& prev, const domain::BrowserInstanceConfig& next) {
  const std::string a = EffectiveProxyMode(prev);
  const std::string b = EffectiveProxyMode(next);
  if (a != b) return true;
  return a == "custom" && prev.Proxy != next.Proxy;
}

}  // namespace quillnest::browserinstance
