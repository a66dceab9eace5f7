// The environment table: what "--help" prints of it, and that no source
// outside it spells a variable's name.
#include "pkg/envvars/envvars.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillnest::envvars {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HelpText, ListsEveryVariableOnceWithItsMeaningInOneColumn) {
  const std::vector<std::string> lines = Lines(HelpText());
  std::set<std::string_view> names;
  std::size_t column = 0;
  std::size_t at = 0;
  for (const Variable& v : kTable) {
    EXPECT_TRUE(names.insert(v.name).second) << v.name << " is in the table twice";
    ASSERT_LT(at, lines.size());
    const std::string& first = lines[at];
    ASSERT_TRUE(first.starts_with("  " + std::string(v.name) + " ")) << first;
    const std::size_t meaning = first.find_first_not_of(' ', 2 + v.name.size());
    if (column == 0) column = meaning;
    EXPECT_EQ(meaning, column) << first;
    ++at;
    // Each further line of the meaning starts in the same column.
    for (std::size_t i = 0; i < v.meaning.size(); ++i) {
      if (v.meaning[i] != '\n') continue;
      ASSERT_LT(at, lines.size());
      EXPECT_EQ(lines[at].find_first_not_of(' '), column) << lines[at];
      ++at;
    }
  }
  EXPECT_EQ(at, lines.size());
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
}

// A name spelled as a whole string literal anywhere in the program's
// sources but here is a variable read past the table, which "--help" would
// not list.
TEST(Table, NoProgramSourceSpellsAVariableOfItsOwn) {
  const fs::path root = fs::absolute("../..");
  ASSERT_TRUE(fs::exists(root / "pkg/envvars/envvars.h")) << root;
  // The X selection property the clipboard uses is a name, not a variable.
  const std::set<std::string> not_variables = {"QUILLNEST_CLIPBOARD"};
  const std::regex literal(R"re("((?:QUILLNEST|QN)_[A-Z0-9_]+)")re");
  std::vector<std::string> found;
  for (const char* top : {"cmd", "pkg", "wendrel", "zarvo", "web"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (it->is_directory()) {
        if (name == "testing" || name == "node_modules" || name == "envvars") it.disable_recursion_pending();
        continue;
      }
      if (p.extension() != ".cpp" && p.extension() != ".h") continue;
      if (name.ends_with("_test.cpp")) continue;
      std::ifstream in(p);
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      for (auto m = std::sregex_iterator(s.begin(), s.end(), literal); m != std::sregex_iterator(); ++m) {
        if (!not_variables.contains((*m)[1].str())) {
          found.push_back(fs::relative(p, root).string() + ": " + (*m)[1].str());
        }
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "take these names from pkg/envvars/envvars.h:\n" << testing::PrintToString(found);
}

}  // namespace
}  // namespace quillnest::envvars
