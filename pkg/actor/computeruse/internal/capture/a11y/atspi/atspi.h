// The accessibility engine of the helper process over AT-SPI2: elements of
// the desktop's applications listed with short ids ("e1", "e2" ... in each
// helper process; the newest 1024 kept), described, clicked by their
// "click" action, focused, and given values through their editable text
// or value. Every AT-SPI call runs on one work thread fed by a queue of at
// most 32 tasks, and nothing runs outside the helper process.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/computeruse/internal/capture/a11y/serve.h"

namespace quillnest::computeruse::internal::capture::a11y::atspi {

// The control-type name agents know for an AT-SPI role (its AtspiRole
// value): push buttons are "button", entries "edit", labels "text" ...;
// a role without a name of its own is "controltype:<role>".
std::string ControlTypeName(int role);

// The engine; the work thread and the bus connection start on first use.
std::unique_ptr<ElementEngine> NewEngine();

// The helper process's whole life: serves the engine on standard input
// and output and answers the exit status.
int RunHelperProcess();

}  // namespace quillnest::computeruse::internal::capture::a11y::atspi
