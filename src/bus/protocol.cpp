/*
 * Turns the server's byte stream into Handler calls and builds the lines a client sends, without
 * any I/O of its own. Feed accepts reads cut at any point: it collects a control line, lets
 * startMessage record how long the body is, then gathers that body and passes the message on,
 * keeping unfinished parts in the parser between calls. The first error is final, because a stream
 * whose framing is lost cannot be picked up again. ParseInfo, ParseHeaders and ClassifyError
 * interpret the raw text of INFO, header blocks and errors. The Append functions write subjects
 * and headers as given and expect values that the Valid functions accept.
 */
#include "bus/protocol.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "text/text.h"

namespace mervok::bus::proto {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) { return text::Trim(s, " \t"); }

// Up to `max` blank-separated fields of `s` into `out` (room for `max`), their number in `n`; false when there
// are more.
bool splitFields(std::string_view s, std::string_view* out, std::size_t& n, std::size_t max) {
  n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && !isBlank(s[j])) ++j;
    // Checked only once a further field has begun, so blanks after the last allowed field do no
    // harm: with `max` 4, "a b c d " passes and "a b c d e" fails.
    if (n == max) return false;
    out[n++] = s.substr(i, j - i);
    i = j;
  }
  return true;
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsFold(s.substr(0, prefix.size()), prefix);
}

// A decimal size without sign, at most kMaxMessageBytes.
bool parseSize(std::string_view s, std::size_t& out) {
  // Ten digits reach at most 9999999999, which fits 64 bits, so the conversion below cannot
  // overflow and its result needs no check. Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > kMaxMessageBytes) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

}  // namespace

// Returns false so that callers can fail and return in one statement. The stored text also marks
// the parser as finished: Feed refuses further data while it is not empty.
bool Parser::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

bool Parser::Feed(std::string_view data, Handler& handler) {
  if (!error_.empty()) return false;
  std::size_t i = 0;
  while (i < data.size()) {
    if (in_body_) {
      // need_ counts the closing CRLF too. If part of the body is already in body_, the rest has
      // to be joined to it, hence the test for empty.
      if (body_.empty() && data.size() - i >= need_) {  // the whole body is in this read: taken from it
        const std::string_view body = data.substr(i, need_);
        i += need_;
        if (!finishMessage(body, handler)) return false;
        continue;
      }
      // Takes no more than the body lacks; what follows in this read belongs to the next control
      // line.
      const std::size_t take = std::min(need_ - body_.size(), data.size() - i);
      if (body_.empty()) body_.reserve(std::min<std::size_t>(need_, 1 << 20));  // grows further only as bytes come
      body_.append(data.data() + i, take);
      i += take;
      if (body_.size() == need_ && !finishGathered(handler)) return false;
      continue;
    }
    const std::size_t nl = data.find('\n', i);
    const std::size_t end = nl == std::string_view::npos ? data.size() : nl;
    // Checked before the newline is found, so a line that never ends cannot grow line_ without
    // bound. The extra byte allows for a CR, which is removed only later; the exact limit is
    // checked after that.
    if (line_.size() + (end - i) > kMaxControlLine + 1) return fail("control line too long");
    // The start of a line left over from an earlier read has to be joined with this part first, so
    // that case goes through line_.
    if (line_.empty() && nl != std::string_view::npos) {  // the whole line is in this read: read in place
      std::string_view l = data.substr(i, end - i);
      i = nl + 1;
      // The CR is optional: a bare LF ends a line as well.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.size() > kMaxControlLine) return fail("control line too long");
      if (!line(l, handler)) return false;
      continue;
    }
    line_.append(data.data() + i, end - i);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kMaxControlLine) return fail("control line too long");
    if (!line(line_, handler)) return false;
    // Cleared only after the call, because `line` works on a view into this string.
    line_.clear();
  }
  return true;
}

// Dispatches one control line by its first word, in upper or lower case. False means that the
// stream is unusable and stops Feed. PING, PONG and +OK with arguments, and INFO without any,
// match no branch and end as unknown operations.
bool Parser::line(std::string_view whole, Handler& handler) {
  const std::string_view l = trimBlanks(whole);
  if (l.empty()) return true;
  std::size_t op_end = 0;
  while (op_end < l.size() && !isBlank(l[op_end])) ++op_end;
  const std::string_view op = l.substr(0, op_end);
  const std::string_view rest = trimBlanks(l.substr(op_end));
  if (equalsFold(op, "MSG")) return startMessage(rest, false);
  if (equalsFold(op, "HMSG")) return startMessage(rest, true);
  if (equalsFold(op, "PING") && rest.empty()) {
    handler.OnPing();
    return true;
  }
  if (equalsFold(op, "PONG") && rest.empty()) {
    handler.OnPong();
    return true;
  }
  if (equalsFold(op, "+OK") && rest.empty()) {
    handler.OnOk();
    return true;
  }
  if (equalsFold(op, "-ERR")) {
    std::string_view text = rest;
    // The size check keeps a lone quote from being taken as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    handler.OnErr(text);
    return true;
  }
  if (equalsFold(op, "INFO") && !rest.empty()) {
    // The view points into the current read or into line_, so the handler must copy what it wants
    // to keep.
    handler.OnInfo(rest);
    return true;
  }
  // The word comes from the peer and goes into an error text: cut to 32 bytes, with control and
  // non-ASCII bytes shown as question marks.
  std::string shown(op.substr(0, 32));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return fail("unknown protocol operation \"" + shown + "\"");
}

// The arguments are subject, subscription id, an optional reply and the sizes: one for MSG, header
// then total for HMSG. The reply is recognised by the count alone: "acme.x 7 5" has three fields
// and no reply, "acme.x 7 r 5" has four and replies to "r".
bool Parser::startMessage(std::string_view args, bool with_headers) {
  std::string_view f[5];
  std::size_t n = 0;
  const std::size_t max = with_headers ? 5 : 4;
  if (!splitFields(args, f, n, max) || n < max - 1) {
    return fail(with_headers ? "malformed HMSG line" : "malformed MSG line");
  }
  std::size_t total = 0;
  std::size_t header_len = 0;
  if (!parseSize(f[n - 1], total)) return fail("bad message size");
  // Refused before any of the body is buffered.
  if (total > max_message_) {
    return fail("message of " + std::to_string(total) + " bytes over the limit of " + std::to_string(max_message_));
  }
  const bool has_reply = n == max;
  if (with_headers) {
    // A header no longer than the total keeps the later split of the body within bounds.
    if (!parseSize(f[n - 2], header_len) || header_len > total) return fail("bad header size");
  }
  // The strings were handed over with the last message, or never filled: each is set or emptied.
  msg_.Subject.assign(f[0]);
  msg_.SID.assign(f[1]);
  if (has_reply) {
    msg_.Reply.assign(f[2]);
  } else {
    msg_.Reply.clear();
  }
  msg_.HasHeaders = with_headers;
  msg_.Headers.clear();
  header_len_ = header_len;
  // The body is followed by CRLF, which is gathered and checked with it. For "HMSG acme.x 7 12 17"
  // the header takes 12 bytes, the payload 5, and need_ is 19.
  need_ = total + 2;
  body_.clear();
  in_body_ = true;
  return true;
}

bool Parser::finishMessage(std::string_view body, Handler& handler) {
  in_body_ = false;
  if (body[need_ - 2] != '\r' || body[need_ - 1] != '\n') return fail("message not followed by CRLF");
  if (msg_.HasHeaders) msg_.Headers.assign(body.substr(0, header_len_));
  // For a plain MSG header_len_ is 0 and the payload starts at the front. With sizes 12 and 17 it
  // is 19 - 2 - 12 = 5 bytes from offset 12.
  msg_.Payload.assign(body.substr(header_len_, need_ - 2 - header_len_));
  handler.OnMsg(std::move(msg_));
  return true;
}

// The counterpart of finishMessage for a body that came in several reads. It works on body_
// itself, which lets the payload keep that buffer.
bool Parser::finishGathered(Handler& handler) {
  in_body_ = false;
  if (body_[need_ - 2] != '\r' || body_[need_ - 1] != '\n') return fail("message not followed by CRLF");
  body_.resize(need_ - 2);
  if (msg_.HasHeaders) {
    msg_.Headers.assign(body_, 0, header_len_);
    body_.erase(0, header_len_);
  }
  msg_.Payload = std::move(body_);  // a large body is handed over, not copied
  // A moved-from string has no defined content, and Feed relies on body_ being empty to tell that
  // nothing has been gathered yet.
  body_ = std::string();
  handler.OnMsg(std::move(msg_));
  return true;
}

// Strict on purpose: a version line, then name and value lines, then an empty line that ends the
// block exactly. On failure nothing parsed is returned, and the reason goes into `error` unless
// that is null.
std::optional<HeaderBlock> ParseHeaders(std::string_view block, std::string* error) {
  auto bad = [&](std::string why) -> std::optional<HeaderBlock> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  HeaderBlock out;
  std::size_t pos = 0;
  auto nextLine = [&](std::string_view& l) {
    const std::size_t e = block.find("\r\n", pos);
    if (e == std::string_view::npos) return false;
    l = block.substr(pos, e - pos);
    pos = e + 2;
    return true;
  };
  std::string_view l;
  if (!nextLine(l)) return bad("header block without a version line");
  constexpr std::string_view kVersion = "NATS/1.0";
  if (l.substr(0, kVersion.size()) != kVersion) return bad("header block does not start with NATS/1.0");
  std::string_view status = l.substr(kVersion.size());
  if (!status.empty()) {
    // Something like "NATS/1.0x" passes the prefix test above and is turned away here.
    if (!isBlank(status.front())) return bad("header block does not start with NATS/1.0");
    status = trimBlanks(status);
    std::size_t code_end = 0;
    while (code_end < status.size() && !isBlank(status[code_end])) ++code_end;
    const std::string_view code = status.substr(0, code_end);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad("bad status in header block");
    }
    // For "NATS/1.0 404 No Messages" this gives 4*100 + 0*10 + 4 = 404, and the description is "No
    // Messages".
    out.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    out.Description.assign(trimBlanks(status.substr(code_end)));
  }
  for (;;) {
    if (!nextLine(l)) return bad("header block not ended by an empty line");
    if (l.empty()) break;
    // The first colon separates, so a value may contain colons itself.
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) return bad("header line without a colon");
    const std::string_view name = trimBlanks(l.substr(0, colon));
    if (!ValidHeaderName(name)) return bad("bad header name");
    // A repeated name keeps all its values, in the order of their lines.
    out.Fields[std::string(name)].emplace_back(trimBlanks(l.substr(colon + 1)));
  }
  if (pos != block.size()) return bad("bytes after the end of the header block");
  return out;
}

// Status and description travel as ordinary headers and replace fields of the same names. Status 0
// stands for none, and then a description is not passed on either.
HeaderMap MessageHeaders(HeaderBlock block) {
  HeaderMap h = std::move(block.Fields);
  if (block.Status != 0) {
    h["Status"] = {std::to_string(block.Status)};
    if (!block.Description.empty()) h["Description"] = {block.Description};
  }
  return h;
}

std::optional<ServerInfo> ParseInfo(std::string_view json, std::string* error) {
  auto bad = [&](std::string why) -> std::optional<ServerInfo> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // The last argument turns exceptions off: bad JSON yields a discarded value, which the next line
  // tests.
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return bad("INFO is not valid JSON");
  if (!doc.is_object()) return bad("INFO is not a JSON object");
  ServerInfo info;
  std::string why;
  // Reads member `key` into `out` when present and not null; false (with `why`) when of another type.
  auto member = [&]<class T>(const char* key, T& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    // No conversion between types: 1.0 or "1" for an integer member is an error.
    const bool fits = std::is_same_v<T, std::string> ? it->is_string()
                      : std::is_same_v<T, bool>      ? it->is_boolean()
                                                     : it->is_number_integer();
    if (!fits) {
      why = std::string("INFO member ") + key + " is not " +
            (std::is_same_v<T, std::string> ? "a string" : std::is_same_v<T, bool> ? "a boolean" : "an integer");
      return false;
    }
    out = it->template get<T>();
    return true;
  };
  auto str = [&](const char* key, std::string& out) { return member(key, out); };
  auto flag = [&](const char* key, bool& out) { return member(key, out); };
  auto number = [&](const char* key, int64_t& out) { return member(key, out); };
  int64_t proto = 0;
  // The chain stops at the first member of a wrong type, so `why` names that one. Absent members
  // keep their defaults.
  bool ok = str("server_id", info.ServerID) && str("server_name", info.ServerName) &&
            str("version", info.Version) && number("proto", proto) && flag("headers", info.Headers) &&
            flag("auth_required", info.AuthRequired) && flag("tls_required", info.TLSRequired) &&
            flag("tls_available", info.TLSAvailable) && flag("tls_verify", info.TLSVerify) &&
            flag("ldm", info.LameDuck) && number("max_payload", info.MaxPayload);
  if (!ok) return bad(why);
  // Brings a 64-bit number from the server into a range that int holds.
  info.Proto = static_cast<int>(std::clamp<int64_t>(proto, 0, 1 << 20));
  if (info.MaxPayload < 0) return bad("INFO member max_payload is negative");
  if (auto it = doc.find("connect_urls"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return bad("INFO member connect_urls is not an array");
    for (const auto& u : *it) {
      if (!u.is_string()) return bad("INFO member connect_urls holds a non-string");
      info.ConnectURLs.push_back(u.get<std::string>());
    }
  }
  return info;
}

std::size_t MaxMessageFor(int64_t max_payload) {
  // A limit that is absent, zero or negative means the parser's own ceiling. Larger values are
  // caught here too, so the addition below cannot overflow.
  if (max_payload <= 0 || static_cast<uint64_t>(max_payload) >= kMaxMessageBytes) return kMaxMessageBytes;
  return std::min(static_cast<std::size_t>(max_payload) + kMessageSlack, kMaxMessageBytes);
}

// Text that matches nothing leaves the result as default-constructed. Some messages are compared
// whole and others by their beginning, where the server may append details.
ServerError ClassifyError(std::string_view text) {
  ServerError e;
  const std::string_view t = trimBlanks(text);
  if (equalsFold(t, "Invalid Subject") || startsWithFold(t, "Maximum Subscriptions Exceeded")) {
    e.Kind = equalsFold(t, "Invalid Subject") ? ServerErrorKind::kInvalidSubject
                                              : ServerErrorKind::kMaxSubscriptions;
    e.Subscription = true;
    return e;
  }
  if (equalsFold(t, "Invalid Publish Subject")) {
    e.Kind = ServerErrorKind::kInvalidPublish;
    return e;
  }
  if (startsWithFold(t, "Permissions Violation")) {
    e.Kind = ServerErrorKind::kPermission;
    // The subject is the part between the first two double quotes: `Permissions Violation for
    // Subscription to "acme.x"` yields acme.x with Subscription set. Without both quotes it stays
    // empty.
    e.Subscription = t.find("Subscription") != std::string_view::npos;
    const std::size_t open = t.find('"');
    if (open != std::string_view::npos) {
      const std::size_t close = t.find('"', open + 1);
      if (close != std::string_view::npos) e.Subject.assign(t.substr(open + 1, close - open - 1));
    }
    return e;
  }
  if (startsWithFold(t, "Authorization Violation") || startsWithFold(t, "Authentication") ||
      startsWithFold(t, "User Authentication")) {
    e.Kind = ServerErrorKind::kAuthorization;
    return e;
  }
  if (startsWithFold(t, "Stale Connection")) {
    e.Kind = ServerErrorKind::kStale;
    return e;
  }
  return e;
}

// Checks token by token between dots. "acme..x" and "acme." fail on an empty token. With wildcards
// allowed, "acme.*.x" and "acme.>" pass, but "acme.x*" fails because a wildcard must be a whole
// token, and ">.x" because ">" must come last. Bytes above 0x7f are accepted.
bool ValidSubject(std::string_view subject, bool wildcards) {
  if (subject.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = subject.find('.', start);
    const std::string_view tok = subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (tok.empty()) return false;
    for (char c : tok) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) return false;
    }
    const bool last = dot == std::string_view::npos;
    if (tok.find_first_of("*>") != std::string_view::npos) {
      if (!wildcards || tok.size() != 1) return false;
      if (tok == ">" && !last) return false;
    }
    if (last) return true;
    start = dot + 1;
  }
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The length is given because the set contains a NUL, which would otherwise end it early.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string ConnectLine(const ConnectOptions& opts) {
  nlohmann::ordered_json j;
  // Asks the server not to acknowledge each operation with +OK.
  j["verbose"] = false;
  j["pedantic"] = false;
  j["tls_required"] = opts.TLSRequired;
  if (!opts.Name.empty()) j["name"] = opts.Name;
  j["lang"] = "cpp";
  if (!opts.Version.empty()) j["version"] = opts.Version;
  j["protocol"] = 1;
  // Has the server deliver a client's own messages back to its matching subscriptions.
  j["echo"] = true;
  j["headers"] = true;
  j["no_responders"] = true;
  if (!opts.User.empty()) j["user"] = opts.User;
  if (!opts.Pass.empty()) j["pass"] = opts.Pass;
  if (!opts.AuthToken.empty()) j["auth_token"] = opts.AuthToken;
  // The dump without indentation stays on one line, as a control line must. Bytes that are not
  // valid UTF-8 are replaced; by default dump would throw on them.
  return "CONNECT " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
}

std::string EncodeHeaders(const HeaderMap& header) {
  std::string out = "NATS/1.0\r\n";
  for (const auto& [name, values] : header) {
    // One line per value; a name without values leaves no trace in the block.
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

void AppendPublish(std::string& out, std::string_view subject, std::string_view reply, const HeaderMap* header,
                   std::string_view data) {
  // Null and empty differ: null sends a PUB, an empty map an HPUB whose block is just the version
  // line and the blank line, 12 bytes.
  const std::string hdr = header ? EncodeHeaders(*header) : std::string();
  out += header ? "HPUB " : "PUB ";
  out += subject;
  out += ' ';
  if (!reply.empty()) {
    out += reply;
    out += ' ';
  }
  if (header) {
    out += std::to_string(hdr.size());
    out += ' ';
  }
  // The total includes the header block. Header A with value v makes 10 + 6 + 2 = 18 bytes, so
  // with the data "hello" the line reads "HPUB acme.x 18 23".
  out += std::to_string(hdr.size() + data.size());
  out += "\r\n";
  out += hdr;
  out += data;
  out += "\r\n";
}

// The server repeats `sid` in each message for this subscription, which is how the message finds
// its way back. Appending lets several operations share one write.
void AppendSubscribe(std::string& out, std::string_view subject, uint64_t sid) {
  out += "SUB ";
  out += subject;
  out += ' ';
  out += std::to_string(sid);
  out += "\r\n";
}

void AppendUnsubscribe(std::string& out, uint64_t sid) {
  out += "UNSUB ";
  out += std::to_string(sid);
  out += "\r\n";
}

}  // namespace mervok::bus::proto
