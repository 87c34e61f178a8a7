// The records of the control protocol as JSON: member order and omission on the way out, lenient matching on
// the way in.
#include "ipc/ipc.h"

namespace mervok::ipc {

namespace {

// Without omit_empty an empty string is still written, as "". The members come out in the order
// they are set, so the order of the calls in a ToJSON function is the order on the wire.
void putString(json::Value& v, const char* name, const std::string& s, bool omit_empty) {
  if (!omit_empty || !s.empty()) v[name] = s;
}

// With omit_unset false an unset time is written too, as whatever text FormatRFC3339 gives it, so
// the member is there in either case.
void putTime(json::Value& v, const char* name, const text::Time& t, bool omit_unset) {
  if (!omit_unset || !t.IsZero()) v[name] = text::FormatRFC3339(t);
}

template <class T>
json::Value list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] rather than null, which
  // Status promises for its svids and sessions.
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// Each reader below fills a record from an object; `what` names the record in failures.
base::Result<void> expectObject(const json::Value& v, std::string_view what) {
  // A JSON null is not an object and fails here as well, so the helpers that treat null as missing
  // test for it before they call a read overload.
  if (v.is_object()) return base::Ok();
  return base::Error("json: cannot unmarshal " + json::TypeName(v) + " into " + std::string(what));
}

// The object member `name`, or null when missing or null; another type fails.
base::Result<const json::Value*> objectMember(const json::Value& obj, std::string_view name, std::string_view type) {
  // There are three outcomes: a failure, success holding a null pointer (nothing to read), and
  // success holding the object. Callers therefore test the result first and the pointer second.
  // The pointer leads into `obj` and must not outlive it.
  const json::Value* m = json::Member(obj, name);
  if (m == nullptr || m->is_null()) return nullptr;
  if (!m->is_object()) return json::TypeError(*m, name, type);
  return m;
}

// Runs the reads in order and stops at the first failure.
#define MERVOK_READ(expr)       \
  do {                          \
    auto _r = (expr);           \
    if (!_r) return _r.error(); \
  } while (0)

// These two are defined after the templates that they use, yet readOptional has to call them.
// Argument-dependent lookup does not look into an unnamed namespace, so an overload of read must
// be declared ahead of the templates to be found from inside them. A new record type needs the
// same.
base::Result<void> read(const json::Value& v, Status& s);
base::Result<void> read(const json::Value& v, Event& e);

// The read overloads fill the record in place and stop at the first member that fails, leaving the
// earlier ones already set. The record is therefore of use only after success.
base::Result<void> read(const json::Value& v, SessionRequest& r) {
  MERVOK_READ(expectObject(v, "SessionRequest"));
  MERVOK_READ(json::GetString(v, "scope", r.Scope));
  MERVOK_READ(json::GetString(v, "tenant", r.Tenant));
  MERVOK_READ(json::GetString(v, "name", r.Name));
  MERVOK_READ(json::GetInt(v, "pid", r.PID));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, WaitRequest& r) {
  MERVOK_READ(expectObject(v, "WaitRequest"));
  MERVOK_READ(json::GetString(v, "subject", r.Subject));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, SVIDInfo& s) {
  MERVOK_READ(expectObject(v, "SVIDInfo"));
  MERVOK_READ(json::GetString(v, "id", s.ID));
  MERVOK_READ(json::GetTime(v, "expires", s.Expires));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, NATSInfo& n) {
  MERVOK_READ(expectObject(v, "NATSInfo"));
  MERVOK_READ(json::GetString(v, "url", n.URL));
  MERVOK_READ(json::GetBool(v, "connected", n.Connected));
  MERVOK_READ(json::GetString(v, "error", n.Error));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, RegistrarInfo& r) {
  MERVOK_READ(expectObject(v, "RegistrarInfo"));
  MERVOK_READ(json::GetString(v, "url", r.URL));
  MERVOK_READ(json::GetTime(v, "registered", r.Registered));
  MERVOK_READ(json::GetTime(v, "expires", r.Expires));
  MERVOK_READ(json::GetString(v, "error", r.Error));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, SessionInfo& s) {
  MERVOK_READ(expectObject(v, "SessionInfo"));
  MERVOK_READ(json::GetString(v, "id", s.ID));
  MERVOK_READ(json::GetString(v, "scope", s.Scope));
  MERVOK_READ(json::GetString(v, "tenant", s.Tenant));
  MERVOK_READ(json::GetString(v, "name", s.Name));
  MERVOK_READ(json::GetInt(v, "pid", s.PID));
  MERVOK_READ(json::GetString(v, "spiffe_id", s.SpiffeID));
  MERVOK_READ(json::GetString(v, "socket", s.Socket));
  MERVOK_READ(json::GetTime(v, "started", s.Started));
  return base::Ok();
}

// A list member of records; missing or null leaves `out` alone.
template <class T>
base::Result<void> readList(const json::Value& obj, std::string_view name, std::string_view type, std::vector<T>& out) {
  const json::Value* m = json::Member(obj, name);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_array()) return json::TypeError(*m, name, type);
  // The elements gather in a local vector that replaces `out` only once all of them were read, so
  // a bad element in the middle leaves `out` as it was.
  std::vector<T> items;
  for (const auto& element : *m) {
    T item{};
    // A null element becomes a default record instead of being skipped, so positions are kept:
    // [null, {"id":"a"}] gives two items, the first one empty.
    if (!element.is_null()) MERVOK_READ(read(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return base::Ok();
}

// A record member that is always written; missing or null leaves `out` alone.
template <class T>
base::Result<void> readRecord(const json::Value& obj, std::string_view name, std::string_view type, T& out) {
  auto m = objectMember(obj, name, type);
  if (!m) return m.error();
  // Unlike readList, this reads straight into `out`, so a failure part way leaves it partly
  // filled. StatusFromJSON then returns the error and drops the whole record.
  if (*m != nullptr) MERVOK_READ(read(**m, out));
  return base::Ok();
}

// An optional record member: present unless missing or null.
template <class T>
base::Result<void> readOptional(const json::Value& obj, std::string_view name, std::string_view type,
                                std::optional<T>& out) {
  auto m = objectMember(obj, name, type);
  if (!m) return m.error();
  if (*m == nullptr) return base::Ok();
  // An empty object counts as present: "session":{} gives a SessionRequest with default members,
  // while "session":null or no member at all leaves the optional as it was. `out` is set only
  // after the whole record was read.
  T item{};
  MERVOK_READ(read(**m, item));
  out = std::move(item);
  return base::Ok();
}

base::Result<void> read(const json::Value& v, Status& s) {
  MERVOK_READ(expectObject(v, "Status"));
  MERVOK_READ(json::GetString(v, "version", s.Version));
  MERVOK_READ(json::GetInt(v, "pid", s.PID));
  MERVOK_READ(json::GetTime(v, "started", s.Started));
  MERVOK_READ(json::GetString(v, "network", s.Network));
  MERVOK_READ(json::GetString(v, "tenant", s.Tenant));
  MERVOK_READ(json::GetString(v, "account", s.Account));
  MERVOK_READ(json::GetString(v, "person", s.Person));
  MERVOK_READ(json::GetString(v, "machine", s.Machine));
  MERVOK_READ(json::GetTime(v, "machine_expires", s.MachineExpires));
  MERVOK_READ(json::GetString(v, "agent_id", s.AgentID));
  MERVOK_READ(json::GetTime(v, "agent_expires", s.AgentExpires));
  MERVOK_READ(json::GetString(v, "daemon_id", s.DaemonID));
  MERVOK_READ(readList(v, "svids", "[]SVIDInfo", s.SVIDs));
  MERVOK_READ(json::GetTime(v, "last_sync", s.LastSync));
  MERVOK_READ(json::GetString(v, "last_error", s.LastError));
  MERVOK_READ(readRecord(v, "nats", "NATSInfo", s.NATS));
  MERVOK_READ(readRecord(v, "registrar", "RegistrarInfo", s.Registrar));
  MERVOK_READ(readList(v, "sessions", "[]SessionInfo", s.Sessions));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, Event& e) {
  MERVOK_READ(expectObject(v, "Event"));
  MERVOK_READ(json::GetString(v, "subject", e.Subject));
  MERVOK_READ(json::GetString(v, "reply", e.Reply));
  auto header = objectMember(v, "header", "map[string][]string");
  if (!header) return header.error();
  if (*header != nullptr) {
    // Built apart and moved into the event after the last name, so a wrong value under one name
    // does not leave half a header behind.
    std::map<std::string, std::vector<std::string>> h;
    for (const auto& member : (*header)->items()) {
      // The subscript creates the entry before its values are read, so a name with an empty list
      // stays in the map.
      MERVOK_READ(json::GetStrings(**header, member.key(), h[member.key()]));
    }
    e.Header = std::move(h);
  }
  MERVOK_READ(json::GetBytes(v, "data", e.Data));
  MERVOK_READ(json::GetTime(v, "time", e.Time));
  return base::Ok();
}

}  // namespace

Response Failure(const base::Error& e) {
  // OK keeps its default of false. An error with an empty message gives just {"ok":false}, because
  // ToJSON leaves out an empty error.
  Response r;
  r.Error = e.message();
  return r;
}

json::Value ToJSON(const SessionRequest& r) {
  json::Value v = json::Value::object();
  putString(v, "scope", r.Scope, true);
  putString(v, "tenant", r.Tenant, true);
  putString(v, "name", r.Name, true);
  // Only 0 counts as no process id; any other value is written, a negative one included.
  if (r.PID != 0) v["pid"] = r.PID;
  return v;
}

json::Value ToJSON(const WaitRequest& r) {
  json::Value v = json::Value::object();
  v["subject"] = r.Subject;
  return v;
}

// The op does not decide which parts are written: session and wait depend solely on whether they
// are set. A session with nothing filled in is still written, as "session":{}, and reads back as
// present.
json::Value ToJSON(const Request& r) {
  json::Value v = json::Value::object();
  v["op"] = r.Op;
  if (r.Session) v["session"] = ToJSON(*r.Session);
  if (r.Wait) v["wait"] = ToJSON(*r.Wait);
  return v;
}

json::Value ToJSON(const SVIDInfo& s) {
  json::Value v = json::Value::object();
  v["id"] = s.ID;
  putTime(v, "expires", s.Expires, false);
  return v;
}

json::Value ToJSON(const NATSInfo& n) {
  json::Value v = json::Value::object();
  v["url"] = n.URL;
  v["connected"] = n.Connected;
  if (!n.Error.empty()) v["error"] = n.Error;
  return v;
}

json::Value ToJSON(const RegistrarInfo& r) {
  json::Value v = json::Value::object();
  v["url"] = r.URL;
  putTime(v, "registered", r.Registered, true);
  putTime(v, "expires", r.Expires, true);
  putString(v, "error", r.Error, true);
  return v;
}

json::Value ToJSON(const SessionInfo& s) {
  json::Value v = json::Value::object();
  v["id"] = s.ID;
  putString(v, "scope", s.Scope, true);
  v["tenant"] = s.Tenant;
  putString(v, "name", s.Name, true);
  if (s.PID != 0) v["pid"] = s.PID;
  v["spiffe_id"] = s.SpiffeID;
  v["socket"] = s.Socket;
  putTime(v, "started", s.Started, false);
  return v;
}

// The names here must match those in the read overload for Status; a new member has to be added in
// both places, or it is lost on one side.
json::Value ToJSON(const Status& s) {
  json::Value v = json::Value::object();
  v["version"] = s.Version;
  v["pid"] = s.PID;
  putTime(v, "started", s.Started, false);
  v["network"] = s.Network;
  v["tenant"] = s.Tenant;
  putString(v, "account", s.Account, true);
  putString(v, "person", s.Person, true);
  putString(v, "machine", s.Machine, true);
  putTime(v, "machine_expires", s.MachineExpires, true);
  putString(v, "agent_id", s.AgentID, true);
  putTime(v, "agent_expires", s.AgentExpires, true);
  putString(v, "daemon_id", s.DaemonID, true);
  v["svids"] = list(s.SVIDs);
  putTime(v, "last_sync", s.LastSync, true);
  putString(v, "last_error", s.LastError, true);
  // Both nested records are written even when nothing is known yet: a default NATSInfo gives
  // {"url":"","connected":false}.
  v["nats"] = ToJSON(s.NATS);
  v["registrar"] = ToJSON(s.Registrar);
  v["sessions"] = list(s.Sessions);
  return v;
}

// AppendEventLine writes the same members by hand. A change of name, order or omission here must
// be made there too, or the two forms drift apart.
json::Value ToJSON(const Event& e) {
  json::Value v = json::Value::object();
  v["subject"] = e.Subject;
  putString(v, "reply", e.Reply, true);
  if (!e.Header.empty()) {
    json::Value h = json::Value::object();
    for (const auto& [name, values] : e.Header) {  // std::map: ascending byte order
      // This local hides the function template list within the loop. A name without values is
      // written with [].
      json::Value list = json::Value::array();
      for (const auto& value : values) list.push_back(value);
      h[name] = std::move(list);
    }
    v["header"] = std::move(h);
  }
  v["data"] = json::Base64(e.Data);
  putTime(v, "time", e.Time, false);
  return v;
}

json::Value ToJSON(const Response& r) {
  json::Value v = json::Value::object();
  v["ok"] = r.OK;
  putString(v, "error", r.Error, true);
  if (r.Status) v["status"] = ToJSON(*r.Status);
  if (r.Session) v["session"] = ToJSON(*r.Session);
  if (r.Ready) v["ready"] = true;
  if (r.Event) v["event"] = ToJSON(*r.Event);
  return v;
}

// The parts are views and references into `e`, which outlives the call, so no payload is copied.
void AppendEventLine(std::string& out, const Event& e) {
  AppendEventLine(out, EventParts{e.Subject, e.Reply, e.Header, e.Data, e.Time});
}

void AppendEventLine(std::string& out, const EventParts& e) {
  // The members and their order are those of ToJSON(Response) with only ok and event set.
  constexpr std::size_t kTime = 37;  // the longest time FormatRFC3339 writes, with its quotes
  // An estimate that saves regrowing; correctness does not rest on it. The 64 covers the fixed
  // text including that of a reply, and base64 takes 4 characters for every 3 bytes begun: 5 bytes
  // give (5 + 2) / 3 * 4 = 8. Header members and escapes are not counted, so the string may still
  // grow.
  out.reserve(out.size() + 64 + e.Subject.size() + e.Reply.size() + kTime + (e.Data.size() + 2) / 3 * 4);
  // Two objects are opened here, the response and its event; the last append closes both.
  out += R"({"ok":true,"event":{"subject":)";
  json::AppendQuoted(out, e.Subject);
  if (!e.Reply.empty()) {
    out += R"(,"reply":)";
    json::AppendQuoted(out, e.Reply);
  }
  if (!e.Header.empty()) {
    out += R"(,"header":{)";
    bool first_name = true;
    for (const auto& [name, values] : e.Header) {  // std::map: ascending byte order
      // The comma goes before every name but the first, so none trails before the closing brace.
      if (!first_name) out += ',';
      first_name = false;
      json::AppendQuoted(out, name);
      out += ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        json::AppendQuoted(out, values[i]);
      }
      out += ']';
    }
    out += '}';
  }
  // The quotes around the data are part of the literals, since base64 characters need no escaping.
  // Empty data gives "data":"". With subject a.b and data hi, the line so far is
  // {"ok":true,"event":{"subject":"a.b","data":"aGk= and the next literal ends the string.
  out += R"(,"data":")";
  json::AppendBase64(out, e.Data);
  out += R"(","time":")";
  text::AppendRFC3339(out, e.Time);  // digits, '-', ':', 'T', '.', 'Z' and '+': nothing to escape
  // Ends the time string, the event and the response. The line feed is what lets a reader find the
  // whole record with BufferedLine.
  out += "\"}}\n";
}

// The op is not checked against the known operations, and a missing one does not fail here; that
// is left to the caller.
base::Result<Request> RequestFromJSON(const json::Value& v) {
  Request r;
  MERVOK_READ(expectObject(v, "Request"));
  MERVOK_READ(json::GetString(v, "op", r.Op));
  MERVOK_READ(readOptional(v, "session", "SessionRequest", r.Session));
  MERVOK_READ(readOptional(v, "wait", "WaitRequest", r.Wait));
  return r;
}

base::Result<Status> StatusFromJSON(const json::Value& v) {
  Status s;
  MERVOK_READ(read(v, s));
  return s;
}

// An ok of false is a normal result at this level, not a failure: {} decodes to a Response with OK
// false and an empty Error. Turning that into ErrRefused is the part of DecodeResponse and
// Conn::Recv.
base::Result<Response> ResponseFromJSON(const json::Value& v) {
  Response r;
  MERVOK_READ(expectObject(v, "Response"));
  MERVOK_READ(json::GetBool(v, "ok", r.OK));
  MERVOK_READ(json::GetString(v, "error", r.Error));
  MERVOK_READ(readOptional(v, "status", "Status", r.Status));
  MERVOK_READ(readOptional(v, "session", "SessionInfo", r.Session));
  MERVOK_READ(json::GetBool(v, "ready", r.Ready));
  MERVOK_READ(readOptional(v, "event", "Event", r.Event));
  return r;
}

}  // namespace mervok::ipc
