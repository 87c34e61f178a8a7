/*
 * Assembles the unit text from fixed lines around the documentation URL and the quoted program
 * path, and works out where the file belongs. Quoting takes two passes: the first doubles percent
 * signs and decides whether quotes are needed, the second escapes inside them. No state is kept,
 * and the environment is read only through the caller's function.
 */
#include "systemd/systemd.h"

#include <cstdio>
#include <filesystem>

#include "version/version.h"

namespace mervok::systemd {

std::string Unit(std::string_view bin) {
  std::string u;
  u += "# Written by `mervok daemon install`. Re-run it after moving the binary.\n";
  u += "[Unit]\n";
  u += "Description=mervok daemon: SVID renewal, NATS, local sessions\n";
  u += "Documentation=" + std::string(version::DaemonDocsURL()) + "\n";
  u += "After=network-online.target\n";
  u += "Wants=network-online.target\n";
  u += "\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  u += "ExecStart=" + quote(bin) + " daemon\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=5s\n";
  u += "LimitNOFILE=8192\n";  // three descriptors per control connection, up to the daemon's cap
  u += "UMask=0077\n";
  u += "NoNewPrivileges=yes\n";
  u += "LockPersonality=yes\n";
  u += "RestrictRealtime=yes\n";
  u += "RestrictSUIDSGID=yes\n";
  u += "SystemCallArchitectures=native\n";
  u += "\n";
  u += "[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

namespace {

// Takes an unsigned char because plain char may be signed: a UTF-8 byte such as 0xc3 would be
// negative and count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string quote(std::string_view s) {
  std::string word;
  bool needs_quotes = false;
  for (const char c : s) {
    if (c == '%') {
      word += "%%";
    } else {
      word += c;
      if (c == ' ' || c == '"' || c == '\\' || isControl(static_cast<unsigned char>(c))) needs_quotes = true;
    }
  }
  if (!needs_quotes) return word;
  std::string quoted = "\"";
  // Runs over `word`, not `s`, so the doubled percent signs survive: `/my 50%` becomes `/my 50%%`
  // and then `"/my 50%%"`.
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c != '\t' && isControl(u)) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      quoted += esc;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

base::Result<std::string> UnitPath(const Getenv& getenv) {
  std::string base = getenv("XDG_CONFIG_HOME");
  // The empty test must come first, since front() on an empty string is undefined.
  if (base.empty() || base.front() != '/') {
    const std::string home = getenv("HOME");
    if (home.empty()) return base::Error("$HOME is not defined");
    base = (std::filesystem::path(home) / ".config").string();
  }
  // Normalising works on the text alone and follows no symbolic link.
  return (std::filesystem::path(base) / "systemd" / "user" / std::string(kUnitName)).lexically_normal().string();
}

}  // namespace mervok::systemd
