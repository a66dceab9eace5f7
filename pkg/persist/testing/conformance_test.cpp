// The shared suite against the backends that keep their documents in local
// files: the file backend and the embedded key-value backend.
#include "pkg/persist/testing/conformance.h"

#include <fstream>
#include <iterator>

#include "pkg/persist/name.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::testing {
namespace {

// One data folder for the whole program; every case opens stores of its own
// names inside it.
const std::string& DataDir() {
  static TempDir dir;  // removed at exit, after every case has closed its stores
  return dir.path();
}

const bool kFSRegistered = RegisterConformanceTests({
    .name = "FS",
    .open = [](const std::string& ns) { return New({.Backend = "fs", .DataDir = DataDir(), .Prefix = ns}); },
    .appended = [](Persist& store, const std::string&, std::string_view name) -> Result<std::string> {
      // The stream is one file of records back to back at the cleaned name.
      const std::string path = As<BasePather>(store)->BasePath() + "/" + CleanName(name);
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    },
});

const bool kLevelDBRegistered = RegisterConformanceTests({
    .name = "LevelDB",
    .open =
        [](const std::string& ns) {
          return New({.Backend = std::string(kLevelDBBackend), .DataDir = DataDir(), .Prefix = ns});
        },
});

}  // namespace
}  // namespace quillnest::persist::testing
