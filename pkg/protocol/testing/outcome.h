// An outcome as one comparable text: "ok" or the error's text, so that
// tables of cases state the exact expected message beside the input.
#pragma once

#include <string>

#include "zarvo/base/error.h"

namespace quillnest::protocol::testing {

inline std::string Outcome(const zarvo::base::Status& st) { return st ? "ok" : st.error().Text(); }

template <class T>
std::string Outcome(const zarvo::base::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

}  // namespace quillnest::protocol::testing
