// libFuzzer target for the control protocol's reading side. The input is the byte stream one end of a
// connection sends: read by the daemon it is one request (RecvRequest), read by a command it is a run of
// answers (Recv); the first byte picks which. Every record that decodes must write back and decode again to
// the same text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/ipc.h"

namespace {

using namespace mervok;

// Writes the record, reads it back and writes it again: both texts must be the same.
template <typename Record, typename Read>
void roundTrip(const Record& r, Read read) {
  const std::string once = json::Marshal(ipc::ToJSON(r));
  auto v = json::ParseIgnoringRange(once);
  if (!v) std::abort();
  auto back = read(*v);
  if (!back || json::Marshal(ipc::ToJSON(*back)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (64 << 10)) return 0;  // within one socket buffer, so the write below never waits
  const bool as_daemon = (data[0] & 1) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (::write(fds[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) std::abort();
  ::close(fds[1]);
  auto conn = ipc::Conn::NewConn(fds[0]);
  if (!conn) std::abort();

  if (as_daemon) {
    if (auto r = conn->RecvRequest()) roundTrip(*r, ipc::RequestFromJSON);
    return 0;
  }
  for (int i = 0; i < 1000; ++i) {
    ipc::Response refused;
    auto r = conn->Recv({}, &refused);
    if (r) {
      roundTrip(*r, ipc::ResponseFromJSON);
    } else if (r.error().Is(ipc::ErrRefused)) {
      roundTrip(refused, ipc::ResponseFromJSON);
    } else {
      break;
    }
  }
  return 0;
}
