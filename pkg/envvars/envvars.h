// The environment variables the program reads, in one table. Each name is
// spelled here and nowhere else: every reader takes its name from the
// constants below, and "--help" prints the table, so a variable the code
// reads is one "--help" lists. (A test walks the sources for a name spelled
// elsewhere.)
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillnest::envvars {

inline constexpr std::string_view kDisplay = "DISPLAY";
inline constexpr std::string_view kWaylandDisplay = "WAYLAND_DISPLAY";
inline constexpr std::string_view kAdminPassword = "QUILLNEST_ADMIN_PASSWORD";
inline constexpr std::string_view kGatewayAddr = "QUILLNEST_GATEWAY_ADDR";
inline constexpr std::string_view kJWTSecret = "QUILLNEST_JWT_SECRET";
inline constexpr std::string_view kPeerSecret = "QUILLNEST_PEER_SECRET";
inline constexpr std::string_view kMemoryLimit = "QUILLNEST_MEMORY_LIMIT";
inline constexpr std::string_view kKeepConsole = "QUILLNEST_KEEP_CONSOLE";
inline constexpr std::string_view kDevProxy = "QUILLNEST_DEV_PROXY";
inline constexpr std::string_view kWebURL = "QUILLNEST_QUILLNEST_WEB_URL";
inline constexpr std::string_view kCloudAPIURL = "QUILLNEST_CLOUD_API_URL";
inline constexpr std::string_view kUpdateBaseURL = "QUILLNEST_UPDATE_BASE_URL";
inline constexpr std::string_view kSSHKnownHosts = "QUILLNEST_SSH_KNOWN_HOSTS";
inline constexpr std::string_view kBash = "QUILLNEST_BASH";
inline constexpr std::string_view kMcpImageObservation = "QUILLNEST_MCP_IMAGE_OBSERVATION";
inline constexpr std::string_view kGlassKey = "QUILLNEST_GLASS_KEY";
inline constexpr std::string_view kVersion = "QUILLNEST_VERSION";
inline constexpr std::string_view kOcrModelDir = "QUILLNEST_OCR_MODEL_DIR";
inline constexpr std::string_view kOcrModelURL = "QUILLNEST_OCR_MODEL_URL";
inline constexpr std::string_view kNpmDir = "QN_NPM_DIR";
inline constexpr std::string_view kUiaHelper = "QUILLNEST_UIA_HELPER";

// One variable: its name and what it does, in lines of at most 45
// characters ("\n" between them) so that "--help" keeps to 80 columns.
struct Variable {
  std::string_view name;
  std::string_view meaning;
};

inline constexpr std::array kTable{
    Variable{kDisplay, "the display the window opens on"},
    Variable{kWaylandDisplay, "the same, under Wayland"},
    Variable{kAdminPassword,
             "the administrator's password, taken at a\n"
             "start while the administrator has none"},
    Variable{kGatewayAddr,
             "the gateway's address (host:port), over\n"
             "gateway_addr"},
    Variable{kJWTSecret,
             "the key that signs access tokens (32 bytes or\n"
             "more); else the file jwt-secret in the data\n"
             "folder"},
    Variable{kPeerSecret, "the secret other runtimes present to this one"},
    Variable{kMemoryLimit, "the soft memory limit (\"2GiB\", \"512MiB\" ...)"},
    Variable{kKeepConsole, "stay on the terminal in a release build"},
    Variable{kDevProxy, "a development server for the web pages"},
    Variable{kWebURL, "the web site the program links to"},
    Variable{kCloudAPIURL,
             "the cloud account's and the content store's\n"
             "service address, over the built-in one"},
    Variable{kUpdateBaseURL,
             "where updates are looked for (the channel's\n"
             "latest.json), over the built-in address"},
    Variable{kSSHKnownHosts,
             "the known-hosts file every SSH dial checks\n"
             "the server's key against; else\n"
             "~/.ssh/known_hosts"},
    Variable{kBash, "the bash that agents' commands run in"},
    Variable{kMcpImageObservation,
             "\"0\", \"off\" or \"false\": show agents no images\n"
             "that tools return"},
    Variable{kGlassKey,
             "the key a glasses link bootstraps its session\n"
             "with"},
    Variable{kVersion,
             "the version to report, over the file\n"
             "\"version\""},
    Variable{kOcrModelDir, "a folder holding the text recognition models"},
    Variable{kOcrModelURL,
             "where those models are downloaded from, over\n"
             "ocr_model_url"},
    Variable{kNpmDir,
             "the npm folder the set-up filled (else\n"
             "~/.cache/quillnest/npm), where text\n"
             "recognition looks for onnxruntime"},
    Variable{kUiaHelper,
             "\"1\": serve accessibility requests as the\n"
             "helper (the program starts it itself)"},
};

// The table as "--help" prints it: one variable a line, two spaces in, the
// meanings aligned in one column and their further lines under it.
std::string HelpText();

}  // namespace quillnest::envvars
