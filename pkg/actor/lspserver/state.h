// The language-server actor's state, shared by its start and its calls.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/lspserver/cache.h"
#include "pkg/actor/lspserver/lspserver.h"
#include "pkg/actor/lspserver/managed/install.h"
#include "pkg/domain/gen/lsp.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/context.h"

namespace quillnest::lspserver {

// The supported languages, in the order of every per-language list.
inline constexpr std::string_view kLanguages[] = {"go",         "python", "rust", "cpp",  "typescript",
                                                  "javascript", "css",    "html", "json", "bash"};

struct Actor::State : std::enable_shared_from_this<State> {
  Options options;
  std::shared_ptr<persist::Persist> store;
  std::string actor_id;
  // The document; made by the first load, in OnStart, then only read (its
  // saves are safe from any thread).
  std::unique_ptr<persist::document::Document> doc;
  wendrel::actor::LoggerPtr log;
  wendrel::concurrency::ContextPtr lifecycle;
  // The start context, through which diagnostics are published; set once
  // in OnStart, before any engine exists.
  wendrel::actor::ContextPtr emit;

  EngineCache cache;

  mutable std::shared_mutex state_mu;
  std::map<std::string, bool> enabled;  // guarded by state_mu
  // The install records as loaded, until the installer takes them over
  // at start.
  std::string installs_json;  // guarded by state_mu
  // Managed installs and their records; made once in OnStart. Its own lock
  // guards the records.
  std::shared_ptr<managed::Installer> installer;

  Status Open();
  Status Load();
  Status Save();
  bool IsEnabled(const std::string& language) const;
  std::vector<domain::LspLanguageState> Languages() const;
  void Diagnostics(const std::string& uri, std::int32_t version, const std::string& diagnostics);
  Result<std::shared_ptr<engine::LanguageEngine>> MakeEngine(const std::string& language);
  // The managed root in use: the override, else the data folder's "lsp".
  std::string ManagedRoot() const;
};

// Registers the calls in their table order.
Status RegisterCalls(const wendrel::actor::ContextPtr& ctx, const std::shared_ptr<Actor::State>& s);

}  // namespace quillnest::lspserver
