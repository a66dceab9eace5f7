/*
 * Turns each log call into either one hook call or one line on standard error. The four level
 * methods funnel into Log, which asks the level check, shortens the caller's path, pairs up the
 * arguments and, only without a hook, renders the values as text; a hook thus receives typed
 * values. Module roots found while shortening paths sit in one process-wide cache under a
 * reader-writer lock, while each logger has its own mutex for the write. Rendering follows the
 * schema's type descriptions recursively, so nested values share one output buffer.
 */
#include "wendrel/internal/cell/logger.h"

#include <cstdio>
#include <filesystem>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/time.h"

namespace wendrel::internal::cell {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;

DefaultLogger::DefaultLogger(std::string prefix, actor::LogHook hook, actor::LogLevelCheck enabled)
    : prefix_(std::move(prefix)), hook_(std::move(hook)), enabled_(std::move(enabled)) {}

bool DefaultLogger::Enabled(std::string_view level) const { return !enabled_ || enabled_(level); }

void DefaultLogger::Debug(std::string_view message, const actor::LogArgs& keys_and_values, std::source_location at) {
  Log(actor::kLevelDebug, message, keys_and_values, at);
}

void DefaultLogger::Error(std::string_view message, const actor::LogArgs& keys_and_values, std::source_location at) {
  Log(actor::kLevelError, message, keys_and_values, at);
}

void DefaultLogger::Info(std::string_view message, const actor::LogArgs& keys_and_values, std::source_location at) {
  Log(actor::kLevelInfo, message, keys_and_values, at);
}

void DefaultLogger::Warn(std::string_view message, const actor::LogArgs& keys_and_values, std::source_location at) {
  Log(actor::kLevelWarn, message, keys_and_values, at);
}

void DefaultLogger::Log(std::string_view level, std::string_view message, const actor::LogArgs& keys_and_values,
                        const std::source_location& at) {
  // Comes first because the steps below cost: the path may need a file system search, and the
  // fields are filled one by one.
  if (!Enabled(level)) return;
  std::string caller;
  // A position without a file name leaves the caller empty instead of showing a bare ":0".
  if (at.file_name() != nullptr && at.file_name()[0] != '\0') {
    caller = fmt::format("{}:{}", ShortFile(at.file_name()), at.line());
  }
  actor::LogFields fields = ParseArgs(keys_and_values);
  if (hook_) {
    hook_(level, message, caller, fields);
    return;
  }
  std::string line = fmt::format("{} {} ", level, caller);
  if (!prefix_.empty()) fmt::format_to(std::back_inserter(line), "[{}] ", prefix_);
  line.append(message);
  for (const auto& [key, value] : fields) {
    fmt::format_to(std::back_inserter(line), " {}={}", key, PlainText(value));
  }
  line.push_back('\n');
  // The line is complete, newline included, before the lock is taken, so the lock covers a single
  // write. It is this logger's own lock and does not order lines of different loggers.
  std::lock_guard<std::mutex> lk(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

actor::LoggerPtr NewDefaultLogger(actor::LogHook hook, actor::LogLevelCheck enabled) {
  return std::make_shared<DefaultLogger>(std::string(), std::move(hook), std::move(enabled));
}

actor::LoggerPtr NewPrefixedLogger(std::string prefix, actor::LogHook hook) {
  return std::make_shared<DefaultLogger>(std::move(prefix), std::move(hook));
}

actor::LogFields ParseArgs(const actor::LogArgs& keys_and_values) {
  actor::LogFields fields;
  const std::size_t n = keys_and_values.size();
  for (std::size_t i = 0; i < n; i += 2) {
    const zs::Any& key = keys_and_values[i];
    // With an odd count the last index has no partner: for three arguments i reaches 2, 2 + 1 ==
    // 3, and the value is stored as "arg2" instead of reading past the end.
    if (i + 1 == n) {
      fields[fmt::format("arg{}", i)] = key;
      break;
    }
    // Null when the key holds no text. Its own value is then dropped and the index names the
    // field, so the second pair becomes "arg2", not "arg1".
    const std::string* text = key.Get<std::string>();
    fields[text != nullptr ? *text : fmt::format("arg{}", i)] = keys_and_values[i + 1];
  }
  return fields;
}

// ---------------------------------------------------------------------------
// Caller file names

namespace {

// Entries are added but never refreshed, so a manifest created after a directory's first lookup
// goes unnoticed for the rest of the process.
struct RootCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> roots;  // directory -> module root ("" for none)
};

// Because the cache outlives static destruction, lines logged from destructors at exit can still
// use it. The function-local static makes the first call thread-safe.
RootCache& Roots() {
  static RootCache* cache = new RootCache();  // shared by every logger, never destroyed
  return *cache;
}

std::string CachedModuleRoot(const std::string& dir) {
  RootCache& cache = Roots();
  {
    std::shared_lock<std::shared_mutex> lk(cache.mu);
    auto it = cache.roots.find(dir);
    // The string is copied while the shared lock is still held, so no reference into the map
    // escapes. An empty root is a hit too, which spares directories without a root a new search.
    if (it != cache.roots.end()) return it->second;
  }
  // Searched without the lock: two loggers that miss at once store the same
  // answer.
  std::string root = FindModuleRoot(dir);
  std::unique_lock<std::shared_mutex> lk(cache.mu);
  // If another thread stored this directory meanwhile, emplace leaves that entry alone.
  cache.roots.emplace(dir, root);
  return root;
}

std::string ForwardSlashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace

std::string FindModuleRoot(std::string_view dir) {
  fs::path at(dir);
  for (;;) {
    // With an error code, a directory that cannot be read counts as one without a manifest instead
    // of throwing out of a log call.
    std::error_code ec;
    if (fs::is_regular_file(at / kModuleManifest, ec)) return at.string();
    fs::path parent = at.parent_path();
    // Two ends are possible: the parent of "/" is "/" itself, and the parent of a relative "a" is
    // empty. From "/a/b" the search tries "/a/b", "/a" and "/", then gives up.
    if (parent == at || parent.empty()) return std::string();
    at = std::move(parent);
  }
}

std::string ShortFile(std::string_view path) {
  const fs::path file(path);
  // A relative name is one the compiler cache handed the compiler relative to
  // the build folder inside the source tree ("../../wendrel/x.cpp"); without
  // its leading "../" steps it is relative to the tree's root.
  if (file.is_relative()) {
    fs::path rel;
    // Normalizing works on the text alone and folds inner steps, "a/../b" becoming "b", so any
    // ".." left stands at the front. The skip ends with the first real name.
    for (const fs::path& part : file.lexically_normal()) {
      if (rel.empty() && (part == ".." || part == ".")) continue;
      rel /= part;
    }
    return ForwardSlashes(rel.string());
  }
  const fs::path dir = file.parent_path();
  const std::string root = CachedModuleRoot(dir.string());
  if (!root.empty()) {
    // Also purely textual: "/t/pkg/a.cpp" under root "/t" gives "pkg/a.cpp". An empty result means
    // no relative form exists, and the short form below is used.
    fs::path rel = file.lexically_relative(root);
    if (!rel.empty()) return ForwardSlashes(rel.string());
  }
  const std::string name = file.filename().string();
  const std::string dir_name = dir.filename().string();
  // For "/c.cpp" the directory is "/", whose last component is empty, so the name stands alone
  // rather than as "/c.cpp".
  if (dir_name.empty() || dir_name == "." || dir_name == "/" || dir_name == dir.root_name().string()) {
    return name;
  }
  return dir_name + "/" + name;
}

// ---------------------------------------------------------------------------
// Plain text of values

namespace {

void AppendPlain(std::string& out, const zs::NativeType* t, const void* v);

template <class T>
void AppendNumber(std::string& out, const void* v) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
}

template <class T>
void AppendComplex(std::string& out, const void* v) {
  // The + flag always writes the imaginary part's sign, which doubles as the separator: 1.5 and
  // -2.5 give "(1.5-2.5i)", 1.5 and 2.5 give "(1.5+2.5i)".
  const auto& c = *static_cast<const std::complex<T>*>(v);
  fmt::format_to(std::back_inserter(out), "({}{:+}i)", c.real(), c.imag());
}

// `t` decides how the memory at `v` is read. The casts check nothing, so a caller must pass a type
// and an address that belong together.
void AppendPlain(std::string& out, const zs::NativeType* t, const void* v) {
  if (t == nullptr || v == nullptr) {
    out += "<nil>";
    return;
  }
  using zs::Kind;
  switch (t->kind) {
    case Kind::kBool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case Kind::kInt: AppendNumber<zs::Int>(out, v); return;
    // The 8-bit kinds go through std::to_string, which widens them to int, so 65 is printed as
    // "65" and never as a letter.
    case Kind::kInt8: out += std::to_string(*static_cast<const std::int8_t*>(v)); return;
    case Kind::kInt16: AppendNumber<std::int16_t>(out, v); return;
    case Kind::kInt32: AppendNumber<std::int32_t>(out, v); return;
    case Kind::kInt64: AppendNumber<std::int64_t>(out, v); return;
    case Kind::kUint: AppendNumber<zs::Uint>(out, v); return;
    case Kind::kUint8: out += std::to_string(*static_cast<const std::uint8_t*>(v)); return;
    case Kind::kUint16: AppendNumber<std::uint16_t>(out, v); return;
    case Kind::kUint32: AppendNumber<std::uint32_t>(out, v); return;
    case Kind::kUint64: AppendNumber<std::uint64_t>(out, v); return;
    case Kind::kFloat32: AppendNumber<float>(out, v); return;
    case Kind::kFloat64: AppendNumber<double>(out, v); return;
    case Kind::kComplex64: AppendComplex<float>(out, v); return;
    case Kind::kComplex128: AppendComplex<double>(out, v); return;
    case Kind::kString: out += *static_cast<const std::string*>(v); return;
    case Kind::kRawJSON: out += static_cast<const zs::RawJSON*>(v)->text(); return;
    case Kind::kTime: out += static_cast<const zarvo::base::Time*>(v)->FormatRFC3339Nano(); return;
    case Kind::kAny: {
      const auto& any = *static_cast<const zs::Any*>(v);
      AppendPlain(out, any.Type(), any.Data());
      return;
    }
    case Kind::kBytes: {
      const auto& bytes = *static_cast<const zs::Bytes*>(v);
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(bytes.data()[i]);
      }
      out += ']';
      return;
    }
    case Kind::kList:
    case Kind::kArray: {
      out += '[';
      const std::size_t n = t->ListSize(v);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        // Elements are neither quoted nor escaped: a list holding "a b" and one holding "a" and
        // "b" both give "[a b]". The form is for reading, not for parsing back.
        AppendPlain(out, t->elem, t->ListAt(v, i));
      }
      out += ']';
      return;
    }
    case Kind::kMap:
    case Kind::kOrderedMap: {
      out += "map[";
      bool first = true;
      t->ForEachEntry(v, [&](const void* key, const void* value) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, t->key, key);
        out += ':';
        AppendPlain(out, t->elem, value);
      });
      out += ']';
      return;
    }
    // A null pointer is passed on as a null address, which the check at the top prints as "<nil>";
    // otherwise the target is printed with no sign of the pointer.
    case Kind::kPointer: AppendPlain(out, t->elem, t->ref.is_null(v) ? nullptr : t->ref.get(v)); return;
    case Kind::kRecord: {
      out += '{';
      bool first = true;
      // Only the values are written, in the order Fields() gives them, so reordering a record's
      // fields changes its log text.
      for (const zs::NativeField& field : t->Fields()) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, field.type, field.In(v));
      }
      out += '}';
      return;
    }
    case Kind::kFunc: out += "<func>"; return;
    // These leave the switch for the shared ending below. Without a default label, compilers that
    // check switches over enums can report a newly added kind.
    case Kind::kError:
    case Kind::kInvalid: break;
  }
  out += "<invalid>";
}

}  // namespace

std::string PlainText(const zs::Any& value) {
  std::string out;
  AppendPlain(out, value.Type(), value.Data());
  return out;
}

}  // namespace wendrel::internal::cell
