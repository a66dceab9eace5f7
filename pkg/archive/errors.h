// The fixed texts of the archive module's errors, in one place. Texts with
// placeholders are fmt formats; "{}" after a quote mark is filled with the
// Go-style quoted value (zarvo::base::Quote).
#pragma once

#include <string_view>

namespace quillnest::archive {

// Holds the message texts that the archive code turns into errors. A kErr text is complete as it
// stands, while a kFmt text has placeholders filled by position, so changing their number or order
// means changing the calls too. Where a failure has a cause, extract.cpp passes the cause's text
// as the last argument.
inline constexpr std::string_view kErrNameEmpty = "archive entry name is empty";
inline constexpr std::string_view kFmtNameNul = "archive entry name contains NUL byte: {}";
inline constexpr std::string_view kFmtNameAbsolute = "archive entry name is absolute: {}";
inline constexpr std::string_view kFmtNameDrive = "archive entry name has a drive prefix: {}";
inline constexpr std::string_view kFmtNameTraversal = "archive entry name contains parent traversal: {}";
inline constexpr std::string_view kFmtNameCurrentDir = "archive entry name resolves to current directory: {}";

// Filled with the reader's own error, an EOF for empty input, or one of the two causes below. Four
// bytes of input give "read gzip header: unexpected EOF".
inline constexpr std::string_view kFmtGzipHeader = "read gzip header: {}";
inline constexpr std::string_view kFmtCreateTarget = "create target dir {}: {}";
// Used both when opening the tar stream fails and when a later header cannot be read.
inline constexpr std::string_view kFmtReadEntry = "read tar entry: {}";
inline constexpr std::string_view kFmtMaxEntries = "archive exceeds max entries ({})";
inline constexpr std::string_view kFmtLinkRejected = "symlink/hardlink entry rejected: {}";
// The type is passed as an int and so prints as a decimal number: a character device, type byte
// '3', shows as 51.
inline constexpr std::string_view kFmtUnsupportedType = "unsupported tar entry type {}: {}";
// Quotes the cleaned name, since duplicates are detected after cleaning; the link and type
// messages quote the name as stored.
inline constexpr std::string_view kFmtDuplicate = "duplicate archive entry: {}";
inline constexpr std::string_view kFmtEscapes = "archive entry escapes target dir: {}";
inline constexpr std::string_view kFmtMkdir = "mkdir {}: {}";
inline constexpr std::string_view kFmtParentEscapes = "file parent escapes target dir: {}";
inline constexpr std::string_view kFmtMkdirParent = "mkdir parent {}: {}";
inline constexpr std::string_view kFmtReadContent = "read file content {}: {}";
// The first number is what was read, not the archive's full size. Reading stops one byte past the
// budget, so with a limit of 100 it reports 101.
inline constexpr std::string_view kFmtTotalSize = "total uncompressed size {} exceeds limit {}";
inline constexpr std::string_view kFmtWriteFile = "write file {}: {}";
// Checked by ExtractBytes before any decoding, as only there is the whole size known up front.
inline constexpr std::string_view kFmtCompressedSize = "compressed archive size {} exceeds limit {}";

// Causes of a failed gzip header read.
inline constexpr std::string_view kErrGzipInvalidHeader = "gzip: invalid header";
// For input of one to nine bytes, shorter than the ten-byte gzip header.
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";

// ZIP archives.
inline constexpr std::string_view kErrZipEmptyName = "zip: entry name is empty";
inline constexpr std::string_view kFmtZipFolderName = "zip: entry name names a folder: {}";
inline constexpr std::string_view kFmtZipTooLarge = "zip: entry too large: {}";
inline constexpr std::string_view kErrZipArchiveTooLarge = "zip: archive too large";
inline constexpr std::string_view kFmtZipDeflate = "zip: deflate {}: {}";
inline constexpr std::string_view kErrZipNoDirectory = "zip: not a valid zip file";
inline constexpr std::string_view kErrZip64 = "zip: zip64 archives are not supported";
inline constexpr std::string_view kErrZipBadDirectory = "zip: corrupt central directory";
inline constexpr std::string_view kFmtZipBadLocal = "zip: corrupt local header: {}";
inline constexpr std::string_view kFmtZipOverlap = "zip: entry overlaps another entry: {}";
inline constexpr std::string_view kFmtZipMethod = "zip: unsupported compression method {}: {}";
// The entry fills the first placeholder and the byte limit the second.
inline constexpr std::string_view kFmtZipEntryLimit = "zip: entry {} exceeds {} bytes";
inline constexpr std::string_view kFmtZipInflate = "zip: inflate {}: {}";
inline constexpr std::string_view kFmtZipChecksum = "zip: checksum error: {}";

}  // namespace quillnest::archive
