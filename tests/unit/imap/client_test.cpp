// The client against a scripted server on a socket pair: the exact bytes it sends and how it
// takes what comes back (synchronising literals, SASL challenges, BYE, IDLE renewal).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <map>
#include <thread>

#include "imap/client.h"
#include "support/scripted_imap_server.h"

namespace kez::imap {
namespace {

using namespace std::chrono_literals;

using kez::testing::Expected;
using kez::testing::ScriptedServer;
using kez::testing::Step;

TEST(ClientWire, LoginQuotesOrSendsLiterals) {
  struct Case {
    std::string greeting;
    std::string password;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"* OK ready\r\n", "pa\"ss\\w", {{"K1 LOGIN \"bob\" \"pa\\\"ss\\\\w\"\r\n", "K1 OK done\r\n"}}},
      // Without LITERAL+ the client waits for "+" before the literal's bytes.
      {"* OK ready\r\n", "p\xc3\xbc", {{"K1 LOGIN \"bob\" {3}\r\n", "+ go ahead\r\n"}, {"p\xc3\xbc\r\n", "K1 OK done\r\n"}}},
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n", "p\xc3\xbc", {{"K1 LOGIN \"bob\" {3+}\r\np\xc3\xbc\r\n", "K1 OK done\r\n"}}},
      // A server that refuses the literal ends the command early.
      {"* OK ready\r\n", "p\xc3\xbc", {{"K1 LOGIN \"bob\" {3}\r\n", "K1 NO too long\r\n"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ScriptedServer server(c.greeting, c.steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    auto st = client->Login("bob", c.password);
    EXPECT_EQ(st.has_value(), i != 3) << i;
    EXPECT_EQ(server.Finish(), Expected(c.steps)) << i;
    EXPECT_EQ(client->LoggedIn(), i != 3);
  }
}

TEST(ClientWire, Xoauth2AnswersTheChallengeWithAnEmptyLine) {
  // "user=u\x01auth=Bearer t\x01\x01" in base64.
  const std::string ir = "dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==";
  const std::vector<Step> steps = {
      {"K1 AUTHENTICATE XOAUTH2 " + ir + "\r\n", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"},
      {"\r\n", "K1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"},
  };
  ScriptedServer server("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  auto st = client->AuthenticateXoauth2("u", "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Auth);
  EXPECT_EQ(st.error().message, "Invalid credentials");
  EXPECT_EQ(server.Finish(), Expected(steps));
  EXPECT_FALSE(client->Broken());
}

TEST(ClientWire, ByeOrGarbageMarksTheConnectionBroken) {
  struct Case {
    std::string reply;
  };
  const Case cases[] = {
      {"* BYE shutting down\r\n"},
      {"K1 WHAT\r\n"},
      {"K9 OK not yours\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n", {{"K1 CAPABILITY\r\n", c.reply}});
    auto client = server.Open();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->LoggedIn());
    auto st = client->Capability();
    server.Finish();
    EXPECT_FALSE(st) << c.reply;
    EXPECT_TRUE(client->Broken()) << c.reply;
    EXPECT_EQ(client->GetState(), State::Logout) << c.reply;
    EXPECT_FALSE(client->LoggedIn()) << c.reply;
  }
}

TEST(ClientWire, SearchCriteriaOnTheWire) {
  struct Case {
    SearchCriteria criteria;
    std::string command;  // what the client sends, literal bytes included
    std::string logged;   // String() of the criteria
    std::string reply;
    std::vector<uint32_t> uids;
  };
  const std::vector<Case> cases = {
      // No criterion is the server's ALL.
      {SearchCriteria(), "K1 UID SEARCH ALL\r\n", "ALL", "* SEARCH 2 7 9\r\nK1 OK done\r\n", {2, 7, 9}},
      {SearchCriteria().NotDeleted(), "K1 UID SEARCH NOT DELETED\r\n", "NOT DELETED", "* SEARCH\r\nK1 OK done\r\n", {}},
      {SearchCriteria().Since(1468713600), "K1 UID SEARCH SINCE 17-Jul-2016\r\n", "SINCE 17-Jul-2016",
       "* SEARCH 4\r\nK1 OK done\r\n", {4}},
      {SearchCriteria().Unseen().Header("Message-ID", "<a\"b@x>"),
       "K1 UID SEARCH UNSEEN HEADER \"Message-ID\" \"<a\\\"b@x>\"\r\n", "UNSEEN HEADER \"Message-ID\" \"<a\\\"b@x>\"",
       "* SEARCH 5\r\nK1 OK done\r\n", {5}},
      // Eight-bit text names its charset and goes out as a literal (LITERAL+ here).
      {SearchCriteria().Header("Subject", "Gr\xc3\xbc\xc3\x9f"),
       "K1 UID SEARCH CHARSET UTF-8 HEADER \"Subject\" {6+}\r\nGr\xc3\xbc\xc3\x9f\r\n",
       "CHARSET UTF-8 HEADER \"Subject\" \"Gr\xc3\xbc\xc3\x9f\"", "* SEARCH 1\r\nK1 OK done\r\n", {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.criteria.String(), c.logged);
    const std::vector<Step> steps = {{c.command, c.reply}};
    ScriptedServer server("* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n", steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    auto uids = client->UidSearch(c.criteria);
    ASSERT_TRUE(uids) << c.logged << ": " << uids.error().message;
    EXPECT_EQ(*uids, c.uids) << c.logged;
    EXPECT_EQ(server.Finish(), Expected(steps)) << c.logged;
  }
}

TEST(ClientWire, MoveFallsBackWithoutMove) {
  const std::vector<Step> steps = {
      {"K1 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 UIDPLUS\r\nK1 OK\r\n"},
      {"K2 UID COPY 3:5,9 \"Ab&APw-\"\r\n", "K2 OK copied\r\n"},
      {"K3 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)\r\n", "K3 OK stored\r\n"},
      {"K4 UID EXPUNGE 3:5,9\r\n", "* 3 EXPUNGE\r\nK4 OK expunged\r\n"},
  };
  ScriptedServer server("* PREAUTH ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  SeqSet set;
  set.Add(9).AddRange(3, 5).Add(4);
  EXPECT_TRUE(client->UidMove(set, "Abü"));
  EXPECT_EQ(server.Finish(), Expected(steps));
}

// A name the server lists outside modified UTF-7 (raw UTF-8, a bare "&") goes back as it came;
// every other name is encoded, also one the same login later sees listed validly.
TEST(ClientWire, MailboxNamesListedRawGoBackAsTheServerSentThem) {
  const std::vector<Step> steps = {
      {"K1 LOGIN \"raw-names\" \"pw\"\r\n", "K1 OK [CAPABILITY IMAP4rev1 LITERAL+] done\r\n"},
      {"K2 LIST \"\" \"*\"\r\n",
       "* LIST () \"/\" \"Caf\xc3\xa9\"\r\n* LIST () \"/\" R&D\r\n* LIST () \"/\" Ab&APw-\r\nK2 OK\r\n"},
      {"K3 EXAMINE {5+}\r\nCaf\xc3\xa9\r\n", "K3 OK [READ-ONLY] done\r\n"},
      {"K4 EXAMINE \"R&D\"\r\n", "K4 OK [READ-ONLY] done\r\n"},
      {"K5 EXAMINE \"Ab&APw-\"\r\n", "K5 OK [READ-ONLY] done\r\n"},
      {"K6 LIST \"\" \"R*\"\r\n", "* LIST () \"/\" R&-D\r\nK6 OK\r\n"},
      {"K7 EXAMINE \"R&-D\"\r\n", "K7 OK [READ-ONLY] done\r\n"},
  };
  ScriptedServer server("* OK ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Login("raw-names", "pw"));
  auto listed = client->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "Caf\xc3\xa9");
  EXPECT_EQ((*listed)[1].name, "R&D");
  EXPECT_EQ((*listed)[2].name, "Ab\xc3\xbc");
  for (const char* name : {"Caf\xc3\xa9", "R&D", "Ab\xc3\xbc"}) EXPECT_TRUE(client->Select(name, true)) << name;
  ASSERT_TRUE(client->List("", "R*"));
  EXPECT_TRUE(client->Select("R&D", true));
  EXPECT_EQ(server.Finish(), Expected(steps));
}

// Two logins of one server: the name one of them had listed raw is the other's only if the server
// listed it so to that login too; otherwise it goes out encoded.
TEST(ClientWire, AMailboxNameListedRawToOneLoginIsEncodedForAnother) {
  const std::vector<Step> first = {
      {"K1 LOGIN \"raw-one\" \"pw\"\r\n", "K1 OK done\r\n"},
      {"K2 LIST \"\" \"*\"\r\n", "* LIST () \"/\" R&D\r\nK2 OK\r\n"},
      {"K3 EXAMINE \"R&D\"\r\n", "K3 OK [READ-ONLY] done\r\n"},
  };
  const std::vector<Step> second = {
      {"K1 LOGIN \"raw-two\" \"pw\"\r\n", "K1 OK done\r\n"},
      {"K2 EXAMINE \"R&-D\"\r\n", "K2 OK [READ-ONLY] done\r\n"},
  };
  ScriptedServer one("* OK ready\r\n", first), two("* OK ready\r\n", second);
  auto a = one.Open();
  auto b = two.Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Login("raw-one", "pw"));
  ASSERT_TRUE(b->Login("raw-two", "pw"));
  ASSERT_TRUE(a->List());
  EXPECT_TRUE(a->Select("R&D", true));
  EXPECT_TRUE(b->Select("R&D", true));
  // Closed first: a server still waiting for the bytes it expects then ends.
  a.reset();
  b.reset();
  EXPECT_EQ(one.Finish(), Expected(first));
  EXPECT_EQ(two.Finish(), Expected(second));
}

// The UIDs a server names for the copies (COPYUID): a MOVE names them untagged before its
// expunges, a COPY on its tagged answer. Each source UID pairs with the target UID at the same
// place in the two sets as the server wrote them (not in sorted order); sets that do not pair up
// name nothing, nor does an answer without the code.
TEST(ClientWire, CopyUidPairsEachSourceUidWithItsCopy) {
  struct Case {
    bool move;
    std::string answer;
    uint32_t validity;
    std::map<uint32_t, uint32_t> named;
  };
  const std::vector<Case> cases = {
      {true, "* OK [COPYUID 7 3:5,9 20:23] Moved\r\n* 1 EXPUNGE\r\nK1 OK done\r\n", 7,
       {{3, 20}, {4, 21}, {5, 22}, {9, 23}}},
      {false, "K1 OK [COPYUID 7 9,3:5 30,40:42] Copied\r\n", 7, {{9, 30}, {3, 40}, {4, 41}, {5, 42}}},
      {true, "* OK [COPYUID 8 5:3,9 10:13] Moved\r\nK1 OK done\r\n", 8, {{5, 10}, {4, 11}, {3, 12}, {9, 13}}},
      {false, "K1 OK [COPYUID 7 3:5,9 20:22] Copied\r\n", 0, {}},
      {true, "K1 OK Moved\r\n", 0, {}},
  };
  for (const auto& c : cases) {
    const std::vector<Step> steps = {
        {std::string(c.move ? "K1 UID MOVE" : "K1 UID COPY") + " 3:5,9 \"Work\"\r\n", c.answer}};
    ScriptedServer server("* PREAUTH [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready\r\n", steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    CopyUids named;
    const SeqSet set{9, 3, 4, 5};
    EXPECT_TRUE(c.move ? client->UidMove(set, "Work", &named) : client->UidCopy(set, "Work", &named)) << c.answer;
    EXPECT_EQ(named.uid_validity, c.validity) << c.answer;
    EXPECT_EQ(named.target_of, c.named) << c.answer;
    EXPECT_EQ(server.Finish(), Expected(steps)) << c.answer;
  }
}

// Without UIDPLUS a plain EXPUNGE would also take what another client marked \Deleted: it is
// sent only while the messages marked are ours alone.
TEST(ClientWire, ExpungeWithoutUidPlusLeavesAnotherClientsMarks) {
  struct Case {
    const char* marked;  // the server's answer to UID SEARCH DELETED
    bool expunged;
  } cases[] = {{"* SEARCH 3 4\r\n", true}, {"* SEARCH 3 4 7\r\n", false}};
  for (const auto& c : cases) {
    std::vector<Step> steps = {
        {"K1 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1\r\nK1 OK\r\n"},
        {"K2 UID SEARCH DELETED\r\n", std::string(c.marked) + "K2 OK\r\n"},
        {"K3 UID SEARCH DELETED UID 3:4\r\n", "* SEARCH 3 4\r\nK3 OK\r\n"},
    };
    if (c.expunged) steps.push_back({"K4 EXPUNGE\r\n", "* 3 EXPUNGE\r\n* 3 EXPUNGE\r\nK4 OK\r\n"});
    ScriptedServer server("* PREAUTH ready\r\n", steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->ExpungeMarked(SeqSet{3, 4})) << c.marked;
    EXPECT_EQ(server.Finish(), Expected(steps)) << c.marked;
  }
}

TEST(ClientWire, UnsolicitedDataDuringAFetchNeitherBlocksNorPassesForAnswers) {
  // The server interleaves news about other messages (and a flag report about one asked for)
  // with the answers; nobody drains the watcher queue of one slot meanwhile.
  std::string reply = "* 9 EXISTS\r\n* 1 RECENT\r\n* 3 EXPUNGE\r\n";
  reply += "* 1 FETCH (UID 10 FLAGS (\\Seen) BODY[] {5}\r\nhello)\r\n";
  reply += "* 7 FETCH (FLAGS (\\Flagged))\r\n* 8 EXISTS\r\n";
  reply += "* 2 FETCH (UID 12 FLAGS (\\Seen) BODY[] {3}\r\nbye)\r\n";
  reply += "* 2 FETCH (UID 12 FLAGS (\\Deleted))\r\nK2 OK done\r\n";
  const std::vector<Step> steps = {
      {"K1 EXAMINE \"INBOX\"\r\n", "* 10 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nK1 OK [READ-ONLY] done\r\n"},
      {"K2 UID FETCH 10,12 (UID FLAGS BODY[])\r\n", reply},
  };
  ScriptedServer server("* PREAUTH ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Select("INBOX", true));
  auto updates = std::make_shared<UpdateQueue>(1);
  client->AttachUpdates(updates);
  std::vector<std::pair<uint32_t, std::string>> got;
  std::thread fetch([&] {
    Status st = client->Fetch(SeqSet{10, 12}, {"UID", "FLAGS", "BODY[]"}, true, [&](FetchMessage&& m) -> Status {
      const std::string* body = m.Section("");
      got.emplace_back(m.uid, body ? *body : "<flags only>");
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message;
  });
  fetch.join();  // a delivery waiting on the full queue would hang here
  EXPECT_EQ(server.Finish(), Expected(steps));
  // Every FETCH naming a UID reaches the caller (the pass tells answers from reports by their
  // sections); the one without a UID is news, not an answer.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{
                     {10, "hello"}, {12, "bye"}, {12, "<flags only>"}}));
  EXPECT_EQ(updates->Size(), 1u) << "the first update is kept, the rest dropped";
  EXPECT_EQ(client->Selected()->messages, 8u) << "the counts still follow EXISTS and EXPUNGE";
  client->DetachUpdates();
}

TEST(ClientWire, FetchEachKeepsCommandsInFlightAndReadsEveryAnswer) {
  // Three ranges, two commands ahead: the third goes out once the first is answered. The server
  // ends the third (refused) before the second, and news comes in between; the answers of every
  // command reach the caller, and the refusal is the result.
  const std::vector<Step> steps = {
      {"K1 UID FETCH 1:2 (UID BODY[])\r\nK2 UID FETCH 3 (UID BODY[])\r\n",
       "* 1 FETCH (UID 1 BODY[] {1}\r\na)\r\n* 2 FETCH (UID 2 BODY[] {1}\r\nb)\r\nK1 OK done\r\n"},
      {"K3 UID FETCH 5 (UID BODY[])\r\n",
       "* 3 FETCH (UID 3 BODY[] {1}\r\nc)\r\n* 9 EXISTS\r\nK3 NO [SERVERBUG] message 5 is gone\r\nK2 OK done\r\n"},
      {"K4 CAPABILITY\r\n", "K4 OK fine\r\n"},
  };
  ScriptedServer server("* PREAUTH ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  std::vector<std::pair<uint32_t, std::string>> got;
  Status st = client->FetchEach({SeqSet{1, 2}, SeqSet{3}, SeqSet{5}}, {"UID", "BODY[]"}, true,
                                [&](FetchMessage&& m) -> Status {
                                  const std::string* body = m.Section("");
                                  got.emplace_back(m.uid, body ? *body : "");
                                  return Ok();
                                },
                                2);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("message 5 is gone"), std::string::npos) << st.error().message;
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_FALSE(client->Broken()) << "a refused command leaves the connection usable";
  EXPECT_TRUE(client->Capability());
  EXPECT_EQ(server.Finish(), Expected(steps));
}

TEST(ClientWire, FetchEachGivesUpOnAnAnswerToNoCommandOfItsOwn) {
  const std::vector<Step> steps = {
      {"K1 UID FETCH 1 (UID BODY[])\r\n", "K7 OK done\r\n"},
  };
  ScriptedServer server("* PREAUTH ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  Status st = client->FetchEach({SeqSet{1}}, {"UID", "BODY[]"}, true, [](FetchMessage&&) { return Ok(); }, 4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(client->Broken());
}

// A message read in pieces from servers that answer partial FETCHes each their own way: the
// bytes land byte for byte and the fetch ends where the message ends, asking no more than the
// end needs; a piece answered with nothing where the message goes on is no answer; pieces that
// repeat the first prove nothing, and the message is what one ask for it whole answers.
TEST(ClientWire, FetchInPiecesTakesEachServersAnswersAsTheyCome) {
  constexpr uint64_t kPiece = 16;
  auto text = [](size_t n) {
    std::string out;
    for (size_t i = 0; out.size() < n; ++i) out += "line " + std::to_string(i) + "\r\n";
    out.resize(n);
    return out;
  };
  const std::string msg = text(40), even = text(32), big = text(200000), small = text(10);
  // Its bytes from the second piece on repeat its first piece.
  const std::string twice = msg.substr(0, kPiece) + msg;
  auto ask = [](int tag, uint64_t at) {
    return "K" + std::to_string(tag) + " UID FETCH 7 (UID BODY.PEEK[]<" + std::to_string(at) + "." + std::to_string(kPiece) + ">)\r\n";
  };
  auto ask_whole = [](int tag) { return "K" + std::to_string(tag) + " UID FETCH 7 (UID BODY.PEEK[])\r\n"; };
  // An answer of `bytes` from `at` of `m` with the origin written as `origin`, then the command's end.
  auto piece_as = [](int tag, const std::string& m, const std::string& origin, size_t at, size_t bytes) {
    const std::string body = m.substr(at, bytes);
    return "* 1 FETCH (UID 7 BODY[]" + origin + " {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nK" +
           std::to_string(tag) + " OK done\r\n";
  };
  // The same with the origin `<at>`, or none and from the start when `at` is npos.
  auto piece = [&](int tag, const std::string& m, size_t at, size_t bytes) {
    if (at == std::string::npos) return piece_as(tag, m, "", 0, bytes);
    return piece_as(tag, m, "<" + std::to_string(at) + ">", at, bytes);
  };
  auto reply = [](int tag, const std::string& value) {
    return "* 1 FETCH (UID 7 BODY[]" + value + ")\r\nK" + std::to_string(tag) + " OK done\r\n";
  };
  const size_t whole = std::string::npos;
  struct Case {
    const char* name;
    const std::string& message;
    std::vector<Step> steps;
    bool ok;  // the message came whole; else the fetch fails as no answer (NotFound)
  };
  const Case cases[] = {
      {"pieces as asked: the empty answer past the short last one ends it",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), piece(2, msg, 16, 16)}, {ask(3, 32), piece(3, msg, 32, 16)},
        {ask(4, 40), reply(4, "<40> \"\"")}},
       true},
      {"the partial request ignored: the whole message at the first ask, held by no buffer",
       big,
       {{ask(1, 0), piece(1, big, whole, big.size())}},
       true},
      {"the origin echoes the range asked",
       msg,
       {{ask(1, 0), piece_as(1, msg, "<0.16>", 0, 16)}, {ask(2, 16), piece_as(2, msg, "<16.16>", 16, 16)},
        {ask(3, 32), piece_as(3, msg, "<32.16>", 32, 16)}, {ask(4, 40), reply(4, "<40.16> \"\"")}},
       true},
      {"pieces without an origin, each at the offset asked",
       msg,
       {{ask(1, 0), piece_as(1, msg, "", 0, 16)}, {ask(2, 16), piece_as(2, msg, "", 16, 16)},
        {ask(3, 32), piece_as(3, msg, "", 32, 16)}, {ask(4, 40), reply(4, " \"\"")}},
       true},
      {"the partial request ignored for a message smaller than a piece: the same bytes again at the next offset end it",
       small,
       {{ask(1, 0), piece(1, small, whole, small.size())}, {ask(2, 10), piece(2, small, whole, small.size())}},
       true},
      {"the offset ignored and the length kept, without an origin: the first piece again is no end, the message is asked for whole",
       msg,
       {{ask(1, 0), piece(1, msg, whole, 16)}, {ask(2, 16), piece(2, msg, whole, 16)}, {ask_whole(3), piece(3, msg, whole, msg.size())}},
       true},
      {"the offset ignored, its true origin named",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), piece_as(2, msg, "<0>", 0, 16)}, {ask_whole(3), piece(3, msg, whole, msg.size())}},
       true},
      {"a lying origin: the first piece named as the one asked",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), piece_as(2, msg, "<16>", 0, 16)}, {ask_whole(3), piece(3, msg, whole, msg.size())}},
       true},
      {"a message whose second piece repeats its first, without origins",
       twice,
       {{ask(1, 0), piece_as(1, twice, "", 0, 16)}, {ask(2, 16), piece_as(2, twice, "", 16, 16)},
        {ask_whole(3), piece(3, twice, whole, twice.size())}},
       true},
      {"the whole message after a piece",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), piece(2, msg, whole, msg.size())}},
       true},
      {"more than asked from the origin asked: the rest of the message",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), piece(2, msg, 16, 24)}},
       true},
      {"every piece capped below what was asked",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 10)}, {ask(2, 10), piece(2, msg, 10, 10)}, {ask(3, 20), piece(3, msg, 20, 10)},
        {ask(4, 30), piece(4, msg, 30, 10)}, {ask(5, 40), reply(5, "<40> NIL")}},
       true},
      {"an exact multiple of the piece, the end answered empty",
       even,
       {{ask(1, 0), piece(1, even, 0, 16)}, {ask(2, 16), piece(2, even, 16, 16)}, {ask(3, 32), reply(3, "<32> {0}\r\n")},
        {ask(4, 31), piece(4, even, 31, 1)}},
       true},
      {"an exact multiple of the piece, the fetch at the end refused",
       even,
       {{ask(1, 0), piece(1, even, 0, 16)}, {ask(2, 16), piece(2, even, 16, 16)}, {ask(3, 32), "K3 NO [SERVERBUG] no such part\r\n"},
        {ask(4, 31), piece(4, even, 31, 1)}},
       true},
      {"an empty piece in the middle, answered when asked again from the last byte",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), reply(2, "<16> {0}\r\n")}, {ask(3, 15), piece(3, msg, 15, 16)},
        {ask(4, 31), piece(4, msg, 31, 16)}, {ask(5, 40), reply(5, "<40> \"\"")}},
       true},
      {"NIL in the middle, and again from the last byte",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), reply(2, "<16> NIL")}, {ask(3, 15), reply(3, "<15> NIL")}},
       false},
      {"an empty literal in the middle, and a refusal from the last byte",
       msg,
       {{ask(1, 0), piece(1, msg, 0, 16)}, {ask(2, 16), reply(2, "<16> {0}\r\n")}, {ask(3, 15), "K3 NO busy\r\n"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server("* PREAUTH ready\r\n", c.steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    std::string file;
    size_t largest_write = 0;
    auto got = client->FetchInPieces(7, "", kPiece, uint64_t{1} << 30, [&](uint64_t at, std::string_view bytes) -> Status {
      if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
      file.replace(at, bytes.size(), bytes);
      largest_write = std::max(largest_write, bytes.size());
      return Ok();
    });
    // The client hangs up first, so a fetch that stopped short of the script ends it too.
    const bool broken = client->Broken();
    client.reset();
    EXPECT_EQ(server.Finish(), Expected(c.steps)) << "asked exactly these, and nothing more";
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.message.size());
      EXPECT_TRUE(file == c.message) << file.size() << " bytes";
      // A whole answer longer than a piece reaches the sink read by read, never held whole.
      if (c.message.size() > 65536) EXPECT_LE(largest_write, 65536u);
    } else {
      ASSERT_FALSE(got) << "a message cut at byte " << *got;
      EXPECT_EQ(got.error().kind, ErrorKind::NotFound) << got.error().message;
      EXPECT_FALSE(broken);
    }
  }
}

// Answers that cannot be the message: fewer bytes in all than the pieces before, another piece
// than the one asked for, an origin that does not read, a message larger than the limit, pieces
// that repeat the first where the message is not given whole. None is taken for the message.
TEST(ClientWire, FetchInPiecesRefusesAnswersThatContradictTheMessage) {
  const std::string msg(48, 'x');
  auto ask = [](int tag, uint64_t at) {
    return "K" + std::to_string(tag) + " UID FETCH 7 (UID BODY.PEEK[]<" + std::to_string(at) + ".16>)\r\n";
  };
  auto answer_with = [](int tag, const std::string& item, const std::string& bytes) {
    return "* 1 FETCH (UID 7 " + item + " {" + std::to_string(bytes.size()) + "}\r\n" + bytes + ")\r\nK" +
           std::to_string(tag) + " OK done\r\n";
  };
  // Other bytes at every answer: the same again would be the first piece repeated.
  auto answer = [&](int tag, const std::string& item, size_t n) {
    return answer_with(tag, item, std::string(n, static_cast<char>('a' + tag)));
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t limit;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a whole answer shorter than the pieces before",
       {{ask(1, 0), answer(1, "BODY[]<0>", 16)}, {ask(2, 16), answer(2, "BODY[]<16>", 16)}, {ask(3, 32), answer(3, "BODY[]", 20)}},
       1 << 20,
       ErrorKind::Protocol},
      {"another piece than asked for", {{ask(1, 0), answer(1, "BODY[]<0>", 16)}, {ask(2, 16), answer(2, "BODY[]<0>", 16)}}, 1 << 20, ErrorKind::Protocol},
      {"an origin that does not read, never taken for the whole",
       {{ask(1, 0), answer(1, "BODY[]<0>", 16)}, {ask(2, 16), answer(2, "BODY[]<16,16>", 16)}},
       1 << 20,
       ErrorKind::Parse},
      {"the first piece again at the next offset, and the message refused whole",
       {{ask(1, 0), answer_with(1, "BODY[]<0>", msg.substr(0, 16))}, {ask(2, 16), answer_with(2, "BODY[]<16>", msg.substr(0, 16))},
        {"K3 UID FETCH 7 (UID BODY.PEEK[])\r\n", "K3 NO [UNAVAILABLE] try later\r\n"}},
       1 << 20,
       ErrorKind::Protocol},
      {"a whole answer over the limit, refused before its bytes", {{ask(1, 0), answer(1, "BODY[]", 40)}}, 30, ErrorKind::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server("* PREAUTH ready\r\n", c.steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    uint64_t handed = 0;
    auto got = client->FetchInPieces(7, "", 16, c.limit, [&](uint64_t, std::string_view bytes) -> Status {
      handed += bytes.size();
      return Ok();
    });
    server.Finish();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    EXPECT_LE(handed, c.limit);
  }
}

TEST(ClientWire, IdleRenewsAndStopsWithDone) {
  std::stop_source stop;
  std::latch stop_asked(1);
  const std::vector<Step> steps = {
      {"K1 IDLE\r\n", "+ idling\r\n* 4 EXISTS\r\n"},
      // The renewal interval passed: DONE, then a fresh IDLE.
      {"DONE\r\n", "K1 OK idle done\r\n"},
      // The server ends this one on its own; the client sends IDLE again.
      {"K2 IDLE\r\n", "+ idling\r\n* 2 EXPUNGE\r\nK2 OK timeout\r\n"},
      {"K3 IDLE\r\n", "+ idling\r\n* 3 FETCH (FLAGS (\\Seen) UID 77)\r\n"},
      // The end of this IDLE is answered once the stop was asked: a DONE the renewal sent first,
      // on a machine too busy to ask within the interval, ends the session all the same.
      {"DONE\r\n", "K3 OK idle done\r\n", [&] { stop_asked.wait(); }},
  };
  ScriptedServer server("* PREAUTH ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  auto updates = std::make_shared<UpdateQueue>(8);
  client->AttachUpdates(updates);
  Status result = Fail("not run");
  // Renewal after 300 ms of the first IDLE; the stop comes once the FETCH update is seen.
  std::thread runner([&] { result = client->Idle(stop.get_token(), 300ms, 20ms); });
  std::vector<Update> seen;
  while (seen.size() < 3) {
    auto u = updates->Pop();
    ASSERT_TRUE(u);
    seen.push_back(*u);
  }
  stop.request_stop();
  stop_asked.count_down();
  runner.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(server.Finish(), Expected(steps));
  EXPECT_EQ(seen[0].kind, Update::Kind::Mailbox);
  EXPECT_EQ(seen[0].count, 4u);
  EXPECT_EQ(seen[1].kind, Update::Kind::Expunge);
  EXPECT_EQ(seen[1].seq, 2u);
  EXPECT_EQ(seen[2].kind, Update::Kind::Message);
  EXPECT_EQ(seen[2].uid, 77u);
  EXPECT_EQ(seen[2].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_FALSE(client->Broken());
}

TEST(ClientWire, IdleHandsOverTheNoticesOfOneReadTogether) {
  // A new message's EXISTS and RECENT, then flag changes of 400 messages, come in one write:
  // whoever takes the first from the queue finds the others already there, so that they can be
  // handled as one.
  std::string news = "+ idling\r\n* 405 EXISTS\r\n* 1 RECENT\r\n";
  for (int i = 1; i <= 400; ++i)
    news += "* " + std::to_string(i) + " FETCH (FLAGS (\\Seen) UID " + std::to_string(100 + i) + ")\r\n";
  const std::vector<Step> steps = {
      {"K1 IDLE\r\n", news},
      {"DONE\r\n", "K1 OK idle done\r\n"},
  };
  ScriptedServer server("* PREAUTH ready\r\n", steps);
  auto client = server.Open();
  ASSERT_TRUE(client);
  auto updates = std::make_shared<UpdateQueue>(512);
  client->AttachUpdates(updates);
  std::stop_source stop;
  Status result = Fail("not run");
  std::thread runner([&] { result = client->Idle(stop.get_token(), 1h, 20ms); });
  std::vector<Update> seen;
  auto first = updates->Pop();
  ASSERT_TRUE(first);
  seen.push_back(*first);
  while (auto more = updates->TryPop()) seen.push_back(*more);
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(server.Finish(), Expected(steps));
  ASSERT_EQ(seen.size(), 402u) << "the notices of one read were handed over one by one";
  EXPECT_EQ(seen[0].kind, Update::Kind::Mailbox);
  EXPECT_EQ(seen[0].count, 405u);
  EXPECT_EQ(seen[1].kind, Update::Kind::Mailbox);
  EXPECT_EQ(seen[1].item, "RECENT");
  for (size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, Update::Kind::Message);
    EXPECT_EQ(seen[i].uid, 99 + i) << "out of order";
  }
}

}  // namespace
}  // namespace kez::imap
