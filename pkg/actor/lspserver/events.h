// The record of the service's event "lsp.server_exited", which the domain
// catalogue does not hold: a language server went by itself, and when it
// starts again.
#pragma once

#include <cstdint>
#include <string>

#include "zarvo/schema/native_type.h"

namespace quillnest::lspserver {

struct LspServerExitedEvent {
  std::string RootUri;
  std::string Language;
  // Why it went, as the engine saw it.
  std::string Error;
  // How long until it may start again; 0: at the pair's next use.
  std::int64_t RestartInMs = 0;
};
ZARVO_RECORD(LspServerExitedEvent, "lspserver", ZARVO_FIELD(RootUri, "RootUri", ""),
             ZARVO_FIELD(Language, "Language", ""), ZARVO_FIELD(Error, "Error", ""),
             ZARVO_FIELD(RestartInMs, "RestartInMs", ""));

}  // namespace quillnest::lspserver
