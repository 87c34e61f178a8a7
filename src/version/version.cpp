#include "version/version.h"

#include "text/text.h"

// MERVOK_VERSION, MERVOK_COMMIT, MERVOK_DATE, MERVOK_DOCS_URL and MERVOK_DAEMON_DOCS_URL come from the build.

namespace mervok::version {
namespace {

constexpr std::string_view arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string toolchain() {
#if defined(__clang__)
  std::string out = "clang " __clang_version__;
#else
  std::string out = "gcc " __VERSION__;
#endif
#if defined(__GLIBCXX__)
  out += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
  return out;
}

// The build date in UTC: a date given with another offset is moved to UTC; one that does not parse is shown
// as given.
std::string utcDate(std::string_view date) {
  auto t = text::ParseRFC3339(date);
  if (!t) return std::string(date);
  return text::FormatRFC3339(text::UTC(t->At));
}

}  // namespace

std::string Info::String() const {
  return "mervok " + Version + " (commit " + Commit + ", built " + Date + ", " + Toolchain + " " + OS + "/" +
         Arch + ")";
}

json::Value Info::ToJSON() const {
  json::Value v = json::Value::object();
  v["version"] = Version;
  v["commit"] = Commit;
  v["date"] = Date;
  v["toolchain"] = Toolchain;
  v["os"] = OS;
  v["arch"] = Arch;
  return v;
}

const Info& Get() {
  static const Info info{MERVOK_VERSION, MERVOK_COMMIT, utcDate(MERVOK_DATE), toolchain(), "linux",
                         std::string(arch())};
  return info;
}

std::string_view DocsURL() { return MERVOK_DOCS_URL; }
std::string_view DaemonDocsURL() { return MERVOK_DAEMON_DOCS_URL; }

}  // namespace mervok::version
