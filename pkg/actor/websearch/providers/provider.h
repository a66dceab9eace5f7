// The search providers of the web search actor: the interface the actor
// calls, the two implementations ("zhipu" and "deepseek") and the hosts
// they reach by default. A provider keeps no state between searches, so
// any number run at once over the shared client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/websearch.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::websearch::net {
class Client;
}  // namespace quillnest::websearch::net

namespace quillnest::websearch::providers {

inline constexpr std::string_view kZhipu = "zhipu";
inline constexpr std::string_view kDeepSeek = "deepseek";

// Where each provider is reached when an account names no endpoint, and the
// text an AI-manager provider's endpoint must contain to lend its key:
// Zhipu's open-platform domain (its host without the first label), and
// DeepSeek's API host.
inline constexpr std::string_view kZhipuDefaultURL = "https://open.bigmodel.cn/api/paas/v4/web_search";
inline constexpr std::string_view kZhipuKeyDomain = "bigmodel.cn";
inline constexpr std::string_view kDeepSeekDefaultBase = "https://api.deepseek.com/anthropic/v1";
inline constexpr std::string_view kDeepSeekKeyDomain = "api.deepseek.com";

// The largest provider answer read; a longer one fails.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

struct SearchOpts {
  int MaxResults = 0;  // 1 to 50, already defaulted and capped
  std::string TimeRange{};
  std::string Engine{};
  std::string ApiKey{};  // never empty
  std::string Endpoint{};
};

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  virtual bool RequiresKey() const = 0;
  virtual zarvo::base::Result<std::vector<domain::WebSearchResult>> Search(const wendrel::concurrency::ContextPtr& ctx,
                                                                           const std::string& query,
                                                                           const SearchOpts& opts) const = 0;
};

std::shared_ptr<SearchProvider> NewZhipu(std::shared_ptr<const net::Client> http);
std::shared_ptr<SearchProvider> NewDeepSeek(std::shared_ptr<const net::Client> http);

// The error text of a DeepSeek error body: its "error"."message", else its
// top-level "message"; empty for a body that does not decode.
std::string DeepSeekErrorMessage(std::string_view body);

}  // namespace quillnest::websearch::providers
