// Image generation and recognition for the agent (see image.h).
#include "pkg/actor/agent/media/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/domain/gen/media.h"
#include "pkg/util/mime_sniff.h"
#include "pkg/util/path.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// How many numbers a save tries before it gives up on finding a free name.
constexpr std::int64_t kMaxNameTries = 1000;

// Held only while the pointer is swapped or copied, never during a generation, so a slow image
// does not block a replacement.
std::mutex generator_mu;
// Shared ownership lets a caller that already took a copy finish with its generator after another
// has been set.
std::shared_ptr<ImageGenerator> generator;  // guarded by generator_mu

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for the
// negative values a plain char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsWebAddress(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A reply read as `T`: the record itself, or any other value through JSON.
template <typename T>
zb::Result<T> ReadAs(const zs::Any& reply) {
  // A reply that already holds T is copied out directly; only another type takes the detour of
  // being written as JSON and parsed again. Failures of either JSON step come back as the error.
  if (const auto* r = reply.Get<T>()) return *r;
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(reply.Type(), reply.Data());
  if (!json) return zb::Fail(json.error());
  T out;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(*json, out); !st) return zb::Fail(st.error());
  return out;
}

// Sends one call and waits for its reply under a time limit. The context derives from the actor's
// lifecycle, so the wait is bounded by that as well as by the limit.
zb::Result<zs::Any> CallWithin(const ImageCallHost& host, const wa::PlannerPtr& planner, const wa::RefPtr& target,
                               std::string_view call_id, const zs::Any& payload, wc::Duration limit) {
  auto [ctx, cancel] = wc::WithTimeout(host.ctx->Lifecycle(), limit, *host.clock);
  zb::Result<zs::Any> reply = planner->Call(ctx, target, call_id, payload).Await();
  // Comes after Await because cancelling earlier would end the call itself. Nothing returns in
  // between, so the context is released on failure too.
  cancel();
  return reply;
}

// The media service's active image account; empty on any failure.
domain::MediaActiveAccountResp ActiveImageAccount(const ImageCallHost& host) {
  const wa::PlannerPtr planner = host.ctx->Planner();
  if (!planner) return {};
  const wa::RefPtr media = host.ctx->LookupService(kMediaService);
  if (!media) return {};
  domain::MediaActiveAccountReq req;
  req.Kind = "image";
  zb::Result<zs::Any> reply =
      CallWithin(host, planner, media, kCallMediaActiveAccount, zs::Any(req), kMediaAccountLimit);
  // A failed lookup looks the same to the caller as having no account: Account.Kind stays empty
  // and HandleImageGenerate takes the provider route instead of failing.
  if (!reply) return {};
  zb::Result<domain::MediaActiveAccountResp> resp = ReadAs<domain::MediaActiveAccountResp>(*reply);
  return resp ? *resp : domain::MediaActiveAccountResp{};
}

// Runs the generator for a request with a known protocol. The missing generator is checked before
// a context is made, so that path has nothing to cancel.
zb::Result<GeneratedImage> Generate(const ImageCallHost& host, const ImageGenParams& params) {
  if (!host.generator) return zb::Fail(std::string(kErrGeneratorMissing));
  auto [ctx, cancel] = wc::WithTimeout(host.ctx->Lifecycle(), kImageGenerateLimit, *host.clock);
  zb::Result<GeneratedImage> out = host.generator->Generate(ctx, params);
  cancel();
  return out;
}

// The counterpart of Generate for accounts without a known protocol; it keeps the same time limit
// and the same order of cancel after result.
zb::Result<GeneratedImage> GenerateMedia(const ImageCallHost& host, const GenericMediaRequest& req) {
  if (!host.generator) return zb::Fail(std::string(kErrGeneratorMissing));
  auto [ctx, cancel] = wc::WithTimeout(host.ctx->Lifecycle(), kImageGenerateLimit, *host.clock);
  zb::Result<GeneratedImage> out = host.generator->GenerateMedia(ctx, req);
  cancel();
  return out;
}

// Generates with the user's active account. The provider's protocol decides the request type: a
// known one, such as "volcengine" read as "doubao", fills ImageGenParams, and any other provider
// gets the generic media request.
zb::Result<GeneratedImage> GenerateWithAccount(const ImageCallHost& host, const domain::ImageGenerateReq& req,
                                               const domain::MediaAccount& account, std::vector<std::string> refs) {
  // A model named in the request wins over the one set on the account.
  const std::string model = req.Model.empty() ? account.Model : req.Model;
  const std::string_view protocol = ImageProtocolOf(account.Provider);
  zb::Result<GeneratedImage> out;
  if (!protocol.empty()) {
    ImageGenParams p;
    p.prompt = req.Prompt;
    p.model = model;
    p.endpoint = account.BaseURL;
    p.protocol = std::string(protocol);
    p.auth_token = account.APIKey;
    p.proxy = account.Proxy;
    p.size = req.Size;
    p.aspect_ratio = req.AspectRatio;
    // The references are moved in both branches, which is fine as only one of them runs.
    p.reference_images = std::move(refs);
    out = Generate(host, p);
  } else {
    GenericMediaRequest g;
    g.kind = "image";
    g.prompt = req.Prompt;
    g.model = model;
    g.endpoint = account.BaseURL;
    g.api_key = account.APIKey;
    // The generic request gets its size from the ratio: "16:9" becomes "1536x1024", and an empty
    // ratio becomes the square "1024x1024".
    g.size = GenericImageSize(req.AspectRatio);
    g.aspect_ratio = req.AspectRatio;
    g.reference_images = std::move(refs);
    g.proxy = account.Proxy;
    out = GenerateMedia(host, g);
  }
  if (!out) {
    // The text names the provider for the reader, while wrapping keeps the original error as the
    // cause.
    return zb::Fail(
        zb::Error::Wrap(fmt::format(kFmtGenAccount, zb::Quote(account.Provider), out.error().Text()), out.error()));
  }
  return out;
}

// Generates without an account in two steps: the image pool's aggregator first resolves a provider
// and model to an endpoint with its credentials, then the generator runs with what it returned.
// The two steps have separate time limits.
zb::Result<GeneratedImage> GenerateWithProviders(const ImageCallHost& host, const domain::ImageGenerateReq& req,
                                                 const domain::MediaActiveAccountResp& media,
                                                 std::vector<std::string> refs) {
  const wa::RefPtr aggregator = host.Aggregator(kImagePool);
  if (!aggregator) return zb::Fail(std::string(kErrGenNoAggregator));
  const wa::PlannerPtr planner = host.ctx->Planner();
  if (!planner) return zb::Fail(std::string(kErrGenNoPlanner));
  domain::AIAggregatorImageResolveReq resolve;
  // The request's own provider and model win, each on its own; what is left empty falls back to
  // the bound value. A request with only a model therefore still uses the bound provider.
  resolve.Provider = req.Provider.empty() ? media.BoundProvider : req.Provider;
  resolve.Model = req.Model.empty() ? media.BoundModel : req.Model;
  zb::Result<zs::Any> reply =
      CallWithin(host, planner, aggregator, kCallAggregatorImageResolve, zs::Any(resolve), kImageResolveLimit);
  if (!reply) return zb::Fail(zb::Error::Wrap(fmt::format(kFmtGenResolve, reply.error().Text()), reply.error()));
  zb::Result<domain::AIAggregatorImageResolveResp> unit = DecodeImageResolve(*reply);
  if (!unit) return zb::Fail(zb::Error::Wrap(fmt::format(kFmtGenDecode, unit.error().Text()), unit.error()));
  // A reply can decode well and still name no model; stopping here keeps the generator from being
  // called with an empty one.
  if (unit->Model.empty()) return zb::Fail(std::string(kErrGenNoModel));
  ImageGenParams p;
  // The prompt, quality, size and ratio come from the request; the model, endpoint, protocol,
  // token, user agent and proxy come from the resolved unit.
  p.prompt = req.Prompt;
  p.model = unit->Model;
  p.endpoint = unit->Endpoint;
  p.protocol = unit->Protocol;
  p.auth_token = unit->AuthToken;
  p.user_agent = unit->UserAgent;
  p.proxy = unit->Proxy;
  p.quality = req.Quality;
  p.size = req.Size;
  p.aspect_ratio = req.AspectRatio;
  p.reference_images = std::move(refs);
  zb::Result<GeneratedImage> out = Generate(host, p);
  if (!out) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(kFmtGenProvider, zb::Quote(unit->ProviderName), out.error().Text()), out.error()));
  }
  return out;
}

// The platform's MIME table, from the system's mime.types file: each type
// with its extensions in alphabetical order.
using MimeTable = std::map<std::string, std::set<std::string>>;

// A line such as "image/tiff tiff tif" gives the key "image/tiff" with the set {"tif", "tiff"}. If
// the file cannot be opened, the loop does not run and the table is empty, which leaves
// MediaExtension with its own defaults.
MimeTable LoadMimeTable() {
  MimeTable table;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    // Cuts a comment off before the words are read, whether it fills the line or follows an entry.
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Skips lines that are blank or held only a comment. A type listed without extensions gets no
    // entry either, since entries are made only in the loop over extensions.
    if (!(words >> type)) continue;
    type = Lower(type);
    while (words >> ext) table[type].insert(Lower(ext));
  }
  return table;
}

// The usual extension of the common media types. The alphabetical first of
// the platform's list would name an MP4 video ".m4v" and a JPEG image
// ".jfif"; these win over it.
std::optional<std::string_view> UsualExtension(std::string_view type) {
  // Matched exactly, so the caller must pass the type in lower case and without parameters, as
  // MediaExtension does.
  static constexpr std::pair<std::string_view, std::string_view> kUsual[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},      {"image/gif", "gif"},   {"image/webp", "webp"},
      {"image/bmp", "bmp"},   {"image/svg+xml", "svg"},   {"image/avif", "avif"}, {"video/mp4", "mp4"},
      {"video/webm", "webm"}, {"video/quicktime", "mov"}, {"audio/mpeg", "mp3"},
  };
  for (const auto& [t, ext] : kUsual) {
    if (t == type) return ext;
  }
  return std::nullopt;
}

// The file is read once, on first use, and the static's initialisation is thread-safe. Later
// changes to the system file are not seen until the process restarts.
const MimeTable& PlatformMimeTable() {
  static zb::NoDestructor<const MimeTable> table(LoadMimeTable());
  return *table;
}

// Base64 of the standard alphabet with line breaks left out; none when the
// text is not that.
std::optional<std::string> DecodeBase64Lines(std::string_view text) {
  // Only line feeds and carriage returns are dropped; spaces and tabs stay in and are left for the
  // decoder to judge.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') joined.push_back(c);
  }
  return zb::Base64Decode(joined);
}

}  // namespace

std::string MediaExtension(std::string_view mime, std::string_view kind) {
  // Drops parameters, then blanks and case: " Image/JPEG; q=1" becomes "image/jpeg" and so "jpg".
  // Without a semicolon, find gives npos and substr keeps the whole text.
  const std::string type = Lower(Trim(mime.substr(0, mime.find(';'))));
  if (std::optional<std::string_view> usual = UsualExtension(type)) return std::string(*usual);
  const MimeTable& table = PlatformMimeTable();
  // The set is sorted, so begin() is the alphabetically first extension and the choice is stable
  // for a given system file.
  if (auto it = table.find(type); it != table.end() && !it->second.empty()) return *it->second.begin();
  // The last resort for an unknown or empty type: "mp4" for the kind "video", "png" for any other
  // kind.
  return kind == "video" ? "mp4" : "png";
}

void SetImageGenerator(std::shared_ptr<ImageGenerator> g) {
  std::lock_guard lock(generator_mu);
  generator = std::move(g);
}

// Returns a copy made under the lock, which keeps the generator alive for as long as the caller
// holds it. Null when none has been set.
std::shared_ptr<ImageGenerator> CurrentImageGenerator() {
  std::lock_guard lock(generator_mu);
  return generator;
}

// Has three outcomes that callers must keep apart. Nullopt means the text names no existing file,
// so it may be tried as something else; a failed result means a file is there but was refused or
// unreadable; otherwise it holds the bytes.
std::optional<zb::Result<std::string>> ReadLocalImage(std::string_view text, const LocalImageRules& rules) {
  // The system ends a path at the first NUL, so text with one inside would be looked up under a
  // shorter name than the one given.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const fs::path path(text);
  // Errors count as "not a path" here. Long base64 text can fail the lookup as too long a name,
  // and that must not stop the caller from trying it as an image.
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  // Builds each refusal with the quoted input as first argument. The format is a parameter, not a
  // constant, hence fmt::runtime.
  const auto fail = [&](std::string_view format, auto&&... args) {
    return std::optional<zb::Result<std::string>>(
        zb::Fail(fmt::format(fmt::runtime(format), zb::Quote(text), args...)));
  };
  // The real path, links followed, decides containment: a link inside a
  // root that points out of it stays out.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fail(kFmtLocalRead, ec.message());
  // Starts as false, so with no roots, or only empty ones, every existing file is refused.
  bool inside = false;
  for (const std::string& root : rules.roots) {
    if (root.empty()) continue;
    // The root is resolved as well, because the file's path is already free of links: a root "/p"
    // linking to "/data/p" would otherwise not match "/data/p/a.png". The weak form also accepts a
    // root that does not exist yet. One that cannot be resolved is passed over.
    const fs::path real_root = fs::weakly_canonical(fs::path(root), ec);
    if (!ec && util::PathWithin(real.string(), real_root.string())) inside = true;
  }
  // Comes before the checks of kind, size and content, so nothing more is looked up about a file
  // outside the roots.
  if (!inside) return fail(kFmtLocalOutside);
  // Turns away directories, and also pipes and devices, which have no useful size and could block
  // the read.
  if (!fs::is_regular_file(real, ec)) return fail(kFmtLocalNotFile);
  const std::uintmax_t size = fs::file_size(real, ec);
  if (ec) return fail(kFmtLocalRead, ec.message());
  // A file of exactly max_bytes passes. The check stands before the buffer is allocated, so the
  // limit also bounds memory.
  if (size > rules.max_bytes) return fail(kFmtLocalTooLarge, rules.max_bytes);
  std::ifstream in(real, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // Asks for exactly the size measured above; a file that has shrunk since then gives a short read
  // and fails instead of returning padded bytes.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return fail(kFmtLocalRead, "read failed");
  // The type is judged from the bytes, so a text file renamed to "a.png" is refused.
  if (!util::SniffMimeType(bytes).starts_with("image/")) return fail(kFmtLocalNotImage);
  return zb::Result<std::string>(std::move(bytes));
}

// Ratios are compared as exact text: "3:2" is wide and "2:3" tall, while "1:1", an empty ratio and
// an unlisted one such as "6:4" all give the square.
std::string GenericImageSize(std::string_view ratio) {
  for (std::string_view wide : {"16:9", "3:2", "4:3", "5:4", "21:9"}) {
    if (ratio == wide) return "1536x1024";
  }
  for (std::string_view tall : {"9:16", "2:3", "3:4", "4:5"}) {
    if (ratio == tall) return "1024x1536";
  }
  return "1024x1024";
}

// Ignores case and outer blanks, and folds several provider names into one protocol. The returned
// views point to literals, not to the local string, so they stay valid. An empty result sends
// GenerateWithAccount to the generic request.
std::string_view ImageProtocolOf(std::string_view provider) {
  const std::string p = Lower(Trim(provider));
  if (p == "gemini") return "gemini";
  if (p == "minimax") return "minimax";
  if (p == "doubao" || p == "imagex" || p == "volcengine" || p == "byteplus") return "doubao";
  if (p == "qwen" || p == "dashscope" || p == "bailian") return "qwen";
  return {};
}

// Gives the references in a fixed order, the input image first and then the list as it came. A
// local file becomes plain base64 without a "data:" prefix; a web address, or text that names no
// file, passes through unchanged.
zb::Result<std::vector<std::string>> ReferenceImagesFor(const domain::ImageGenerateReq& req,
                                                        const LocalImageRules& rules) {
  std::vector<std::string> in;
  if (!req.InputImage.empty()) in.push_back(req.InputImage);
  in.insert(in.end(), req.ReferenceImages.begin(), req.ReferenceImages.end());
  std::vector<std::string> out;
  out.reserve(in.size());
  for (std::string& entry : in) {
    if (!IsWebAddress(entry)) {
      if (std::optional<zb::Result<std::string>> local = ReadLocalImage(entry, rules)) {
        // One refused file fails the whole request; dropping it silently would generate from fewer
        // images than were asked for.
        if (!*local) return zb::Fail(local->error());
        out.push_back(zb::Base64Encode(**local));
        continue;
      }
    }
    // Moving is fine because the entries belong to the local copy, not to the request.
    out.push_back(std::move(entry));
  }
  return out;
}

std::string DataImageURL(std::string_view bytes) {
  return fmt::format("data:{};base64,{}", util::SniffMimeType(bytes), zb::Base64Encode(bytes));
}

// Tries the forms in order: empty text, a web address or a data URL is returned as is, then a
// local file, then base64. The file comes before base64 because a short name such as "logo" is
// also valid base64.
zb::Result<std::string> RecognizeImageRef(std::string_view image, const LocalImageRules& rules) {
  if (image.empty() || IsWebAddress(image) || image.starts_with("data:")) return std::string(image);
  if (std::optional<zb::Result<std::string>> local = ReadLocalImage(image, rules)) {
    if (!*local) return zb::Fail(local->error());
    return DataImageURL(**local);
  }
  // Text that decodes to nothing is not taken for an image.
  if (std::optional<std::string> decoded = DecodeBase64Lines(image); decoded && !decoded->empty()) {
    // The decoded bytes serve only to find the media type; the URL carries the text that was
    // given.
    return fmt::format("data:{};base64,{}", util::SniffMimeType(*decoded), image);
  }
  // Text of no known form is handed on unchanged, and the receiver decides what to make of it.
  return std::string(image);
}

// Reads "s1:2" as content block 2 of step "s1", counted from zero over all blocks and not just
// images. Without a number, the step's first image is taken.
std::optional<std::string> ImageFromMessage(
    std::string_view ref, const std::function<std::optional<domain::Step>(std::string_view)>& find_step) {
  std::string_view step_id = ref;
  std::optional<std::size_t> index;
  // The last colon is used, so an id may contain colons itself: "a:b:3" is block 3 of "a:b".
  if (const std::size_t colon = ref.rfind(':'); colon != std::string_view::npos) {
    const std::string_view tail = ref.substr(colon + 1);
    std::size_t n = 0;
    const auto [end, err] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
    // The tail must be a number to its very end. With "a:b", "a:", "a:-1" or a number too large
    // for size_t, the whole text is kept as the step id.
    if (!tail.empty() && err == std::errc() && end == tail.data() + tail.size()) {
      index = n;
      step_id = ref.substr(0, colon);
    }
  }
  if (!find_step) return std::nullopt;
  const std::optional<domain::Step> step = find_step(step_id);
  if (!step) return std::nullopt;
  const auto is_image = [](const domain::ContentBlock& b) { return b.Type == "image" && !b.ImageURL.empty(); };
  if (index) {
    // An index past the end, or one that points to a block without an image, finds nothing; it
    // does not fall back to another image in the step.
    if (*index >= step->Content.size() || !is_image(step->Content[*index])) return std::nullopt;
    return step->Content[*index].ImageURL;
  }
  for (const domain::ContentBlock& b : step->Content) {
    if (is_image(b)) return b.ImageURL;
  }
  return std::nullopt;
}

// Reads the resolve reply in either form ReadAs accepts and adds its own text to a failure.
zb::Result<domain::AIAggregatorImageResolveResp> DecodeImageResolve(const zs::Any& reply) {
  zb::Result<domain::AIAggregatorImageResolveResp> out = ReadAs<domain::AIAggregatorImageResolveResp>(reply);
  if (!out) return zb::Fail(zb::Error::Wrap(fmt::format(kFmtDecodeResolve, out.error().Text()), out.error()));
  return out;
}

// Writes the bytes to a new file in the generated directory under the root and returns its path.
// With the time 5000, the kind "img" and type "image/png" the name is "img_5000.png", or
// "img_5001.png" if that is taken.
zb::Result<std::string> SaveGeneratedMedia(std::string_view root, std::string_view kind, std::string_view bytes,
                                           std::string_view mime, std::int64_t unix_ms) {
  if (root.empty()) return zb::Fail(fmt::format(kFmtSaveNoRoot, kind));
  const fs::path dir = fs::path(root) / kGeneratedDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zb::Fail(fmt::format(kFmtSaveMkdir, kind, ec.message()));
  const std::string ext = MediaExtension(mime, kind);
  // O_EXCL: a name taken meanwhile (two results in one millisecond) is
  // never replaced; the number is raised to the next free one instead.
  for (std::int64_t n = unix_ms;; ++n) {
    // Tries the numbers from unix_ms to unix_ms + 999 and then reports the name as existing, so a
    // full range cannot loop for ever.
    if (n - unix_ms >= kMaxNameTries) return zb::Fail(fmt::format(kFmtSaveWrite, kind, std::strerror(EEXIST)));
    const fs::path path = dir / fmt::format("{}_{}.{}", kind, n, ext);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name is worth another number; a missing permission or a full disk would fail
      // the same way each time.
      if (errno == EEXIST) continue;
      return zb::Fail(fmt::format(kFmtSaveWrite, kind, std::strerror(errno)));
    }
    std::size_t done = 0;
    // A write may take fewer bytes than offered, so the loop goes on from what is done. An
    // interrupted call has written nothing and is simply repeated.
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The reason is copied before close and remove run, since either may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        // Takes the partly written file away, so a failed save does not leave a broken image under
        // a valid name.
        fs::remove(path, ec);
        return zb::Fail(fmt::format(kFmtSaveWrite, kind, why));
      }
      done += static_cast<std::size_t>(w);
    }
    // Close can report a write error that was held back until then, so the path is returned only
    // after it succeeds.
    if (::close(fd) != 0) return zb::Fail(fmt::format(kFmtSaveWrite, kind, std::strerror(errno)));
    return path.string();
  }
}

// Runs the steps in order: read the references, look up the account, generate, save. The
// references come first, so a refused file ends the request before any service is called.
zb::Result<std::string> HandleImageGenerate(const ImageCallHost& host, const domain::ImageGenerateReq& req) {
  const LocalImageRules rules = host.LocalRules();
  zb::Result<std::vector<std::string>> refs = ReferenceImagesFor(req, rules);
  if (!refs) return zb::Fail(zb::Error::Wrap(fmt::format(kFmtGenDecode, refs.error().Text()), refs.error()));
  const domain::MediaActiveAccountResp media = ActiveImageAccount(host);
  // An empty Account.Kind is the sign that there is no account to use. Only the chosen branch is
  // evaluated, so the references are moved once.
  zb::Result<GeneratedImage> image = !media.Account.Kind.empty()
                                         ? GenerateWithAccount(host, req, media.Account, std::move(*refs))
                                         : GenerateWithProviders(host, req, media, std::move(*refs));
  if (!image) return zb::Fail(image.error());
  const std::string root = host.ProjectRoot();
  // The time is taken after generation, so the file name reflects when the image was ready.
  return SaveGeneratedMedia(root, "img", image->bytes, image->mime, host.clock->Now().UnixMilli());
}

// Settles what the image is, either from an earlier message or from the request's text, then asks
// the pool's aggregator to recognise it and returns the answer's text.
zb::Result<std::string> HandleImageRecognize(const ImageCallHost& host, const domain::ImageRecognizeReq& req) {
  std::string image;
  if (req.Image.starts_with(kMsgRefPrefix)) {
    // The prefix is cut off before the lookup, and the image URL found in the step is used as it
    // stands, without the checks for files or base64.
    std::optional<std::string> found = ImageFromMessage(std::string_view(req.Image).substr(kMsgRefPrefix.size()),
                                                        [&host](std::string_view id) { return host.FindStep(id); });
    if (!found) return zb::Fail(fmt::format(kFmtRecNoRefImage, zb::Quote(req.Image)));
    image = std::move(*found);
  } else {
    const LocalImageRules rules = host.LocalRules();
    zb::Result<std::string> resolved = RecognizeImageRef(req.Image, rules);
    if (!resolved)
      return zb::Fail(zb::Error::Wrap(fmt::format(kFmtRecFailed, resolved.error().Text()), resolved.error()));
    image = std::move(*resolved);
  }
  // RecognizeImageRef lets empty text through as a success, so the missing image is caught here,
  // before an aggregator is looked up.
  if (image.empty()) return zb::Fail(std::string(kErrRecImageRequired));
  const std::string pool = req.Aggregator.empty() ? std::string(kImagePool) : req.Aggregator;
  const wa::RefPtr aggregator = host.Aggregator(pool);
  if (!aggregator) return zb::Fail(fmt::format(kFmtRecNoAggregator, zb::Quote(pool)));
  const wa::PlannerPtr planner = host.ctx->Planner();
  if (!planner) return zb::Fail(std::string(kErrRecNoPlanner));
  domain::AIAggregatorImageRecognizeReq call;
  // The provider and model are passed on even when empty; unlike generation, no bound values are
  // filled in here.
  call.Image = std::move(image);
  call.Prompt = req.Prompt;
  call.Provider = req.Provider;
  call.Model = req.Model;
  zb::Result<zs::Any> reply =
      CallWithin(host, planner, aggregator, kCallAggregatorImageRecognize, zs::Any(call), kImageRecognizeLimit);
  if (!reply) return zb::Fail(zb::Error::Wrap(fmt::format(kFmtRecFailed, reply.error().Text()), reply.error()));
  zb::Result<domain::AIAggregatorImageRecognizeResp> resp = ReadAs<domain::AIAggregatorImageRecognizeResp>(*reply);
  if (!resp) {
    // Wrapped twice, so the text says both that recognition failed and that decoding the reply was
    // the step that did.
    const zb::Error inner =
        zb::Error::Wrap(fmt::format("decode image recognize result: {}", resp.error().Text()), resp.error());
    return zb::Fail(zb::Error::Wrap(fmt::format(kFmtRecFailed, inner.Text()), inner));
  }
  return resp->Text;
}

}  // namespace quillnest::agent
