// The program's panic: an exception nothing caught, or any other way into
// std::terminate. The handler installed here turns it into the crash
// handler's report, event and dialog, then lets the program go down.
#pragma once

#include <memory>

namespace quillnest::desktop::native {

class CrashHandler;

// Makes `handler` the one std::terminate reaches: the thrown value's text
// and the terminating thread's stack go to CrashHandler::Handle, and the
// program then aborts as it would have. A later call replaces the handler.
void InstallTerminateHandler(std::shared_ptr<CrashHandler> handler);

}  // namespace quillnest::desktop::native
