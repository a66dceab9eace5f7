// The HTTP exchange the video providers share.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/params.h"
#include "zarvo/base/text.h"

namespace quillnest::media::core {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

// The common path of submit, poll and download: callers fill in the headers and guard fields, and
// `label` names the step in error texts. Only the body of the answer survives; its status and
// headers are dropped here.
zb::Result<std::string> VideoExchange(const wc::ContextPtr& ctx, const VideoParams& p, const VideoDialect& d,
                                      Request req, std::string_view label, std::size_t limit) {
  if (req.url.empty() || !boost::urls::parse_uri(req.url)) {
    return zb::Fail(fmt::format("{}: build request: parse {}: invalid URL", d.prefix, zb::Quote(req.url)));
  }
  zb::Result<llmclient::HttpClientPtr> client = ClientFor(p.Proxy);
  // The prefix is the bare "videogen", not `d.prefix`, because the proxy is chosen before any
  // provider is spoken to.
  if (!client) return zb::Fail(zb::Error::Prefix("videogen", client.error()));
  // Send gets `d.prefix` as its label, so an oversized answer names the provider but not the step.
  zb::Result<Response> got = Send(ctx, **client, std::move(req), limit, d.prefix);
  if (!got) {
    if (IsTooLarge(got.error())) return zb::Fail(got.error());
    return zb::Fail(zb::Wrapf(got.error(), "{}: {}: {}", d.prefix, label, got.error().Text()));
  }
  if (got->status >= 400) {
    return zb::Fail(fmt::format("{}: {} http {}: {}", d.prefix, label, got->status, Truncate(got->body)));
  }
  return std::move(got->body);
}

}  // namespace

zb::Result<std::string> VideoRoundtrip(const wc::ContextPtr& ctx, const VideoParams& p, const VideoDialect& d,
                                       std::string_view method, std::string url, std::string body) {
  Request req{.method = std::string(method), .url = std::move(url)};
  req.headers.emplace_back(d.key_header, d.bearer ? "Bearer " + p.APIKey : p.APIKey);
  req.headers.emplace_back("User-Agent", UserAgent(p.UserAgent));
  // A poll sends neither the extra headers nor `body`, even when the caller passes one. The match
  // is exact: only "POST" in capitals counts as a submit.
  if (method == "POST") {
    for (const auto& h : d.post_headers) req.headers.push_back(h);
    req.body = std::move(body);
  }
  return VideoExchange(ctx, p, d, std::move(req), method == "POST" ? "submit" : "poll", kJSONLimit);
}

zb::Result<VideoResult> DownloadVideo(const wc::ContextPtr& ctx, const VideoParams& p, const VideoDialect& d,
                                      const std::string& url, std::string_view endpoint) {
  // Tested here first so that a bad or empty address reads "build download"; the same test in
  // VideoExchange then passes for every download.
  if (!boost::urls::parse_uri(url)) {
    return zb::Fail(fmt::format("{}: build download: parse {}: invalid URL", d.prefix, zb::Quote(url)));
  }
  Request req{.method = "GET", .url = url};
  // The address comes from a provider's answer, so the guard must be set together with `trusted`;
  // without the latter, the provider's own endpoint would be held to the guard as well.
  req.guarded = true;
  req.trusted = std::string(endpoint);
  req.allowed = p.AllowedAddresses;
  req.headers.emplace_back("User-Agent", UserAgent(p.UserAgent));
  // A video kept on a storage host is fetched without the key.
  if (SameHost(url, endpoint)) req.headers.emplace_back(d.key_header, d.bearer ? "Bearer " + p.APIKey : p.APIKey);
  zb::Result<std::string> body = VideoExchange(ctx, p, d, std::move(req), "download", kVideoLimit);
  if (!body) return zb::Fail(body.error());
  // The type is fixed because VideoExchange hands back no headers to read it from.
  return VideoResult{.Data = std::move(*body), .MimeType = "video/mp4", .URL = url};
}

}  // namespace quillnest::media::core
