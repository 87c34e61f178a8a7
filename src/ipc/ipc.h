// ipc: the control protocol between the command line and the running daemon, over a unix stream socket.
//
// Framing: every message is one JSON object and a line feed, written in one piece; the reader decodes
// consecutive JSON values from the byte stream, whatever whitespace lies between them. The first value on a
// connection is a Request from the client; every later one is a Response from the daemon.
//
// Records are written with their members in a fixed order; members marked "omitted when empty" are left out
// when empty (string ""), zero (pid 0), false, without elements, absent (nullopt) or, for times, unset
// (Time::IsZero). Times are RFC 3339 with the fraction trimmed and the zone offset kept; byte strings padded
// base64; maps in ascending byte order of their keys. Reading matches member names without regard to case,
// ignores unknown members and leaves missing or null ones empty.
//
// Threads: a Conn allows one reading call and one writing call at the same time (the daemon writes answers
// while another task reads and discards the client's input); never two reads or two writes at once. Every
// blocking call takes a Ctx: a stop request or its deadline ends the call at once, and the connection stays
// usable. Shutdown() may be called from any thread at any time. Close() and destruction must not overlap with
// any other call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "json/json.h"
#include "text/text.h"

namespace mervok::ipc {

// The failure of Dial (and so of Call) when no daemon answers: nothing listens, a stale socket file, or no
// connection within the limit. Its message is this text, a blank and the cause in parentheses.
inline constexpr base::ErrorKind ErrNotRunning{
    "the mervok daemon is not running: start it with `mervok daemon` or `systemctl --user start mervok`"};
// The peer ended the stream where a new value could begin (message "EOF"); a stream cut inside a value fails
// with "unexpected EOF" of the same kind.
inline constexpr base::ErrorKind ErrEOF{"EOF"};
// A Response with ok false, as Recv returns it: the message is exactly the response's error member.
inline constexpr base::ErrorKind ErrRefused{"the daemon refused the request"};
// Dial reached a socket served by a process of another user; no byte was sent to it.
inline constexpr base::ErrorKind ErrOtherUser{"the daemon socket is served by another user"};
// A single value larger than the reader's limit (kMaxMessage; kMaxRequest for a request, kMaxEvent for a
// wait's events).
inline constexpr base::ErrorKind ErrTooLarge{"message too large"};

inline constexpr std::chrono::seconds kDialLimit{2};
inline constexpr std::chrono::seconds kCallLimit{10};
// The largest value a reader accepts unless told otherwise.
inline constexpr size_t kMaxMessage = 8 << 20;
// The largest NATS message (header and payload) the daemon's bus client takes: the most a server's
// max_payload lets through.
inline constexpr size_t kMaxEventPayload = 64 << 20;
// The largest answer a reader of a wait accepts: an Event with the largest payload as base64 (4/3 of it), its
// header's JSON at most twice its size on the wire, and the subject and reply, escaped, in the slack.
inline constexpr size_t kMaxEvent = 2 * kMaxEventPayload + (1 << 20);
// The largest request the daemon reads: a request carries a few short strings.
inline constexpr size_t kMaxRequest = 64 << 10;

// "status", "reload", "session", "wait".
struct SessionRequest {
  std::string Scope;   // omitted when empty; empty means no scope
  std::string Tenant;  // omitted when empty; empty means the daemon's own tenant
  std::string Name;    // omitted when empty: a label, e.g. the tool's name
  int64_t PID = 0;     // omitted when 0: the client's process id
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

struct WaitRequest {
  std::string Subject;  // always written: a NATS subject, wildcards allowed
  friend bool operator==(const WaitRequest&, const WaitRequest&) = default;
};

struct Request {
  std::string Op;                         // always written
  std::optional<SessionRequest> Session;  // omitted when absent
  std::optional<WaitRequest> Wait;        // omitted when absent
  friend bool operator==(const Request&, const Request&) = default;
};

struct SVIDInfo {
  std::string ID;      // always
  text::Time Expires;  // always
  friend bool operator==(const SVIDInfo&, const SVIDInfo&) = default;
};

struct NATSInfo {
  std::string URL;         // always
  bool Connected = false;  // always
  std::string Error;       // why the last connection attempt failed, while not connected; omitted when empty
  friend bool operator==(const NATSInfo&, const NATSInfo&) = default;
};

struct RegistrarInfo {
  std::string URL;        // always
  text::Time Registered;  // omitted when unset
  text::Time Expires;     // omitted when unset
  std::string Error;      // omitted when empty
  friend bool operator==(const RegistrarInfo&, const RegistrarInfo&) = default;
};

struct SessionInfo {
  std::string ID;        // always
  std::string Scope;     // omitted when empty
  std::string Tenant;    // always
  std::string Name;      // omitted when empty
  int64_t PID = 0;       // omitted when 0
  std::string SpiffeID;  // always
  std::string Socket;    // always
  text::Time Started;    // always
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct Status {
  std::string Version;                // always
  int64_t PID = 0;                    // always
  text::Time Started;                 // always
  std::string Network;                // always
  std::string Tenant;                 // always
  std::string Account;                // omitted when empty
  std::string Person;                 // omitted when empty
  std::string Machine;                // omitted when empty
  text::Time MachineExpires;          // omitted when unset
  std::string AgentID;                // omitted when empty
  text::Time AgentExpires;            // omitted when unset
  std::string DaemonID;               // omitted when empty
  std::vector<SVIDInfo> SVIDs;        // always; [] when none
  text::Time LastSync;                // omitted when unset
  std::string LastError;              // omitted when empty
  NATSInfo NATS;                      // always
  RegistrarInfo Registrar;            // always
  std::vector<SessionInfo> Sessions;  // always; [] when none
  friend bool operator==(const Status&, const Status&) = default;
};

struct Event {
  std::string Subject;                                     // always
  std::string Reply;                                       // omitted when empty
  std::map<std::string, std::vector<std::string>> Header;  // omitted when empty
  std::string Data;                                        // always, as base64 ("" when empty)
  text::Time Time;                                         // always
  friend bool operator==(const Event&, const Event&) = default;
};

struct Response {
  bool OK = false;                     // always
  std::string Error;                   // omitted when empty
  std::optional<ipc::Status> Status;   // omitted when absent
  std::optional<SessionInfo> Session;  // omitted when absent
  bool Ready = false;                  // omitted when false
  std::optional<ipc::Event> Event;     // omitted when absent
  friend bool operator==(const Response&, const Response&) = default;
};

// A failure Response: ok false and the error's message.
Response Failure(const base::Error& e);

// The records as JSON values, by the rules above (the status command prints ToJSON(status) as it is).
json::Value ToJSON(const Request& r);
json::Value ToJSON(const SessionRequest& r);
json::Value ToJSON(const WaitRequest& r);
json::Value ToJSON(const Response& r);
json::Value ToJSON(const Status& s);
json::Value ToJSON(const SVIDInfo& s);
json::Value ToJSON(const NATSInfo& n);
json::Value ToJSON(const RegistrarInfo& r);
json::Value ToJSON(const SessionInfo& s);
json::Value ToJSON(const Event& e);

// Reads a record from a JSON value. A value that is not an object, or a member of the wrong type, fails
// ("json: cannot unmarshal string into Request", or the member's own failure from json::Get*).
base::Result<Request> RequestFromJSON(const json::Value& v);
base::Result<Response> ResponseFromJSON(const json::Value& v);
base::Result<Status> StatusFromJSON(const json::Value& v);

// A Response read from the text of one value, as Conn::Recv gives it: ok false fails with kind ErrRefused and
// the error member as its message (the decoded Response then in `*refused` when given).
base::Result<Response> DecodeResponse(std::string_view text, Response* refused = nullptr);

// Appends the line of a Response that carries only `e` (ok true), with its line feed: the bytes of
// json::Marshal(ToJSON(response)) and "\n", written straight from the record without a document in between.
void AppendEventLine(std::string& out, const Event& e);

// The parts of an event as received, before they are an Event.
struct EventParts {
  std::string_view Subject;
  std::string_view Reply;
  const std::map<std::string, std::vector<std::string>>& Header;
  std::string_view Data;
  const text::Time& Time;
};
// The same line for an event given by its parts, without copying them into an Event first.
void AppendEventLine(std::string& out, const EventParts& e);

class Conn {
 public:
  // An unconnected Conn; every call fails.
  Conn() = default;
  // Takes over a connected stream socket (accepted or dialled) and makes it non-blocking.
  static base::Result<Conn> NewConn(int fd);
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Deadlines for all later reads, writes or both (Clock::time_point::max() for none). A call also ends at
  // its Ctx's deadline, whichever comes first. A passed deadline fails calls with "read: i/o timeout" (or
  // write), of kind base::ErrDeadlineExceeded.
  void SetDeadline(base::Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(base::Clock::time_point t) { read_deadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(base::Clock::time_point t) { write_deadline_.store(t.time_since_epoch().count()); }

  // Writes one record as one line. Fails with "write: <cause>" (the peer gone: "write: broken pipe"), or
  // with the Ctx's stop as "write: context canceled" (kind base::ErrCanceled). A record longer than `limit`
  // (without its line feed) is not written and fails with ErrTooLarge.
  base::Result<void> Send(const Request& r, const base::Ctx& ctx = {});
  base::Result<void> Send(const Response& r, const base::Ctx& ctx = {}, size_t limit = SIZE_MAX);

  // The next value as a Request, at most kMaxRequest bytes; a read or decode failure is returned unchanged
  // (ErrEOF at the end, ErrTooLarge past the cap).
  base::Result<Request> RecvRequest(const base::Ctx& ctx = {});
  // The next value as a Response. When its ok is false, fails with an error of kind ErrRefused whose message is
  // exactly the error member ("" when missing), and stores the decoded Response in `*refused` when given.
  // A value larger than `limit` fails with ErrTooLarge.
  base::Result<Response> Recv(const base::Ctx& ctx = {}, Response* refused = nullptr, size_t limit = kMaxMessage);
  // The bytes of the next value, at most `limit` long, cut out of the stream but not decoded; valid until the
  // next reading call. `before_wait` (when given) is called each time the call is about to wait for the
  // socket, with nothing more to read at once; its failure ends the call. Fails as Recv does before decoding.
  base::Result<std::string_view> NextRecord(const base::Ctx& ctx, size_t limit,
                                            const std::function<base::Result<void>()>& before_wait = {});
  // A line already read: the bytes from where the next value starts (whitespace skipped) up to the next line
  // feed, without it, when that line is at most `limit` bytes long and whole in what was read; else nullopt.
  // Nothing is read or taken from the stream. A reader that finds the line to be exactly one value (as a
  // peer that writes one value per line sends) takes it with TakeLine instead of calling NextRecord; valid
  // until the next reading call.
  std::optional<std::string_view> BufferedLine(size_t limit) const;
  // Takes the line BufferedLine gave, with its line feed, from the stream.
  void TakeLine(std::string_view line) { rpos_ = static_cast<size_t>(line.data() - buf_.data()) + line.size() + 1; }
  // Reads and discards until the peer ends its stream (success), a read fails, or ctx is done.
  base::Result<void> DiscardUntilEnd(const base::Ctx& ctx = {});

  // The socket itself (non-blocking); still owned by the Conn.
  int Raw() const { return fd_; }
  // Ends the connection for both directions: pending and later reads and writes fail, the peer sees the end
  // of the stream. Safe from any thread; the descriptor stays open until Close.
  void Shutdown();
  // Closes the socket. Idempotent.
  void Close();
  // Gives up the socket to the caller (still non-blocking), leaving this Conn unconnected; what was read
  // and not yet decoded is dropped.
  int Release();

 private:
  base::Result<void> writeAll(std::string_view data, const base::Ctx& ctx);
  // Makes sure buf_ holds at least one more byte after rpos_; false at the end of the stream.
  using beforeWait = std::function<base::Result<void>()>;
  base::Result<bool> fill(const base::Ctx& ctx, const beforeWait* before_wait = nullptr);
  base::Result<std::string_view> nextValue(const base::Ctx& ctx, size_t limit,
                                           const beforeWait* before_wait = nullptr);
  base::Result<json::Value> readValue(const base::Ctx& ctx, size_t limit);

  int fd_ = -1;
  int read_wake_ = -1;   // eventfd a stop request writes to, waking a blocked read
  int write_wake_ = -1;  // the same for a blocked write
  std::atomic<base::Clock::rep> read_deadline_{base::Clock::time_point::max().time_since_epoch().count()};
  std::atomic<base::Clock::rep> write_deadline_{base::Clock::time_point::max().time_since_epoch().count()};
  std::string buf_;  // bytes read and not yet decoded, from rpos_; reader only
  size_t rpos_ = 0;
};

// Connects to the unix socket at `path`, giving up after `limit`. Fails with kind ErrNotRunning:
// "<ErrNotRunning> (dial unix PATH: connect: no such file or directory)", "(... connection refused)",
// "(dial unix PATH: i/o timeout)". A listener of another user (SO_PEERCRED) is left at once, with kind
// ErrOtherUser: "daemon socket PATH is served by uid N, not by this user (uid M)".
base::Result<Conn> Dial(const std::string& path, base::Clock::duration limit = kDialLimit);

// The effective user id of the process at the other end of the connected unix socket `fd` (SO_PEERCRED).
base::Result<uid_t> PeerUser(int fd);

// One exchange for "status" and "reload": Dial, a deadline of `limit` from now over the write and the read,
// Send the request, Recv one Response, Close. Returns what Recv returned.
base::Result<Response> Call(const std::string& path, std::string_view op,
                            const std::optional<SessionRequest>& session = std::nullopt,
                            const std::optional<WaitRequest>& wait = std::nullopt,
                            base::Clock::duration limit = kCallLimit);

}  // namespace mervok::ipc
