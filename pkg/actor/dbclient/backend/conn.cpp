// Out-of-line destructors of the backend interfaces.
#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::backend {

Conn::~Conn() = default;
Describer::~Describer() = default;
ObjectStorage::~ObjectStorage() = default;

}  // namespace quillnest::dbclient::backend
