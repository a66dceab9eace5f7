// Images for units that take text only: the marks of units that refused
// images live with the selection code; here are the recognition cache, the
// vision binding fetched from the media service, and the two substitutions
// that replace image blocks by text before such a unit sees a request.
#include "pkg/actor/aiaggregator/images/images.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/reply.h"
#include "pkg/actor/aiaggregator/images/images_wing.h"
#include "pkg/actor/aiaggregator/units/request.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

namespace {

// Ages strictly below this count as fresh, so a pin read exactly 60 seconds ago is read again.
constexpr std::chrono::seconds kVisionPinFresh{60};
// Also bounds how long callers queue in VisionPinCache::Get, since the media call runs with that
// cache's lock held.
constexpr std::chrono::seconds kMediaCallTimeout{10};
// Checked before each recognition starts; one already running is not cut short by it.
constexpr std::chrono::seconds kRecognitionWindow{90};
constexpr std::string_view kMediaServiceName = "media";
constexpr std::string_view kCallMediaActiveAccount = "media.active_account";

bool Blank(std::string_view s) { return zb::TrimSpace(s).empty(); }

domain::ContentBlock TextBlock(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

bool HasImage(const domain::ChatMessage& m) {
  for (const domain::ContentBlock& b : m.Content) {
    if (b.Type == "image") return true;
  }
  return false;
}

}  // namespace

std::string ImageRecognitionCacheKey(std::string_view prompt, std::string_view image) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // The zero byte marks where the prompt ends. Without it, prompt "pi" with an empty image and
  // prompt "p" with image "i" would hash the same bytes and share a key.
  const unsigned char zero = 0;
  // The chain stops at the first step that fails, so a null context never reaches the digest
  // calls.
  const bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, prompt.data(), prompt.size()) == 1 && EVP_DigestUpdate(c, &zero, 1) == 1 &&
                  EVP_DigestUpdate(c, image.data(), image.size()) == 1 && EVP_DigestFinal_ex(c, digest, &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) len = 0;
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string ImageRefSuffix(std::string text, std::string_view message_id, std::size_t position) {
  if (message_id.empty()) return text;
  return text + fmt::format("\n[image ref: msg:{}:{}]", message_id, position);
}

std::optional<domain::AIAggregatorImageRecognizeResp> RecognitionCache::Lookup(const std::string& key) const {
  std::lock_guard lk(mu_);
  // Hands out a copy, so the caller's result stays valid when another thread evicts the entry
  // after the lock is released.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::nullopt;
}

void RecognitionCache::Store(const std::string& key, domain::AIAggregatorImageRecognizeResp value) {
  std::lock_guard lk(mu_);
  // Only a new key joins order_, so order_ and entries_ hold the same keys, each once. The 65th
  // distinct key makes order_ one too long, and the front key leaves both.
  if (!entries_.contains(key)) {
    order_.push_back(key);
    if (order_.size() > kCapacity) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  entries_[key] = std::move(value);
}

std::size_t RecognitionCache::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::optional<VisionPin> VisionPinFromMedia(const domain::MediaActiveAccountResp& resp) {
  // A bound pool wins even when a provider and model are bound too; those stay empty so that the
  // pin names one target.
  if (!resp.BoundAggregator.empty()) return VisionPin{.Provider = "", .Model = "", .Aggregator = resp.BoundAggregator};
  if (!resp.BoundProvider.empty() && !resp.BoundModel.empty()) {
    return VisionPin{.Provider = resp.BoundProvider, .Model = resp.BoundModel, .Aggregator = ""};
  }
  return std::nullopt;
}

// The vision binding ------------------------------------------------------------

std::optional<VisionPin> VisionPinCache::Get(zb::Time now, const Fetch& fetch) {
  // Held across the fetch, so concurrent callers wait for one answer.
  std::lock_guard lk(mu_);
  // at_ counts only while a pin is held. A pin read at second 1 is returned at second 30 (age 29)
  // and fetched again at second 61 (age 60).
  if (pin_ && now.Sub(at_) < kVisionPinFresh) return pin_;
  // An empty answer replaces the old pin as well, so the next Get fetches again.
  pin_ = fetch();
  at_ = now;
  return pin_;
}

std::optional<VisionPin> ImagesWing::ResolveVisionPin() {
  // The fetch runs inside Get under its lock, so FetchVisionPin must not come back to
  // ResolveVisionPin: the mutex is not recursive and would deadlock.
  return vision_pin_.Get(core_.Now(), [this] { return FetchVisionPin(); });
}

// Each failure on the way yields nullopt, which callers cannot tell from "nothing bound".
std::optional<VisionPin> ImagesWing::FetchVisionPin() {
  if (!core_.ActorContext() || !core_.Lifecycle()) return std::nullopt;
  const wa::RefPtr media = core_.ActorContext()->LookupService(kMediaServiceName);
  if (!media) return std::nullopt;
  // Derived from the actor's lifecycle rather than a request's context, because the answer is
  // shared with other callers waiting on the cache. Both paths below must call cancel.
  auto [ctx, cancel] = wc::WithTimeout(core_.Lifecycle(), kMediaCallTimeout, core_.Clock());
  domain::MediaActiveAccountReq req;
  req.Kind = "vision";
  Result<wa::CallPtr> call = media->Invoke(ctx, kCallMediaActiveAccount, req);
  if (!call) {
    cancel();
    return std::nullopt;
  }
  Result<zarvo::schema::Any> v = (*call)->Final(ctx);
  (void)(*call)->Close();
  cancel();
  if (!v) return std::nullopt;
  Result<domain::MediaActiveAccountResp> resp = DecodeValue<domain::MediaActiveAccountResp>(*v);
  if (!resp) return std::nullopt;
  return VisionPinFromMedia(*resp);
}

// Substitutions -------------------------------------------------------------------

Result<domain::AIAggregatorImageRecognizeResp> ImagesWing::RecognizeImageCached(
    const wc::ContextPtr& ctx, const domain::AIAggregatorImageRecognizeReq& req) {
  // A blank prompt is keyed as the default one, so these results can be found by
  // SubstituteImagesFromCache, which looks up under the default prompt.
  const std::string_view prompt = Blank(req.Prompt) ? kDefaultRecognitionPrompt : std::string_view(req.Prompt);
  const std::string key = ImageRecognitionCacheKey(prompt, req.Image);
  if (std::optional<domain::AIAggregatorImageRecognizeResp> hit = recognition_cache_.Lookup(key)) return *hit;
  Result<domain::AIAggregatorImageRecognizeResp> got = HandleImageRecognize(ctx, req);
  // Failures are not stored, so the same image is tried again next time.
  if (!got) return got;
  recognition_cache_.Store(key, *got);
  return got;
}

// Starts no recognition: images without a cached description get the placeholder.
domain::SendSessionMessageReq ImagesWing::SubstituteImagesFromCache(const domain::SendSessionMessageReq& req) const {
  if (!RequestHasImageBlocks(req)) return req;
  domain::SendSessionMessageReq out = req;
  for (domain::ChatMessage& m : out.Messages) {
    if (!HasImage(m)) continue;
    for (std::size_t i = 0; i < m.Content.size(); ++i) {
      if (m.Content[i].Type != "image") continue;
      std::optional<domain::AIAggregatorImageRecognizeResp> hit =
          recognition_cache_.Lookup(ImageRecognitionCacheKey(kDefaultRecognitionPrompt, m.Content[i].ImageURL));
      // A cached result with blank text is treated like a miss.
      std::string text =
          hit && !Blank(hit->Text) ? std::string(kImageRecognizedHead) + hit->Text : std::string(kImagePlaceholder);
      // Blocks are replaced one for one, so i remains the image's position in the message and the
      // reference stays correct.
      m.Content[i] = TextBlock(ImageRefSuffix(std::move(text), m.ID, i));
    }
  }
  return out;
}

// The flag is true when at least one image got a description, cached ones included; false means
// the images, if there were any, all became placeholders.
std::pair<domain::SendSessionMessageReq, bool> ImagesWing::SubstituteImagesForTextOnlyRetry(
    const wc::ContextPtr& ctx, const domain::SendSessionMessageReq& req) {
  if (!RequestHasImageBlocks(req)) return {req, false};
  const zb::Time deadline = core_.Now().Add(kRecognitionWindow);
  int recognized = 0;
  bool any = false;
  domain::SendSessionMessageReq out = req;
  for (domain::ChatMessage& m : out.Messages) {
    if (!HasImage(m)) continue;
    for (std::size_t i = 0; i < m.Content.size(); ++i) {
      if (m.Content[i].Type != "image") continue;
      std::string text(kImagePlaceholder);
      // Only successes count towards the limit: with five recognizable images the first three are
      // described and the last two keep the placeholder. Failed attempts do not count, so the
      // deadline is what stops a run of them.
      if (recognized < kMaxRecognitionsPerRequest && core_.Now() < deadline) {
        // Prompt is left unset, which selects the default prompt and its cache key.
        domain::AIAggregatorImageRecognizeReq r;
        r.Image = m.Content[i].ImageURL;
        Result<domain::AIAggregatorImageRecognizeResp> got = RecognizeImageCached(ctx, r);
        if (got && !Blank(got->Text)) {
          text = std::string(kImageRecognizedHead) + got->Text;
          ++recognized;
          any = true;
        } else if (core_.ActorContext()) {
          // errorLogged separates the two causes: true when recognition failed, false when it
          // returned blank text.
          core_.ActorContext()->Logger()->Info(
              "aiaggregator: image substitution fell back to placeholder",
              {"errorLogged", !got.has_value(), "recognized", static_cast<std::int64_t>(recognized)});
        }
      }
      m.Content[i] = TextBlock(ImageRefSuffix(std::move(text), m.ID, i));
    }
  }
  return {std::move(out), any};
}

}  // namespace quillnest::aiaggregator
