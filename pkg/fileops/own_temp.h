// The names of what the program stages in the user's folders (the
// temporary file of a whole-file write, the folder an archive import fills
// before it moves in), how a staged folder is moved into place, and the
// sweep at start that removes what a killed writer left.
//
// Every such name carries the program's own prefix and its writer: the
// process id and that process's start time. A leftover is known as one by
// its name alone, and it is removed only once its writer is gone, so a
// write still going on in this process or in another running copy over the
// same folders is never touched, however long it takes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::fileops {

// The program's own prefix; a leading dot keeps its names out of plain
// folder listings, and the project's repository ignores it (see
// kOwnTempIgnorePattern).
inline constexpr std::string_view kOwnTempPrefix = ".vadaduvaz-";
// The ignore pattern that keeps these names out of `git status`, at any
// depth of the working tree.
inline constexpr std::string_view kOwnTempIgnorePattern = ".vadaduvaz-*";

// What a staged name is for.
inline constexpr std::string_view kKindWrite = "write";        // a whole-file write's temporary file
inline constexpr std::string_view kKindImport = "import";      // an import being extracted: dropped if cut
inline constexpr std::string_view kKindImported = "imported";  // an import moving in: taken back if cut

// An import's staged folder holds the extracted entries in its folder
// kStagedTree; once they are all there, the record kStagedRecord lists each
// of them (kind, device and inode, path), so that a move cut anywhere can be
// taken back entry by entry: a rename keeps the inode.
inline constexpr std::string_view kStagedTree = "tree";
inline constexpr std::string_view kStagedRecord = "record";

// A staged name parsed: kOwnTempPrefix + kind + "-" + pid + "-" + start +
// "-" + sixteen lowercase hex digits.
struct OwnTempName {
  std::string kind;
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string nonce;
};

// A new staged name of `kind` for this process, with a random part.
std::string NewOwnTempName(std::string_view kind);
// The same name with another kind (the nonce and writer kept).
std::string WithKind(const OwnTempName& name, std::string_view kind);
std::string FormatOwnTempName(const OwnTempName& name);
std::optional<OwnTempName> ParseOwnTempName(std::string_view name);
inline bool IsOwnTempName(std::string_view name) { return ParseOwnTempName(name).has_value(); }

// Whether the process that made `name` still runs: its pid is alive and
// started at the recorded time (a pid used again by a later process does
// not count).
bool WriterAlive(const OwnTempName& name);

// Moves each entry of the open folder `stage` into the open folder `into`,
// never over anything: an entry whose name is free is renamed in whole, a
// folder that exists on both sides (and is not a link) is merged into, and
// any other clash is left in `stage` and its path (relative, "/"-separated)
// added to `clashes`. `shown` is the path errors name for `into`.
zarvo::base::Status MoveStagedTree(int stage, int into, const std::string& shown, std::vector<std::string>& clashes);

// Writes the record of the import staged in `stage_name` (of kind
// kKindImport, inside the open folder `into`, its entries in kStagedTree),
// then renames it to kind kKindImported (`stage_name` follows): from then
// on, a cut move is taken back. `shown` is the path errors name for `into`.
zarvo::base::Status RecordImport(int into, const std::string& shown, std::string& stage_name);

// Lands the import staged in `stage_name` whole or not at all: records it
// (RecordImport) and moves its tree in as MoveStagedTree does. On a clash
// (listed in `clashes`) or a failure, what was moved is taken back, so the
// folder holds nothing of the import; the staged folder is left to the
// caller. A kill from the record on is taken back by the next start's
// sweep.
zarvo::base::Status LandImport(int into, const std::string& shown, std::string& stage_name,
                               std::vector<std::string>& clashes);

// Takes back from the folder it lies in what the import staged at `stage`
// (a folder of kind kKindImported) moved there, by its record: an entry is
// removed only while it is still the very one moved (same kind, device and
// inode), a folder only once empty, so nothing made by someone else goes.
// Then removes the staged folder. Answers whether that is gone.
bool TakeBackImport(const std::string& stage);

// Removes, below `root`, what writers that are gone left: a write's
// temporary file; an import's folder still being extracted; and an import
// cut while it moved in is taken back (TakeBackImport): nobody was told it
// landed, and it can be tried again. Also removes the temporary files of
// writes that named them the older way ("." + name + "." + sixteen hex
// digits + ".tmp") once untouched for kReplaceTempStaleAfter. Links are
// neither followed nor removed; ".git" folders and the folders in `skip`
// are not entered. Answers how many leftovers were removed or taken back.
std::size_t SweepOwnLeftovers(const std::string& root, const std::vector<std::string>& skip);

}  // namespace quillnest::fileops
