// The generic media endpoint: submit, unwrap, search, poll, fetch.
#include "pkg/actor/media/endpoint/endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/json_read.h"
#include "zarvo/base/text.h"

namespace quillnest::media::endpoint {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;

namespace {

// The outermost value is depth 0 and a value at depth 5 is still examined. Arrays use up a level
// just as objects do.
constexpr int kMaxDepth = 5;
// PollTask compares these exactly, so the case of the reply's status matters.
constexpr std::string_view kFailureStatuses[] = {"failed", "error", "canceled", "cancelled"};
constexpr std::string_view kBase64Keys[] = {"b64_json", "b64", "base64"};
constexpr std::string_view kURLKeys[] = {"url", "image_url", "video_url", "download_url", "file"};
constexpr std::string_view kMimeKeys[] = {"mime_type", "mimeType", "content_type", "contentType"};
// The order is the search order: media under "output" is found before media under "data".
constexpr std::string_view kNestedKeys[] = {"output", "result", "results", "data", "images", "videos", "url_results"};
constexpr std::string_view kErrorKeys[] = {"error", "error_message", "message", "detail"};

std::string DefaultMime(std::string_view kind) { return kind == "video" ? "video/mp4" : "image/png"; }

// The URL as errors show it: a password in its user part masked.
std::string Redacted(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  // Text that does not parse, or has no password, is shown unchanged.
  if (!parsed || !parsed->has_password()) return url;
  // The parse result is a read-only view, so the password is replaced in a copy that owns its
  // text.
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

class Client {
 public:
  Client(const wc::ContextPtr& ctx, const Params& p, std::string base, llmclient::HttpClientPtr http)
      : ctx_(ctx), p_(p), base_(std::move(base)), http_(std::move(http)) {}

  // One exchange named `op` ("post", "poll", "download") in errors.
  zb::Result<std::string> Roundtrip(std::string_view op, core::Request req, std::size_t limit) const {
    // parse_uri insists on a scheme, so an endpoint given as a bare path fails here before any
    // request is made.
    if (req.url.empty() || !boost::urls::parse_uri(req.url)) {
      return zb::Fail(fmt::format("mediagen: build request: parse {}: invalid URL", zb::Quote(req.url)));
    }
    // This must be taken before req is moved into Send, because the error texts below still need
    // the address.
    const std::string shown = Redacted(req.url);
    zb::Result<core::Response> got = core::Send(ctx_, *http_, std::move(req), limit, "mediagen");
    if (!got) {
      if (core::IsTooLarge(got.error())) return zb::Fail(got.error());
      return zb::Fail(
          zb::Wrapf(got.error(), "mediagen: {} {} model {}: {}", op, shown, zb::Quote(p_.Model), got.error().Text()));
    }
    // Statuses below 400 hand their body on, and the callers decide from its content whether it is
    // usable.
    if (got->status >= 400) {
      return zb::Fail(fmt::format("mediagen: {} {} model {}: http {}: {}", op, shown, zb::Quote(p_.Model), got->status,
                                  core::Truncate(got->body)));
    }
    return std::move(got->body);
  }

  // This attaches the key every time, so it serves the submit and the polls, both built on the
  // configured base. Downloads build their own request in ResolveMedia.
  core::Request WithHeaders(std::string method, std::string url, std::string body = {}) const {
    core::Request req{.method = std::move(method), .url = std::move(url)};
    req.headers.emplace_back("Authorization", "Bearer " + p_.APIKey);
    req.headers.emplace_back("User-Agent", core::UserAgent(p_.UserAgent));
    if (req.method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
  }

  std::size_t MediaLimit() const { return p_.Kind == "video" ? core::kVideoLimit : core::kImageLimit; }

  // The context and the parameters are held by reference, so a Client must not outlive the
  // Generate call that made it. The base and the HTTP client handle are its own.
  const wc::ContextPtr& ctx_;
  const Params& p_;
  std::string base_;
  llmclient::HttpClientPtr http_;
};

struct Media {
  // An empty mime means the reply named none and ResolveMedia fills in the default for the kind.
  std::string base64, url, mime;
};

std::optional<Media> DirectKeys(const json::object& o, std::string_view kind) {
  Media m;
  for (std::string_view k : kBase64Keys) {
    if (std::string v = core::Str(&o, k); !v.empty()) {
      m.base64 = std::move(v);
      break;
    }
  }
  for (std::string_view k : kURLKeys) {
    // A value that is not a URL is skipped and the next key is tried, so a "file" member holding a
    // plain name does not count as media.
    if (std::string v = core::Str(&o, k); core::IsURL(v)) {
      m.url = std::move(v);
      break;
    }
  }
  if (m.base64.empty() && m.url.empty()) return std::nullopt;
  m.mime = DefaultMime(kind);
  for (std::string_view k : kMimeKeys) {
    if (std::string v = core::Str(&o, k); !v.empty()) {
      m.mime = std::move(v);
      break;
    }
  }
  return m;
}

// The search is depth first and stops at the first hit, with an object's own keys tried before its
// nested ones. For {"data": ["<url>"]} the object is depth 0, the array 1 and the text 2, where
// the URL is found.
std::optional<Media> Search(const json::value& v, int depth, std::string_view kind) {
  if (depth > kMaxDepth) return std::nullopt;
  if (v.is_object()) {
    const json::object& o = v.as_object();
    if (auto m = DirectKeys(o, kind)) return m;
    for (std::string_view k : kNestedKeys) {
      // Only the listed members are entered, so a URL under some other key, such as a link to
      // documentation, is not mistaken for media.
      if (const json::value* nested = o.if_contains(k)) {
        if (auto m = Search(*nested, depth + 1, kind)) return m;
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    for (const json::value& e : v.as_array()) {
      if (auto m = Search(e, depth + 1, kind)) return m;
    }
    return std::nullopt;
  }
  if (v.is_string() && core::IsURL(v.as_string()))
    return Media{.base64 = {}, .url = std::string(v.as_string()), .mime = {}};
  return std::nullopt;
}

// A reply that is not JSON and one without media give the same empty result, and callers go on to
// other readings of it.
std::optional<Media> ExtractMedia(std::string_view reply, std::string_view kind) {
  std::optional<json::value> v = core::ParseJSON(reply);
  if (!v) return std::nullopt;
  return Search(*v, 0, kind);
}

// "data" of a {"code": <integer>, "data": ...} wrapper, else the reply.
std::string UnwrapData(const std::string& reply) {
  std::optional<json::value> v = core::ParseJSON(reply);
  if (!v || !v->is_object()) return reply;
  const json::object& o = v->as_object();
  // Only a code of another type blocks the unwrapping; a missing or null one does not. {"code": 0,
  // "data": {"id": "t1"}} becomes {"id": "t1"}, while the same reply with "code": "ok" stays
  // whole.
  if (const json::value* code = o.if_contains("code");
      code != nullptr && !code->is_int64() && !code->is_uint64() && !code->is_null()) {
    return reply;
  }
  const json::value* data = o.if_contains("data");
  // Without data the whole reply is kept, so a message beside the code can still reach ErrOrEmpty.
  if (data == nullptr || data->is_null()) return reply;
  // The data is turned back into text because the readers that follow each parse a reply from
  // text.
  return core::JSONText(*data);
}

struct TaskInfo {
  std::string id, status;
};

// Read only from an object whose three members are texts where present.
std::optional<TaskInfo> ReadTask(std::string_view reply) {
  std::optional<json::value> v = core::ParseJSON(reply);
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  for (std::string_view k : {"id", "task_id", "status"}) {
    // One member of another type, such as a numeric id, rejects the whole object, so it is not
    // read as a task at all.
    const json::value* m = o.if_contains(k);
    if (m != nullptr && !m->is_string() && !m->is_null()) return std::nullopt;
  }
  TaskInfo t{.id = core::Str(&o, "id"), .status = core::Str(&o, "status")};
  // "id" wins over "task_id" when both are filled.
  if (t.id.empty()) t.id = core::Str(&o, "task_id");
  return t;
}

// The task's error text, else the reply itself.
std::string ErrOrEmpty(const std::string& reply) {
  std::optional<json::value> v = core::ParseJSON(reply);
  if (v && v->is_object()) {
    const json::object& o = v->as_object();
    // A single member of another type rules out all of them. {"error": {"code": 1}, "message":
    // "x"} is thus shown as the reply itself, which keeps the detail inside the error object.
    bool typed = true;
    for (std::string_view k : kErrorKeys) {
      const json::value* m = o.if_contains(k);
      if (m != nullptr && !m->is_string() && !m->is_null()) typed = false;
    }
    if (typed) {
      for (std::string_view k : kErrorKeys) {
        if (std::string s = core::Str(&o, k); !s.empty()) return s;
      }
    }
  }
  return core::Truncate(reply);
}

zb::Result<Result> ResolveMedia(const Client& c, const Media& m) {
  const std::string mime = m.mime.empty() ? DefaultMime(c.p_.Kind) : m.mime;
  // Inline data is used before a URL, which saves a request when the reply carries both. URL stays
  // empty in that result.
  if (!m.base64.empty()) {
    zb::Result<std::string> bytes = core::DecodeAnyBase64(m.base64);
    if (!bytes) return zb::Fail(zb::Wrapf(bytes.error(), "mediagen: decode base64: {}", bytes.error().Text()));
    return Result{.Data = std::move(*bytes), .MimeType = mime, .URL = {}};
  }
  if (!m.url.empty()) {
    if (!boost::urls::parse_uri(m.url)) {
      return zb::Fail(fmt::format("mediagen: build download: parse {}: invalid URL", zb::Quote(m.url)));
    }
    core::Request req{.method = "GET", .url = m.url};
    // The address was chosen by the reply and not by the caller, so unlike the submit and the
    // polls this request is marked guarded and carries the base and the allowed addresses.
    req.guarded = true;
    req.trusted = c.base_;
    req.allowed = c.p_.AllowedAddresses;
    req.headers.emplace_back("User-Agent", core::UserAgent(c.p_.UserAgent));
    // Media kept on another host (a storage service) is fetched without
    // the key.
    if (core::SameHost(m.url, c.base_)) req.headers.emplace_back("Authorization", "Bearer " + c.p_.APIKey);
    zb::Result<std::string> body = c.Roundtrip("download", std::move(req), c.MediaLimit());
    if (!body) return zb::Fail(body.error());
    // The type comes from the reply or the default for the kind, not from the download's own
    // headers.
    return Result{.Data = std::move(*body), .MimeType = mime, .URL = m.url};
  }
  return zb::Fail("mediagen: no media to resolve");
}

// No status is needed for success: the task is done once a poll's reply contains media. Anything
// else, unreadable replies included, leads to another wait until WaitPoll returns an error.
zb::Result<Result> PollTask(const Client& c, const std::string& id, wc::Clock& clock) {
  const std::string url = c.base_ + "/tasks/" + id;
  for (;;) {
    if (std::optional<zb::Error> ended = core::WaitPoll(c.ctx_, clock)) {
      return zb::Fail(zb::Wrapf(*ended, "mediagen: task {} timed out: {}", id, ended->Text()));
    }
    zb::Result<std::string> reply = c.Roundtrip("poll", c.WithHeaders("GET", url), core::kJSONLimit);
    if (!reply) return zb::Fail(reply.error());
    const std::string data = UnwrapData(*reply);
    // Failure is checked before media, so a failed task whose reply still holds a URL is not taken
    // as a result.
    if (std::optional<TaskInfo> task = ReadTask(data)) {
      for (std::string_view failed : kFailureStatuses) {
        if (task->status == failed) return zb::Fail(fmt::format("mediagen: task {} failed: {}", id, ErrOrEmpty(data)));
      }
    }
    if (std::optional<Media> m = ExtractMedia(data, c.p_.Kind)) return ResolveMedia(c, *m);
  }
}

}  // namespace

zb::Result<Result> Generate(const wc::ContextPtr& ctx, const Params& p, wc::Clock& clock) {
  const std::string base = core::TrimRightSlashes(p.BaseURL);
  if (base.empty()) return zb::Fail("mediagen: empty endpoint");
  json::object job{{"model", p.Model}, {"prompt", p.Prompt}};
  std::string path;
  auto list = [](const std::vector<std::string>& items) {
    json::array a;
    for (const std::string& s : items) a.push_back(json::string(s));
    return a;
  };
  // The kind picks the path and also the field names: references go out as "image_urls" for images
  // but as "referenceImages" for videos. Resolution is sent for images only, duration and audio
  // for videos only.
  if (p.Kind == "image") {
    job["n"] = 1;
    if (!p.Size.empty()) job["size"] = p.Size;
    if (!p.Resolution.empty()) job["resolution"] = p.Resolution;
    if (!p.AspectRatio.empty()) job["aspect_ratio"] = p.AspectRatio;
    if (!p.ReferenceImages.empty()) job["image_urls"] = list(p.ReferenceImages);
    path = "/images/generations";
  } else if (p.Kind == "video") {
    if (p.Duration != 0) job["duration"] = p.Duration;
    if (!p.Size.empty()) job["size"] = p.Size;
    if (!p.AspectRatio.empty()) job["aspect_ratio"] = p.AspectRatio;
    if (!p.ReferenceImages.empty()) job["referenceImages"] = list(p.ReferenceImages);
    if (!p.ReferenceAudios.empty()) job["referenceAudios"] = list(p.ReferenceAudios);
    path = "/video/generations";
  } else {
    return zb::Fail(fmt::format("mediagen: unsupported kind {}", zb::Quote(p.Kind)));
  }
  zb::Result<llmclient::HttpClientPtr> http = core::ClientFor(p.Proxy);
  if (!http) return zb::Fail(zb::Error::Prefix("mediagen", http.error()));
  // ctx and p outlive this local, which is what its reference members need.
  const Client c(ctx, p, base, *http);
  zb::Result<std::string> reply =
      c.Roundtrip("post", c.WithHeaders("POST", base + path, core::JSONText(job)), core::kJSONLimit);
  if (!reply) return zb::Fail(reply.error());
  const std::string data = UnwrapData(*reply);
  // Media is looked for before a task id, so an endpoint that answers directly is never polled,
  // even if its reply carries an id too.
  if (std::optional<Media> m = ExtractMedia(data, p.Kind)) return ResolveMedia(c, *m);
  if (std::optional<TaskInfo> task = ReadTask(data); task && !task->id.empty()) return PollTask(c, task->id, clock);
  // The error shows the reply as received and not the unwrapped data, so the wrapper's code and
  // message stay visible.
  return zb::Fail(fmt::format("mediagen: unrecognized submit response: {}", core::Truncate(*reply)));
}

}  // namespace quillnest::media::endpoint
