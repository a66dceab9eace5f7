// The accessibility helper's side: the element engine it serves, the
// process-wide helper-mode flag, and the request loop.
//
// The helper is a copy of the program started with QUILLNEST_UIA_HELPER
// set to "1": it answers requests on its standard input and output, one at
// a time, so that a hung or crashing accessibility call costs a helper
// restart, never the main process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/a11y/protocol.h"
#include "pkg/envvars/envvars.h"

namespace quillnest::computeruse::internal::capture::a11y {

inline constexpr const char* kHelperEnv = envvars::kUiaHelper.data();

// True only for the value "1" exactly; "true", "01" or nothing start the
// program normally.
bool HelperRequested(const char* value);

// Set once a process serves as the helper; the engine refuses to work in
// any other process.
void SetHelperMode();
bool InHelperMode();

struct ClickOutcome {
  bool Fallback = false;            // not invoked: click its centre with the mouse
  std::optional<ElementNode> Node;  // the element to click
};

// What the helper's requests act on. Calls come one at a time.
class ElementEngine {
 public:
  virtual ~ElementEngine();
  virtual Result<std::vector<ElementNode>> List(std::int64_t window_id, const std::string& name_contains,
                                                const std::string& control_type, std::int64_t max_depth,
                                                std::int64_t max_results) = 0;
  virtual Result<ElementNode> Info(const std::string& element_id) = 0;
  virtual Result<ClickOutcome> Click(const std::string& element_id) = 0;
  virtual Status Focus(const std::string& element_id) = 0;
  virtual Status SetValue(const std::string& element_id, const std::string& value) = 0;
};

// The response to one request; an exception escaping the engine becomes
// "uia helper panic: <what>".
Response Dispatch(ElementEngine& engine, const Request& request);

// Serves requests from `in` to `out` until the input ends at a frame
// boundary (no error) or a read, write or flush fails (that error). A line
// that is not a request gets {"id":0,"error":"malformed request: ..."} and
// the loop goes on.
Status Serve(int in, int out, const std::function<Response(const Request&)>& dispatch);

// The helper's whole life on standard input and output: exit status 0 at
// the end of input, 1 (with "uia helper: <error>" on standard error) after
// a failure.
int RunHelper(ElementEngine& engine);

}  // namespace quillnest::computeruse::internal::capture::a11y
