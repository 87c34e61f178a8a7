/*
 * Builds an SVID from a server's certificates and works out when it expires and when half its life
 * is over. Certificate times pass from ASN.1 to seconds since the epoch, then to 128-bit
 * nanoseconds for the arithmetic, and are clamped to 64 bits only on the way to a TimePoint. The
 * time methods read the first element of Chain and so need a non-empty one, which svidFromChain
 * ensures.
 */
#include "spiffe/svid.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace mervok::spiffe {
namespace {

// The keyword keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 wide;

constexpr wide kNanos = 1'000'000'000;

wide toNanos(CertTime t) { return static_cast<wide>(t.Seconds) * kNanos + t.Nanos; }

int64_t clamp64(wide v) {
  constexpr wide lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v < lo ? lo : v > hi ? hi : v);
}

text::TimePoint fromNanos(wide ns) { return text::TimePoint(std::chrono::nanoseconds(clamp64(ns))); }

CertTime certTime(const ASN1_TIME* t) {
  std::tm tm{};
  // Certificates this program accepts always carry parsable times; a broken one counts as the epoch.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0, so May 2024 arrives as 124 and 4.
  const sys_days day = year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                      std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  const int64_t s =
      static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return CertTime{s, 0};
}

}  // namespace

CertTime notBefore(const X509* cert) { return certTime(X509_get0_notBefore(cert)); }
CertTime notAfter(const X509* cert) { return certTime(X509_get0_notAfter(cert)); }

text::TimePoint clampTime(CertTime t) { return fromNanos(toNanos(t)); }

text::TimePoint halfLife(CertTime before, CertTime after) {
  // The span is clamped before it is halved, so the half is at most about 146 years, however long
  // the certificate runs.
  const int64_t span = clamp64(toNanos(after) - toNanos(before));
  return fromNanos(toNanos(before) + span / 2);  // C++ division truncates toward zero
}

tlsutil::CertificatePtr SVID::TLSCertificate() const {
  return std::make_shared<const tlsutil::Certificate>(tlsutil::Certificate{Chain, Key});
}

text::TimePoint SVID::Expires() const { return clampTime(notAfter(Chain.front().get())); }

text::TimePoint SVID::HalfLife() const {
  const X509* leaf = Chain.front().get();
  return halfLife(notBefore(leaf), notAfter(leaf));
}

base::Result<SVID> svidFromChain(const std::vector<std::string>& der_chain, tlsutil::Key key) {
  if (der_chain.empty()) return base::Error(ErrNoSVID);
  SVID svid;
  for (const auto& der : der_chain) {
    auto cert = tlsutil::ParseCertDER(der);
    if (!cert) return cert.error();
    svid.Chain.push_back(std::move(*cert));
  }
  // The pointer is borrowed from Chain, which must not change while it is in use.
  const X509* leaf = svid.Chain.front().get();
  const tlsutil::Key pub = tlsutil::CertKey(leaf);
  // Only 1 means equal: EVP_PKEY_eq returns 0 for different keys and a negative value for
  // different types. The null tests come first so that it never gets a null key.
  if (!key || !pub || EVP_PKEY_eq(pub.get(), key.get()) != 1) {
    ERR_clear_error();  // keys of different types leave a reason on the queue
    return base::Error(ErrSVIDKeyMismatch);
  }
  auto uris = tlsutil::URIs(leaf);
  if (uris.size() != 1) return base::Error(ErrSVIDURIs);
  svid.ID = std::move(uris.front());
  svid.Key = std::move(key);
  return svid;
}

}  // namespace mervok::spiffe
