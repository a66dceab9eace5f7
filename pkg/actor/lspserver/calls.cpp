// The calls of the service "lsp": their table (order, mode, visibility,
// descriptions and parameter texts) and their handlers. The document and
// query calls reach an engine that lsp.initialize made (started again
// when its server went) and run its operation under the actor's lifetime,
// not the caller's: a caller that gives up does not cancel the server's
// work, the engine's own time-out bounds it.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/actor/lspserver/api.h"
#include "pkg/actor/lspserver/reach.h"
#include "pkg/actor/lspserver/state.h"
#include "pkg/actor/lspserver/managed/install.h"
#include "pkg/domain/gen/lsp_teardown.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using domain::LspJsonResp;

namespace {

// Shared by the parameter tables below. lsp.status carries its own text instead, since there an
// empty language is a valid request that means all of them.
constexpr std::string_view kLanguageParam = R"(Language key (e.g. "go", "typescript").)";

// Document and query calls, and starting a server: any caller that acts for
// a person or an agent, or an internal one.
Status RequireUser(const wa::PureContextPtr& c) { return policy::RequireOperatorOrInternal(c->Identity().Role.Text()); }

// Calls that stop servers or change the service for everyone: an
// administrator or an internal caller.
Status RequireManager(const wa::PureContextPtr& c) {
  // A caller with no role text passes before the policy is asked; RequireAdmin sees just the
  // callers that have a role. The test is for the empty string alone, so a role made of blanks
  // still goes to RequireAdmin.
  const std::string role = c->Identity().Role.Text();
  if (role.empty()) return {};
  return policy::RequireAdmin(role);
}

// Puts the call's id in front of the cause, so that a failure out of the shared Run names the call
// it came from: call id "a.b" with the cause "gone" reads "a.b: gone".
zb::Error Prefixed(std::string_view call_id, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", call_id, cause.Text());
}

// The parameter texts of the calls whose handlers `position` builds in RegisterCalls. Each use
// makes a new vector, because every row owns its parameters.
std::vector<wa::ParamDesc> Position() {
  return {{"uri", "Document URI."},
          {"line", "Zero-based line number."},
          {"character", "Zero-based character offset."},
          {"language", std::string(kLanguageParam)}};
}

using Op = std::function<Result<std::string>(engine::LanguageEngine&, const wc::ContextPtr&)>;
using Remember = std::function<void(OpenDocuments&)>;

// Acquires the engine of the root and language, runs `op`, releases it. A
// document call notes what it changes (`remember`) before it is sent, so
// that a server started again after it went, even while the call was
// sent or while it waits to start again, gets the document as it stands.
// An operation that failed because the server went under it is answered
// by the new one: a query asks again, a document call was in the
// documents the new server got.
Result<LspJsonResp> Run(const wa::PureContextPtr& c, Actor::State& s, std::string_view call_id, const std::string& root,
                        std::string_view language, const Op& op, const Remember& remember = nullptr) {
  // The role comes first, so a refused caller neither starts a server nor leaves a change in the
  // remembered documents.
  if (Status st = RequireUser(c); !st) return zb::Fail(st.error());
  // Without a lifecycle context the operation runs under the background context. The caller's `c`
  // serves only for the role check and is not handed to `op`.
  const wc::ContextPtr life = s.lifecycle ? s.lifecycle : wc::Background();
  // Does nothing for a query, which passes no `remember`, and nothing when the cache has no
  // document record for this root and language. The shared pointer keeps the record alive while
  // the change is written to it.
  auto note = [&] {
    if (!remember) return;
    if (std::shared_ptr<OpenDocuments> docs = s.cache.DocumentsFor(root, language)) remember(*docs);
  };
  // Noted after a restart (whose new server got the documents as they
  // were), so that the change is not applied twice.
  Result<EngineCache::Lease> lease = s.cache.ServerFor(root, language);
  // Runs before the lease is tested: when no server could be started now, the change is still on
  // record and a later start hands it over with the other documents. With the test first, a failed
  // call would lose the change.
  note();
  if (!lease) return zb::Fail(Prefixed(call_id, lease.error()));
  // The handlers' lambdas capture the request by reference. That holds because `op` and `remember`
  // are called only inside this function, before the handler returns; storing either one for later
  // would leave dangling references.
  Result<std::string> r = op(**lease, life);
  // Both halves matter: an error from a server that still runs is the answer to this request and
  // goes back to the caller, while an error with the server gone says nothing about the request
  // itself.
  if (!r && lease->Gone()) {
    // There is one more try and no loop: an error of the second attempt is returned below, even if
    // that server went as well.
    Result<EngineCache::Lease> again = s.cache.ServerFor(root, language);
    if (!again) return zb::Fail(Prefixed(call_id, again.error()));
    // Take a did_change: note() has put the change on record, ServerFor gives the new server the
    // document with the change in it, and sending it again would apply it a second time. The empty
    // string is the answer that `Empty` gives on success, so the caller sees no difference.
    r = remember ? Result<std::string>(std::string()) : op(**again, life);
  }
  if (!r) return zb::Fail(Prefixed(call_id, r.error()));
  return LspJsonResp{.JSON = std::move(*r)};
}

// Lets engine calls that report only success or failure serve as an `Op`, which has to return
// text. Success becomes the empty string, so those calls answer with an empty JSON field.
Result<std::string> Empty(Status st) {
  if (!st) return zb::Fail(st.error());
  return std::string();
}

// The content changes must be a JSON array: anything else would reach the
// server as a change it cannot apply, leaving its copy of the document out
// of step while the call reports success.
bool IsJSONArray(std::string_view text) {
  // The elements stay raw: this checks the form of the array, not what the single changes say.
  std::vector<zs::RawJSON> items;
  // The empty test guards front(), which is undefined on an empty view. The bracket test turns
  // away null, objects and strings whatever the decoder makes of them, and the decoder turns away
  // broken arrays: `[1,` passes the first and fails the second, while `[]` passes both.
  return !zb::TrimSpace(text).empty() && zb::TrimSpace(text).front() == '[' &&
         zarvo::transport::UnmarshalJSON(text, items).has_value();
}

// The effect class of each public call. The queries only ask a running
// server and hand its answer back (a rename or a format returns the edits,
// it does not make them); the document notices change only what the server
// holds in memory; starting, stopping and installing servers run or end
// programs on the machine.
std::string_view EffectOf(std::string_view call_id) {
  // A new public call needs a row here as well as in RegisterCalls; without one it is registered
  // with no effect class. The returned view points to a string literal, so it outlives the call.
  static constexpr std::pair<std::string_view, std::string_view> kEffects[] = {
      {kCallInitialize, "irreversible"},
      {kCallDidOpen, "reversible"},
      {kCallDidChange, "reversible"},
      {kCallDidClose, "reversible"},
      {kCallDefinition, "none"},
      {kCallHover, "none"},
      {kCallCompletion, "none"},
      {kCallReferences, "none"},
      {kCallImplementation, "none"},
      {kCallTypeDefinition, "none"},
      {kCallDocumentSymbol, "none"},
      {kCallSignatureHelp, "none"},
      {kCallFormatting, "none"},
      {kCallRename, "none"},
      {kCallPrepareRename, "none"},
      {kCallCodeAction, "none"},
      {kCallWarmUp, "none"},
      {kCallShutdown, "irreversible"},
      {kCallClearCache, "irreversible"},
      {kCallStateGet, "none"},
      {kCallStateSave, "mutating"},
      {kCallStatus, "none"},
      {kCallInstall, "irreversible"},
  };
  for (const auto& [id, effect] : kEffects) {
    if (id == call_id) return effect;
  }
  // An id without a row, such as kCallShutdownByRoot, gives an empty view, which the registration
  // loop reads as no effect to declare.
  return {};
}

}  // namespace

// Builds the whole table first and then registers it row by row. The handlers hold `s` by shared
// pointer, so the state lives at least as long as a registered handler does.
Status RegisterCalls(const wa::ContextPtr& ctx, const std::shared_ptr<Actor::State>& s) {
  using P = domain::LspPositionParams;
  // One call of the service. The visibility comes last and has a default, so a row that leaves it
  // out is public; the shutdown_by_root row is the one that sets it.
  struct Row {
    std::string_view call_id;
    wa::Handler handler;
    std::string_view description;
    std::vector<wa::ParamDesc> params;
    wa::Visibility visibility = wa::kVisibilityPublic;
  };
  // Makes the handler of a query that takes a document and a position, given a pointer to the
  // engine method that answers it. The handler keeps `id` as a view, so it must refer to text that
  // lives as long as the handler, as a constant does.
  auto position = [s](std::string_view id, auto method) {
    return [s, id, method](const wa::PureContextPtr& c, P r) {
      return Run(c, *s, id, r.RootUri, r.Language, [&](engine::LanguageEngine& e, const wc::ContextPtr& life) {
        return (e.*method)(life, r.Uri, r.Line, r.Character);
      });
    };
  };
  const Row rows[] = {
      {kCallInitialize,
       [s](const wa::ContextPtr& c, domain::LspInitializeReq r) -> Result<LspJsonResp> {
         if (Status st = RequireUser(c); !st) return zb::Fail(st.error());
         // Role, root and language are each checked before the cache is asked, so a refused
         // request starts no server. The cache then gets the same root text that was checked.
         if (Status st = CheckRootReach(c, kCallInitialize, r.RootUri, s->options.actor_data_dir); !st) {
           return zb::Fail(st.error());
         }
         // This one key serves the enabled check, the cache and the TypeScript test below.
         // lsp.state_save files its flag under a key from the same function, so both calls mean
         // the same entry.
         const std::string language = LanguageKey(r.Language);
         if (!s->IsEnabled(language)) {
           return zb::Fail(zb::Errorf("lsp.initialize: service disabled for language {}", zb::Quote(language)));
         }
         // Kept by the cache to start the server again after it went.
         std::weak_ptr<Actor::State> weak = s;
         // The cache is a member of the state and keeps this function. A shared pointer inside it
         // would make the state own itself and never be destroyed, hence the weak one.
         Result<std::string> got =
             s->cache.Initialize(s->lifecycle, r.RootUri, language,
                                 [weak](const std::string& l) -> Result<std::shared_ptr<engine::LanguageEngine>> {
                                   // The lock holds the state while the engine is made. If the
                                   // state is already gone, the cache gets the error below instead
                                   // of an engine.
                                   if (auto st = weak.lock()) return st->MakeEngine(l);
                                   return zb::Fail("lspserver: stopped");
                                 });
         if (!got) {
           // A TypeScript server without its TypeScript library: fetch the
           // pinned one beside the managed server, so the next start works.
           if ((language == "typescript" || language == "javascript") && s->installer &&
               got.error().Text().find(managed::kMissingTypeScript) != std::string::npos) {
             // The fetch does not rescue this call, which still returns the error of the failed
             // start; the caller has to initialize again once the library is in place.
             s->installer->AutoInstallTSCompanion(s->lifecycle ? s->lifecycle : wc::Background());
           }
           return zb::Fail(got.error());
         }
         return LspJsonResp{.JSON = std::move(*got)};
       },
       "Initialize the LSP server for a workspace root and language.",
       {{"rootUri", "Workspace root URI."}, {"language", std::string(kLanguageParam)}}},
      {kCallDidOpen,
       [s](const wa::PureContextPtr& c, domain::LspDidOpenReq r) {
         // Run calls the second function before the first: the text is recorded, then sent. Both
         // read the same `r`, so neither may move anything out of it.
         return Run(
             c, *s, kCallDidOpen, r.RootUri, r.Language,
             [&](engine::LanguageEngine& e, const wc::ContextPtr& l) {
               return Empty(e.DidOpen(l, r.Uri, r.LanguageID, r.Text, r.Version));
             },
             [&](OpenDocuments& d) { d.Opened(r.Uri, r.LanguageID, r.Text, r.Version); });
       },
       "Notify the server that a document was opened.",
       {{"uri", "Document URI."},
        {"languageId", R"(Language identifier (e.g. "go").)"},
        {"text", "Full document text."},
        {"version", "Document version number."},
        {"rootUri", "Workspace root URI."},
        {"language", std::string(kLanguageParam)}}},
      {kCallDidChange,
       [s](const wa::PureContextPtr& c, domain::LspDidChangeReq r) -> Result<LspJsonResp> {
         // Must come before Run, which records a change before it sends it. A malformed change let
         // through would sit in the remembered documents as well as reach the server.
         if (!IsJSONArray(r.Changes)) return zb::Fail("lsp.did_change: changes must be a JSON array");
         return Run(
             c, *s, kCallDidChange, r.RootUri, r.Language,
             [&](engine::LanguageEngine& e, const wc::ContextPtr& l) {
               return Empty(e.DidChange(l, r.Uri, r.Version, r.Changes));
             },
             [&](OpenDocuments& d) { d.Changed(r.Uri, r.Version, r.Changes); });
       },
       "Notify the server that a document changed.",
       {{"uri", "Document URI."},
        {"version", "Document version number."},
        {"changes", "JSON-encoded content changes."},
        {"rootUri", "Workspace root URI."},
        {"language", std::string(kLanguageParam)}}},
      {kCallDidClose,
       [s](const wa::PureContextPtr& c, domain::LspDidCloseReq r) {
         // Once the close is on record, a server started again is not handed this document. That
         // also covers a server that goes during the call, which then succeeds without a second
         // DidClose.
         return Run(
             c, *s, kCallDidClose, r.RootUri, r.Language,
             [&](engine::LanguageEngine& e, const wc::ContextPtr& l) { return Empty(e.DidClose(l, r.Uri)); },
             [&](OpenDocuments& d) { d.Closed(r.Uri); });
       },
       "Notify the server that a document was closed.",
       {{"uri", "Document URI."}, {"rootUri", "Workspace root URI."}, {"language", std::string(kLanguageParam)}}},
      {kCallDefinition, position(kCallDefinition, &engine::LanguageEngine::Definition),
       "Go to definition at a position.", Position()},
      {kCallHover, position(kCallHover, &engine::LanguageEngine::Hover), "Get hover information at a position.",
       Position()},
      {kCallCompletion, position(kCallCompletion, &engine::LanguageEngine::Completion),
       "Get completion items at a position.", Position()},
      {kCallReferences,
       [s](const wa::PureContextPtr& c, domain::LspReferencesReq r) {
         // `position` does not fit here, because this engine method also takes the
         // includeDeclaration flag.
         return Run(c, *s, kCallReferences, r.RootUri, r.Language,
                    [&](engine::LanguageEngine& e, const wc::ContextPtr& l) {
                      return e.References(l, r.Uri, r.Line, r.Character, r.IncludeDeclaration);
                    });
       },
       "Find references at a position.",
       {{"uri", "Document URI."},
        {"line", "Zero-based line number."},
        {"character", "Zero-based character offset."},
        {"includeDeclaration", "Include the declaration in results."},
        {"language", std::string(kLanguageParam)}}},
      {kCallImplementation, position(kCallImplementation, &engine::LanguageEngine::Implementation),
       "Find implementations at a position.", Position()},
      {kCallTypeDefinition, position(kCallTypeDefinition, &engine::LanguageEngine::TypeDefinition),
       "Go to type definition at a position.", Position()},
      {kCallDocumentSymbol,
       [s](const wa::PureContextPtr& c, domain::LspUriReq r) {
         // No `remember` is passed, so if the server goes during the request, Run puts the
         // question to its successor. The same holds for formatting, rename and code actions.
         return Run(c, *s, kCallDocumentSymbol, r.RootUri, r.Language,
                    [&](engine::LanguageEngine& e, const wc::ContextPtr& l) { return e.DocumentSymbol(l, r.Uri); });
       },
       "Get document symbols for a file.",
       {{"uri", "Document URI."}, {"language", std::string(kLanguageParam)}}},
      {kCallSignatureHelp, position(kCallSignatureHelp, &engine::LanguageEngine::SignatureHelp),
       "Get signature help at a position.", Position()},
      {kCallFormatting,
       [s](const wa::PureContextPtr& c, domain::LspUriReq r) {
         return Run(c, *s, kCallFormatting, r.RootUri, r.Language,
                    [&](engine::LanguageEngine& e, const wc::ContextPtr& l) { return e.Formatting(l, r.Uri); });
       },
       "Format a document.",
       {{"uri", "Document URI."}, {"language", std::string(kLanguageParam)}}},
      {kCallRename,
       [s](const wa::PureContextPtr& c, domain::LspRenameReq r) {
         return Run(c, *s, kCallRename, r.RootUri, r.Language, [&](engine::LanguageEngine& e, const wc::ContextPtr& l) {
           return e.Rename(l, r.Uri, r.Line, r.Character, r.NewName);
         });
       },
       "Rename the symbol at a position.",
       {{"uri", "Document URI."},
        {"line", "Zero-based line number."},
        {"character", "Zero-based character offset."},
        {"newName", "New name for the symbol."},
        {"language", std::string(kLanguageParam)}}},
      {kCallPrepareRename, position(kCallPrepareRename, &engine::LanguageEngine::PrepareRename),
       "Prepare a rename at a position.", Position()},
      {kCallCodeAction,
       [s](const wa::PureContextPtr& c, domain::LspRangeParams r) {
         // A range takes two positions, and the four numbers are passed as start line, start
         // character, end line, end character. They are plain numbers, so a swapped pair would
         // still compile.
         return Run(c, *s, kCallCodeAction, r.RootUri, r.Language,
                    [&](engine::LanguageEngine& e, const wc::ContextPtr& l) {
                      return e.CodeAction(l, r.Uri, r.StartLine, r.StartChar, r.EndLine, r.EndChar);
                    });
       },
       "Get code actions for a range.",
       {{"uri", "Document URI."},
        {"startLine", "Zero-based start line."},
        {"startChar", "Zero-based start character."},
        {"endLine", "Zero-based end line."},
        {"endChar", "Zero-based end character."},
        {"language", std::string(kLanguageParam)}}},
      {kCallWarmUp,
       [s](const wa::PureContextPtr& c, domain::LspUriReq r) {
         // Run treats this as a query although it yields no text: with no `remember`, a server
         // that went is replaced and then warmed up, where a document call would stop at the
         // restart.
         return Run(c, *s, kCallWarmUp, r.RootUri, r.Language,
                    [&](engine::LanguageEngine& e, const wc::ContextPtr& l) { return Empty(e.WarmUp(l, r.Uri)); });
       },
       "Preload the package containing a document so subsequent queries are memory-fast.",
       {{"uri", "Document URI."}, {"rootUri", "Workspace root URI."}, {"language", std::string(kLanguageParam)}}},
      {kCallShutdown,
       [s](const wa::ContextPtr& c, domain::LspShutdownReq r) -> Result<LspJsonResp> {
         // Stricter than the check in Run, because the call ends a server that others may be using
         // for the same root and language.
         if (Status st = RequireManager(c); !st) return zb::Fail(st.error());
         if (Status st = s->cache.Shutdown(s->lifecycle, r.RootUri, r.Language); !st) return zb::Fail(st.error());
         return LspJsonResp{};
       },
       "Shut down the LSP server for a workspace root and language (all languages if language is empty, all servers if "
       "rootUri is empty).",
       {{"rootUri", "Workspace root URI; empty shuts down all servers."}, {"language", std::string(kLanguageParam)}}},
      {kCallShutdownByRoot,
       [s](const wa::ContextPtr& c, domain::LspShutdownByRootReq r) -> Result<domain::LspShutdownByRootResp> {
         if (Status st = RequireUser(c); !st) return zb::Fail(st.error());
         // Takes a path, where lsp.shutdown takes a URI. The roots that the cache returns go back
         // to the caller as they are; on failure there is only the error.
         Result<std::vector<std::string>> roots = s->cache.ShutdownByRoot(s->lifecycle, r.RootPath);
         if (!roots) return zb::Fail(roots.error());
         return domain::LspShutdownByRootResp{.Shutdown = std::move(*roots)};
       },
       "Shut down every language server whose workspace root URI decodes to a path at or under RootPath. Internal: "
       "used "
       "to release LSP process handles before worktree directory deletion.",
       {},
       wa::kVisibilityInternal},
      {kCallClearCache,
       [s](const wa::ContextPtr& c) -> Result<domain::LspClearCacheReq> {
         if (Status st = RequireManager(c); !st) return zb::Fail(st.error());
         // The number of engines removed goes to the log and to the caller. The answer's type ends
         // in Req, but here it is the response.
         const int n = s->cache.RemoveAll(s->lifecycle);
         s->log->Info("lspserver: cache cleared", {"engines", n});
         return domain::LspClearCacheReq{.Evicted = n};
       },
       "Shut down every LSP server and free all cached analysis data. Servers are re-created lazily on the next "
       "lsp.initialize.",
       {}},
      {kCallStateGet,
       [s](const wa::PureContextPtr& c) -> Result<domain::LspStateResp> {
         if (Status st = RequireUser(c); !st) return zb::Fail(st.error());
         return domain::LspStateResp{.Languages = s->Languages()};
       },
       "Get the LSP service enabled state.",
       {}},
      {kCallStateSave,
       [s](const wa::ContextPtr& c, domain::LspStateSaveReq r) -> Result<domain::LspStateResp> {
         if (Status st = RequireManager(c); !st) return zb::Fail(st.error());
         const std::string language = LanguageKey(r.Language);
         {
           // The lock covers the map write alone. It is released at the end of this block, before
           // engines are stopped and the state is saved, so other users of the map do not wait for
           // that slower work.
           std::unique_lock lk(s->state_mu);
           s->enabled[language] = r.Enabled;
         }
         // Comes after the flag is written: in the other order, an initialize between the two
         // steps would find the language still enabled and start an engine that this call leaves
         // running. Enabling removes nothing, so the logged count is then 0.
         const int shut = r.Enabled ? 0 : s->cache.RemoveLanguage(s->lifecycle, language);
         // A failed save is logged and does not fail the call: the flag has changed in memory and
         // the engines are gone by now, so the answer shows the state in force.
         if (Status st = s->Save(); !st)
           s->log->Error("lspserver: state_save persist failed", {"error", st.error().Text()});
         domain::LspStateResp out{.Languages = s->Languages()};
         s->log->Info("lspserver: state saved", {"language", language, "enabled", r.Enabled, "shutdown", shut});
         return out;
       },
       "Enable or disable the LSP service for a language. When disabled, all running language engines are shut down "
       "and new lsp.initialize calls are refused.",
       {{"Language", std::string(kLanguageParam)},
        {"Enabled", "Whether the LSP service is enabled for this language."}}},
      {kCallStatus,
       [s](const wa::PureContextPtr& c, domain::LspStatusReq r) -> Result<domain::LspStatusResp> {
         if (Status st = RequireUser(c); !st) return zb::Fail(st.error());
         std::vector<std::string> languages;
         if (!r.Language.empty()) {
           // The name must equal an entry of kLanguages; an unknown one is refused rather than
           // reported as not installed.
           if (std::find(std::begin(kLanguages), std::end(kLanguages), r.Language) == std::end(kLanguages)) {
             return zb::Fail(zb::Errorf("lsp.status: unsupported language {}", zb::Quote(r.Language)));
           }
           languages.push_back(r.Language);
         } else {
           languages.assign(std::begin(kLanguages), std::end(kLanguages));
         }
         domain::LspStatusResp out;
         // Read once, so that all languages in one answer are looked up under the same folder.
         const std::string root = s->ManagedRoot();
         for (const std::string& l : languages) {
           out.Languages.push_back(managed::InstallStateFor(s->installer->Book(), s->installer->Specs(), l, root));
         }
         return out;
       },
       "Report per-language language-server install state (managed downloads and native PATH discovery). Empty "
       "language reports every supported language.",
       {{"language", R"(Language key (e.g. "go", "typescript"); empty means all languages.)"}}},
      {kCallInstall,
       [s](const wa::ContextPtr& c, domain::LspInstallReq r) -> Result<domain::LspInstallResp> {
         // Installing a program for everyone is an administrator's act.
         if (Status st = RequireManager(c); !st) return zb::Fail(st.error());
         // The download goes on after this request is answered, so it runs under the service's
         // lifetime and not the caller's. A false result is not an error: it reaches the caller as
         // Started = false.
         Result<bool> started = s->installer->Install(s->lifecycle ? s->lifecycle : wc::Background(), r.Language);
         if (!started) return zb::Fail(started.error());
         return domain::LspInstallResp{.Started = *started};
       },
       "Trigger an async managed download of the language server for a language. Returns immediately; progress "
       "streams via lsp.install_progress events and the final state is visible via lsp.status.",
       {{"language", std::string(kLanguageParam)}}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    wa::RegisterOptions options{wa::WithVisibility(r.visibility), wa::WithDescription(std::string(r.description))};
    // Parameters and effect are added only where there are some, so shutdown_by_root, which has
    // neither, is registered with just its visibility and description.
    if (!r.params.empty()) options.push_back(wa::WithParams(r.params));
    if (std::string_view effect = EffectOf(r.call_id); !effect.empty()) {
      options.push_back(wa::WithEffect(std::string(effect)));
    }
    // Stops at the first failure; the rows before it stay registered. The index counts from zero,
    // so a failure on the third row reads "registration 2".
    if (Status st = ctx->Register(r.call_id, r.handler, options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "lspserver: registration {}: {}", i, st.error().Text()));
    }
  }
  return {};
}

}  // namespace quillnest::lspserver
