// Log helpers of the model clients (see log.h for where lines go).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llmclient/log.h"

namespace quillnest::llmclient::internal {

bool LogEnabled();
void Log(std::string_view level, std::string_view message, const std::vector<LogField>& fields);
inline void LogDebug(std::string_view m, const std::vector<LogField>& f) { Log("debug", m, f); }
inline void LogInfo(std::string_view m, const std::vector<LogField>& f) { Log("info", m, f); }
inline void LogWarn(std::string_view m, const std::vector<LogField>& f) { Log("warn", m, f); }
inline void LogError(std::string_view m, const std::vector<LogField>& f) { Log("error", m, f); }

// Logs a rejected call at error level: its status, its body trimmed and cut
// to its first 512 bytes (marked "...(truncated)"), and the size of the
// request body sent.
void LogRejectedCall(std::string_view message, int status, std::string_view body, std::size_t payload_size);

// A duration the way people read it in logs: "500ms", "1s", "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillnest::llmclient::internal
