// The test archives, written with libarchive.
#include "pkg/actor/lspserver/installer/testing/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pkg/actor/lspserver/installer/download.h"

namespace quillnest::lspserver::installer::testing {

namespace {

// Writes small archives to disk through libarchive, and reads, writes and hashes whole files in
// memory. Write serves both tar.gz and ZIP, which differ just in the format setup, while WriteGzip
// packs one body with no entry name. libarchive wants a fixed order: format and filter, open, then
// an entry's header before its data, then close. Check throws std::runtime_error for codes below
// ARCHIVE_WARN, so a warning passes, and it uses a fixed text when libarchive gives none.
void Check(struct archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive");
}

void Write(const std::string& path, const std::vector<Entry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    Check(a, archive_write_set_format_zip(a));
  } else {
    Check(a, archive_write_set_format_pax_restricted(a));
    Check(a, archive_write_add_filter_gzip(a));
  }
  Check(a, archive_write_open_filename(a, path.c_str()));
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.type) {
      case '5': archive_entry_set_filetype(ae, AE_IFDIR); break;
      case '2':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, "target");
        break;
      case '1':
        archive_entry_set_filetype(ae, AE_IFREG);
        // A hard link is a regular file entry with a link name set, so a reader must look at the
        // link field, not just the file type, to notice it.
        archive_entry_set_hardlink(ae, "target");
        break;
      case '6': archive_entry_set_filetype(ae, AE_IFIFO); break;
      default: archive_entry_set_filetype(ae, AE_IFREG); break;
    }
    archive_entry_set_perm(ae, e.mode);
    // Only type '0' carries data: a '5' entry with a 3-byte body is written with size 0 and no
    // data.
    const bool has_body = e.type == '0';
    archive_entry_set_size(ae, has_body ? static_cast<la_int64_t>(e.body.size()) : 0);
    Check(a, archive_write_header(a, ae));
    if (has_body && !e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(ae);
  }
  Check(a, archive_write_close(a));
  archive_write_free(a);
}

}  // namespace

void WriteTarGz(const std::string& path, const std::vector<Entry>& entries) { Write(path, entries, false); }
void WriteZip(const std::string& path, const std::vector<Entry>& entries) { Write(path, entries, true); }

void WriteGzip(const std::string& path, const std::string& body) {
  struct archive* a = archive_write_new();
  // The raw format takes a single entry and stores no header for it, so the file is just the gzip
  // stream of the body.
  Check(a, archive_write_set_format_raw(a));
  Check(a, archive_write_add_filter_gzip(a));
  Check(a, archive_write_open_filename(a, path.c_str()));
  struct archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_size(ae, static_cast<la_int64_t>(body.size()));
  Check(a, archive_write_header(a, ae));
  archive_write_data(a, body.data(), body.size());
  archive_entry_free(ae);
  Check(a, archive_write_close(a));
  archive_write_free(a);
}

std::vector<Entry> ManyFiles(int n) {
  std::vector<Entry> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back({.name = "package/f" + std::to_string(i)});
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << body;
}

// The first variable that is set and not empty wins: QN_NPM_DIR=/x gives /x/packs whatever the
// others hold.
std::string NpmPacksDir() {
  if (const char* d = std::getenv("QN_NPM_DIR"); d && *d) return std::string(d) + "/packs";
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) return std::string(c) + "/quillnest/npm/packs";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/quillnest/npm/packs";
}

std::string Sha256Hex(const std::string& bytes) {
  Sha256 d;
  d.Update(bytes);
  return d.HexDigest();
}

}  // namespace quillnest::lspserver::installer::testing
