// The ZIP writer's fixed form and the reader's checks.
#include "pkg/archive/zip.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/archive/testing/heap_watch.h"

namespace quillnest::archive {
namespace {

// Checks the ZIP writer and reader against each other, mostly by packing small files in memory,
// reading them back, and altering bytes or entry fields by hand. Pack makes the archive and Sample
// a varied set of files; ReadTestdata brings in the one archive kept on disk. The altered archives
// depend on the exact header layout that the writer produces, so a change to that layout moves
// their offsets too. HeapWatch measures what Read allocates.
struct File {
  std::string name;
  std::string bytes;
};

// EXPECT is used since ASSERT cannot leave a function that returns a value. On failure the result
// is an empty string, which Open refuses for being shorter than an end record.
std::string Pack(const std::vector<File>& files) {
  ZipWriter w;
  for (const File& f : files) EXPECT_TRUE(w.Add(f.name, f.bytes).has_value()) << f.name;
  auto out = w.Finish();
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

uint16_t At16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Between them the files cover an empty entry, a long run of one byte, more than 65535 bytes, and
// a name that needs the UTF-8 flag. The bytes of data/bin go 0, 138, 25 and repeat after 251.
std::vector<File> Sample() {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  return {{"go.mod", "module example.com/sdk\n\ngo 1.19\n"},
          {"empty.txt", ""},
          {"gen/app.gen.go", std::string(5000, 'x')},
          {"data/bin", binary},
          {"docs/r\xc3\xa9sum\xc3\xa9.md", "caf\xc3\xa9"}};
}

TEST(ZipTest, EntriesReadBackInOrderWithTheirBytes) {
  const auto files = Sample();
  const std::string zip = Pack(files);
  auto reader = ZipReader::Open(zip);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  ASSERT_EQ(reader->Entries().size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ZipEntry& e = reader->Entries()[i];
    EXPECT_EQ(e.Name, files[i].name);
    EXPECT_FALSE(e.IsDir());
    // The writer's version field is 20, so its high byte, the creator system, is 0 and no Unix
    // mode is read.
    EXPECT_EQ(e.UnixMode(), 0u);
    auto bytes = reader->Read(e);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(*bytes, files[i].bytes) << e.Name;
  }
}

TEST(ZipTest, SameEntriesGiveSameBytesWithNoTimeExtraCommentOrAttributes) {
  const std::string a = Pack(Sample());
  EXPECT_EQ(a, Pack(Sample()));
  auto reader = ZipReader::Open(a);
  ASSERT_TRUE(reader.has_value());
  for (const ZipEntry& e : reader->Entries()) {
    const std::size_t local = e.LocalOffset;
    EXPECT_EQ(At16(a, local + 10), 0) << "time of " << e.Name;
    EXPECT_EQ(At16(a, local + 12), 0) << "date of " << e.Name;
    EXPECT_EQ(At16(a, local + 28), 0) << "extra field of " << e.Name;
    EXPECT_EQ(e.ExternalAttrs, 0u);
  }
  EXPECT_EQ(At16(a, a.size() - 2), 0) << "archive comment";
}

TEST(ZipTest, WriterRefusesFolderAndEmptyNames) {
  ZipWriter w;
  EXPECT_FALSE(w.Add("", "x").has_value());
  EXPECT_FALSE(w.Add("gen/", "").has_value());
  // The refused calls left nothing behind, so this is a bare 22-byte end record.
  auto out = w.Finish();
  ASSERT_TRUE(out.has_value());
  auto reader = ZipReader::Open(*out);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->Entries().empty());
}

TEST(ZipTest, ReaderRefusesDamagedArchives) {
  const std::string good = Pack({{"a.txt", std::string(300, 'a') + "tail"}});
  auto reader = ZipReader::Open(good);
  ASSERT_TRUE(reader.has_value());
  const ZipEntry entry = reader->Entries().at(0);

  struct Case {
    const char* name;
    std::string bytes;
    bool open_fails;
  };
  std::string flipped = good;
  // The local header takes 30 bytes and a.txt takes 5, so this is the third byte of the compressed
  // data. The directory is untouched, which is why Open still succeeds.
  flipped[entry.LocalOffset + 30 + 5 + 2] ^= 0x55;  // inside the deflate data
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() - 5), true},
      {"not a zip", "hello, world, this is not a zip archive", true},
      {"corrupt data", flipped, false},
  };
  for (const Case& c : cases) {
    auto r = ZipReader::Open(c.bytes);
    if (c.open_fails) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->Read(r->Entries().at(0)).has_value()) << c.name;
  }
  // A central directory that lies about the CRC is caught after inflating.
  ZipEntry lying = entry;
  lying.CRC32 ^= 1;
  EXPECT_FALSE(reader->Read(lying).has_value());
  ZipEntry longer = entry;
  // The stream ends after 304 bytes where 305 are declared.
  longer.Size += 1;
  EXPECT_FALSE(reader->Read(longer).has_value());
  EXPECT_FALSE(reader->Read(entry, 10).has_value()) << "over the size limit";
}

std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What an entry declares decides no allocation: 370 bytes that declare a
// 499 MiB entry are refused having held a few kilobytes, while an honest
// entry costs its own size once.
TEST(ZipTest, ReadingHoldsWhatArrivesNotWhatIsDeclared) {
  const std::string lying = ReadTestdata("zip_declares_499mib.zip");
  auto reader = ZipReader::Open(lying);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  const ZipEntry& big = reader->Entries().at(1);
  ASSERT_EQ(big.Name, "main.zarvo");
  ASSERT_EQ(big.Size, 499u << 20);
  {
    // The inner block ends this watch before the second one starts. The declared 499 MiB is below
    // Read's default limit of 1 GiB, so the refusal comes from inflating.
    testing::HeapWatch watch;
    auto bytes = reader->Read(big);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().Text(), "zip: inflate main.zarvo: size mismatch");
    EXPECT_LT(watch.PeakBytes(), 64u << 10);
  }

  const std::size_t size = 16u << 20;
  const std::string honest = Pack({{"zeros", std::string(size, '\0')}});
  auto back = ZipReader::Open(honest);
  ASSERT_TRUE(back.has_value());
  testing::HeapWatch watch;
  auto bytes = back->Read(back->Entries().at(0));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  EXPECT_EQ(bytes->size(), size);
  // The slack is one sixteenth, 1 MiB here. Growing the buffer by doubling would hold the old and
  // new buffers together and go over it.
  EXPECT_LT(watch.PeakBytes(), size + (size >> 4));
}

// Two central records naming one local entry would read its data twice (a
// small archive that inflates many times over); the archive is refused.
TEST(ZipTest, EntriesSharingTheirDataAreRefused) {
  const std::string one = Pack({{"a.txt", std::string(1000, 'a')}});
  // The archive is the local entry, one central record and the end record;
  // a second record names the same local entry under another name.
  const std::size_t end = one.size() - 22;
  // Two bytes of the directory's start are enough while the archive is under 64 KiB.
  const std::size_t dir = static_cast<unsigned char>(one[end + 16]) | (static_cast<unsigned char>(one[end + 17]) << 8);
  std::string record = one.substr(dir, end - dir);
  std::string second = record;
  second.replace(46, 5, "b.txt");
  std::string two = one.substr(0, end) + second + one.substr(end);
  two[two.size() - 22 + 8] = 2;                                      // entries on this disk
  two[two.size() - 22 + 10] = 2;                                     // entries in all
  // One record is 46 bytes plus a 5-byte name, so the size becomes 102 and only the low byte
  // changes.
  two[two.size() - 22 + 12] = static_cast<char>(2 * record.size());  // directory size
  ASSERT_LT(2 * record.size(), 256u);
  auto reader = ZipReader::Open(two);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().Text(), "zip: entry overlaps another entry: b.txt");
}

}  // namespace
}  // namespace quillnest::archive
