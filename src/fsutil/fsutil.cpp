#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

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

base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path.string(), errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return pathError("read", path.string(), err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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
