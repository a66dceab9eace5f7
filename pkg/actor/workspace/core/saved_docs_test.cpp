#include "pkg/actor/workspace/core/saved_docs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::workspace {
namespace {

// One document through a run of writes: a write is skipped only while the
// store is known to hold the very bytes, which a failed write or two writes
// in flight at once make unknown until a write runs alone.
TEST(SavedDocsTest, SkipsOnlyBytesTheStoreIsKnownToHold) {
  enum Op { kBegin, kBeginAlways, kWritten, kFailed, kClear };
  struct Step {
    const char* what;
    Op op;
    const char* doc;
    const char* bytes;
    bool want_write = true;  // for kBegin and kBeginAlways: Begin's answer
  };
  const std::vector<Step> steps = {
      {"first save writes", kBegin, "a", "1"},
      {"a write in flight is not yet known", kBegin, "a", "1"},
      {"first of the overlapping writes ends", kWritten, "a", "1"},
      {"second ends", kWritten, "a", "1"},
      {"after overlapping writes the bytes are unknown", kBegin, "a", "1"},
      {"a write alone", kWritten, "a", "1"},
      {"same bytes again are skipped", kBegin, "a", "1", false},
      {"other documents are their own", kBegin, "b", "1"},
      {"b written", kWritten, "b", "1"},
      {"changed bytes are written", kBegin, "a", "2"},
      {"the change fails", kFailed, "a", "2"},
      {"after a failure the old bytes are not trusted", kBegin, "a", "1"},
      {"written", kWritten, "a", "1"},
      {"and are skipped once written", kBegin, "a", "1", false},
      {"b still skipped", kBegin, "b", "1", false},
      {"an end without a begin changes nothing", kWritten, "a", "3"},
      {"a still holds its bytes", kBegin, "a", "1", false},
      {"a full save writes the same bytes all the same", kBeginAlways, "a", "1"},
      {"and writes them", kWritten, "a", "1"},
      {"which are then known", kBegin, "a", "1", false},
      {"a full save of other bytes", kBeginAlways, "a", "4"},
      {"that fails", kFailed, "a", "4"},
      {"leaves the document unknown", kBegin, "a", "1"},
      {"until written", kWritten, "a", "1"},
      {"a load forgets every document", kClear, "", ""},
      {"so a is written again", kBegin, "a", "1"},
      {"and b too", kBegin, "b", "1"},
  };
  SavedDocs docs;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.op) {
      case kBegin: EXPECT_EQ(docs.Begin(s.doc, s.bytes, SavedDocs::Write::kIfChanged), s.want_write); break;
      case kBeginAlways: EXPECT_EQ(docs.Begin(s.doc, s.bytes, SavedDocs::Write::kAlways), s.want_write); break;
      case kWritten: docs.Written(s.doc, s.bytes, true); break;
      case kFailed: docs.Written(s.doc, s.bytes, false); break;
      case kClear: docs.Clear(); break;
    }
  }
}

}  // namespace
}  // namespace quillnest::workspace
