// telegram-test-api as a child process on loopback.
#include "pkg/actor/im/testing/telegram_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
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

// Waits up to `limit` for the child's "listening" line on `fd`; false when
// the child closed its output (it ended) or the time ran out.
bool SaysListening(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("listening\n") != std::string::npos) return true;
  }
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
  const std::string node_path = "NODE_PATH=" + NpmDir() + "/node_modules";
  std::vector<std::string> env_text{node_path, "PATH=" + Env("PATH"), "HOME=" + Env("HOME")};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The port was free a moment ago; on a busy machine another program may
  // bind it first, and the server then ends at once. Only its own
  // "listening" line says it serves: a port that answers might be the
  // other program's. So a start that ends is made again on another port.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = FreePort();
    if (port == 0) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string port_text = std::to_string(port), hold_text = std::to_string(hold.count());
    std::string node = "node", script = StandInScript();
    std::vector<char*> argv{node.data(), script.data(), port_text.data(), hold_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return;  // no node: Ok() says so
    }
    if (SaysListening(out[0], std::chrono::seconds(15))) {
      // Read and dropped to the end rather than closed: node fails writing
      // to a closed pipe, and blocks writing to a full one.
      drain_ = std::thread([fd = out[0]] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {}
        ::close(fd);
      });
      pid_ = pid;
      port_ = port;
      return;
    }
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

TelegramServer::~TelegramServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (drain_.joinable()) drain_.join();  // its output ends with it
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
