// fsutil: atomic file writes and private directories.
//
// Every file the program writes goes through WriteFile, so a reader sees the old content or the new, never a
// mix. No state and no locks: call from any thread. Of two writers of one path, the last rename wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace mervok::fsutil {

// Replaces `path` by `data` in one rename. The temporary file gets `mode` before any byte is written.
// On failure the temporary file is removed and `path` is untouched.
base::Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode);
// Makes `dir` and missing parents, then forces `dir` itself to 0700 ("chmod DIR: CAUSE").
base::Result<void> PrivateDir(const std::filesystem::path& dir);

}  // namespace mervok::fsutil
