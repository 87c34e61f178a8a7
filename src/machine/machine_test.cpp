#include "machine/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "fsutil/fsutil.h"
#include "testutil/ca.h"
#include "testutil/testutil.h"

namespace mervok::machine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tlsutil::Free;

// --- test material ----------------------------------------------------------------------------------

using testutil::KeyType;
const testutil::SysTime kNow = std::chrono::system_clock::from_time_t(1700000000);

const testutil::CA& testCA() {
  static const auto* ca = [] {
    testutil::CertTemplate tmpl;
    tmpl.CommonName = "Test CA";
    tmpl.KeyType = KeyType::kP384;
    return new testutil::CA(kNow, tmpl);
  }();
  return *ca;
}

// A certificate from the test CA for `key` with `uris`, valid for a day after kNow unless said otherwise.
tlsutil::Cert mint(const tlsutil::Key& key, std::vector<std::string> uris,
                   std::chrono::seconds not_after = std::chrono::hours(24)) {
  testutil::CertTemplate tmpl;
  tmpl.URIs = std::move(uris);
  tmpl.Key = key;
  tmpl.NotAfter = not_after;
  return testCA().Issue(tmpl).Chain.front();
}

std::string pem(const tlsutil::Cert& c) { return testutil::CertsPEM({c}); }
std::string sec1PEM(const tlsutil::Key& key) { return testutil::KeyPEMSEC1(key.get()); }

// The traditional form of an RSA key ("RSA PRIVATE KEY"), which is no SEC 1 key.
std::string rsaPEM(EVP_PKEY* key) {
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pemBlock(std::string_view type, std::string_view der) {
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), std::string(type).c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Runs a shell command and gives its standard output and error.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

const Names kNames{"example.test", "acme", "ada@example.com", "dev-box"};
const std::vector<std::string> kURIs{"x509pop://example.test/account/acme",
                                     "x509pop://example.test/person/ada@example.com",
                                     "x509pop://example.test/machine/dev-box"};

// --- names and URIs ------------------------------------------------------------------------------------

TEST(Names, URIsAndAgentID) {
  EXPECT_EQ(kNames.URIs(), kURIs);
  EXPECT_EQ(kNames.AgentID(),
            "spiffe://example.test/spire/agent/x509pop/account/acme/person/ada@example.com/machine/dev-box");
  EXPECT_EQ((Names{"td", "a", "p", "m"}.AgentID()),
            "spiffe://td/spire/agent/x509pop/account/a/person/p/machine/m");
}

TEST(Names, URIsEscapeThePathAndReadBackUnescaped) {
  struct Case {
    Names names;
    std::vector<std::string> uris;
  };
  const Case cases[] = {
      {{"td", "a b", "p?q", "m#1"},
       {"x509pop://td/account/a%20b", "x509pop://td/person/p%3Fq", "x509pop://td/machine/m%231"}},
      {{"td", "50%", "é", "x~y_z.w-v"},
       {"x509pop://td/account/50%25", "x509pop://td/person/%C3%A9", "x509pop://td/machine/x~y_z.w-v"}},
      // Reserved characters without meaning in a path stay.
      {{"td", "a$&+,;=:@b", "p", "m"},
       {"x509pop://td/account/a$&+,;=:@b", "x509pop://td/person/p", "x509pop://td/machine/m"}},
      {{"t d", "a", "p", "m"},
       {"x509pop://t%20d/account/a", "x509pop://t%20d/person/p", "x509pop://t%20d/machine/m"}},
      {{"", "a", "p", "m"}, {"x509pop:///account/a", "x509pop:///person/p", "x509pop:///machine/m"}},
  };
  const auto key = testutil::NewKey(KeyType::kP256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uris[0]);
    EXPECT_EQ(c.names.URIs(), c.uris);
    const auto cert = mint(key, c.names.URIs());
    auto names = NamesFromCert(cert.get());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.names);
  }
}

TEST(NamesFromCert, ReadsTheURIsByTheirRules) {
  struct Case {
    std::string what;
    std::vector<std::string> uris;
    Names want;  // empty account: the names are refused
  };
  const Case cases[] = {
      {"the three names",
       {"x509pop://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m"},
       {"td", "a", "p", "m"}},
      {"any order",
       {"x509pop://td/machine/m", "x509pop://td/account/a", "x509pop://td/person/p"},
       {"td", "a", "p", "m"}},
      {"the later account wins",
       {"x509pop://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m", "x509pop://td/account/b"},
       {"td", "b", "p", "m"}},
      {"each two-segment URI sets the trust domain, whatever its kind",
       {"x509pop://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m", "x509pop://other/team/t"},
       {"other", "a", "p", "m"}},
      {"three segments are ignored",
       {"x509pop://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m", "x509pop://x/account/a/b"},
       {"td", "a", "p", "m"}},
      {"an escaped slash makes three segments",
       {"x509pop://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m", "x509pop://x/account/b%2Fc"},
       {"td", "a", "p", "m"}},
      {"other schemes are ignored",
       {"spiffe://x/account/z", "x509pop://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m",
        "https://y/person/q"},
       {"td", "a", "p", "m"}},
      {"the scheme is read without regard to case",
       {"X509POP://td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m"},
       {"td", "a", "p", "m"}},
      {"query and fragment are not part of the path",
       {"x509pop://td/account/a?x=1", "x509pop://td/person/p#f", "x509pop://td/machine/m"},
       {"td", "a", "p", "m"}},
      {"no authority: empty trust domain",
       {"x509pop:/account/a", "x509pop:/person/p", "x509pop:/machine/m"},
       {"", "a", "p", "m"}},
      {"user info is not part of the host",
       {"x509pop://u@td/account/a", "x509pop://td/person/p", "x509pop://td/machine/m"},
       {"td", "a", "p", "m"}},
      {"empty second segment leaves the account empty",
       {"x509pop://td/account/", "x509pop://td/person/p", "x509pop://td/machine/m"},
       {}},
      {"a bad escape is not a URI",
       {"x509pop://td/account/a%zz", "x509pop://td/person/p", "x509pop://td/machine/m"},
       {}},
      {"opaque URI has no path", {"x509pop:account/a", "x509pop://td/person/p", "x509pop://td/machine/m"}, {}},
      {"person missing", {"x509pop://td/account/a", "x509pop://td/machine/m"}, {}},
      {"machine missing", {"x509pop://td/account/a", "x509pop://td/person/p"}, {}},
      {"no URIs", {}, {}},
  };
  const auto key = testutil::NewKey(KeyType::kP256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cert = mint(key, c.uris);
    auto names = NamesFromCert(cert.get());
    if (c.want.Account.empty()) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().message(), "machine: certificate lacks the x509pop account, person or machine name");
      EXPECT_TRUE(names.error().Is(ErrMissingName));
    } else {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, c.want);
    }
  }
}

// --- keys and requests ---------------------------------------------------------------------------------

TEST(NewKey, MakesDistinctP256Keys) {
  auto a = NewKey();
  auto b = NewKey();
  ASSERT_TRUE(a && b);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(a->get(), "group", group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_NE(EVP_PKEY_eq(a->get(), b->get()), 1);
}

TEST(CSR, HoldsOnlyTheThreeURIsAndIsSignedByTheKey) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto csr = CSR(key->get(), kNames);
  ASSERT_TRUE(csr) << csr.error().message();
  EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << *csr;

  tlsutil::BIOPtr bio(BIO_new_mem_buf(csr->data(), static_cast<int>(csr->size())));
  std::unique_ptr<X509_REQ, Free<X509_REQ_free>> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), key->get()), 1);
  EXPECT_EQ(X509_REQ_get_version(req.get()), X509_REQ_VERSION_1);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key->get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  // One attribute (the extension request) holding one extension (the names).
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  std::vector<std::string> uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    ASSERT_EQ(g->type, GEN_URI);
    uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.uniformResourceIdentifier)),
                      ASN1_STRING_length(g->d.uniformResourceIdentifier));
  }
  GENERAL_NAMES_free(gens);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_EQ(uris, kURIs);
}

TEST(CSR, AcceptedByTheOpenSSLCommand) {
  testutil::TempDir dir;
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto csr = CSR(key->get(), kNames);
  ASSERT_TRUE(csr);
  testutil::WriteAll(dir.path() / "req.pem", *csr);
  const std::string out = run("openssl req -in " + (dir.path() / "req.pem").string() + " -noout -verify -text");
  EXPECT_THAT(out, HasSubstr("verify OK")) << out;
  EXPECT_THAT(out, HasSubstr("Subject: \n")) << out;
  EXPECT_THAT(out, HasSubstr("Signature Algorithm: ecdsa-with-SHA256")) << out;
  // The attributes hold the requested extensions, and those only the names.
  const size_t from = out.find("Attributes:\n"), to = out.find("Signature Algorithm:");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << out;
  std::vector<std::string> lines;
  for (size_t at = from; out.find('\n', at) < to;) {
    const size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
    at = nl + 1;
  }
  EXPECT_THAT(lines, ElementsAre("Attributes:", "Requested Extensions:", "X509v3 Subject Alternative Name: ",
                                 "URI:x509pop://example.test/account/acme, "
                                 "URI:x509pop://example.test/person/ada@example.com, "
                                 "URI:x509pop://example.test/machine/dev-box"));
}

// --- the machine directory -----------------------------------------------------------------------------

struct MachineDirTest : ::testing::Test {
  testutil::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "config" / "machine";
  tlsutil::Cert ca = testCA().cert();
  tlsutil::Key key = testutil::NewKey(KeyType::kP256);
  tlsutil::Cert leaf = mint(key, kURIs);

  void write(const std::string& name, const std::string& data) { testutil::WriteAll(dir / name, data, 0600); }
  void writeKey(const std::string& data) { write("key.pem", data); }
  void writeCert(const std::string& data) { write("cert.pem", data); }
};

TEST_F(MachineDirTest, SaveWritesThreePrivateFilesThatLoadReadsBack) {
  const std::string cert_pem = pem(leaf) + "\n";
  const std::string ca_pem = pem(ca) + "\n";
  ASSERT_TRUE(Save(dir, key.get(), cert_pem, ca_pem));

  EXPECT_EQ(testutil::Names(dir), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  EXPECT_EQ(testutil::Mode(dir), 0700);
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(testutil::Mode(dir / f), 0600);
  }
  EXPECT_EQ(testutil::ReadAll(dir / "cert.pem"), cert_pem);
  EXPECT_EQ(testutil::ReadAll(dir / "ca.pem"), ca_pem);
  // SEC 1 with the named curve, as OpenSSL writes it in its traditional form.
  const std::string key_pem = testutil::ReadAll(dir / "key.pem");
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key_pem;
  EXPECT_EQ(key_pem, sec1PEM(key));

  auto cred = Load(dir);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(X509_cmp(cred->Cert.get(), leaf.get()), 0);
  ASSERT_EQ(cred->Chain.size(), 1u);
  EXPECT_EQ(cred->Chain[0], cred->Cert);
  EXPECT_EQ(EVP_PKEY_eq(cred->Key.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(cred->Key.get()), EVP_PKEY_EC);
  EXPECT_EQ(cred->Names, kNames);
  EXPECT_EQ(cred->Expires(), kNow + std::chrono::hours(24));
}

TEST_F(MachineDirTest, SaveMakesAnExistingDirectoryPrivateAndReplacesFiles) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  writeCert("old");
  writeKey("old");
  ASSERT_TRUE(Save(dir, key.get(), pem(leaf), pem(ca)));
  EXPECT_EQ(testutil::Mode(dir), 0700);
  EXPECT_EQ(testutil::Names(dir), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  EXPECT_TRUE(Load(dir));
}

TEST_F(MachineDirTest, SaveWritesCertLastSoAFailedJoinIsNotJoined) {
  // A directory in ca.pem's place makes the step before cert.pem fail.
  std::filesystem::create_directories(dir / "ca.pem" / "x");
  auto r = Save(dir, key.get(), pem(leaf), pem(ca));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("ca.pem"));
  EXPECT_TRUE(r.error().Is(std::errc::is_a_directory) || r.error().Is(std::errc::directory_not_empty))
      << r.error().message();
  EXPECT_EQ(testutil::Names(dir), (std::vector<std::string>{"ca.pem", "key.pem"}));
  auto cred = Load(dir);
  ASSERT_FALSE(cred);
  EXPECT_TRUE(cred.error().Is(ErrNotJoined));
}

TEST_F(MachineDirTest, SaveRefusesAKeyThatIsNotEC) {
  const auto rsa = testutil::NewKey(KeyType::kRSA2048);
  auto r = Save(dir, rsa.get(), pem(leaf), pem(ca));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "machine: the key is not an EC key");
  EXPECT_FALSE(std::filesystem::exists(dir / "key.pem"));
}

TEST_F(MachineDirTest, LoadFailures) {
  const auto other = testutil::NewKey(KeyType::kP256);
  const auto rsa = testutil::NewKey(KeyType::kRSA2048);
  const auto nameless = mint(key, {"x509pop://td/account/a", "x509pop://td/machine/m"});
  std::unique_ptr<X509_REQ, Free<X509_REQ_free>> req(X509_REQ_new());
  X509_REQ_set_pubkey(req.get(), key.get());
  X509_REQ_sign(req.get(), key.get(), EVP_sha256());
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  const std::string csr_pem(data, static_cast<size_t>(BIO_get_mem_data(bio.get(), &data)));
  const std::string leaf_der = [&] {
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf.get(), &der);
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return s;
  }();

  struct Case {
    std::string what;
    std::optional<std::string> cert;  // nullopt: no such file
    std::optional<std::string> key;
    std::string message;  // "%s" stands for the directory
    const base::ErrorKind* kind;
    std::errc code{};
  };
  const Case cases[] = {
      {"no files at all", std::nullopt, std::nullopt, "machine: not joined; run `mervok login`", &ErrNotJoined},
      {"key without cert", std::nullopt, sec1PEM(key), "machine: not joined; run `mervok login`", &ErrNotJoined},
      {"cert without key", pem(leaf), std::nullopt, "open %s/key.pem: No such file or directory", nullptr,
       std::errc::no_such_file_or_directory},
      {"cert.pem holds a request only", csr_pem, sec1PEM(key), "machine: cert.pem: no certificate",
       &ErrNoCertificate},
      {"cert.pem is empty", "", sec1PEM(key), "machine: cert.pem: no certificate", &ErrNoCertificate},
      {"corrupt certificate", pemBlock("CERTIFICATE", leaf_der.substr(0, 100)), sec1PEM(key),
       "machine: cert.pem: no certificate", &ErrNoCertificate},
      {"corrupt certificate after a good one", pem(leaf) + pemBlock("CERTIFICATE", "junk"), sec1PEM(key),
       "machine: cert.pem: no certificate", &ErrNoCertificate},
      {"key.pem without PEM", pem(leaf), "not a key\n", "machine: key.pem: no PEM key", &ErrNoPEMKey},
      {"key.pem empty", pem(leaf), "", "machine: key.pem: no PEM key", &ErrNoPEMKey},
      {"key does not match", pem(leaf), sec1PEM(other), "machine: key does not match certificate",
       &ErrKeyMismatch},
      {"chain in the wrong order", pem(ca) + pem(leaf), sec1PEM(key), "machine: key does not match certificate",
       &ErrKeyMismatch},
      {"names missing", pem(nameless), sec1PEM(key),
       "machine: certificate lacks the x509pop account, person or machine name", &ErrMissingName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.cert) writeCert(*c.cert);
    if (c.key) writeKey(*c.key);
    auto cred = Load(dir);
    ASSERT_FALSE(cred);
    std::string want = c.message;
    if (const size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir.string());
    EXPECT_EQ(cred.error().message(), want);
    if (c.kind) {
      EXPECT_TRUE(cred.error().Is(*c.kind));
    }
    if (c.code != std::errc{}) {
      EXPECT_TRUE(cred.error().Is(c.code));
    }
  }
}

TEST_F(MachineDirTest, LoadReadsOnlyRegularFilesOfAFittingSizeAndNoLinks) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string message;  // "%s" stands for the directory
    const base::ErrorKind* kind;
  };
  const Case cases[] = {
      {"cert.pem is a FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "cert.pem").c_str(), 0600), 0); },
       "%s/cert.pem is not a regular file", &fsutil::ErrNotRegularFile},
      {"key.pem is a link to a good key elsewhere",
       [&] {
         writeCert(pem(leaf));
         testutil::WriteAll(dir.parent_path() / "elsewhere.pem", sec1PEM(key), 0600);
         fs::create_symlink(dir.parent_path() / "elsewhere.pem", dir / "key.pem");
       },
       "%s/key.pem is a symbolic link, not a regular file", &fsutil::ErrNotRegularFile},
      {"cert.pem is a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", dir / "cert.pem"); },
       "%s/cert.pem is a symbolic link, not a regular file", &fsutil::ErrNotRegularFile},
      {"cert.pem is too large",
       [&] {
         writeCert(pem(leaf) + std::string(kMaxFileBytes, '\n'));
         writeKey(sec1PEM(key));
       },
       "%s/cert.pem is larger than 262144 bytes", &fsutil::ErrFileTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    auto cred = Load(dir);
    ASSERT_FALSE(cred);
    std::string want = c.message;
    want.replace(want.find("%s"), 2, dir.string());
    EXPECT_EQ(cred.error().message(), want);
    EXPECT_TRUE(cred.error().Is(*c.kind));
  }
}

TEST_F(MachineDirTest, LoadTakesOnlySEC1Keys) {
  const auto rsa = testutil::NewKey(KeyType::kRSA2048);
  struct Case {
    std::string what;
    std::string key_pem;
  };
  const Case cases[] = {
      {"PKCS#8 of the right key", tlsutil::KeyPEM(key.get())},
      {"PKCS#8 bytes under the SEC 1 label",
       [&] {
         std::string p = tlsutil::KeyPEM(key.get());
         p.replace(p.find("BEGIN PRIVATE KEY"), 17, "BEGIN EC PRIVATE KEY");
         p.replace(p.find("END PRIVATE KEY"), 15, "END EC PRIVATE KEY");
         return p;
       }()},
      {"RSA key", rsaPEM(rsa.get())},
      {"garbage DER", pemBlock("EC PRIVATE KEY", "\x30\x03\x02\x01\x01")},
  };
  writeCert(pem(leaf));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeKey(c.key_pem);
    auto cred = Load(dir);
    ASSERT_FALSE(cred);
    EXPECT_THAT(cred.error().message(), testing::StartsWith("ec private key: "));
    EXPECT_FALSE(cred.error().Is(ErrNoPEMKey));
    EXPECT_FALSE(cred.error().Is(ErrKeyMismatch));
  }
}

TEST_F(MachineDirTest, LoadTakesTheFirstPEMBlockWhateverItsLabel) {
  writeCert(pem(leaf));
  std::string p = sec1PEM(key);
  p.replace(p.find("BEGIN EC PRIVATE KEY"), 20, "BEGIN SOMETHING");
  p.replace(p.find("END EC PRIVATE KEY"), 18, "END SOMETHING");
  writeKey("leading text\n" + p + sec1PEM(testutil::NewKey(KeyType::kP256)));
  auto cred = Load(dir);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(EVP_PKEY_eq(cred->Key.get(), key.get()), 1);
}

TEST_F(MachineDirTest, LoadKeepsTheChainInFileOrderAndIgnoresOtherBlocks) {
  writeCert(pem(leaf) + pemBlock("PRIVATE KEY", "skipped") + pem(ca));
  writeKey(sec1PEM(key));
  auto cred = Load(dir);
  ASSERT_TRUE(cred) << cred.error().message();
  ASSERT_EQ(cred->Chain.size(), 2u);
  EXPECT_EQ(cred->Chain[0], cred->Cert);
  EXPECT_EQ(X509_cmp(cred->Chain[0].get(), leaf.get()), 0);
  EXPECT_EQ(X509_cmp(cred->Chain[1].get(), ca.get()), 0);
  // ca.pem is not read, and an expired certificate still loads.
  EXPECT_FALSE(std::filesystem::exists(dir / "ca.pem"));
  const auto old = mint(key, kURIs, -std::chrono::minutes(1));
  writeCert(pem(old));
  cred = Load(dir);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->Expires(), kNow - std::chrono::minutes(1));
}

TEST(Credential, ExpiresIsTheLeafsNotAfterWithinTheRangeOfTimes) {
  using namespace std::chrono;
  struct Case {
    const char* not_after;
    text::TimePoint want;
  };
  const Case cases[] = {
      {"240501103000Z", text::TimePoint(sys_days(2024y / 5 / 1) + hours(10) + minutes(30))},
      {"21000101000000Z", text::TimePoint(sys_days(2100y / 1 / 1))},
      // The usual "no expiry" and a time before any TimePoint: clamped, never wrapped around.
      {"99991231235959Z", text::TimePoint::max()},
      {"16000101000000Z", text::TimePoint::min()},
  };
  const auto key = testutil::NewKey(KeyType::kP256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after);
    tlsutil::X509Ptr x(X509_dup(mint(key, kURIs).get()));
    ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), c.not_after), 1);
    ASSERT_GT(X509_sign(x.get(), testCA().key().get(), EVP_sha384()), 0);
    Credential cred;
    cred.Cert = tlsutil::ShareCert(std::move(x));
    EXPECT_EQ(cred.Expires(), c.want);
  }
}

TEST(ParseCerts, ReadsCertificateBlocksOnly) {
  const auto key = testutil::NewKey(KeyType::kP256);
  const auto a = mint(key, {});
  const auto b = mint(key, {});
  struct Case {
    std::string what;
    std::string pem;
    size_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"no certificate blocks", pemBlock("CERTIFICATE REQUEST", "x"), 0},
      {"two in order", pem(a) + "\n" + pem(b), 2},
      {"others skipped", pemBlock("X", "y") + pem(a), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto certs = ParseCerts(c.pem);
    ASSERT_TRUE(certs) << certs.error().message();
    EXPECT_EQ(certs->size(), c.count);
  }
  auto two = ParseCerts(pem(a) + pem(b));
  ASSERT_TRUE(two);
  EXPECT_EQ(X509_cmp((*two)[0].get(), a.get()), 0);
  EXPECT_EQ(X509_cmp((*two)[1].get(), b.get()), 0);
  EXPECT_FALSE(ParseCerts(pem(a) + pemBlock("CERTIFICATE", "junk")));
}

}  // namespace
}  // namespace mervok::machine
