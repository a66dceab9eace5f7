/*
 * Builds the command lines and configurations that start npm tool servers under node, and drives a
 * running one by signals. Paths come from NpmDir or from the QN_MCP_TESTDATA folder fixed at
 * compile time. The command lines nest: Restartable puts a keeper before a command, and OnPort
 * puts the environment before that. The texts {port} and {dir} are left unreplaced here.
 * RestartServer and PauseServer find the keeper through the pid file in the folder they are given,
 * so the keeper must have written it first.
 */
#include "pkg/mcp/testing/servers.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quillnest::mcp::testing {
namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

std::string NpmDir() {
  // QN_NPM_DIR is taken whole, with nothing appended. Without it and XDG_CACHE_HOME, a HOME of
  // /home/u gives /home/u/.cache/quillnest/npm.
  if (std::string dir = Env("QN_NPM_DIR"); !dir.empty()) return dir;
  std::string cache = Env("XDG_CACHE_HOME");
  return (cache.empty() ? Env("HOME") + "/.cache" : cache) + "/quillnest/npm";
}

std::string ServerScript(std::string_view package) {
  return NpmDir() + "/node_modules/@modelcontextprotocol/" + std::string(package) + "/dist/index.js";
}

std::string LoopbackPreload() { return std::string(QN_MCP_TESTDATA) + "/loopback.cjs"; }

std::vector<std::string> EverythingHTTPArgv() {
  return {"env",           "PORT={port}", "node", "--require", LoopbackPreload(), ServerScript("server-everything"),
          "streamableHttp"};
}

std::vector<std::string> EverythingHTTPCommand() {
  return {"node", "--require", LoopbackPreload(), ServerScript("server-everything"), "streamableHttp"};
}

std::vector<std::string> ScriptedHTTPCommand(const std::vector<std::string>& args) {
  std::vector<std::string> out = {"node", "--require", LoopbackPreload(),
                                  std::string(QN_MCP_TESTDATA) + "/scripted_http.cjs"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> OnPort(const std::vector<std::string>& command) {
  // The scripted server finds the protocol's library through NODE_PATH.
  std::vector<std::string> out = {"env", "PORT={port}", "NODE_PATH=" + NpmDir() + "/node_modules"};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

std::vector<std::string> Restartable(const std::vector<std::string>& command) {
  std::vector<std::string> keeper = {"node", std::string(QN_MCP_TESTDATA) + "/restarting.cjs", "{dir}/server.pid",
                                     "--"};
  keeper.insert(keeper.end(), command.begin(), command.end());
  return OnPort(keeper);
}

namespace {

// Sends `signal` to the keeper running in `dir` and waits until the file
// it counts what it did in (the pid file's name and `suffix`) changes.
bool SignalKeeper(const std::string& dir, int signal, std::string_view suffix) {
  const std::string pid_file = dir + "/server.pid";
  const std::string counter = pid_file + std::string(suffix);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  };
  // Read before the signal goes out: read after it, a quick keeper could have changed the counter
  // already, and the wait would miss the change.
  const std::string before = read(counter);
  const std::string pid = read(pid_file);
  // A missing or empty pid file ends here, before std::stoi, which throws on a text without a
  // number.
  if (pid.empty() || ::kill(std::stoi(pid), signal) != 0) return false;
  // 3000 rounds of 10 ms make about 30 s. An empty reading is no change, since the counter may not
  // exist yet.
  for (int i = 0; i < 3000; ++i) {
    const std::string now = read(counter);
    if (!now.empty() && now != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool RestartServer(const std::string& dir) { return SignalKeeper(dir, SIGUSR1, ".restarts"); }

bool PauseServer(const std::string& dir) { return SignalKeeper(dir, SIGUSR2, ".stops"); }

domain::McpServerConfig EverythingStdio(std::string name) {
  domain::McpServerConfig c;
  c.Name = std::move(name);
  c.Transport = "stdio";
  c.Stdio =
      domain::McpStdioTransport{.Command = "node", .Args = {ServerScript("server-everything"), "stdio"}, .Env = {}};
  return c;
}

}  // namespace quillnest::mcp::testing
