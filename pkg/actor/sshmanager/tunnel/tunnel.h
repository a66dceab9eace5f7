// Shared local port forwards through saved SSH hosts.
//
// A forward listens on a loopback port of this machine and carries every
// connection made to it through its own SSH connection to a target as the
// SSH host sees it. One forward serves everyone who asks for the same host
// and target; it counts references per holder (a caller key, or the
// storage layer's own), so a holder can release only what it took. It is
// torn down when its last reference goes, when its host is removed, or when
// the table closes; never for being idle. Nothing is persisted.
//
// Concurrency: `mu_` guards the table and every forward's reference counts.
// Each forward's own lock guards only its SSH connection; the two are never
// held together, and no dial, listen or close runs under `mu_`. Per forward
// one accept task and, per forwarded connection, two copying tasks run on
// the runner; CloseAll waits for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "pkg/domain/gen/sshmanager_part5.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::client {
class Client;
}

namespace wendrel::concurrency {
class WaitGroup;
}

namespace quillnest::sshmanager::tunnel {

// The holder of the references the storage layer's resolutions take; no
// caller key is empty.
inline constexpr std::string_view kStorageHolder = "";

// Checks a trimmed target "host:port" (a bracketed IPv6 literal may hold
// colons). The host may be a name the SSH host resolves; the port is not
// range-checked.
zarvo::base::Status ValidateTargetAddr(std::string_view addr);

using DialFunc = std::function<zarvo::base::Result<std::shared_ptr<client::Client>>(const domain::SshHost&)>;

struct Opened {
  std::string local_addr;
  std::int32_t ref_count = 0;
};

class Table {
 public:
  explicit Table(DialFunc dial);
  // Closes every forward.
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Opens the forward of `host` (its secrets filled in) to the trimmed,
  // valid `target`, or takes one more reference on the existing one, for
  // `holder`.
  zarvo::base::Result<Opened> Open(const std::string& holder, const domain::SshHost& host, const std::string& target);
  // Releases one of `holder`'s references; the last one tears the forward
  // down. A holder with none changes nothing.
  zarvo::base::Result<domain::SshTunnelCloseResp> Release(const std::string& holder, const std::string& host_id,
                                                          const std::string& target);
  // Every live forward, in no particular order.
  std::vector<domain::SshTunnelInfo> List() const;
  // Tears down every forward of `host_id`, whatever its references.
  void CloseForHost(const std::string& host_id);
  // Tears down every forward, refuses later opens and waits for the
  // forwards' tasks to end. Idempotent.
  void CloseAll();

  struct Forward;  // tunnel.cpp

 private:
  static std::string Key(const std::string& host_id, const std::string& target);

  const DialFunc dial_;
  // Counts the accept and copying tasks of every forward.
  const std::shared_ptr<wendrel::concurrency::WaitGroup> tasks_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Forward>> forwards_;  // guarded by mu_; by host id, NUL, target
  bool closed_ = false;                                       // guarded by mu_
};

}  // namespace quillnest::sshmanager::tunnel
