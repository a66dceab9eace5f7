// The protocol registry and the client stack: a caller names a protocol, an
// endpoint, a key, an optional proxy and a concurrency limit and gets one
// Client that retries failed stream opens and, with a limit, holds a slot per
// open stream. Also the process-wide per-provider concurrency gate through
// which the aggregator holds one slot per running model call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llmclient/types.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::llmclient {

using Factory = std::function<ClientPtr(std::string_view base_url, std::string_view api_key)>;
// Extra top-level body members for a model, or nothing.
using ExtraBodyPolicy = std::function<std::optional<JSONMembers>(std::string_view model)>;

struct Descriptor {
  std::string protocol;
  Factory factory;
  ExtraBodyPolicy extra_body;
};

// Filled once while its owner starts, read-only afterwards.
class Registry {
 public:
  Status Register(Descriptor d);
  // Register, raising a failure as a program fault.
  void MustRegister(Descriptor d);
  const Descriptor* Get(std::string_view protocol) const;
  bool Supported(std::string_view protocol) const;
  // Ascending byte order.
  std::vector<std::string> Protocols() const;
  std::optional<JSONMembers> ExtraBody(std::string_view protocol, std::string_view model) const;

 private:
  std::map<std::string, Descriptor, std::less<>> descriptors_;
};

// Registry operations that treat an absent registry as empty.
Status Register(Registry* r, Descriptor d);
Result<ClientPtr> NewClient(const Registry* r, std::string_view protocol, std::string_view base_url,
                            std::string_view api_key, std::string_view proxy_url, std::int32_t max_concurrency);

// Retries a failed stream open while IsRetryableError says so: attempt 0 at
// once, then after base*2^(n-1) capped at max_delay. Waits on `clock`.
class RetryClient final : public Client {
 public:
  RetryClient(ClientPtr inner, int max_retries, std::chrono::nanoseconds base_delay, std::chrono::nanoseconds max_delay,
              wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
  Result<StreamPtr> Stream(const ContextPtr& ctx, Request request) override;
  // The same retries by callback; the waits between them hold no task.
  // Every try opens from the one shared request.
  void StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) override;
  void StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) override;
  const ClientPtr& Inner() const { return inner_; }

 private:
  ClientPtr inner_;
  int max_retries_;
  std::chrono::nanoseconds base_delay_;
  std::chrono::nanoseconds max_delay_;
  wendrel::concurrency::Clock& clock_;
};
ClientPtr NewRetryClient(ClientPtr inner, int retries, std::chrono::nanoseconds base_delay,
                         std::chrono::nanoseconds max_delay);

// Holds one slot of the endpoint's and token's semaphore from the opening of
// a stream until the consumer's first Close.
class ConcurrencyClient final : public Client {
 public:
  ConcurrencyClient(ClientPtr inner, std::string endpoint, std::string auth_token);
  Result<StreamPtr> Stream(const ContextPtr& ctx, Request request) override;
  void StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) override;

 private:
  ClientPtr inner_;
  std::string endpoint_;
  std::string auth_token_;
};
ClientPtr NewConcurrencyClient(ClientPtr inner, std::string endpoint, std::string auth_token);
// Sets the slot limit of an endpoint and token; below 1 does nothing.
void RegisterConcurrency(std::string_view endpoint, std::string_view auth_token, int max);

// Whether a failed stream open is worth another attempt.
bool IsRetryableError(const Error* err);

struct ProviderUsage {
  std::int64_t inflight = 0;
  int max = 0;
};

// Per-provider concurrency limits. The lock guards only the map; waits for a
// slot happen outside it and the in-flight counts are atomic.
class ProviderGate {
 public:
  using Release = std::function<void()>;
  // A maximum of 0 or less removes the gate; the same maximum keeps the
  // running entry; another replaces it.
  void Register(std::string_view key, int max);
  // A release function to call exactly once, or the context's error.
  Result<Release> Acquire(const ContextPtr& ctx, std::string_view key);
  std::map<std::string, ProviderUsage> Snapshot() const;

  struct Entry;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> gates_;  // guarded by mu_
};
ProviderGate& DefaultProviderGate();

}  // namespace quillnest::llmclient
