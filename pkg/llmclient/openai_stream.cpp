// The chat-completions stream decoding: server-sent events whose data lines
// carry JSON chunks become text, reasoning, tool-call, usage, stop and done
// events, in the order the data arrived.
#include <boost/json/value.hpp>

#include <map>

#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/json_out.h"
#include "pkg/llmclient/internal/log.h"
#include "pkg/llmclient/internal/openai_stream.h"
#include "pkg/llmclient/internal/sse_stream.h"
#include "pkg/llmclient/schema.h"
#include "pkg/llmclient/telemetry.h"
#include "pkg/llmclient/think_divert.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient::internal {
namespace {

using zarvo::base::Error;

// The longest line of the body that is accepted.
constexpr std::size_t kMaxLine = 1 << 20;
// How long the end of a stream waits for room to deliver held-back think
// text; a consumer that has stopped reading must not hold the reader.
constexpr std::chrono::seconds kFlushWait{1};

// The chunk's members are read with the decoder's type rules: a member of the
// wrong JSON type fails the chunk, null counts as absent.
struct ChunkReader {
  std::optional<std::string> bad;  // the first type error

  const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  std::string Text(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Mismatch(key, "string");
      return {};
    }
    return std::string(v->get_string());
  }
  std::int64_t Int(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    Mismatch(key, "int");
    return 0;
  }
  const boost::json::object* Object(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Mismatch(key, "object");
      return nullptr;
    }
    return &v->get_object();
  }
  const boost::json::array* Array(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Mismatch(key, "array");
      return nullptr;
    }
    return &v->get_array();
  }
  void Mismatch(std::string_view key, std::string_view want) {
    if (!bad) bad = fmt::format("json: cannot unmarshal into field {} of type {}", key, want);
  }
};

std::optional<Usage> ConvOpenAIUsage(ChunkReader& rd, const boost::json::object& u) {
  Usage out;
  const std::int64_t prompt = rd.Int(u, "prompt_tokens");
  out.input_tokens = prompt;
  out.output_tokens = rd.Int(u, "completion_tokens");
  out.total_tokens = rd.Int(u, "total_tokens");
  if (const auto* p = rd.Object(u, "prompt_tokens_details")) {
    out.cache_read_input_tokens = rd.Int(*p, "cached_tokens");
    out.cache_creation_input_tokens = rd.Int(*p, "cache_write_tokens");
  }
  if (const auto* c = rd.Object(u, "completion_tokens_details")) out.reasoning_tokens = rd.Int(*c, "reasoning_tokens");
  if (out.cache_read_input_tokens > 0 || out.cache_creation_input_tokens > 0) {
    out.input_tokens =
        std::max<std::int64_t>(0, prompt - out.cache_read_input_tokens - out.cache_creation_input_tokens);
  }
  if (out.total_tokens == 0) {
    out.total_tokens =
        out.input_tokens + out.output_tokens + out.cache_read_input_tokens + out.cache_creation_input_tokens;
  }
  return out;
}

Event MakeEvent(std::string_view kind) {
  Event e;
  e.kind = std::string(kind);
  return e;
}

// The decoding state of one stream; used by the reader task only.
class OpenAIDecoder final : public SseDecoder {
 public:
  OpenAIDecoder(EventSink sink, TelemetryState& telemetry, std::string model, bool divert)
      : sink_(std::move(sink)), telemetry_(telemetry), model_(std::move(model)), divert_think_(divert) {}

  // False once the reader must end (an error was sent or "[DONE]" seen).
  bool Line(std::string_view line) override;
  void Ended(const LinesEnd& end) override;

 private:
  std::optional<Error> HandleChunk(std::string_view payload);
  void EmitTextDelta(std::string_view content);
  std::optional<Error> CompleteCalls();
  void Send(Event e) { sink_(std::move(e)); }
  // The reader ends after an error; the event goes out in Ended, after any
  // held-back think text, so that "error" stays the last event.
  void SendError(const Error& err) {
    if (!error_) error_ = err;
  }

  const EventSink sink_;
  TelemetryState& telemetry_;
  const std::string model_;
  const bool divert_think_;
  std::map<std::int64_t, std::string> tool_call_ids_;
  std::map<std::int64_t, std::string> tool_names_;
  std::map<std::int64_t, std::string> tool_arg_buf_;
  // Indexes seen in tool-call deltas, with the first id each carried.
  std::map<std::int64_t, std::string> seen_calls_;
  bool finished_ = false;
  std::string cut_reason_;  // the finish reason that came while calls were open
  LeadingThinkDivert think_;
  std::optional<Error> error_;  // the error that ends the stream, sent last
};

void OpenAIDecoder::Ended(const LinesEnd& end) {
  if (end.how == LinesEnd::How::kError) SendError(*end.err);
  if (end.how == LinesEnd::How::kEOF && !finished_) SendError(ErrStreamClosedUnexpectedly);
  if (divert_think_) {
    // Held-back think text waits a bounded time for room, so a consumer
    // that is merely slow still gets it and one that has gone cannot hold
    // the reader.
    auto rest = think_.Flush();
    if (!rest.text.empty()) {
      Event e = MakeEvent(kind::kTextDelta);
      e.text = std::move(rest.text);
      sink_.Within(std::move(e), kFlushWait);
    }
    if (!rest.reasoning.empty()) {
      Event e = MakeEvent(kind::kReasoningDelta);
      e.text = std::move(rest.reasoning);
      sink_.Within(std::move(e), kFlushWait);
    }
  }
  if (error_) {
    Event e = MakeEvent(kind::kError);
    e.err = *error_;
    Send(std::move(e));
  }
}

bool OpenAIDecoder::Line(std::string_view line) {
  if (line.empty() || !line.starts_with("data:")) return true;
  const std::string_view payload = zarvo::base::TrimSpace(line.substr(5));
  if (LogEnabled() &&
      (payload.find("tool_calls") != std::string_view::npos || payload.find("function") != std::string_view::npos)) {
    LogDebug("openai: raw SSE chunk", {{"model", model_}, {"data", std::string(payload)}});
  }
  if (payload == "[DONE]") {
    // Calls cut off by another finish reason ("length") are never run on
    // arguments that may be cut too: the stream fails and says why.
    if (!finished_ && !seen_calls_.empty()) {
      SendError(Error(fmt::format(fmt::runtime(msg::kOpenAIToolCallsIncomplete), seen_calls_.size(),
                                  zarvo::base::Quote(cut_reason_))));
      return false;
    }
    Send(MakeEvent(kind::kDone));
    return false;
  }
  if (auto err = HandleChunk(payload)) {
    SendError(*err);
    return false;
  }
  return true;
}

std::optional<Error> OpenAIDecoder::HandleChunk(std::string_view payload) {
  boost::json::value v;
  if (!Parse(payload, v)) {
    return Error::Wrap(fmt::format(fmt::runtime(msg::kOpenAIDecodeChunk), "invalid JSON in chunk"),
                       Error("invalid JSON in chunk"));
  }
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) {
    const Error cause("json: cannot unmarshal non-object into chunk");
    return Error::Wrap(fmt::format(fmt::runtime(msg::kOpenAIDecodeChunk), cause.Text()), cause);
  }
  const auto& chunk = v.get_object();
  ChunkReader rd;
  // Validate the whole chunk before acting on any of it, as a decoder would.
  const std::string id = rd.Text(chunk, "id");
  const boost::json::object* usage = rd.Object(chunk, "usage");
  std::optional<Usage> converted;
  if (usage != nullptr) converted = ConvOpenAIUsage(rd, *usage);
  struct Choice {
    std::string content, reasoning_content, reasoning;
    std::optional<std::string> finish;
    struct Call {
      std::int64_t index;
      std::string id, name, arguments;
    };
    std::vector<Call> calls;
    bool has_calls = false;
  };
  std::vector<Choice> choices;
  if (const auto* arr = rd.Array(chunk, "choices")) {
    for (const auto& cv : *arr) {
      if (cv.is_null()) {
        choices.emplace_back();
        continue;
      }
      if (!cv.is_object()) {
        rd.Mismatch("choices", "object");
        break;
      }
      Choice c;
      const auto& co = cv.get_object();
      if (const auto* d = rd.Object(co, "delta")) {
        c.content = rd.Text(*d, "content");
        c.reasoning_content = rd.Text(*d, "reasoning_content");
        c.reasoning = rd.Text(*d, "reasoning");
        if (const auto* calls = rd.Array(*d, "tool_calls")) {
          c.has_calls = !calls->empty();
          for (const auto& tv : *calls) {
            if (!tv.is_object()) {
              if (!tv.is_null()) rd.Mismatch("tool_calls", "object");
              continue;
            }
            const auto& to = tv.get_object();
            Choice::Call call{rd.Int(to, "index"), rd.Text(to, "id"), {}, {}};
            (void)rd.Text(to, "type");
            if (const auto* f = rd.Object(to, "function")) {
              call.name = rd.Text(*f, "name");
              call.arguments = rd.Text(*f, "arguments");
            }
            c.calls.push_back(std::move(call));
          }
        }
      }
      if (const auto* f = rd.Member(co, "finish_reason")) {
        if (f->is_string()) {
          c.finish = std::string(f->get_string());
        } else {
          rd.Mismatch("finish_reason", "string");
        }
      }
      choices.push_back(std::move(c));
    }
  }
  if (rd.bad) {
    const Error cause(*rd.bad);
    return Error::Wrap(fmt::format(fmt::runtime(msg::kOpenAIDecodeChunk), cause.Text()), cause);
  }

  if (!id.empty()) telemetry_.SetIDs("", model_, "", "", id, "");  // provider and model as recorded at the start
  if (converted) {
    telemetry_.SetUsage(&*converted);
    Event e = MakeEvent(kind::kUsage);
    e.usage = std::make_shared<const Usage>(*converted);
    Send(std::move(e));
  }
  for (auto& c : choices) {
    const std::string& reasoning = !c.reasoning_content.empty() ? c.reasoning_content : c.reasoning;
    if (!reasoning.empty()) {
      telemetry_.SetFirstToken();
      Event e = MakeEvent(kind::kReasoningDelta);
      e.text = reasoning;
      Send(std::move(e));
    }
    if (!c.content.empty()) {
      telemetry_.SetFirstToken();
      EmitTextDelta(c.content);
    }
    if (c.has_calls && divert_think_ && think_.State() == 2) think_.Rearm();
    for (auto& call : c.calls) {
      seen_calls_.emplace(call.index, call.id);
      if (!call.id.empty() && !call.name.empty()) {
        telemetry_.SetFirstToken();
        tool_call_ids_[call.index] = call.id;
        tool_names_[call.index] = call.name;
        Event e = MakeEvent(kind::kToolUseStart);
        e.tool_use_id = call.id;
        e.tool_name = call.name;
        Send(std::move(e));
      }
      if (!call.arguments.empty()) {
        auto it = tool_call_ids_.find(call.index);
        const std::string call_id = it != tool_call_ids_.end() ? it->second : call.id;
        std::string& buf = tool_arg_buf_[call.index];
        buf += call.arguments;
        if (LogEnabled()) {
          LogDebug("openai: tool_call delta", {{"model", model_},
                                               {"index", std::to_string(call.index)},
                                               {"toolID", call_id},
                                               {"deltaLen", std::to_string(call.arguments.size())},
                                               {"cumLen", std::to_string(buf.size())}});
        }
        Event e = MakeEvent(kind::kToolUseInputDelta);
        e.tool_use_id = call_id;
        e.input_delta = std::move(call.arguments);
        Send(std::move(e));
      }
    }
    if (c.finish) {
      telemetry_.SetStopReason(NormalizeStopReason(*c.finish));
      // Some services end an answer that called tools with "stop": the
      // calls it started are completed all the same, or the consumer would
      // take a half-made call for a final answer.
      if (*c.finish == "stop" || *c.finish == "tool_calls") {
        if (auto err = CompleteCalls()) return err;
        finished_ = true;
        break;
      }
      if (!seen_calls_.empty()) cut_reason_ = *c.finish;
    }
  }
  return std::nullopt;
}

void OpenAIDecoder::EmitTextDelta(std::string_view content) {
  if (!divert_think_) {
    Event e = MakeEvent(kind::kTextDelta);
    e.text = std::string(content);
    Send(std::move(e));
    return;
  }
  auto out = think_.Feed(content);
  if (!out.text.empty()) {
    Event e = MakeEvent(kind::kTextDelta);
    e.text = std::move(out.text);
    Send(std::move(e));
  }
  if (!out.reasoning.empty()) {
    Event e = MakeEvent(kind::kReasoningDelta);
    e.text = std::move(out.reasoning);
    Send(std::move(e));
  }
}

std::optional<Error> OpenAIDecoder::CompleteCalls() {
  // A call whose name never came cannot be run; saying so beats dropping it
  // silently and letting the answer look complete.
  for (const auto& [index, id] : seen_calls_) {
    if (tool_names_.count(index) == 0) {
      return Error(fmt::format(fmt::runtime(msg::kOpenAIToolCallNoName), index, zarvo::base::Quote(id)));
    }
  }
  for (const auto& [index, id] : tool_call_ids_) {
    auto args = tool_arg_buf_.find(index);
    const std::string input = args == tool_arg_buf_.end() || args->second.empty() ? "{}" : args->second;
    if (LogEnabled()) {
      boost::json::value probe;
      const bool valid = Parse(input, probe);
      LogDebug("openai: tool_call complete",
               {{"model", model_},
                {"index", std::to_string(index)},
                {"toolID", id},
                {"argsLen", std::to_string(args == tool_arg_buf_.end() ? 0 : args->second.size())},
                {"jsonValid", valid ? "true" : "false"},
                {"args", input.size() > 500 ? input.substr(0, 500) + "..." : input}});
    }
    Event e = MakeEvent(kind::kToolUseComplete);
    e.tool_use_id = id;
    e.tool_name = tool_names_[index];
    e.input = input;
    Send(std::move(e));
  }
  if (tool_call_ids_.empty()) {
    Send(MakeEvent(kind::kDone));
  } else {
    Event e = MakeEvent(kind::kStop);
    e.stop_reason = "tool_use";
    Send(std::move(e));
  }
  return std::nullopt;
}

}  // namespace

StreamPtr StartOpenAIStream(std::shared_ptr<HttpResponse> response, std::string model, bool divert_think,
                            std::string_view client_request_id_header) {
  SseStreamOptions options;
  options.max_line = kMaxLine;
  options.model = model;
  options.client_request_id_header = std::string(client_request_id_header);
  return StartSseStream(std::move(response), std::move(options),
                        [model = std::move(model), divert_think](EventSink sink, TelemetryState& telemetry) {
                          return std::make_unique<OpenAIDecoder>(std::move(sink), telemetry, model, divert_think);
                        });
}

}  // namespace quillnest::llmclient::internal
