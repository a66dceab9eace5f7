// Reading the final value of a short model decision ("aiaggregator.intent").
#pragma once

#include <string>

namespace zarvo::schema {
class Any;  // zarvo/schema/native_type.h
}  // namespace zarvo::schema

namespace quillnest::agent::compaction {

// The text of an intent reply: a text itself, a SummarizeResp's Text, raw
// JSON or bytes read as a SummarizeResp (bytes that are not one: the bytes,
// trimmed), anything else written as JSON and read back as one. Empty when
// nothing can be read; never fails.
std::string DecodeIntentResult(const zarvo::schema::Any& value);

}  // namespace quillnest::agent::compaction
