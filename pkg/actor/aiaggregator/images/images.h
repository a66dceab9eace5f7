// Images for units that take text only: the fixed texts that stand in for an
// image, the key and the store of recognition results, and the vision
// binding the user chose for recognition. The pool actor owns one cache and
// one binding cache; the substitutions themselves are its methods.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/media.h"
#include "pkg/domain/gen/provider.h"
#include "zarvo/base/time.h"

namespace quillnest::aiaggregator {

inline constexpr std::string_view kImagePlaceholder = "[image omitted: this model does not support image input]";
inline constexpr std::string_view kImageRecognizedHead = "[image recognized]\n";
// What recognition asks for when the caller gives no instruction.
inline constexpr std::string_view kDefaultRecognitionPrompt =
    "Describe this image in detail: objects, people, layout, colors, visible text (transcribe it), and anything "
    "noteworthy.";
// How many images one substitution describes at most; the rest get the
// placeholder, so a long conversation full of images stays affordable.
inline constexpr int kMaxRecognitionsPerRequest = 3;

// The SHA-256 of the prompt, a zero byte and the image text, as 64 lower-case
// hexadecimal digits. Units and pools do not enter it: a description holds
// whichever unit wrote it.
std::string ImageRecognitionCacheKey(std::string_view prompt, std::string_view image);

// `text` followed by "\n[image ref: msg:<id>:<position>]" when the message
// has an id, so the image can be found again from the text.
std::string ImageRefSuffix(std::string text, std::string_view message_id, std::size_t position);

// Recognition results, the 64 added last; the oldest entry goes first. A
// hit does not refresh an entry, and storing a key again replaces its value
// in place. mu_ is held for one lookup or one store only.
class RecognitionCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  std::optional<domain::AIAggregatorImageRecognizeResp> Lookup(const std::string& key) const;
  void Store(const std::string& key, domain::AIAggregatorImageRecognizeResp value);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, domain::AIAggregatorImageRecognizeResp> entries_;  // guarded by mu_
  std::deque<std::string> order_;                                          // guarded by mu_; oldest first
};

// The unit or pool the user bound for recognition: a pool, or a provider
// and a model.
struct VisionPin {
  std::string Provider;
  std::string Model;
  std::string Aggregator;
};

// The pin the media service's answer names: its pool when one is bound,
// else its provider and model when both are, else none (an active vision
// account alone binds no unit).
std::optional<VisionPin> VisionPinFromMedia(const domain::MediaActiveAccountResp& resp);

// The vision binding as read last: while one exists it is read again at
// most once a minute; while none does, every Get reads. mu_ is held across
// the read, so concurrent callers share one answer; the read must be bounded
// by its call's time limit.
class VisionPinCache {
 public:
  using Fetch = std::function<std::optional<VisionPin>()>;
  std::optional<VisionPin> Get(zarvo::base::Time now, const Fetch& fetch);

 private:
  std::mutex mu_;
  std::optional<VisionPin> pin_;  // guarded by mu_
  zarvo::base::Time at_;          // guarded by mu_
};

// What selection errors of recognition add for the unit filters in force:
// " matching pin p/m", " matching pin provider p", " matching pin model m".
std::string PinSuffix(std::string_view provider, std::string_view model);

}  // namespace quillnest::aiaggregator
