// Process entry of the desktop workbench.
#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/persist/etcd/etcd_persist.h"
#include "pkg/persist/mongo/mongo_persist.h"
#include "pkg/persist/mysql/mysql.h"
#include "pkg/persist/oss/oss_persist.h"
#include "pkg/persist/postgres/postgres.h"
#include "pkg/persist/redis/redis_persist.h"
#include "pkg/persist/webdav/webdav_persist.h"
#include "pkg/version/version.h"

int main() {
  // The network store backends, before the settings name one of them.
  quillnest::persist::etcd::Register();
  quillnest::persist::mongo::Register();
  quillnest::persist::mysql::Register();
  quillnest::persist::oss::Register();
  quillnest::persist::postgres::Register();
  quillnest::persist::redis::Register();
  quillnest::persist::webdav::Register();
  // The settings come first: every later step reads them, and a bad file
  // stops the process here.
  quillnest::config::Init();
  fmt::print("quillnest-desktop {} ({})\n", quillnest::version::Version(), quillnest::version::Channel());
  return 0;
}
