// Detached program start: fork twice so that the program is re-parented
// to init, and report an exec failure back through a close-on-exec pipe.
#include "pkg/desktop/update/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/secret_env.h"

namespace quillnest::desktop::update {

namespace zb = zarvo::base;

zb::Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                         const std::string& working_dir) {
  // Everything the children use is prepared before the fork: after it,
  // only async-signal-safe calls are made.
  std::vector<std::string> env = util::ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("start {}: {}", program, std::strerror(errno)));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    return zb::Fail(zb::Errorf("start {}: {}", program, std::strerror(err)));
  }
  if (child == 0) {
    close(fds[0]);
    // The program starts with an empty signal mask, not with the signals
    // this thread holds back (SIGPIPE, on a thread that wrote to a pipe).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int err = 0;
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) {
      err = errno;
    } else {
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execvpe(argv[0], argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = write(fds[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  int err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return zb::Fail(zb::Errorf("start {}: {}", program, std::strerror(err)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return zb::Fail(zb::Errorf("start {}: fork failed", program));
  return {};
}

}  // namespace quillnest::desktop::update
