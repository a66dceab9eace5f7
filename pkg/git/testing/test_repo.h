// Temporary git repositories for the tests: a folder of their own, git's
// system and user configuration kept out (HOME points into the folder) and
// a local identity, bound to no remote.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/git/gitcmd.h"
#include "pkg/util/command.h"

namespace quillnest::git::testing {

class TempRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-git-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = std::filesystem::canonical(tmpl).string();
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", base_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Runs git in `dir`; fails the test when it does.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    auto cmd = GitCmd(wendrel::concurrency::Background(), dir, args);
    RunOutput r = RunCommand(*cmd, Capture::kCombined);
    EXPECT_TRUE(r.status.has_value()) << "git " << args[0] << ": " << r.out;
    return r.out;
  }

  // A repository on branch `branch` with one commit of file "a.txt".
  std::string NewRepo(const std::string& name, const std::string& branch = "main") {
    const std::string dir = base_ + "/" + name;
    std::filesystem::create_directories(dir);
    Git(dir, {"init", "-q", "-b", branch});
    Git(dir, {"config", "user.name", "Test"});
    Git(dir, {"config", "user.email", "test@example.invalid"});
    Write(dir + "/a.txt", "a\n");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string base_;
};

}  // namespace quillnest::git::testing
