// A language engine without a server for the service's tests: it answers
// every query with the operation's name and counts handshakes, shutdowns
// and document changes. Die makes it go as a server that exits does.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/lspserver/engine/language_engine.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::lspserver::testing {

using engine::ContextPtr;
using zarvo::base::Result;
using zarvo::base::Status;

// Stands in for a language server by answering from memory, with no process and no waiting. The
// plain queries return a fixed word whatever their arguments, so a test can tell which operation
// was reached. Handshakes and shutdowns go into atomic counters, while opens and changes are kept
// as text under mu for the test to read back. Die sets the dead flag that Initialize, DidOpen,
// DidChange and Hover look at, and then runs the callback stored by OnExit, so OnExit has to come
// first for a test to see the exit reported.
class FakeEngine final : public engine::LanguageEngine {
 public:
  std::atomic<int> initializes{0}, shutdowns{0};
  bool fail_initialize = false;
  wendrel::concurrency::Signal shut;
  std::mutex mu;
  std::vector<std::string> changes_seen;  // guarded by mu
  std::vector<std::string> opened;        // guarded by mu: "uri version text" of each open
  ExitFn on_exit;                         // guarded by mu
  bool dead = false;                      // guarded by mu

  // The server goes by itself: the exit callback is told, and the
  // handshake, the document calls and hover fail from now on.
  void Die(const std::string& why) {
    // The callback is copied under mu and run after the lock is released: it may call back into
    // this engine, and the methods that lock mu would block on a mutex that is not recursive.
    ExitFn tell;
    {
      std::lock_guard lk(mu);
      dead = true;
      tell = on_exit;
    }
    if (tell) tell(zarvo::base::Error(why));
  }
  void OnExit(ExitFn fn) override {
    std::lock_guard lk(mu);
    // Keeps one callback, so a later call replaces the earlier one. It is stored only, and runs
    // when Die is called.
    on_exit = std::move(fn);
  }
  bool Dead() {
    std::lock_guard lk(mu);
    return dead;
  }

  Result<std::string> CodeAction(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t) override {
    return std::string("codeAction");
  }
  Result<std::string> Completion(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    return std::string("completion");
  }
  Result<std::string> Definition(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    return std::string("definition");
  }
  Status DidChange(const ContextPtr&, std::string_view, std::int32_t, std::string_view changes) override {
    std::lock_guard lk(mu);
    if (dead) return zarvo::base::Fail("write: Broken pipe");
    // The view is copied into a string of its own, since the caller's buffer need not outlive the
    // call. A change refused because the engine is dead is not recorded.
    changes_seen.emplace_back(changes);
    return {};
  }
  Status DidClose(const ContextPtr&, std::string_view) override { return {}; }
  Status DidOpen(const ContextPtr&, std::string_view uri, std::string_view, std::string_view text,
                 std::int32_t version) override {
    std::lock_guard lk(mu);
    if (dead) return zarvo::base::Fail("write: Broken pipe");
    opened.push_back(std::string(uri) + " " + std::to_string(version) + " " + std::string(text));
    return {};
  }
  Result<std::string> DocumentSymbol(const ContextPtr&, std::string_view) override { return std::string("symbols"); }
  Result<std::string> Formatting(const ContextPtr&, std::string_view) override { return std::string("formatting"); }
  Result<std::string> Hover(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    if (Dead()) return zarvo::base::Fail("lsp server process is not running");
    return std::string("hover");
  }
  Result<std::string> Implementation(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    return std::string("implementation");
  }
  Result<std::string> Initialize(const ContextPtr&, std::string_view root) override {
    if (Dead()) return zarvo::base::Fail("lsp server process is not running");
    // Counted before fail_initialize is looked at, so a handshake made to fail still counts, while
    // one refused because the engine is dead does not.
    ++initializes;
    if (fail_initialize) return zarvo::base::Fail("jsonrpc error -32603: no");
    // The root is put in as it is, without JSON escaping: "/w" gives {"root":"/w"}.
    return R"({"root":")" + std::string(root) + R"("})";
  }
  Result<std::string> PrepareRename(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    return std::string("prepareRename");
  }
  Result<std::string> References(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t, bool) override {
    return std::string("references");
  }
  Result<std::string> Rename(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t,
                             std::string_view) override {
    return std::string("rename");
  }
  Status Shutdown(const ContextPtr&) override {
    // Counted before the signal, so a test woken by shut already finds this shutdown in the
    // counter.
    ++shutdowns;
    shut.Notify();
    return {};
  }
  Result<std::string> SignatureHelp(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    return std::string("signatureHelp");
  }
  Result<std::string> TypeDefinition(const ContextPtr&, std::string_view, std::uint32_t, std::uint32_t) override {
    return std::string("typeDefinition");
  }
  Status WarmUp(const ContextPtr&, std::string_view) override { return {}; }
};

}  // namespace quillnest::lspserver::testing
