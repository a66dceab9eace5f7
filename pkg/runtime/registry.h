// The registry file: the actor id of every system actor, kept across
// restarts so that a restarted service gets the id its stored state is
// filed under.
//
// The file is "registry.json" in the data folder: one JSON object with
// two-space indentation, "nodeId" first, then "services" (name -> 32
// lowercase hexadecimal digits) in ascending name order, no trailing line
// break. Every write replaces the whole file atomically, so a reader never
// sees half of one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::runtime {

inline constexpr std::string_view kRegistryFileName = "registry.json";
inline constexpr std::string_view kDefaultNodeID = "1";

// Thread-safe: every method takes mu_.
class Registry {
 public:
  explicit Registry(std::string path) : path_(std::move(path)) {}

  // The id text recorded for `name`; empty when there is none.
  std::string Lookup(std::string_view name) const;
  // Sets the entry and writes the whole file, holding the lock throughout.
  // A failed write leaves the entry set, so the next write stores it. When
  // the file already holds exactly this entry (every restart records each
  // service's kept id again) nothing is written: rewriting and syncing an
  // unchanged file once per service was a sixth of start-up.
  zarvo::base::Status Record(std::string_view name, std::string id);
  // Writes the whole file.
  zarvo::base::Status Save() const;

  std::string NodeID() const;
  void SetNodeID(std::string node_id);
  std::map<std::string, std::string> Services() const;
  const std::string& Path() const { return path_; }

  // The file's text as it would be written now.
  zarvo::base::Result<std::string> Encode() const;

 private:
  friend zarvo::base::Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& path);
  zarvo::base::Result<std::string> EncodeLocked() const;  // REQUIRES: mu_ held
  zarvo::base::Status SaveLocked() const;                 // REQUIRES: mu_ held

  mutable std::mutex mu_;
  std::string node_id_{kDefaultNodeID};          // guarded by mu_
  std::map<std::string, std::string> services_;  // guarded by mu_
  // Whether the file may differ from what Encode gives now: true until a
  // write succeeds or a loaded file is found to be exactly that text.
  mutable bool dirty_ = true;  // guarded by mu_
  const std::string path_;
};

// Loads the registry at `path`. A missing or empty file gives an empty
// registry with node id "1". A file that does not decode fails and is left
// where it is: starting over with fresh ids would orphan every service's
// stored state, so start-up stops until someone repairs or removes it.
zarvo::base::Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& path);

}  // namespace quillnest::runtime
