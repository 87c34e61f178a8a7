// The control socket's listener.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon/daemon.h"
#include "fsutil/fsutil.h"

namespace mervok::daemon {

using base::Error;

Listener::~Listener() {
  Close();
  ::close(fd_);
}

base::Result<int> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return Error("accept: use of closed network connection");
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // After Close, the shutdown ends a blocked accept with EINVAL.
    if (closed_.load()) return Error("accept: use of closed network connection");
    return Error::Errno("accept", errno);
  }
}

void Listener::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    // shutdown wakes a thread blocked in accept; the descriptor itself is closed only by the destructor, so
    // that no other file can take its number while that thread still uses it.
    ::shutdown(fd_, SHUT_RDWR);
    struct stat st = {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  });
}

base::Result<int> listenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Error::Errno(what + ": bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Errno(what + ": socket", errno);
  auto fail = [&](Error e, bool bound) -> base::Result<int> {
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    return e;
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::Errno(what + ": bind", errno), false);
  }
  // The mode is set before listen, so that no client can connect while the file still has the umask's mode.
  // A link put in the socket's place meanwhile is not followed: the chmod then fails instead.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::Errno("chmod " + path, errno), true);
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail(Error::Errno(what + ": listen", errno), true);
  return fd;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  if (auto r = fsutil::PrivateDir(std::filesystem::path(path).parent_path()); !r) return r.error();
  if (auto probe = ipc::Dial(path, kProbeLimit)) {
    probe->Close();
    return Error(std::string(ErrAlreadyListening.Text) + " on " + path, ErrAlreadyListening);
  }
  // A socket left behind by a daemon that died (nobody answered on it) is removed, as is a file or a link in
  // its place; a directory is left alone and named, since bind would only say that the address is in use.
  struct stat old = {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
    return Error("listen unix " + path + ": is a directory, not a socket");
  }
  ::unlink(path.c_str());
  auto fd = listenUnix(path);
  if (!fd) return fd.error();
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::close(*fd);
    ::unlink(path.c_str());
    return Error::Errno("lstat " + path, err);
  }
  return std::unique_ptr<Listener>(new Listener(*fd, path, st.st_dev, st.st_ino));
}

}  // namespace mervok::daemon
