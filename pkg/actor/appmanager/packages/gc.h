// Sweeping the superseded builds of a native plug-in that lie beside the
// artifact in use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::appmanager::packages {

// Removes, from the folder of `current`, the files whose names begin with
// `prefix` and end in ".dll", ".exe" or ".so" (letter case ignored), except
// `current` itself and every artifact a record names (`record_artifacts`
// is asked once, after the checks; the caller reads the records under its
// own lock). With an empty prefix the prefix is the current name up to and
// including its last "-"; a name without one, or with its only "-" first,
// removes nothing, as does a given prefix that does not begin the current
// name, an empty path or a folder that cannot be read. Gives the number of
// files removed.
int GcSupersededArtifacts(std::string_view current, std::string prefix,
                          const std::function<std::vector<std::string>()>& record_artifacts);

}  // namespace quillnest::appmanager::packages
