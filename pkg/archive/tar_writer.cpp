// The tar writer over libarchive's pax-restricted format.
#include "pkg/archive/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/archive/internal/utf8_locale.h"

namespace quillnest::archive {

namespace zb = zarvo::base;

// libarchive keeps the address of this object as its callback data, so it lives on the heap and
// must not move while the archive is open.
struct TarWriter::Impl {
  Sink sink;
  struct archive* a = nullptr;
  // The sink's own error, kept so the caller sees it rather than
  // libarchive's generic write failure.
  std::optional<zb::Error> sink_error;
  // Set by Close or by a failed open; from then on headers and data are refused.
  bool closed = false;

  static la_ssize_t OnWrite(struct archive* a, void* self, const void* buffer, size_t length) {
    auto* impl = static_cast<Impl*>(self);
    zb::Status st = impl->sink(std::string_view(static_cast<const char*>(buffer), length));
    if (!st) {
      impl->sink_error = st.error();
      // The text goes through "%s" so that a percent sign in it is not taken as a format
      // directive.
      archive_set_error(a, EIO, "%s", st.error().Text().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }

  // The sink's error wins over libarchive's message, which may be null.
  zb::Error Failure(std::string_view what) const {
    if (sink_error) return *sink_error;
    const char* msg = archive_error_string(a);
    return zb::Error(fmt::format("archive: {}: {}", what, msg != nullptr ? msg : "unknown error"));
  }
};

TarWriter::TarWriter(Sink sink, Compression compression) : impl_(std::make_unique<Impl>()) {
  internal::ScopedUtf8Locale utf8;
  impl_->sink = std::move(sink);
  impl_->a = archive_write_new();
  archive_write_set_format_pax_restricted(impl_->a);
  if (compression == Compression::kGzip) archive_write_add_filter_gzip(impl_->a);
  // No padding of the last block beyond the tar format's own 512 bytes.
  archive_write_set_bytes_in_last_block(impl_->a, 1);
  // Names are UTF-8 whatever the process's locale.
  if (archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::OnWrite, nullptr) != ARCHIVE_OK) {
    // A constructor cannot return a status, so a failed open shows up as an error from the next
    // header or data write.
    impl_->closed = true;
  }
}

// Closing here can still send bytes to the sink, so whatever the sink refers to must outlive the
// writer. An error at this point is dropped; call Close first to see it.
TarWriter::~TarWriter() {
  internal::ScopedUtf8Locale utf8;
  if (!impl_->closed) (void)Close();
  archive_write_free(impl_->a);
}

zb::Status TarWriter::WriteHeader(std::string_view name, uint32_t mode, bool is_dir, int64_t size, int64_t mtime) {
  internal::ScopedUtf8Locale utf8;
  if (impl_->closed) return zb::Fail(impl_->Failure("write header"));
  struct archive_entry* entry = archive_entry_new();
  // The view need not end in a NUL, which the C call requires.
  const std::string path(name);
  archive_entry_copy_pathname(entry, path.c_str());
  archive_entry_set_filetype(entry, is_dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(entry, mode & 07777);
  archive_entry_set_size(entry, is_dir ? 0 : size);
  archive_entry_set_mtime(entry, static_cast<time_t>(mtime), 0);
  archive_entry_set_uid(entry, 0);
  archive_entry_set_gid(entry, 0);
  const int rc = archive_write_header(impl_->a, entry);
  archive_entry_free(entry);
  // libarchive's codes get lower as they get worse, so a mere warning passes and only real
  // failures are reported.
  if (rc < ARCHIVE_WARN) return zb::Fail(impl_->Failure("write header"));
  return {};
}

zb::Status TarWriter::WriteData(std::string_view bytes) {
  internal::ScopedUtf8Locale utf8;
  if (impl_->closed) return zb::Fail(impl_->Failure("write data"));
  // One call may take only part of the bytes. A return of 0 counts as a failure, since the loop
  // would otherwise never end.
  while (!bytes.empty()) {
    const la_ssize_t n = archive_write_data(impl_->a, bytes.data(), bytes.size());
    if (n <= 0) return zb::Fail(impl_->Failure("write data"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

zb::Status TarWriter::Close() {
  if (impl_->closed) return {};
  internal::ScopedUtf8Locale utf8;
  // Set before the attempt, so a failed close is not tried again by the destructor.
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return zb::Fail(impl_->Failure("close"));
  return {};
}

zb::Status WriteEntry(TarWriter& writer, std::string_view name, uint32_t mode, bool is_dir, std::string_view bytes) {
  if (is_dir) {
    std::string dir(name);
    if (!dir.ends_with('/')) dir += '/';
    return writer.WriteHeader(dir, mode, true, 0);
  }
  if (zb::Status st = writer.WriteHeader(name, mode, false, static_cast<int64_t>(bytes.size())); !st) return st;
  if (bytes.empty()) return {};
  return writer.WriteData(bytes);
}

}  // namespace quillnest::archive
