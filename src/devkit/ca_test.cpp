#include "devkit/ca.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(root->Pool().Verify(leaf->leaf(), {leaf->Chain[1]}));
  EXPECT_EQ(CertsPEM(leaf->Chain), tlsutil::CertPEM(leaf->Chain[0].get()) + tlsutil::CertPEM(leaf->Chain[1].get()));
}

TEST(CA, FailuresAreReturned) {
  CertTemplate bad;
  bad.serial_hex = "not hex";
  auto root = CA::Make(kNow, bad);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "serial");
  auto good = CA::Make(kNow);
  ASSERT_TRUE(good) << good.error().message();
  auto leaf = good->Issue(bad);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().message(), "serial");
}

}  // namespace
}  // namespace mervok::devkit
