/*
 * Builds small tar archives in memory, extracts them and compares the counts, the error text and
 * the ordered folder and file operations. Well-formed trees come from TarWriter; RawTar supplies
 * the names, types and cut-off streams a normal writer would not produce, and Gzip wraps them.
 * MemoryFs stands in for the file system and is fresh for each extraction, so its log holds one
 * run only. Extractions go through ExtractBytes by way of MemoryFs::Run, except where a test needs
 * its own limits or a failing read.
 */
#include "pkg/archive/extract.h"

#include <zlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/archive/internal/limits.h"
#include "pkg/archive/tar_writer.h"

namespace quillnest::archive {
namespace {

namespace zb = zarvo::base;

// gzip-compresses `data` as one member.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of the
  // zlib ones.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer must hold the whole result, because the single Z_FINISH call below has no loop to
  // hand over more space.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Builds a raw ustar stream byte by byte, so tests can store any name and
// type, including the ones our own writer would never produce.
class RawTar {
 public:
  // A name or link longer than 100 bytes is cut to its ustar field without an error, so long names
  // need TarWriter. Returning the object lets tests chain entries.
  RawTar& Entry(std::string_view name, char type, std::string_view data = {}, std::string_view link = {}) {
    std::string h(512, '\0');
    name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
    // Seven octal digits fill all but the last byte of the eight-byte field: 0644 becomes
    // "0000644", and the zero-filled header supplies the closing NUL, since format_to writes none.
    fmt::format_to(h.data() + 100, "{:07o}", 0644);
    fmt::format_to(h.data() + 108, "{:07o}", 0);
    fmt::format_to(h.data() + 116, "{:07o}", 0);
    fmt::format_to(h.data() + 124, "{:011o}", data.size());
    fmt::format_to(h.data() + 136, "{:011o}", 0);
    h[156] = type;
    link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
    // The literal is split so that the NUL and the version "00" are not read as one octal escape,
    // and the length is given because the NUL would otherwise end the view after "ustar".
    std::string_view(
        "ustar\0"
        "00",
        8)
        .copy(h.data() + 257, 8);
    // The checksum is defined with its own field counted as eight spaces, so this must come after
    // every other field is filled. The six digits and the NUL written afterwards leave the last
    // space in place.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    fmt::format_to(h.data() + 148, "{:06o}", sum);
    h[154] = '\0';
    bytes_ += h;
    bytes_ += data;
    // Pads the content to a full block: 1 byte gets 511 zeros. The outer remainder makes 0 or 512
    // bytes get none rather than a whole extra block.
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // The stream with its end marker.
  std::string Done() const { return bytes_ + std::string(1024, '\0'); }
  // The stream cut off where it stands, without an end marker.
  std::string Cut() const { return bytes_; }

 private:
  std::string bytes_;
};

// An in-memory target that records every operation in order.
struct MemoryFs {
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
  std::vector<std::string> ops;
  // When set, every folder creation fails with this error, though the attempt is still logged in
  // ops.
  std::optional<zb::Error> mkdir_error;

  // The returned function holds a pointer to this object, so the MemoryFs must stay alive and in
  // place while it is used.
  MkdirFunc Mkdir() {
    return [this](const std::string& path) -> zb::Status {
      ops.push_back("mkdir " + path);
      if (mkdir_error) return zb::Fail(*mkdir_error);
      dirs.insert(path);
      return {};
    };
  }
  WriteFileFunc Write() {
    return [this](const std::string& path, std::string_view bytes) -> zb::Status {
      ops.push_back("write " + path);
      // A second write to the same path replaces the first, so a test can tell from the content
      // whether a refused duplicate got through.
      files[path] = std::string(bytes);
      return {};
    };
  }
  ExtractResult Run(std::string_view archive, std::string_view target = "/t") {
    return ExtractBytes(archive, target, Mkdir(), Write());
  }
};

// Success gives an empty string, so comparing with an expected text also fails when the extraction
// wrongly succeeds.
std::string ErrorText(const ExtractResult& r) { return r.status ? "" : r.status.error().Text(); }

TEST(ExtractTest, WrittenTreeExtractsBackWithItsNamesAndBytes) {
  std::string packed;
  {
    TarWriter w([&](std::string_view b) -> zb::Status {
      packed += b;
      return {};
    });
    ASSERT_TRUE(WriteEntry(w, "docs", 0755, true, {}));
    ASSERT_TRUE(WriteEntry(w, "docs/readme.txt", 0644, false, "hello\n"));
    ASSERT_TRUE(WriteEntry(w, "docs/empty", 0644, false, {}));
    // More than 100 bytes long and partly non-ASCII, so the name travels in a pax extended header
    // rather than in the plain name field.
    const std::string long_name = "deep/" + std::string(120, 'n') + "/naïve-ünïcode.txt";
    ASSERT_TRUE(WriteEntry(w, long_name, 0644, false, "x"));
    ASSERT_TRUE(w.Close());
  }
  MemoryFs fs;
  ExtractResult r = fs.Run(packed);
  ASSERT_TRUE(r.status) << ErrorText(r);
  // Two folders or files under docs, docs itself and the long name make 4; the extended header is
  // not counted. The bytes are 6 for "hello\n", 0 for the empty file and 1 for "x".
  EXPECT_EQ(r.entries, 4);
  EXPECT_EQ(r.bytes, 7);
  EXPECT_EQ(fs.files["/t/docs/readme.txt"], "hello\n");
  EXPECT_EQ(fs.files.count("/t/docs/empty"), 1u);
  EXPECT_EQ(fs.files["/t/deep/" + std::string(120, 'n') + "/naïve-ünïcode.txt"], "x");
  EXPECT_EQ(fs.ops.front(), "mkdir /t");
  EXPECT_TRUE(fs.dirs.contains("/t/docs"));
}

TEST(ExtractTest, WriterPutsFolderSlashAndEpochHeaders) {
  std::string tar;
  {
    TarWriter w(
        [&](std::string_view b) -> zb::Status {
          tar += b;
          return {};
        },
        TarWriter::Compression::kNone);
    ASSERT_TRUE(WriteEntry(w, "x", 0755, true, {}));
    ASSERT_TRUE(WriteEntry(w, "f", 0644, false, {}));
    ASSERT_TRUE(w.Close());
  }
  ASSERT_GE(tar.size(), 1024u);
  // Building a string from the raw pointer stops at the first NUL, which yields just the name
  // field at the start of the header.
  EXPECT_EQ(std::string(tar.data()), "x/");
  EXPECT_EQ(tar[156], '5');
  EXPECT_EQ(std::string(tar.data() + 136, 11), "00000000000");  // mtime: the epoch
  // The empty file is a header alone: the next thing is the end marker.
  EXPECT_EQ(std::string(tar.data() + 512), "f");
  // A folder has no content blocks, so the second header starts right at byte 512.
  EXPECT_EQ(tar[512 + 156], '0');
  EXPECT_EQ(std::string(tar.data() + 512 + 124, 11), "00000000000");
  EXPECT_EQ(tar.substr(1024, 1024), std::string(1024, '\0'));
}

TEST(ExtractTest, RefusesHostileEntriesWithTheirFixedTexts) {
  struct Case {
    std::string name;
    char type;
    std::string error;
  };
  // Unsupported types are reported by character code, so '3' shows as 51. Names with backslashes
  // are quoted after conversion to "/", as SafeName does it.
  const Case cases[] = {
      {"link", '2', "symlink/hardlink entry rejected: \"link\""},
      {"hard", '1', "symlink/hardlink entry rejected: \"hard\""},
      {"dev", '3', "unsupported tar entry type 51: \"dev\""},
      {"fifo", '6', "unsupported tar entry type 54: \"fifo\""},
      {"../evil", '0', "archive entry name contains parent traversal: \"../evil\""},
      {"a/../../evil", '0', "archive entry name contains parent traversal: \"a/../../evil\""},
      {"/etc/passwd", '0', "archive entry name is absolute: \"/etc/passwd\""},
      {"\\etc\\x", '0', "archive entry name is absolute: \"/etc/x\""},
      {"C:/x", '0', "archive entry name has a drive prefix: \"C:/x\""},
      {"./", '5', "archive entry name resolves to current directory: \"./\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    // A good entry comes first, so the counts of 1 show that extraction got as far as the bad
    // entry and stopped there. Each bad entry carries a link target, which matters only for the
    // link types.
    ExtractResult r = fs.Run(Gzip(RawTar().Entry("ok.txt", '0', "1").Entry(c.name, c.type, {}, "/etc/passwd").Done()));
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_EQ(r.entries, 1);
    EXPECT_EQ(r.bytes, 1);
    // The exact log proves that the refused entry caused no operation at all, not even the
    // creation of a parent folder.
    EXPECT_EQ(fs.ops, (std::vector<std::string>{"mkdir /t", "write /t/ok.txt"}));
  }
}

TEST(ExtractTest, SameCleanedNameTwiceIsADuplicate) {
  // All three spellings clean to "a/b", the name the error shows, so duplicates are judged after
  // cleaning and not on the stored bytes.
  for (const char* second : {"a//b", "./a/b", "a\\b"}) {
    MemoryFs fs;
    ExtractResult r = fs.Run(Gzip(RawTar().Entry("a/b", '0', "1").Entry(second, '0', "2").Done()));
    EXPECT_EQ(ErrorText(r), "duplicate archive entry: \"a/b\"") << second;
    EXPECT_EQ(fs.files["/t/a/b"], "1");
  }
}

TEST(ExtractTest, FolderAfterItsFileAndBackslashNamesAreAccepted) {
  MemoryFs fs;
  ExtractResult r = fs.Run(Gzip(RawTar().Entry("a/b", '0', "1").Entry("a/", '5').Entry("c\\d.txt", '0', "2").Done()));
  ASSERT_TRUE(r.status) << ErrorText(r);
  EXPECT_EQ(r.entries, 3);
  // "/t/a" is made twice, first as the parent of the file and then for its own entry. A parent
  // made on the way does not count as an entry, so the later folder is no duplicate and the total
  // stays 3.
  EXPECT_EQ(fs.ops, (std::vector<std::string>{"mkdir /t", "mkdir /t/a", "write /t/a/b", "mkdir /t/a", "mkdir /t/c",
                                              "write /t/c/d.txt"}));
}

TEST(ExtractTest, StopsAfterTenThousandEntries) {
  RawTar tar;
  for (int i = 0; i < kMaxEntries; ++i) tar.Entry(fmt::format("d{}/", i), '5');
  const std::string exact = Gzip(tar.Done());
  MemoryFs fs;
  ExtractResult ok = fs.Run(exact);
  ASSERT_TRUE(ok.status) << ErrorText(ok);
  EXPECT_EQ(ok.entries, 10000);

  // Done returns a copy with the end marker, so the builder can still grow and the second archive
  // differs by just this entry.
  tar.Entry("one-more", '0', "x");
  MemoryFs fs2;
  ExtractResult over = fs2.Run(Gzip(tar.Done()));
  EXPECT_EQ(ErrorText(over), "archive exceeds max entries (10000)");
  EXPECT_EQ(over.entries, 10000);
  EXPECT_EQ(fs2.files.size(), 0u);
}

TEST(ExtractTest, TotalBytesUpToTheLimitPassAndOneMoreFails) {
  const internal::Limits limits{.max_entries = kMaxEntries, .max_total_bytes = 100};
  // Serves the archive from memory through a ReadFunc, starting at offset 0 for each run; once the
  // offset reaches the end, n is 0, which signals the end of input.
  auto run = [&](MemoryFs& fs, const std::string& archive) {
    std::size_t offset = 0;
    ReadFunc read = [&](std::span<char> buf) -> zb::Result<std::size_t> {
      const std::size_t n = std::min(buf.size(), archive.size() - offset);
      std::copy_n(archive.data() + offset, n, buf.data());
      offset += n;
      return n;
    };
    return internal::ExtractWithLimits(read, "/t", fs.Mkdir(), fs.Write(), limits);
  };
  MemoryFs fs;
  ExtractResult exact =
      run(fs, Gzip(RawTar().Entry("a", '0', std::string(60, 'a')).Entry("b", '0', std::string(40, 'b')).Done()));
  ASSERT_TRUE(exact.status) << ErrorText(exact);
  // 60 + 40 bytes land exactly on the limit of 100, which is still accepted.
  EXPECT_EQ(exact.bytes, 100);

  MemoryFs fs2;
  ExtractResult over =
      run(fs2, Gzip(RawTar().Entry("a", '0', std::string(60, 'a')).Entry("b", '0', std::string(400, 'b')).Done()));
  // After the first file 40 bytes of budget remain, so at most 41 of the 400 are read: 60 + 41 =
  // 101, not 460.
  EXPECT_EQ(ErrorText(over), "total uncompressed size 101 exceeds limit 100");
  EXPECT_EQ(over.entries, 1);
  EXPECT_EQ(over.bytes, 101);  // the bounded read stopped one byte past the limit
  EXPECT_FALSE(fs2.files.contains("/t/b"));
}

TEST(ExtractTest, EmptyArchiveCreatesOnlyTheTarget) {
  // A tar stream holding only the end marker and one with no bytes at all both count as a valid
  // archive without entries.
  for (const std::string& tar : {std::string(1024, '\0'), std::string()}) {
    MemoryFs fs;
    ExtractResult r = fs.Run(Gzip(tar), "/t/x/../y/");
    ASSERT_TRUE(r.status) << ErrorText(r);
    EXPECT_EQ(r.entries, 0);
    EXPECT_EQ(r.bytes, 0);
    // The target is cleaned before use: "/t/x/../y/" becomes "/t/y".
    EXPECT_EQ(fs.ops, std::vector<std::string>{"mkdir /t/y"});
  }
}

TEST(ExtractTest, InputThatIsNotGzipCreatesNothing) {
  struct Case {
    std::string input, error;
  };
  const Case cases[] = {
      {RawTar().Entry("a", '0', "1").Done(), "read gzip header: gzip: invalid header"},
      {"\x1f\x8b", "read gzip header: unexpected EOF"},
      {"", "read gzip header: EOF"},
  };
  for (const Case& c : cases) {
    MemoryFs fs;
    ExtractResult r = fs.Run(c.input);
    EXPECT_EQ(ErrorText(r), c.error);
    // The gzip header is checked before the target folder is created, so bad input leaves no
    // trace.
    EXPECT_TRUE(fs.ops.empty());
  }
}

TEST(ExtractTest, ConcatenatedGzipMembersReadAsOneStream) {
  const std::string tar = RawTar().Entry("a", '0', "1").Entry("b", '0', "22").Done();
  MemoryFs fs;
  // Byte 700 lies in the padding after the content of "a", so the header of "b" comes wholly from
  // the second member.
  ExtractResult r = fs.Run(Gzip(tar.substr(0, 700)) + Gzip(tar.substr(700)));
  ASSERT_TRUE(r.status) << ErrorText(r);
  EXPECT_EQ(fs.files["/t/b"], "22");
}

TEST(ExtractTest, FailuresOfTheCallerAndTheStreamKeepTheirCause) {
  const zb::Error boom("boom");
  MemoryFs fs;
  fs.mkdir_error = boom;
  ExtractResult r = fs.Run(Gzip(RawTar().Done()));
  EXPECT_EQ(ErrorText(r), "create target dir \"/t\": boom");
  // The added context must not hide the original error: Is still finds it behind the longer text.
  EXPECT_TRUE(r.status.error().Is(boom));

  const std::string archive = Gzip(RawTar().Entry("a", '0', "1").Done());
  std::size_t calls = 0;
  ReadFunc failing = [&](std::span<char> buf) -> zb::Result<std::size_t> {
    if (calls++ > 0) return zb::Fail(boom);
    // The first call delivers 10 bytes, the length of the plain gzip header that Gzip writes, so
    // the header check passes and the failure on the second call surfaces while reading the first
    // tar entry.
    const std::size_t n = std::min<std::size_t>(buf.size(), 10);
    std::copy_n(archive.data(), n, buf.data());
    return n;
  };
  MemoryFs fs2;
  ExtractResult r2 = Extract(failing, "/t", fs2.Mkdir(), fs2.Write());
  EXPECT_EQ(ErrorText(r2), "read tar entry: boom");
  EXPECT_TRUE(r2.status.error().Is(boom));

  // A header that promises more bytes than the stream holds.
  std::string cut = RawTar().Entry("big", '0', std::string(2000, 'x')).Cut().substr(0, 1024);
  MemoryFs fs3;
  ExtractResult r3 = fs3.Run(Gzip(cut));
  EXPECT_TRUE(ErrorText(r3).starts_with("read file content \"/t/big\": ")) << ErrorText(r3);
  // A file is written only once its content has been read in full, so a cut stream leaves no
  // partial file.
  EXPECT_FALSE(fs3.files.contains("/t/big"));
}

TEST(ExtractBytesTest, RefusesALargeCompressedArchiveBeforeReading) {
  MemoryFs fs;
  // The input is not gzip either, so the size error shows that the length is tested before the
  // header is parsed.
  ExtractResult r = fs.Run(std::string(kMaxCompressedBytes + 1, 'x'));
  EXPECT_EQ(ErrorText(r), "compressed archive size 52428801 exceeds limit 52428800");
  EXPECT_EQ(r.entries, 0);
  EXPECT_TRUE(fs.ops.empty());
}

}  // namespace
}  // namespace quillnest::archive
