// Test stand-ins for the guards: a context whose logger and diagnostics
// service record what they receive, and helpers to read the records.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/actor/testing/nice_context.h"

namespace quillnest::panicprobe::testing {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// What the guarded tasks left behind: printed blocks, error log lines and
// calls to the oracle (the report travels as JSON bytes), each as recorded.
struct Record {
  std::mutex mu;  // guards everything below
  std::vector<std::string> printed;
  std::vector<std::pair<std::string, wa::LogArgs>> logged;
  std::vector<std::pair<std::string, std::string>> invoked;  // call id, payload JSON
};

class RecordingLogger final : public wa::Logger {
 public:
  explicit RecordingLogger(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void Debug(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Warn(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Error(std::string_view message, const wa::LogArgs& args, std::source_location) override {
    std::lock_guard lock(r_->mu);
    r_->logged.emplace_back(std::string(message), args);
  }

 private:
  std::shared_ptr<Record> r_;
};

class RecordingRef final : public wa::Ref {
 public:
  explicit RecordingRef(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::string(kOracleService); }
  zb::Result<wa::CallPtr> Invoke(const wendrel::concurrency::ContextPtr&, std::string_view call_id,
                                 const zs::Any& payload, const std::vector<wendrel::message::Headers>&) const override {
    const zs::Bytes* json = payload.Get<zs::Bytes>();
    std::lock_guard lock(r_->mu);
    r_->invoked.emplace_back(std::string(call_id), json ? json->str() : "?");
    return wa::CallPtr();
  }

 private:
  std::shared_ptr<Record> r_;
};

// A context whose logger records and whose "oracle" may be missing, or
// whose service lookup itself fails.
class TestContext final : public wa::ForwardingContext {
 public:
  enum class Oracle { kPresent, kMissing, kLookupThrows };
  TestContext(std::shared_ptr<Record> r, bool with_oracle)
      : TestContext(std::move(r), with_oracle ? Oracle::kPresent : Oracle::kMissing) {}
  TestContext(std::shared_ptr<Record> r, Oracle oracle)
      : ForwardingContext(wa::testing::NewNiceMockContext()), r_(std::move(r)), oracle_(oracle) {}
  wa::LoggerPtr Logger() override { return std::make_shared<RecordingLogger>(r_); }
  wa::RefPtr LookupService(std::string_view name) override {
    if (oracle_ == Oracle::kLookupThrows) throw std::runtime_error("lookup broke");
    if (oracle_ == Oracle::kMissing || name != kOracleService) return nullptr;
    return std::make_shared<RecordingRef>(r_);
  }

 private:
  std::shared_ptr<Record> r_;
  Oracle oracle_;
};

inline std::string Arg(const wa::LogArgs& args, std::string_view key) {
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string* k = args[i].Get<std::string>();
    const std::string* v = args[i + 1].Get<std::string>();
    if (k && v && *k == key) return *v;
  }
  return "?";
}

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace quillnest::panicprobe::testing
