#include "version/version.h"

#include <gtest/gtest.h>

#include "text/text.h"

namespace mervok::version {
namespace {

const Info kSample{"1.2.3", "0123456789abcdef0123456789abcdef01234567", "2025-03-04T09:05:00Z",
                   "gcc 12.2.0, libstdc++ 20220819", "linux", "amd64"};

TEST(InfoTest, StringNamesEveryField) {
  EXPECT_EQ(kSample.String(),
            "mervok 1.2.3 (commit 0123456789abcdef0123456789abcdef01234567, built 2025-03-04T09:05:00Z, "
            "gcc 12.2.0, libstdc++ 20220819 linux/amd64)");
}

TEST(InfoTest, JSONHasSixMembersInOrder) {
  EXPECT_EQ(json::MarshalIndent(kSample.ToJSON()), R"({
  "version": "1.2.3",
  "commit": "0123456789abcdef0123456789abcdef01234567",
  "date": "2025-03-04T09:05:00Z",
  "toolchain": "gcc 12.2.0, libstdc++ 20220819",
  "os": "linux",
  "arch": "amd64"
})");
  Info empty;
  EXPECT_EQ(json::Marshal(empty.ToJSON()),
            R"({"version":"","commit":"","date":"","toolchain":"","os":"","arch":""})");
}

TEST(GetTest, DescribesThisBuild) {
  const Info& info = Get();
  EXPECT_FALSE(info.Version.empty());
  EXPECT_FALSE(info.Commit.empty());
  EXPECT_EQ(info.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#endif
  EXPECT_TRUE(info.Toolchain.starts_with("gcc ") || info.Toolchain.starts_with("clang ")) << info.Toolchain;
  // The build date is shown in UTC whatever offset the build gave it.
  auto date = text::ParseRFC3339(info.Date);
  ASSERT_TRUE(date) << info.Date;
  EXPECT_EQ(date->Offset, 0);
  EXPECT_TRUE(info.Date.ends_with("Z")) << info.Date;
}

}  // namespace
}  // namespace mervok::version
