// The chat services the messaging bridge reaches: what a provider does with
// a bot account (probe it, receive its chats' messages, send a text to a
// chat) and the registry the bridge looks providers up in by id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::im::provider {

// The parts of a bot account a provider reads.
struct Account {
  std::string ID{};
  std::string Token{};  // the bot's secret; never put into an error or a log line
  std::vector<std::string> AllowUsers{};
  std::string ApiBase{};  // empty: the service's own endpoint
};

// One chat message from an allowed sender, handed to the bridge.
struct InboundMessage {
  std::string AccountID{};
  std::string ChatID{};
  std::string FromUser{};
  std::string Text{};
  std::string ContextToken{};
};
ZARVO_RECORD(InboundMessage, "im", ZARVO_FIELD(AccountID, "AccountID", R"(json:"AccountID")"),
             ZARVO_FIELD(ChatID, "ChatID", R"(json:"ChatID")"), ZARVO_FIELD(FromUser, "FromUser", R"(json:"FromUser")"),
             ZARVO_FIELD(Text, "Text", R"(json:"Text")"),
             ZARVO_FIELD(ContextToken, "ContextToken", R"(json:"ContextToken")"));

using InboundQueue = wendrel::concurrency::BoundedQueue<InboundMessage>;

// Told the outcome of every poll a receive loop makes: success, or the
// error that made it fail (which names no secret).
using PollObserver = std::function<void(const zarvo::base::Status&)>;

class Provider {
 public:
  virtual ~Provider();
  // The id an account names in its provider field.
  virtual std::string ID() const = 0;
  // The name shown to people.
  virtual std::string Name() const = 0;
  // Checks the account's token with the service.
  virtual zarvo::base::Status Probe(const wendrel::concurrency::ContextPtr& ctx, const Account& account) = 0;
  // Receives messages into `queue` until `ctx` ends or a fatal error; returns
  // why it stopped.
  virtual zarvo::base::Status Run(const wendrel::concurrency::ContextPtr& ctx, const Account& account,
                                  InboundQueue& queue) = 0;
  // Sends `text` to the chat `chat_id` as plain text.
  virtual zarvo::base::Status Send(const wendrel::concurrency::ContextPtr& ctx, const Account& account,
                                   std::string_view chat_id, std::string_view text) = 0;
  // The bot's name learnt by the last successful Probe; empty before, or
  // when the service names none.
  virtual std::string BotUsername() const { return {}; }
  // Installs the observer later runs report their polls to; a provider that
  // cannot tell keeps none.
  virtual void SetPollObserver(PollObserver observer) { (void)observer; }
  // Installs the logger later runs write what they drop to; a provider
  // that drops nothing keeps none.
  virtual void SetLogger(std::shared_ptr<wendrel::actor::Logger> log) { (void)log; }
};

// A table from provider id to a constructor. Every lookup builds a fresh
// provider with its defaults, so two lookups share nothing. Filled before
// use and only read afterwards; reading it from several threads is safe.
class Registry {
 public:
  using Factory = std::function<std::unique_ptr<Provider>()>;
  void Register(std::string id, Factory factory);
  // A new provider for `id`; null when none is registered under it.
  std::unique_ptr<Provider> New(std::string_view id) const;
  bool Has(std::string_view id) const;

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace quillnest::im::provider
