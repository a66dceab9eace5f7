// What other code may use of the data-store client: its names and call ids.
#pragma once

#include <string_view>

namespace quillnest::dbclient {

inline constexpr std::string_view kActorType = "dbclient";
inline constexpr std::string_view kServiceName = "dbclient";
// The named lane on which the browsing and reading calls run, one at a time.
inline constexpr std::string_view kExecLane = "dbclient_exec";

inline constexpr std::string_view kCallDialTest = "dbclient.dial_test";
inline constexpr std::string_view kCallTree = "dbclient.tree";
inline constexpr std::string_view kCallRead = "dbclient.read";
inline constexpr std::string_view kCallQuery = "dbclient.query";
inline constexpr std::string_view kCallDescribe = "dbclient.describe";
inline constexpr std::string_view kCallClose = "dbclient.close";
inline constexpr std::string_view kCallObjectList = "dbclient.object_list";
inline constexpr std::string_view kCallObjectRead = "dbclient.object_read";
inline constexpr std::string_view kCallObjectWrite = "dbclient.object_write";
inline constexpr std::string_view kCallObjectDelete = "dbclient.object_delete";
inline constexpr std::string_view kCallObjectMkdir = "dbclient.object_mkdir";
inline constexpr std::string_view kCallObjectStat = "dbclient.object_stat";

}  // namespace quillnest::dbclient
