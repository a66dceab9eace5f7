// The fixed texts of the document store, in one place: the not-found value
// every backend returns bare, and the prefixes and formats of the messages
// the stores build. Tests refer to these names.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::persist {

// The one value every backend's Load returns, unwrapped, for a document that
// does not exist; callers recognise it with Is() through any wrapping.
extern const zarvo::base::Error& ErrStateNotExist;  // "persist: state does not exist"

namespace msg {
// Name rules, checked in this order.
inline constexpr std::string_view kNameEmpty = "persist: name must not be empty";
inline constexpr std::string_view kNameAbsolute = "persist: name must not be an absolute path: {}";
inline constexpr std::string_view kNameRootRelative = "persist: name must not be a root-relative path: {}";
inline constexpr std::string_view kNameBaseDir = "persist: name must not resolve to the base directory: {}";
inline constexpr std::string_view kNameTraversal = "persist: name must not contain parent-directory traversal: {}";

// Registry.
inline constexpr std::string_view kUnknownBackend = "persist: unknown or unimplemented backend {} (registered: {})";
inline constexpr std::string_view kRegisterEmpty = "persist: RegisterBackend with empty backend type";
inline constexpr std::string_view kRegisterNilFactory = "persist: RegisterBackend({}) with nil factory";
inline constexpr std::string_view kRegisterTwice = "persist: backend {} registered twice";

// Resolvers.
inline constexpr std::string_view kNoCredentialResolver =
    "persist: CredentialRef {} set but no credential resolver installed (dbmanager not started?)";
inline constexpr std::string_view kResolveCredential = "persist: resolve credential {}: {}";
inline constexpr std::string_view kNoTunnelResolver =
    "persist: TunnelRef {} set but no tunnel resolver installed (B7 wiring not started?)";
inline constexpr std::string_view kResolveTunnel = "persist: resolve tunnel {}: {}";
inline constexpr std::string_view kResolveTunnelEmpty =
    "persist: resolve tunnel {}: resolver returned empty local address for target {}";

// Network backends.
inline constexpr std::string_view kCleartextCredential =
    "persist: {} refuses to send credentials without TLS to non-loopback host {}";

// File stores and the atomic write.
inline constexpr std::string_view kMkdir = "persist: mkdir: {}";
inline constexpr std::string_view kEncode = "persist: encode: {}";
inline constexpr std::string_view kRead = "persist: read: {}";
inline constexpr std::string_view kDecode = "persist: decode: {}";
inline constexpr std::string_view kDecodeBackedUp = "persist: decode: {} (corrupt file backed up to {})";
inline constexpr std::string_view kDelete = "persist: delete: {}";
inline constexpr std::string_view kDeleteCascade = "persist: delete cascade: {}";
inline constexpr std::string_view kList = "persist: list: {}";
inline constexpr std::string_view kAppendMkdir = "persist: append mkdir: {}";
inline constexpr std::string_view kAppendOpen = "persist: append open: {}";
inline constexpr std::string_view kAppendWrite = "persist: append write: {}";
inline constexpr std::string_view kWrite = "persist: write: {}";
inline constexpr std::string_view kSync = "persist: sync: {}";
inline constexpr std::string_view kRename = "persist: rename: {}";
inline constexpr std::string_view kMigrate = "persist: migrate: {}";
inline constexpr std::string_view kMigrateOne = "persist: migrate {}: {}";

// Markdown store.
inline constexpr std::string_view kMarkdownName = "persist: invalid markdown name {}";
inline constexpr std::string_view kMarkdownSaveType = "persist: markdown save requires persist.Markdown";
inline constexpr std::string_view kMarkdownLoadType = "persist: markdown load requires *persist.Markdown";
}  // namespace msg

}  // namespace quillnest::persist
