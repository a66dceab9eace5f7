// What a service's test needs to show that a stored document it cannot read
// fails the service and is never written over: documents that exist and
// cannot be read, the fixed start of the cause the service answers with,
// and a loop that writes each one in turn, runs the service and checks the
// file afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/persist/document/document.h"

namespace quillnest::persist::document::testing {

// Bytes that no service's document reads as: not JSON, binary, and JSON of
// the wrong kind (a list where a record is stored).
inline std::vector<std::string> UnreadableDocuments() {
  return {"{not json", std::string("\x00\x01\xff", 3), "[1, 2]"};
}

// The cause's start up to the underlying error: "<owner>: cannot start:
// <file> cannot be read (".
inline std::string CauseStart(std::string_view owner, const std::string& file) {
  const std::string full = fmt::format(kFmtUnreadable, owner, file, "\x01");
  return full.substr(0, full.find('\x01'));
}

// For each unreadable document: writes it to `file` (making its folder),
// calls `run(cause_start)`, which starts the service, makes its calls and
// stops it, then expects the file to hold the same bytes and nothing to
// have been put beside it under its name (a backup, a temporary file).
inline void ForEachUnreadable(std::string_view owner, const std::string& file,
                              const std::function<void(const std::string& cause_start)>& run) {
  namespace fs = std::filesystem;
  const fs::path path(file);
  for (const std::string& bytes : UnreadableDocuments()) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    run(CauseStart(owner, file));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
    for (const fs::directory_entry& e : fs::directory_iterator(path.parent_path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == path.filename().string() || !name.starts_with(path.filename().string())) << name;
    }
  }
}

// Expects `err` to hold the cause (a call's answer may carry a prefix).
inline void ExpectCause(const std::string& err, const std::string& cause_start, std::string_view what = {}) {
  EXPECT_NE(err.find(cause_start), std::string::npos) << what << ": " << err;
}

}  // namespace quillnest::persist::document::testing
