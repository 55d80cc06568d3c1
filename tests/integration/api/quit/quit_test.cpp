// Quitting the running program while a folder download is finishing: the download ends after
// the IDLE watchers are gone, reaches none of them, and the program ends cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "../mail_program.h"
#include "support/held_proxy.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::MailProgram;

class QuitTest : public kez::testing::ProgramSuite<QuitTest, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) { return p.Start({"a"}); }
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(QuitTest, AFolderDownloadEndingDuringTheQuitReachesNoWatcher) {
  // A message of some megabytes, so the relay catches the inbox's first download midway.
  std::string message = "From: Sender <s@other.test>\r\nTo: " + MailProgram::Address("a") +
                        "\r\nSubject: Caught midway\r\nDate: Mon, 14 Dec 2026 11:00:00 +0000\r\n"
                        "Message-ID: <midway@other.test>\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int line = 0; line < 60000; ++line) message += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  ASSERT_TRUE(P().Seed("a", "INBOX", message));
  kez::testing::HeldProxy relay(P().Dovecot().tls_port(), 1u << 20);
  ASSERT_NE(relay.port(), 0);
  P().RouteImapThrough(relay.port());

  // The fetch of every account that start-up asks for has run, so the account's first fetch
  // (which starts IDLE on its inbox once the download ends) is the one the relay catches.
  ASSERT_TRUE(P().WaitUntil([&] { return P().Run().Log().find("triggered by App Start") != std::string::npos; }, 120s));
  auto answer = P().Call("POST", "/api/email_addresses",
                         kez::testing::Form({{"email", MailProgram::Address("a")}, {"password", MailProgram::Password("a")}}));
  ASSERT_EQ(answer.status, 201) << answer.body;
  ASSERT_TRUE(P().WaitUntil([&] { return relay.holding(); }, 120s)) << "the inbox download never came";

  // Quit while the download waits on its server; once the watchers are gone, let it finish.
  const std::string watchers_gone = "DeleteAllEmailAccountImapIdleConnection.Exec";
  const size_t before = Occurrences(P().Run().Log(), watchers_gone);
  ASSERT_EQ(::kill(P().Run().Pid(), SIGTERM), 0);
  const bool gone = P().WaitUntil([&] { return Occurrences(P().Run().Log(), watchers_gone) > before; }, 60s);
  relay.Release();
  ASSERT_TRUE(gone) << "the watchers were not stopped at quit\n" << P().Run().Log();
  auto status = P().Run().WaitExit(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                                  << P().Run().Stderr();

  const std::string log = P().Run().Log();
  const size_t stopped = log.rfind(watchers_gone);
  const size_t refused = log.find("No IDLE started on INBOX");
  ASSERT_NE(refused, std::string::npos) << "the download did not end during the quit\n" << log;
  EXPECT_GT(refused, stopped) << "IDLE was refused before the watchers went";
  EXPECT_EQ(log.find("quit did not finish in time"), std::string::npos);
  EXPECT_NE(log.find("Quitting..."), std::string::npos);
}

}  // namespace
