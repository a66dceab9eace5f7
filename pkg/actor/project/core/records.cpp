// Descriptions of the project's stored records.
#include "pkg/actor/project/core/records.h"

namespace quillnest::project {

// Ties the fields of the three stored structs to their JSON keys, each record under the name
// "project". The keys are the stored format: changing one would leave existing data under the old
// key unmatched.
ZARVO_RECORD_DEFINE(ConfigCard, "project", ZARVO_FIELD(Roots, "Roots", R"(json:"roots")"),
                    ZARVO_FIELD(MountedCardRefs, "MountedCardRefs", R"(json:"mountedCardRefs,omitempty")"),
                    ZARVO_FIELD(NoGitMode, "NoGitMode", R"(json:"noGitMode,omitempty")"),
                    ZARVO_FIELD(ProtectedFiles, "ProtectedFiles", R"(json:"protectedFiles,omitempty")"),
                    ZARVO_FIELD(ProtectedFilesByWorktree, "ProtectedFilesByWorktree",
                                R"(json:"protectedFilesByWorktree,omitempty")"),
                    ZARVO_FIELD(DefaultExtraBundleIDs, "DefaultExtraBundleIDs",
                                R"(json:"defaultExtraBundleIDs,omitempty")"));

ZARVO_RECORD_DEFINE(UIStateCard, "project", ZARVO_FIELD(OpenCards, "OpenCards", R"(json:"openCards,omitempty")"),
                    ZARVO_FIELD(Starred, "Starred", R"(json:"starred,omitempty")"));

// The three keys are spelled as in ConfigCard, but Roots is an optional here, so a state without
// roots can be told from one whose list is empty.
ZARVO_RECORD_DEFINE(PersistState, "project", ZARVO_FIELD(Roots, "Roots", R"(json:"roots")"),
                    ZARVO_FIELD(MountedCardRefs, "MountedCardRefs", R"(json:"mountedCardRefs,omitempty")"),
                    ZARVO_FIELD(NoGitMode, "NoGitMode", R"(json:"noGitMode,omitempty")"));

}  // namespace quillnest::project
