// The sign-ins are being written; until then every operation refuses.
#include "oidc/oidc.h"

#include <unistd.h>

namespace mervok::oidc {
namespace {
base::Error notYet() { return base::Error("oidc: not implemented yet"); }
}  // namespace

base::Result<Provider> Discover(const base::Ctx&, const httpclient::Client&, std::string_view) { return notYet(); }
base::Result<Tokens> LoopbackLogin(const base::Ctx&, const httpclient::Client&, const Provider&, std::string_view,
                                   const std::vector<std::string>&, const OpenFunc&) {
  return notYet();
}
base::Result<Tokens> DeviceLogin(const base::Ctx&, const httpclient::Client&, const Provider&, std::string_view,
                                 const std::vector<std::string>&, const PromptFunc&, const DeviceClock&) {
  return notYet();
}
std::optional<OAuthError> AsOAuthError(const base::Error&) { return std::nullopt; }
base::Error MakeOAuthError(std::string code, std::string desc) {
  return base::Error("oidc: " + code + ": " + desc, ErrOAuth);
}
base::Result<ClaimMap> Claims(std::string_view) { return notYet(); }
std::string StringClaim(const ClaimMap&, std::string_view) { return ""; }
std::string MarshalTokens(const Tokens&) { return ""; }
base::Result<Tokens> ParseTokens(std::string_view) { return notYet(); }
base::Result<void> WriteTokens(const std::filesystem::path&, const Tokens&) { return notYet(); }
base::Result<Tokens> ReadTokens(const std::filesystem::path&) { return notYet(); }
std::pair<std::string, std::string> PKCE() { return {}; }

Listener::~Listener() {
  for (int fd : fds_) ::close(fd);
}
Listener::Listener(Listener&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    for (int fd : fds_) ::close(fd);
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}
base::Result<Listener> Listener::Listen(std::string_view, int) { return notYet(); }
void Listener::Merge(Listener&& other) {
  for (int fd : other.Release()) fds_.push_back(fd);
}
std::string Listener::Addr() const { return ""; }
int Listener::Port() const { return 0; }

base::Result<std::string> awaitCallback(const base::Ctx&, Listener, std::string_view, std::string_view,
                                        const OpenFunc&) {
  return notYet();
}

}  // namespace mervok::oidc
