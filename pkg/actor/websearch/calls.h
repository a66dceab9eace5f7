// The two plain HTTP calls of the web search actor, apart from its
// accounts: the page fetch and the download. Stateless; each runs on its
// caller's task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/websearch_part2.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::netguard {
class AddressGuard;
}  // namespace quillnest::netguard

namespace quillnest::websearch {

namespace net {
class Client;
}  // namespace net

inline constexpr std::size_t kFetchBodyLimit = 2'097'152;
inline constexpr int kFetchDefaultMaxChars = 10'000;
inline constexpr std::int64_t kDownloadDefaultCap = 524'288'000;

// Both run until done, their client's time limit or the end of `ctx` (the
// actor's life, not the caller's).
//
// `guard` screens every hop (every caller's but an administrator's); null
// reaches anything.
zarvo::base::Result<domain::WebFetchResp> Fetch(const wendrel::concurrency::ContextPtr& ctx, const net::Client& http,
                                                const netguard::AddressGuard* guard, const domain::WebFetchReq& req);

// `roots`, when given, are the only folders the file may land in (a
// guarded caller's download), the first taking a relative path; an empty
// list refuses every path.
zarvo::base::Result<domain::WebDownloadResp> Download(const wendrel::concurrency::ContextPtr& ctx,
                                                      const net::Client& http, const netguard::AddressGuard* guard,
                                                      const domain::WebDownloadReq& req,
                                                      const std::optional<std::vector<std::string>>& roots);

}  // namespace quillnest::websearch
