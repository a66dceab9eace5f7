// The cloud API as this service speaks it: token renewal and the content
// store's search, detail and package download, each exchange bounded by
// one overall time-out (a download by its progress). Collaborators are interfaces so that the actor's
// tests may put their own in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/domain/gen/cloudaccount.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::cloudaccount {

// The fixed HTTPS base of the product's cloud API, used when no URL is set.
inline constexpr std::string_view kDefaultCloudAPIURL = "https://api.quillnest.app";
// Every exchange with the cloud, connection, request and whole body; for a
// package download, the longest wait without progress.
inline constexpr std::chrono::seconds kCloudTimeout{15};
// The largest package a content download reads; the rest is cut off.
inline constexpr std::size_t kMaxDownloadBytes = 100u << 20;
// How much of a refusal's body an error text quotes.
inline constexpr std::size_t kErrorBodyBytes = 512;

// What a renewal answered. A zero ExpiresAt means the cloud named no
// expiry; such a token is never renewed again.
struct RefreshedTokens {
  std::string AccessToken;
  std::string RefreshToken;
  zarvo::base::Time ExpiresAt;
};

class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  virtual zarvo::base::Result<RefreshedTokens> Refresh(const wendrel::concurrency::ContextPtr& ctx,
                                                       std::string_view refresh_token) = 0;
};

class ContentFetcher {
 public:
  virtual ~ContentFetcher() = default;
  virtual zarvo::base::Result<domain::ContentSearchResp> SearchContent(const wendrel::concurrency::ContextPtr& ctx,
                                                                       const domain::ContentSearchReq& req) = 0;
  virtual zarvo::base::Result<domain::ContentDetailResp> GetContentDetail(const wendrel::concurrency::ContextPtr& ctx,
                                                                          std::string_view slug) = 0;
  // The package's bytes, at most kMaxDownloadBytes of them.
  virtual zarvo::base::Result<std::string> DownloadContent(const wendrel::concurrency::ContextPtr& ctx,
                                                           std::string_view access_token, std::string_view slug) = 0;
};

// The base URL plus the shared HTTP transport; request paths are appended
// to the base as they stand. Safe to use from any task.
class CloudHTTPClient final : public TokenRefresher, public ContentFetcher {
 public:
  explicit CloudHTTPClient(std::string base_url) : base_url_(std::move(base_url)) {}

  zarvo::base::Result<RefreshedTokens> Refresh(const wendrel::concurrency::ContextPtr& ctx,
                                               std::string_view refresh_token) override;
  zarvo::base::Result<domain::ContentSearchResp> SearchContent(const wendrel::concurrency::ContextPtr& ctx,
                                                               const domain::ContentSearchReq& req) override;
  zarvo::base::Result<domain::ContentDetailResp> GetContentDetail(const wendrel::concurrency::ContextPtr& ctx,
                                                                  std::string_view slug) override;
  zarvo::base::Result<std::string> DownloadContent(const wendrel::concurrency::ContextPtr& ctx,
                                                   std::string_view access_token, std::string_view slug) override;

 private:
  const std::string base_url_;
};

// The search request's query: "page", "page_size", "q", "sort" and "type"
// in that (alphabetical) order, each only when set, form-encoded; empty
// when nothing is set.
std::string ContentSearchQuery(const domain::ContentSearchReq& req);
// `segment` percent-encoded so that it stays one path segment ("/", "?",
// "#" and "%" included).
std::string EscapePathSegment(std::string_view segment);

}  // namespace quillnest::cloudaccount
