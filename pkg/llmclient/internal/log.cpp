// Log helpers of the model clients.
#include "pkg/llmclient/internal/log.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {
namespace {

struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<const LogSink> sink;  // guarded by mu
};
SinkSlot& Slot() {
  static zarvo::base::NoDestructor<SinkSlot> slot;
  return *slot;
}
std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard<std::mutex> lk(Slot().mu);
  return Slot().sink;
}

}  // namespace

void SetLogSink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lk(Slot().mu);
  Slot().sink = std::move(next);
}

namespace internal {

bool LogEnabled() { return CurrentSink() != nullptr; }

void Log(std::string_view level, std::string_view message, const std::vector<LogField>& fields) {
  // The sink runs without the slot's lock held.
  if (auto sink = CurrentSink()) (*sink)(level, message, fields);
}

void LogRejectedCall(std::string_view message, int status, std::string_view body, std::size_t payload_size) {
  constexpr std::size_t kShown = 512;
  std::string shown(zarvo::base::TrimSpace(body));
  if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...(truncated)";
  Log("error", message,
      {{"status", std::to_string(status)}, {"body", shown}, {"payloadSize", std::to_string(payload_size)}});
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds(0)) return "0s";
  if (d < seconds(1)) {
    if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
    return fmt::format("{}ns", d.count());
  }
  const auto m = duration_cast<minutes>(d);
  const double s = duration<double>(d - m).count();
  if (m.count() > 0) return fmt::format("{}m{}s", m.count(), s);
  return fmt::format("{}s", s);
}

}  // namespace internal
}  // namespace quillnest::llmclient
