// bus/protocol: the NATS client protocol as bytes: a streaming parser for what the server sends (INFO, MSG,
// HMSG, PING, PONG, +OK, -ERR), the header block of HMSG/HPUB, the server's INFO document, the -ERR texts
// that matter to a client, and the encoders for what the client sends (CONNECT, PUB, HPUB, SUB, UNSUB).
//
// It knows nothing of sockets, TLS or threads and depends only on the standard library (and nlohmann-json
// inside protocol.cpp), so it can be fuzzed on its own. A Parser belongs to one connection and one thread;
// everything else is a pure function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervok::bus {

// Header names to their values, in the order they came. Names keep their case.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A received message.
struct Msg {
  std::string Subject;
  std::string Reply;  // empty when none
  HeaderMap Header;   // empty when the message had no headers
  std::string Data;   // the payload, any bytes
  // The reader has already read the next message, and it is for the same subscription: it follows at once.
  // A callback may leave waking its writer to that one.
  bool More = false;
};

namespace proto {

// A control line longer than this ends the connection (the server's own INFO is far shorter).
inline constexpr std::size_t kMaxControlLine = 64 * 1024;
// The largest message accepted from a server (the server's own ceiling for max_payload).
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
// What a delivered message may carry beyond the max_payload the server announced: headers the server adds
// on its own (for instance to a message that crossed accounts).
inline constexpr std::size_t kMessageSlack = 64 * 1024;
// The largest message a client accepts from a server that announced `max_payload` (0: none announced).
std::size_t MaxMessageFor(int64_t max_payload);

// A MSG or HMSG as it came: the header block raw (status and fields still encoded).
struct Message {
  std::string Subject;
  std::string SID;
  std::string Reply;
  bool HasHeaders = false;
  std::string Headers;  // the whole block, "NATS/1.0...\r\n\r\n", when has_headers
  std::string Payload;
};

// What the parser hands over, in the order the server sent it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnInfo(std::string_view json) = 0;
  virtual void OnMsg(Message&& msg) = 0;
  virtual void OnPing() = 0;
  virtual void OnPong() = 0;
  virtual void OnOk() = 0;
  // The text of a -ERR line without its single quotes.
  virtual void OnErr(std::string_view text) = 0;
};

// Splits the server's byte stream into operations. Bytes may be fed in any split: a line or a payload cut
// anywhere is completed by the following Feed. Operation names are matched without regard to case; lines
// may end in CRLF or a bare LF; empty lines are skipped.
class Parser {
 public:
  // Hands every complete operation in `data` to `handler`. False on a protocol violation (error() says
  // which); the connection must then be dropped, and later calls return false at once.
  bool Feed(std::string_view data, Handler& handler);
  // The largest message (header block and payload) accepted from now on; larger ones are a protocol
  // violation. At most kMaxMessageBytes, which is also the default.
  void SetMaxMessage(std::size_t bytes) { max_message_ = std::min(bytes, kMaxMessageBytes); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message);
  bool line(std::string_view whole, Handler& handler);
  bool startMessage(std::string_view args, bool with_headers);
  // Hands over the message whose whole body (with its final CRLF) is `body`, in the bytes being fed.
  bool finishMessage(std::string_view body, Handler& handler);
  // The same for a body gathered over several feeds in body_.
  bool finishGathered(Handler& handler);

  std::string line_;       // the control line gathered so far, without its newline
  bool in_body_ = false;   // reading a message's header block, payload and final CRLF
  std::size_t need_ = 0;   // bytes of body_ that make the whole body
  std::size_t header_len_ = 0;
  std::size_t max_message_ = kMaxMessageBytes;
  std::string body_;  // a body that came in pieces, gathered
  Message msg_;
  std::string error_;
};

// The parts of a header block.
struct HeaderBlock {
  int Status = 0;           // from "NATS/1.0 503 No Responders"; 0 when the version line has none
  std::string Description;  // the text after the status, if any
  HeaderMap Fields;
};

// Decodes "NATS/1.0[ status[ description]]\r\n" then "Name: value\r\n" lines up to an empty line. A name
// given several times gets several values; names keep their case and values lose surrounding blanks.
// Nullopt with `*error` set when the block is malformed.
std::optional<HeaderBlock> ParseHeaders(std::string_view block, std::string* error);

// The header map a message exposes: the fields, plus "Status" and "Description" when the version line
// carried them (as other NATS clients show them).
HeaderMap MessageHeaders(HeaderBlock block);

// The members of the server's INFO that the client uses.
struct ServerInfo {
  std::string ServerID;
  std::string ServerName;
  std::string Version;
  int Proto = 0;
  bool Headers = false;
  bool AuthRequired = false;
  bool TLSRequired = false;
  bool TLSAvailable = false;
  bool TLSVerify = false;
  bool LameDuck = false;     // "ldm": the server is shutting down
  int64_t MaxPayload = 0;    // 0 when not given
  std::vector<std::string> ConnectURLs;  // host:port of the cluster's other servers, as advertised
};

// Parses the JSON of an INFO line. Unknown members are ignored; a known member of the wrong type is an
// error. Nullopt with `*error` set on failure.
std::optional<ServerInfo> ParseInfo(std::string_view json, std::string* error);

// The kinds of -ERR text.
enum class ServerErrorKind {
  kPermission,     // "Permissions Violation for Subscription to "x"" or "... Publish to "x"": link stays up
  kAuthorization,  // "Authorization Violation", "User Authentication Expired", ...: the server closes
  kStale,          // "Stale Connection": the server closes
  kOther,          // anything else: the server closes
  // A refused SUB that the text does not name; the link stays up.
  kInvalidSubject,     // "Invalid Subject"
  kMaxSubscriptions,   // "Maximum Subscriptions Exceeded" (any case)
  kInvalidPublish,     // "Invalid Publish Subject": a refused PUB; the link stays up
};

// What a -ERR text means to the client.
struct ServerError {
  ServerErrorKind Kind = ServerErrorKind::kOther;
  bool Subscription = false;  // a subscription (true) or a publish (false) was refused (kinds that keep the link)
  std::string Subject;        // for kPermission: the quoted subject of the text
  // Whether the server closes the connection after this error.
  bool Fatal() const {
    return Kind == ServerErrorKind::kAuthorization || Kind == ServerErrorKind::kStale || Kind == ServerErrorKind::kOther;
  }
};
ServerError ClassifyError(std::string_view text);

// A subject the client may subscribe to (`wildcards` true) or publish to (false): tokens separated by dots,
// none empty, no blanks or control bytes; with wildcards "*" may be a whole token anywhere and ">" the whole
// last token.
bool ValidSubject(std::string_view subject, bool wildcards);
// A header name (visible ASCII without ':') and a value (no CR, LF or NUL).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// The CONNECT options the client sends.
struct ConnectOptions {
  std::string Name;
  std::string Version{};  // of the client; left out when empty
  std::string User;
  std::string Pass;
  std::string AuthToken;
  bool TLSRequired = true;
};
// "CONNECT {...}\r\n" with verbose and pedantic false, headers and no_responders true, protocol 1, echo on.
std::string ConnectLine(const ConnectOptions& opts);

inline constexpr std::string_view kPing = "PING\r\n";
inline constexpr std::string_view kPong = "PONG\r\n";

// "NATS/1.0\r\n" then one "Name: value\r\n" per value, then "\r\n". Names and values must be valid.
std::string EncodeHeaders(const HeaderMap& header);
// Appends PUB (no headers) or HPUB (`header` not null, even if empty) for `data`.
void AppendPublish(std::string& out, std::string_view subject, std::string_view reply, const HeaderMap* header,
                   std::string_view data);
void AppendSubscribe(std::string& out, std::string_view subject, uint64_t sid);
void AppendUnsubscribe(std::string& out, uint64_t sid);

}  // namespace proto
}  // namespace mervok::bus
