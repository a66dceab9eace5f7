// The seven language engine types and their constructors. Each type holds
// one stdio engine and forwards every operation to it unchanged; they
// differ only in the server they find and the command line they start.
//
//   "go"                          GoEngine      gopls
//   "typescript", "javascript"    TSEngine      node typescript-language-server/lib/cli.mjs --stdio --log-level N
//   "python"                      PYEngine      node pyright/langserver.index.js --stdio
//   "rust"                        RSEngine      rust-analyzer --stdio
//   "cpp"                         ClangdEngine  clangd --background-index --clang-tidy
//   "css", "html", "json"         WEBEngine     node vscode-langservers-extracted/<entry> --stdio
//   "bash"                        BashEngine    node bash-language-server/out/cli.js start
//
// An empty path argument means "discover it".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/lspserver/engine/stdio_engine.h"

namespace quillnest::lspserver::discovery {

using engine::ContextPtr;
using engine::DiagnosticsFn;
using engine::LanguageEngine;
using wendrel::actor::LoggerPtr;
using zarvo::base::Result;
using zarvo::base::Status;

// Forwards every operation to its stdio engine; closing it closes the
// engine (and so its process).
class WrappedEngine : public LanguageEngine {
 public:
  explicit WrappedEngine(std::shared_ptr<engine::StdioEngine> e) : e_(std::move(e)) {}
  // The command line the engine was started with (program first).
  const std::vector<std::string>& CommandLine() const { return argv_; }
  void SetCommandLine(std::vector<std::string> argv) { argv_ = std::move(argv); }
  engine::StdioEngine& Stdio() { return *e_; }

  Result<std::string> CodeAction(const ContextPtr& c, std::string_view u, std::uint32_t a, std::uint32_t b,
                                 std::uint32_t d, std::uint32_t f) override {
    return e_->CodeAction(c, u, a, b, d, f);
  }
  Result<std::string> Completion(const ContextPtr& c, std::string_view u, std::uint32_t l, std::uint32_t ch) override {
    return e_->Completion(c, u, l, ch);
  }
  Result<std::string> Definition(const ContextPtr& c, std::string_view u, std::uint32_t l, std::uint32_t ch) override {
    return e_->Definition(c, u, l, ch);
  }
  Status DidChange(const ContextPtr& c, std::string_view u, std::int32_t v, std::string_view ch) override {
    return e_->DidChange(c, u, v, ch);
  }
  Status DidClose(const ContextPtr& c, std::string_view u) override { return e_->DidClose(c, u); }
  Status DidOpen(const ContextPtr& c, std::string_view u, std::string_view id, std::string_view t,
                 std::int32_t v) override {
    return e_->DidOpen(c, u, id, t, v);
  }
  Result<std::string> DocumentSymbol(const ContextPtr& c, std::string_view u) override {
    return e_->DocumentSymbol(c, u);
  }
  Result<std::string> Formatting(const ContextPtr& c, std::string_view u) override { return e_->Formatting(c, u); }
  Result<std::string> Hover(const ContextPtr& c, std::string_view u, std::uint32_t l, std::uint32_t ch) override {
    return e_->Hover(c, u, l, ch);
  }
  Result<std::string> Implementation(const ContextPtr& c, std::string_view u, std::uint32_t l,
                                     std::uint32_t ch) override {
    return e_->Implementation(c, u, l, ch);
  }
  Result<std::string> Initialize(const ContextPtr& c, std::string_view root) override {
    return e_->Initialize(c, root);
  }
  Result<std::string> PrepareRename(const ContextPtr& c, std::string_view u, std::uint32_t l,
                                    std::uint32_t ch) override {
    return e_->PrepareRename(c, u, l, ch);
  }
  Result<std::string> References(const ContextPtr& c, std::string_view u, std::uint32_t l, std::uint32_t ch,
                                 bool decl) override {
    return e_->References(c, u, l, ch, decl);
  }
  Result<std::string> Rename(const ContextPtr& c, std::string_view u, std::uint32_t l, std::uint32_t ch,
                             std::string_view n) override {
    return e_->Rename(c, u, l, ch, n);
  }
  Status Shutdown(const ContextPtr& c) override { return e_->Shutdown(c); }
  Result<std::string> SignatureHelp(const ContextPtr& c, std::string_view u, std::uint32_t l,
                                    std::uint32_t ch) override {
    return e_->SignatureHelp(c, u, l, ch);
  }
  Result<std::string> TypeDefinition(const ContextPtr& c, std::string_view u, std::uint32_t l,
                                     std::uint32_t ch) override {
    return e_->TypeDefinition(c, u, l, ch);
  }
  Status WarmUp(const ContextPtr& c, std::string_view u) override { return e_->WarmUp(c, u); }
  void OnExit(ExitFn fn) override { e_->OnExit(std::move(fn)); }

 private:
  std::shared_ptr<engine::StdioEngine> e_;
  std::vector<std::string> argv_;
};

class GoEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};
class TSEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};
class PYEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};
class RSEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};
class ClangdEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};
class WEBEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};
class BashEngine final : public WrappedEngine {
  using WrappedEngine::WrappedEngine;
};

using EnginePtr = std::shared_ptr<LanguageEngine>;

Result<EnginePtr> NewGoEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags);
Result<EnginePtr> NewTSEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                              std::string_view cli, std::string_view typescript_dir, int log_level,
                              std::string_view root);
Result<EnginePtr> NewPYEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                              std::string_view package_dir, std::string_view root);
Result<EnginePtr> NewRSEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view server,
                              std::string_view root);
Result<EnginePtr> NewClangdEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view server,
                                  std::string_view root);
Result<EnginePtr> NewWebEngineFor(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                                  std::string_view package_dir, std::string_view entry, std::string_view root);
Result<EnginePtr> NewBashEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                                std::string_view package_dir, std::string_view root);

// The stderr log message of the web engine for a server entry.
std::string WebStderrMessage(std::string_view entry);
// The TypeScript server's log level: 1 to 4 as given, else 2.
int TSLogLevel(int level);

}  // namespace quillnest::lspserver::discovery
