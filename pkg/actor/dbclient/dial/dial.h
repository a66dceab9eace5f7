// The dialers of the data-store client: one profile and database key in,
// a connection that has answered one request out. Secrets come from the
// storage layer's credential resolver by the profile's id, never from the
// profile; a profile with a tunnel host is dialled through the local port
// forward the storage layer's tunnel resolver gives for it.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::dial {

// Resolves the credential, then dials by the profile's exact Backend
// value. A failed dial leaves nothing open.
zarvo::base::Result<std::shared_ptr<backend::Conn>> DialBackendConn(const backend::Ctx& ctx,
                                                                    const backend::ProfileSummary& profile,
                                                                    const std::string& db_key);

}  // namespace quillnest::dbclient::dial
