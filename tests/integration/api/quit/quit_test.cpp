// Quitting the running program while an IDLE watcher's pass of new mail is under way: the quit
// waits for the pass, which starts nothing more, and the program ends cleanly.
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

// The quit starts while the inbox's watcher is inside its pass of a new message (a relay holds the
// download midway): the quit waits for that pass, which ends after the watchers were stopped,
// starts nothing more and pushes through a hub that is still there; the program ends cleanly.
// The quit's wait is bounded: the relay cuts the held connection once the watchers are stopped,
// so the pass ends at once, within that bound on a busy machine as on a quiet one (a pass let go
// on to download the rest of the message would show the machine's speed, not the quit's order).
TEST_F(QuitTest, AWatcherInsideItsPassWhenTheQuitStartsIsWaitedFor) {
  kez::testing::HeldProxy relay(P().Dovecot().tls_port(), 1u << 20);
  ASSERT_NE(relay.port(), 0);
  P().RouteImapThrough(relay.port());

  // The fetch of every account that start-up asks for has run, so the account's first fetch is
  // what starts the watcher of its inbox.
  ASSERT_TRUE(P().WaitUntil([&] { return P().Run().Log().find("triggered by App Start") != std::string::npos; }));
  auto answer = P().Call("POST", "/api/email_addresses",
                         kez::testing::Form({{"email", MailProgram::Address("a")}, {"password", MailProgram::Password("a")}}));
  ASSERT_EQ(answer.status, 201) << answer.body;
  const std::string idling = "_INBOX] Start idling...";
  ASSERT_TRUE(P().WaitUntil([&] { return P().Run().Log().find(idling) != std::string::npos; }))
      << "the inbox's watcher never idled\n" << P().Run().Log();

  // A message of some megabytes: the watcher's pass of it is caught midway by the relay.
  std::string message = "From: Sender <s@other.test>\r\nTo: " + MailProgram::Address("a") +
                        "\r\nSubject: Caught midway\r\nDate: Mon, 14 Dec 2026 11:00:00 +0000\r\n"
                        "Message-ID: <midway@other.test>\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int line = 0; line < 60000; ++line) message += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  ASSERT_TRUE(P().Seed("a", "INBOX", message));
  const std::string watcher_pass = "_INBOX Invoking SyncEmails for idle mailboxupdate event.";
  ASSERT_TRUE(P().WaitUntil([&] { return P().Run().Log().find(watcher_pass) != std::string::npos; }))
      << "the watcher did not take the new message\n" << P().Run().Log();
  ASSERT_TRUE(P().WaitUntil([&] { return relay.holding(); })) << "the watcher's pass was not held";

  // Quit while the watcher's pass waits on its server; once the watchers are being stopped, its
  // server goes away under it.
  const std::string watchers_gone = "DeleteAllEmailAccountImapIdleConnection.Exec";
  const size_t before = Occurrences(P().Run().Log(), watchers_gone);
  const size_t passes_before = Occurrences(P().Run().Log(), "SyncEmails.Execute for");
  ASSERT_EQ(::kill(P().Run().Pid(), SIGTERM), 0);
  const bool stopping = P().WaitUntil([&] { return Occurrences(P().Run().Log(), watchers_gone) > before; });
  relay.Cut();
  ASSERT_TRUE(stopping) << "the watchers were not stopped at quit\n" << P().Run().Log();
  auto status = P().Run().WaitExit(120s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                                  << P().Run().Stderr();

  const std::string log = P().Run().Log();
  const size_t stopped = log.rfind(watchers_gone);
  // The held pass was still running when the watchers were stopped, and the quit waited for it.
  const size_t done = log.find("Done!", stopped);
  EXPECT_NE(done, std::string::npos) << "the watcher's pass did not end during the quit\n" << log;
  EXPECT_LT(done, log.rfind("Quitting...")) << "the program ended before the watcher's pass\n" << log;
  EXPECT_EQ(Occurrences(log, "SyncEmails.Execute for"), passes_before) << "a pass started during the quit\n" << log;
  EXPECT_EQ(log.find("running again the interrupted pass", stopped), std::string::npos);
  EXPECT_EQ(log.find("quit did not finish in time"), std::string::npos);
  EXPECT_NE(log.find("Quitting..."), std::string::npos);
}

}  // namespace
