// The program's accessibility helper mode: a copy of the program that the
// computer-use backend starts with QUILLNEST_UIA_HELPER set to "1" serves
// accessibility requests on its standard input and output and starts
// nothing else. Checked first thing in main, before any other start-up.
#pragma once

namespace quillnest::computeruse {

// True when this process was started as the helper: the variable is
// exactly "1" ("true", "01" or nothing start the program normally).
bool UiaHelperRequested();

// Serves until the input ends; the process's exit status (0 at the end of
// input, 1 after a failure).
int RunUiaHelper();

}  // namespace quillnest::computeruse
