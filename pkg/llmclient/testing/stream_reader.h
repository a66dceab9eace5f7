// What the protocol clients' tests do with a stream: read an open one to its
// close while checking the rules every stream keeps, write its events
// compactly for comparison, and drive a decoder with a body cut in pieces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/llmclient/internal/sse_stream.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient::testing {

// Reads the stream until its queue closes (waiting up to 20 s per event),
// then closes it. Fails the calling test when the queue did not close, when
// an "error" event is not the last one, or when Close fails.
std::vector<Event> Collect(Stream& s);

// One line per event: its kind, then ":" and each of text, tool use id, tool
// name, input delta, input and stop reason that is not empty, then a space.
std::string Describe(const std::vector<Event>& events);

// Feeds the body `pieces` to a decoder through the shared line reader, one
// read per piece as a reader task gets them, then ends the decoder the way
// the body ends: with `read_error` when given, else cleanly.
void Feed(internal::SseDecoder& decoder, const std::vector<std::string>& pieces, std::size_t max_line,
          std::optional<zarvo::base::Error> read_error = std::nullopt);

}  // namespace quillnest::llmclient::testing
