// devkit process helpers: waiting for a child server of the local network or a test to end.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/error.h"

namespace mervok::devkit {

// Milliseconds left until `deadline`, for poll (0 once it has passed).
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

// Waits until the child `pid` ends (watched through `pidfd` when it is open), killing it with SIGKILL once
// `limit` has passed, then reaps it and closes `pidfd`. Both are reset to -1. The caller sends the signal that
// asks the child to end. Fails only when waitpid does ("waitpid: CAUSE").
base::Result<void> EndChild(pid_t& pid, int& pidfd, std::chrono::steady_clock::duration limit);

}  // namespace mervok::devkit
