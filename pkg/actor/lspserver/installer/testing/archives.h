// Small made-up archives for the installer's tests, written with
// libarchive: tar.gz and ZIP archives of chosen entries, and gzip files.
#pragma once

#include <string>
#include <vector>

namespace quillnest::lspserver::installer::testing {

struct Entry {
  std::string name{};
  std::string body{};
  char type = '0';  // tar type flag: '0' file, '5' folder, '1' hard link, '2' symlink, '6' FIFO
  unsigned mode = 0644;
};

// Each writes the archive to `path`.
void WriteTarGz(const std::string& path, const std::vector<Entry>& entries);
void WriteZip(const std::string& path, const std::vector<Entry>& entries);
void WriteGzip(const std::string& path, const std::string& body);
// `n` empty files named f0, f1, ... under "package/".
std::vector<Entry> ManyFiles(int n);

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& body);
// The folder scripts/setup.sh packs the npm tarballs into ("packs" in the
// shared npm folder, or under QN_NPM_DIR).
std::string NpmPacksDir();

// The SHA-256 of the bytes, lower-case hexadecimal.
std::string Sha256Hex(const std::string& bytes);

}  // namespace quillnest::lspserver::installer::testing
