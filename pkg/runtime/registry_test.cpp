/*
 * These tests run Registry and LoadRegistry against real files in a temporary folder of their own.
 * They check the exact bytes and permissions written, the texts that load, and the texts that are
 * refused and left in place. To see whether a call wrote at all, they overwrite the file behind
 * the registry's back and look whether that text survives. Failed writes are forced by putting a
 * plain file where the data folder belongs.
 */
#include "pkg/runtime/registry.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace quillnest::runtime {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests going on at the same time out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("qn-registry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left. The folder is not created
    // again here, so a test starts with no file and no data folder.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path() const { return (dir_ / "data" / "registry.json").string(); }
  void Write(const std::string& text) {
    fs::create_directories(fs::path(Path()).parent_path());
    std::ofstream(Path(), std::ios::binary) << text;
  }
  // Gives an empty string when the file cannot be opened, so a missing file shows up as a text
  // mismatch.
  std::string Read() const {
    std::ifstream in(Path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

constexpr const char* kA = "0123456789abcdef0123456789abcdef";
constexpr const char* kB = "fedcba9876543210fedcba9876543210";

TEST_F(RegistryTest, FirstRecordCreatesTheFolderAndWritesTheExactFile) {
  auto reg = LoadRegistry(Path());
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ((*reg)->NodeID(), "1");
  EXPECT_TRUE((*reg)->Services().empty());
  // Recorded in descending name order on purpose: the expected text has alpha first, which shows
  // that the file is sorted and does not follow the order of the calls.
  ASSERT_TRUE((*reg)->Record("zeta", kB));
  ASSERT_TRUE((*reg)->Record("alpha", kA));
  EXPECT_EQ(Read(), std::string("{\n  \"nodeId\": \"1\",\n  \"services\": {\n    \"alpha\": \"") + kA +
                        "\",\n    \"zeta\": \"" + kB + "\"\n  }\n}");
  EXPECT_EQ((*reg)->Lookup("alpha"), kA);
  EXPECT_EQ((*reg)->Lookup("beta"), "");
  // The data folder holds the accounts' and keys' stores too.
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  // The mask picks out the group and other bits, so the owner's own bits may be anything.
  EXPECT_EQ(fs::status(fs::path(Path()).parent_path()).permissions() & others, fs::perms::none);
  EXPECT_EQ(fs::status(Path()).permissions() & others, fs::perms::none);

  auto again = LoadRegistry(Path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Services(), (*reg)->Services());
}

struct LoadCase {
  const char* name;
  std::string text;
  std::string node_id;
  std::map<std::string, std::string> services;
};

// Each text loads without an error, and members that are absent or null fall back to node id "1"
// or to no services.
TEST_F(RegistryTest, LoadsWhatItCanRead) {
  const LoadCase cases[] = {
      {"empty file", "", "1", {}},
      {"services only keeps node 1", R"({"services":{"user":"abc"}})", "1", {{"user", "abc"}}},
      {"null services", R"({"nodeId":"7","services":null})", "7", {}},
      {"unknown members ignored", R"({"nodeId":"2","other":[1,2],"services":{}})", "2", {}},
  };
  for (const LoadCase& c : cases) {
    Write(c.text);
    auto reg = LoadRegistry(Path());
    ASSERT_TRUE(reg) << c.name << ": " << reg.error().Text();
    EXPECT_EQ((*reg)->NodeID(), c.node_id) << c.name;
    EXPECT_EQ((*reg)->Services(), c.services) << c.name;
  }
}

// A file that does not decode stops start-up and stays in place, so the
// next start does not quietly hand every service a new id.
TEST_F(RegistryTest, CorruptFileFailsAndIsKept) {
  // One text that is not JSON, and two that are JSON but hold a number where a string belongs,
  // once as the node id and once as a service's id.
  for (const std::string text : {"{not json", R"({"nodeId":1})", R"({"services":{"user":5}})"}) {
    Write(text);
    auto reg = LoadRegistry(Path());
    ASSERT_FALSE(reg) << text;
    EXPECT_TRUE(reg.error().Text().starts_with("registry: decode: ")) << reg.error().Text();
    // The message must name the file, since someone has to repair or remove it by hand.
    EXPECT_NE(reg.error().Text().find(Path()), std::string::npos) << reg.error().Text();
    EXPECT_EQ(Read(), text);
    // A second load must fail as well: the first one may not have replaced the file with a
    // loadable one.
    EXPECT_FALSE(LoadRegistry(Path())) << text;
  }
}

TEST_F(RegistryTest, RecordingAnUnchangedEntryLeavesTheFileAlone) {
  {
    // This first registry only puts the file into the written form and is then dropped, so the one
    // loaded next starts with dirty_ false.
    auto reg = LoadRegistry(Path());
    ASSERT_TRUE(reg);
    ASSERT_TRUE((*reg)->Record("user", kA));
  }
  auto reg = LoadRegistry(Path());
  ASSERT_TRUE(reg);
  // Stand-in text: whatever rewrites the file replaces it.
  std::ofstream(Path(), std::ios::trunc) << "untouched";
  // Loaded in exactly the written form, the same id changes nothing.
  ASSERT_TRUE((*reg)->Record("user", kA));
  EXPECT_EQ(Read(), "untouched");
  // Another id, another service or another node id is written.
  struct Step {
    std::function<zarvo::base::Status()> change;
  };
  // The steps run in order on one registry. "user" changes from kA to kB, "toast" is new, and the
  // last step repeats the id of "toast", so only the changed node id can cause that write.
  const Step steps[] = {
      {[&] { return (*reg)->Record("user", kB); }},
      {[&] { return (*reg)->Record("toast", kA); }},
      {[&] {
        (*reg)->SetNodeID("7");
        return (*reg)->Record("toast", kA);
      }},
  };
  for (const Step& step : steps) {
    std::ofstream(Path(), std::ios::trunc) << "untouched";
    ASSERT_TRUE(step.change());
    EXPECT_NE(Read(), "untouched");
  }
  // A failed write leaves the file stale: the same entry is written again.
  fs::rename(dir_ / "data", dir_ / "moved");
  std::ofstream(dir_ / "data") << "x";
  // The entry goes from kB to kA in memory although the folder cannot be made, and dirty_ stays
  // true.
  EXPECT_FALSE((*reg)->Record("user", kA));
  fs::remove(dir_ / "data");
  fs::rename(dir_ / "moved", dir_ / "data");
  std::ofstream(Path(), std::ios::trunc) << "untouched";
  // The id equals the one in memory by now, so this write happens only because the failed one left
  // dirty_ set.
  ASSERT_TRUE((*reg)->Record("user", kA));
  EXPECT_NE(Read(), "untouched");
}

TEST_F(RegistryTest, FailedWriteKeepsTheEntryForTheNextWrite) {
  auto reg = LoadRegistry(Path());
  ASSERT_TRUE(reg) << reg.error().Text();
  // A plain file where the folder should be makes the folder impossible.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "data") << "x";
  zarvo::base::Status st = (*reg)->Record("user", kA);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("registry: mkdir: ")) << st.error().Text();
  // The entry was set before the write was tried and is not rolled back.
  EXPECT_EQ((*reg)->Lookup("user"), kA);
  fs::remove(dir_ / "data");
  // Save takes no entry, so finding kA in the file below proves that the failed Record had kept
  // it.
  st = (*reg)->Save();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(Read().find(kA), std::string::npos);
}

}  // namespace
}  // namespace quillnest::runtime
