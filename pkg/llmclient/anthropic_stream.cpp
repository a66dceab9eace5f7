// The Messages API's stream decoding: each data line's event record becomes
// text, reasoning, tool-call, usage, stop and done events, in order.
#include <fmt/format.h>

#include <boost/json/value.hpp>

#include <map>

#include "pkg/llmclient/anthropic.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/anthropic_stream.h"
#include "pkg/llmclient/internal/json_out.h"
#include "pkg/llmclient/internal/json_read.h"
#include "pkg/llmclient/schema.h"
#include "pkg/llmclient/telemetry.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient::internal {
namespace {

using zarvo::base::Error;

// Turns the lines of a Messages API stream into the shared events and hands them to a sink. Line
// takes one line at a time and passes each data payload to HandleData, which reads the record
// completely and then emits events by its type. Tool blocks are kept by index from their start to
// their stop, while their input arrives in pieces, and usage counts are kept for the whole stream.
// An error returned by HandleData becomes an error event, and Line then returns false, as it does
// after the done event. State spans lines, so each stream needs its own decoder, fed in order.
Event AnthropicEvent(std::string_view k) {
  Event e;
  e.kind = std::string(k);
  return e;
}

// The usage counters an event reports. Each one is only what the event
// carries: a later event that omits a counter leaves the earlier count.
struct AnthropicUsageReport {
  std::optional<std::int64_t> input, output, cache_creation, cache_read;
};

// A counter the object lacks stays unset instead of becoming zero, which lets SendUsage tell "not
// reported" from "reported as 0".
AnthropicUsageReport ReadAnthropicUsage(MemberReader& rd, const boost::json::object& u) {
  AnthropicUsageReport out;
  auto one = [&](std::string_view key, std::optional<std::int64_t>& dst) {
    if (rd.Has(u, key)) dst = rd.Int(u, key);
  };
  one("input_tokens", out.input);
  one("output_tokens", out.output);
  one("cache_creation_input_tokens", out.cache_creation);
  one("cache_read_input_tokens", out.cache_read);
  return out;
}

class AnthropicDecoder final : public SseDecoder {
 public:
  AnthropicDecoder(EventSink sink, TelemetryState& telemetry) : sink_(std::move(sink)), telemetry_(telemetry) {}

  // Returns whether to go on reading. A blank line ends one server-sent event, so the name is
  // forgotten there and cannot label the next one. Lines with other fields, and comment lines, are
  // skipped.
  bool Line(std::string_view line) override {
    if (line.empty()) {
      event_name_.clear();
      return true;
    }
    if (line.starts_with("event:")) {
      event_name_ = std::string(zarvo::base::TrimSpace(line.substr(6)));
      return true;
    }
    if (!line.starts_with("data:")) return true;
    const std::string_view payload = zarvo::base::TrimSpace(line.substr(5));
    if (payload == "[DONE]") {
      sink_(AnthropicEvent(kind::kDone));
      return false;
    }
    bool final_payload = false;
    if (auto err = HandleData(payload, final_payload)) {
      SendError(*err);
      return false;
    }
    return !final_payload;
  }

  // Reports a stream that broke off or reached its end too early. With any other ending, nothing
  // is sent.
  void Ended(const LinesEnd& end) override {
    if (end.how == LinesEnd::How::kError) SendError(*end.err);
    if (end.how == LinesEnd::How::kEOF) SendError(ErrStreamClosedUnexpectedly);
  }

 private:
  struct BlockState {
    std::string type;
    std::string tool_use_id;
    std::string tool_name;
    std::string input;
  };

  void SendError(const Error& err) {
    Event e = AnthropicEvent(kind::kError);
    e.err = err;
    sink_(std::move(e));
  }

  // New counts replace the old ones and are not added. With input 10, cache read 5 and output 1
  // the total is 16; a later report of only output 20 makes it 35.
  void SendUsage(const AnthropicUsageReport& r) {
    if (r.input) usage_.input_tokens = *r.input;
    if (r.output) usage_.output_tokens = *r.output;
    if (r.cache_creation) usage_.cache_creation_input_tokens = *r.cache_creation;
    if (r.cache_read) usage_.cache_read_input_tokens = *r.cache_read;
    usage_.total_tokens = usage_.input_tokens + usage_.output_tokens + usage_.cache_creation_input_tokens +
                          usage_.cache_read_input_tokens;
    telemetry_.SetUsage(&usage_);
    Event e = AnthropicEvent(kind::kUsage);
    // The event gets a copy of its own, so later reports do not alter events already sent.
    e.usage = std::make_shared<const Usage>(usage_);
    sink_(std::move(e));
  }

  static Error DecodeError(std::string_view cause_text) {
    const Error cause{std::string(cause_text)};
    return Error::Wrap(fmt::format(fmt::runtime(msg::kAnthropicDecodeEvent), cause.Text()), cause);
  }

  std::optional<Error> HandleData(std::string_view payload, bool& final_payload);

  EventSink sink_;
  TelemetryState& telemetry_;
  std::string event_name_;
  std::map<std::int64_t, BlockState> blocks_;
  Usage usage_;  // the counts so far; each usage report updates what it carries
};

// Returns an error to end the stream with, or nothing when the record was handled or ignored.
// `final_payload` is set only by message_stop.
std::optional<Error> AnthropicDecoder::HandleData(std::string_view payload, bool& final_payload) {
  boost::json::value v;
  if (!Parse(payload, v)) return DecodeError(payload.empty() ? "empty payload" : "invalid JSON");
  // A null payload counts as an empty record, so its type comes from the preceding event line.
  if (v.is_null()) v = boost::json::object();
  if (!v.is_object()) return DecodeError("payload is not a JSON object");
  const auto& ev = v.get_object();
  // Read the whole record before acting on any of it, so a malformed event
  // has no partial effect.
  MemberReader rd;
  std::string type = rd.Text(ev, "type");
  const std::int64_t index = rd.Int(ev, "index");
  const auto* block = rd.Object(ev, "content_block");
  const auto* delta = rd.Object(ev, "delta");
  const auto* usage = rd.Object(ev, "usage");
  const auto* message = rd.Object(ev, "message");
  const auto* error = rd.Object(ev, "error");
  std::string block_type, block_id, block_name, delta_type, delta_text, delta_thinking, partial_json, stop_reason,
      signature, error_message;
  if (block != nullptr) {
    block_type = rd.Text(*block, "type");
    block_id = rd.Text(*block, "id");
    block_name = rd.Text(*block, "name");
  }
  if (delta != nullptr) {
    delta_type = rd.Text(*delta, "type");
    delta_text = rd.Text(*delta, "text");
    delta_thinking = rd.Text(*delta, "thinking");
    partial_json = rd.Text(*delta, "partial_json");
    stop_reason = rd.Text(*delta, "stop_reason");
    signature = rd.Text(*delta, "signature");
  }
  std::optional<AnthropicUsageReport> usage_report, start_usage;
  if (usage != nullptr) usage_report = ReadAnthropicUsage(rd, *usage);
  if (message != nullptr) {
    if (const auto* mu = rd.Object(*message, "usage")) start_usage = ReadAnthropicUsage(rd, *mu);
  }
  if (error != nullptr) error_message = rd.Text(*error, "message");
  // Checks all the reads above at once, so it has to stay behind the last read and ahead of the
  // first event.
  if (rd.Bad()) return DecodeError(*rd.Bad());
  // The type in the payload wins; the name from the event line serves only when the payload has
  // none.
  if (type.empty()) type = event_name_;

  if (type == "message_start") {
    if (start_usage) SendUsage(*start_usage);
  } else if (type == "content_block_start") {
    if (block == nullptr) return std::nullopt;
    BlockState& st = blocks_[index];
    // Starts afresh, so an index used a second time does not inherit the input of the earlier
    // block.
    st = BlockState{block_type, {}, {}, {}};
    if (block_type == "tool_use") {
      if (block_name.empty()) return Error(fmt::format(fmt::runtime(msg::kAnthropicToolCallNoName), block_id));
      st.tool_use_id = block_id;
      st.tool_name = block_name;
      telemetry_.SetFirstToken();
      Event e = AnthropicEvent(kind::kToolUseStart);
      e.tool_use_id = block_id;
      e.tool_name = block_name;
      sink_(std::move(e));
    }
  } else if (type == "content_block_delta") {
    if (delta_type == "text_delta") {
      telemetry_.SetFirstToken();
      Event e = AnthropicEvent(kind::kTextDelta);
      e.text = std::move(delta_text);
      sink_(std::move(e));
    } else if (delta_type == "thinking_delta") {
      telemetry_.SetFirstToken();
      Event e = AnthropicEvent(kind::kReasoningDelta);
      e.text = std::move(delta_thinking);
      sink_(std::move(e));
    } else if (delta_type == "signature_delta") {
      // Carried so the caller can send the reasoning back verified.
      Event e = AnthropicEvent(kind::kReasoningDelta);
      // Sent as a reasoning event with no text. It carries nothing to show, so unlike the text and
      // thinking branches this one does not mark the first token.
      e.signature = std::move(signature);
      sink_(std::move(e));
    } else if (delta_type == "input_json_delta") {
      auto it = blocks_.find(index);
      // A piece for a block that was never started, or is already stopped, has no call to belong
      // to and is ignored.
      if (it == blocks_.end()) return std::nullopt;
      // Must come before the move into the event below, which gives `partial_json` away. The
      // pieces {"q": and 1} add up to {"q":1}.
      it->second.input += partial_json;
      Event e = AnthropicEvent(kind::kToolUseInputDelta);
      e.tool_use_id = it->second.tool_use_id;
      e.input_delta = std::move(partial_json);
      sink_(std::move(e));
    }
  } else if (type == "content_block_stop") {
    auto it = blocks_.find(index);
    if (it == blocks_.end()) return std::nullopt;
    // Moved out first because erasing destroys the entry. Erasing it keeps message_stop from
    // completing the same call again.
    BlockState st = std::move(it->second);
    blocks_.erase(it);
    if (st.type == "tool_use") {
      Event e = AnthropicEvent(kind::kToolUseComplete);
      e.tool_use_id = std::move(st.tool_use_id);
      e.tool_name = std::move(st.tool_name);
      // A call without arguments may send no input at all; an empty object keeps the input valid
      // JSON.
      e.input = st.input.empty() ? std::string("{}") : std::move(st.input);
      sink_(std::move(e));
    }
  } else if (type == "message_delta") {
    // Usage goes out ahead of the stop reason when one record carries both.
    if (usage_report) SendUsage(*usage_report);
    if (!stop_reason.empty()) {
      const std::string normalised = NormalizeStopReason(stop_reason);
      telemetry_.SetStopReason(normalised);
      Event e = AnthropicEvent(kind::kStop);
      e.stop_reason = normalised;
      sink_(std::move(e));
    }
  } else if (type == "message_stop") {
    // A tool block the service never closed is still a call the model made:
    // it is completed with what arrived, so that the answer is not taken
    // for a final one.
    for (auto& [block_index, st] : blocks_) {
      // The map is walked by ascending index, so the calls are completed in the order of their
      // blocks, and all before the done event.
      if (st.type != "tool_use") continue;
      Event e = AnthropicEvent(kind::kToolUseComplete);
      e.tool_use_id = std::move(st.tool_use_id);
      e.tool_name = std::move(st.tool_name);
      e.input = st.input.empty() ? std::string("{}") : std::move(st.input);
      sink_(std::move(e));
    }
    blocks_.clear();
    sink_(AnthropicEvent(kind::kDone));
    final_payload = true;
  } else if (type == "error") {
    if (error == nullptr) return Error(std::string(msg::kAnthropicErrorNoPayload));
    // Line sends this as the error event and stops reading.
    return Error(fmt::format(fmt::runtime(msg::kAnthropicErrorEvent), error_message));
  }
  // Types not named above, such as the service's ping, end here without an event.
  return std::nullopt;
}

}  // namespace

// The decoder keeps a reference to `telemetry`, which therefore has to outlive it; the sink is
// owned by the decoder.
std::unique_ptr<SseDecoder> NewAnthropicDecoder(EventSink sink, TelemetryState& telemetry) {
  return std::make_unique<AnthropicDecoder>(std::move(sink), telemetry);
}

}  // namespace quillnest::llmclient::internal
