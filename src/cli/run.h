// cli/run.h: the body of run and its shorthands, and the two decisions it makes on its own: where COMMAND
// is found and what environment it gets.
//
// runSession asks the daemon for a session over one connection, finds COMMAND on $PATH (after the session is
// open, so a COMMAND that is not found still opens and closes one), starts it with the session's variables,
// passes SIGTERM and SIGHUP on to it and gives its exit status. SIGINT and SIGQUIT are caught and dropped:
// the terminal sends them to COMMAND, which is in the same foreground process group. On the way out the
// catch is undone first, then the connection is closed, which ends the session at the daemon.
//
// Threads: runSession runs on the command's thread and starts none of its own: the caught signals are passed
// on from the process's one signal-dispatching thread (base/signals), which the command's stop token already
// needs. The other functions are pure.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"
#include "ipc/ipc.h"

namespace mervok::cli {

// The room for signals caught while COMMAND is being started, which are passed on once it has started.
inline constexpr size_t kSignalQueue = 4;

// The session for `argv` (COMMAND and its arguments). Fails with Dial's or Send's failure unchanged, "session:
// " and the daemon's refusal (or the connection's end), the lookup's or the start's failure, or an exitError
// carrying COMMAND's status (128+N for signal N) and no message when it did not exit with 0.
base::Result<void> runSession(std::stop_token token, const Env& env, const std::vector<std::string>& argv,
                              const std::string& scope, const std::string& tenant, const std::string& name,
                              int64_t pid);

// `inherited` ("NAME=VALUE" each) without the six session variables, then the six with the session's values:
// SPIFFE_ENDPOINT_SOCKET (unix:// and the socket), MERVOK_SOCKET (`daemon_socket`), MERVOK_SESSION_ID,
// MERVOK_SESSION_SCOPE (set, empty, without a scope), MERVOK_SPIFFE_ID and MERVOK_TENANT.
std::vector<std::string> sessionEnviron(const std::vector<std::string>& inherited, const ipc::SessionInfo& info,
                                        const std::string& daemon_socket);

}  // namespace mervok::cli
