// Where the model clients' log lines go: a process-wide sink that the program
// points at its logger (structured: a short lowercase message plus key/value
// fields). Without a sink the lines are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnest::llmclient {

using LogField = std::pair<std::string, std::string>;
// level is "debug", "info", "warn" or "error". Called from any task.
using LogSink = std::function<void(std::string_view level, std::string_view message, const std::vector<LogField>&)>;

// Replaces the sink; an empty one drops every line.
void SetLogSink(LogSink sink);

}  // namespace quillnest::llmclient
