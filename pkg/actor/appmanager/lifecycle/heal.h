// Putting back a native app's artifact that has gone from disk, from the
// package archive it was installed from. Only what can be verified is
// written: the record must carry the artifact's hash, the package's binary
// must reproduce it, and the file goes nowhere but into the registry's own
// inventory.
#pragma once

#include <string_view>

#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/actor/appmanager/state/records.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

// Wraps the failure to read the package archive; a missing archive keeps
// its cause recognisable (std::errc::no_such_file_or_directory).
inline constexpr std::string_view kErrHealZipMissing = "package zip missing (no self-heal possible): {}";
inline constexpr std::string_view kErrHealParse = "parse package zip: {}";
inline constexpr std::string_view kErrHealNoArtifact = "package zip contains no native artifact binary";
inline constexpr std::string_view kErrHealHash =
    "package artifact hash {} does not reproduce recorded artifact hash {}; refusing self-heal";
inline constexpr std::string_view kErrHealMkdir = "recreate artifact directory: {}";
inline constexpr std::string_view kErrHealWrite = "write restored artifact: {}";

// Whether the record may be healed at all: a native record, not being
// removed, with an ABI, a package archive and an artifact that is missing
// (a file-status query that fails for any other reason leaves it out).
bool IsHealCandidate(const state::AppRecord& record);
// Whether what the heal would write can be checked: a recorded artifact
// hash, and an artifact path inside the inventory.
bool IsVerifiableHeal(const state::AppRecord& record, const packages::Inventory& inventory);
// True when the error says the package archive itself is missing.
bool IsMissingPackageZip(const zarvo::base::Error& error);

// Re-extracts the record's artifact from its package archive: its folder
// made 0755 when missing, the file written atomically 0644.
zarvo::base::Status HealArtifactFromPackage(const state::AppRecord& record);

}  // namespace quillnest::appmanager::lifecycle
