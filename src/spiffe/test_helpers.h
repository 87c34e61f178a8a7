// Small helpers shared by the spiffe tests.
#pragma once

#include <string>

#include "testutil/ca.h"
#include "tlsutil/tlsutil.h"

namespace mervok::spiffe::spiffetest {

// A certificate tmpl with some fields set (designated initializers warn under -Wextra with GCC 12).
template <class F>
testutil::CertTemplate tmpl(F set) {
  testutil::CertTemplate s;
  set(s);
  return s;
}

inline std::string DER(const tlsutil::Cert& c) { return tlsutil::CertDER(c.get()); }

// A key of a type the test CA does not make: ("ED25519") or ("EC", "secp256k1").
inline tlsutil::Key rawKey(const char* type, const char* curve = nullptr) {
  return tlsutil::ShareKey(tlsutil::PKeyPtr(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type)));
}

}  // namespace mervok::spiffe::spiffetest
