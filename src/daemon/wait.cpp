// The event relay: NATS messages on a subject, written to the client as they arrive.
#include "daemon/daemon.h"

namespace mervok::daemon {

void Daemon::serveWait(const std::stop_token& stop, ipc::Conn& conn, const ipc::WaitRequest&) {
  (void)conn.Send(ipc::Failure(base::Error("wait: not available in this build")), base::Ctx{stop});
}

}  // namespace mervok::daemon
