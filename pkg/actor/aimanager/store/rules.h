// The manager's pure rules over providers and pools: a model's modality from
// its name, the checks of a pool's units (shape, self reference, unknown
// pools, reference cycles) and the check of a provider's disable windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aimanager/store/document.h"
#include "pkg/domain/gen/provider.h"
#include "zarvo/base/error.h"

namespace quillnest::aimanager {

// The declared modality when there is one; otherwise "image", "video" or
// "chat" by the model's name (lower-cased, cut at its first ":").
std::string InferModality(std::string_view name, std::string_view declared);

// The first violation among a pool's new units, checked against the pools
// as they were before the change. References to "system" are accepted.
zarvo::base::Status ValidateAggregatorUnits(std::string_view pool_id,
                                            const std::vector<domain::ManualCallableUnit>& units, const PoolMap& pools);

// The chain of pool ids by which `start` reaches `target` through nested
// units (ending with `target`), or an empty list when it does not.
std::vector<std::string> ReferenceCyclePath(std::string_view target, std::string_view start, const PoolMap& pools);

// The minute of the day of an "HH:MM" text (00:00 to 23:59), -1 for
// anything else.
int ParseDisableWindow(std::string_view text);

// The Unix second at which the run of disabled minutes holding `now_unix`
// ends, 0 when no window holds it. Windows are local wall-clock times: a
// window whose start is after its end runs across midnight, one whose start
// equals its end covers whole days, and `Days` (ISO weekdays) limits each
// calendar day a piece of a window falls on. Looks no further than the end
// of tomorrow.
std::int64_t ProviderDisableDeadline(const std::vector<domain::ProviderDisableWindow>& windows, std::int64_t now_unix);

// Every window's start and end must be "HH:MM" (00:00 to 23:59).
zarvo::base::Status ValidateDisableWindows(const std::vector<domain::ProviderDisableWindow>& windows);

}  // namespace quillnest::aimanager
