// Sessions: a command run with an identity of its own, served on a Workload API socket of the session's.
#include <filesystem>

#include "daemon/daemon.h"

namespace mervok::daemon {

using base::Error;

void Daemon::serveSession(const std::stop_token& stop, ipc::Conn& conn, const ipc::SessionRequest&) {
  (void)conn.Send(ipc::Failure(Error("session: not available in this build")), base::Ctx{stop});
}

std::string Daemon::closeSessionLocked(const std::string& id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return "";
  Session s = std::move(it->second);
  sessions_.erase(it);
  std::error_code ignored;
  std::filesystem::remove_all(s.dir, ignored);
  return s.sid;
}

void Daemon::endSession(const std::string& sid) {
  if (sid.empty() || !Reg) return;
  const base::Ctx ctx = base::Ctx{}.WithTimeout(kEndSessionLimit);  // also during shutdown
  if (auto r = Reg->DeleteSession(ctx, sid); !r) {
    Log.Warn("registrar: session entry not deleted, it expires on its own", {{"session", sid}, {"err", r.error()}});
    return;
  }
  Ident->Reload();
}

}  // namespace mervok::daemon
