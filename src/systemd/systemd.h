// systemd: the user unit that keeps `mervok daemon` running under the user's service manager.
//
// Unit gives the unit file's text for a program path, quote escapes that path for the unit's ExecStart=
// line, and UnitPath finds where the user manager looks for the file. Nothing here touches the disk or runs
// systemctl; the daemon install command does both.
//
// Pure functions; call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervok::systemd {

// The name of the unit, also the unit file's base name.
inline constexpr std::string_view kUnitName = "mervok.service";

// The unit file's text for the program at `bin` (an absolute path): 21 lines, each ending in a newline, whose
// ExecStart= runs quote(bin) with the single argument "daemon".
std::string Unit(std::string_view bin);

// `s` as the program word of an ExecStart= command line. Every "%" becomes "%%", so that systemd expands no
// specifier. A "$" stays as it is: systemd expands no variable in the program word and would look for a
// program whose path holds "$$". A result without blank, tab, double quote, backslash or other control
// character is returned as it is; otherwise backslashes are doubled, double quotes get a backslash, control
// characters other than the tab are written as \xNN (a line break would otherwise end the line and start a
// directive of its own), and the whole is put between double quotes. (systemd refuses a program path that
// holds a double quote, a backslash or a control character however it is written; the unit then fails to load
// with systemd's own message.)
std::string quote(std::string_view s);

// Reads one environment variable; "" when it is unset.
using Getenv = std::function<std::string(std::string_view)>;

// The unit file's path: $XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config, joined with
// "systemd/user/mervok.service". Fails with "$HOME is not defined" when it needs HOME and HOME is unset or
// empty.
base::Result<std::string> UnitPath(const Getenv& getenv);

}  // namespace mervok::systemd
