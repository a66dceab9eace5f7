// Media generation for plug-ins: the request's checks, the unit's choice,
// the generator's route and the no-overwrite store in the app's folder.
#include "pkg/actor/pluginhost/services/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/appbinding/bindings.h"
#include "pkg/appbinding/registry.h"
#include "pkg/domain/gen/media.h"
#include "pkg/domain/gen/provider.h"
#include "wendrel/actor/ref.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost::services {

namespace json = boost::json;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace fs = std::filesystem;

namespace {

// The first two ids are the calls a plug-in makes; the next three are the calls made in turn on
// the "media" and "aiaggregator" services. The two kinds are more than labels: they select the
// resolve call, the route and the fallback extension, and they begin the stored file's name, as in
// "image-1000.png".
constexpr std::string_view kCallImageGenerate = "image.generate";
constexpr std::string_view kCallVideoGenerate = "video.generate";
constexpr std::string_view kCallActiveAccount = "media.active_account";
constexpr std::string_view kCallImageResolve = "aiaggregator.image_resolve";
constexpr std::string_view kCallVideoResolve = "aiaggregator.video_resolve";
constexpr std::string_view kKindImage = "image";
constexpr std::string_view kKindVideo = "video";
// How many following milliseconds a taken file name may move to.
constexpr int kNameAttempts = 1000;

// The installed generator; `mu` guards `generator`, copied out before it runs.
struct GeneratorSlot {
  // Held just while the pointer is copied or replaced, so a long generation holds up neither
  // another generation nor SetMediaGenerator.
  std::mutex mu;
  // Shared ownership keeps a generator alive while a call still runs its copy, even after
  // SetMediaGenerator has put another in the slot.
  std::shared_ptr<const MediaGenerator> generator;  // guarded by mu
};
GeneratorSlot& Generators() {
  static zb::NoDestructor<GeneratorSlot> slot;
  return *slot;
}

// The request of both calls, as decoded once.
struct MediaGenRequest {
  // Empty stands for a member that is missing or null as well as for one sent empty; the checks in
  // HandleMediaGenerate and the routes cannot tell these apart.
  std::string Prompt, Provider, Model, Quality, Size, AspectRatio, InputImage, Duration;
  std::vector<std::string> ReferenceImages, ReferenceVideos, ReferenceAudios;
};

// Decodes as the classic JSON rules do: keys in any letter case, the last
// of several winning; a member of the wrong type fails.
zb::Result<MediaGenRequest> DecodeRequest(std::string_view req) {
  json::error_code ec;
  // Empty text is no valid JSON, so it is parsed as null. Null gives a request with empty members,
  // which HandleMediaGenerate then refuses for its missing Prompt rather than for its syntax.
  json::value v = json::parse(req.empty() ? std::string_view("null") : req, ec);
  if (ec) return zb::Fail(zb::Error(ec.message()));
  MediaGenRequest out;
  if (v.is_null()) return out;
  if (!v.is_object()) return zb::Fail(zb::Error("json: cannot unmarshal into the media request"));
  // Each table pairs a key with the member of `out` it fills. A new request member needs a row
  // here, since keys found in neither table are ignored without an error.
  const std::pair<std::string_view, std::string*> strings[] = {
      {"Prompt", &out.Prompt},         {"Provider", &out.Provider}, {"Model", &out.Model},
      {"Quality", &out.Quality},       {"Size", &out.Size},         {"AspectRatio", &out.AspectRatio},
      {"InputImage", &out.InputImage}, {"Duration", &out.Duration}};
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {{"ReferenceImages", &out.ReferenceImages},
                                                                          {"ReferenceVideos", &out.ReferenceVideos},
                                                                          {"ReferenceAudios", &out.ReferenceAudios}};
  for (const auto& kv : v.as_object()) {
    for (const auto& [name, field] : strings) {
      if (!zb::EqualFoldAscii(kv.key(), name)) continue;
      // Null leaves the member as it stands: {"Prompt":"a","prompt":null} still gives "a".
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) {
        return zb::Fail(zb::Errorf("json: cannot unmarshal into field {} of type string", name));
      }
      *field = std::string(kv.value().as_string());
    }
    for (const auto& [name, field] : lists) {
      if (!zb::EqualFoldAscii(kv.key(), name)) continue;
      if (kv.value().is_null()) continue;
      if (!kv.value().is_array()) {
        return zb::Fail(zb::Errorf("json: cannot unmarshal into field {} of type []string", name));
      }
      // Emptied first, so a second spelling of the key replaces the list instead of adding to it:
      // "ReferenceImages":["a"] followed by "referenceimages":["b"] gives just "b".
      field->clear();
      for (const json::value& e : kv.value().as_array()) {
        if (!e.is_string()) return zb::Fail(zb::Errorf("json: cannot unmarshal into field {} of type string", name));
        field->emplace_back(e.as_string());
      }
    }
  }
  return out;
}

// Tests the shape before it decodes: a length divisible by four, the standard alphabet, and at
// most two "=" with nothing after them. "QUI=" has that shape; "QUJ" fails on its length, "QU=D"
// on the letter after the padding, and the URL alphabet's "-" and "_" on their characters.
bool IsStdBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return pad <= 2 && zb::Base64Decode(s).has_value();
}

bool IsHTTP(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// The references of images, the input image first; the video and audio
// references are only checked.
zb::Result<std::vector<std::string>> NormalizeMediaRefs(std::string_view kind, const MediaGenRequest& r) {
  std::vector<std::string> out;
  // The input image counts for images alone; a video request that carries one goes on without it,
  // and it is not checked. For an image it takes the first place in the list, ahead of the
  // reference images.
  if (kind == kKindImage && !r.InputImage.empty()) {
    zb::Result<std::string> ref = NormalizeMediaRef(r.InputImage);
    if (!ref) return zb::Fail(zb::Wrapf(ref.error(), "InputImage: {}", ref.error().Text()));
    out.push_back(std::move(*ref));
  }
  // The first bad reference fails the whole request, named by its field. An empty entry passes
  // NormalizeMediaRef and stays in the list as an empty string.
  for (const std::string& e : r.ReferenceImages) {
    zb::Result<std::string> ref = NormalizeMediaRef(e);
    if (!ref) return zb::Fail(zb::Wrapf(ref.error(), "ReferenceImages: {}", ref.error().Text()));
    out.push_back(std::move(*ref));
  }
  // Checked whatever the kind, so an image request with a bad video or audio reference fails too,
  // although no image route passes these lists on. Base64 and data URIs, which images may use, are
  // refused here.
  for (const std::string& e : r.ReferenceVideos) {
    if (!IsHTTP(e)) return zb::Fail(zb::Errorf("ReferenceVideos: {} must be an http(s) URL", zb::Quote(e)));
  }
  for (const std::string& e : r.ReferenceAudios) {
    if (!IsHTTP(e)) return zb::Fail(zb::Errorf("ReferenceAudios: {} must be an http(s) URL", zb::Quote(e)));
  }
  return out;
}

// One call under `ctx` with a JSON body handed over as bytes; the reply's
// JSON text.
zb::Result<std::string> InvokeServiceRaw(const wc::ContextPtr& ctx, const wa::RefPtr& ref, std::string_view call_id,
                                         const json::object& body) {
  zb::Result<wa::CallPtr> call = ref->Invoke(ctx, call_id, zs::Any(zs::Bytes(json::serialize(body))));
  if (!call) return zb::Fail(zb::Wrapf(call.error(), "invoke {}: {}", zb::Quote(call_id), call.error().Text()));
  // A call can succeed and still hand back a null handle; this is tested before the handle is
  // used.
  if (!*call) return zb::Fail(zb::Errorf("invoke {} returned nil", zb::Quote(call_id)));
  // The handle is closed once the reply has been taken and before the reply is examined, so a
  // failed reply closes it too.
  zb::Result<zs::Any> reply = (*call)->Final(ctx);
  (void)(*call)->Close();
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "invoke {}: {}", zb::Quote(call_id), reply.error().Text()));
  // The reply comes in one of three forms: raw JSON and bytes pass through as text, and other
  // values are encoded. Empty raw JSON becomes "null", so the callers' decoders get text they can
  // parse.
  if (const auto* raw = reply->Get<zs::RawJSON>()) return raw->empty() ? std::string("null") : raw->text();
  if (const auto* bytes = reply->Get<zs::Bytes>()) return bytes->str();
  return zt::MarshalJSON(*reply);
}

// The active media account of a kind; any failure reads as none.
domain::MediaActiveAccountResp ActiveMediaAccountFor(const DispatchDeps& deps, const wc::ContextPtr& ctx,
                                                     std::string_view kind) {
  domain::MediaActiveAccountResp out;
  const wa::RefPtr media = deps.cache->Find("media");
  if (!media) return out;
  zb::Result<std::string> reply = InvokeServiceRaw(ctx, media, kCallActiveAccount, {{"Kind", json::string(kind)}});
  // A new record is returned instead of `out`, because a decoding that failed halfway may have
  // filled some of its members.
  if (!reply || !zt::UnmarshalJSON(*reply, out)) return domain::MediaActiveAccountResp{};
  return out;
}

zb::Result<MediaUnit> ResolveMediaUnit(const DispatchDeps& deps, const wc::ContextPtr& ctx, std::string_view kind,
                                       std::string_view provider, std::string_view model) {
  const wa::RefPtr aggregator = deps.cache->Find("aiaggregator");
  if (!aggregator) return zb::Fail(zb::Error("aggregator service unavailable"));
  // Members that are empty are left out of the body, so with neither a provider nor a model the
  // aggregator receives {} and makes the choice itself.
  json::object body;
  if (!provider.empty()) body["Provider"] = json::string(provider);
  if (!model.empty()) body["Model"] = json::string(model);
  zb::Result<std::string> reply =
      InvokeServiceRaw(ctx, aggregator, kind == kKindVideo ? kCallVideoResolve : kCallImageResolve, body);
  if (!reply) return zb::Fail(reply.error());
  // One reply record serves both kinds, the video resolve included.
  domain::AIAggregatorImageResolveResp r;
  if (zb::Status st = zt::UnmarshalJSON(*reply, r); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "decode resolve response: {}", st.error().Text()));
  }
  // Filled by position, so this order must follow the members of MediaUnit. They are all strings:
  // after a reordering there this would still compile, with the token, say, landing in the wrong
  // member.
  return MediaUnit{r.Endpoint, r.Protocol, r.AuthToken, r.UserAgent, r.Proxy, r.Model, r.ProviderName};
}

std::string LowerTrimmed(std::string_view s) {
  std::string out(zb::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parameters a route passes: the unit's five, then the request's
// members its row names.
MediaGenParams ParamsFor(MediaRoute route, std::string_view kind, const MediaGenRequest& r,
                         const std::vector<std::string>& refs, const MediaUnit& u) {
  // The route decides which request members reach the generator; what a case does not set keeps
  // its default. Watermark, for one, stays true except on the Ark route, which turns it off.
  MediaGenParams p;
  p.Kind = std::string(kind);
  p.Prompt = r.Prompt;
  p.Endpoint = u.Endpoint;
  p.APIKey = u.APIKey;
  p.UserAgent = u.UserAgent;
  p.Proxy = u.Proxy;
  p.Model = u.Model;
  p.AspectRatio = r.AspectRatio;
  const std::int32_t duration = ParseMediaDuration(r.Duration);
  switch (route) {
    case MediaRoute::kImageGemini:
      p.Quality = r.Quality;
      p.Size = r.Size;
      p.ReferenceImages = refs;
      break;
    case MediaRoute::kImageMiniMax:
    case MediaRoute::kImageQwen:
      p.Size = r.Size;
      p.ReferenceImages = refs;
      break;
    case MediaRoute::kImageGeneric:
      // The generic image route takes its size from the aspect ratio and not from the request's
      // Size: "16:9" gives "1536x1024" even when Size says something else.
      p.Size = GenericImageSize(r.AspectRatio);
      p.ReferenceImages = refs;
      break;
    case MediaRoute::kVideoGemini: p.DurationSeconds = duration; break;
    case MediaRoute::kVideoArk:
      p.DurationSeconds = duration;
      p.ReferenceImages = refs;
      p.ReferenceVideos = r.ReferenceVideos;
      p.ReferenceAudios = r.ReferenceAudios;
      p.GenerateAudio = true;
      p.Watermark = false;
      break;
    case MediaRoute::kVideoQwen:
    case MediaRoute::kVideoGeneric:
      p.DurationSeconds = duration;
      p.ReferenceImages = refs;
      p.ReferenceAudios = r.ReferenceAudios;
      break;
  }
  return p;
}

// The platform's MIME table, type to its first extension, read once.
const std::map<std::string, std::string, std::less<>>& MimeTable() {
  static zb::NoDestructor<const std::map<std::string, std::string, std::less<>>> table([] {
    std::map<std::string, std::string, std::less<>> out;
    // A missing or unreadable file leaves the table empty, and MediaExtFor then answers with its
    // fallbacks.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // A type listed without an extension fails the second read and is skipped. A line
      // "image/jpeg jpeg jpg" stores "jpeg", and emplace keeps the first line when a type appears
      // again.
      if (words >> type >> ext) out.emplace(LowerTrimmed(type), ext);
    }
    return out;
  }());
  return *table;
}

std::string JoinPath(const std::string& a, std::string_view b) { return (fs::path(a) / std::string(b)).string(); }

}  // namespace

void SetMediaGenerator(MediaGenerator generator) {
  // An empty function is stored as a null pointer, so installing one takes the generator away and
  // later generations fail as unavailable.
  auto fresh = generator ? std::make_shared<const MediaGenerator>(std::move(generator)) : nullptr;
  std::lock_guard lk(Generators().mu);
  Generators().generator = std::move(fresh);
}

zb::Result<GeneratedMedia> GenerateMedia(const wc::ContextPtr& ctx, MediaRoute route, const MediaGenParams& params) {
  std::shared_ptr<const MediaGenerator> generator;
  {
    std::lock_guard lk(Generators().mu);
    generator = Generators().generator;
  }
  if (!generator || !*generator) return zb::Fail(zb::Error("media generator unavailable"));
  return (*generator)(ctx, route, params);
}

// A protocol, when present, settles the family by exact comparison, and the provider name is not
// looked at. A unit with protocol "openai" and provider "Gemini" is therefore not in this family,
// while one without a protocol and with " Gemini " is.
bool IsGeminiMediaUnit(const MediaUnit& u) {
  if (!u.Protocol.empty()) return u.Protocol == "gemini";
  return LowerTrimmed(u.ProviderName) == "gemini";
}

bool IsMiniMaxMediaUnit(const MediaUnit& u) {
  if (!u.Protocol.empty()) return u.Protocol == "minimax";
  return LowerTrimmed(u.ProviderName) == "minimax";
}

bool IsQwenMediaUnit(const MediaUnit& u, std::string_view kind) {
  // The protocol "dashscope" counts for images alone; a video unit that names it takes the generic
  // route. As a provider name, "dashscope" counts for both kinds.
  if (!u.Protocol.empty()) return u.Protocol == "qwen" || (kind == kKindImage && u.Protocol == "dashscope");
  const std::string name = LowerTrimmed(u.ProviderName);
  return name == "qwen" || name == "dashscope" || name == "bailian";
}

bool IsArkMediaUnit(const MediaUnit& u) {
  if (!u.Protocol.empty()) return u.Protocol == "ark";
  const std::string name = LowerTrimmed(u.ProviderName);
  return name == "ark" || name == "volcengine" || name == "byteplus";
}

// MiniMax is asked about for images alone and Ark for videos alone, so a MiniMax video unit or an
// Ark image unit ends on the generic route of its kind.
MediaRoute RouteFor(std::string_view kind, const MediaUnit& u) {
  if (kind == kKindVideo) {
    if (IsGeminiMediaUnit(u)) return MediaRoute::kVideoGemini;
    if (IsArkMediaUnit(u)) return MediaRoute::kVideoArk;
    if (IsQwenMediaUnit(u, kind)) return MediaRoute::kVideoQwen;
    return MediaRoute::kVideoGeneric;
  }
  if (IsGeminiMediaUnit(u)) return MediaRoute::kImageGemini;
  if (IsMiniMaxMediaUnit(u)) return MediaRoute::kImageMiniMax;
  if (IsQwenMediaUnit(u, kind)) return MediaRoute::kImageQwen;
  return MediaRoute::kImageGeneric;
}

std::int32_t ParseMediaDuration(std::string_view text) {
  if (text.ends_with('s')) text.remove_suffix(1);
  text = zb::TrimSpace(text);
  // Nine characters at most, a sign included, keep the value at 999999999 or below, so the sum in
  // the loop cannot overflow 32 bits.
  if (text.empty() || text.size() > 9) return 0;
  std::int32_t v = 0;
  std::size_t i = 0;
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) i = 1;
  if (i == text.size()) return 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
  }
  // Zero means the generator's default. "8s" gives 8 and "+8" gives 8; "-8" is read as digits and
  // then turned into 0.
  return negative || v < 1 ? 0 : v;
}

zb::Result<std::string> NormalizeMediaRef(std::string_view ref) {
  // What passes is returned unchanged; of a data URI just the prefix is tested.
  if (ref.empty() || IsHTTP(ref) || ref.starts_with("data:") || IsStdBase64(ref)) return std::string(ref);
  std::string shown(ref);
  // The message quotes 64 bytes at most, so a large payload that fails the test does not end up
  // whole in the error text.
  if (shown.size() > 64) shown = shown.substr(0, 64) + "…";
  return zb::Fail(
      zb::Errorf("{} is neither an http(s) URL, data URI, nor base64 — local file paths are not accepted "
                 "(send base64 or a URL)",
                 zb::Quote(shown)));
}

std::string GenericImageSize(std::string_view aspect_ratio) {
  // The ratios are compared as text and not computed: "9:16" is tall, but "18:32", "1:1" and an
  // empty ratio all fall through to the square size.
  for (std::string_view tall : {"2:3", "3:4", "4:5", "9:16"}) {
    if (aspect_ratio == tall) return "1024x1536";
  }
  for (std::string_view wide : {"3:2", "4:3", "5:4", "16:9", "21:9"}) {
    if (aspect_ratio == wide) return "1536x1024";
  }
  return "1024x1024";
}

std::string MediaExtFor(std::string_view mime, std::string_view kind) {
  // Parameters after the ";" are cut off, so "Image/PNG; q=1" is looked up as "image/png". Without
  // a ";" the find gives npos and the whole text is kept.
  const std::string type = LowerTrimmed(mime.substr(0, mime.find(';')));
  const auto& table = MimeTable();
  if (auto it = table.find(type); it != table.end()) return it->second;
  return kind == kKindVideo ? "mp4" : "png";
}

std::string ParseOnLoadStaticDir(std::string_view config) {
  if (config.empty()) return "";
  json::error_code ec;
  json::value v = json::parse(config, ec);
  // A configuration that cannot be read counts as one without a "staticDir", and SaveAppMedia then
  // goes by the artifact path.
  if (ec || !v.is_object()) return "";
  std::string out;
  for (const auto& kv : v.as_object()) {
    if (zb::EqualFoldAscii(kv.key(), "staticDir") && kv.value().is_string()) {
      out = std::string(zb::TrimSpace(kv.value().as_string()));
    }
  }
  return out;
}

zb::Result<std::string> WriteAppMedia(const std::string& root, std::string_view kind, std::string_view bytes,
                                      std::string_view mime, std::int64_t now_ms) {
  const std::string dir = JoinPath(root, "media");
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return zb::Fail(zb::Errorf("mkdir {}: {}", dir, ec.message()));
  const std::string ext = MediaExtFor(mime, kind);
  // Two files of one kind made in one millisecond would share a name; the
  // later one moves on to the next free millisecond, never over the first.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // With 1000 as the time, "image-1000.png" comes first, then "image-1001.png" if that is taken,
    // and so on up to "image-1999.png".
    const std::string name = fmt::format("{}-{}.{}", kind, now_ms + attempt, ext);
    const std::string path = JoinPath(dir, name);
    // O_EXCL joins the test for an existing file and its creation into one step, so two tasks
    // cannot both take a name. A taken name gives EEXIST and moves to the next; any other failure
    // ends the search.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return zb::Fail(zb::Errorf("write {}: {}", path, std::strerror(errno)));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may accept fewer bytes than it was given, so the loop goes on from `done`; an
      // interrupted write is repeated.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since closing and unlinking may change errno. The unlink removes the partly
        // written file.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return zb::Fail(zb::Errorf("write {}: {}", path, std::strerror(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write as late as the close, so its result counts too.
    if (::close(fd) != 0) return zb::Fail(zb::Errorf("write {}: {}", path, std::strerror(errno)));
    return "media/" + name;
  }
  return zb::Fail(zb::Errorf("write {}: no free name", JoinPath(dir, std::string(kind) + "-*")));
}

zb::Result<std::string> SaveAppMedia(const MediaPlacement& placement, std::string_view kind, std::string_view bytes,
                                     std::string_view mime, std::int64_t now_ms) {
  if (!placement.static_dir.empty()) return WriteAppMedia(placement.static_dir, kind, bytes, mime, now_ms);
  const std::string app = appbinding::AppDirFromArtifactPath(placement.artifact_path);
  // Without this check an empty folder would make the target the relative path "media", below
  // whatever directory the host happens to run in.
  if (app.empty()) {
    return zb::Fail(zb::Errorf("cannot place generated media: artifact path {} is not anchored to an app dir",
                               zb::Quote(placement.artifact_path)));
  }
  return WriteAppMedia(app, kind, bytes, mime, now_ms);
}

std::chrono::milliseconds MediaBudget(std::string_view call_id) {
  const std::chrono::milliseconds budget = appbinding::HostCallBudget(call_id);
  return budget > std::chrono::milliseconds::zero() ? budget : kMediaDefaultBudget;
}

zb::Result<std::string> HandleMediaGenerate(const DispatchDeps& deps, std::string_view call_id,
                                            std::string_view plugin_id, const MediaPlacement& placement,
                                            std::string_view req) {
  std::string_view kind;
  if (call_id == kCallImageGenerate) {
    kind = kKindImage;
  } else if (call_id == kCallVideoGenerate) {
    kind = kKindVideo;
  } else {
    return zb::Fail(zb::Errorf("pluginhost: unknown media callID {}", zb::Quote(call_id)));
  }
  const auto fail = [&](const zb::Error& cause) {
    return zb::Fail(zb::Wrapf(cause, "pluginhost: {}: {}", call_id, cause.Text()));
  };
  // The request's own checks all come before the budget starts and before any service is called,
  // so a malformed request costs no call.
  zb::Result<MediaGenRequest> r = DecodeRequest(req);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "pluginhost: {} decode: {}", call_id, r.error().Text()));
  if (zb::TrimSpace(r->Prompt).empty()) return zb::Fail(zb::Errorf("pluginhost: {}: Prompt is required", call_id));
  if (plugin_id.empty()) return zb::Fail(zb::Errorf("pluginhost: {}: calling plugin unknown", call_id));
  if (!r->Model.empty() && r->Provider.empty()) {
    return zb::Fail(
        zb::Errorf("pluginhost: {}: model-only selection is not a unit — specify both Provider and Model, "
                   "or neither (active account / auto-pick)",
                   call_id));
  }
  zb::Result<std::vector<std::string>> refs = NormalizeMediaRefs(kind, *r);
  if (!refs) return fail(refs.error());

  // A context of the call's own, not the plug-in's invocation: the budget
  // decides, and the host's stop ends it.
  wc::Clock& clock = deps.clock != nullptr ? *deps.clock : wc::RealClock();
  auto [ctx, cancel] = wc::WithTimeout(deps.life, MediaBudget(call_id), clock);
  // Runs the cancel function on every return below, which releases the timeout.
  struct Release {
    wc::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  MediaUnit unit;
  if (!r->Provider.empty() && !r->Model.empty()) {
    // A pinned unit has no second choice: when it does not resolve, the call fails instead of
    // moving on to the active account.
    zb::Result<MediaUnit> pinned = ResolveMediaUnit(deps, ctx, kind, r->Provider, r->Model);
    if (!pinned) {
      return zb::Fail(zb::Wrapf(pinned.error(), "pluginhost: {}: resolve pinned unit {}/{}: {}", call_id, r->Provider,
                                r->Model, pinned.error().Text()));
    }
    unit = std::move(*pinned);
  } else {
    const domain::MediaActiveAccountResp active = ActiveMediaAccountFor(deps, ctx, kind);
    // An empty Kind stands for no account, which is also how a failed lookup arrives. An account
    // fills neither Protocol nor UserAgent, so RouteFor judges it by its provider name.
    if (!active.Account.Kind.empty()) {
      unit.Endpoint = active.Account.BaseURL;
      unit.APIKey = active.Account.APIKey;
      unit.Proxy = active.Account.Proxy;
      unit.Model = active.Account.Model;
      unit.ProviderName = active.Account.Provider;
    } else {
      zb::Result<MediaUnit> picked = ResolveMediaUnit(deps, ctx, kind, active.BoundProvider, active.BoundModel);
      if (!picked) {
        return zb::Fail(zb::Wrapf(picked.error(),
                                  "pluginhost: {}: no active {} media account and unit resolve failed: {}", call_id,
                                  kind, picked.error().Text()));
      }
      // The aggregator may answer without an error and still have no unit; an empty model shows
      // that, and the caller is told what to configure.
      if (picked->Model.empty()) {
        return zb::Fail(
            zb::Errorf("pluginhost: {}: no active {} media account configured and no {}-generation unit "
                       "available — add a media account or a provider unit",
                       call_id, kind, kind));
      }
      unit = std::move(*picked);
    }
  }

  // Worked out once and used twice: ParamsFor fills the members for this route, and the generator
  // must be run for the same one.
  const MediaRoute route = RouteFor(kind, unit);
  zb::Result<GeneratedMedia> made = GenerateMedia(ctx, route, ParamsFor(route, kind, *r, *refs, unit));
  if (!made) return fail(made.error());

  zb::Result<std::string> path = SaveAppMedia(placement, kind, made->Bytes, made->MimeType, clock.Now().UnixMilli());
  if (!path) return fail(path.error());
  // The unit's key, endpoint and proxy are left out of the reply.
  json::object out;
  out["Path"] = json::string(*path);
  out["MimeType"] = json::string(made->MimeType);
  out["SizeBytes"] = static_cast<std::int64_t>(made->Bytes.size());
  out["Provider"] = json::string(unit.ProviderName);
  out["Model"] = json::string(unit.Model);
  return json::serialize(out);
}

}  // namespace quillnest::pluginhost::services
