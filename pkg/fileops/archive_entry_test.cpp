// Archive entry names an import takes, skips or refuses.
#include "pkg/fileops/archive_entry.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::fileops {
namespace {

// Runs a table of entry names through SanitizeArchiveEntry and compares one string per case. The
// table covers names that are cleaned, names to skip and each ground for refusal, including drive
// letters that show only after cleaning, such as "d/../c:x".
TEST(ArchiveEntryTest, NamesAreCleanedSkippedOrRefused) {
  struct Case {
    // A std::string with an explicit length can hold the NUL case, which a plain literal would cut
    // off at "a".
    std::string name;
    std::string want;  // the cleaned name, or the error text
  } cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"/", ""},
      {"a/./b/", "a/b"},
      {"./x/../y", "y"},
      {"x/..", ""},
      {"docs/img/b.png", "docs/img/b.png"},
      {std::string("a\0b", 3), "entry \"a\\x00b\" contains a NUL byte"},
      {"a\\b", "entry \"a\\\\b\" contains a backslash"},
      {"/etc/passwd", "entry \"/etc/passwd\" is an absolute path"},
      {"C:a", "entry \"C:a\" is an absolute path"},
      {"./c:x", "entry \"./c:x\" is an absolute path"},
      {"d/../c:x", "entry \"d/../c:x\" is an absolute path"},
      {"../a", "entry \"../a\" traverses outside the archive root"},
      {"a/../../b", "entry \"a/../../b\" traverses outside the archive root"},
      {"..", "entry \"..\" traverses outside the archive root"},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<std::string> got = SanitizeArchiveEntry(c.name);
    // A skipped entry is a success holding an empty string.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::fileops
