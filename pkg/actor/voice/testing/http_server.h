// The loopback HTTP server of the speech tests: the shared one, under the
// names these tests use.
#pragma once

#include "pkg/util/testing/http_server.h"

namespace quillnest::voice::testing {

using util::testing::HttpServer;
using util::testing::Received;
using util::testing::Reply;

}  // namespace quillnest::voice::testing
