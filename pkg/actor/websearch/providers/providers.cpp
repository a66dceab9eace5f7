// Zhipu's web search API and DeepSeek's messages API with its server-side
// search tool: one POST each, the answer read whole (up to a cap) and
// mapped to search results.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <unordered_map>

#include "pkg/actor/websearch/net/http_client.h"
#include "pkg/actor/websearch/providers/provider.h"
#include "pkg/version/buildinfo.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::websearch::providers {

namespace zb = zarvo::base;
namespace zt = zarvo::transport;
namespace wc = wendrel::concurrency;
using zb::Result;

namespace {

// How much of a failed answer's body goes into the error text, in bytes; a longer body is cut
// there and marked with "...".
constexpr std::size_t kZhipuQuoteBytes = 200;
// In code points, not bytes. The error text in Search spells the number out, so the two change
// together.
constexpr std::size_t kZhipuMaxQueryChars = 70;

// The body of a Zhipu search. The record below ties each member to its JSON key, so a member can
// be renamed without touching the wire format as long as the tag stays.
struct ZhipuRequest {
  std::string search_query;
  std::string search_engine;
  bool search_intent = false;
  std::int32_t count = 0;
  std::string search_recency_filter;
  std::string content_size;
};
ZARVO_RECORD(ZhipuRequest, "websearch", ZARVO_FIELD(search_query, "SearchQuery", R"(json:"search_query")"),
             ZARVO_FIELD(search_engine, "SearchEngine", R"(json:"search_engine")"),
             ZARVO_FIELD(search_intent, "SearchIntent", R"(json:"search_intent")"),
             ZARVO_FIELD(count, "Count", R"(json:"count,omitempty")"),
             ZARVO_FIELD(search_recency_filter, "SearchRecencyFilter", R"(json:"search_recency_filter,omitempty")"),
             ZARVO_FIELD(content_size, "ContentSize", R"(json:"content_size,omitempty")"));

// One hit as Zhipu sends it. Search copies all of it to the domain result except `refer`, which
// has no counterpart there.
struct ZhipuResult {
  std::string title, link, content, media, icon, refer, publish_date;
};
ZARVO_RECORD(ZhipuResult, "websearch", ZARVO_FIELD(title, "Title", R"(json:"title")"),
             ZARVO_FIELD(link, "Link", R"(json:"link")"), ZARVO_FIELD(content, "Content", R"(json:"content")"),
             ZARVO_FIELD(media, "Media", R"(json:"media")"), ZARVO_FIELD(icon, "Icon", R"(json:"icon")"),
             ZARVO_FIELD(refer, "Refer", R"(json:"refer")"),
             ZARVO_FIELD(publish_date, "PublishDate", R"(json:"publish_date")"));

struct ZhipuError {
  std::string code, message;
};
ZARVO_RECORD(ZhipuError, "websearch", ZARVO_FIELD(code, "Code", R"(json:"code")"),
             ZARVO_FIELD(message, "Message", R"(json:"message")"));

// `error` is optional because an answer with status 200 may still carry one; Search looks for it
// before it uses the results.
struct ZhipuResponse {
  std::string id;
  std::int64_t created = 0;
  std::vector<ZhipuResult> search_result;
  std::optional<ZhipuError> error;
};
ZARVO_RECORD(ZhipuResponse, "websearch", ZARVO_FIELD(id, "Id", R"(json:"id")"),
             ZARVO_FIELD(created, "Created", R"(json:"created")"),
             ZARVO_FIELD(search_result, "SearchResult", R"(json:"search_result")"),
             ZARVO_FIELD(error, "Error", R"(json:"error")"));

struct DeepSeekTextBlock {
  std::string type, text;
};
ZARVO_RECORD(DeepSeekTextBlock, "websearch", ZARVO_FIELD(type, "Type", R"(json:"type")"),
             ZARVO_FIELD(text, "Text", R"(json:"text")"));
struct DeepSeekMessage {
  std::string role;
  std::vector<DeepSeekTextBlock> content;
};
ZARVO_RECORD(DeepSeekMessage, "websearch", ZARVO_FIELD(role, "Role", R"(json:"role")"),
             ZARVO_FIELD(content, "Content", R"(json:"content")"));
struct DeepSeekTool {
  std::string type, name;
  std::int32_t max_uses = 0;
};
ZARVO_RECORD(DeepSeekTool, "websearch", ZARVO_FIELD(type, "Type", R"(json:"type")"),
             ZARVO_FIELD(name, "Name", R"(json:"name")"),
             ZARVO_FIELD(max_uses, "MaxUses", R"(json:"max_uses,omitempty")"));
struct DeepSeekRequest {
  std::string model;
  std::int32_t max_tokens = 0;
  std::vector<DeepSeekMessage> messages;
  std::vector<DeepSeekTool> tools;
};
ZARVO_RECORD(DeepSeekRequest, "websearch", ZARVO_FIELD(model, "Model", R"(json:"model")"),
             ZARVO_FIELD(max_tokens, "MaxTokens", R"(json:"max_tokens")"),
             ZARVO_FIELD(messages, "Messages", R"(json:"messages")"), ZARVO_FIELD(tools, "Tools", R"(json:"tools")"));

struct DeepSeekCitation {
  std::string url, cited_text;
};
ZARVO_RECORD(DeepSeekCitation, "websearch", ZARVO_FIELD(url, "Url", R"(json:"url")"),
             ZARVO_FIELD(cited_text, "CitedText", R"(json:"cited_text")"));
struct DeepSeekWebResult {
  std::string url, title, page_age;
};
ZARVO_RECORD(DeepSeekWebResult, "websearch", ZARVO_FIELD(url, "Url", R"(json:"url")"),
             ZARVO_FIELD(title, "Title", R"(json:"title")"), ZARVO_FIELD(page_age, "PageAge", R"(json:"page_age")"));
// One record stands for every kind of content block, and `type` tells which members matter. Search
// reads `citations` from "text" blocks and `content` from "web_search_tool_result" blocks, and
// passes over other types.
struct DeepSeekBlock {
  std::string type, text;
  std::vector<DeepSeekCitation> citations;
  std::vector<DeepSeekWebResult> content;
};
ZARVO_RECORD(DeepSeekBlock, "websearch", ZARVO_FIELD(type, "Type", R"(json:"type")"),
             ZARVO_FIELD(text, "Text", R"(json:"text")"), ZARVO_FIELD(citations, "Citations", R"(json:"citations")"),
             ZARVO_FIELD(content, "Content", R"(json:"content")"));
struct DeepSeekResponse {
  std::vector<DeepSeekBlock> content;
};
ZARVO_RECORD(DeepSeekResponse, "websearch", ZARVO_FIELD(content, "Content", R"(json:"content")"));

struct DeepSeekInnerError {
  std::string message;
};
ZARVO_RECORD(DeepSeekInnerError, "websearch", ZARVO_FIELD(message, "Message", R"(json:"message")"));
// Holds both places an error message may stand, nested under "error" or at the top level;
// DeepSeekErrorMessage picks between them.
struct DeepSeekErrorBody {
  std::optional<DeepSeekInnerError> error;
  std::string message;
};
ZARVO_RECORD(DeepSeekErrorBody, "websearch", ZARVO_FIELD(error, "Error", R"(json:"error")"),
             ZARVO_FIELD(message, "Message", R"(json:"message")"));

// Built on first use and then shared. The language makes the initialisation of a local static
// thread-safe, so searches running at once may call this.
const std::string& UserAgent() {
  static const std::string ua = "QuillNest/" + version::LocalVersion();
  return ua;
}

// Counts the bytes that are not UTF-8 continuation bytes: "né" has 3 bytes and gives 2.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Puts the provider and the failed step in front of the cause, as in "zhipu: request failed:
// timeout after 5000 ms".
zb::Error Wrapped(std::string_view label, std::string_view what, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}: {}", label, what, cause.Text());
}

// Posts `body` and reads the answer whole, refusing one over the cap.
Result<net::Client::Whole> Post(const wc::ContextPtr& ctx, const net::Client& http, std::string_view label,
                                std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                std::string body) {
  // Any HTTP status comes back as a value, for the providers judge it differently. The request
  // names no guard, so an endpoint may be at any address.
  net::Request req{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
  Result<net::Client::Whole> got = http.Read(ctx, req, kMaxAnswerBytes);
  if (!got) return zb::Fail(Wrapped(label, "request failed", got.error()));
  // Checked before anyone parses the body: a body cut at the cap would fail later as broken JSON
  // and hide the real cause.
  if (got->exceeded) return zb::Fail(fmt::format("{}: response exceeds {} bytes", label, kMaxAnswerBytes));
  return got;
}

// Sends the query straight to a search endpoint and maps the hits one to one, in the order
// received. Its only member is the shared client and Search is const, so one instance serves
// several searches at once.
class Zhipu final : public SearchProvider {
 public:
  explicit Zhipu(std::shared_ptr<const net::Client> http) : http_(std::move(http)) {}
  std::string ID() const override { return std::string(kZhipu); }
  std::string Name() const override { return "Zhipu Web Search"; }
  bool RequiresKey() const override { return true; }

  Result<std::vector<domain::WebSearchResult>> Search(const wc::ContextPtr& ctx, const std::string& query,
                                                      const SearchOpts& opts) const override {
    // Refused before anything is sent. The limit counts characters, so 70 Chinese characters pass
    // although they take 210 bytes.
    if (CodePoints(query) > kZhipuMaxQueryChars) return zb::Fail("zhipu: query exceeds 70 characters");
    // An empty Engine or TimeRange is replaced by a default here, so neither key goes out with an
    // empty value.
    ZhipuRequest body{.search_query = query,
                      .search_engine = opts.Engine.empty() ? "search_std" : opts.Engine,
                      .search_intent = false,
                      .count = opts.MaxResults,
                      .search_recency_filter = opts.TimeRange.empty() ? "noLimit" : opts.TimeRange,
                      .content_size = "medium"};
    Result<std::string> encoded = zt::MarshalJSON(body);
    if (!encoded) return zb::Fail(Wrapped("zhipu", "marshal request", encoded.error()));
    // The endpoint is the complete URL and is used as it stands, unlike DeepSeek's, which is a
    // base that gets a path appended.
    const std::string url = opts.Endpoint.empty() ? std::string(kZhipuDefaultURL) : opts.Endpoint;
    Result<net::Client::Whole> got = Post(
        ctx, *http_, "zhipu", url,
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + opts.ApiKey}, {"User-Agent", UserAgent()}},
        std::move(*encoded));
    if (!got) return zb::Fail(got.error());
    // Only 200 is taken as success here. The body is quoted undecoded, so the message is useful
    // even when the answer is not JSON.
    if (got->head.status != 200) {
      std::string quoted =
          got->body.size() > kZhipuQuoteBytes ? got->body.substr(0, kZhipuQuoteBytes) + "..." : got->body;
      return zb::Fail(fmt::format("zhipu: HTTP {}: {}", got->head.status, quoted));
    }
    ZhipuResponse resp;
    if (zb::Status st = zt::UnmarshalJSON(got->body, resp); !st) {
      return zb::Fail(Wrapped("zhipu", "parse response", st.error()));
    }
    if (resp.error) return zb::Fail(fmt::format("zhipu: error {}: {}", resp.error->code, resp.error->message));
    std::vector<domain::WebSearchResult> out;
    out.reserve(resp.search_result.size());
    // The strings are moved out, so `resp` must not be read after this loop. The number of results
    // is left to the `count` sent with the request; nothing is cut here.
    for (ZhipuResult& r : resp.search_result) {
      out.push_back(domain::WebSearchResult{.Title = std::move(r.title),
                                            .URL = std::move(r.link),
                                            .Snippet = std::move(r.content),
                                            .Source = std::move(r.media),
                                            .Icon = std::move(r.icon),
                                            .PublishedDate = std::move(r.publish_date)});
    }
    return out;
  }

 private:
  std::shared_ptr<const net::Client> http_;
};

// Has a language model run the search through a server-side tool, then builds the results from the
// tool's blocks rather than from the model's prose. The prose matters only for its citations,
// which supply the snippets.
class DeepSeek final : public SearchProvider {
 public:
  explicit DeepSeek(std::shared_ptr<const net::Client> http) : http_(std::move(http)) {}
  std::string ID() const override { return std::string(kDeepSeek); }
  std::string Name() const override { return "DeepSeek Search"; }
  bool RequiresKey() const override { return true; }

  Result<std::vector<domain::WebSearchResult>> Search(const wc::ContextPtr& ctx, const std::string& query,
                                                      const SearchOpts& opts) const override {
    // TimeRange and Engine play no part in this request, and MaxResults is applied only to the
    // finished list. The tool may be used up to 5 times, so one answer can hold several result
    // blocks.
    DeepSeekRequest body{
        .model = "deepseek-v4-flash",
        .max_tokens = 4096,
        .messages = {DeepSeekMessage{
            .role = "user",
            .content = {DeepSeekTextBlock{.type = "text", .text = "Perform a web search for the query: " + query}}}},
        .tools = {DeepSeekTool{.type = "web_search_20250305", .name = "web_search", .max_uses = 5}}};
    Result<std::string> encoded = zt::MarshalJSON(body);
    if (!encoded) return zb::Fail(Wrapped("deepseek", "marshal request", encoded.error()));
    std::string base = opts.Endpoint.empty() ? std::string(kDeepSeekDefaultBase) : opts.Endpoint;
    // One trailing slash is dropped, so that a base ending in "/v1" and one ending in "/v1/" both
    // lead to "/v1/messages".
    if (base.ends_with('/')) base.pop_back();
    // The key travels in two headers, `x-api-key` and a bearer token; a change to how it is passed
    // has to cover both.
    Result<net::Client::Whole> got = Post(ctx, *http_, "deepseek", base + "/messages",
                                          {{"Content-Type", "application/json"},
                                           {"x-api-key", opts.ApiKey},
                                           {"Authorization", "Bearer " + opts.ApiKey},
                                           {"anthropic-version", "2023-06-01"},
                                           {"User-Agent", UserAgent()}},
                                          std::move(*encoded));
    if (!got) return zb::Fail(got.error());
    // Any 2xx is accepted. Otherwise the decoded message is added when there is one, and an
    // unreadable or empty body leaves the status alone in the error.
    if (got->head.status < 200 || got->head.status > 299) {
      const std::string msg = DeepSeekErrorMessage(got->body);
      if (!msg.empty()) return zb::Fail(fmt::format("deepseek: HTTP {}: {}", got->head.status, msg));
      return zb::Fail(fmt::format("deepseek: HTTP {}", got->head.status));
    }
    DeepSeekResponse resp;
    if (zb::Status st = zt::UnmarshalJSON(got->body, resp); !st) {
      return zb::Fail(Wrapped("deepseek", "parse response", st.error()));
    }
    // Snippets by URL, gathered in a pass of their own because the text that cites a page may come
    // after the block that lists it. `emplace` leaves an existing entry alone, so the first
    // citation of a URL wins.
    std::unordered_map<std::string, std::string> cited;
    for (const DeepSeekBlock& b : resp.content) {
      if (b.type != "text") continue;
      for (const DeepSeekCitation& c : b.citations) cited.emplace(c.url, c.cited_text);
    }
    // Tells a search that found nothing from one that never took place: an empty result block
    // gives an empty list, no block at all gives an error.
    bool ran = false;
    std::set<std::string> taken;
    std::vector<domain::WebSearchResult> out;
    for (const DeepSeekBlock& b : resp.content) {
      if (b.type != "web_search_tool_result") continue;
      ran = true;
      for (const DeepSeekWebResult& r : b.content) {
        // `insert` reports false for a URL already taken, so the first occurrence stays and `out`
        // keeps the order of arrival. URLs a, b, a give a, b. A result without a URL is dropped.
        if (r.url.empty() || !taken.insert(r.url).second) continue;
        auto snippet = cited.find(r.url);
        domain::WebSearchResult result;
        result.Title = r.title;
        result.URL = r.url;
        // A page the text never cites is still returned, with its snippet left at the default.
        if (snippet != cited.end()) result.Snippet = snippet->second;
        result.PublishedDate = r.page_age;
        out.push_back(std::move(result));
      }
    }
    if (!ran) return zb::Fail("deepseek: no web_search_tool_result blocks");
    // The cut comes after duplicates are gone, so they use up no places: with MaxResults 3, URLs
    // a, b, a, c still give three results. Zero or less means no cut.
    if (opts.MaxResults > 0 && out.size() > static_cast<std::size_t>(opts.MaxResults)) out.resize(opts.MaxResults);
    return out;
  }

 private:
  std::shared_ptr<const net::Client> http_;
};

}  // namespace

std::string DeepSeekErrorMessage(std::string_view body) {
  DeepSeekErrorBody decoded;
  // A body that is not the expected JSON is no failure of its own; the empty string lets the
  // caller report the status alone.
  if (!zt::UnmarshalJSON(body, decoded)) return {};
  // An empty nested message counts as missing, so {"error":{"message":""},"message":"busy"} gives
  // "busy".
  if (decoded.error && !decoded.error->message.empty()) return decoded.error->message;
  return decoded.message;
}

// The provider shares ownership of the client, which therefore lives at least as long as the
// provider; one client can be handed to both factories.
std::shared_ptr<SearchProvider> NewZhipu(std::shared_ptr<const net::Client> http) {
  return std::make_shared<Zhipu>(std::move(http));
}
std::shared_ptr<SearchProvider> NewDeepSeek(std::shared_ptr<const net::Client> http) {
  return std::make_shared<DeepSeek>(std::move(http));
}

}  // namespace quillnest::websearch::providers
