// Reading a terminal's output as text: control sequences taken out, the
// echo of a typed command, the end marker of a command run in a shell, and
// prompts that ask for a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillnest::sshmanager::session {

// The marker a command run in a shell prints after it, with its exit status
// and two underscores: "__SR_EOF__0__".
inline constexpr std::string_view kEndMarker = "__SR_EOF__";

// `text` without control sequences (ESC "[" digits and semicolons and a
// letter) and operating-system commands (ESC "]" up to a BEL, or to the end
// when no BEL closes it).
std::string StripTerminalEscapes(std::string_view text);

struct MarkerMatch {
  std::size_t begin = 0;  // where the marker starts
  int exit_code = 0;
};
// The first end marker in `text`: the marker, an optional minus sign, one
// or more digits, "__".
std::optional<MarkerMatch> FindEndMarker(std::string_view text);

// `output` without its first line when that line, trimmed, is `command`
// trimmed; unchanged otherwise.
std::string StripEchoPrefix(std::string_view output, std::string_view command);

// Whether the terminal's latest output ends by asking for a password or a
// passphrase ("Password:", "Enter passphrase for key:", "密码：", letter
// case ignored), so that what is typed next is a secret.
bool EndsWithSecretPrompt(std::string_view output);

}  // namespace quillnest::sshmanager::session
