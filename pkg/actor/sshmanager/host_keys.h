// The records of the two host-key calls: reading the key a saved host's
// server presents, and trusting it, which records it in the program's
// known-hosts file for that host once the user has seen its fingerprint.
#pragma once

#include <string>

#include "zarvo/schema/native_type.h"

namespace quillnest::sshmanager {

struct SshHostKeyGetReq {
  std::string HostID;
};
ZARVO_RECORD_DECLARE(SshHostKeyGetReq);

// The key as the server presents it now; Known says the known-hosts file
// lists it for the host's address and port already.
struct SshHostKey {
  std::string HostID;
  std::string Type;
  std::string Fingerprint;
  bool Known = false;
};
ZARVO_RECORD_DECLARE(SshHostKey);

// Fingerprint is the one the user was shown: a server that presents
// another key now is refused.
struct SshHostKeyTrustReq {
  std::string HostID;
  std::string Fingerprint;
};
ZARVO_RECORD_DECLARE(SshHostKeyTrustReq);

}  // namespace quillnest::sshmanager
