// Reading streams and driving decoders in the protocol clients' tests.
#include "pkg/llmclient/testing/stream_reader.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/llmclient/event_queue.h"

namespace quillnest::llmclient::testing {

// Drains a stream into a list of events, prints events as short text, and runs a decoder on
// prepared input without a network. Collect checks the stream's closing rules on the way, so each
// test that uses it checks them too. Describe turns the list into one string to compare.
std::vector<Event> Collect(Stream& s) {
  std::vector<Event> out;
  while (auto ev = s.Events().PopFor(std::chrono::seconds(20))) out.push_back(std::move(*ev));
  EXPECT_TRUE(s.Events().Closed()) << "stream did not end";
  // Written as i + 1 < size because size - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_NE(out[i].kind, kind::kError) << "\"error\" is not last";
  EXPECT_TRUE(s.Close());
  return out;
}

std::string Describe(const std::vector<Event>& events) {
  std::string s;
  for (const auto& e : events) {
    s += e.kind;
    for (const std::string* v : {&e.text, &e.tool_use_id, &e.tool_name, &e.input_delta, &e.input, &e.stop_reason}) {
      if (!v->empty()) s += ":" + *v;
    }
    s += " ";
  }
  return s;
}

void Feed(internal::SseDecoder& decoder, const std::vector<std::string>& pieces, std::size_t max_line,
          std::optional<zarvo::base::Error> read_error) {
  std::size_t next = 0;
  const auto end = internal::ReadLines(
      [&](std::string& buf) -> Status {
        if (next < pieces.size()) {
          buf += pieces[next++];
          return {};
        }
        // Once the pieces run out, each further read reports the end; kEOF stands for a body that
        // ended normally. The outcome of ReadLines then goes to Ended.
        return std::unexpected(read_error ? *read_error : zarvo::base::kEOF);
      },
      max_line, [&](std::string_view line) { return decoder.Line(line); });
  decoder.Ended(end);
}

}  // namespace quillnest::llmclient::testing
