// The answer to "crash.boot".
#include "pkg/desktop/app/boot_crash.h"

namespace quillnest::desktop::app {

std::string BootCrashResult(const std::string& report_json) { return report_json.empty() ? "null" : report_json; }

}  // namespace quillnest::desktop::app
