// Child processes: exit statuses, standard error modes, large inputs both ways, refusal of
// relative paths and programs that cannot start.
#include "util/process.h"

#include <gtest/gtest.h>

#include <string>

namespace kez {
namespace {

TEST(RunProgram, StatusesAndStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    StderrMode mode;
    // A child ended by a signal has no exit code, so -1 stands in its place.
    int want_status;
    std::string want_output;
  };
  const std::vector<Case> cases = {
      {"success", {"/bin/sh", "-c", "printf out"}, StderrMode::Merge, 0, "out"},
      {"exit status kept", {"/bin/sh", "-c", "printf x; exit 3"}, StderrMode::Merge, 3, "x"},
      {"stderr merged", {"/bin/sh", "-c", "printf a; printf b >&2"}, StderrMode::Merge, 0, "ab"},
      {"stderr discarded", {"/bin/sh", "-c", "printf a; printf b >&2"}, StderrMode::Discard, 0, "a"},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, StderrMode::Merge, -1, ""},
      {"arguments reach the program unsplit", {"/bin/echo", "a b", "$HOME", ";ls"}, StderrMode::Merge, 0,
       "a b $HOME ;ls\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any program that ran makes the call succeed: the rows with exit status 3 and with the signal
    // pass the ASSERT too, and only exit_status tells them apart.
    auto r = RunProgram(c.argv, {}, c.mode);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_status, c.want_status);
    EXPECT_EQ(r->Succeeded(), c.want_status == 0);
    EXPECT_EQ(r->output, c.want_output);
  }
}

TEST(RunProgram, LargeInputAndOutputDoNotBlockEachOther) {
  // Far beyond a pipe buffer in both directions at once.
  std::string input;
  // Grows to at least 8 MiB (8 << 20 = 8388608 bytes). The numbered lines all differ, so a chunk
  // lost or swapped on its way through cat shows in the comparison.
  for (int i = 0; input.size() < 8u << 20; ++i) input += std::to_string(i) + "\n";
  auto r = RunProgram({"/bin/cat"}, input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->output, input);
}

TEST(RunProgram, ReaderThatLeavesEarlyDoesNotKillUs) {
  std::string input(4u << 20, 'x');
  // head exits after 10 bytes and the shell soon after, with most of the 4 MiB unread. Writing to
  // a pipe without a reader raises SIGPIPE, whose default action ends the writer.
  auto r = RunProgram({"/bin/sh", "-c", "head -c 10 >/dev/null; printf done"}, input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output, "done");
}

TEST(RunProgram, RefusesWhatCannotRun) {
  auto relative = RunProgram({"sh", "-c", "true"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, ErrorKind::Invalid);
  EXPECT_FALSE(RunProgram({}));
  auto missing = RunProgram({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // A file without execute permission gives the same kind as a missing one, so callers cannot tell
  // the two apart by kind.
  auto not_executable = RunProgram({"/etc/hostname"});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace kez
