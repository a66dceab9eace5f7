// The test fixture's handle on the loopback fake provider
// (fake_provider.py): one server process per test program, started on
// first use on a free port of 127.0.0.1 and stopped when the program ends.
// Tests queue scripted answers and read back the requests it received.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnest::llmclient::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (ignoring case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

class FakeProvider {
 public:
  // The shared server; fails the calling test's process when it cannot start.
  static FakeProvider& Shared();

  // "http://127.0.0.1:<port>".
  const std::string& BaseURL() const { return base_url_; }
  // Forgets queued scripts and recorded requests.
  void Reset();
  // Queues the answer to the next model request (a script object as JSON).
  void Script(std::string_view json);
  std::vector<RecordedRequest> Requests();

  ~FakeProvider();

 private:
  FakeProvider();
  std::string Control(std::string_view method, std::string_view path, std::string body);

  int pid_ = -1;
  int stdin_fd_ = -1;  // the server's standard input; closing it stops the server
  std::string base_url_;
};

// A streaming script of chat-completions chunks ("data:" frames, no event
// names), each JSON text given, ended by "[DONE]" unless `done` is false.
std::string ChatScript(const std::vector<std::string>& chunks, bool done = true, std::string_view extra = "");

// A provider that ignores a forced tool choice: a plain text answer.
std::string IgnoresForcedToolChoiceScript(std::string_view text);
// An answer with two calls of the tool `name`, arguments {} each.
std::string TwoToolCallsScript(std::string_view name);

}  // namespace quillnest::llmclient::testing
