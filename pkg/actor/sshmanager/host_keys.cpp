// The host-key calls' records.
#include "pkg/actor/sshmanager/host_keys.h"

namespace quillnest::sshmanager {

ZARVO_RECORD_DEFINE(SshHostKeyGetReq, "sshmanager", ZARVO_FIELD(HostID, "HostID", R"(json:"HostId")"));
ZARVO_RECORD_DEFINE(SshHostKey, "sshmanager", ZARVO_FIELD(HostID, "HostID", R"(json:"HostId")"),
                    ZARVO_FIELD(Type, "Type", R"(json:"Type")"),
                    ZARVO_FIELD(Fingerprint, "Fingerprint", R"(json:"Fingerprint")"),
                    ZARVO_FIELD(Known, "Known", R"(json:"Known")"));
ZARVO_RECORD_DEFINE(SshHostKeyTrustReq, "sshmanager", ZARVO_FIELD(HostID, "HostID", R"(json:"HostId")"),
                    ZARVO_FIELD(Fingerprint, "Fingerprint", R"(json:"Fingerprint")"));

}  // namespace quillnest::sshmanager
