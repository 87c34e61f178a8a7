#include "registrar/registrar.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "fsutil/fsutil.h"
#include "json/json.h"
#include "registrar/call.h"

namespace mervok::registrar {
namespace {

// Markers of this module's two failure shapes; their texts are never shown (each failure has its own message).
constexpr base::ErrorKind kStatusKind{"registrar: unexpected status"};
constexpr base::ErrorKind kUnreachableKind{"registrar unreachable"};

constexpr std::string_view kStatusPrefix = "registrar: ";

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

json::Value workloadMembers(json::Value v, const Workload& w) {
  v["uid"] = w.UID;
  v["path"] = w.Path;
  return v;
}

}  // namespace

base::Error StatusError(const Error& e) {
  std::string message = std::string(kStatusPrefix) + std::to_string(e.Status) + " " + e.Message;
  const base::ErrorKind* wrapped = nullptr;
  if (e.Status == 400 && e.Message == "unknown scope") {
    wrapped = &ErrUnknownScope;
  } else if (e.Status == 429) {
    wrapped = &ErrTooManySessions;
  } else if (e.Status == 403) {
    wrapped = &ErrCertRefused;
  }
  base::Error out = wrapped ? base::Error(std::move(message), kStatusKind, base::Error(*wrapped))
                            : base::Error(std::move(message), kStatusKind);
  return out.WithStatus(e.Status);
}

std::optional<Error> AsError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &kStatusKind) continue;
    // The message is "registrar: STATUS MESSAGE"; the status is also carried on the error itself.
    const int status = e->Status();
    const std::size_t skip = kStatusPrefix.size() + std::to_string(status).size() + 1;
    return Error{status, e->message().size() >= skip ? e->message().substr(skip) : std::string()};
  }
  return std::nullopt;
}

base::Error UnreachableError(base::Error cause) {
  std::string message = "registrar unreachable: " + cause.message();
  return base::Error(std::move(message), kUnreachableKind, std::move(cause));
}

bool Unreachable(const base::Error& err) {
  if (auto e = AsError(err); e && e->Status >= 500) return true;
  return err.Is(kUnreachableKind);
}

bool ScopeOK(std::string_view scope) {
  if (scope.size() < 2 || scope.size() > 31 || !lower(scope.front())) return false;
  for (char c : scope.substr(1)) {
    if (!lower(c) && c != '-') return false;
  }
  return true;
}

bool SessionIDOK(std::string_view sid) {
  if (sid.size() < 8 || sid.size() > 32) return false;
  for (char c : sid) {
    if (!lower(c) && !digit(c)) return false;
  }
  return true;
}

base::Result<Entry> Client::PutCLI(const base::Ctx& ctx, const Workload& workload) const {
  return call(*this, ctx, "PUT", "/v1/cli", workloadMembers(json::Value::object(), workload), 200);
}

base::Result<Entry> Client::PostSession(const base::Ctx& ctx, std::string_view scope,
                                        const Workload& workload) const {
  if (!ScopeOK(scope)) {
    return base::Error(std::string(ErrUnknownScope.Text) + " " + text::Quote(scope) +
                           ": a lower-case letter, then 1-30 letters or dashes",
                       ErrUnknownScope);
  }
  json::Value body = json::Value::object();
  body["scope"] = std::string(scope);
  auto entry = call(*this, ctx, "POST", "/v1/sessions", workloadMembers(std::move(body), workload), 201);
  if (!entry) return entry;
  const std::string suffix = "/session/" + std::string(scope) + "/" + entry->Session;
  if (!SessionIDOK(entry->Session) || !entry->SpiffeID.ends_with(suffix)) {
    return base::Error("registrar: answer " + text::Quote(entry->SpiffeID) + " does not name a " +
                       std::string(scope) + " session");
  }
  return entry;
}

base::Result<void> Client::DeleteSession(const base::Ctx& ctx, std::string_view sid) const {
  if (!SessionIDOK(sid)) return base::Error("registrar: bad session id " + text::Quote(sid));
  auto r = call(*this, ctx, "DELETE", "/v1/sessions/" + std::string(sid), std::nullopt, 204);
  if (!r) return r.error();
  return base::Ok();
}

base::Result<Workload> workloadOf(const std::string& exe, uint64_t uid) {
  if (uid > (uint64_t{1} << 31)) return base::Error("registrar: uid " + std::to_string(uid) + " out of range");
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  return Workload{static_cast<uint32_t>(uid), fsutil::CleanPath(ec ? exe : resolved.string())};
}

base::Result<Workload> Self() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error::Errno("readlink /proc/self/exe", ec.value());
  // The kernel marks an executable replaced on disk since the start; the path is still the one it ran from.
  std::string path = exe.string();
  if (constexpr std::string_view deleted = " (deleted)"; path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return workloadOf(path, ::getuid());
}

}  // namespace mervok::registrar
