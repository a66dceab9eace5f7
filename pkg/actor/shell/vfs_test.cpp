// Tests of the sandboxed view and the nine built-in commands, each case on
// a fresh temporary folder.
#include "pkg/actor/shell/vfs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/exec/output.h"

namespace quillnest::shell {
namespace {

namespace fs = std::filesystem;

// Owns one folder on disk for as long as the object lives. Declare it before the view that works
// on it, so the folder outlasts the view; it is removed when the scope ends, also when an ASSERT
// leaves the test early.
class TempRoot {
 public:
  TempRoot() {
    // The process id keeps test processes that run side by side apart, and the counter keeps the
    // roots of one process apart: process 812 gets "qn-vfs-812-0", then "qn-vfs-812-1".
    root_ = fs::temp_directory_path() / ("qn-vfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    // canonical() needs a path that exists, so it comes after the folder is made. If the temporary
    // folder is reached through a symbolic link, root_ holds the real path from here on.
    root_ = fs::canonical(root_);
  }
  ~TempRoot() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec instead of throwing; an
    // exception leaving a destructor would end the whole test run.
    fs::remove_all(root_, ec);
  }
  std::string Root() const { return root_.string(); }
  // "dir/" makes a folder, anything else a file with `content`.
  void Make(const std::string& path, const std::string& content = {}) const {
    if (path.ends_with('/')) {
      fs::create_directories(root_ / path);
      return;
    }
    // Parents are made on the way, so a setup needs to name just the leaves: "a/s/g=2" creates a,
    // a/s and the file g.
    fs::create_directories((root_ / path).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the content is on disk
    // before the command under test runs.
    std::ofstream(root_ / path, std::ios::binary) << content;
  }
  bool Exists(const std::string& path) const { return fs::exists(root_ / path); }
  std::string Read(const std::string& path) const {
    // A path that cannot be opened reads as an empty string, which looks like an empty file.
    // Callers that care must ask Exists first, as the table loop does.
    std::ifstream in(root_ / path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

std::string Fill(std::string text, const std::string& root) {
  // Each round searches from the start again, so every "{root}" is replaced, but a root that
  // itself contained "{root}" would never let the loop end. The 6 is the length of the
  // placeholder.
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

constexpr std::string_view kNoEntry = "no such file or directory";

TEST(BuiltinCommandsTest, Table) {
  struct Case {
    std::string name;
    // An entry ending in '/' makes an empty folder. Otherwise the text is cut at the first '=':
    // "a=1\n" makes the file a holding "1\n", and "a/x" makes an empty file x in a.
    std::vector<std::string> setup;  // paths; "path=content" for files with content
    std::string command;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;                   // "{root}" stands for the root
    // Without '=' only existence is checked, so folders can be listed as well as files.
    std::vector<std::string> present;  // "path=content" checks the content too
    // Plain paths: these are not cut at '=', unlike the entries of present.
    std::vector<std::string> absent;
  };
  const std::string no_entry(kNoEntry);
  // Rows do not depend on their order, since each gets a root of its own. Error texts are compared
  // in full, so changing the wording of a command's message means changing its rows here.
  const Case cases[] = {
      {"ls lists the root", {"sub/", "b.txt", "a.txt"}, "ls", {}, 0, "a.txt\nb.txt\nsub/\n", "", {}, {}},
      {"ls takes the last folder", {"a/x", "b/y"}, "ls", {"a", "b"}, 0, "y\n", "", {}, {}},
      {"ls ignores options", {"f"}, "ls", {"-la"}, 0, "f\n", "", {}, {}},
      {"ls after --", {"-x/in"}, "ls", {"--", "-x"}, 0, "in\n", "", {}, {}},
      {"ls of an empty folder", {"e/"}, "ls", {"e"}, 0, "", "", {}, {}},
      {"ls outside", {}, "ls", {"../"}, 1, "", "path escapes sandbox: ../", {}, {}},
      {"ls of a missing folder", {}, "ls", {"nope"}, 1, "", "open {root}/nope: " + no_entry, {}, {}},
      {"cat of an absolute path", {"etc/hosts=inside"}, "cat", {"/etc/hosts"}, 0, "inside", "", {}, {}},
      {"cat joins", {"a=1\n", "b=2"}, "cat", {"a", "b"}, 0, "1\n2", "", {}, {}},
      {"cat stops at the first failure",
       {"a=1"},
       "cat",
       {"a", "b"},
       1,
       "",
       "cat: b: open {root}/b: " + no_entry,
       {},
       {}},
      {"cat without arguments", {}, "cat", {}, 1, "", "cat: missing file argument", {}, {}},
      {"mkdir has no options", {}, "mkdir", {"-p", "x/y"}, 0, "", "", {"-p", "x", "x/y"}, {}},
      {"mkdir of an existing folder", {"x/"}, "mkdir", {"x"}, 0, "", "", {"x"}, {}},
      {"mkdir without arguments", {}, "mkdir", {}, 1, "", "mkdir: missing directory argument", {}, {}},
      {"rm keeps a full folder",
       {"d/f"},
       "rm",
       {"d"},
       1,
       "",
       "rm: d: remove {root}/d: directory not empty",
       {"d/f"},
       {}},
      {"rm -r before", {"d/f"}, "rm", {"-r", "d"}, 0, "", "", {}, {"d"}},
      {"rm -rf after", {"d/f"}, "rm", {"d", "-rf"}, 0, "", "", {}, {"d"}},
      {"rm -f is not recursive",
       {"d/f"},
       "rm",
       {"-f", "d"},
       1,
       "",
       "rm: d: remove {root}/d: directory not empty",
       {"d/f"},
       {}},
      {"rm -R is not recursive",
       {"d/f"},
       "rm",
       {"-R", "d"},
       1,
       "",
       "rm: d: remove {root}/d: directory not empty",
       {"d/f"},
       {}},
      {"rm -r of a missing path", {}, "rm", {"-r", "gone"}, 0, "", "", {}, {}},
      {"rm of a missing path", {}, "rm", {"gone"}, 1, "", "rm: gone: remove {root}/gone: " + no_entry, {}, {}},
      {"rm without operand", {}, "rm", {"-r"}, 1, "", "rm: missing operand", {}, {}},
      {"rm -- -r removes the file -r", {"-r", "keep"}, "rm", {"--", "-r"}, 0, "", "", {"keep"}, {"-r"}},
      {"cp has no options",
       {"a/f", "b/"},
       "cp",
       {"-r", "a", "b"},
       1,
       "",
       "cp: -r: stat {root}/-r: " + no_entry,
       {},
       {"b/f"}},
      {"cp merges folders",
       {"a/f=1", "a/s/g=2", "b/old=0"},
       "cp",
       {"a", "b"},
       0,
       "",
       "",
       {"b/f=1", "b/s/g=2", "b/old=0", "a/f"},
       {"b/a"}},
      {"cp of a file", {"a=x"}, "cp", {"a", "n/b"}, 0, "", "", {"a=x", "n/b=x"}, {}},
      {"cp with one argument", {}, "cp", {"a"}, 1, "", "cp: missing source or destination", {}, {}},
      {"cp into its own folder",
       {"d/f=1"},
       "cp",
       {"d", "d/sub"},
       1,
       "",
       "cp: d: destination d/sub is the source or inside it",
       {"d/f=1"},
       {"d/sub"}},
      {"cp onto itself",
       {"a=1"},
       "cp",
       {"a", "./a"},
       1,
       "",
       "cp: a: destination ./a is the source or inside it",
       {"a=1"},
       {}},
      {"mv onto a folder", {"a.txt=t", "sub/"}, "mv", {"a.txt", "sub"}, 0, "", "", {"sub/a.txt=t"}, {"a.txt"}},
      {"mv renames", {"a.txt=t"}, "mv", {"a.txt", "b.txt"}, 0, "", "", {"b.txt=t"}, {"a.txt"}},
      {"mv of a folder", {"d/f=1"}, "mv", {"d", "e"}, 0, "", "", {"e/f=1"}, {"d"}},
      {"mv into its own folder",
       {"d/f=1"},
       "mv",
       {"d", "d/x"},
       1,
       "",
       "mv: d: destination d/x is the source or inside it",
       {"d/f=1"},
       {"d/x"}},
      {"mv onto itself",
       {"a=1"},
       "mv",
       {"a", "a"},
       1,
       "",
       "mv: a: destination a is the source or inside it",
       {"a=1"},
       {}},
      {"mv of a folder onto its parent's name",
       {"d/"},
       "mv",
       {"d", "."},
       1,
       "",
       "mv: d: destination ./d is the source or inside it",
       {"d"},
       {}},
      {"pwd", {}, "pwd", {"ignored"}, 0, "{root}", "", {}, {}},
      {"echo", {}, "echo", {"a", "b c"}, 0, "a b c\n", "", {}, {}},
      {"echo -n is a word", {}, "echo", {"-n"}, 0, "-n\n", "", {}, {}},
      {"echo alone", {}, "echo", {}, 0, "\n", "", {}, {}},
      {"write", {}, "write", {"notes/a.txt", "hello", "world"}, 0, "", "", {"notes/a.txt=hello world"}, {}},
      {"write replaces", {"a=old"}, "write", {"a", "new"}, 0, "", "", {"a=new"}, {}},
      {"write with one argument", {}, "write", {"a"}, 1, "", "write: missing file or content", {}, {"a"}},
      {"write outside", {}, "write", {"../x", "y"}, 1, "", "write: ../x: path escapes sandbox: ../x", {}, {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure below, which would otherwise show only the shared line
    // of the loop.
    SCOPED_TRACE(c.name);
    TempRoot root;
    for (const std::string& s : c.setup) {
      // Only the first '=' splits, so content may contain further ones while a path may not.
      const std::size_t eq = s.find('=');
      root.Make(s.substr(0, eq), eq == std::string::npos ? std::string() : s.substr(eq + 1));
    }
    RealVFS view = NewRealVFS(root.Root());
    // at() throws for a name that is not in the table, so a misspelt command fails the test
    // instead of adding an empty entry.
    const BuiltinResult r = BuiltinCommands().at(c.command)(view, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, Fill(c.out, root.Root()));
    EXPECT_EQ(r.err, Fill(c.err, root.Root()));
    for (const std::string& p : c.present) {
      const std::size_t eq = p.find('=');
      EXPECT_TRUE(root.Exists(p.substr(0, eq))) << p;
      // An entry with '=' and nothing after it would demand an empty file, while one without '='
      // leaves the content unchecked.
      if (eq != std::string::npos) {
        EXPECT_EQ(root.Read(p.substr(0, eq)), p.substr(eq + 1)) << p;
      }
    }
    for (const std::string& p : c.absent) EXPECT_FALSE(root.Exists(p)) << p;
  }
  // The count is pinned apart from the rows: adding or dropping a command fails here even when
  // each row passes.
  EXPECT_EQ(BuiltinCommands().size(), 9u);
}

// cat of files of any size holds only head and tail of what it prints.
TEST(BuiltinCommandsTest, CatKeepsHeadAndTailOfLargeFiles) {
  TempRoot root;
  // The sizes sit on both sides of the output limit: 25000 bytes must pass uncut, while the two
  // files together, 50000 bytes, must be cut.
  root.Make("a", std::string(25000, 'a'));
  root.Make("b", std::string(25000, 'b'));
  RealVFS view = NewRealVFS(root.Root());
  const BuiltinResult r = BuiltinCommands().at("cat")(view, {"a", "b"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out_cut);
  // The expected text is built from the joined input, which shows that the limit covers the output
  // of the whole command and not each file by itself.
  EXPECT_EQ(r.out, exec::TruncateHeadTail(std::string(25000, 'a') + std::string(25000, 'b'), exec::kStdoutLimit).first);
  const BuiltinResult small = BuiltinCommands().at("cat")(view, {"a"});
  EXPECT_FALSE(small.out_cut);
  EXPECT_EQ(small.out, std::string(25000, 'a'));
}

TEST(RealVFSTest, ResolvesBelowTheRootOnly) {
  struct Case {
    std::string root, path, real;  // empty real: escapes
  };
  // "a/../../w2" would lead from "/w" to "/w2", which still begins with the text "/w", so
  // comparing prefixes alone would let it through. With "/" as root there is nothing above to
  // escape to, and "../x" becomes "/x".
  const Case cases[] = {
      {"/w", "", "/w"},         {"/w", ".", "/w"}, {"/w", "a//b/./c", "/w/a/b/c"}, {"/w", "/etc/x", "/w/etc/x"},
      {"/w", "a/../b", "/w/b"}, {"/w", "..", ""},  {"/w", "a/../../w2", ""},       {"/", "etc", "/etc"},
      {"/", "../x", "/x"},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<std::string> real = RealVFS(c.root).Resolve(c.path);
    if (c.real.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // the call failed; the other branch guards the value in the same way.
      ASSERT_FALSE(real) << c.path;
      EXPECT_EQ(real.error().Text(), "path escapes sandbox: " + c.path);
    } else {
      ASSERT_TRUE(real) << c.path;
      EXPECT_EQ(*real, c.real) << c.path;
    }
  }
  // The cases above pass the constructor roots that are already in plain form. NewRealVFS tidies
  // its argument first: the ".." takes back "a" and the slash at the end goes.
  EXPECT_EQ(NewRealVFS("/tmp/a/../b/").Root(), "/tmp/b");
}

}  // namespace
}  // namespace quillnest::shell
