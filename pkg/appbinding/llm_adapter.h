// The model pool's stream route for plug-ins: the request adapter that
// turns a plug-in's loose request into the aggregator's session message,
// the chunk encoder of what the plug-in receives, and the aggregator that
// folds the chunks into the one final answer. Stateless apart from each
// call's own aggregator, which only that call's task uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/appbinding/routes.h"
#include "zarvo/base/error.h"

namespace quillnest::domain {
struct AggregatorChunk;
}  // namespace quillnest::domain

namespace quillnest::appbinding {

struct LLMResp;

// The aggregator's request (a session message, JSON) for a plug-in's
// request object.
zarvo::base::Result<std::string> AdaptLLMReq(std::string_view req);
// The envelope of one chunk; kinds the plug-in has no use for carry no data.
zarvo::base::Result<StreamChunkEnvelope> EncodeAggregatorChunk(const domain::AggregatorChunk& chunk);
// A fresh aggregator of one call's chunks.
std::unique_ptr<TypedStreamAggregator<domain::AggregatorChunk, LLMResp>> NewLLMAggregator();

}  // namespace quillnest::appbinding
