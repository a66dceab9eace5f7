// Where the tests find the real tool servers from npm (installed by
// scripts/setup.sh into the shared npm folder, or where QN_NPM_DIR points),
// and the configurations that start them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/mcp.h"

namespace quillnest::mcp::testing {

// The npm folder that holds node_modules.
std::string NpmDir();
// The entry script of an @modelcontextprotocol package ("server-everything").
std::string ServerScript(std::string_view package);
// The preload script that binds a node server's listens to 127.0.0.1.
std::string LoopbackPreload();
// The command line that runs server-everything's streamable HTTP transport
// on loopback, "{port}" standing for its port.
std::vector<std::string> EverythingHTTPArgv();
// The command that runs server-everything's streamable HTTP transport on
// the port in $PORT.
std::vector<std::string> EverythingHTTPCommand();
// The command that runs the scripted HTTP tool server (its flags in
// testdata/scripted_http.cjs) on the port in $PORT.
std::vector<std::string> ScriptedHTTPCommand(const std::vector<std::string>& args = {});
// A command line that runs `command` on "{port}".
std::vector<std::string> OnPort(const std::vector<std::string>& command);
// A command line that runs `command` on "{port}" under a keeper that
// restarts it on the same port when RestartServer is called.
std::vector<std::string> Restartable(const std::vector<std::string>& command);
// Restarts the server of a Restartable command line started in `dir` (the
// server's own folder) and waits until the new one accepts connections;
// false when that did not happen within 30 s.
bool RestartServer(const std::string& dir);
// Stops the server of a Restartable command line started in `dir` and waits
// until it is gone, the keeper holding on; RestartServer starts it again.
// False when it was not gone within 30 s.
bool PauseServer(const std::string& dir);
// A stdio configuration that runs server-everything under `name`.
domain::McpServerConfig EverythingStdio(std::string name = "everything");

}  // namespace quillnest::mcp::testing
