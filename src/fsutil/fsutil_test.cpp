/*
 * Checks the file helpers against a real file system, each test working in its own temporary
 * directory. A typical test prepares files, links or modes, calls one helper, then compares
 * content, permission bits and directory listing, so side effects count as much as the returned
 * result. Failures are checked by error kind or errno and by message. Some tests change
 * process-wide state (umask, current directory, file size limit, a signal handler) and put it back
 * before they end. The path tests at the end are purely lexical and touch no files.
 */
#include "fsutil/fsutil.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace mervok::fsutil {
namespace {

using testutil::Mode;
using testutil::Names;
using testutil::ReadAll;

// googletest builds a new fixture object for each TEST_F, so dir_ starts fresh and a full listing
// of it shows just what that test left behind.
struct WriteFileTest : ::testing::Test {
  testutil::TempDir dir_;
};

TEST_F(WriteFileTest, ReplacesAndLeavesNoTemporaryFile) {
  const auto path = dir_.path() / "config.json";
  ASSERT_TRUE(WriteFile(path, "old", 0600));
  ASSERT_TRUE(WriteFile(path, "new", 0600));
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_EQ(Mode(path), 0600);
  // The temporary file is made in this same directory as ".config.json.tmp-DIGITS", so one left
  // behind would be an extra entry.
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(WriteFileTest, GivesExactlyTheModeWhateverTheUmaskAndTheOldFile) {
  struct Case {
    mode_t old_mode;  // 0: no old file
    mode_t mode;
  };
  // A mode of 0400 works because the data goes through a descriptor opened before the mode was
  // set. The pairs with an old file show that its mode is not inherited by the replacement.
  const Case cases[] = {{0, 0600}, {0, 0644}, {0644, 0600}, {0600, 0640}, {0, 0400}};
  // With this umask a mode passed to open would lose its group and other bits, 0644 becoming 0600;
  // WriteFile gets the exact mode by calling fchmod.
  const mode_t saved = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.old_mode << " -> " << c.mode);
    const auto path = dir_.path() / "f";
    // Each case reuses the name "f", so the file of the previous case must go first or "no old
    // file" would not hold.
    std::filesystem::remove(path);
    if (c.old_mode != 0) testutil::WriteAll(path, "old", c.old_mode);
    ASSERT_TRUE(WriteFile(path, "data", c.mode));
    EXPECT_EQ(Mode(path), static_cast<int>(c.mode));
    EXPECT_EQ(ReadAll(path), "data");
  }
  ::umask(saved);
}

TEST_F(WriteFileTest, MakesMissingParentsPrivateAndLeavesExistingOnesAlone) {
  // 0755 differs from the 0700 given to new parents, so a change to the existing directory would
  // be visible.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const auto path = dir_.path() / "a" / "b" / "bundle.json";
  ASSERT_TRUE(WriteFile(path, "{}", 0600));
  EXPECT_EQ(ReadAll(path), "{}");
  EXPECT_EQ(Mode(dir_.path() / "a"), 0700);
  EXPECT_EQ(Mode(dir_.path() / "a" / "b"), 0700);
  EXPECT_EQ(Mode(dir_.path()), 0755);
}

TEST_F(WriteFileTest, WritesEmptyAndBinaryData) {
  const auto path = dir_.path() / "f";
  ASSERT_TRUE(WriteFile(path, "", 0600));
  EXPECT_EQ(ReadAll(path), "");
  // The explicit length keeps the bytes from the NUL onward; built from the literal alone, the
  // string would end after "a".
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(WriteFile(path, binary, 0600));
  EXPECT_EQ(ReadAll(path), binary);
}

TEST_F(WriteFileTest, ParentThatIsAFileFails) {
  testutil::WriteAll(dir_.path() / "file", "x");
  const auto path = dir_.path() / "file" / "sub" / "f";
  auto r = WriteFile(path, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory));
  // The message names "file", not "file/sub": mkdirAll recurses to the parent first, and there
  // stat finds something that is not a directory.
  EXPECT_EQ(r.error().message(), "mkdir " + (dir_.path() / "file").string() + ": Not a directory");
  EXPECT_EQ(ReadAll(dir_.path() / "file"), "x");
}

TEST_F(WriteFileTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory at the path cannot be replaced by a file.
  const auto path = dir_.path() / "target";
  testutil::WriteAll(path / "inside", "keep");
  auto r = WriteFile(path, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::is_a_directory));
  // The digits in the temporary name are random, so only the text before and after them can be
  // compared.
  EXPECT_TRUE(r.error().message().starts_with("rename " + (dir_.path() / ".target.tmp-").string()))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" " + path.string() + ": Is a directory")) << r.error().message();
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadAll(path / "inside"), "keep");
}

TEST_F(WriteFileTest, FailedWriteKeepsTheOldContentAndRemovesTheTemporaryFile) {
  const auto path = dir_.path() / "config.json";
  ASSERT_TRUE(WriteFile(path, "old", 0600));
  // A file size limit makes the write fail part-way (EFBIG) after some bytes went to the temporary file.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, write returns EFBIG
  // instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first write is cut short at 4 bytes, then writeAll tries the other 96 and gets EFBIG. The
  // limit holds for the whole process, so it is lifted right after the call, before the assertions
  // and before the old signal handler returns.
  auto r = WriteFile(path, std::string(100, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::file_too_large));
  EXPECT_TRUE(r.error().message().starts_with("write " + (dir_.path() / ".config.json.tmp-").string()))
      << r.error().message();
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(WriteFileTest, RelativePathWithoutDirectoryUsesTheCurrentDirectory) {
  const auto saved = std::filesystem::current_path();
  // A bare file name has an empty parent path, which WriteFile turns into ".". The old directory
  // is restored before any assertion, so a failing one cannot leave the process inside the
  // temporary directory.
  std::filesystem::current_path(dir_.path());
  auto r = WriteFile("plain.txt", "x", 0600);
  std::filesystem::current_path(saved);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(dir_.path() / "plain.txt"), "x");
}

TEST(ReadFileTest, ReadsWholeFilesAndReportsWhyNot) {
  testutil::TempDir dir;
  // Well below the 1048576 bytes that ReadFile allows.
  const std::string big(100000, 'z');
  testutil::WriteAll(dir.path() / "big", big);
  auto got = ReadFile(dir.path() / "big");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);

  struct Case {
    std::string name;
    std::errc code;
    std::string message;
  };
  const std::string d = dir.path().string();
  const Case cases[] = {
      {"missing", std::errc::no_such_file_or_directory, "open " + d + "/missing: No such file or directory"},
      {"big/under", std::errc::not_a_directory, "open " + d + "/big/under: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(dir.path() / c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.code));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ReadRegularFileTest, ReadsOnlyRegularFilesUpToTheCapWithoutBlocking) {
  testutil::TempDir dir;
  const std::string d = dir.path().string();
  // "cap" and "over" sit on either side of the limit of 100: exactly 100 bytes are read, 101 are
  // refused.
  testutil::WriteAll(dir.path() / "cap", std::string(100, 'a'));
  testutil::WriteAll(dir.path() / "over", std::string(101, 'a'));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  // The device never reaches end of file, so it has to be refused by its type before any read.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  std::filesystem::create_symlink("cap", dir.path() / "link");
  testutil::WriteAll(dir.path() / "huge", "");
  ASSERT_EQ(::truncate((dir.path() / "huge").c_str(), off_t{1} << 30), 0);  // sparse: 1 GB of no disk

  struct Case {
    std::string name;
    Links links;
    const base::ErrorKind* kind;  // null: read, 100 bytes
    std::string message;
  };
  // The same link gives different results by Links: followed, it is judged by its target, and
  // refused, by being a link. "." can be opened for reading, so only the type check after the open
  // rejects it. For /proc/self/status the buffer starts at 1 byte because the reported size is 0,
  // then grows to 101, and filling that proves the content is over the cap.
  const Case cases[] = {
      {"cap", Links::Refuse, nullptr, ""},
      {"link", Links::Follow, nullptr, ""},
      {"link", Links::Refuse, &ErrNotRegularFile, d + "/link is a symbolic link, not a regular file"},
      {"over", Links::Follow, &ErrFileTooLarge, d + "/over is larger than 100 bytes"},
      {"huge", Links::Follow, &ErrFileTooLarge, d + "/huge is larger than 100 bytes"},
      {"fifo", Links::Follow, &ErrNotRegularFile, d + "/fifo is not a regular file"},
      {"zero", Links::Follow, &ErrNotRegularFile, d + "/zero is not a regular file"},
      {"zero", Links::Refuse, &ErrNotRegularFile, d + "/zero is a symbolic link, not a regular file"},
      {".", Links::Follow, &ErrNotRegularFile, d + "/. is not a regular file"},
      // stat says 0 bytes, the read finds more: still capped
      {"/proc/self/status", Links::Follow, &ErrFileTooLarge, "/proc/self/status is larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.name.front() == '/' ? std::filesystem::path(c.name) : dir.path() / c.name;
    auto r = ReadRegularFile(path, 100, c.links);
    if (c.kind == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, std::string(100, 'a'));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.kind));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PrivateDirTest, ForcesTheDirectoryTo0700AndLeavesParentsAlone) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    int existing_mode;  // -1: does not exist yet
  };
  // "closed" at 0500 shows that missing permissions are added as well as excess ones removed; the
  // owner can still open it for reading, which PrivateDir needs before its fchmod.
  const Case cases[] = {{"fresh/nested", -1}, {"open", 0755}, {"closed", 0500}, {"already", 0700}};
  // An uncommon mode, so that both a reset to 0700 and one to 0755 would be noticed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0751), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir.path() / c.name;
    if (c.existing_mode >= 0) {
      std::filesystem::create_directory(target);
      // create_directory applies the umask, so the exact starting mode is set separately.
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    ASSERT_TRUE(PrivateDir(target));
    EXPECT_EQ(Mode(target), 0700);
  }
  EXPECT_EQ(Mode(dir.path() / "fresh"), 0700);
  EXPECT_EQ(Mode(dir.path()), 0751);
}

TEST(PrivateDirTest, ExistingFileFails) {
  testutil::TempDir dir;
  const auto file = dir.path() / "file";
  testutil::WriteAll(file, "x", 0644);
  auto r = PrivateDir(file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory));
  EXPECT_EQ(r.error().message(), "mkdir " + file.string() + ": Not a directory");
  // The failure comes from mkdirAll, before PrivateDir opens or changes anything, so the file
  // keeps its mode.
  EXPECT_EQ(Mode(file), 0644);
}

// A directory someone else made first, or a link in its place, is refused and left exactly as it was.
TEST(RemoveAllTest, RemovesATreeButNothingALinkPointsTo) {
  testutil::TempDir dir;
  const auto outside = dir.path() / "outside";
  testutil::WriteAll(outside / "keep", "x");
  const auto tree = dir.path() / "sessions";
  testutil::WriteAll(tree / "a" / "b" / "f", "y");
  // Inside the tree each entry is examined without following links, so this one counts as a
  // non-directory and is unlinked, not entered.
  std::filesystem::create_directory_symlink(outside, tree / "a" / "dirlink");
  std::filesystem::create_symlink(outside / "keep", tree / "filelink");
  // As the path given to RemoveAll, a link makes the directory open fail, and the link itself is
  // then unlinked.
  std::filesystem::create_directory_symlink(outside, dir.path() / "toplink");
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);

  // The missing path succeeds because ENOENT is ignored by both the open and the unlink.
  for (const auto& path : {tree, dir.path() / "toplink", dir.path() / "missing"}) {
    SCOPED_TRACE(path.string());
    auto r = RemoveAll(path);
    ASSERT_TRUE(r) << r.error().message();
    // symlink_status looks at the entry itself; a plain exists would follow a link and answer for
    // its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(Names(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(ReadAll(outside / "keep"), "x");
  EXPECT_EQ(Mode(outside), 0755);
}

TEST(PrivateDirTest, RefusesALinkAndADirectoryOfAnotherUser) {
  testutil::TempDir dir;
  const auto own = dir.path() / "own";
  testutil::WriteAll(own / "keep", "x", 0644);
  ::chmod(own.c_str(), 0755);
  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(own, link);
  // The stat in mkdirAll follows the link and accepts the directory behind it, so the refusal
  // comes from the later open with O_NOFOLLOW.
  auto r = PrivateDir(link);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotOwnDir));
  EXPECT_EQ(r.error().message(), link.string() + ": a symbolic link, not a directory");
  // The target keeps 0755, so the chmod to 0700 did not reach it through the link.
  EXPECT_EQ(Mode(own), 0755);
  EXPECT_EQ(Names(own), std::vector<std::string>{"keep"});

  // The link half above has already run for every user; without root only the ownership half is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const auto theirs = dir.path() / "theirs";
  std::filesystem::create_directory(theirs);
  ::chmod(theirs.c_str(), 0777);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  r = PrivateDir(theirs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotOwnDir));
  EXPECT_EQ(r.error().message(), theirs.string() + ": owned by uid 65534, not by this user (uid 0)");
  // Root could change this mode, so the unchanged 0777 shows that the owner is compared before the
  // chmod.
  EXPECT_EQ(Mode(theirs), 0777);
}

TEST(CleanPathTest, IsTheShortestLexicalForm) {
  struct Case {
    std::string in, want;
  };
  // A ".." removes the element before it, is kept when a relative path has none left, and is
  // dropped at the root. So "a/b/../../.." goes from a, b to a, to nothing, and then keeps "..".
  // Names that merely begin with dots, such as "..." and "..c", are ordinary elements.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"./a/", "a"},
      {"a/b/../../..", ".."},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  // The plain join gives "/x//mervok"; cleaning removes the doubled slash.
  EXPECT_EQ(JoinPath({"/x/", "mervok"}), "/x/mervok");
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  // All-empty input stays "", whereas CleanPath alone would turn an empty path into ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace mervok::fsutil
