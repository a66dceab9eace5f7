// The operations through which the language-server service drives one
// running language server. Each returns the server's result as raw JSON
// text, exactly as received ("null" when the server answered null); the
// engine never looks inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::lspserver::engine {

using wendrel::concurrency::ContextPtr;
using zarvo::base::Result;
using zarvo::base::Status;

// Receives every diagnostics notification of a server: the document URI,
// its version (0 when absent) and the diagnostics array as raw JSON.
using DiagnosticsFn = std::function<void(const std::string& uri, std::int32_t version, const std::string& diagnostics)>;

// Safe to call from several tasks at once. Requests are bounded by the
// engine's request time-out when the context has no deadline.
class LanguageEngine {
 public:
  virtual ~LanguageEngine() = default;

  virtual Result<std::string> CodeAction(const ContextPtr& ctx, std::string_view uri, std::uint32_t start_line,
                                         std::uint32_t start_char, std::uint32_t end_line, std::uint32_t end_char) = 0;
  virtual Result<std::string> Completion(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                         std::uint32_t character) = 0;
  virtual Result<std::string> Definition(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                         std::uint32_t character) = 0;
  // `changes` is the array of content change events, embedded unchanged.
  virtual Status DidChange(const ContextPtr& ctx, std::string_view uri, std::int32_t version,
                           std::string_view changes) = 0;
  virtual Status DidClose(const ContextPtr& ctx, std::string_view uri) = 0;
  virtual Status DidOpen(const ContextPtr& ctx, std::string_view uri, std::string_view language_id,
                         std::string_view text, std::int32_t version) = 0;
  virtual Result<std::string> DocumentSymbol(const ContextPtr& ctx, std::string_view uri) = 0;
  virtual Result<std::string> Formatting(const ContextPtr& ctx, std::string_view uri) = 0;
  virtual Result<std::string> Hover(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                    std::uint32_t character) = 0;
  virtual Result<std::string> Implementation(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                             std::uint32_t character) = 0;
  // The whole handshake: "initialize", then "initialized".
  virtual Result<std::string> Initialize(const ContextPtr& ctx, std::string_view root_uri) = 0;
  virtual Result<std::string> PrepareRename(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                            std::uint32_t character) = 0;
  virtual Result<std::string> References(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                         std::uint32_t character, bool include_declaration) = 0;
  virtual Result<std::string> Rename(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                     std::uint32_t character, std::string_view new_name) = 0;
  // "shutdown" then "exit"; a server that does not exit in time is killed.
  // Either way no process of the engine remains afterwards.
  virtual Status Shutdown(const ContextPtr& ctx) = 0;
  virtual Result<std::string> SignatureHelp(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                            std::uint32_t character) = 0;
  virtual Result<std::string> TypeDefinition(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                             std::uint32_t character) = 0;
  virtual Status WarmUp(const ContextPtr& ctx, std::string_view uri) = 0;

  // `fn` is called once, with why, when the server goes by itself (its
  // process ends or it breaks the protocol), at once when that has
  // happened already; never for a Shutdown or a close. Set once, before
  // the engine is shared. It runs on the engine's own job and must return
  // promptly. The default engine never goes by itself.
  using ExitFn = std::function<void(const zarvo::base::Error& why)>;
  virtual void OnExit(ExitFn fn) { (void)fn; }
};

}  // namespace quillnest::lspserver::engine
