// version: what this build is. The release version, commit and build date are build settings (the CMake
// cache variables MERVOK_VERSION, MERVOK_COMMIT and MERVOK_DATE); the toolchain, operating system and
// processor architecture are those the program was compiled for. So are the documentation URLs shown in the
// help and in the systemd unit (MERVOK_DOCS_URL, MERVOK_DAEMON_DOCS_URL).
//
// Constant values; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace mervok::version {

struct Info {
  std::string Version;    // "version": the release version
  std::string Commit;     // "commit": the source revision (40 hex digits; "unknown" outside a checkout)
  std::string Date;       // "date": the build date, RFC 3339 in UTC
  std::string Toolchain;  // "toolchain": compiler and C++ library, as "gcc 12.2.0, libstdc++ 20220819"
  std::string OS;         // "os": "linux"
  std::string Arch;       // "arch": the processor architecture as Go names it ("amd64", "arm64", ...)

  // "mervok VERSION (commit COMMIT, built DATE, TOOLCHAIN OS/ARCH)"
  std::string String() const;
  // The six members in the order above, all always present.
  json::Value ToJSON() const;
};

// This build's record.
const Info& Get();

// The documentation's start page, and the daemon's page (the unit file's Documentation=).
std::string_view DocsURL();
std::string_view DaemonDocsURL();

}  // namespace mervok::version
