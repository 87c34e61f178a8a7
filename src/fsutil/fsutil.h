// fsutil: atomic file writes and private directories.
//
// Every file the program writes goes through WriteFile, so a reader sees the old content or the new, never a
// mix. No state and no locks: call from any thread. Of two writers of one path, the last rename wins.
//
// Failures carry the errno of the failing system call (test with Error::Is(std::errc::...)) and read
// "OP PATH: REASON", as "mkdir /x/y: Not a directory" or "rename /x/.a.tmp-1 /x/a: Is a directory".
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervok::fsutil {

// Replaces `path` by `data` in one rename. Missing parent directories are made with mode 0700 (before the
// umask); existing ones are left as they are. The data goes to a new temporary file ".BASE.tmp-DIGITS" in the
// same directory, created 0600, which gets `mode` (exactly, not masked) before any byte is written, and is
// flushed to stable storage and closed before the rename. On failure the temporary file is removed and `path`
// is untouched. The directory itself is not flushed after the rename.
base::Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The refusal of PrivateDir for a directory that is not this user's own.
inline constexpr base::ErrorKind ErrNotOwnDir{"not a directory of this user"};

// Makes `dir` and missing parents with mode 0700 (before the umask; a failure is returned unchanged), then
// forces `dir` itself to 0700 whatever it was ("chmod DIR: REASON" when that fails). Parents keep their modes.
// `dir` itself must be a directory of this process's effective user, not a symbolic link: otherwise it is left
// untouched and the failure, of kind ErrNotOwnDir, reads "DIR: a symbolic link, not a directory" or
// "DIR: owned by uid N, not by this user (uid M)".
base::Result<void> PrivateDir(const std::filesystem::path& dir);

// The refusals of ReadRegularFile: something other than a regular file (a directory, a FIFO, a device, or a
// symbolic link where links are not followed), and a file above the size cap.
inline constexpr base::ErrorKind ErrNotRegularFile{"not a regular file"};
inline constexpr base::ErrorKind ErrFileTooLarge{"file too large"};

// Whether ReadRegularFile follows a symbolic link in the last element of the path.
enum class Links { Follow, Refuse };

// The size cap of ReadFile, which every local file the program keeps fits far below.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// The whole content of the regular file at `path`, at most `max_bytes` of it. The file is opened without
// blocking (a FIFO or a device never holds the caller up) and checked on what was opened, so only a regular
// file is read, and never more than max_bytes + 1 bytes of it. With Links::Refuse a symbolic link is not
// followed. Failures: "open PATH: REASON" (a missing file: Is(std::errc::no_such_file_or_directory)),
// "PATH is not a regular file" and "PATH is a symbolic link, not a regular file" (kind ErrNotRegularFile),
// "PATH is larger than N bytes" (kind ErrFileTooLarge), "read PATH: REASON".
base::Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes,
                                          Links links = Links::Follow);

// ReadRegularFile(path, kMaxFileBytes), links followed.
base::Result<std::string> ReadFile(const std::filesystem::path& path);

// Removes `path` and, when it is a directory, everything below it, without ever following a symbolic link: a
// link (at `path` or inside) is removed itself, and what it points to is left alone; every directory is opened
// relative to the one that holds it, so a link put in a directory's place meanwhile is not entered. A missing
// path is no failure. Other failures read "OP PATH: REASON" with the first path that could not be removed.
base::Result<void> RemoveAll(const std::filesystem::path& path);

// Makes `dir` and missing parents with `mode` (before the umask), like `mkdir -p`. An existing directory is
// fine; an existing non-directory fails with ENOTDIR.
base::Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode);

// The shortest lexical form of `path`: duplicate and trailing slashes and "." elements dropped, "x/.."
// folded away, ".." at the root dropped; "." when nothing is left of a relative path. Nothing is read from
// the disk (symbolic links are not followed).
std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace mervok::fsutil
