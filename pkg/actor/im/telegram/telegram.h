// The Telegram provider: the Bot API over HTTPS with JSON bodies. `Probe`
// checks the token with getMe, `Send` posts a plain-text sendMessage, and
// `Run` long-polls getUpdates, drops what a chat sends faster than its rate
// allows, answers senders outside the allow-list with a notice and queues
// the rest. An update with the largest id has no successor to name as the
// next poll's offset, so it can never be confirmed: it is dropped with a
// log line, and the offset confirms every update below it. The bot token travels only in the request address: no error
// text carries it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/actor/im/provider/provider.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::im::telegram {

inline constexpr std::string_view kProviderID = "telegram";
inline constexpr std::string_view kProviderName = "Telegram";
inline constexpr std::string_view kDefaultApiBase = "https://api.telegram.org";
inline constexpr std::string_view kRejectNotice =
    "⛔ 抱歉，您不在该机器人的授权用户列表中，暂无法对话。\nSorry, you are not authorized to chat with this bot.";

// The longest wait between failed polls.
inline constexpr std::chrono::seconds kMaxRetryBackoff{30};
// The wait after a failed poll that followed a wait of `previous`: doubled,
// at most kMaxRetryBackoff.
std::chrono::nanoseconds NextRetryBackoff(std::chrono::nanoseconds previous);

struct Options {
  std::chrono::seconds poll_timeout{50};              // asked of the service per getUpdates
  std::chrono::milliseconds request_timeout{60'000};  // one getUpdates request
  std::chrono::milliseconds api_timeout{30'000};      // one getMe or sendMessage request
  std::chrono::milliseconds retry_backoff{1'000};     // first wait after a failed poll
  double chat_rate = 1.0;                             // tokens per second added to a chat's bucket
  double chat_burst = 1.0;                            // a chat's bucket capacity
  bool disable_web_preview = true;
  // Time of the rate limiter and of the waits between failed polls; must
  // outlive the provider.
  wendrel::concurrency::Clock* clock = nullptr;  // null: the real clock
};

class TelegramProvider final : public provider::Provider {
 public:
  explicit TelegramProvider(Options options = {});

  std::string ID() const override { return std::string(kProviderID); }
  std::string Name() const override { return std::string(kProviderName); }
  zarvo::base::Status Probe(const wendrel::concurrency::ContextPtr& ctx, const provider::Account& account) override;
  zarvo::base::Status Run(const wendrel::concurrency::ContextPtr& ctx, const provider::Account& account,
                          provider::InboundQueue& queue) override;
  zarvo::base::Status Send(const wendrel::concurrency::ContextPtr& ctx, const provider::Account& account,
                           std::string_view chat_id, std::string_view text) override;

  // The bot's user name learnt by the last successful Probe; empty before.
  std::string BotUsername() const override;
  void SetPollObserver(provider::PollObserver observer) override;
  void SetLogger(std::shared_ptr<wendrel::actor::Logger> log) override;

 private:
  wendrel::concurrency::Clock& Clock() const;

  const Options options_;
  mutable std::mutex mu_;
  std::string bot_username_;                     // guarded by mu_
  provider::PollObserver poll_observer_;         // guarded by mu_
  std::shared_ptr<wendrel::actor::Logger> log_;  // guarded by mu_
};

// Registers "telegram" in `registry`.
void Register(provider::Registry& registry);

}  // namespace quillnest::im::telegram
