// Reads the folders of one walk on several runner jobs at once. A walk over
// a large tree spends its time in the system's folder reads and file
// examinations, which run side by side; the search by pattern ("**/*.go"
// over 100,000 files) takes about half the time on four jobs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quillnest::filesystem {

// A folder of the walk: where it is and its path relative to the start.
struct WalkFolder {
  std::string abs, rel;
};

// Runs `visit` once for the start folder and once for every folder a visit
// hands back, on at most `jobs` runner jobs at once, and returns when all
// have ended. A visit gets the number of the job running it (0 to jobs-1,
// so that it can keep its results apart without a lock) and appends the
// folders to enter next to its third argument; returning false stops the
// walk: no further visit starts, and Run answers false. Which job visits
// which folder, and in what order, is not fixed.
bool FanOutFolders(WalkFolder start, std::size_t jobs,
                   const std::function<bool(std::size_t job, const WalkFolder&, std::vector<WalkFolder>&)>& visit);

}  // namespace quillnest::filesystem
