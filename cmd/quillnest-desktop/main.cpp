// Process entry of the desktop workbench.
#include <fmt/format.h>

#include "pkg/version/version.h"

int main() {
  fmt::print("quillnest-desktop {} ({})\n", quillnest::version::Version(), quillnest::version::Channel());
  return 0;
}
