// The page's question at its start whether the run before ended
// uncleanly: "crash.boot" answers the boot crash report the host kept at
// start (the page shows it as its crash notice), or null after a clean end.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::desktop::app {

inline constexpr std::string_view kOpCrashBoot = "crash.boot";

// The request's result: the report's JSON, or null when there is none.
std::string BootCrashResult(const std::string& report_json);

}  // namespace quillnest::desktop::app
