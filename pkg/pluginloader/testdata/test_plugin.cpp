// A shared library that behaves as an in-process plug-in for the loader's
// tests. `PluginInvoke` answers with the request it got; `InvokeScripted`
// answers as its request text says ("need=N", "need=cap", "need=cap+1",
// "always2", "status=N", "over"); the Test* exports let a test see what the
// host passed in and make the plug-in call the host back or log. Given a
// data folder, its load callback writes three files there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using HostInvoke = std::int32_t (*)(const char* call_id, const char* req, char* out, std::int32_t out_len);

std::mutex mu;
int calls = 0;                           // guarded by mu
std::vector<std::uintptr_t> capacities;  // guarded by mu
std::string loaded_id;                   // guarded by mu
std::string loaded_config = "<none>";    // guarded by mu; "<null>" for a null pointer
HostInvoke host = nullptr;               // guarded by mu
std::string logs;                        // guarded by mu; the next drain, NUL included when asked

std::int32_t Copy(const std::string& text, std::uint8_t* out, std::uintptr_t cap, std::uintptr_t* len) {
  *len = text.size();
  if (text.size() > cap) return 2;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return 0;
}

}  // namespace

extern "C" {

std::int32_t PluginInvoke(const std::uint8_t* req, std::uintptr_t req_len, std::uint8_t* out, std::uintptr_t cap,
                          std::uintptr_t* len) {
  return Copy(std::string(reinterpret_cast<const char*>(req), req_len), out, cap, len);
}

std::int32_t InvokeScripted(const std::uint8_t* req, std::uintptr_t req_len, std::uint8_t*, std::uintptr_t cap,
                            std::uintptr_t* len) {
  const std::string script(reinterpret_cast<const char*>(req), req_len);
  {
    std::lock_guard lk(mu);
    ++calls;
    capacities.push_back(cap);
  }
  if (script == "always2") {
    *len = cap + 1;
    return 2;
  }
  if (script == "over") {
    *len = cap + 1;
    return 0;
  }
  if (script.rfind("status=", 0) == 0) return std::atoi(script.c_str() + 7);
  if (script == "need=cap") {
    *len = cap;
    return 2;
  }
  std::uintptr_t need = 0;
  if (script == "need=cap+1") {
    std::lock_guard lk(mu);
    need = capacities.front() + 1;
  } else if (script.rfind("need=", 0) == 0) {
    need = std::strtoull(script.c_str() + 5, nullptr, 10);
  }
  *len = need;
  return cap >= need ? 0 : 2;
}

std::int32_t PluginOnLoad(const char* id, const char* config) {
  std::lock_guard lk(mu);
  loaded_id = id ? id : "";
  loaded_config = config ? config : "<null>";
  if (loaded_config.find("fail-onload") != std::string::npos) return 3;
  // A data folder given: the plug-in keeps three files of its own there.
  const std::string key = "\"dataDir\":\"";
  if (std::size_t at = loaded_config.find(key); at != std::string::npos) {
    const std::size_t start = at + key.size();
    const std::string dir = loaded_config.substr(start, loaded_config.find('"', start) - start);
    // Plain system calls, and no streams or number formatting of the
    // standard library: they bind unique symbols, which keep the loader
    // from ever unmapping the library (a test checks it is released).
    for (std::size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
      ::mkdir(dir.substr(0, at).c_str(), 0755);
    }
    ::mkdir(dir.c_str(), 0755);
    for (int i = 1; i <= 3; ++i) {
      const std::string path = dir + "/note-" + static_cast<char>('0' + i) + ".txt";
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) return 4;
      const std::string body(static_cast<std::size_t>(i) * 100, 'n');
      const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
      ::close(fd);
      if (!written) return 4;
    }
  }
  return 0;
}

std::int32_t PluginSetHostBridge(std::uintptr_t callback) {
  std::lock_guard lk(mu);
  host = reinterpret_cast<HostInvoke>(callback);
  return 0;
}

std::int32_t PluginLog(std::uint8_t* buf, std::int32_t cap) {
  std::lock_guard lk(mu);
  const std::string out = logs;
  logs.clear();
  if (out.empty() || static_cast<std::int32_t>(out.size()) > cap) return 0;
  std::memcpy(buf, out.data(), out.size());
  return static_cast<std::int32_t>(out.size());
}

// Test hooks.
int TestCalls() {
  std::lock_guard lk(mu);
  return calls;
}
std::uintptr_t TestCapacity(int i) {
  std::lock_guard lk(mu);
  return i < static_cast<int>(capacities.size()) ? capacities[static_cast<std::size_t>(i)] : 0;
}
void TestReset() {
  std::lock_guard lk(mu);
  calls = 0;
  capacities.clear();
}
const char* TestLoadedConfig() {
  std::lock_guard lk(mu);
  return loaded_config.c_str();
}
const char* TestLoadedID() {
  std::lock_guard lk(mu);
  return loaded_id.c_str();
}
void TestSetLogs(const char* data, std::int32_t n) {
  std::lock_guard lk(mu);
  logs.assign(data, static_cast<std::size_t>(n));
}
// Calls the host's callback as a plug-in would; -2 when none is installed.
std::int32_t TestCallHost(const char* call_id, const char* req, char* out, std::int32_t out_len) {
  HostInvoke h;
  {
    std::lock_guard lk(mu);
    h = host;
  }
  return h ? h(call_id, req, out, out_len) : -2;
}

}  // extern "C"
