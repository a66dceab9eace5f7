// "<head>: <cause>", keeping the cause for callers that test for it.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

inline zarvo::base::Error WrapCause(std::string_view head, const zarvo::base::Error& cause) {
  return zarvo::base::Error::Wrap(fmt::format("{}: {}", head, cause.Text()), cause);
}

}  // namespace quillnest::aiaggregator
