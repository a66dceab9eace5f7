// Video generation for the agent (see video.h).
#include "pkg/actor/agent/media/video.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Turns one video request into a saved file. HandleVideoGenerate first asks the media service for
// an active account; with one, GenerateVideo picks the back end by the provider's name, and
// without one the aggregator resolves a unit that supplies endpoint, key and protocol. Both routes
// run the client through Within under the generation limit and end in Save, while service calls go
// through VideoCallWithin under limits of their own. The installed generator is the only state
// kept here between calls, and its mutex guards each read and write; the rest comes in through the
// host.
std::mutex video_generator_mu;
std::shared_ptr<VideoGenerator> video_generator;  // guarded by video_generator_mu

// Trims, then lowercases, so " DashScope " becomes "dashscope". The lambda takes unsigned char
// because std::tolower is undefined for negative char values.
std::string Folded(std::string_view s) {
  std::string out(zb::TrimSpace(s));
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only the provider is folded, so the listed names must already be lowercase. The match is on the
// whole name: "qwen-max" is not "qwen".
bool OneOf(std::string_view provider, std::initializer_list<std::string_view> names) {
  const std::string p = Folded(provider);
  return std::ranges::find(names, std::string_view(p)) != names.end();
}

bool IsVideoWebAddress(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A reply read as `T`: the record itself, or any other value through JSON.
template <typename T>
zb::Result<T> VideoReplyAs(const zs::Any& reply) {
  if (const auto* r = reply.Get<T>()) return *r;
  std::string json;
  // Bytes are taken as JSON text already and parsed as they stand; other values are written out as
  // JSON first.
  if (const zs::Bytes* raw = reply.Get<zs::Bytes>()) {
    json = raw->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return zb::Fail(written.error());
    json = std::move(*written);
  }
  T out{};
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

// Blocks until the reply or the limit. The deadline hangs off the call's own lifecycle and runs on
// the host's clock, and the derived context is cancelled on success and failure alike.
zb::Result<zs::Any> VideoCallWithin(const VideoCallHost& host, const wa::PlannerPtr& planner, const wa::RefPtr& target,
                                    std::string_view call_id, const zs::Any& payload, wc::Duration limit) {
  auto [ctx, cancel] = wc::WithTimeout(host.ctx->Lifecycle(), limit, *host.clock);
  zb::Result<zs::Any> reply = planner->Call(ctx, target, call_id, payload).Await();
  cancel();
  return reply;
}

// One back end's run under its own time limit.
template <typename Run>
zb::Result<GeneratedVideo> Within(const VideoCallHost& host, Run run) {
  if (!host.generator) return zb::Fail(std::string(kErrVideoGeneratorMissing));
  auto [ctx, cancel] = wc::WithTimeout(host.ctx->Lifecycle(), kVideoGenerateLimit, *host.clock);
  // `run` must be finished with the context when it returns, since the context is cancelled right
  // after. This also lets the callers' lambdas capture their locals by reference.
  zb::Result<GeneratedVideo> out = run(*host.generator, ctx);
  cancel();
  return out;
}

// `format` needs a single {} for the cause's text; it arrives as a value at run time, hence
// fmt::runtime. Wraps can nest: an undecodable resolve reply reads "generate_video: decode video
// resolve result: ...".
zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// The time is taken after the generation, not at the request. Callers return a failure from here
// as it is, without kFmtVideoFailed.
zb::Result<std::string> Save(const VideoCallHost& host, const GeneratedVideo& video) {
  const std::string root = host.ProjectRoot();
  return SaveGeneratedMedia(root, "video", video.bytes, video.mime, host.clock->Now().UnixMilli());
}

}  // namespace

void SetVideoGenerator(std::shared_ptr<VideoGenerator> g) {
  std::lock_guard lock(video_generator_mu);
  video_generator = std::move(g);
}

// Hands out a counted copy made under the lock, so a generator replaced meanwhile stays alive for
// whoever holds it. Null until one is installed.
std::shared_ptr<VideoGenerator> CurrentVideoGenerator() {
  std::lock_guard lock(video_generator_mu);
  return video_generator;
}

bool IsGeminiProvider(std::string_view provider) { return OneOf(provider, {"gemini"}); }
bool IsMiniMaxProvider(std::string_view provider) { return OneOf(provider, {"minimax"}); }
bool IsQwenProvider(std::string_view provider) { return OneOf(provider, {"qwen", "dashscope", "bailian"}); }
bool IsArkProvider(std::string_view provider) { return OneOf(provider, {"ark", "volcengine", "doubao", "byteplus"}); }
// Overlaps with IsArkProvider but is not the same set: "imagex" belongs only here and "ark" only
// there.
bool IsDoubaoImageProvider(std::string_view provider) {
  return OneOf(provider, {"doubao", "imagex", "volcengine", "byteplus"});
}

// One trailing 's' goes before the trim, so "5 s" becomes "5 " and then "5". "5ss" keeps an 's'
// and yields 0.
std::int32_t ParseDurationSeconds(std::string_view text) {
  if (text.ends_with('s')) text.remove_suffix(1);
  text = zb::TrimSpace(text);
  std::int32_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses leftovers such as "5x"; a number too large for 32 bits sets err and also
  // gives 0.
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || n < 1) return 0;
  return n;
}

zb::Result<std::string> ResolveInputImage(std::string_view text, const LocalImageRules& rules) {
  if (text.empty() || IsVideoWebAddress(text)) return std::string(text);
  // Three outcomes: no value means the text names no file and passes unchanged, an error means the
  // file was refused, and a value holds the bytes to encode.
  std::optional<zb::Result<std::string>> local = ReadLocalImage(text, rules);
  if (!local) return std::string(text);
  if (!*local) return zb::Fail(local->error());
  return zb::Base64Encode(**local);
}

// Keeps the request's order and is all or nothing: the first refused image fails the whole list.
zb::Result<std::vector<std::string>> VideoReferenceImages(const domain::VideoGenerateReq& req,
                                                          const LocalImageRules& rules) {
  std::vector<std::string> out;
  out.reserve(req.ReferenceImages.size());
  for (const std::string& image : req.ReferenceImages) {
    zb::Result<std::string> resolved = ResolveInputImage(image, rules);
    if (!resolved) return zb::Fail(resolved.error());
    out.push_back(std::move(*resolved));
  }
  return out;
}

// No value means the service gave no answer; an answer without an account has an empty
// Account.Kind. HandleVideoGenerate treats both as no account.
std::optional<domain::MediaActiveAccountResp> ActiveMediaAccount(const VideoCallHost& host, std::string_view kind) {
  const wa::PlannerPtr planner = host.ctx->Planner();
  if (!planner) return std::nullopt;
  const wa::RefPtr media = host.ctx->LookupService(kMediaService);
  if (!media) return std::nullopt;
  domain::MediaActiveAccountReq req;
  req.Kind = std::string(kind);
  zb::Result<zs::Any> reply =
      VideoCallWithin(host, planner, media, kCallMediaActiveAccount, zs::Any(req), kMediaAccountLimit);
  if (!reply) return std::nullopt;
  // A reply that does not decode leaves the fields it could not fill empty.
  zb::Result<domain::MediaActiveAccountResp> resp = VideoReplyAs<domain::MediaActiveAccountResp>(*reply);
  return resp ? *resp : domain::MediaActiveAccountResp{};
}

zb::Result<domain::AIAggregatorVideoResolveResp> DecodeVideoResolve(const zs::Any& reply) {
  zb::Result<domain::AIAggregatorVideoResolveResp> out = VideoReplyAs<domain::AIAggregatorVideoResolveResp>(reply);
  if (!out) return zb::Fail(Wrapped(kFmtDecodeVideoResolve, out.error()));
  return out;
}

zb::Result<GeneratedVideo> GenerateVideo(const VideoCallHost& host, const domain::MediaAccount& account,
                                         const domain::VideoGenerateReq& req) {
  VideoGenParams p;
  p.prompt = req.Prompt;
  p.model = req.Model.empty() ? account.Model : req.Model;
  p.endpoint = account.BaseURL;
  p.api_key = account.APIKey;
  p.duration_seconds = ParseDurationSeconds(req.Duration);
  p.aspect_ratio = req.AspectRatio;
  p.proxy = account.Proxy;
  const LocalImageRules rules = host.LocalRules();
  // The account's provider alone picks the back end; Gemini is given no
  // reference media at all.
  if (IsGeminiProvider(account.Provider)) {
    return Within(host, [&](VideoGenerator& g, const wc::ContextPtr& ctx) { return g.GenerateGemini(ctx, p); });
  }
  if (IsArkProvider(account.Provider)) {
    // Images are resolved before Within, so a refused file ends the call before a back end is
    // asked.
    zb::Result<std::vector<std::string>> refs = VideoReferenceImages(req, rules);
    if (!refs) return zb::Fail(refs.error());
    // Set on this route only; the others leave it false.
    p.generate_audio = true;
    p.reference_images = std::move(*refs);
    p.reference_videos = req.ReferenceVideos;
    p.reference_audios = req.ReferenceAudios;
    return Within(host, [&](VideoGenerator& g, const wc::ContextPtr& ctx) { return g.GenerateArk(ctx, p); });
  }
  if (IsQwenProvider(account.Provider)) {
    zb::Result<std::vector<std::string>> refs = VideoReferenceImages(req, rules);
    if (!refs) return zb::Fail(refs.error());
    // Reference videos are not passed to this back end, only images and audio clips.
    p.reference_images = std::move(*refs);
    p.reference_audios = req.ReferenceAudios;
    return Within(host, [&](VideoGenerator& g, const wc::ContextPtr& ctx) { return g.GenerateQwen(ctx, p); });
  }
  // The generic endpoint takes the references as given: it is sent the
  // texts, and nothing local is read for it.
  GenericMediaRequest m;
  m.kind = "video";
  m.prompt = p.prompt;
  m.model = p.model;
  m.endpoint = p.endpoint;
  m.api_key = p.api_key;
  m.duration_seconds = p.duration_seconds;
  m.aspect_ratio = p.aspect_ratio;
  m.reference_images = req.ReferenceImages;
  m.reference_audios = req.ReferenceAudios;
  m.proxy = p.proxy;
  return Within(host, [&](VideoGenerator& g, const wc::ContextPtr& ctx) { return g.GenerateMedia(ctx, m); });
}

zb::Result<std::string> HandleVideoGenerate(const VideoCallHost& host, const domain::VideoGenerateReq& req) {
  const domain::MediaActiveAccountResp media =
      ActiveMediaAccount(host, "video").value_or(domain::MediaActiveAccountResp{});
  // Once an account exists its failure is final: the aggregator is not tried as a second choice.
  if (!media.Account.Kind.empty()) {
    zb::Result<GeneratedVideo> video = GenerateVideo(host, media.Account, req);
    if (!video) return zb::Fail(Wrapped(kFmtVideoFailed, video.error()));
    return Save(host, *video);
  }
  const wa::RefPtr aggregator = host.Aggregator(kVideoPool);
  if (!aggregator) return zb::Fail(std::string(kErrVideoNoAggregator));
  const wa::PlannerPtr planner = host.ctx->Planner();
  if (!planner) return zb::Fail(std::string(kErrVideoNoPlanner));
  domain::AIAggregatorVideoResolveReq resolve;
  // What the request leaves empty is filled from the names bound in the media reply, which can be
  // present even without an account.
  resolve.Provider = req.Provider.empty() ? media.BoundProvider : req.Provider;
  resolve.Model = req.Model.empty() ? media.BoundModel : req.Model;
  zb::Result<zs::Any> reply =
      VideoCallWithin(host, planner, aggregator, kCallAggregatorVideoResolve, zs::Any(resolve), kVideoResolveLimit);
  if (!reply) return zb::Fail(Wrapped(kFmtVideoResolve, reply.error()));
  zb::Result<domain::AIAggregatorVideoResolveResp> unit = DecodeVideoResolve(*reply);
  if (!unit) return zb::Fail(Wrapped(kFmtVideoFailed, unit.error()));
  // Checked on the unit itself, so a request that names its own model still fails when no unit was
  // found.
  if (unit->Model.empty()) return zb::Fail(std::string(kErrVideoNoModel));
  const LocalImageRules rules = host.LocalRules();
  zb::Result<std::vector<std::string>> refs = VideoReferenceImages(req, rules);
  if (!refs) return zb::Fail(Wrapped(kFmtVideoFailed, refs.error()));
  VideoGenParams p;
  p.prompt = req.Prompt;
  // The request's model wins, yet it runs against the unit's endpoint and key.
  p.model = req.Model.empty() ? unit->Model : req.Model;
  p.endpoint = unit->Endpoint;
  p.api_key = unit->AuthToken;
  p.protocol = unit->Protocol;
  p.duration_seconds = ParseDurationSeconds(req.Duration);
  p.aspect_ratio = req.AspectRatio;
  p.reference_images = std::move(*refs);
  p.reference_videos = req.ReferenceVideos;
  p.reference_audios = req.ReferenceAudios;
  p.user_agent = unit->UserAgent;
  p.proxy = unit->Proxy;
  zb::Result<GeneratedVideo> video =
      Within(host, [&](VideoGenerator& g, const wc::ContextPtr& ctx) { return g.Generate(ctx, p); });
  if (!video) return zb::Fail(Wrapped(kFmtVideoFailed, video.error()));
  return Save(host, *video);
}

}  // namespace quillnest::agent
