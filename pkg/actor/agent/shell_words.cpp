// Command-line splitting, the shell safety check and the flag parser.
#include "pkg/actor/agent/shell_words.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::agent {

namespace zb = zarvo::base;

namespace {

// Programs that reach the network, raise privileges or write raw disks.
constexpr std::array<std::string_view, 13> kDeniedCommands = {
    "wget", "nc", "netcat", "ssh", "scp", "sftp", "telnet", "sudo", "su", "doas", "mkfs", "dd", "fdisk"};

bool IsShellSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> SplitFlagNames(std::string_view names) {
  std::vector<std::string_view> out;
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    out.push_back(names.substr(0, comma));
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

// The flag whose names include `name`, or null.
const FlagSpec* FindFlag(const std::vector<FlagSpec>& specs, std::string_view name) {
  for (const FlagSpec& spec : specs) {
    for (std::string_view n : SplitFlagNames(spec.names)) {
      if (n == name) return &spec;
    }
  }
  return nullptr;
}

std::string CanonicalName(const FlagSpec& spec) { return std::string(SplitFlagNames(spec.names).front()); }

// Go's strconv wording, so the model reads the familiar reason.
zb::Status CheckInt32(std::string_view value) {
  std::int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return zb::Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", zb::Quote(value)));
  }
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
    return zb::Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", zb::Quote(value)));
  }
  return {};
}

zb::Status SetFlagValue(ParsedCommand& out, const FlagSpec& spec, std::string_view shown, std::string value) {
  if (spec.kind == FlagKind::kInt32) {
    if (auto ok = CheckInt32(value); !ok) return zb::Fail(fmt::format("flag {}: {}", shown, ok.error().Text()));
  }
  out.flags[CanonicalName(spec)] = std::move(value);
  return {};
}

}  // namespace

zb::Result<std::vector<std::string>> SplitArgs(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool has_word = false;
  enum { kPlain, kSingle, kDouble } mode = kPlain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (mode) {
      case kPlain:
        if (IsShellSpace(c)) {
          if (has_word && !current.empty()) words.push_back(current);
          current.clear();
          has_word = false;
        } else if (c == '\'') {
          mode = kSingle;
        } else if (c == '"') {
          mode = kDouble;
        } else {
          current.push_back(c);
          has_word = true;
        }
        break;
      case kSingle:
        if (c == '\'') {
          mode = kPlain;
        } else {
          current.push_back(c);
          has_word = true;
        }
        break;
      case kDouble:
        if (c == '"') {
          mode = kPlain;
        } else if (c == '\\' && i + 1 < line.size() &&
                   std::string_view("\n\"$\\`").find(line[i + 1]) != std::string_view::npos) {
          current.push_back(line[++i]);
          has_word = true;
        } else {
          current.push_back(c);
          has_word = true;
        }
        break;
    }
  }
  if (mode != kPlain) return zb::Fail(std::string(kErrUnbalancedQuotes));
  if (has_word && !current.empty()) words.push_back(current);
  return words;
}

std::string_view LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

zb::Status CheckBashSafety(std::string_view command, const std::vector<std::string>& args) {
  const std::string_view name = LastPathElement(command);
  for (std::string_view denied : kDeniedCommands) {
    if (name == denied) return zb::Fail(fmt::format("shell: command {} is not allowed", zb::Quote(name)));
  }
  if (name != "rm") return {};
  bool recursive = false;
  for (const std::string& a : args) recursive = recursive || a == "-rf" || a == "-fr" || a == "--recursive";
  if (!recursive) return {};
  for (const std::string& a : args) {
    if (a == "/" || a == "/*" || (a.starts_with('/') && a.size() < 3)) return zb::Fail(std::string(kErrDangerousRm));
  }
  return {};
}

std::string ParsedCommand::Value(std::string_view flag) const {
  auto it = flags.find(std::string(flag));
  return it == flags.end() ? std::string() : it->second;
}

std::int32_t ParsedCommand::Int32(std::string_view flag) const {
  const std::string v = Value(flag);
  std::int32_t out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

zb::Result<ParsedCommand> ParseCommand(std::string_view line, const std::vector<FlagSpec>& specs) {
  auto words = SplitArgs(line);
  if (!words) return zb::Fail(words.error());
  ParsedCommand out;
  bool flags_ended = false;
  for (std::size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (flags_ended || w.size() < 2 || w.front() != '-') {
      out.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      flags_ended = true;
      continue;
    }
    if (w.starts_with("--")) {
      std::string_view body = std::string_view(w).substr(2);
      std::optional<std::string> inline_value;
      if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      const FlagSpec* spec = FindFlag(specs, body);
      if (spec == nullptr || body.size() < 2) continue;
      const std::string shown = fmt::format("--{}", body);
      if (spec->kind == FlagKind::kBool) {
        out.flags[CanonicalName(*spec)] = "true";
        continue;
      }
      if (!inline_value) {
        if (i + 1 >= words->size()) return zb::Fail(fmt::format("flag {} requires a value", shown));
        inline_value = (*words)[++i];
      }
      if (auto ok = SetFlagValue(out, *spec, shown, std::move(*inline_value)); !ok) return zb::Fail(ok.error());
      continue;
    }
    // A cluster of one-letter flags; a valued one takes the rest.
    for (std::size_t j = 1; j < w.size(); ++j) {
      const std::string letter(1, w[j]);
      const FlagSpec* spec = FindFlag(specs, letter);
      if (spec == nullptr) continue;
      if (spec->kind == FlagKind::kBool) {
        out.flags[CanonicalName(*spec)] = "true";
        continue;
      }
      const std::string shown = "-" + letter;
      std::string value = w.substr(j + 1);
      if (!value.empty() && value.front() == '=') value.erase(0, 1);
      if (value.empty()) {
        if (i + 1 >= words->size()) return zb::Fail(fmt::format("flag {} requires a value", shown));
        value = (*words)[++i];
      }
      if (auto ok = SetFlagValue(out, *spec, shown, std::move(value)); !ok) return zb::Fail(ok.error());
      break;
    }
  }
  return out;
}

}  // namespace quillnest::agent
