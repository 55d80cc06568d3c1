// RNP handles own the descriptor their diagnostics go to; destroying one must never close a
// descriptor that some other part of the process opened since (a database file, a socket).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "pgp/rnp_ffi.h"

namespace kez::pgp::internal {
namespace {

TEST(RnpHandles, DestroyingOneLeavesOtherDescriptorsOpen) {
  { Ffi warm(0); }
  // Opened after a handle came and went: this takes the lowest free number, which is where a
  // shared descriptor closed by that handle would have been. Read-write, as a database file is.
  std::vector<int> ours;
  for (int i = 0; i < 4; ++i) ours.push_back(::open("/dev/zero", O_RDWR | O_CLOEXEC));
  for (int i = 0; i < 8; ++i) {
    Ffi f(0);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 8; ++i) Ffi f(0);
    });
  threads.clear();
  for (int fd : ours) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by a handle";
    char c = 1;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace kez::pgp::internal
