// The bundle document and the x509pop proof checked against an independent implementation: Python's
// cryptography module.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "spiffe/bundle.h"
#include "spiffe/test_helpers.h"
#include "spiffe/x509pop.h"
#include "testutil/ca.h"
#include "testutil/testutil.h"

namespace mervok::spiffe {
namespace {

using spiffetest::DER;
using spiffetest::tmpl;

// SetUp looks for this path and runPython starts it, so a test is skipped exactly when the
// interpreter it would run is absent.
constexpr const char* kPython = "/usr/bin/python3";

// Runs `script` with the directory as its argument; gives its standard output, or fails the test.
std::string runPython(const std::filesystem::path& dir, const std::string& script) {
  testutil::WriteAll(dir / "check.py", script);
  // Standard error is joined to the output, so a Python traceback shows up in the failure message.
  // It also means that a warning printed by Python breaks the comparison with "ok".
  const std::string cmd = std::string(kPython) + " " + (dir / "check.py").string() + " " + dir.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the script and returns a wait status, not the exit code. The macros separate
  // a normal exit with code 0 from a failed assertion or a death by signal.
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

std::string publicPEM(const tlsutil::Key& k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied out before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// A skip in SetUp keeps the test body from running. The fixture object is created anew for each
// test, so the two tests do not see each other's files.
struct CrossCheck : ::testing::Test {
  void SetUp() override {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  }
  testutil::TempDir dir_;
};

// Python writes the document for the same certificates and keys; both must be the same bytes. Python then
// reads our document back into keys and certificates.
constexpr const char* kBundleScript = R"PY(
import base64, json, sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

d = sys.argv[1]
def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def uint(i, size=None):
    return i.to_bytes(size if size else max(1, (i.bit_length() + 7) // 8), "big")
def jwk(pub):
    if isinstance(pub, ec.EllipticCurvePublicKey):
        size = (pub.curve.key_size + 7) // 8
        n = pub.public_numbers()
        crv = {"secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521"}[pub.curve.name]
        return {"kty": "EC", "crv": crv, "x": b64u(uint(n.x, size)), "y": b64u(uint(n.y, size))}
    n = pub.public_numbers()
    return {"kty": "RSA", "n": b64u(uint(n.n)), "e": b64u(uint(n.e))}

certs = [x509.load_pem_x509_certificate(open(f"{d}/ca{i}.pem", "rb").read()) for i in range(2)]
keys = [serialization.load_pem_public_key(open(f"{d}/jwt{i}.pem", "rb").read()) for i in range(3)]
kids = ["p521", "<rsa&>", ""]
out = []
for c in certs:
    k = {"use": "x509-svid"}
    k.update(jwk(c.public_key()))
    k["x5c"] = [base64.b64encode(c.public_bytes(serialization.Encoding.DER)).decode()]
    out.append(k)
for key, kid in zip(keys, kids):
    k = {"use": "jwt-svid"}
    j = jwk(key)
    k["kty"] = j.pop("kty")
    if kid: k["kid"] = kid
    k.update(j)
    out.append(k)
doc = json.dumps({"keys": out, "spiffe_sequence": 5, "spiffe_refresh_hint": 3600}, separators=(",", ":"))
doc = doc.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
open(f"{d}/python.json", "w").write(doc)

ours = json.load(open(f"{d}/ours.json"))
def unb64u(s): return int.from_bytes(base64.urlsafe_b64decode(s + "=" * (-len(s) % 4)), "big")
for k in ours["keys"]:
    if k["use"] == "x509-svid":
        c = x509.load_der_x509_certificate(base64.b64decode(k["x5c"][0], validate=True))
        assert c in certs
        pub = c.public_key()
    else:
        pub = keys[kids.index(k.get("kid", ""))]
    if k["kty"] == "EC":
        curve = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}[k["crv"]]
        size = (curve.key_size + 7) // 8
        assert len(base64.urlsafe_b64decode(k["x"] + "==")) == size
        assert len(base64.urlsafe_b64decode(k["y"] + "==")) == size
        got = ec.EllipticCurvePublicNumbers(unb64u(k["x"]), unb64u(k["y"]), curve).public_key()
    else:
        got = rsa.RSAPublicNumbers(unb64u(k["e"]), unb64u(k["n"])).public_key()
    assert got.public_numbers() == pub.public_numbers()
print("ok")
)PY";

// Certificates and keys go to Python as PEM files, not as our document, so Python builds its JSON
// from the same inputs without relying on our writer. The byte comparison covers writing; the
// script's own assertions and the final ParseBundle cover reading in both directions.
TEST_F(CrossCheck, BundleDocumentMatchesPython) {
  const auto now = std::chrono::system_clock::now();
  const testutil::CA ca0{now, "cross root"};
  const testutil::CA ca1{now, tmpl([&](testutil::CertTemplate& s) {
                           s.CommonName = "cross rsa root";
                           s.KeyType = testutil::KeyType::kRSA2048;
                         })};
  // A P-521 key whose x begins with a zero byte, so the padding is exercised.
  tlsutil::Key p521;
  // The first byte of a P-521 coordinate holds a single bit, so about every other key qualifies
  // and 200 tries are ample. The key found stays in p521 after the loop.
  for (int i = 0; i < 200; ++i) {
    p521 = testutil::NewKey(testutil::KeyType::kP521);
    auto jwk = pubToJWK(p521.get());
    ASSERT_TRUE(jwk);
    if ((*json::UnBase64URL(jwk->X))[0] == '\0') break;
  }
  Bundle b;
  b.X509Authorities = {ca0.cert(), ca1.cert()};
  // The order and the key IDs must match the list "kids" in the script, which pairs them with
  // jwt0.pem to jwt2.pem by position. "<rsa&>" brings in the escapes that the script applies by
  // hand, and the empty ID checks that "kid" is left out.
  b.JWTAuthorities = {{"p521", p521},
                      {"<rsa&>", testutil::NewKey(testutil::KeyType::kRSA2048)},
                      {"", testutil::NewKey(testutil::KeyType::kP384)}};
  // These two values are repeated in the script as 5 and 3600 seconds. Changing one side alone
  // breaks the byte comparison.
  b.Sequence = 5;
  b.RefreshHint = std::chrono::hours(1);
  testutil::WriteAll(dir_.path() / "ca0.pem", tlsutil::CertPEM(ca0.cert().get()));
  testutil::WriteAll(dir_.path() / "ca1.pem", tlsutil::CertPEM(ca1.cert().get()));
  for (size_t i = 0; i < b.JWTAuthorities.size(); ++i) {
    testutil::WriteAll(dir_.path() / ("jwt" + std::to_string(i) + ".pem"), publicPEM(b.JWTAuthorities[i].PublicKey));
  }
  auto doc = MarshalBundle(b);
  ASSERT_TRUE(doc) << doc.error().message();
  // The script opens ours.json, so it has to be written before the run. python.json is produced by
  // the run and can be read only afterwards.
  testutil::WriteAll(dir_.path() / "ours.json", *doc);
  EXPECT_EQ(runPython(dir_.path(), kBundleScript), "ok\n");
  EXPECT_EQ(testutil::ReadAll(dir_.path() / "python.json"), *doc);
  auto back = ParseBundle("example.test", testutil::ReadAll(dir_.path() / "python.json"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->X509DER(), b.X509DER());
}

// Python verifies our proof (ECDSA with SHA-256 over challenge nonce and response nonce, r and s as unsigned
// big-endian integers) and our certificate request.
constexpr const char* kProofScript = R"PY(
import base64, json, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

d = sys.argv[1]
pub = serialization.load_pem_public_key(open(f"{d}/machine.pem", "rb").read())
challenge = base64.b64decode(json.load(open(f"{d}/challenge.json"))["ecdsa_signature"]["nonce"])
for line in open(f"{d}/responses").read().split():
    sig = json.loads(line)["ecdsa_signature"]
    nonce = base64.b64decode(sig["nonce"], validate=True)
    assert len(nonce) == 32
    r = int.from_bytes(base64.b64decode(sig["r"], validate=True), "big")
    s = int.from_bytes(base64.b64decode(sig["s"], validate=True), "big")
    pub.verify(encode_dss_signature(r, s), challenge + nonce, ec.ECDSA(hashes.SHA256()))

csr = x509.load_der_x509_csr(open(f"{d}/csr.der", "rb").read())
assert csr.is_signature_valid
assert len(csr.subject) == 0
assert len(csr.extensions) == 0
assert isinstance(csr.public_key(), ec.EllipticCurvePublicKey) and csr.public_key().curve.name == "secp256r1"
assert isinstance(csr.signature_hash_algorithm, hashes.SHA256)
print("ok")
)PY";

TEST_F(CrossCheck, ProofAndRequestVerifyInPython) {
  const auto machine = testutil::NewKey(testutil::KeyType::kP256);
  std::string nonce(32, '\0');
  // Gives 0, 7, 14 and so on up to 31 * 7 = 217, which still fits in a byte. The nonce thus begins
  // with a zero byte and contains values above 127, so a text-like or signed treatment of the
  // bytes would show.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(i * 7);
  const std::string challenge = R"({"ecdsa_signature":{"nonce":")" + json::Base64(nonce) + R"("}})";
  std::string responses;
  // Signatures vary from one call to the next, so one success proves little. Over twenty rounds r
  // and s are bound to start with both low and high bytes, and high ones are where a signed
  // reading of the integer would go wrong.
  for (int i = 0; i < 20; ++i) {
    auto r = RespondX509pop(machine, challenge);
    ASSERT_TRUE(r) << r.error().message();
    // The script splits the file at white space, so the newline separates the responses. This
    // relies on a response containing no white space of its own.
    responses += *r + "\n";
  }
  // The request is independent of the machine key here: the script checks its signature against
  // the key inside it, and that the subject and extensions are empty, the curve is P-256 and the
  // hash is SHA-256.
  auto csr = newCSR();
  ASSERT_TRUE(csr);
  testutil::WriteAll(dir_.path() / "machine.pem", publicPEM(machine));
  testutil::WriteAll(dir_.path() / "challenge.json", challenge);
  testutil::WriteAll(dir_.path() / "responses", responses);
  testutil::WriteAll(dir_.path() / "csr.der", csr->DER);
  // A failed signature check raises an exception in Python, so "ok" is printed only after the
  // responses and the request have all passed.
  EXPECT_EQ(runPython(dir_.path(), kProofScript), "ok\n");
}

}  // namespace
}  // namespace mervok::spiffe
