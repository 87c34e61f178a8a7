#include "fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mervok::fsutil {
namespace {

using base::Error;

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error::Errno(std::string(op) + " " + path, errnum);
}

base::Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: drop trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto r = mkdirAll(path.substr(0, j - 1), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile, or the path names "." or a trailing-slash form of a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return pathError("mkdir", path, err);
  }
  return base::Ok();
}

unsigned randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

// Writes all of data to fd, retrying short writes and interruptions.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Empties the directory open as `fd` (named `path` in messages), entering subdirectories only through
// O_NOFOLLOW opens relative to their parent. Takes ownership of fd.
base::Result<void> emptyDirAt(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return pathError("open", path, err);
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return pathError("read", path, errno);
      return base::Ok();
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return pathError("stat", child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return pathError("open", child, errno);
      if (auto r = emptyDirAt(sub, child); !r) return r;
      if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return pathError("remove", child, errno);
      }
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT) {
      return pathError("remove", child, errno);
    }
  }
}

}  // namespace

base::Result<void> RemoveAll(const std::filesystem::path& path) {
  const std::string p = path.string();
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (or a link to one): remove the entry itself.
    if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT) return pathError("open", p, errno);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return pathError("remove", p, errno);
    return base::Ok();
  }
  if (auto r = emptyDirAt(fd, p); !r) return r;
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return pathError("remove", p, errno);
  return base::Ok();
}

base::Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode) { return mkdirAll(dir.string(), mode); }

base::Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto r = mkdirAll(dir.string(), 0700); !r) return r;

  const std::string prefix = (dir / ("." + path.filename().string() + ".tmp-")).string();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + std::to_string(randomNumber());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return pathError("open", tmp, errno);

  // From here on every failure removes the temporary file; the file at `path` is never touched until the
  // rename, which swaps in the complete new content in one step.
  auto fail = [&](std::string_view op, int err) -> base::Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, tmp, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!writeAll(fd, data)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::Errno("rename " + tmp + " " + path.string(), err);
  }
  return base::Ok();
}

base::Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes, Links links) {
  // O_NONBLOCK: opening a FIFO with no writer (or a device that waits for a carrier) returns at once, and
  // the check below refuses it before any read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP && links == Links::Refuse && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(path.string() + " is a symbolic link, not a regular file", ErrNotRegularFile);
    }
    return pathError("open", path.string(), err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError("stat", path.string(), errno);
  if (!S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file", ErrNotRegularFile);
  auto tooLarge = [&] {
    return Error(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes", ErrFileTooLarge);
  };
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return tooLarge();
  // The file may grow while it is read: never more than one byte past the cap is read.
  std::string out;
  out.resize(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) return tooLarge();
      out.resize(std::min(max_bytes + 1, std::max<size_t>(got * 2, 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path.string(), errno);
    }
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return tooLarge();
  out.resize(got);
  return out;
}

base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  return ReadRegularFile(path, kMaxFileBytes);
}

base::Result<void> PrivateDir(const std::filesystem::path& dir) {
  if (auto r = mkdirAll(dir.string(), 0700); !r) return r;
  // The directory is opened without following a link, and its owner is checked on what was opened, so that
  // a directory or link another user made first (in a shared /tmp) is never trusted or chmodded.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(dir.string() + ": a symbolic link, not a directory", ErrNotOwnDir);
    }
    return pathError("open", dir.string(), err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return pathError("stat", dir.string(), err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(dir.string() + ": owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                     std::to_string(::geteuid()) + ")",
                 ErrNotOwnDir);
  }
  const int rc = ::fchmod(fd, 0700);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::Errno("chmod " + dir.string(), err);
  return base::Ok();
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string out;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out += e;
  }
  return out.empty() ? out : CleanPath(out);
}

}  // namespace mervok::fsutil
