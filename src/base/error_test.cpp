/*
 * Checks that what callers test for survives wrapping: kind, errno and status must be found from
 * the outermost error. Exact messages are compared too, since each layer has to keep the text
 * below it. The last test covers how values, errors and bare kinds convert to a Result.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace mervok::base {
namespace {

inline constexpr ErrorKind kOne{"first kind"};
inline constexpr ErrorKind kTwo{"second kind"};

TEST(Error, KindIsFoundThroughWrapsAndJoins) {
  Error wrapped = Error(kOne).Wrap("step").Wrap("outer");
  EXPECT_EQ(wrapped.message(), "outer: step: first kind");
  EXPECT_TRUE(wrapped.Is(kOne));
  EXPECT_FALSE(wrapped.Is(kTwo));

  // A kind with the same text is a different error: identity, not text, decides.
  static constexpr ErrorKind same_text{"first kind"};
  EXPECT_FALSE(wrapped.Is(same_text));

  Error joined = Error::Join({Error("plain"), Error(kTwo).Wrap("b")});
  EXPECT_EQ(joined.message(), "plain\nb: second kind");
  EXPECT_TRUE(joined.Is(kTwo));
  EXPECT_FALSE(joined.Is(kOne));
  // The search goes from the wrapper to its cause, the join, then to the member "b" and its cause.
  EXPECT_TRUE(joined.Wrap("x").Is(kTwo));
}

TEST(Error, ErrnoKeepsTheCodeAndTheText) {
  Error e = Error::Errno("open /x", ENOENT).Wrap("config");
  EXPECT_EQ(e.message(), "config: open /x: No such file or directory");
  EXPECT_TRUE(e.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(e.Is(std::errc::permission_denied));
  EXPECT_EQ(e.Errnum(), ENOENT);
}

TEST(Error, StatusTravelsOutward) {
  Error e = Error("bad flag").WithStatus(2).Wrap("run");
  // The wrapper's own status is 0, so the lookup moves on to the cause and finds 2.
  EXPECT_EQ(e.Status(), 2);
  EXPECT_EQ(Error("x").Status(), 0);
}

TEST(Error, KindWithMessageAndCause) {
  // The cause's text is spelled out because this constructor does not append it.
  Error e(std::string(kOne.Text) + " (" + "dial: refused" + ")", kOne, Error("dial: refused"));
  EXPECT_EQ(e.message(), "first kind (dial: refused)");
  EXPECT_TRUE(e.Is(kOne));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "dial: refused");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("nope");
  Result<void> ok = Ok();
  // A bare kind converts to a failure, even though the Result has no value type.
  Result<void> kind = kTwo;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_TRUE(ok);
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().Is(kTwo));
}

}  // namespace
}  // namespace mervok::base
