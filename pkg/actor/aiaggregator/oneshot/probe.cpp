// Token probes: one request to one unit of the pool, asking for a single
// output token, to learn how many prompt tokens the provider itself counts.
// No failover, no retry and no usage record; stream failures count against
// the unit's health as a dispatch's do. The stream is opened and read by
// callback, so a probe waiting on its provider holds no thread.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/wrap.h"
#include "pkg/actor/aiaggregator/oneshot/oneshot_wing.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::aiaggregator {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace lk = llmclient::kind;

namespace {

constexpr std::chrono::seconds kProbeTimeout{30};

}  // namespace

namespace {

using ProbeDone = std::function<void(Result<domain::ProbeTokensResp>)>;

// One probe's stream, read by callback on a lane of its own as its events
// come, so a stalled provider holds no task. Holds itself while the stream
// is open; the stream ends, at the latest with the probe's time limit, and
// its end finishes the probe.
class ProbeRun : public std::enable_shared_from_this<ProbeRun> {
 public:
  ProbeRun(std::shared_ptr<Core> pool, CallableUnit unit, std::function<void()> end_ctx, std::function<void()> release,
           ProbeDone done)
      : pool_(std::move(pool)),
        unit_(std::move(unit)),
        end_ctx_(std::move(end_ctx)),
        release_(std::move(release)),
        done_(std::move(done)) {}

  ~ProbeRun() { Close(); }

  // The client is kept until its open has answered.
  void Open(llmclient::ClientPtr client, const wc::ContextPtr& ctx, llmclient::Request request) {
    llmclient::Client& opener = *client;
    opener.StreamAsync(
        ctx, std::move(request),
        [run = shared_from_this(), client = std::move(client)](Result<llmclient::StreamPtr> stream) {
          (void)run->lane_.Post([run, stream = std::move(stream)]() mutable { run->Opened(std::move(stream)); });
        });
  }

 private:
  // On the lane.
  void Opened(Result<llmclient::StreamPtr> stream) {
    if (!stream) {
      pool_->ApplySideRequestFailure(&unit_, &stream.error());
      return Finish(zb::Fail(WrapCause(fmt::format("{}: stream open", kCallProbeTokens), stream.error())));
    }
    stream_ = std::move(*stream);
    self_ = shared_from_this();
    std::weak_ptr<ProbeRun> weak = self_;
    stream_->Events().SetOnReady([weak] {
      if (auto run = weak.lock()) run->Wake();
    });
  }

  // Coalesced: one drain job at a time, and one more when events came while
  // it ran.
  void Wake() {
    if (wake_pending_.exchange(true)) return;
    (void)lane_.Post([weak = weak_from_this()] {
      if (auto run = weak.lock()) run->Drain();
    });
  }

  // On the lane: the first usage answers; an error, or the end without
  // one, fails.
  void Drain() {
    wake_pending_.store(false);
    if (!stream_) return;
    llmclient::EventQueue& events = stream_->Events();
    while (std::optional<llmclient::Event> ev = events.TryPop()) {
      if (ev->kind == lk::kError) {
        const Error err = ev->err ? *ev->err : llmclient::ErrStreamClosedUnexpectedly;
        pool_->ApplySideRequestFailure(&unit_, &err);
        return Finish(zb::Fail(WrapCause(fmt::format("{}: stream", kCallProbeTokens), err)));
      }
      if (ev->kind != lk::kUsage || !ev->usage) continue;
      llmclient::RecordSuccess(unit_.ProviderName, unit_.Model);
      domain::ProbeTokensResp out;
      out.Usage.InputTokens = ev->usage->input_tokens;
      out.Usage.OutputTokens = ev->usage->output_tokens;
      out.Usage.TotalTokens = ev->usage->total_tokens;
      out.Usage.CacheCreationInputTokens = ev->usage->cache_creation_input_tokens;
      out.Usage.CacheReadInputTokens = ev->usage->cache_read_input_tokens;
      return Finish(std::move(out));
    }
    if (!events.Drained()) return;
    pool_->ReportProviderSuccess(unit_.ProviderName);
    Finish(zb::Fail(zb::Error(fmt::format("{}: no usage event received", kCallProbeTokens))));
  }

  // What the probe holds, given back; safe more than once.
  void Close() {
    if (stream_) {
      stream_->Events().SetOnReady(nullptr);
      (void)stream_->Close();
    }
    stream_.reset();
    if (release_) std::exchange(release_, nullptr)();
    if (end_ctx_) std::exchange(end_ctx_, nullptr)();
  }

  void Finish(Result<domain::ProbeTokensResp> out) {
    Close();
    // The probe's hold on itself goes last, after it is done with itself.
    const std::shared_ptr<ProbeRun> keep = std::move(self_);
    if (ProbeDone done = std::exchange(done_, nullptr)) done(std::move(out));
  }

  const std::shared_ptr<Core> pool_;
  const CallableUnit unit_;
  std::function<void()> end_ctx_;
  std::function<void()> release_;  // the provider gate's slot
  ProbeDone done_;
  llmclient::StreamPtr stream_;
  wc::SerialExecutor lane_;
  std::atomic<bool> wake_pending_{false};
  std::shared_ptr<ProbeRun> self_;  // set while the stream is read
};

}  // namespace

void OneShotWing::ProbeTokensAsync(const wc::ContextPtr& call, const domain::SendSessionMessageReq& req,
                                   std::function<void(Result<domain::ProbeTokensResp>)> done) {
  core_.EnsureConfigLoaded();
  Result<CallableUnit> unit = core_.SelectUnit(SelectionFor(req));
  if (!unit) return done(zb::Fail(WrapCause(fmt::format("{}: strategy select", kCallProbeTokens), unit.error())));
  Result<std::string> token = core_.ResolveUnitToken(*unit);
  if (!token) return done(zb::Fail(WrapCause(kCallProbeTokens, token.error())));
  Result<llmclient::ClientPtr> client =
      llmclient::NewClient(&core_.Session().Protocols(), unit->Protocol, unit->Endpoint, *token, unit->Proxy, 0);
  if (!client) return done(zb::Fail(WrapCause(kCallProbeTokens, client.error())));
  llmclient::Request request = core_.BuildLLMRequest(*unit, req);
  request.max_tokens = 1;
  request.thinking_budget = 0;
  request.reasoning_effort.clear();

  // Bounded by its own time limit and ended as well when the caller gives
  // up on the call.
  auto [ctx, cancel] = wc::WithTimeout(call ? call : core_.Lifecycle(), kProbeTimeout, core_.Clock());
  Result<llmclient::ProviderGate::Release> release = llmclient::DefaultProviderGate().Acquire(ctx, unit->ProviderName);
  if (!release) {
    cancel();
    return done(zb::Fail(WrapCause(fmt::format("{}: provider gate", kCallProbeTokens), release.error())));
  }
  auto run = std::make_shared<ProbeRun>(core_.shared_from_this(), *unit, std::move(cancel), std::move(*release),
                                        std::move(done));
  run->Open(std::move(*client), ctx, std::move(request));
}

Result<domain::ProbeTokensResp> OneShotWing::HandleProbeTokens(const wc::ContextPtr& call,
                                                               const domain::SendSessionMessageReq& req) {
  struct Outcome {
    std::mutex mu;
    std::optional<Result<domain::ProbeTokensResp>> value;  // guarded by mu
    wc::Signal done;
  };
  auto out = std::make_shared<Outcome>();
  ProbeTokensAsync(call, req, [out](Result<domain::ProbeTokensResp> r) {
    {
      std::lock_guard lk(out->mu);
      out->value = std::move(r);
    }
    out->done.Notify();
  });
  out->done.Wait();
  std::lock_guard lk(out->mu);
  return std::move(*out->value);
}

}  // namespace quillnest::aiaggregator
