// Safe extraction over libarchive's gzip filter and tar reader.
//
// libarchive only decodes; every decision (which names, types, sizes and
// paths are allowed) is made here, entry by entry, before anything reaches
// the caller's operations. The gzip header is checked here too, before the
// target folder is created, so input that is not gzip leaves nothing
// behind.
#include "pkg/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/errors.h"
#include "pkg/archive/internal/limits.h"
#include "pkg/archive/internal/utf8_locale.h"
#include "pkg/archive/safe_name.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::archive {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kGzipHeaderSize = 10;
constexpr std::size_t kChunk = 64 * 1024;

// Feeds libarchive from the caller's reader, first replaying the bytes
// already read for the gzip header check.
struct Source {
  const ReadFunc* read = nullptr;
  std::string head;
  bool head_served = false;
  std::vector<char> buffer = std::vector<char>(kChunk);
  std::optional<zb::Error> error;  // the reader's own failure, if any

  static la_ssize_t OnRead(struct archive* a, void* self, const void** out) {
    auto* src = static_cast<Source*>(self);
    if (!src->head_served) {
      src->head_served = true;
      if (!src->head.empty()) {
        *out = src->head.data();
        return static_cast<la_ssize_t>(src->head.size());
      }
    }
    zb::Result<std::size_t> n = (*src->read)(src->buffer);
    if (!n) {
      src->error = n.error();
      archive_set_error(a, EIO, "%s", n.error().Text().c_str());
      return -1;
    }
    *out = src->buffer.data();
    return static_cast<la_ssize_t>(*n);
  }
};

// Reads until `want` bytes are in or the reader ends.
zb::Result<std::string> ReadUpTo(const ReadFunc& read, std::size_t want) {
  std::string out(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    zb::Result<std::size_t> n = read(std::span<char>(out.data() + have, want - have));
    if (!n) return zb::Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

// The error behind a failed libarchive call: the reader's own when it
// failed, else libarchive's message.
zb::Error ArchiveError(struct archive* a, const Source& src) {
  if (src.error) return *src.error;
  const char* msg = archive_error_string(a);
  return zb::Error(msg != nullptr ? msg : "unknown archive error");
}

// The tar type byte of an entry libarchive decoded, for the message that
// refuses it.
int TypeByte(mode_t filetype) {
  switch (filetype) {
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

std::string StoredName(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : "";
}

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

}  // namespace

namespace internal {

ExtractResult ExtractWithLimits(const ReadFunc& read, std::string_view target_in, const MkdirFunc& mkdir,
                                const WriteFileFunc& write_file, const Limits& limits) {
  ExtractResult r;
  auto fail = [&r](zb::Error e) {
    r.status = zb::Fail(std::move(e));
    return r;
  };

  // The gzip header, checked before anything is created.
  Source src;
  src.read = &read;
  {
    zb::Result<std::string> head = ReadUpTo(read, kGzipHeaderSize);
    std::optional<zb::Error> cause;
    if (!head) {
      cause = head.error();
    } else if (head->empty()) {
      cause = zb::kEOF;
    } else if (head->size() < kGzipHeaderSize) {
      cause = zb::Error(std::string(kErrUnexpectedEOF));
    } else if (static_cast<unsigned char>((*head)[0]) != 0x1f || static_cast<unsigned char>((*head)[1]) != 0x8b ||
               (*head)[2] != 8) {
      cause = zb::Error(std::string(kErrGzipInvalidHeader));
    }
    if (cause) return fail(zb::Wrapf(*cause, kFmtGzipHeader, cause->Text()));
    src.head = std::move(*head);
  }

  const std::string target = util::CleanSlashPath(target_in);
  if (zb::Status st = mkdir(target); !st) {
    return fail(zb::Wrapf(st.error(), kFmtCreateTarget, zb::Quote(target), st.error().Text()));
  }

  internal::ScopedUtf8Locale utf8;
  ArchiveReader reader;
  struct archive* a = reader.a;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  if (archive_read_open(a, &src, nullptr, &Source::OnRead, nullptr) != ARCHIVE_OK) {
    zb::Error cause = ArchiveError(a, src);
    return fail(zb::Wrapf(cause, kFmtReadEntry, cause.Text()));
  }

  std::set<std::string> seen;          // cleaned entry names met so far
  std::set<std::string> created{"."};  // folders made, relative to the target
  std::string content;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return r;
    if (rc < ARCHIVE_WARN) {
      zb::Error cause = ArchiveError(a, src);
      return fail(zb::Wrapf(cause, kFmtReadEntry, cause.Text()));
    }
    if (r.entries >= limits.max_entries) return fail(zb::Errorf(kFmtMaxEntries, limits.max_entries));

    const std::string stored = StoredName(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK) {
      return fail(zb::Errorf(kFmtLinkRejected, zb::Quote(stored)));
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(zb::Errorf(kFmtUnsupportedType, TypeByte(type), zb::Quote(stored)));
    }
    const bool is_dir = type == AE_IFDIR;

    zb::Result<std::string> cleaned = SafeName(stored);
    if (!cleaned) return fail(cleaned.error());
    if (!seen.insert(*cleaned).second) return fail(zb::Errorf(kFmtDuplicate, zb::Quote(*cleaned)));

    const std::string joined = JoinSlashPath(target, *cleaned);
    if (!ContainsPath(target, joined)) return fail(zb::Errorf(kFmtEscapes, zb::Quote(stored)));

    if (is_dir) {
      if (zb::Status st = mkdir(joined); !st) {
        return fail(zb::Wrapf(st.error(), kFmtMkdir, zb::Quote(joined), st.error().Text()));
      }
      created.insert(*cleaned);
      ++r.entries;
      continue;
    }

    const std::string parent = SlashDir(*cleaned);
    if (!created.contains(parent)) {
      const std::string parent_joined = JoinSlashPath(target, parent);
      if (!ContainsPath(target, parent_joined)) return fail(zb::Errorf(kFmtParentEscapes, zb::Quote(stored)));
      if (zb::Status st = mkdir(parent_joined); !st) {
        return fail(zb::Wrapf(st.error(), kFmtMkdirParent, zb::Quote(parent_joined), st.error().Text()));
      }
      created.insert(parent);
    }

    // Read no more than the budget allows plus one byte, so an archive
    // claiming or holding more is caught without holding it all.
    const int64_t allowed = limits.max_total_bytes - r.bytes + 1;
    content.clear();
    while (static_cast<int64_t>(content.size()) < allowed) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<int64_t>(static_cast<int64_t>(kChunk), allowed - static_cast<int64_t>(content.size())));
      const std::size_t old = content.size();
      content.resize(old + want);
      const la_ssize_t n = archive_read_data(a, content.data() + old, want);
      if (n < 0) {
        content.resize(old);
        zb::Error cause = ArchiveError(a, src);
        return fail(zb::Wrapf(cause, kFmtReadContent, zb::Quote(joined), cause.Text()));
      }
      content.resize(old + static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    r.bytes += static_cast<int64_t>(content.size());
    if (r.bytes > limits.max_total_bytes) return fail(zb::Errorf(kFmtTotalSize, r.bytes, limits.max_total_bytes));
    if (zb::Status st = write_file(joined, content); !st) {
      return fail(zb::Wrapf(st.error(), kFmtWriteFile, zb::Quote(joined), st.error().Text()));
    }
    ++r.entries;
  }
}

}  // namespace internal

ExtractResult Extract(const ReadFunc& read, std::string_view target, const MkdirFunc& mkdir,
                      const WriteFileFunc& write_file) {
  return internal::ExtractWithLimits(read, target, mkdir, write_file, internal::Limits{});
}

ExtractResult ExtractBytes(std::string_view archive, std::string_view target, const MkdirFunc& mkdir,
                           const WriteFileFunc& write_file) {
  if (static_cast<int64_t>(archive.size()) > kMaxCompressedBytes) {
    ExtractResult r;
    r.status = zb::Fail(zb::Errorf(kFmtCompressedSize, archive.size(), kMaxCompressedBytes));
    return r;
  }
  std::size_t offset = 0;
  ReadFunc read = [&](std::span<char> buffer) -> zb::Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), archive.size() - offset);
    std::copy_n(archive.data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
  return Extract(read, target, mkdir, write_file);
}

}  // namespace quillnest::archive
