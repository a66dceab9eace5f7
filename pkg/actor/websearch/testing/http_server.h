// The loopback HTTP server of the web search tests: the shared one, under the
// names these tests use.
#pragma once

#include "pkg/util/testing/http_server.h"

namespace quillnest::websearch::testing {

using util::testing::HttpServer;
using util::testing::Received;
using util::testing::Reply;

}  // namespace quillnest::websearch::testing
