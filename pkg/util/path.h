// Path normalising and containment tests shared by the file and shell
// tools, the agents, the language-server service and the workspace.
//
// Paths are compared in forward-slash form, cleaned by the Windows lexical
// rules ("\" and "/" both separate; a drive or share prefix is kept), so the
// same text gives the same answer on every platform. The containment tests
// go further than the text: an absolute path is first resolved through the
// links that exist on disk (the longest existing prefix; the rest stays
// lexical), so a link inside a root that points outside it is outside, and
// letter case is ignored only where the file system holding the root
// ignores it.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::util {

// The path cleaned by the Windows lexical rules, then with every "\" as
// "/": C:\Work\a\..\b\ becomes C:/Work/b. An empty path stays empty.
std::string NormalizePath(std::string_view path);

// The path cleaned by the POSIX lexical rules (those of Go's path package),
// where only "/" separates: repeated "/" collapse, "." drops, ".." removes
// the element before it (never above a leading "/"), a trailing "/" drops;
// "" becomes ".". For paths of a POSIX machine, or names inside an archive,
// in which "\" is an ordinary character.
std::string CleanSlashPath(std::string_view path);

// A path an agent or a user writes for a file call, read once for the
// step that decides whether the call may reach it and for the service
// that acts on it, so that both mean the same file: "~" and "~/..." stand
// for the home folder `home`, as a user writing them means; any other
// path is taken as written ("~bob" and "a/~" are names like others). Then
// cleaned as CleanSlashPath cleans. A relative result stays relative: its
// reader joins it to the root it starts from. Without a home folder known
// (`home` empty or not absolute) "~" stays a name, for both alike.
std::string ExpandUserPath(std::string_view path, std::string_view home);

// The home folder of this process ($HOME), empty when it is unset or not
// an absolute path.
std::string HomeFolder();

// True when `path` lies strictly inside `base` (a path equal to the base is
// not inside); letter case counts. An empty base, like "/", holds every
// absolute path but "/" itself.
bool IsSubPath(std::string_view path, std::string_view base);

// True when `path` is `root` or lies inside it, ignoring letter case where
// the root's file system does. False when either is empty.
bool PathWithin(std::string_view path, std::string_view root);

}  // namespace quillnest::util
