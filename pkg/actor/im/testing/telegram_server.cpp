// telegram-test-api as a child process on loopback.
#include "pkg/actor/im/testing/telegram_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace quillnest::im::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string StandInScript() { return std::string(QN_IM_TESTING_DIR) + "/telegram_stand_in.js"; }

std::string NpmDir() {
  if (std::string dir = Env("QN_NPM_DIR"); !dir.empty()) return dir;
  const std::string cache = Env("XDG_CACHE_HOME");
  return (cache.empty() ? Env("HOME") + "/.cache" : cache) + "/quillnest/npm";
}

HttpAnswer PostJSON(const std::string& url, const std::string& body) {
  HttpAnswer out;
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

TelegramServer::TelegramServer(std::chrono::milliseconds hold) {
  const int port = FreePort();
  if (port == 0) return;
  const std::string node_path = "NODE_PATH=" + NpmDir() + "/node_modules";
  std::vector<std::string> env_text{node_path, "PATH=" + Env("PATH"), "HOME=" + Env("HOME")};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string port_text = std::to_string(port), hold_text = std::to_string(hold.count());
  std::string node = "node", script = StandInScript();
  std::vector<char*> argv{node.data(), script.data(), port_text.data(), hold_text.data(), nullptr};
  // Its "listening" line is for scripts that read it; the port tells here.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  for (int i = 0; i < 300; ++i) {
    if (Listens(port)) {
      port_ = port;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TelegramServer::~TelegramServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TelegramServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool TelegramServer::SendAsUser(std::string_view token, const User& user, std::string_view text) const {
  boost::json::object from{{"id", user.id}, {"first_name", "Tester"}, {"is_bot", false}};
  if (!user.username.empty()) from["username"] = user.username;
  boost::json::object message{
      {"botToken", token},
      {"from", from},
      {"chat", boost::json::object{{"id", user.chat_id}, {"type", "private"}, {"first_name", "Tester"}}},
      {"date", static_cast<std::int64_t>(std::time(nullptr))},
      {"text", text},
  };
  return PostJSON(URL() + "/sendMessage", boost::json::serialize(message)).status == 200;
}

std::vector<std::string> TelegramServer::BotMessages(std::string_view token, std::int64_t chat_id) const {
  boost::json::object req{{"token", token}, {"chatId", chat_id}};
  HttpAnswer answer = PostJSON(URL() + "/getUpdates", boost::json::serialize(req));
  std::vector<std::string> texts;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(answer.body, ec);
  if (ec || !v.is_object()) return texts;
  const boost::json::value* result = v.as_object().if_contains("result");
  if (result == nullptr || !result->is_array()) return texts;
  for (const boost::json::value& u : result->as_array()) {
    const boost::json::value* m = u.is_object() ? u.as_object().if_contains("message") : nullptr;
    const boost::json::value* t = m != nullptr && m->is_object() ? m->as_object().if_contains("text") : nullptr;
    if (t != nullptr && t->is_string()) texts.emplace_back(t->as_string());
  }
  return texts;
}

}  // namespace quillnest::im::testing

namespace quillnest::im::testing {

long TelegramServer::Polls(std::string_view token) const {
  std::string body;
  CURL* easy = curl_easy_init();
  const std::string url = URL() + "/__polls/" + std::string(token);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  if (!ok) return -1;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return -1;
  const boost::json::value* n = v.as_object().if_contains("count");
  return n != nullptr && n->is_int64() ? static_cast<long>(n->as_int64()) : -1;
}

}  // namespace quillnest::im::testing
