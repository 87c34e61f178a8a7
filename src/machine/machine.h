// machine: the machine credential, the long-lived identity of this computer inside the user's account.
//
// The credential is an X.509 certificate for a locally made EC P-256 key, issued during `mervok login`. Its
// three URI subject-alternative names state the trust domain (the network), the account, the person who
// joined the machine and the machine itself:
//
//   x509pop://TRUSTDOMAIN/account/ACCOUNT
//   x509pop://TRUSTDOMAIN/person/PERSON
//   x509pop://TRUSTDOMAIN/machine/MACHINE
//
// The module makes the key and the certificate request, writes the machine directory (key.pem, ca.pem and
// cert.pem, all 0600 in a 0700 directory) and reads it back with every consistency check. The presence of
// cert.pem is what "joined" means, so Save writes it last.
//
// Plain functions over immutable values: call from any thread. Nothing is logged here.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::machine {

// The largest cert.pem or key.pem Load reads: a chain of a few certificates takes a few kilobytes.
inline constexpr size_t kMaxFileBytes = 256 << 10;

// Load's answer when the directory holds no cert.pem: the machine has not joined yet.
inline constexpr base::ErrorKind ErrNotJoined{"machine: not joined; run `mervok login`"};
// The certificate's x509pop URIs do not give all of account, person and machine.
inline constexpr base::ErrorKind ErrMissingName{
    "machine: certificate lacks the x509pop account, person or machine name"};
// key.pem's key is not the key of cert.pem's first certificate.
inline constexpr base::ErrorKind ErrKeyMismatch{"machine: key does not match certificate"};
// cert.pem holds no parsable certificate ("machine: cert.pem: no certificate").
inline constexpr base::ErrorKind ErrNoCertificate{"machine: no certificate"};
// key.pem holds no PEM block at all ("machine: key.pem: no PEM key").
inline constexpr base::ErrorKind ErrNoPEMKey{"machine: no PEM key"};

// The four names a machine certificate states. None of them may contain "/" (the names are read back by
// splitting URI paths); the login command validates them before they reach this module.
struct Names {
  std::string TrustDomain;  // the SPIFFE trust domain: the network
  std::string Account;
  std::string Person;
  std::string Machine;

  // The three x509pop URIs, always in the order account, person, machine. The path is percent-escaped by the
  // URI rules (unreserved characters and $&+,/:;=@ stay as they are).
  std::vector<std::string> URIs() const;
  // "spiffe://TD/spire/agent/x509pop/account/A/person/P/machine/M": the SPIFFE ID the SPIRE server gives the
  // agent of this machine.
  std::string AgentID() const;

  friend bool operator==(const Names&, const Names&) = default;
};

// A loaded, consistent machine credential. Never changed once loaded.
struct Credential {
  tlsutil::Cert Cert;                // the leaf: the first certificate of cert.pem
  std::vector<tlsutil::Cert> Chain;  // every certificate of cert.pem in file order, the leaf first
  tlsutil::Key Key;                  // the EC private key of key.pem; its public key is the leaf's
  machine::Names Names;              // the names read from the leaf's URIs

  // The leaf's not-after time.
  text::TimePoint Expires() const;
};

// Reads the names back from a certificate's URIs. Only "x509pop" URIs whose unescaped path has exactly two
// segments count; each sets the trust domain to its host, and a first segment of "account", "person" or
// "machine" sets that name (a later URI overrides an earlier one). Fails with ErrMissingName unless account,
// person and machine are all non-empty; the trust domain may be empty.
base::Result<Names> NamesFromCert(const X509* cert);

// A fresh EC key on the NIST P-256 curve from the system's secure random source.
base::Result<tlsutil::Key> NewKey();

// A PKCS#10 request for `key`, as one PEM block "CERTIFICATE REQUEST". Its only content is the three URIs of
// `names` as subject-alternative names: empty subject, no other names, attributes or extensions. Signed by
// ECDSA with SHA-256.
base::Result<std::string> CSR(EVP_PKEY* key, const Names& names);

// Writes the machine directory `dir`: makes it private (0700, parents created), then key.pem (the key as
// SEC 1 DER in one "EC PRIVATE KEY" block), ca.pem (`ca_pem` unchanged) and last cert.pem (`cert_pem`
// unchanged), each 0600 by an atomic replace. Stops at the first failure and returns it unchanged; what was
// written before stays.
base::Result<void> Save(const std::filesystem::path& dir, EVP_PKEY* key, std::string_view cert_pem,
                        std::string_view ca_pem);

// Reads and checks the machine directory `dir`:
//   no cert.pem                              ErrNotJoined
//   other read failures (key.pem missing)    the file-system error, unchanged
//   cert.pem without a certificate           "machine: cert.pem: no certificate"
//   key.pem without a PEM block              "machine: key.pem: no PEM key"
//   key not SEC 1 EC                         the key parser's error
//   key is not the leaf's                    ErrKeyMismatch
//   names missing                            ErrMissingName
// The validity period, the issuer and ca.pem are not checked: callers decide what an expired credential means.
// Only regular files of at most kMaxFileBytes are read, and a symbolic link is refused (Save never makes one):
// "PATH is not a regular file", "PATH is a symbolic link, not a regular file", "PATH is larger than N bytes".
base::Result<Credential> Load(const std::filesystem::path& dir);

// Every "CERTIFICATE" block of `pem` parsed, in order; blocks of other types are skipped. A certificate that
// does not parse fails the whole call. No certificate block gives an empty list.
base::Result<std::vector<tlsutil::Cert>> ParseCerts(std::string_view pem);

}  // namespace mervok::machine
