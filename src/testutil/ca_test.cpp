#include "testutil/ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "testutil/testutil.h"

namespace mervok::testutil {
namespace {

using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::now();

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string publicKeyPEM(EVP_PKEY* key) {
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

time_t toTimeT(SysTime t) { return std::chrono::system_clock::to_time_t(t); }

TEST(CA, IssuesWhatTheTemplateAsksFor) {
  CA root(kNow);
  CertTemplate s;
  s.URIs = {"spiffe://example.test/a", "spiffe://example.test/b"};
  s.KeyType = KeyType::kP384;
  s.NotBefore = -10min;
  s.NotAfter = 7 * 24h;
  s.SerialHex = "1F";
  s.EKU = EKU::kClientAuth;
  auto c = root.Issue(s);
  X509* x = c.leaf();
  EXPECT_EQ(tlsutil::URIs(x), s.URIs);
  EXPECT_EQ(tlsutil::SerialHex(x), "1f");
  EXPECT_TRUE(EVP_PKEY_is_a(c.Key.get(), "EC"));
  EXPECT_EQ(EVP_PKEY_get_bits(c.Key.get()), 384);
  EXPECT_TRUE(tlsutil::SamePublicKey(tlsutil::CertKey(x).get(), c.Key.get()));
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_CLIENT));
  const time_t before = toTimeT(kNow - 10min), after = toTimeT(kNow + 7 * 24h);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), before), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), after), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0) << "no subject unless asked";

  EXPECT_EQ(X509_check_ca(root.cert().get()), 1);
  EXPECT_NE(X509_check_ca(root.Intermediate().cert().get()), 0);
  CertTemplate ca_leaf;
  ca_leaf.IsCA = true;
  EXPECT_NE(X509_check_ca(root.Issue(ca_leaf).leaf()), 0);
}

TEST(CA, KeysOfEveryType) {
  struct Case {
    KeyType type;
    const char* name;
    int bits;
  };
  const Case cases[] = {{KeyType::kP256, "EC", 256}, {KeyType::kP384, "EC", 384}, {KeyType::kP521, "EC", 521},
                        {KeyType::kRSA2048, "RSA", 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    auto a = testutil::NewKey(c.type), b = testutil::NewKey(c.type);
    EXPECT_TRUE(EVP_PKEY_is_a(a.get(), c.name));
    EXPECT_EQ(EVP_PKEY_get_bits(a.get()), c.bits);
    EXPECT_FALSE(tlsutil::SamePublicKey(a.get(), b.get())) << "consecutive keys differ";
    CA ca(kNow, [&] {
      CertTemplate s;
      s.CommonName = "Root";
      s.Key = a;
      s.NotAfter = 24h;
      return s;
    }());
    EXPECT_TRUE(ca.Pool().Verify(ca.Leaf("spiffe://example.test/x").leaf(), {}));
  }
}

TEST(CA, ChainsAreAcceptedByTheOpenSSLCommand) {
  TempDir dir;
  CA root(kNow);
  CA mid = root.Intermediate();
  CA low = mid.Intermediate("Low CA");
  auto leaf = low.Leaf("spiffe://example.test/w");
  ASSERT_EQ(leaf.Chain.size(), 3u) << "leaf and both intermediates, not the root";
  WriteCertsPEM(dir.path() / "root.pem", {root.cert()});
  WriteCertsPEM(dir.path() / "mid.pem", {leaf.Chain[1], leaf.Chain[2]});
  WriteCertsPEM(dir.path() / "leaf.pem", {leaf.Chain[0]});
  WriteKeyPEM(dir.path() / "key.pem", leaf.Key.get(), /*sec1=*/true);
  const std::string d = dir.path().string();
  auto [out, status] = run("openssl verify -CAfile " + d + "/root.pem -untrusted " + d + "/mid.pem " + d +
                           "/leaf.pem 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, d + "/leaf.pem: OK\n");
  EXPECT_EQ(ReadAll(dir.path() / "key.pem").rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Mode(dir.path() / "key.pem"), 0600);
  auto [match, key_status] = run("openssl pkey -in " + d + "/key.pem -pubout 2>&1");
  EXPECT_EQ(key_status, 0);
  EXPECT_EQ(match, publicKeyPEM(tlsutil::CertKey(leaf.leaf()).get()));
}

TEST(Base64, EncodesStandardAndURLForms) {
  struct Case {
    std::string in, std, url;
  };
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff\xbf", "+/+/", "-_-_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64(c.in), c.std);
    EXPECT_EQ(Base64URL(c.in), c.url);
  }
}

// Every algorithm's token is checked by Python's cryptography package, not by our own code.
TEST(SignJWT, TokensOfEveryAlgorithmVerifyElsewhere) {
  TempDir dir;
  struct Case {
    std::string alg;
    KeyType type;
    size_t sig_size;  // 0: any (RSA: the modulus size)
  };
  const Case cases[] = {
      {"ES256", KeyType::kP256, 64},     {"ES384", KeyType::kP384, 96},     {"ES512", KeyType::kP521, 132},
      {"RS256", KeyType::kRSA2048, 256}, {"RS384", KeyType::kRSA2048, 256}, {"RS512", KeyType::kRSA2048, 256},
      {"PS256", KeyType::kRSA2048, 256}, {"PS384", KeyType::kRSA2048, 256}, {"PS512", KeyType::kRSA2048, 256},
  };
  std::string input, want;
  int i = 0;
  for (const auto& c : cases) {
    auto key = testutil::NewKey(c.type);
    const std::string header = R"({"alg":")" + c.alg + R"(","kid":"k1","typ":"JWT"})";
    const std::string token = SignJWT(c.alg, key.get(), header, R"({"sub":"spiffe://example.test/w","exp":1})");
    const auto dot = token.rfind('.');
    EXPECT_EQ(token.substr(0, token.find('.')), Base64URL(header));
    const std::string pem = (dir.path() / ("k" + std::to_string(i++) + ".pem")).string();
    WriteAll(pem, publicKeyPEM(key.get()));
    input += c.alg + " " + pem + " " + token + "\n";
    want += c.alg + " ok " + std::to_string(c.sig_size) + "\n";
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_GT(dot, 0u);
  }
  WriteAll(dir.path() / "tokens", input);
  WriteAll(dir.path() / "check.py", R"(
import base64, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
def unb64(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
for line in open(sys.argv[1]):
    alg, pem, token = line.split()
    key = serialization.load_pem_public_key(open(pem, "rb").read())
    head, body, sig = token.split(".")
    sig, data = unb64(sig), (head + "." + body).encode()
    md = {"256": hashes.SHA256(), "384": hashes.SHA384(), "512": hashes.SHA512()}[alg[2:]]
    if alg.startswith("ES"):
        n = len(sig) // 2
        der = utils.encode_dss_signature(int.from_bytes(sig[:n], "big"), int.from_bytes(sig[n:], "big"))
        key.verify(der, data, ec.ECDSA(md))
    elif alg.startswith("RS"):
        key.verify(sig, data, padding.PKCS1v15(), md)
    else:
        key.verify(sig, data, padding.PSS(mgf=padding.MGF1(md), salt_length=md.digest_size), md)
    print(alg, "ok", len(sig))
)");
  auto [out, status] = run("python3 " + (dir.path() / "check.py").string() + " " + (dir.path() / "tokens").string() +
                           " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, want);
}

TEST(JWSSignature, UnpaddedECSignaturesDropLeadingZeroBytes) {
  auto key = testutil::NewKey(KeyType::kP256);
  bool saw_short = false;
  for (int i = 0; i < 3000 && !saw_short; ++i) {
    const std::string input = "input" + std::to_string(i);
    const std::string sig = JWSSignature("ES256", key.get(), input, /*pad_ec=*/false);
    ASSERT_LE(sig.size(), 64u);
    ASSERT_NE(sig[0], '\0');
    saw_short = sig.size() < 64;
  }
  EXPECT_TRUE(saw_short) << "about one signature in 128 has a short r or s";
}

}  // namespace
}  // namespace mervok::testutil
