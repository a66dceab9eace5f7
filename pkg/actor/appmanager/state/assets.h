// The asset side store: app assets kept as content-addressed files beside
// the state document, so that a write of the document carries only their
// references. Under <base>/<app folder>/<sha-256 of the bytes>; blobs of
// one app with equal content are one file, apps never share a folder, a
// blob once written is never rewritten, and an app's folder goes only
// with its clean-up.
//
// A store without a base folder (any backend but the file store) has no
// side store: assets then stay inline in the document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/actor/appmanager/state/records.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::state {

// Receives a warning and its key/value fields.
using WarnSink =
    std::function<void(std::string_view message, std::string_view app, std::string_view asset, std::string_view error)>;

// SHA-256 as 64 lowercase hexadecimal digits.
std::string AssetContentHash(std::string_view bytes);
// The app's folder name: the id itself when that is safe as one path
// element, else "x-" and the first 8 bytes of its SHA-256 in hexadecimal.
std::string AssetDirName(std::string_view app_id);

class AssetStore {
 public:
  // `base` empty: no side store.
  explicit AssetStore(std::string base) : base_(std::move(base)) {}
  bool Available() const { return !base_.empty(); }
  const std::string& Base() const { return base_; }

  // Writes the blobs not yet there and returns name → hash.
  zarvo::base::Result<AssetRefMap> Write(std::string_view app_id, const AssetMap& assets) const;
  // The bytes of every reference whose blob is there and unchanged; the
  // others are left out (and reported to `warn` when given).
  AssetMap Read(std::string_view app_id, const AssetRefMap& refs, const WarnSink& warn) const;
  void RemoveApp(std::string_view app_id) const;

  // Replaces the inline assets of these copies by references.
  zarvo::base::Status Offload(RecordTable& records, PendingReloadTable& pending) const;
  // Fills the inline assets of records that hold only references. A
  // reference whose blob is missing keeps its place in `AssetRefs`, so the
  // next write does not lose it.
  void Rehydrate(RecordTable& records, PendingReloadTable& pending, const WarnSink& warn) const;

 private:
  std::string base_;
};

}  // namespace quillnest::appmanager::state
