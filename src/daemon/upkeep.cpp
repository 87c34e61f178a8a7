// Upkeep of the daemon's own /cli registration entry, and the /cli SVID as a TLS client certificate.
#include <algorithm>

#include "daemon/daemon.h"

namespace mervok::daemon {

using base::Error;
using std::chrono::nanoseconds;

void KickQueue::Send() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (wake_) wake_->request_stop();
}

bool KickQueue::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void KickQueue::Arm(std::stop_source wake) {
  std::lock_guard lock(mu_);
  if (pending_) wake.request_stop();
  wake_ = std::move(wake);
}

void KickQueue::Disarm() {
  std::lock_guard lock(mu_);
  wake_.reset();
}

std::shared_ptr<KickQueue> Daemon::kickCh() {
  std::lock_guard lock(mu_);
  if (!kicks_) kicks_ = std::make_shared<KickQueue>();
  return kicks_;
}

void Daemon::kick() { kickCh()->Send(); }

namespace {

// The schedule of the upkeep loop: when the next put is due and how long the next back-off is.
struct cliSchedule {
  nanoseconds backoff = kCLIRetryFirst;
  bool put_once = false;     // whether a put has been made
  text::TimePoint seen{};    // the machine certificate's expiry at the last put
  bool due_now = true;       // at the start and after a kick
  text::TimePoint due{};     // otherwise, when the next put is due

  // A new machine certificate is put at once; otherwise the put waits for its due time.
  bool Due(text::TimePoint machine_expires, text::TimePoint now) const {
    return !put_once || seen != machine_expires || due_now || now >= due;
  }
  void Putting(text::TimePoint machine_expires) {
    put_once = true;
    seen = machine_expires;
  }
  void Done(bool ok, text::TimePoint now) {
    due_now = false;
    if (ok) {
      due = now + kCLIRenewal;
      backoff = kCLIRetryFirst;
    } else {
      due = now + backoff;
      backoff = std::min<nanoseconds>(backoff * 2, kCLIRetryMax);
    }
  }
  nanoseconds Left(text::TimePoint now) const {
    if (due_now) return nanoseconds::zero();
    return std::max(nanoseconds::zero(), due - now);
  }
};

}  // namespace

void Daemon::KeepCLI(const std::stop_token& stop) {
  if (!Reg) return;
  const auto kicks = kickCh();
  cliSchedule schedule;
  for (;;) {
    const auto changed = Ident->Changed();
    const auto snap = Ident->Snapshot();
    nanoseconds wait = kCLIIdle;
    if (snap->Machine) {
      if (schedule.Due(snap->MachineExpires, now())) {
        schedule.Putting(snap->MachineExpires);
        const auto put = putCLI(base::Ctx{stop}, *snap);
        if (!put && stop.stop_requested()) return;
        schedule.Done(put.has_value(), now());
      }
      wait = schedule.Left(now());
    }

    std::stop_source wake;
    {
      std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
      kicks->Arm(wake);
      CLIPause(wake.get_token(), *changed, wait);
      kicks->Disarm();
    }
    if (stop.stop_requested()) return;
    if (kicks->TryReceive()) schedule.due_now = true;
  }
}

base::Result<void> Daemon::putCLI(const base::Ctx& ctx, const identity::Snapshot& snapshot) {
  auto entry = Reg->PutCLI(ctx, Self);
  {
    std::lock_guard lock(mu_);
    if (!entry) {
      reg_.Error = entry.error().message();
    } else {
      reg_.Registered = text::Local(now());
      reg_.Expires = entry->Expires;
      reg_.Error.clear();
    }
  }
  if (!entry) {
    Log.Warn("registrar: /cli entry not renewed", {{"err", entry.error()}});
    return entry.error();
  }
  Log.Info("registrar: /cli entry", {{"spiffe_id", entry->SpiffeID}, {"expires", entry->Expires}});
  if (!snapshot.ByID(entry->SpiffeID)) Ident->Reload();  // a new entry: fetch its SVID now
  return base::Ok();
}

base::Result<tlsutil::CertificatePtr> Daemon::CLICert() {
  const auto snap = Ident->Snapshot();
  const auto svid = snap->Find(Cfg.Identity.CLISuffix);
  if (!svid) {
    return Error(std::string(identity::ErrNoIdentity.Text) + ": no entry ending in " + Cfg.Identity.CLISuffix + " yet",
                 identity::ErrNoIdentity);
  }
  return svid->TLSCertificate();
}

}  // namespace mervok::daemon
