// The behaviour every store backend shares, as one suite of GoogleTest cases
// that a backend's test program registers with a way to open its stores.
// Whatever the backend keeps documents in, a caller sees the same things:
// documents round-trip, a missing one is ErrStateNotExist itself, names
// break the same rules with the same texts, "a" and "a/" list the same
// documents and never "a" itself, LIKE-style wildcards in names match only
// themselves, Delete takes the whole subtree, stores of different names
// never see each other's documents, appends stay apart from documents, and
// a failed batch save leaves what was there before.
//
// Usage, at namespace scope of the test program:
//
//   const bool kRegistered = quillnest::persist::testing::RegisterConformanceTests({
//       .name = "Postgres",
//       .open = [](const std::string& ns) { return OpenStoreNamed(ns); },
//   });
//
// The cases appear as "<name>/Conformance.<Case>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/persist/persist.h"

namespace quillnest::persist::testing {

struct BackendUnderTest {
  // The tests' suite prefix: letters and digits.
  std::string name{};
  // Opens a store named `ns` (the configuration's Prefix). Each case passes
  // names of its own, so cases never meet; two opens of one name see the
  // same documents. Stores that offer Close are closed after the case.
  std::function<Result<std::shared_ptr<Persist>>(const std::string& ns)> open{};
  // Optional, for backends that offer Append: every record appended under
  // `name` in the store named `ns` so far, back to back in append order (""
  // for none). Without it the suite checks only what the store interface
  // shows of appends.
  std::function<Result<std::string>(Persist& store, const std::string& ns, std::string_view name)> appended{};
};

// Registers the suite's cases for one backend. Call before the tests run
// (a namespace-scope initialiser does); returns true.
bool RegisterConformanceTests(BackendUnderTest backend);

}  // namespace quillnest::persist::testing
