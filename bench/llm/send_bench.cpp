// What a chat-completions request costs to leave the program as the
// conversation grows: from handing the request to the client to the
// response headers back from a loopback server that has read the whole
// body, through the conversation's lowering memo, the way an agent's
// requests go. BM_SendTurn/<turns> sends a history of <turns> turns of
// about 1.7 KB each (a user message, a call, its result and a short
// answer) whose last turn is new at each iteration: 10 turns make a body of
// about 17 KB, 1,000 one of about 1.7 MB. Target: the 1.7 MB body at most
// 2 ms slower than the 17 KB one.
//
// The server (plain sockets, a thread per connection, keep-alive) reads each
// request's body into a small buffer it reuses and answers with a one-chunk
// stream, so the figures are the client's own work and the loopback.
//
// Run pinned to cores nothing else uses, e.g. `taskset -c 2,3 bench_llm
// --benchmark_filter=BM_SendTurn --benchmark_repetitions=5`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/llmclient/openai.h"
#include "wendrel/concurrency/context.h"

namespace send_bench {

namespace llm = quillnest::llmclient;

// A keep-alive HTTP/1.1 server on 127.0.0.1 that reads each request whole
// and answers it with a finished one-chunk stream.
class SinkServer {
 public:
  SinkServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { Accept(); });
  }
  ~SinkServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) close(c);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Accept() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lk(mu_);
      conns_.push_back(c);
      threads_.emplace_back([c] { Serve(c); });
    }
  }
  static void Serve(int c) {
    static const std::string kBody =
        "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},"
        "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(kBody.size()) +
        "\r\n\r\n" + kBody;
    std::string head;
    std::vector<char> buf(1 << 16);
    while (true) {
      // The head, then the body's rest, read and let go.
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0) return;
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(head.substr(at + 16));
      std::size_t have = head.size() - (end + 4);
      while (have < length) {
        const ssize_t n = read(c, buf.data(), std::min(buf.size(), length - have));
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      head.erase(0, end + 4 + length);
      std::size_t off = 0;
      while (off < kAnswer.size()) {
        const ssize_t n = write(c, kAnswer.data() + off, kAnswer.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

SinkServer& Server() {
  static SinkServer s;
  return s;
}

// Turn `t`'s four messages at `at`, about 1.7 KB of body in all.
void PutTurn(std::vector<llm::Message>& h, std::size_t at, int t) {
  std::mt19937 rng(static_cast<unsigned>(t));
  std::string content(1500, 'x');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = i % 64 == 63 ? ' ' : static_cast<char>('a' + rng() % 26);
  const std::string id = fmt::format("call_{}", t);
  std::vector<llm::Message> turn{
      {"user", {llm::Block{.type = "text", .text = fmt::format("Please write the next file [t{}].", t)}}, ""},
      {"assistant",
       {llm::Block{.type = "tool_use",
                   .tool_use_id = id,
                   .tool_name = "project-write",
                   .input = fmt::format(R"({{"path":"file-{}.txt","content":"{}"}})", t % 10, content)}},
       ""},
      {"tool", {llm::Block{.type = "tool_result", .text = "Wrote 1 file.", .tool_use_id = id}}, ""},
      {"assistant", {llm::Block{.type = "text", .text = "Written."}}, ""}};
  for (std::size_t i = 0; i < turn.size(); ++i) {
    if (at + i < h.size()) {
      h[at + i] = std::move(turn[i]);
    } else {
      h.push_back(std::move(turn[i]));
    }
  }
}

void BM_SendTurn(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  llm::OpenAIClient client(Server().BaseURL(), "k");
  llm::Request r;
  r.model = "fake-chat-1";
  r.system = "You write files.";
  r.tools = {llm::ToolSpec{.name = "project-write",
                           .description = "Writes a file.",
                           .input_schema = R"({"type":"object","properties":{"path":{"type":"string"},)"
                                           R"("content":{"type":"string"}},"required":["path","content"]})"}};
  for (int t = 1; t <= turns; ++t) PutTurn(r.messages, r.messages.size(), t);
  r.memo = std::make_shared<llm::LoweringMemo>();
  (void)llm::LowerOpenAIChat(r);  // the memo holds the history, as after the turns before
  const std::size_t last = r.messages.size() - 4;
  const std::size_t body_size = llm::LowerOpenAIChat(r)->size();
  int next = turns + 1;
  for (auto _ : state) {
    state.PauseTiming();
    PutTurn(r.messages, last, next++);
    auto shared = std::make_shared<const llm::Request>(r);
    std::promise<llm::Result<llm::StreamPtr>> opened;
    auto got = opened.get_future();
    state.ResumeTiming();
    client.StreamAsyncShared(wendrel::concurrency::Background(), std::move(shared),
                             [&opened](llm::Result<llm::StreamPtr> s) { opened.set_value(std::move(s)); });
    auto s = got.get();
    state.PauseTiming();
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
    (void)(*s)->Close();
    s->reset();
    state.ResumeTiming();
  }
  state.counters["body_kib"] = static_cast<double>(body_size) / 1024.0;
}
BENCHMARK(BM_SendTurn)->Arg(10)->Arg(1000)->ArgName("turns")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace send_bench
