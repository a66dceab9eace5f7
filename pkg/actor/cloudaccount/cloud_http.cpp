// The cloud API's exchanges over the shared HTTP transport, and their wire
// records.
#include "pkg/actor/cloudaccount/cloud_http.h"

#include <curl/curl.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/llmclient/fetch.h"
#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/transport/json.h"

namespace quillnest::cloudaccount {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;
using zb::Result;

namespace {

// Search and detail replies are small; past this they are cut (and then
// fail to decode) rather than held without a bound.
constexpr std::size_t kMaxReplyBytes = 8u << 20;

struct RefreshRequest {
  std::string RefreshToken;
};
ZARVO_RECORD(RefreshRequest, "cloudaccount", ZARVO_FIELD(RefreshToken, "RefreshToken", R"(json:"refresh_token")"));

struct RefreshResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string ExpiresAt;
};
ZARVO_RECORD(RefreshResponse, "cloudaccount", ZARVO_FIELD(AccessToken, "AccessToken", R"(json:"access_token")"),
             ZARVO_FIELD(RefreshToken, "RefreshToken", R"(json:"refresh_token")"),
             ZARVO_FIELD(TokenType, "TokenType", R"(json:"token_type")"),
             ZARVO_FIELD(ExpiresIn, "ExpiresIn", R"(json:"expires_in")"),
             ZARVO_FIELD(ExpiresAt, "ExpiresAt", R"(json:"expires_at")"));

// A store item, with the detail reply's extra keys beside it.
struct CloudItem {
  std::string ID;
  std::string ContentType;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string Version;
  std::string AuthorID;
  std::string Status;
  std::string Sha256;
  std::int64_t DownloadCount = 0;
  std::string Signature;
  zs::RawJSON Manifest;
};
ZARVO_RECORD(CloudItem, "cloudaccount", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(ContentType, "ContentType", R"(json:"content_type")"),
             ZARVO_FIELD(Name, "Name", R"(json:"name")"), ZARVO_FIELD(Slug, "Slug", R"(json:"slug")"),
             ZARVO_FIELD(Description, "Description", R"(json:"description,omitempty")"),
             ZARVO_FIELD(Version, "Version", R"(json:"version")"),
             ZARVO_FIELD(AuthorID, "AuthorID", R"(json:"author_id")"),
             ZARVO_FIELD(Status, "Status", R"(json:"status")"), ZARVO_FIELD(Sha256, "Sha256", R"(json:"sha256")"),
             ZARVO_FIELD(DownloadCount, "DownloadCount", R"(json:"download_count")"),
             ZARVO_FIELD(Signature, "Signature", R"(json:"signature,omitempty")"),
             ZARVO_FIELD(Manifest, "Manifest", R"(json:"manifest,omitempty")"));

struct CloudList {
  std::vector<CloudItem> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};
ZARVO_RECORD(CloudList, "cloudaccount", ZARVO_FIELD(Items, "Items", R"(json:"items")"),
             ZARVO_FIELD(Total, "Total", R"(json:"total")"), ZARVO_FIELD(Page, "Page", R"(json:"page")"),
             ZARVO_FIELD(PageSize, "PageSize", R"(json:"page_size")"));

domain::ContentListItem ToListItem(const CloudItem& c) {
  domain::ContentListItem out;
  out.ID = c.ID;
  out.ContentType = c.ContentType;
  out.Name = c.Name;
  out.Slug = c.Slug;
  out.Description = c.Description;
  out.Version = c.Version;
  out.Author = c.AuthorID;
  out.DownloadCount = c.DownloadCount;
  out.Sha256 = c.Sha256;
  return out;
}

// One exchange under the overall time-out, bound to `ctx` as well.
Result<llmclient::FetchResponse> Exchange(const wc::ContextPtr& ctx, llmclient::FetchRequest req, std::size_t limit) {
  auto [bounded, cancel] = wc::WithTimeout(ctx ? ctx : wc::Background(), kCloudTimeout);
  struct Cancel {
    wc::CancelFunc f;
    ~Cancel() { f(); }
  } ends{cancel};
  return llmclient::Fetch(bounded, *llmclient::DefaultHttpClient(), std::move(req), limit);
}

std::string Quoted(std::string_view body) { return std::string(body.substr(0, kErrorBodyBytes)); }

zb::Error Wrap(const zb::Error& cause, std::string_view prefix) {
  return zb::Wrapf(cause, "{}: {}", prefix, cause.Text());
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A package download: a large body may take longer than one exchange's
// time-out, so the transfer is bounded by progress instead. It fails once
// nothing arrived for kCloudTimeout (and the connection by the same),
// and when `ctx` ends.
struct Download {
  const wc::Context* ctx = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool cut = false;  // the body reached the limit; the rest was not read
};

std::size_t OnDownloadBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t len = size * n;
  const std::size_t room = d->limit - d->body.size();
  if (len > room) {
    d->body.append(data, room);
    d->cut = true;
    return 0;  // stops the transfer; not an error for the caller
  }
  d->body.append(data, len);
  return len;
}

int OnDownloadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* d = static_cast<Download*>(user);
  return d->ctx != nullptr && d->ctx->Err().has_value() ? 1 : 0;
}

struct DownloadResult {
  int status = 0;
  std::string body;
};

Result<DownloadResult> GetWithProgressLimit(const wc::ContextPtr& ctx, const std::string& url,
                                            const std::vector<std::string>& header_lines, std::size_t limit) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return zb::Fail(std::string(curl_easy_strerror(init)));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return zb::Fail("curl: cannot start a transfer");
  curl_slist* headers = nullptr;
  for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Download d{.ctx = ctx.get(), .body = {}, .limit = limit, .cut = false};
  const long stall_seconds = static_cast<long>(kCloudTimeout.count());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, stall_seconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnDownloadBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnDownloadProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &d);
  if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  CURLcode rc;
  {
    const wc::BlockingScope blocking;
    rc = curl_easy_perform(easy);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && d.cut)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx) {
      if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
    }
    return zb::Fail(errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc)));
  }
  return DownloadResult{static_cast<int>(status), std::move(d.body)};
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ContentSearchQuery(const domain::ContentSearchReq& req) {
  std::vector<std::pair<std::string_view, std::string>> params;
  if (req.Page > 0) params.emplace_back("page", std::to_string(req.Page));
  if (req.PageSize > 0) params.emplace_back("page_size", std::to_string(req.PageSize));
  if (!req.Query.empty()) params.emplace_back("q", req.Query);
  if (!req.Sort.empty()) params.emplace_back("sort", req.Sort);
  if (!req.ContentType.empty()) params.emplace_back("type", req.ContentType);
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += std::string(key) + "=" + QueryEscape(value);
  }
  return out;
}

Result<RefreshedTokens> CloudHTTPClient::Refresh(const wc::ContextPtr& ctx, std::string_view refresh_token) {
  Result<std::string> body = zarvo::transport::MarshalJSON(RefreshRequest{std::string(refresh_token)});
  if (!body) return zb::Fail(Wrap(body.error(), "cloudaccount: encode refresh request"));
  llmclient::FetchRequest req;
  req.method = "POST";
  req.url = base_url_ + "/auth/token/refresh";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(*body);
  Result<llmclient::FetchResponse> resp = Exchange(ctx, std::move(req), kMaxReplyBytes);
  if (!resp) return zb::Fail(Wrap(resp.error(), "cloudaccount: refresh request"));
  if (resp->status != 200) {
    return zb::Fail(fmt::format("cloudaccount: refresh: status {}: {}", resp->status, Quoted(resp->body)));
  }
  RefreshResponse decoded;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(resp->body, decoded); !st) {
    return zb::Fail(Wrap(st.error(), "cloudaccount: decode refresh response"));
  }
  RefreshedTokens out{
      .AccessToken = std::move(decoded.AccessToken), .RefreshToken = std::move(decoded.RefreshToken), .ExpiresAt = {}};
  if (!decoded.ExpiresAt.empty()) {
    Result<zb::Time> at = zb::Time::ParseRFC3339(decoded.ExpiresAt);
    if (!at) return zb::Fail(Wrap(at.error(), "cloudaccount: decode refresh response"));
    out.ExpiresAt = *at;
  }
  return out;
}

Result<domain::ContentSearchResp> CloudHTTPClient::SearchContent(const wc::ContextPtr& ctx,
                                                                 const domain::ContentSearchReq& search) {
  llmclient::FetchRequest req;
  req.url = base_url_ + "/store/content";
  if (std::string query = ContentSearchQuery(search); !query.empty()) req.url += "?" + query;
  req.headers = {{"Accept", "application/json"}};
  Result<llmclient::FetchResponse> resp = Exchange(ctx, std::move(req), kMaxReplyBytes);
  if (!resp) return zb::Fail(Wrap(resp.error(), "cloudaccount: content search"));
  if (resp->status != 200) {
    return zb::Fail(fmt::format("cloudaccount: content search: status {}: {}", resp->status, Quoted(resp->body)));
  }
  CloudList list;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(resp->body, list); !st) {
    return zb::Fail(Wrap(st.error(), "cloudaccount: decode content search"));
  }
  domain::ContentSearchResp out;
  out.Items.reserve(list.Items.size());
  for (const CloudItem& item : list.Items) out.Items.push_back(ToListItem(item));
  out.Page = list.Page;
  out.PageSize = list.PageSize;
  out.Total = list.Total;
  return out;
}

Result<domain::ContentDetailResp> CloudHTTPClient::GetContentDetail(const wc::ContextPtr& ctx, std::string_view slug) {
  llmclient::FetchRequest req;
  req.url = base_url_ + "/store/content/" + EscapePathSegment(slug);
  req.headers = {{"Accept", "application/json"}};
  Result<llmclient::FetchResponse> resp = Exchange(ctx, std::move(req), kMaxReplyBytes);
  if (!resp) return zb::Fail(Wrap(resp.error(), "cloudaccount: content detail"));
  if (resp->status != 200) {
    return zb::Fail(fmt::format("cloudaccount: content detail: status {}: {}", resp->status, Quoted(resp->body)));
  }
  CloudItem item;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(resp->body, item); !st) {
    return zb::Fail(Wrap(st.error(), "cloudaccount: decode content detail"));
  }
  domain::ContentDetailResp out;
  out.Item = ToListItem(item);
  out.Item.Signature = item.Signature;
  // A manifest of JSON null is no manifest.
  if (item.Manifest.text() != "null") out.Manifest = item.Manifest.text();
  return out;
}

Result<std::string> CloudHTTPClient::DownloadContent(const wc::ContextPtr& ctx, std::string_view access_token,
                                                     std::string_view slug) {
  const std::string url = base_url_ + "/store/content/" + EscapePathSegment(slug) + "/download";
  const std::vector<std::string> headers = {"Authorization: Bearer " + std::string(access_token),
                                            "Accept: application/zip"};
  Result<DownloadResult> resp = GetWithProgressLimit(ctx, url, headers, kMaxDownloadBytes);
  if (!resp) return zb::Fail(Wrap(resp.error(), "cloudaccount: content download"));
  if (resp->status != 200) {
    return zb::Fail(fmt::format("cloudaccount: content download: status {}: {}", resp->status, Quoted(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace quillnest::cloudaccount
