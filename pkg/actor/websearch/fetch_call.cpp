// "websearch.fetch": one GET, the body read up to its limit, the page's
// text and metadata read and sanitised, the text cut to MaxChars.
#include <fmt/format.h>

#include "pkg/actor/websearch/calls.h"
#include "pkg/actor/websearch/fetch/extract.h"
#include "pkg/actor/websearch/net/http_client.h"

namespace quillnest::websearch {

namespace zb = zarvo::base;
using zb::Result;

namespace {

// The first `n` code points of `text`, or nullopt when it has no more.
std::optional<std::string> CutCodePoints(std::string_view text, std::size_t n) {
  // Counts the code points that start before byte `i`. Text with exactly `n` of them never reaches
  // the return in the loop, so it comes back as nullopt and the caller keeps its own string.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes of UTF-8 (10xxxxxx) are skipped, so a cut falls only in front of a lead
    // byte. For "aéb" and n = 2 the lead bytes sit at 0, 1 and 3; at 3 `seen` is 2 and the first 3
    // bytes are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::nullopt;
}

}  // namespace

Result<domain::WebFetchResp> Fetch(const wendrel::concurrency::ContextPtr& ctx, const net::Client& http,
                                   const netguard::AddressGuard* guard, const domain::WebFetchReq& req) {
  const std::string url(fetch::TrimSpace(req.URL));
  // A URL of nothing but white space fails here too, since the check follows the trim.
  if (url.empty()) return zb::Fail("websearch.fetch: url is required");
  Result<net::Client::Whole> got = http.Read(ctx, net::Request{.url = url, .guard = guard}, kFetchBodyLimit);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "websearch.fetch: GET {}: {}", url, got.error().Text()));
  if (got->head.status < 200 || got->head.status > 299) {
    return zb::Fail(fmt::format("websearch.fetch: GET {} returned HTTP {}", url, got->head.status));
  }
  domain::WebFetchResp out;
  out.URL = url;
  // Another content type is no error: the caller gets the URL with no text. An answer without the
  // header is read as a page.
  if (const std::optional<std::string>& type = got->head.content_type;
      type && !type->starts_with("text/html") && !type->starts_with("text/plain")) {
    return out;
  }
  Result<fetch::Page> page = fetch::ReadPage(got->body);
  if (!page) return zb::Fail(zb::Wrapf(page.error(), "websearch.fetch: parse HTML: {}", page.error().Text()));
  out.Title = std::move(page->title);
  out.Meta.Description = std::move(page->description);
  out.Meta.SiteName = std::move(page->site_name);
  out.Meta.Lang = std::move(page->lang);
  std::string text(fetch::TrimSpace(fetch::SanitizeUserContent(page->text)));
  const std::size_t max_chars = req.MaxChars > 0 ? static_cast<std::size_t>(req.MaxChars) : kFetchDefaultMaxChars;
  // Either limit sets Truncated: the byte limit on the body here, or the code point limit on the
  // finished text below.
  out.Truncated = got->exceeded;
  if (std::optional<std::string> cut = CutCodePoints(text, max_chars)) {
    text = std::move(*cut);
    out.Truncated = true;
  }
  out.Text = std::move(text);
  return out;
}

}  // namespace quillnest::websearch
