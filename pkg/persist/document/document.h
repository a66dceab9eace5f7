// The stored document of a service: the one record it keeps in its store
// under one name, read once as it starts and written whole after changes.
//
// Loading tells three outcomes apart: the document is absent (a fresh
// start), it was loaded, or it exists and cannot be read (an I/O error other
// than "does not exist", a parse error, a secret that does not open under
// the key vault). An unreadable document is never written over: every save
// is refused with the cause until a later load reads it, so a service that
// cannot read its document fails instead of replacing the user's data with
// an empty state. The cause is the sentence a failed service answers every
// call with (kFmtUnreadable): it names the owner and the file.
//
// Secrets: the strings a document's secret-fields function points at are
// unsealed right after parsing and sealed on a copy before each write, so
// the caller's record always holds them in the clear and the store never
// does.
//
// Thread safety: every method may be called from any thread; one mutex
// guards the outcome of the last load. Concurrent saves each write a whole
// document (the store's own per-path locks order them); which one lands
// last, and whether a load sees a save under way, is the caller's to order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"
#include "pkg/vault/vault.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::persist::document {

// The cause of an unreadable document, formatted with the owner's name, the
// document's location and what went wrong.
inline constexpr std::string_view kFmtUnreadable =
    "{}: cannot start: {} cannot be read ({}); it is left as it is: repair or move it, then start again";

enum class Outcome {
  kAbsent,      // no such document: a fresh start, the target left as it was
  kLoaded,      // read, parsed and its secrets unsealed
  kUnreadable,  // exists but cannot be read: see Unreadable()
};

// The untyped core: reading and writing through a ValueRef, the outcome and
// the refusal. Stored<T> adds the record type and the sealing.
class Document {
 public:
  // `owner` starts every message ("scheduler"); `name` is the document's
  // name in `store`. `store` must not be null.
  Document(std::string owner, std::shared_ptr<Persist> store, std::string name);

  // Reads the document into `target`, then runs `open` on it (unsealing,
  // checks; may be empty). Any failure but "does not exist" makes the
  // document unreadable; a missing one leaves `target` as it was. A target
  // of a failed load may hold part of the document: callers drop it.
  Outcome Load(ValueRef target, const std::function<Status()>& open);
  // Writes `value` as the whole document; refused with the cause while the
  // document is unreadable.
  Status Save(ConstValueRef value) const;
  // Success while saves are allowed.
  Status MayWrite() const;

  // The cause, set by a load that found the document unreadable.
  std::optional<Error> Unreadable() const;
  // The document's file where the store keeps files, else its name.
  std::string Location() const;
  const std::string& Owner() const { return owner_; }
  Persist& Store() const { return *store_; }

 private:
  // The document's bytes as stored; ErrStateNotExist when there are none.
  Result<std::string> ReadBytes() const;

  const std::string owner_;
  const std::shared_ptr<Persist> store_;
  const std::string name_;
  mutable std::mutex mu_;
  std::optional<Error> unreadable_;  // guarded by mu_
};

// Each string field of a document that is sealed at rest.
template <class T>
using SecretFields = std::function<std::vector<std::string*>(T&)>;

// A document of record type T, with its secrets sealed by `vault`.
template <zarvo::schema::Describable T>
class Stored {
 public:
  // `vault` may be null when `secrets` is empty.
  Stored(std::string owner, std::shared_ptr<Persist> store, std::string name,
         std::shared_ptr<vault::KeyVault> vault = nullptr, SecretFields<T> secrets = {})
      : doc_(std::move(owner), std::move(store), std::move(name)),
        vault_(std::move(vault)),
        secrets_(std::move(secrets)) {}

  // Reads the document into `target`, unsealing its secrets, then runs
  // `open` on it (checks and conversions the owner's record needs; may be
  // empty): its failure makes the document unreadable too. On any outcome
  // but kLoaded, `target` is as it was before.
  Outcome Load(T& target, const std::function<Status(T&)>& open = {}) {
    T read = target;
    Outcome got = doc_.Load(ValueRef::Of(read), [&]() -> Status {
      if (Status st = Unseal(read); !st) return st;
      return open ? open(read) : Status{};
    });
    if (got == Outcome::kLoaded) target = std::move(read);
    return got;
  }
  // Writes `value`, its secrets sealed on a copy; refused while the
  // document is unreadable (Document::Save).
  Status Save(const T& value) const {
    if (Status st = doc_.MayWrite(); !st) return st;
    if (!secrets_) return doc_.Save(ConstValueRef::Of(value));
    T sealed = value;
    if (Status st = Seal(sealed); !st) return st;
    return doc_.Save(ConstValueRef::Of(sealed));
  }

  Status MayWrite() const { return doc_.MayWrite(); }
  std::optional<Error> Unreadable() const { return doc_.Unreadable(); }
  std::string Location() const { return doc_.Location(); }
  Persist& Store() const { return doc_.Store(); }

 private:
  Status Unseal(T& value) const {
    if (!secrets_) return {};
    if (!vault_) return zarvo::base::Fail("no key vault to open its secrets");
    for (std::string* field : secrets_(value)) {
      Result<std::string> clear = vault_->Unseal(*field);
      if (!clear) return zarvo::base::Fail(clear.error());
      *field = std::move(*clear);
    }
    return {};
  }
  Status Seal(T& value) const {
    if (!vault_) return zarvo::base::Fail("no key vault to seal its secrets");
    for (std::string* field : secrets_(value)) {
      Result<std::string> sealed = vault_->Seal(*field);
      if (!sealed) return zarvo::base::Fail(sealed.error());
      *field = std::move(*sealed);
    }
    return {};
  }

  Document doc_;
  const std::shared_ptr<vault::KeyVault> vault_;
  const SecretFields<T> secrets_;
};

}  // namespace quillnest::persist::document
