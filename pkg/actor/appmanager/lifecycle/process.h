// What a plug-in process report does to an app's record: the state, the
// redacted cause and the backend route it moves to. A pure step, so that
// every row of its table is checked without a plug-in host; the lifecycle
// applies it under the registry's mutex and sends what follows from it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/appmanager/lifecycle/reload_texts.h"
#include "pkg/actor/appmanager/state/records.h"
#include "pkg/domain/gen/appmanager_process.h"

namespace quillnest::appmanager::lifecycle {

inline constexpr std::string_view kProcessRunning = "running";
inline constexpr std::string_view kProcessStopped = "stopped";
inline constexpr std::string_view kProcessCrashed = "crashed";
inline constexpr std::string_view kProcessFailed = "failed";

// What followed from one report.
struct ProcessReportOutcome {
  bool bad = false;       // "crashed" or "failed": event, audit and diagnostic
  bool detach = false;    // the backend was cleared: its route must go
  bool switched = false;  // the backend moved: its route is attached anew
  bool deferred = false;  // it would have moved, but a reload settles it
  std::string cause;      // the redacted cause of a bad report
};

// Applies the report to the record. `reload_in_flight`: a reload of the app
// is between its phases and records the backend itself when it commits.
//
//   reported            State      Error     backend               Generation
//   running, same       running    cleared   kept                  kept
//   running, moved      running    cleared   from the report       + 1
//   running, no addr    running    cleared   kept                  kept
//   stopped             stopped    cleared   cleared               kept
//   crashed / failed    reported   redacted  cleared               kept
//   anything else       reported   cleared   kept                  kept
//
// "Moved" is a listener that does not match the recorded backend, or a
// non-empty secret that differs from the recorded one.
ProcessReportOutcome ApplyProcessReport(state::AppRecord& record, const domain::AppManagerReportProcessStateReq& req,
                                        bool reload_in_flight);

}  // namespace quillnest::appmanager::lifecycle
