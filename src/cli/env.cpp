// The process's command environment and the browser opener.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include <csignal>
#include <fstream>
#include <sstream>
#include <iostream>
#include <thread>

#include "cli/cli.h"
#include "tlsutil/tlsutil.h"

extern char** environ;

namespace mervok::cli {

base::Result<Env> DefaultEnv() {
  auto paths = config::ResolvePaths();
  if (!paths) return paths.error();
  httpclient::Options http;
  http.Timeout = std::chrono::seconds(60);  // per request, redirects and body included
  // No roots of our own: OpenSSL's default paths are the system's, or the file SSL_CERT_FILE names (as
  // OpenSSL's own tools and Go read them), loaded only when a request first needs them.
  return Env{
      .Stdin = std::cin,
      .Stdout = std::cout,
      .Stderr = std::cerr,
      .Paths = *paths,
      .HTTP = httpclient::Client(std::move(http)),
      .OpenBrowser = openBrowser,
      .Getenv = config::ProcessGetenv,
      .BeforeDaemon = limitDaemonArenas,
      .DaemonSettled = releaseStartupPages,
  };
}

void limitDaemonArenas() { ::mallopt(M_ARENA_MAX, 2); }

void releaseStartupPages() {
  // The program's own file mappings, as /proc/self/maps lists them ("START-END PERMS OFFSET DEV INODE PATH").
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  const std::string_view self(exe, static_cast<size_t>(n));
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path == std::string::npos || std::string_view(line).substr(path) != self) continue;
    // Only what is mapped from the file and never written: text and read-only data.
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || line.compare(space + 1, 2, "r-") != 0 ||
        line[space + 3] == 'w') {
      continue;
    }
    const uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    // Code (r-x) is never written: its pages are unmapped from this process only, stay in the page cache and
    // come back at their next touch. Read-only data may hold relocated pointers (RELRO), which must not be
    // dropped: those pages are offered back, which the system declines for pages another process maps too.
    // Older kernels refuse either, which is harmless.
    const bool code = line[space + 3] == 'x';
    (void)::madvise(reinterpret_cast<void*>(start), end - start, code ? MADV_DONTNEED : MADV_PAGEOUT);
  }
}

void childSignalDefaults(posix_spawnattr_t* attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored by this process from the start
  posix_spawnattr_setsigdefault(attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

base::Result<void> openBrowser(const std::string& url) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  childSignalDefaults(&attr);

  const std::string prog = "xdg-open";
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, prog.c_str(), &files, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err == ENOENT) return base::Error("exec: \"xdg-open\": executable file not found in $PATH");
  if (err != 0) return base::Error::Errno("fork/exec xdg-open", err);
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

}  // namespace mervok::cli
