// How fast a model stream turns the service's bytes into events, for each
// protocol client: chat completions, the full-URL endpoint (the same
// decoding behind another client), Messages and Responses.
//
// A loopback HTTP server inside this program (plain sockets, one thread)
// plays the provider: it answers each call with a prepared server-sent-event
// body in the protocol's framing, so the figures are the client's own work
// (transport, line framing, JSON decoding of each chunk, the think diversion
// where the protocol has it, the event queue) and the loopback, not a real
// service's pace.
//
// - BM_StreamEvents/<protocol>: one call answering with 20,000 text chunks;
//   items per second = events delivered to the consumer, in wall time.
// - BM_FirstByteToFirstEvent/<protocol>: the server sends the headers,
//   waits, then writes one chunk; the time from just before that write to
//   the consumer holding the event (manual time).
//
// Run pinned to cores nothing else uses, e.g. `taskset -c 0,1 bench_llm
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "pkg/llmclient/anthropic.h"
#include "pkg/llmclient/endpoint.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/responses.h"
#include "wendrel/concurrency/context.h"

namespace llm_bench {

namespace llm = quillnest::llmclient;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 20'000;

enum class Protocol { kChat, kEndpoint, kAnthropic, kResponses };

// One text chunk of the protocol's stream, and what ends the stream.
std::string Chunk(Protocol p, int i) {
  const std::string text = "token" + std::to_string(i) + " ";
  switch (p) {
    case Protocol::kChat:
    case Protocol::kEndpoint:
      return "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text +
             "\"},\"finish_reason\":null}]}\n\n";
    case Protocol::kAnthropic:
      return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
             "{\"type\":\"text_delta\",\"text\":\"" +
             text + "\"}}\n\n";
    case Protocol::kResponses:
      return "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":"
             "\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":\"" +
             text + "\"}\n\n";
  }
  return {};
}

std::string End(Protocol p) {
  switch (p) {
    case Protocol::kChat:
    case Protocol::kEndpoint:
      return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    case Protocol::kAnthropic: return "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    case Protocol::kResponses:
      return "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{}}\n\n";
  }
  return {};
}

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers every request with
// the current mode's body and closes the connection.
class LoopbackProvider {
 public:
  enum class Mode { kLong, kFirstByte };

  LoopbackProvider() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (Protocol p : {Protocol::kChat, Protocol::kEndpoint, Protocol::kAnthropic, Protocol::kResponses}) {
      std::string& body = long_body_[static_cast<int>(p)];
      for (int i = 0; i < kChunks; ++i) body += Chunk(p, i);
      body += End(p);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackProvider() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetMode(Mode m, Protocol p) {
    mode_ = m;
    protocol_ = p;
  }
  // When the first-byte mode wrote its chunk.
  Clock::time_point FirstWrite() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return written_; });
    written_ = false;
    return first_write_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ReadRequest(c);
      const Protocol protocol = protocol_;
      if (mode_ == Mode::kLong) {
        const std::string& body = long_body_[static_cast<int>(protocol)];
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        WriteAll(c, head);
        WriteAll(c, body);
      } else {
        const std::string chunk = Chunk(protocol, 0);
        const std::string rest = End(protocol);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(chunk.size() + rest.size()) + "\r\n\r\n";
        WriteAll(c, head);
        // Let the client settle into waiting for the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
          std::lock_guard<std::mutex> lk(mu_);
          first_write_ = Clock::now();
        }
        WriteAll(c, chunk);
        {
          std::lock_guard<std::mutex> lk(mu_);
          written_ = true;
        }
        cv_.notify_all();
        WriteAll(c, rest);
      }
      shutdown(c, SHUT_WR);
      char sink[256];
      while (read(c, sink, sizeof sink) > 0) {}
      close(c);
    }
  }
  static void ReadRequest(int c) {
    std::string req;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (true) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      const auto end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        std::size_t len = 0;
        const auto at = req.find("Content-Length: ");
        if (at != std::string::npos) len = std::stoul(req.substr(at + 16));
        need = end + 4 + len;
      }
      if (req.size() >= need) return;
    }
  }
  static void WriteAll(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = write(c, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string long_body_[4];  // by Protocol
  std::atomic<Mode> mode_{Mode::kLong};
  std::atomic<Protocol> protocol_{Protocol::kChat};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point first_write_;  // guarded by mu_
  bool written_ = false;           // guarded by mu_
  std::thread thread_;
};

LoopbackProvider& Provider() {
  static LoopbackProvider p;
  return p;
}

const llm::Request kRequest{.model = "gpt-4o", .user_text = "count"};

std::unique_ptr<llm::Client> MakeClient(Protocol p, const std::string& base_url) {
  switch (p) {
    case Protocol::kChat: return std::make_unique<llm::OpenAIClient>(base_url, "k");
    case Protocol::kEndpoint: return std::make_unique<llm::EndpointClient>(base_url + "/v1/chat/completions", "k");
    case Protocol::kAnthropic: return std::make_unique<llm::AnthropicClient>(base_url, "k");
    case Protocol::kResponses: return std::make_unique<llm::ResponsesClient>(base_url, "k");
  }
  return nullptr;
}

// Reads whole answers and counts the events delivered.
void BM_StreamEvents(benchmark::State& state, Protocol protocol) {
  auto& p = Provider();
  p.SetMode(LoopbackProvider::Mode::kLong, protocol);
  auto client = MakeClient(protocol, p.BaseURL());
  std::int64_t events = 0;
  for (auto _ : state) {
    auto s = client->Stream(wendrel::concurrency::Background(), kRequest);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    while (auto ev = (*s)->Events().Pop()) ++events;
    (void)(*s)->Close();
  }
  state.SetItemsProcessed(events);
  state.counters["events_per_call"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
// Wall time: the decoding runs on the stream's reader task, not on the
// benchmark's thread, so the thread's CPU time would miss most of it.
BENCHMARK_CAPTURE(BM_StreamEvents, chat, Protocol::kChat)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamEvents, endpoint, Protocol::kEndpoint)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamEvents, anthropic, Protocol::kAnthropic)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamEvents, responses, Protocol::kResponses)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstByteToFirstEvent(benchmark::State& state, Protocol protocol) {
  auto& p = Provider();
  p.SetMode(LoopbackProvider::Mode::kFirstByte, protocol);
  auto client = MakeClient(protocol, p.BaseURL());
  for (auto _ : state) {
    auto s = client->Stream(wendrel::concurrency::Background(), kRequest);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    auto first = (*s)->Events().Pop();
    const auto got = Clock::now();
    const auto wrote = p.FirstWrite();
    state.SetIterationTime(std::chrono::duration<double>(got - wrote).count());
    while ((*s)->Events().Pop()) {}
    (void)(*s)->Close();
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK_CAPTURE(BM_FirstByteToFirstEvent, chat, Protocol::kChat)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FirstByteToFirstEvent, endpoint, Protocol::kEndpoint)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FirstByteToFirstEvent, anthropic, Protocol::kAnthropic)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FirstByteToFirstEvent, responses, Protocol::kResponses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace llm_bench
