// What the protocol clients' wire tests do with an open stream: read it to
// its close while checking the rules every stream keeps, and write its
// events compactly for comparison.
#pragma once

#include <string>
#include <vector>

#include "pkg/llmclient/types.h"

namespace quillnest::llmclient::testing {

// Reads the stream until its queue closes (waiting up to 20 s per event),
// then closes it. Fails the calling test when the queue did not close, when
// an "error" event is not the last one, or when Close fails.
std::vector<Event> Collect(Stream& s);

// One line per event: its kind, then ":" and each of text, tool use id, tool
// name, input delta, input and stop reason that is not empty, then a space.
std::string Describe(const std::vector<Event>& events);

}  // namespace quillnest::llmclient::testing
