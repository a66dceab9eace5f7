// Descriptions of images for models that cannot read them: each image of the
// conversation that has no description yet is sent once to an aggregator,
// and the description is kept on its content block, so that the request
// builder can send the text in place of the image.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/shared_messages.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::dispatch {

inline constexpr std::string_view kCallImageRecognize = "aiaggregator.image_recognize";
inline constexpr std::string_view kImageDescriptionPrompt =
    "Describe this image factually for a text-only model: the overall scene, notable objects and layout, any UI "
    "elements, and transcribe any visible text verbatim.";
inline constexpr std::chrono::seconds kImageRecognizeTimeout{90};
inline constexpr std::size_t kRecognitionErrorBytes = 200;
inline constexpr std::string_view kLogImageRecognitionFailed = "turnEngine: image recognition failed";

// The reply of "aiaggregator.image_recognize" as its record: the record
// itself, or any other value read through its JSON form.
zarvo::base::Result<domain::AIAggregatorImageRecognizeResp> DecodeImageRecognize(const zarvo::schema::Any& reply);

// Asks `aggregator` to describe one image; the description text.
zarvo::base::Result<std::string> RecognizeImageBlock(const wendrel::actor::ContextPtr& ctx,
                                                     const wendrel::actor::RefPtr& aggregator,
                                                     std::string_view image_url);

// The note kept when a description failed: the error text cut to 200 bytes.
std::string RecognitionFailureNote(std::string_view error_text);

// Where an image waiting for its description sits in the history.
struct PendingImage {
  std::size_t message = 0;  // index into the history
  std::size_t block = 0;    // index into the message's content
};
// Image blocks of user messages that have a URL, in history order; only the
// undescribed ones when `only_unrecognized`.
std::vector<PendingImage> UserImages(domain::MessageView history, bool only_unrecognized);

}  // namespace quillnest::agent::dispatch
