// The test fixture's handle on the loopback fake provider.
#include "pkg/llmclient/testing/fake_provider.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "pkg/llmclient/internal/http_transport.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

// Runs a Python HTTP server as a child process and drives it from tests. The constructor connects
// two pipes, starts the child and reads its port from the first line it prints; after that,
// traffic goes over HTTP through Control, on which Reset, Script and Requests are built. The free
// functions at the end only assemble JSON text to pass to Script.
extern char** environ;

namespace quillnest::llmclient::testing {

// The pointer refers into this record's own headers, so it is valid only while the record lives
// and its headers are unchanged.
const std::string* RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (zarvo::base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

FakeProvider& FakeProvider::Shared() {
  // A local static is built once, even with several threads calling. If the constructor throws,
  // the next call tries again.
  static FakeProvider provider;
  return provider;
}

FakeProvider::FakeProvider() {
  // The server exits when its standard input closes, so it goes with this
  // process even when a test crashes. Found by the path the build gives, so
  // that tests of other modules can start it too.
  int out[2];
  int in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("fake provider: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child must not hold the write end of its own standard input, or it would never see that
  // input close.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const char* argv[] = {"python3", QN_FAKE_PROVIDER_SCRIPT, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, a child that dies before printing gives end of
  // file below; otherwise fgets would wait forever.
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  if (rc != 0) throw std::runtime_error("fake provider: cannot start python3");
  pid_ = pid;
  FILE* f = fdopen(out[0], "r");
  char line[64] = {0};
  int port = 0;
  if (f == nullptr || std::fgets(line, sizeof line, f) == nullptr || std::sscanf(line, "PORT %d", &port) != 1) {
    throw std::runtime_error("fake provider: no port announced");
  }
  std::fclose(f);
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
}

FakeProvider::~FakeProvider() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the child to exit and collects its status, so that no zombie process remains.
    waitpid(pid_, &status, 0);
  }
}

std::string FakeProvider::Control(std::string_view method, std::string_view path, std::string body) {
  internal::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}};
  auto resp = internal::Send(wendrel::concurrency::Background(), *DefaultHttpClient(), std::move(req));
  if (!resp) throw std::runtime_error("fake provider: " + resp.error().Text());
  // Reads at most 64 MiB of the answer. A failed read throws, as a failed send does, so callers
  // need no error check of their own.
  auto text = (*resp)->ReadAll(64 << 20);
  if (!text) throw std::runtime_error("fake provider: " + text.error().Text());
  return *text;
}

void FakeProvider::Reset() { Control("POST", "/__reset", "{}"); }

void FakeProvider::Script(std::string_view json) { Control("POST", "/__script", std::string(json)); }

std::vector<RecordedRequest> FakeProvider::Requests() {
  const std::string text = Control("GET", "/__requests", "");
  std::vector<RecordedRequest> out;
  // A reply that is not JSON throws here, and a missing field throws from at() below, so a
  // malformed record is not silently skipped.
  const boost::json::value all = boost::json::parse(text);
  for (const auto& v : all.as_array()) {
    const auto& o = v.as_object();
    RecordedRequest r;
    r.method = std::string(o.at("method").as_string());
    r.path = std::string(o.at("path").as_string());
    r.body = std::string(o.at("body").as_string());
    for (const auto& h : o.at("headers").as_array()) {
      // Each header arrives as a [name, value] pair, which keeps the order and repeated names that
      // a JSON object would not reliably keep.
      r.headers.emplace_back(std::string(h.as_array().at(0).as_string()), std::string(h.as_array().at(1).as_string()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Chunks are inserted as they are and must already be valid JSON. One chunk {} gives
// {"frames":[{"data":{}},{"data":"[DONE]"}]}. `extra` is the text of further top-level members,
// without a leading comma.
std::string ChatScript(const std::vector<std::string>& chunks, bool done, std::string_view extra) {
  std::string out = R"({"frames":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += R"({"data":)" + chunks[i] + "}";
  }
  // The comma is needed only after a chunk; with no chunks the end marker is the first frame.
  if (done) out += std::string(chunks.empty() ? "" : ",") + R"({"data":"[DONE]"})";
  out += "]";
  if (!extra.empty()) out += "," + std::string(extra);
  out += "}";
  return out;
}

std::string IgnoresForcedToolChoiceScript(std::string_view text) {
  std::string quoted;
  (void)zarvo::base::AppendJSONQuoted(quoted, text);
  // The quoted text brings its own quotation marks and escapes, so any quotes in it cannot break
  // the script.
  return ChatScript({R"({"choices":[{"index":0,"delta":{"content":)" + quoted + "}}]}",
                     R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"});
}

std::string TwoToolCallsScript(std::string_view name) {
  std::string quoted;
  (void)zarvo::base::AppendJSONQuoted(quoted, name);
  std::vector<std::string> chunks;
  for (int i = 0; i < 2; ++i) {
    // Each call arrives whole in a chunk of its own: index 0 with id "call_1", then index 1 with
    // id "call_2".
    chunks.push_back(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(i) +
                     R"(,"id":"call_)" + std::to_string(i + 1) + R"(","type":"function","function":{"name":)" + quoted +
                     R"(,"arguments":"{}"}}]}}]})");
  }
  chunks.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  return ChatScript(chunks);
}

}  // namespace quillnest::llmclient::testing
