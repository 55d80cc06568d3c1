// RNP handles own the descriptor their diagnostics go to; destroying one must never close a
// descriptor that some other part of the process opened since (a database file, a socket), and
// what a handle says goes to the debug log, not to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pgp/rnp_ffi.h"
#include "support/captured_log.h"
#include "util/log.h"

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

// Standard error is sent to a temporary file while `body` runs; returns what was written there.
template <class F>
std::string StderrOf(F body) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) text += char(c);
  std::fclose(tmp);
  return text;
}

TEST(RnpHandles, DiagnosticsGoToTheDebugLog) {
  auto captured = std::make_shared<testing::CapturedLog>();
  ASSERT_TRUE(log::Attach("rnp-handles-test", captured));
  std::string err = StderrOf([] {
    Ffi f(0);
    Input in = *Input::FromMemory("text");
    Output out;
    rnp_op_encrypt_t op = nullptr;
    ASSERT_EQ(rnp_op_encrypt_create(&op, f.get(), in.in, out.out), RNP_SUCCESS);
    // An unknown cipher name is one of the things the handle reports in words.
    EXPECT_NE(rnp_op_encrypt_set_cipher(op, "NO-SUCH-CIPHER"), RNP_SUCCESS);
    rnp_op_encrypt_destroy(op);
  });
  log::Detach("rnp-handles-test");
  EXPECT_EQ(err.find("NO-SUCH-CIPHER"), std::string::npos) << "on standard error: " << err;
  int found = 0;
  for (const auto& line : captured->Lines())
    if (line.starts_with("[D] [pgp] rnp: ") && line.find("NO-SUCH-CIPHER") != std::string::npos) ++found;
  EXPECT_EQ(found, 1) << "the handle's line is in the debug log once";
}

}  // namespace
}  // namespace kez::pgp::internal
