// What the gateway's tests share: an AppHost that records what the gateway
// asks of the container, callee actors with one callable of each visibility
// and mode, and an in-memory frame connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/gateway/server.h"
#include "wendrel/schema/manifest.h"

namespace wendrel::gateway::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

using app::testing::Journal;
using app::testing::kSafety;
using app::testing::MustRegister;
using app::testing::Scripted;
using app::testing::ScriptedActor;

// Who called, as a handler saw it.
struct Caller {
  std::string Caller;
  std::string Role;
  std::string Subject;
};
ZARVO_RECORD(Caller, "gwtest", ZARVO_FIELD(Caller, "Caller", R"(json:"caller")"),
             ZARVO_FIELD(Role, "Role", R"(json:"role")"), ZARVO_FIELD(Subject, "Subject", R"(json:"subject")"));

// Forwards to the container and records the gate actors asked for.
class RecordingHost final : public AppHost {
 public:
  explicit RecordingHost(std::shared_ptr<AppHost> inner) : inner_(std::move(inner)) {}

  void FailSpawns(bool fail) { fail_spawns_ = fail; }
  void SetManifest(std::optional<schema::WendrelManifest> manifest) {
    std::lock_guard lk(mu_);
    manifest_ = std::move(manifest);
  }
  void FailManifest() {
    std::lock_guard lk(mu_);
    fail_manifest_ = true;
  }
  std::vector<std::string> Spawned() const {
    std::lock_guard lk(mu_);
    return spawned_;
  }
  int Destroyed() const { return destroyed_.load(); }
  std::vector<std::string> ManifestRoles() const {
    std::lock_guard lk(mu_);
    return manifest_roles_;
  }

  zb::Status DestroyGatewaySession(const actor::RefPtr& session) override {
    ++destroyed_;
    return inner_->DestroyGatewaySession(session);
  }
  // The manifest set with SetManifest, an error after FailManifest, else the
  // container's.
  zb::Result<schema::WendrelManifest> ExportWendrelManifest(std::string_view role) override {
    {
      std::lock_guard lk(mu_);
      manifest_roles_.emplace_back(role);
      if (fail_manifest_) return zb::Fail("no manifest");
      if (manifest_) return *manifest_;
    }
    return inner_->ExportWendrelManifest(role);
  }
  std::vector<actor::FailedActor> FailedActors() const override { return inner_->FailedActors(); }
  actor::HandlerTablePtr HandlerTableFor(const actor::RefPtr& ref) const override {
    return inner_->HandlerTableFor(ref);
  }
  concurrency::Signal StartDoneFor(const actor::RefPtr& ref) const override { return inner_->StartDoneFor(ref); }
  actor::CallPtr InvokeAsCaller(const actor::RefPtr& caller, const actor::RefPtr& target, std::string_view call_id,
                                const zs::Any& payload, const std::vector<message::Headers>& headers) override {
    return inner_->InvokeAsCaller(caller, target, call_id, payload, headers);
  }
  actor::RefPtr LookupService(std::string_view name) override { return inner_->LookupService(name); }
  std::string ManifestJSON() const override { return R"({"schemas":[]})"; }
  std::string Namespace() const override { return inner_->Namespace(); }
  std::shared_ptr<service::PolicyStore> PolicyStore() const override { return inner_->PolicyStore(); }
  std::shared_ptr<schema::Set> Schemas() const override { return inner_->Schemas(); }
  actor::RefPtr Self() const override { return inner_->Self(); }
  zb::Result<actor::RefPtr> SpawnGatewaySession(std::string_view name) override {
    {
      std::lock_guard lk(mu_);
      spawned_.emplace_back(name);
    }
    if (fail_spawns_) return zb::Fail("spawn refused");
    return inner_->SpawnGatewaySession(name);
  }
  void SpawnGatewaySessionAsync(std::string_view name, std::function<void(zb::Result<actor::RefPtr>)> ready) override {
    {
      std::lock_guard lk(mu_);
      spawned_.emplace_back(name);
    }
    if (fail_spawns_) return ready(zb::Fail("spawn refused"));
    inner_->SpawnGatewaySessionAsync(name, std::move(ready));
  }
  std::shared_ptr<tree::Tree> Tree() const override { return inner_->Tree(); }

 private:
  const std::shared_ptr<AppHost> inner_;
  std::atomic<bool> fail_spawns_{false};
  std::atomic<int> destroyed_{0};
  mutable std::mutex mu_;  // guards spawned_, manifest_, fail_manifest_, manifest_roles_
  std::vector<std::string> spawned_;
  std::optional<schema::WendrelManifest> manifest_;
  bool fail_manifest_ = false;
  std::vector<std::string> manifest_roles_;
};

// A callee with, under the prefix "t.":
//   who       public, unary: who called (Caller)
//   diag      diagnostic; admin: admin; internal: internal (each answers "ok")
//   echo      public, unary: the text it was given
//   change    public, unary, effect "mutating": "ok"
//   bare      public, unary, registered without an effect: "ok"
//   count     public, streaming: 1, 2, 3
//   quiet     public, streaming: ends without a value
//   hang      public, streaming: sends nothing until the call is cancelled
//   tick      public, streaming: one chunk per "t.tick_push" call until cancelled
// `global` (when not empty) is the actor's service name; `scoped` (when not
// empty) is published to the actor's descendants.
inline actor::Props Callee(std::string global = {}, std::string scoped = {}) {
  return Scripted("callee", std::make_shared<Journal>(), [global, scoped](ScriptedActor& a) {
    a.on_start = [global, scoped](const actor::ContextPtr& ctx) {
      const actor::RegisterOptions pub{actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none")};
      auto ok = [](actor::PureContextPtr) -> zb::Result<std::string> { return std::string("ok"); };
      MustRegister(
          ctx, "t.who",
          [](actor::PureContextPtr c) -> zb::Result<Caller> {
            actor::RefPtr caller = c->Caller();
            return Caller{caller ? caller->ID().String() : "", c->Identity().Role.Text(), c->Identity().Subject};
          },
          pub);
      MustRegister(ctx, "t.change", ok,
                   {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("mutating")});
      MustRegister(ctx, "t.bare", ok, {actor::WithVisibility(actor::kVisibilityPublic)});
      MustRegister(ctx, "t.diag", ok, {actor::WithVisibility(actor::kVisibilityDiagnostic)});
      MustRegister(ctx, "t.admin", ok, {actor::WithVisibility(actor::kVisibilityAdmin)});
      MustRegister(ctx, "t.internal", ok, {actor::WithVisibility(actor::kVisibilityInternal)});
      MustRegister(
          ctx, "t.echo", [](actor::PureContextPtr, std::string text) -> zb::Result<std::string> { return text; }, pub);
      MustRegister(
          ctx, "t.count",
          [](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
            for (int i = 1; i <= 3; ++i) {
              if (zb::Status st = out->Send(i); !st) return st;
            }
            return {};
          },
          {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none"), actor::Streaming<int>()});
      MustRegister(
          ctx, "t.quiet", [](actor::PureContextPtr, actor::EmitterPtr) -> zb::Status { return {}; },
          {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none"), actor::Streaming<int>()});
      MustRegister(
          ctx, "t.hang",
          [](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
            out->Done().Wait();
            return {};
          },
          {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none"), actor::Streaming<int>()});
      if (!global.empty()) {
        if (zb::Status st = ctx->RegisterDomain(global).Expose(); !st) return st;
      }
      if (!scoped.empty()) {
        if (zb::Status st = ctx->RegisterDomain(scoped).ExposeChildren(); !st) return st;
      }
      return zb::Status();
    };
  });
}

// A callee whose start passes `hold` before it registers, under the prefix
// "t.", "echo" (public, unary) and "count" (public, streaming: 1, 2, 3).
inline actor::Props LateCallee(std::shared_ptr<concurrency::testing::Gate> hold) {
  return Scripted("late", std::make_shared<Journal>(), [hold](ScriptedActor& a) {
    a.on_start = [hold](const actor::ContextPtr& ctx) {
      hold->Pass();
      MustRegister(ctx, "t.echo",
                   [](actor::PureContextPtr, std::string text) -> zb::Result<std::string> { return text; },
                   {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none")});
      MustRegister(
          ctx, "t.count",
          [](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
            for (int i = 1; i <= 3; ++i) {
              if (zb::Status st = out->Send(i); !st) return st;
            }
            return {};
          },
          {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none"), actor::Streaming<int>()});
      return zb::Status();
    };
  });
}

// A frame connection in memory: the test pushes client frames and reads
// what the session sent. Close (by either side) ends Recv with kEOF once the
// pushed frames are read.
class MemConn final : public FrameConn {
 public:
  zb::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ++closes_;
    }
    cv_.notify_all();
    return {};
  }
  zb::Result<WireFrame> Recv() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !in_.empty() || closed_ || recv_error_; });
    if (!in_.empty()) {
      WireFrame f = std::move(in_.front());
      in_.pop_front();
      return f;
    }
    if (recv_error_) return zb::Fail(*recv_error_);
    return zb::Fail(zb::kEOF);
  }
  zb::Status Send(const WireFrame& frame) override {
    {
      std::lock_guard lk(mu_);
      if (fail_sends_) return zb::Fail("send failed");
      out_.push_back(frame);
    }
    cv_.notify_all();
    return {};
  }

  bool TextMode() const override { return text_mode_.load(); }

  // Client side.
  void SetTextMode(bool text) { text_mode_ = text; }
  void Push(WireFrame frame) {
    {
      std::lock_guard lk(mu_);
      in_.push_back(std::move(frame));
    }
    cv_.notify_all();
  }
  // The next Recv (once pushed frames are read) fails with `err`.
  void FailRecv(zb::Error err) {
    {
      std::lock_guard lk(mu_);
      recv_error_ = std::move(err);
    }
    cv_.notify_all();
  }
  void FailSends() {
    std::lock_guard lk(mu_);
    fail_sends_ = true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Frames sent so far.
  std::vector<WireFrame> Sent() const {
    std::lock_guard lk(mu_);
    return {out_.begin(), out_.end()};
  }
  // Waits until at least `n` frames were sent; all of them (fewer on time-out).
  std::vector<WireFrame> AwaitSent(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kSafety, [&] { return out_.size() >= n; });
    return {out_.begin(), out_.end()};
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<WireFrame> in_;
  std::deque<WireFrame> out_;
  std::optional<zb::Error> recv_error_;
  bool closed_ = false;
  bool fail_sends_ = false;
  int closes_ = 0;
  std::atomic<bool> text_mode_{false};
};

}  // namespace wendrel::gateway::testing
