// The records of the control protocol as JSON: member order and omission on the way out, lenient matching on
// the way in.
#include "ipc/ipc.h"

namespace mervok::ipc {

namespace {

void putString(json::Value& v, const char* name, const std::string& s, bool omit_empty) {
  if (!omit_empty || !s.empty()) v[name] = s;
}

void putTime(json::Value& v, const char* name, const text::Time& t, bool omit_unset) {
  if (!omit_unset || !t.IsZero()) v[name] = text::FormatRFC3339(t);
}

template <class T>
json::Value list(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// Each reader below fills a record from an object; `what` names the record in failures.
base::Result<void> expectObject(const json::Value& v, std::string_view what) {
  if (v.is_object()) return base::Ok();
  return base::Error("json: cannot unmarshal " + json::TypeName(v) + " into " + std::string(what));
}

// The object member `name`, or null when missing or null; another type fails.
base::Result<const json::Value*> objectMember(const json::Value& obj, std::string_view name, std::string_view type) {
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

base::Result<void> read(const json::Value& v, Status& s);
base::Result<void> read(const json::Value& v, Event& e);

base::Result<void> read(const json::Value& v, SessionRequest& r) {
  MERVOK_READ(expectObject(v, "SessionRequest"));
  MERVOK_READ(json::GetString(v, "scope", r.scope));
  MERVOK_READ(json::GetString(v, "tenant", r.tenant));
  MERVOK_READ(json::GetString(v, "name", r.name));
  MERVOK_READ(json::GetInt(v, "pid", r.pid));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, WaitRequest& r) {
  MERVOK_READ(expectObject(v, "WaitRequest"));
  MERVOK_READ(json::GetString(v, "subject", r.subject));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, SVIDInfo& s) {
  MERVOK_READ(expectObject(v, "SVIDInfo"));
  MERVOK_READ(json::GetString(v, "id", s.id));
  MERVOK_READ(json::GetTime(v, "expires", s.expires));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, NATSInfo& n) {
  MERVOK_READ(expectObject(v, "NATSInfo"));
  MERVOK_READ(json::GetString(v, "url", n.url));
  MERVOK_READ(json::GetBool(v, "connected", n.connected));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, RegistrarInfo& r) {
  MERVOK_READ(expectObject(v, "RegistrarInfo"));
  MERVOK_READ(json::GetString(v, "url", r.url));
  MERVOK_READ(json::GetTime(v, "registered", r.registered));
  MERVOK_READ(json::GetTime(v, "expires", r.expires));
  MERVOK_READ(json::GetString(v, "error", r.error));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, SessionInfo& s) {
  MERVOK_READ(expectObject(v, "SessionInfo"));
  MERVOK_READ(json::GetString(v, "id", s.id));
  MERVOK_READ(json::GetString(v, "scope", s.scope));
  MERVOK_READ(json::GetString(v, "tenant", s.tenant));
  MERVOK_READ(json::GetString(v, "name", s.name));
  MERVOK_READ(json::GetInt(v, "pid", s.pid));
  MERVOK_READ(json::GetString(v, "spiffe_id", s.spiffe_id));
  MERVOK_READ(json::GetString(v, "socket", s.socket));
  MERVOK_READ(json::GetTime(v, "started", s.started));
  return base::Ok();
}

// A list member of records; missing or null leaves `out` alone.
template <class T>
base::Result<void> readList(const json::Value& obj, std::string_view name, std::string_view type, std::vector<T>& out) {
  const json::Value* m = json::Member(obj, name);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_array()) return json::TypeError(*m, name, type);
  std::vector<T> items;
  for (const auto& element : *m) {
    T item{};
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
  T item{};
  MERVOK_READ(read(**m, item));
  out = std::move(item);
  return base::Ok();
}

base::Result<void> read(const json::Value& v, Status& s) {
  MERVOK_READ(expectObject(v, "Status"));
  MERVOK_READ(json::GetString(v, "version", s.version));
  MERVOK_READ(json::GetInt(v, "pid", s.pid));
  MERVOK_READ(json::GetTime(v, "started", s.started));
  MERVOK_READ(json::GetString(v, "network", s.network));
  MERVOK_READ(json::GetString(v, "tenant", s.tenant));
  MERVOK_READ(json::GetString(v, "account", s.account));
  MERVOK_READ(json::GetString(v, "person", s.person));
  MERVOK_READ(json::GetString(v, "machine", s.machine));
  MERVOK_READ(json::GetTime(v, "machine_expires", s.machine_expires));
  MERVOK_READ(json::GetString(v, "agent_id", s.agent_id));
  MERVOK_READ(json::GetTime(v, "agent_expires", s.agent_expires));
  MERVOK_READ(json::GetString(v, "daemon_id", s.daemon_id));
  MERVOK_READ(readList(v, "svids", "[]SVIDInfo", s.svids));
  MERVOK_READ(json::GetTime(v, "last_sync", s.last_sync));
  MERVOK_READ(json::GetString(v, "last_error", s.last_error));
  MERVOK_READ(readRecord(v, "nats", "NATSInfo", s.nats));
  MERVOK_READ(readRecord(v, "registrar", "RegistrarInfo", s.registrar));
  MERVOK_READ(readList(v, "sessions", "[]SessionInfo", s.sessions));
  return base::Ok();
}

base::Result<void> read(const json::Value& v, Event& e) {
  MERVOK_READ(expectObject(v, "Event"));
  MERVOK_READ(json::GetString(v, "subject", e.subject));
  MERVOK_READ(json::GetString(v, "reply", e.reply));
  auto header = objectMember(v, "header", "map[string][]string");
  if (!header) return header.error();
  if (*header != nullptr) {
    std::map<std::string, std::vector<std::string>> h;
    for (const auto& member : (*header)->items()) {
      MERVOK_READ(json::GetStrings(**header, member.key(), h[member.key()]));
    }
    e.header = std::move(h);
  }
  MERVOK_READ(json::GetBytes(v, "data", e.data));
  MERVOK_READ(json::GetTime(v, "time", e.time));
  return base::Ok();
}

}  // namespace

Response Failure(const base::Error& e) {
  Response r;
  r.error = e.message();
  return r;
}

json::Value ToJSON(const SessionRequest& r) {
  json::Value v = json::Value::object();
  putString(v, "scope", r.scope, true);
  putString(v, "tenant", r.tenant, true);
  putString(v, "name", r.name, true);
  if (r.pid != 0) v["pid"] = r.pid;
  return v;
}

json::Value ToJSON(const WaitRequest& r) {
  json::Value v = json::Value::object();
  v["subject"] = r.subject;
  return v;
}

json::Value ToJSON(const Request& r) {
  json::Value v = json::Value::object();
  v["op"] = r.op;
  if (r.session) v["session"] = ToJSON(*r.session);
  if (r.wait) v["wait"] = ToJSON(*r.wait);
  return v;
}

json::Value ToJSON(const SVIDInfo& s) {
  json::Value v = json::Value::object();
  v["id"] = s.id;
  putTime(v, "expires", s.expires, false);
  return v;
}

json::Value ToJSON(const NATSInfo& n) {
  json::Value v = json::Value::object();
  v["url"] = n.url;
  v["connected"] = n.connected;
  return v;
}

json::Value ToJSON(const RegistrarInfo& r) {
  json::Value v = json::Value::object();
  v["url"] = r.url;
  putTime(v, "registered", r.registered, true);
  putTime(v, "expires", r.expires, true);
  putString(v, "error", r.error, true);
  return v;
}

json::Value ToJSON(const SessionInfo& s) {
  json::Value v = json::Value::object();
  v["id"] = s.id;
  putString(v, "scope", s.scope, true);
  v["tenant"] = s.tenant;
  putString(v, "name", s.name, true);
  if (s.pid != 0) v["pid"] = s.pid;
  v["spiffe_id"] = s.spiffe_id;
  v["socket"] = s.socket;
  putTime(v, "started", s.started, false);
  return v;
}

json::Value ToJSON(const Status& s) {
  json::Value v = json::Value::object();
  v["version"] = s.version;
  v["pid"] = s.pid;
  putTime(v, "started", s.started, false);
  v["network"] = s.network;
  v["tenant"] = s.tenant;
  putString(v, "account", s.account, true);
  putString(v, "person", s.person, true);
  putString(v, "machine", s.machine, true);
  putTime(v, "machine_expires", s.machine_expires, true);
  putString(v, "agent_id", s.agent_id, true);
  putTime(v, "agent_expires", s.agent_expires, true);
  putString(v, "daemon_id", s.daemon_id, true);
  v["svids"] = list(s.svids);
  putTime(v, "last_sync", s.last_sync, true);
  putString(v, "last_error", s.last_error, true);
  v["nats"] = ToJSON(s.nats);
  v["registrar"] = ToJSON(s.registrar);
  v["sessions"] = list(s.sessions);
  return v;
}

json::Value ToJSON(const Event& e) {
  json::Value v = json::Value::object();
  v["subject"] = e.subject;
  putString(v, "reply", e.reply, true);
  if (!e.header.empty()) {
    json::Value h = json::Value::object();
    for (const auto& [name, values] : e.header) {  // std::map: ascending byte order
      json::Value list = json::Value::array();
      for (const auto& value : values) list.push_back(value);
      h[name] = std::move(list);
    }
    v["header"] = std::move(h);
  }
  v["data"] = json::Base64(e.data);
  putTime(v, "time", e.time, false);
  return v;
}

json::Value ToJSON(const Response& r) {
  json::Value v = json::Value::object();
  v["ok"] = r.ok;
  putString(v, "error", r.error, true);
  if (r.status) v["status"] = ToJSON(*r.status);
  if (r.session) v["session"] = ToJSON(*r.session);
  if (r.ready) v["ready"] = true;
  if (r.event) v["event"] = ToJSON(*r.event);
  return v;
}

base::Result<Request> RequestFromJSON(const json::Value& v) {
  Request r;
  MERVOK_READ(expectObject(v, "Request"));
  MERVOK_READ(json::GetString(v, "op", r.op));
  MERVOK_READ(readOptional(v, "session", "SessionRequest", r.session));
  MERVOK_READ(readOptional(v, "wait", "WaitRequest", r.wait));
  return r;
}

base::Result<Status> StatusFromJSON(const json::Value& v) {
  Status s;
  MERVOK_READ(read(v, s));
  return s;
}

base::Result<Response> ResponseFromJSON(const json::Value& v) {
  Response r;
  MERVOK_READ(expectObject(v, "Response"));
  MERVOK_READ(json::GetBool(v, "ok", r.ok));
  MERVOK_READ(json::GetString(v, "error", r.error));
  MERVOK_READ(readOptional(v, "status", "Status", r.status));
  MERVOK_READ(readOptional(v, "session", "SessionInfo", r.session));
  MERVOK_READ(json::GetBool(v, "ready", r.ready));
  MERVOK_READ(readOptional(v, "event", "Event", r.event));
  return r;
}

}  // namespace mervok::ipc
