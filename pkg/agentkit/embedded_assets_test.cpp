// The embedded tree holds exactly the card and prompt files of the source
// folder, byte for byte.
#include "pkg/agentkit/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quillnest::agentkit {
namespace {

namespace fs = std::filesystem;

// Reads the source folder afresh and compares it with the embedded table, so a file missing, added
// or changed on either side fails. Keys are paths relative to the root with forward slashes, as
// the index writes them, and files are read in binary so that no line ending is altered. An absent
// folder is skipped because iterating over it would throw.
std::map<std::string, std::string> SourceFiles() {
  std::map<std::string, std::string> out;
  const fs::path root = QN_AGENTKIT_SOURCE_DIR;
  for (const char* folder : {"builtin/cards", "prompts"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out[fs::relative(entry.path(), root).generic_string()] = text.str();
    }
  }
  return out;
}

TEST(EmbeddedAssetsTest, HoldTheSourceFilesByteForByte) {
  std::map<std::string, std::string> embedded;
  for (const EmbeddedFile& f : EmbeddedAssets()) embedded[std::string(f.Path)] = std::string(f.Text);
  EXPECT_EQ(embedded, SourceFiles());
}

// The strict comparison also rules out a path embedded twice, which the map in the test above
// would hide. The check for emptiness keeps the loop from passing without comparing anything.
TEST(EmbeddedAssetsTest, AreSortedByPath) {
  auto files = EmbeddedAssets();
  ASSERT_FALSE(files.empty());
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].Path, files[i].Path);
}

TEST(EmbeddedAssetsTest, ReadAssetFindsAFileOrSaysItIsMissing) {
  auto found = ReadAsset(EmbeddedAssets(), "builtin/cards/mode/goal-mode.md");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->starts_with("---"));
  auto missing = ReadAsset(EmbeddedAssets(), "prompts/nothing.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open prompts/nothing.md: file does not exist");
}

}  // namespace
}  // namespace quillnest::agentkit
