// spiffe: the X.509-SVID record, its time rules and the checks that turn a server's certificate chain into one.
//
// An SVID is never changed once it is handed out (share it as SVIDPtr); every function here is pure, so call
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::spiffe {

// An X.509-SVID with the key generated for it.
struct SVID {
  // The SPIFFE ID: the text of the leaf's only URI.
  std::string ID;
  // The registration entry the SVID was minted for; empty for the agent SVID.
  std::string EntryID;
  // Leaf first, in the order the server sent them. Never empty in an SVID this module returns.
  std::vector<tlsutil::Cert> Chain;
  // ECDSA P-256 private key; the leaf certifies it.
  tlsutil::Key Key;

  // The chain and key as a TLS certificate (the leaf is Chain's first element).
  tlsutil::CertificatePtr TLSCertificate() const;
  // The leaf's not-after time (clamped to the range of TimePoint).
  text::TimePoint Expires() const;
  // Not-before plus half the validity span; see halfLife.
  text::TimePoint HalfLife() const;
};
using SVIDPtr = std::shared_ptr<const SVID>;

inline constexpr base::ErrorKind ErrNoSVID{"spire: response has no SVID"};
inline constexpr base::ErrorKind ErrSVIDKeyMismatch{"spire: SVID does not match our key"};
inline constexpr base::ErrorKind ErrSVIDURIs{"spire: SVID must carry exactly one URI"};

// The leaf checks of a server's answer: `der_chain` (leaf first; empty when the answer held no SVID) parsed in
// order, the leaf certifying `key` and carrying exactly one URI, which becomes ID. EntryID stays empty.
// Fails with "spire: response has no SVID", the certificate parser's failure unchanged, "spire: SVID does not
// match our key" or "spire: SVID must carry exactly one URI".
base::Result<SVID> svidFromChain(const std::vector<std::string>& der_chain, tlsutil::Key key);

// A certificate time: seconds since the Unix epoch and nanoseconds in the second. Wide enough for the whole
// range of X.509 times (years 0 to 9999), which TimePoint is not.
struct CertTime {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
};
CertTime notBefore(const X509* cert);
CertTime notAfter(const X509* cert);
// `t` as a TimePoint, clamped at its limits.
text::TimePoint clampTime(CertTime t);
// before + (after - before) / 2, where the difference is a signed 64-bit count of nanoseconds clamped at its
// limits and halved truncating toward zero; the result is clamped to TimePoint.
text::TimePoint halfLife(CertTime before, CertTime after);

}  // namespace mervok::spiffe
