// Image descriptions through an aggregator.
#include "pkg/actor/agent/dispatch/image_descriptions.h"

#include <fmt/format.h>

#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/tools/external_tool_call.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::dispatch {

// Gets a text description of an image from an aggregator actor and finds the images that may need
// one. UserImages yields positions in the history, RecognizeImageBlock sends one URL with the
// fixed prompt and waits, and DecodeImageRecognize turns the reply into the record whose text is
// returned. RecognitionFailureNote words an error as a short note. Nothing here writes to the
// history, so storing a description or a note is left to the caller.
zarvo::base::Result<domain::AIAggregatorImageRecognizeResp> DecodeImageRecognize(const zarvo::schema::Any& reply) {
  if (const auto* r = reply.Get<domain::AIAggregatorImageRecognizeResp>()) return *r;
  const auto fail = [](const zarvo::base::Error& e) {
    return zarvo::base::Fail(zarvo::base::Wrapf(e, "decode image recognize result: {}", e.Text()));
  };
  zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(reply.Type(), reply.Data());
  if (!json) return fail(json.error());
  domain::AIAggregatorImageRecognizeResp out;
  if (zarvo::base::Status st = zarvo::transport::UnmarshalJSON(*json, out); !st) return fail(st.error());
  return out;
}

// Blocks the caller until the reply arrives or the call fails. A missing planner, a failed call
// and an undecodable reply each come back as an error.
zarvo::base::Result<std::string> RecognizeImageBlock(const wendrel::actor::ContextPtr& ctx,
                                                     const wendrel::actor::RefPtr& aggregator,
                                                     std::string_view image_url) {
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!planner) return zarvo::base::Fail(std::string(tools::kErrNoPlanner));
  // The time limit is measured on the context's own clock and hangs off its lifecycle context.
  auto [call_ctx, cancel] = wendrel::concurrency::WithTimeout(ctx->Lifecycle(), kImageRecognizeTimeout, *ctx->Clock());
  domain::AIAggregatorImageRecognizeReq req;
  req.Image = std::string(image_url);
  req.Prompt = std::string(kImageDescriptionPrompt);
  zarvo::base::Result<zarvo::schema::Any> reply =
      planner->Call(call_ctx, aggregator, kCallImageRecognize, zarvo::schema::Any(req)).Await();
  // Runs before the reply is examined, so the success path and both error paths below release the
  // timeout.
  cancel();
  if (!reply) return zarvo::base::Fail(reply.error());
  zarvo::base::Result<domain::AIAggregatorImageRecognizeResp> decoded = DecodeImageRecognize(*reply);
  if (!decoded) return zarvo::base::Fail(decoded.error());
  return decoded->Text;
}

std::string RecognitionFailureNote(std::string_view error_text) {
  // An error of exactly 200 bytes stays whole; one of 201 is cut to 200 and marked with dots.
  if (error_text.size() <= kRecognitionErrorBytes) return fmt::format("[image recognition failed: {}]", error_text);
  return fmt::format("[image recognition failed: {}...]", error_text.substr(0, kRecognitionErrorBytes));
}

std::vector<PendingImage> UserImages(domain::MessageView history, bool only_unrecognized) {
  std::vector<PendingImage> out;
  for (std::size_t m = 0; m < history.size(); ++m) {
    if (history[m].Role != "user") continue;
    for (std::size_t b = 0; b < history[m].Content.size(); ++b) {
      const domain::ContentBlock& block = history[m].Content[b];
      if (block.Type != "image" || block.ImageURL.empty()) continue;
      if (only_unrecognized && block.Recognized) continue;
      // Positions are stored, not pointers, so they hold only while messages and blocks keep their
      // places.
      out.push_back({m, b});
    }
  }
  return out;
}

}  // namespace quillnest::agent::dispatch
