// What other code may use of the language-server service: its names, call
// ids and event kinds.
#pragma once

#include <string_view>

namespace quillnest::lspserver {

// Defines compile-time strings with no logic, which callers and the service must both use for a
// request or event to match. The call ids and event kinds share the "lsp." prefix, but it is
// written out in each literal, so a change to kServiceName would not carry over to them. The store
// prefix equals the actor type, not the service name.
inline constexpr std::string_view kActorType = "lspserver";
inline constexpr std::string_view kServiceName = "lsp";
inline constexpr std::string_view kStorePrefix = "lspserver";

// The cache spells this id out again in its error texts ("lsp.initialize: ..."), and its tests
// compare those texts word for word, so a rename here has to be made there too.
inline constexpr std::string_view kCallInitialize = "lsp.initialize";
inline constexpr std::string_view kCallDidOpen = "lsp.did_open";
inline constexpr std::string_view kCallDidChange = "lsp.did_change";
inline constexpr std::string_view kCallDidClose = "lsp.did_close";
inline constexpr std::string_view kCallDefinition = "lsp.definition";
inline constexpr std::string_view kCallHover = "lsp.hover";
inline constexpr std::string_view kCallCompletion = "lsp.completion";
inline constexpr std::string_view kCallReferences = "lsp.references";
inline constexpr std::string_view kCallImplementation = "lsp.implementation";
inline constexpr std::string_view kCallTypeDefinition = "lsp.type_definition";
inline constexpr std::string_view kCallDocumentSymbol = "lsp.document_symbol";
inline constexpr std::string_view kCallSignatureHelp = "lsp.signature_help";
inline constexpr std::string_view kCallFormatting = "lsp.formatting";
inline constexpr std::string_view kCallRename = "lsp.rename";
inline constexpr std::string_view kCallPrepareRename = "lsp.prepare_rename";
inline constexpr std::string_view kCallCodeAction = "lsp.code_action";
inline constexpr std::string_view kCallWarmUp = "lsp.warm_up";
inline constexpr std::string_view kCallShutdown = "lsp.shutdown";
// Takes a plain file path such as "/w/wt" and matches the roots at or under it, whereas
// lsp.shutdown looks a root up by its exact URI.
inline constexpr std::string_view kCallShutdownByRoot = "lsp.shutdown_by_root";
inline constexpr std::string_view kCallClearCache = "lsp.clear_cache";
inline constexpr std::string_view kCallStateGet = "lsp.state_get";
inline constexpr std::string_view kCallStateSave = "lsp.state_save";
inline constexpr std::string_view kCallStatus = "lsp.status";
inline constexpr std::string_view kCallInstall = "lsp.install";

inline constexpr std::string_view kEventDiagnostics = "lsp.diagnostics";
inline constexpr std::string_view kEventInstallProgress = "lsp.install_progress";
// A server went by itself (record LspServerExitedEvent, events.h); it
// starts again at its pair's next use.
inline constexpr std::string_view kEventServerExited = "lsp.server_exited";

}  // namespace quillnest::lspserver
