// cli/status.h: the status command's text form, for its tests.
#pragma once

#include <ostream>

#include "ipc/ipc.h"
#include "text/text.h"

namespace mervok::cli {

// The daemon's state as the aligned lines of `mervok status`, with spans and expiries reckoned from `now`.
void printStatus(std::ostream& w, const ipc::Status& s, text::TimePoint now);

}  // namespace mervok::cli
