// Which values may pass between two actors of one process as they are.
//
// A call's request and its answers are encoded by the codec and decoded
// again on the other side. Between two actors of one process that round
// trip can be skipped, but only where skipping it changes nothing the
// receiver can see: the value must come back from the codec exactly as it
// went in, and a copy of it must share nothing with the original (the
// sender keeps no handle on what the receiver now owns).
#pragma once

#include "wendrel/actor/handler.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::handler {

// True for a record type whose values survive the codec's round trip
// unchanged and copy without sharing: every field exported, encoded (none
// skipped, none embedded) under a key of its own, of booleans, integers, text, byte strings, lists, arrays,
// maps keyed by text, owned optional values (std::optional, Box) and such
// records; no type along the way has codec hooks. Floats (a non-finite one
// does not encode), times, raw JSON, dynamic values, ordered maps and
// shared references (std::shared_ptr) answer false, as does null.
//
// The answer is kept per type and thread: codec hooks are registered before
// any value of their type travels (at start-up).
bool TravelsAsValue(const zarvo::schema::NativeType* type);

// The type of `fn`'s one request parameter when a request of that type is
// better handed to it as it is: it travels as a value (TravelsAsValue) and
// holds a byte string somewhere, whose JSON form (base64) is dear to make
// and read. A request is copied to be handed over (its caller keeps its
// own), which for a small record costs the sender about what encoding it
// does, so other requests are encoded as before. Null for a handler with
// none or several request parameters.
const zarvo::schema::NativeType* HandedRequestOf(const actor::Handler& fn);

}  // namespace wendrel::internal::handler
