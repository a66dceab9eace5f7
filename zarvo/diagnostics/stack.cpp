#include "zarvo/diagnostics/stack.h"

#include <boost/stacktrace.hpp>

namespace zarvo::diagnostics {

std::string CurrentStack(std::size_t skip) {
  // Frame 0 is this function itself.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip + 1, 128));
}

}  // namespace zarvo::diagnostics
