// Conn: framing over a non-blocking unix stream socket, with stop requests and deadlines.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "ipc/ipc.h"

namespace mervok::ipc {

namespace {

using base::Clock;

// A read asks for at least this much, so that a stream of many small values takes few reads.
constexpr size_t kReadChunk = 64 << 10;
// A large value is read in pieces as large as what already came, up to this, so that it takes few reads.
constexpr size_t kMaxReadChunk = 1 << 20;

// Sets the descriptor to -1 after closing, so a second call on the same field does nothing and
// cannot close a number the system has since given to another file.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Adds one to the eventfd's counter, which makes it readable and ends a poll on it. The result can
// be ignored: a write refused because the counter is full means the eventfd is readable already.
void wake(int efd) {
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(efd, &one, sizeof one);
}

// One read takes the whole counter back to zero, however many wakes came before it. Without it the
// next poll would return at once.
void drain(int efd) {
  uint64_t v;
  [[maybe_unused]] const auto n = ::read(efd, &v, sizeof v);
}

// The whitespace JSON allows between values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The deadlines are kept as raw tick counts that are loaded and stored atomically; this turns one
// back into a time point.
Clock::time_point fromRep(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

// Why a blocked call must end now, if it must: the stop request or the earlier of the two deadlines.
base::Result<void> doneYet(std::string_view what, const base::Ctx& ctx, Clock::time_point deadline) {
  // The stop request is tested first, so a call that is both stopped and past its deadline reports
  // ErrCanceled.
  if (ctx.Stop.stop_requested()) {
    return base::Error(std::string(what) + ": " + std::string(base::ErrCanceled.Text), base::ErrCanceled);
  }
  if (Clock::now() >= std::min(deadline, ctx.Deadline)) {
    return base::Error(std::string(what) + ": i/o timeout", base::ErrDeadlineExceeded);
  }
  return base::Ok();
}

// Waits until `fd` is ready for `events` or `wake_fd` is written to (a stop request or Shutdown), at most
// until the earlier deadline. The caller then looks again at what ended the wait.
void waitReady(int fd, short events, int wake_fd, const base::Ctx& ctx, Clock::time_point deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  const auto until = std::min(deadline, ctx.Deadline);
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    // Rounded up to whole milliseconds: with 0.3 ms left a truncated timeout would be 0, and the
    // caller would spin through polls until the deadline. A wait longer than INT_MAX ms is cut
    // short, which is harmless because the caller loops. Without a deadline the timeout stays -1
    // and poll waits for an event.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) drain(wake_fd);
}

}  // namespace

// Takes ownership of `fd` at once: on each failure below the destructor of `c` closes it, so the
// caller must not close it again.
base::Result<Conn> Conn::NewConn(int fd) {
  Conn c;
  c.fd_ = fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::Error::Errno("fcntl", errno);
  // Each direction has its own eventfd, so that one reader and one writer can block at the same
  // time. With a shared one, the call that drained it first could leave the other asleep.
  c.read_wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  c.write_wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c.read_wake_ < 0 || c.write_wake_ < 0) return base::Error::Errno("eventfd", errno);
  return c;
}

Conn::~Conn() { Close(); }

Conn::Conn(Conn&& other) noexcept { *this = std::move(other); }

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this == &other) return *this;
  // The descriptors held so far are closed before they are overwritten, or they would leak.
  Close();
  fd_ = std::exchange(other.fd_, -1);
  read_wake_ = std::exchange(other.read_wake_, -1);
  write_wake_ = std::exchange(other.write_wake_, -1);
  // The deadlines travel with the connection as plain copies; `other` is left without descriptors,
  // so its reads and writes fail with EBADF.
  read_deadline_.store(other.read_deadline_.load());
  write_deadline_.store(other.write_deadline_.load());
  buf_ = std::move(other.buf_);
  rpos_ = std::exchange(other.rpos_, 0);
  return *this;
}

// Ends blocked calls from another thread while the descriptors stay open, so a call still running
// does not touch a closed or reused number. After it, reads meet the end of the stream and writes
// fail. Close is for when no call is running any more.
void Conn::Shutdown() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  wake(read_wake_);
  wake(write_wake_);
}

void Conn::Close() {
  closeFd(fd_);
  closeFd(read_wake_);
  closeFd(write_wake_);
  buf_.clear();
  rpos_ = 0;
}

// Takes fd_ out first, so that Close releases the eventfds and the buffer but leaves the socket
// open. The caller owns the result, which is still non-blocking; bytes read but not yet taken are
// dropped.
int Conn::Release() {
  const int fd = std::exchange(fd_, -1);
  Close();
  return fd;
}

// Tries to send first and waits only when the socket buffer is full. On an error part of `data`
// may already have gone out, so the peer can be left with an incomplete record.
base::Result<void> Conn::writeAll(std::string_view data, const base::Ctx& ctx) {
  if (fd_ < 0) return base::Error::Errno("write", EBADF);
  // If the stop was requested before this line, the callback runs right here and doneYet reports
  // it. Its destructor waits for a callback in progress, so no wake is sent after the call has
  // returned.
  std::stop_callback on_stop(ctx.Stop, [efd = write_wake_] { wake(efd); });
  while (!data.empty()) {
    const auto deadline = fromRep(write_deadline_.load());
    if (auto done = doneYet("write", ctx, deadline); !done) return done.error();
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Error::Errno("write", errno);
    waitReady(fd_, POLLOUT, write_wake_, ctx, deadline);
  }
  return base::Ok();
}

// Appends what one successful recv delivers to buf_: true when bytes came, false at the end of the
// stream. Growing buf_ can move it, so views handed out earlier are invalid afterwards.
base::Result<bool> Conn::fill(const base::Ctx& ctx, const beforeWait* before_wait) {
  if (fd_ < 0) return base::Error::Errno("read", EBADF);
  // A wake-up left over from an earlier call only makes one poll return early; it is drained there.
  std::stop_callback on_stop(ctx.Stop, [efd = read_wake_] { wake(efd); });
  for (;;) {
    const auto deadline = fromRep(read_deadline_.load());
    if (auto done = doneYet("read", ctx, deadline); !done) return done.error();
    const size_t old = buf_.size();
    // An empty buffer asks for 64 KiB, one holding 200 KiB for another 200 KiB, and one holding 5
    // MiB for 1 MiB.
    const size_t chunk = std::clamp(old, kReadChunk, kMaxReadChunk);
    ssize_t n = 0;
    buf_.resize_and_overwrite(old + chunk, [&](char* p, size_t) {
      n = ::recv(fd_, p + old, chunk, 0);
      // The returned length is what buf_ keeps: on an error or the end of the stream it falls back
      // to `old`, so no unwritten bytes stay in it.
      return old + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Error::Errno("read", errno);
    // Runs only when the socket has nothing to offer and the call is about to sleep, so a caller
    // can finish pending work first. It can run more than once in a call, and its error ends the
    // read.
    if (before_wait != nullptr && *before_wait) {
      if (auto r = (*before_wait)(); !r) return r.error();
    }
    waitReady(fd_, POLLIN, read_wake_, ctx, deadline);
  }
}

// Cuts the next JSON value out of the stream (json::NextValue).
base::Result<std::string_view> Conn::nextValue(const base::Ctx& ctx, size_t limit,
                                               const beforeWait* before_wait) {
  // rpos_ is the end of the value taken last; it moves past the next one only once that is
  // complete and within the limit. The returned view points into buf_ and holds until the next
  // read, Close or move.
  size_t start = rpos_;
  for (;;) {
    while (start < buf_.size() && isSpace(buf_[start])) start++;
    if (start < buf_.size()) break;
    buf_.clear();
    start = 0;
    rpos_ = 0;
    auto more = fill(ctx, before_wait);
    if (!more) return more.error();
    if (!*more) return base::Error(ErrEOF);
  }
  // The same scan state goes into each attempt, and the text passed with it begins at the same
  // byte of the value each time.
  json::ValueScan scan;
  std::optional<size_t> size;  // of the value
  while (!(size = json::NextValue(std::string_view(buf_).substr(start), scan))) {
    if (buf_.size() - start > limit) return base::Error(std::string(ErrTooLarge.Text), ErrTooLarge);
    // The values taken before are let go of only when more must be read, so that a block of many values is
    // not moved once for each of them.
    if (start > 0) {
      buf_.erase(0, start);
      start = 0;
    }
    auto more = fill(ctx, before_wait);
    if (!more) return more.error();
    if (!*more) {
      // The last argument says that no more text follows. A number needs this: "42" could go on
      // until the stream ends, while an object closes itself.
      size = json::NextValue(std::string_view(buf_).substr(start), scan, true);
      if (!size) return base::Error("unexpected EOF", ErrEOF);
      break;
    }
  }
  // A value completed by the latest read has not met the check in the loop: with a limit of 10, a
  // 12-byte value that arrives whole is caught here.
  if (*size > limit) return base::Error(std::string(ErrTooLarge.Text), ErrTooLarge);
  rpos_ = start + *size;
  return std::string_view(buf_).substr(start, *size);
}

// Looks only at bytes already read and takes nothing, so repeated calls give the same line. The
// limit counts the line without its line feed: a 10-byte line passes at 10 and gives nullopt at 9,
// as does a line whose end has not come.
std::optional<std::string_view> Conn::BufferedLine(size_t limit) const {
  size_t start = rpos_;
  while (start < buf_.size() && isSpace(buf_[start])) start++;
  const std::string_view rest = std::string_view(buf_).substr(start);
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos || end > limit) return std::nullopt;
  return rest.substr(0, end);
}

base::Result<json::Value> Conn::readValue(const base::Ctx& ctx, size_t limit) {
  auto text = nextValue(ctx, limit);
  if (!text) return text.error();
  return json::ParseIgnoringRange(*text);
}

base::Result<std::string_view> Conn::NextRecord(const base::Ctx& ctx, size_t limit,
                                                const beforeWait& before_wait) {
  return nextValue(ctx, limit, &before_wait);
}

base::Result<void> Conn::Send(const Request& r, const base::Ctx& ctx) {
  return writeAll(json::Marshal(ToJSON(r)) + "\n", ctx);
}

base::Result<void> Conn::Send(const Response& r, const base::Ctx& ctx, size_t limit) {
  std::string line = json::Marshal(ToJSON(r));
  // Checked before anything is written, so a refused record leaves the stream at a record
  // boundary. The line feed is not counted.
  if (line.size() > limit) return base::Error(std::string(ErrTooLarge.Text), ErrTooLarge);
  line += '\n';
  return writeAll(line, ctx);
}

base::Result<Request> Conn::RecvRequest(const base::Ctx& ctx) {
  auto v = readValue(ctx, kMaxRequest);
  if (!v) return v.error();
  return RequestFromJSON(*v);
}

base::Result<Response> Conn::Recv(const base::Ctx& ctx, Response* refused, size_t limit) {
  auto text = nextValue(ctx, limit);
  if (!text) return text.error();
  return DecodeResponse(*text, refused);
}

// A record without OK becomes an ErrRefused error carrying its own text, even when that is empty.
// `refused` is filled in that case alone; text that fails to decode leaves it untouched.
base::Result<Response> DecodeResponse(std::string_view text, Response* refused) {
  auto v = json::ParseIgnoringRange(text);
  if (!v) return v.error();
  auto r = ResponseFromJSON(*v);
  if (!r) return r.error();
  if (!r->OK) {
    // The error is built before the record is moved out, since it takes its text from there.
    base::Error e(r->Error, ErrRefused);
    if (refused != nullptr) *refused = std::move(*r);
    return e;
  }
  return r;
}

base::Result<void> Conn::DiscardUntilEnd(const base::Ctx& ctx) {
  for (;;) {
    // Emptied before each read, so the buffer does not grow with the amount discarded.
    buf_.clear();
    rpos_ = 0;
    auto more = fill(ctx);
    if (!more) return more.error();
    if (!*more) return base::Ok();
  }
}

base::Result<Conn> Dial(const std::string& path, base::Clock::duration limit) {
  auto fail = [&](base::Error cause) {
    std::string message = std::string(ErrNotRunning.Text) + " (" + cause.message() + ")";
    return base::Error(std::move(message), ErrNotRunning, std::move(cause));
  };
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing NUL, which the zeroed `addr` supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(base::Error::Errno(what + ": connect", EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Error::Errno(what + ": socket", errno));
  // A unix connect blocks only while the listener's backlog is full; SO_SNDTIMEO bounds that wait.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // A limit of 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no limit
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    // An expired SO_SNDTIMEO shows up as an errno of connect; these are reported as a timeout,
    // still wrapped in ErrNotRunning.
    if (err == EAGAIN || err == EINPROGRESS || err == ETIMEDOUT) {
      return fail(base::Error(what + ": i/o timeout", base::ErrDeadlineExceeded));
    }
    return fail(base::Error::Errno(what + ": connect", err));
  }
  const timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  auto peer = PeerUser(fd);
  if (!peer) {
    ::close(fd);
    return fail(peer.error());
  }
  // Tested before the connection is handed out, so no request reaches another user's process. This
  // error is not wrapped in ErrNotRunning, so callers can tell it from an absent daemon.
  if (*peer != ::geteuid()) {
    ::close(fd);
    return base::Error("daemon socket " + path + " is served by uid " + std::to_string(*peer) +
                           ", not by this user (uid " + std::to_string(::geteuid()) + ")",
                       ErrOtherUser);
  }
  // NewConn owns `fd` from here and closes it on failure, unlike the failure paths above, which
  // close it themselves.
  auto conn = Conn::NewConn(fd);
  if (!conn) return fail(conn.error());
  return conn;
}

// The kernel supplies these credentials, recorded when the connection was set up; nothing the peer
// sends can change them.
base::Result<uid_t> PeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Error::Errno("getsockopt SO_PEERCRED", errno);
  }
  return cred.uid;
}

base::Result<Response> Call(const std::string& path, std::string_view op, const std::optional<SessionRequest>& session,
                            const std::optional<WaitRequest>& wait, base::Clock::duration limit) {
  auto conn = Dial(path);
  if (!conn) return conn.error();
  // One deadline covers both sending and receiving. It starts after Dial, which ran under its own
  // default limit.
  conn->SetDeadline(Clock::now() + limit);
  if (auto sent = conn->Send(Request{std::string(op), session, wait}); !sent) return sent.error();
  auto answer = conn->Recv();
  conn->Close();
  return answer;
}

}  // namespace mervok::ipc
