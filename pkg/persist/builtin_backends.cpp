#include "pkg/persist/builtin_backends.h"

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/leveldb_persist.h"
#include "pkg/persist/name.h"

namespace quillnest::persist {

void RegisterBuiltinBackends(const std::function<void(std::string_view, BackendFactory)>& add) {
  // The file store never fails to open: folders are made on first write.
  add(kFSBackend, [](const PersistConfig& c) -> Result<std::shared_ptr<Persist>> {
    return NewFSPersist(JoinPath(c.DataDir, c.Prefix));
  });
  add(kLevelDBBackend, LevelDBFactory);
}

}  // namespace quillnest::persist
