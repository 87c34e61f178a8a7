/*
 * Mints throwaway certificates through CA and checks them with tlsutil and OpenSSL: chain order
 * and trust, the errors returned for bad templates, and the encoding of IP address SANs. Each test
 * builds its own CAs and shares only kNow with the others.
 */
#include "devkit/ca.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace mervok::devkit {
namespace {

const auto kNow = std::chrono::system_clock::now();

TEST(CA, ChainsVerifyToTheRoot) {
  auto root = CA::Make(kNow);
  ASSERT_TRUE(root) << root.error().message();
  auto mid = root->Intermediate();
  ASSERT_TRUE(mid) << mid.error().message();
  auto leaf = mid->Leaf("spiffe://example.test/w");
  ASSERT_TRUE(leaf) << leaf.error().message();
  ASSERT_EQ(leaf->Chain.size(), 2u) << "the leaf and the intermediate, not the root";
  EXPECT_EQ(tlsutil::URIs(leaf->leaf()), std::vector<std::string>{"spiffe://example.test/w"});
  // The pool holds only the root, so the intermediate in Chain[1] has to be passed along for a
  // path to be found.
  EXPECT_TRUE(root->Pool().Verify(leaf->leaf(), {leaf->Chain[1]}));
  EXPECT_EQ(CertsPEM(leaf->Chain), tlsutil::CertPEM(leaf->Chain[0].get()) + tlsutil::CertPEM(leaf->Chain[1].get()));
}

TEST(CA, FailuresAreReturned) {
  CertTemplate bad;
  // The text starts with no hex digit, so no serial can be read. The same template is tried on
  // both the self-signed and the issued path.
  bad.SerialHex = "not hex";
  auto root = CA::Make(kNow, bad);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "serial");
  auto good = CA::Make(kNow);
  ASSERT_TRUE(good) << good.error().message();
  auto leaf = good->Issue(bad);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().message(), "serial");
}

TEST(CA, NamesIPAddresses) {
  auto root = CA::Make(kNow);
  ASSERT_TRUE(root) << root.error().message();
  CertTemplate tmpl;
  tmpl.IPs = {"127.0.0.1", "::1"};
  auto leaf = root->Issue(tmpl);
  ASSERT_TRUE(leaf) << leaf.error().message();
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf->leaf(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_IPADD) continue;
    got.emplace_back(reinterpret_cast<const char*>(g->d.iPAddress->data), g->d.iPAddress->length);
  }
  GENERAL_NAMES_free(names);
  ASSERT_EQ(got.size(), 2u);
  // The explicit length keeps the zero bytes, which would otherwise end the C string: 7f 00 00 01
  // is 127.0.0.1.
  EXPECT_EQ(got[0], std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(got[1], std::string(15, '\0') + "\x01");

  tmpl.IPs = {"localhost"};
  auto bad = root->Issue(tmpl);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ip address localhost: not an IP address");
}

}  // namespace
}  // namespace mervok::devkit
