// telegram-test-api from npm on loopback, standing in for the Telegram Bot
// API in the bridge's tests: bots reach it at URL(), and its client side
// lets a test send messages as a user and read what a bot sent to a chat.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillnest::im::testing {

// The npm folder that holds node_modules (QN_NPM_DIR, else the shared cache).
std::string NpmDir();
// The script that runs the server (telegram_stand_in.js beside this file).
std::string StandInScript();

class TelegramServer {
 public:
  // Starts the server on a free loopback port and waits until it says it
  // listens, on another port when the first was taken meanwhile; Ok()
  // tells whether it did (node or the package may be missing). With
  // `hold`, a bot's poll waits for a message up to that long, as the real
  // service holds a long poll; without it every poll answers at once.
  explicit TelegramServer(std::chrono::milliseconds hold = {});
  ~TelegramServer();
  TelegramServer(const TelegramServer&) = delete;
  TelegramServer& operator=(const TelegramServer&) = delete;

  bool Ok() const { return port_ != 0; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  struct User {
    std::int64_t id = 1;
    std::string username;  // empty: the message's sender has no user name
    std::int64_t chat_id = 1;
  };
  // Sends `text` to the bot of `token` as `user`; false when the server refused.
  bool SendAsUser(std::string_view token, const User& user, std::string_view text) const;
  // The texts the bot of `token` sent to `chat_id` that no earlier call read.
  std::vector<std::string> BotMessages(std::string_view token, std::int64_t chat_id) const;
  // How many getUpdates the bot of `token` has sent; -1 when unknown.
  long Polls(std::string_view token) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;  // reads the server's standard output once it said "listening"
};

// POSTs `body` (JSON) to `url`; the answer's status and body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
HttpAnswer PostJSON(const std::string& url, const std::string& body);

}  // namespace quillnest::im::testing
