// Sealing and opening the registry's stored secrets.
#include "pkg/actor/appmanager/state/document.h"

#include "pkg/vault/vault.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::state {

namespace zb = zarvo::base;

namespace {

// Turns the in-memory tables into the stored document with their secrets sealed, and back again.
// SealTables seals in place in its own by-value tables before moving them into the document, and
// the first failure returns an error instead of a document. OpenDocument reverses this but does
// not fail.
zb::Status SealSecret(std::string& value, const vault::KeyVault& vault) {
  if (value.empty()) return {};
  zb::Result<std::string> sealed = vault.Seal(value);
  if (!sealed) return zb::Fail(zb::Wrapf(sealed.error(), "appmanager: seal secret: {}", sealed.error().Text()));
  value = std::move(*sealed);
  return {};
}

void OpenSecret(std::string& value, const vault::KeyVault& vault) {
  // Values without the sealed prefix are taken as clear text and left alone. If unsealing fails,
  // the stored text stays as it is.
  if (!value.starts_with(vault::kSealedPrefix)) return;
  if (zb::Result<std::string> opened = vault.Unseal(value); opened) value = std::move(*opened);
}

void OpenRecordSecret(AppRecord& r, const vault::KeyVault& vault) { OpenSecret(r.SessionSecret, vault); }

}  // namespace

zb::Result<Document> SealTables(Tables tables, const vault::KeyVault& vault) {
  Document doc;
  for (auto& [id, r] : tables.records) {
    if (zb::Status st = SealSecret(r.SessionSecret, vault); !st) return zb::Fail(st.error());
  }
  for (auto& [id, p] : tables.pending_reloads) {
    // The record kept for a pending reload carries its own session secret, which needs sealing as
    // well.
    if (zb::Status st = SealSecret(p.OldRecord.SessionSecret, vault); !st) return zb::Fail(st.error());
  }
  if (!tables.export_sig_key.empty()) {
    std::string key = std::move(tables.export_sig_key);
    if (zb::Status st = SealSecret(key, vault); !st) return zb::Fail(st.error());
    doc.ExportSigKey = std::move(key);
  }
  doc.Apps = std::move(tables.apps);
  doc.Records = std::move(tables.records);
  // An empty audit list leaves the field unset, which OpenDocument reads back as an empty list.
  if (!tables.audit.empty()) doc.AuditRecords = std::move(tables.audit);
  doc.PendingReloads = std::move(tables.pending_reloads);
  doc.GeneratedManifests = std::move(tables.generated_manifests);
  return doc;
}

Tables OpenDocument(Document doc, const vault::KeyVault& vault) {
  Tables t;
  for (auto& [id, r] : doc.Records) OpenRecordSecret(r, vault);
  for (auto& [id, p] : doc.PendingReloads) OpenRecordSecret(p.OldRecord, vault);
  t.apps = std::move(doc.Apps);
  t.records = std::move(doc.Records);
  if (doc.AuditRecords) t.audit = std::move(*doc.AuditRecords);
  t.pending_reloads = std::move(doc.PendingReloads);
  t.generated_manifests = std::move(doc.GeneratedManifests);
  // A sealed key opens to its bytes; a clear one was stored as base64.
  std::string key = std::move(doc.ExportSigKey);
  if (key.starts_with(vault::kSealedPrefix)) {
    OpenSecret(key, vault);
  } else if (std::optional<std::string> raw = zb::Base64Decode(key)) {
    key = std::move(*raw);
  }
  t.export_sig_key = std::move(key);
  return t;
}

}  // namespace quillnest::appmanager::state
