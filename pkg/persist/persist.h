// The named-document store every service keeps its state in.
//
// A store (`Persist`) saves, loads and deletes documents by name; a backend
// may also offer the companion interfaces below (listing, appends, batch
// saves, prefix scans, its folder, closing). A caller asks for one with
// `As<Lister>(store)`, which answers nullptr when the store lacks it, so a
// missing interface is never confused with a failing operation.
//
// Stores are opened by backend name through the registry (`New`): the file
// backend "fs" (the default, also for an empty name) and the embedded
// key-value backend `kLevelDBBackend` are registered before the first
// lookup. Document values are described native values, stored as compact
// JSON with Go's rules (see encoding.h), so a document written by one
// backend reads unchanged through another.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/errors.h"
#include "zarvo/base/error.h"
#include "zarvo/transport/codec.h"

namespace quillnest::persist {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::transport::ConstValueRef;
using zarvo::transport::ValueRef;

// The registry name of the embedded key-value backend; the settings select it
// by the same word and it stands in that backend's messages.
inline constexpr std::string_view kLevelDBBackend = "leveldb";
inline constexpr std::string_view kFSBackend = "fs";

// The store interface. Every operation may be called from any thread.
class Persist {
 public:
  virtual ~Persist();

  virtual Status Delete(std::string_view name) = 0;
  // Fills *target in place (fields the document lacks keep their values);
  // a missing document gives ErrStateNotExist itself.
  virtual Status Load(std::string_view name, ValueRef target) = 0;
  virtual Status Save(std::string_view name, ConstValueRef value) = 0;

  template <zarvo::schema::Describable T>
  Status Load(std::string_view name, T& target) {
    return Load(name, ValueRef::Of(target));
  }
  template <zarvo::schema::Describable T>
  Status Save(std::string_view name, const T& value) {
    return Save(name, ConstValueRef::Of(value));
  }
};

// One result of a prefix scan: the document name and its stored bytes.
struct KV {
  std::string Name;
  std::string Value;
  friend bool operator==(const KV&, const KV&) = default;
};

// One document of a batch save; the value must outlive the call.
struct Doc {
  std::string Name;
  ConstValueRef Value;

  template <zarvo::schema::Describable T>
  static Doc Of(std::string name, const T& value) {
    return Doc{std::move(name), ConstValueRef::Of(value)};
  }
};

// Companion interfaces -------------------------------------------------------

// Adds one record to the append-only stream kept under the name.
class Appender {
 public:
  virtual ~Appender();
  virtual Status Append(std::string_view name, std::string_view data) = 0;
};

// Saves a document handed over as its encoding: for an owner that keeps the
// encoded parts of a large document from one save to the next, so that the
// store neither checks nor copies the whole text again. The result is
// exactly what Save of the same document does.
class EncodedSaver {
 public:
  virtual ~EncodedSaver();
  // REQUIRES: `bytes` is the document as Encode (encoding.h) writes it.
  virtual Status SaveEncoded(std::string_view name, std::string_view bytes) = 0;
};

// The folder of a file-based store.
class BasePather {
 public:
  virtual ~BasePather();
  virtual std::string BasePath() const = 0;
};

// Full names of the documents below a prefix. A prefix obeys the name rules
// (an empty one lists the whole store), so it never reaches outside the store.
class Lister {
 public:
  virtual ~Lister();
  virtual Result<std::vector<std::string>> List(std::string_view prefix) = 0;
};

// Documents whose names begin with a prefix, with their stored bytes.
class PrefixScanner {
 public:
  virtual ~PrefixScanner();
  // Ascending name order.
  virtual Result<std::vector<KV>> ScanPrefix(std::string_view prefix) = 0;
  // Descending name order; at most `limit` entries when limit > 0.
  virtual Result<std::vector<KV>> ScanPrefixReverse(std::string_view prefix, int limit) = 0;
};

// Saves several documents in one operation.
class Saver {
 public:
  virtual ~Saver();
  virtual Status SaveAll(const std::vector<Doc>& docs) = 0;
};

// Gives back a handle or connection the store holds.
class Closer {
 public:
  virtual ~Closer();
  virtual Status Close() = 0;
};

// An object that loads and saves its own state.
class Persistent {
 public:
  virtual ~Persistent();
  virtual Status Load() = 0;
  virtual Status Save() = 0;
};

// The companion interface I of a store, or nullptr when it lacks it.
template <class I>
I* As(Persist& store) {
  return dynamic_cast<I*>(&store);
}
template <class I>
I* As(const std::shared_ptr<Persist>& store) {
  return store ? dynamic_cast<I*>(store.get()) : nullptr;
}

// Opening stores -------------------------------------------------------------

using BackendType = std::string;

// How to open one store; built in memory by the store's owner.
struct PersistConfig {
  BackendType Backend{};        // registry name; empty means "fs"
  std::string DataDir{};        // root folder of the file-based backends
  std::string Prefix{};         // the store's name within the backend
  std::string Endpoint{};       // "host:port" or a URL of a network backend
  std::string Database{};       // database, namespace or bucket
  std::string CredentialRef{};  // saved connection profile id; empty for none
  std::string TunnelRef{};      // saved SSH host id; empty for a direct connection
};

using BackendFactory = std::function<Result<std::shared_ptr<Persist>>(const PersistConfig&)>;

// Opens a store with the factory registered under config.Backend ("fs" when
// empty). The factory gets the configuration unchanged; its result is
// returned unchanged.
Result<std::shared_ptr<Persist>> New(const PersistConfig& config);

// The fatal fault New's failure raises in MustNew: a panic, caught by the
// guard at the boundary of the handler or task that opened the store.
class OpenFault : public std::runtime_error {
 public:
  explicit OpenFault(const Error& err) : std::runtime_error(err.Text()), error_(err) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// New, where a failure is raised as OpenFault instead of returned.
std::shared_ptr<Persist> MustNew(const PersistConfig& config);

// Adds a factory. An empty name, an empty factory or a name registered before
// is a programming error: it throws std::logic_error with the fixed text.
void RegisterBackend(std::string_view name, BackendFactory factory);
bool IsBackendRegistered(std::string_view name);
// Every registered name, in byte order.
std::vector<std::string> SupportedBackends();
// SupportedBackends joined by ", ".
std::string JoinSupported();

// Helpers over any store -----------------------------------------------------

// Load, where a missing document is success and leaves *target untouched.
Status LoadOrZero(Persist& store, std::string_view name, ValueRef target);
template <zarvo::schema::Describable T>
Status LoadOrZero(Persist& store, std::string_view name, T& target) {
  return LoadOrZero(store, name, ValueRef::Of(target));
}

// Saves every document: in one operation when the store is a Saver, else one
// by one in order, stopping at the first failure (earlier ones stay saved).
Status SaveAll(Persist& store, const std::vector<Doc>& docs);

}  // namespace quillnest::persist
