/*
 * Keeps the agent SVID, the SVIDs of its entries and the trust bundle current, and hands them to
 * readers as snapshots. Run loops over Sync: each pass loads the machine credential, attests or
 * renews the agent, opens a session with that agent SVID, refreshes the bundle and mints what is
 * due. Progress goes through publish, which swaps in a changed copy under mu_ and then fires the
 * signal handed out by Changed. The free functions decide reuse, retry delay and next sync time
 * from their arguments alone. Fields such as attested_, entry_set_ and unsaved_ are used without
 * mu_, so syncs must not overlap.
 */
#include "identity/identity.h"
#include "identity/sync.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <algorithm>
#include <map>
#include <utility>

namespace mervok::identity {
namespace {

using std::chrono::nanoseconds;

// The serial number of a certificate in decimal.
std::string serialDecimal(const X509* cert) {
  // With a null second argument ASN1_INTEGER_to_BN allocates a new BIGNUM, which the unique_ptr
  // then owns.
  std::unique_ptr<BIGNUM, tlsutil::Free<BN_free>> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "";
  // BN_bn2dec returns an allocated string, so it is copied into `out` before OPENSSL_free releases
  // it.
  char* dec = BN_bn2dec(bn.get());
  if (!dec) return "";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

// The path of a URI: what follows the authority, up to a query or fragment. Empty when `id` is no URI.
std::optional<std::string_view> uriPath(std::string_view id) {
  const size_t colon = id.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  // Checks the scheme: a letter first, then letters, digits, '+', '-' or '.'.
  for (size_t i = 0; i < colon; ++i) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = id.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string_view();
    rest.remove_prefix(slash);
  }
  return rest;
}

// The path with its percent escapes decoded; none when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the path: in "a%2" the escape starts at 1 and 1 + 2 reaches the
    // size 3, so it is rejected.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexval(path[i + 1]);
    const int lo = hexval(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not decoded again, so "%252F" becomes
    // "%2F".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// ---- Snapshot ----

spiffe::SVIDPtr Snapshot::Find(std::string_view suffix) const {
  // The first match in SVIDs order wins, and an ID whose path cannot be read is passed over. The
  // suffix is compared with the decoded path, so it must be given unescaped.
  for (const auto& s : SVIDs) {
    auto path = uriPath(s->ID);
    if (!path) continue;
    auto plain = unescapePath(*path);
    if (!plain) continue;
    // The size test comes first because the unsigned subtraction would wrap for a longer suffix.
    // With "/ns/web" and "/web" the comparison starts at 7 - 4 = 3.
    if (plain->size() >= suffix.size() && plain->compare(plain->size() - suffix.size(), suffix.size(), suffix) == 0) {
      return s;
    }
  }
  return nullptr;
}

// Compares the whole ID byte for byte, without the decoding that Find does.
spiffe::SVIDPtr Snapshot::ByID(std::string_view id) const {
  for (const auto& s : SVIDs) {
    if (s->ID == id) return s;
  }
  return nullptr;
}

tlsutil::Pool Snapshot::Roots() const { return Bundle ? Bundle->Pool() : tlsutil::Pool(); }

// ---- pure decisions ----

nanoseconds RetryDelay(int failures) {
  constexpr nanoseconds kMax = std::chrono::seconds(60);
  // Keeps the shift count below from going negative.
  if (failures < 1) failures = 1;
  if (failures > 7) return kMax;  // 2^6 s already passes the cap
  // Doubles from one second: 1 failure waits 1 s, 4 wait 8 s, and 7 would give 64 s but are held
  // to 60 s.
  const nanoseconds d = std::chrono::seconds(int64_t{1} << (failures - 1));
  return std::min(d, kMax);
}

// Compares position by position, certificates by their DER bytes and JWT authorities by KeyID, so
// a mere reordering counts as a change and makes sync save the bundle again.
bool sameRoots(const spiffe::Bundle& a, const spiffe::Bundle& b) {
  if (a.X509Authorities.size() != b.X509Authorities.size()) return false;
  if (a.JWTAuthorities.size() != b.JWTAuthorities.size()) return false;
  for (size_t i = 0; i < a.X509Authorities.size(); ++i) {
    if (tlsutil::CertDER(a.X509Authorities[i].get()) != tlsutil::CertDER(b.X509Authorities[i].get())) {
      return false;
    }
  }
  for (size_t i = 0; i < a.JWTAuthorities.size(); ++i) {
    if (a.JWTAuthorities[i].KeyID != b.JWTAuthorities[i].KeyID) return false;
  }
  return true;
}

// Picks the earliest of the poll time and the half-lives: with a poll due in 10 minutes and one
// half-life in 4, the answer is 4 minutes from now. It may lie in the past; Run turns that into no
// wait.
TimePoint nextSync(TimePoint now, nanoseconds poll, const spiffe::SVIDPtr& agent,
                   const std::vector<spiffe::SVIDPtr>& svids) {
  TimePoint next = now + poll;
  if (agent && agent->HalfLife() < next) next = agent->HalfLife();
  for (const auto& s : svids) {
    if (s->HalfLife() < next) next = s->HalfLife();
  }
  return next;
}

// Reused SVIDs come first in the result and minted ones after them, so the order can differ from
// that of `entries`. `mint` is called at most once, with all due entries together.
Refreshed refreshSVIDs(const MintFn& mint, const std::vector<spire::Entry>& entries,
                       const std::vector<spiffe::SVIDPtr>& old, TimePoint now, const NotedFn& on_noted) {
  std::map<std::string, spiffe::SVIDPtr, std::less<>> by_entry;
  for (const auto& s : old) by_entry[s->EntryID] = s;  // a later duplicate replaces an earlier one

  Refreshed out;
  std::vector<spire::Entry> need;
  for (const auto& e : entries) {
    if (&e != &entries.front()) out.Noted += ",";
    out.Noted += e.ID + "=" + e.SpiffeID;
    auto it = by_entry.find(e.ID);
    // An SVID is reused only while its entry still names the same SPIFFE ID and its half-life is
    // ahead; at the half-life itself it is already due.
    if (it != by_entry.end() && it->second->ID == e.SpiffeID && now < it->second->HalfLife()) {
      out.SVIDs.push_back(it->second);
    } else {
      need.push_back(e);
    }
  }
  if (on_noted) on_noted(out.Noted);
  if (need.empty()) return out;

  spire::Minted minted = mint(need);
  out.SVIDs.insert(out.SVIDs.end(), minted.SVIDs.begin(), minted.SVIDs.end());
  if (minted.Err) {
    // Without a replacement an SVID keeps being served until it expires.
    for (const auto& e : need) {
      auto it = by_entry.find(e.ID);
      if (it == by_entry.end() || !(now < it->second->Expires())) continue;
      if (std::find(out.SVIDs.begin(), out.SVIDs.end(), it->second) != out.SVIDs.end()) continue;
      out.SVIDs.push_back(it->second);
    }
    // The error travels beside the SVIDs, so the caller can publish what is usable and still
    // report the failure.
    out.Err = std::move(minted.Err);
  }
  return out;
}

// ---- Manager ----

namespace {

ManagerOptions withDefaults(ManagerOptions o) {
  if (!o.Now) {
    o.Now = [] { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); };
  }
  if (o.PollInterval == nanoseconds::zero()) o.PollInterval = kDefaultPollInterval;
  if (!o.Pause) {
    // The wait ends early when Reload sends its kick or a stop is requested.
    o.Pause = [](const std::stop_token& stop, nanoseconds d, base::Kick& reload) {
      (void)reload.WaitFor(stop, std::chrono::duration_cast<base::Clock::duration>(d));
    };
  }
  return o;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : opts_(withDefaults(std::move(options))), changed_(std::make_shared<base::Signal>()) {
  // A snapshot exists from construction on, so publish can copy *snap_ without a null check. If no
  // bundle was given in the options, the first sync fetches one.
  auto first = std::make_shared<identity::Snapshot>();
  first->Bundle = opts_.Bundle;
  snap_ = std::move(first);
}

SnapshotPtr Manager::Snapshot() {
  std::lock_guard l(mu_);
  return snap_;
}

// A waiter should take this signal before it reads Snapshot; in the other order, a publish between
// the two calls would go unnoticed.
std::shared_ptr<const base::Signal> Manager::Changed() {
  std::lock_guard l(mu_);
  return changed_;
}

void Manager::Reload() {
  reload_.Send();
}

// Readers holding the old snapshot are undisturbed, since the change is made on a copy. `change`
// runs under mu_, so it should be short and not call back into Snapshot, Changed or publish.
void Manager::publish(const std::function<void(identity::Snapshot&)>& change) {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard l(mu_);
    auto next = std::make_shared<identity::Snapshot>(*snap_);
    change(*next);
    snap_ = std::move(next);
    // Swapped under the same lock as snap_, so whoever wakes on the old signal finds the new
    // snapshot. Firing waits until the lock is released, so woken readers are not held up by it.
    fired = std::exchange(changed_, std::make_shared<base::Signal>());
  }
  fired->Fire();
}

// Returns only once a stop is requested; a failed sync just leads to a later retry.
base::Result<void> Manager::Run(const std::stop_token& stop) {
  int failures = 0;
  for (;;) {
    const base::Ctx ctx{stop};
    auto next = Sync(ctx);
    nanoseconds wait{0};
    if (!next) {
      // A failure during shutdown is reported as cancellation and is neither logged nor counted.
      if (stop.stop_requested()) return base::Error(base::ErrCanceled);
      ++failures;
      const nanoseconds retry = RetryDelay(failures);
      opts_.Log.Warn("identity sync failed", {{"err", next.error()}, {"retry", retry}});
      wait = retry;
    } else {
      failures = 0;
      wait = *next - opts_.Now();
    }
    // The due time may have passed while the sync ran, which makes the difference negative.
    if (wait < nanoseconds::zero()) wait = nanoseconds::zero();
    if (stop.stop_requested()) return base::Error(base::ErrCanceled);
    opts_.Pause(stop, wait, reload_);
    if (stop.stop_requested()) return base::Error(base::ErrCanceled);
  }
}

// Wraps sync so that every error it returns also reaches readers as LastError.
base::Result<TimePoint> Manager::Sync(const base::Ctx& ctx) {
  auto r = sync(ctx);
  if (!r) {
    const std::string message = r.error().message();
    publish([&](identity::Snapshot& s) { s.LastError = message; });
  }
  return r;
}

// Takes the pointer by value because sync passes unsaved_ itself, which is reassigned or cleared
// here while the bundle is still in use.
void Manager::saveBundle(spiffe::BundlePtr bundle) {
  if (!opts_.SaveBundle) return;
  if (auto r = opts_.SaveBundle(*bundle); !r) {
    // Kept for the next sync; only the first failure of a spell is logged.
    if (!unsaved_) opts_.Log.Warn("saving bundle failed", {{"err", r.error()}});
    unsaved_ = std::move(bundle);
    return;
  }
  unsaved_ = nullptr;
}

base::Result<spiffe::SVIDPtr> Manager::agentSVID(const base::Ctx& ctx, const identity::Snapshot& snap,
                                                const spiffe::Bundle& bundle, const machine::Credential& cred,
                                                TimePoint now) {
  const std::string serial = serialDecimal(cred.Cert.get());
  // Attests anew when there is no agent SVID, when it has expired, or when the machine
  // certificate's serial differs from the one last attested with.
  if (!snap.Agent || attested_ != serial || !(now < snap.Agent->Expires())) {
    auto agent = opts_.Client.Attest(ctx, bundle, cred);
    if (!agent) return agent.error();
    attested_ = serial;
    opts_.Log.Info("attested", {{"agent", (*agent)->ID}, {"expires", (*agent)->Expires()}});
    return agent;
  }
  // From here the agent SVID is unexpired and belongs to this certificate: before its half-life it
  // is reused, after it renewed.
  if (now < snap.Agent->HalfLife()) return snap.Agent;

  auto session = opts_.Client.Session(bundle, snap.Agent);
  if (!session) return session.error();
  auto renewed = session->RenewAgent(ctx.WithTimeout(kCallTimeout));
  (void)session->Close();
  if (renewed) return renewed;
  opts_.Log.Warn("agent renewal failed, attesting again", {{"err", renewed.error()}});
  // attested_ needs no update here, because reaching this point means it already equals the
  // serial.
  return opts_.Client.Attest(ctx, bundle, cred);
}

base::Result<TimePoint> Manager::sync(const base::Ctx& ctx) {
  // One reading of the clock serves the whole pass, from the expiry checks to LastSync.
  const TimePoint now = opts_.Now();
  const SnapshotPtr snap = Snapshot();
  if (unsaved_) saveBundle(unsaved_);  // a save that failed is tried again, whatever the sync does next

  auto cred = opts_.LoadCredential();
  if (!cred) return cred.error();
  const TimePoint expires = cred->Expires();
  if (!(now < expires)) {
    return base::Error("machine certificate expired " + text::FormatRFC3339Seconds(text::UTC(expires)) +
                       "; run `mervok login`");
  }
  // Published before any remote step, so readers see the machine's details even if the rest of the
  // sync fails.
  publish([&](identity::Snapshot& s) {
    s.Machine = cred->Names;
    s.MachineExpires = expires;
  });

  spiffe::BundlePtr bundle = snap->Bundle;
  if (!bundle) {
    auto fetched = opts_.FetchBundle(ctx);
    if (!fetched) return fetched.error();
    bundle = *fetched;
    saveBundle(bundle);
    publish([&](identity::Snapshot& s) { s.Bundle = bundle; });
  }

  auto agent = agentSVID(ctx, *snap, *bundle, *cred, now);
  if (!agent) return agent.error();
  publish([&](identity::Snapshot& s) { s.Agent = *agent; });

  auto session = opts_.Client.Session(*bundle, *agent);
  if (!session) return session.error();
  // Closes the session on every return below. It is declared after `session` and so is destroyed
  // first, while the reference is still valid.
  struct Closer {
    spire::Session& s;
    ~Closer() { (void)s.Close(); }
  } closer{*session};

  // A failed refresh does not end the sync; it goes on with the bundle it has.
  if (auto fresh = session->Bundle(ctx.WithTimeout(kCallTimeout)); !fresh) {
    opts_.Log.Warn("bundle refresh failed", {{"err", fresh.error()}});
  } else if (!sameRoots(**fresh, *bundle)) {
    bundle = *fresh;
    saveBundle(bundle);
  }

  auto entries = session->Entries(ctx.WithTimeout(kCallTimeout));
  if (!entries) return entries.error();

  Refreshed fresh = refreshSVIDs(
      [&](const std::vector<spire::Entry>& need) { return session->MintX509(ctx.WithTimeout(kCallTimeout), need); },
      *entries, snap->SVIDs, now, [&](const std::string& noted) {
        // Logs the entry count only when the set differs from that of the last sync.
        if (noted == entry_set_) return;
        opts_.Log.Info("authorized entries", {{"count", entries->size()}});
        entry_set_ = noted;
      });

  // Bundle and SVIDs change in one step, so no reader sees new SVIDs beside the old bundle. After
  // a minting error LastError is left alone here, and Sync sets it from the error returned below.
  publish([&](identity::Snapshot& s) {
    s.Bundle = bundle;
    s.SVIDs = fresh.SVIDs;
    s.LastSync = now;
    if (!fresh.Err) s.LastError.clear();
  });
  if (fresh.Err) return *fresh.Err;
  return nextSync(now, opts_.PollInterval, *agent, fresh.SVIDs);
}

// Works from one snapshot and needs an SVID with exactly this ID plus an agent and a bundle;
// otherwise it fails with ErrNoIdentity before opening a session. The token is requested by the
// SVID's entry ID, over a session of its own.
base::Result<std::string> Manager::MintJWT(const base::Ctx& ctx, std::string_view spiffe_id,
                                           const std::vector<std::string>& audience) {
  const SnapshotPtr snap = Snapshot();
  spiffe::SVIDPtr svid = snap->ByID(spiffe_id);
  if (!svid || !snap->Agent || !snap->Bundle) {
    return base::Error(std::string(ErrNoIdentity.Text) + ": " + std::string(spiffe_id), ErrNoIdentity);
  }
  auto session = opts_.Client.Session(*snap->Bundle, snap->Agent);
  if (!session) return session.error();
  auto token = session->MintJWT(ctx.WithTimeout(kCallTimeout), svid->EntryID, audience);
  (void)session->Close();
  return token;
}

}  // namespace mervok::identity
