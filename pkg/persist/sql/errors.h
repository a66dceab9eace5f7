// The fixed texts of the SQL document store, in one place.
#pragma once

#include <string_view>

namespace quillnest::persist::sql::msg {

inline constexpr std::string_view kNeedPrefix = "persist: sql backend requires a non-empty Prefix";
inline constexpr std::string_view kNeedEndpoint = "persist: sql backend requires an Endpoint (host:port)";
inline constexpr std::string_view kBadEndpoint = "persist: sql Endpoint {}: {}";
inline constexpr std::string_view kNotHostPort = "not host:port (use host:port, not a URL): {}";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kPing = "persist: sql ping {} ({}): {}";
inline constexpr std::string_view kSchema = "persist: sql schema ({}): {}";
inline constexpr std::string_view kEncode = "persist: encode: {}";
inline constexpr std::string_view kEncodeNamed = "persist: encode {}: {}";
inline constexpr std::string_view kDecode = "persist: decode {}: {}";
inline constexpr std::string_view kUpsert = "persist: sql upsert {}: {}";
inline constexpr std::string_view kBeginTx = "persist: sql begin tx: {}";
inline constexpr std::string_view kCommitSaveAll = "persist: sql commit save-all: {}";
inline constexpr std::string_view kLoad = "persist: sql load {}: {}";
inline constexpr std::string_view kDelete = "persist: sql delete {}: {}";
inline constexpr std::string_view kDeleteAppend = "persist: sql delete append {}: {}";
inline constexpr std::string_view kList = "persist: sql list {}: {}";
inline constexpr std::string_view kAppend = "persist: sql append {}: {}";
// A batch save that outlives its deadline is rolled back with this cause.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

}  // namespace quillnest::persist::sql::msg
