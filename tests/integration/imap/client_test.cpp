// The IMAP client against a real Dovecot on loopback: logins and TLS modes, folders with
// special use and non-ASCII names, APPEND and streamed FETCH of many messages, flags, copies,
// moves (also without MOVE), expunge, IDLE, and a connection the server kills mid-FETCH.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "imap/client.h"
#include "support/dovecot_server.h"
#include "support/loaded_wait.h"

namespace kez::imap {
namespace {

using testsupport::DovecotServer;
using namespace std::chrono_literals;

// Whether the server reported the flag for the message, as it spells it.
bool HasFlag(const FetchMessage& m, const std::string& flag) {
  // A message fetched without FLAGS has no flag list at all. It counts as not carrying the flag,
  // so the optional is tested before it is read. The comparison is exact, case included.
  return m.flags && std::find(m.flags->begin(), m.flags->end(), flag) != m.flags->end();
}

// Entries are user:password, with an optional extra field after that. The server is shared by the
// whole suite, so tests that count messages or expect certain UIDs have a user of their own. An
// extra message in bulk's INBOX, for instance, would shift the UIDs its test expects.
const std::vector<std::string> kUsers = {
    "alice:alice-pw", "pieces:pieces-pw", "folders:folders-pw", "bulk:bulk-pw", "flags:flags-pw", "idle:idle-pw", "kill:kill-pw",
    // A server that offers nothing beyond IMAP4rev1 to this user: no MOVE, UIDPLUS or LITERAL+.
    "plain:plain-pw:userdb_imap_capability=IMAP4rev1",
};

// Starts one Dovecot for the suite and gives the tests helpers to log in to it and to build
// messages. What a test leaves in a user's mailboxes is still there for later tests, so a new test
// needs its own user or its own folder.
class ImapServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = DovecotServer::Start(kUsers);
    // A failed ASSERT only leaves this function, with server_ still null. SetUp then fails the
    // tests with a clear message before one of them can use the null pointer.
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_) << "dovecot did not start"; }

  // StartTls dials the plain port and upgrades afterwards, while the last two speak TLS from the
  // first byte. TlsAcceptAll differs from Tls in skipping the certificate check.
  enum class Mode { Plain, StartTls, Tls, TlsAcceptAll };

  static net::DialOptions Options(Mode mode) {
    net::DialOptions o;
    o.connect_timeout = 10s;
    o.io_timeout = 30s;
    // StartTls leaves this false, because its dial is in clear text and Connect does the upgrade
    // later.
    o.tls = mode == Mode::Tls || mode == Mode::TlsAcceptAll;
    o.tls_options.verify = mode != Mode::TlsAcceptAll;
    // TlsAcceptAll gets no CA file. A successful connection in that mode therefore shows that
    // verification is really off, and not that the test CA happened to be known.
    if (mode != Mode::TlsAcceptAll) o.tls_options.ca_file = server_->ca_file();
    return o;
  }

  // ASSERT cannot be used in a function that returns a value, so failures are recorded with
  // EXPECT. Only a failed dial returns null. After a failed upgrade or login the client is still
  // returned, with the test already marked as failed.
  static std::unique_ptr<Client> Connect(const std::string& user, const std::string& password, Mode mode = Mode::Plain) {
    uint16_t port = mode == Mode::Plain || mode == Mode::StartTls ? server_->plain_port() : server_->tls_port();
    auto c = Client::Dial("127.0.0.1", port, Options(mode));
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return nullptr;
    if (mode == Mode::StartTls) {
      // The upgrade has to come before Login: STARTTLS is valid only before authentication, and
      // this way the password travels encrypted.
      auto st = (*c)->StartTls(Options(Mode::Tls).tls_options);
      EXPECT_TRUE(st) << st.error().message;
    }
    auto st = (*c)->Login(user, password);
    EXPECT_TRUE(st) << st.error().message;
    return std::move(*c);
  }

  // The same arguments give the same bytes, so a fetch handler can rebuild the expected message
  // from its UID alone. body_size is a lower bound for the whole message, headers included: lines
  // are added until it is reached. Message(1, 100) has no body lines, as its headers are already
  // longer than 100 bytes.
  static std::string Message(int i, size_t body_size, const std::string& subject = "") {
    std::string s = "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@example.org>\r\n"
                    "To: rcpt@example.net\r\n"
                    "Subject: " + (subject.empty() ? "Message " + std::to_string(i) : subject) + "\r\n"
                    "Message-ID: <m" + std::to_string(i) + "@example.org>\r\n"
                    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // The padding brings a line to 70 characters plus CRLF. For message 1 the text is 18
    // characters long, so 52 x's follow and the line takes 72 bytes.
    std::string line = "line of message " + std::to_string(i) + " ";
    while (s.size() < body_size) s += line + std::string(std::max<size_t>(1, 70 - line.size()), 'x') + "\r\n";
    return s;
  }

  static inline std::unique_ptr<DovecotServer> server_;
};

TEST_F(ImapServerTest, ConnectsInEveryTransportMode) {
  struct Case {
    Mode mode;
    bool tls;
  };
  // The flag is what IsTls must report once Connect is done, so StartTls expects true although its
  // dial began in clear text.
  const Case cases[] = {{Mode::Plain, false}, {Mode::StartTls, true}, {Mode::Tls, true}, {Mode::TlsAcceptAll, true}};
  for (const auto& c : cases) {
    auto client = Connect("alice", "alice-pw", c.mode);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->IsTls(), c.tls);
    EXPECT_EQ(client->GetState(), State::Authenticated);
    // Supports can itself fail, so the call is checked first and its answer after that.
    auto idle = client->Supports("IDLE");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(*idle);
    EXPECT_TRUE(client->Capability());
    EXPECT_TRUE(client->Logout());
    EXPECT_EQ(client->GetState(), State::Logout);
  }
}

TEST_F(ImapServerTest, RefusesWhatItMustRefuse) {
  // A certificate from an unknown authority fails when verification is on.
  auto opts = Options(Mode::Tls);
  // Verification stays on and only the CA file is dropped. The test CA is then unknown to the
  // client, and the dial itself must fail.
  opts.tls_options.ca_file.clear();
  EXPECT_FALSE(Client::Dial("127.0.0.1", server_->tls_port(), opts));

  auto c = Client::Dial("127.0.0.1", server_->plain_port(), Options(Mode::Plain));
  ASSERT_TRUE(c);
  auto bad = (*c)->Login("alice", "wrong \"password\" ü");  // quoted and literal forms of the password
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Auth);
  EXPECT_EQ(bad.error().message, "Authentication failed.");
  // A refused login is a regular answer from the server and not a fault of the connection. The
  // steps below go on using this same client.
  EXPECT_FALSE((*c)->Broken());

  // XOAUTH2 with a token the server rejects: its "+" challenge is answered and its NO returned.
  auto oauth = (*c)->AuthenticateXoauth2("alice", "ya29.not-a-valid-token");
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error().kind, ErrorKind::Auth);
  EXPECT_EQ(oauth.error().message, "Authentication failed.");
  EXPECT_FALSE((*c)->Broken());
  EXPECT_EQ((*c)->GetState(), State::NotAuthenticated);

  // The connection stays usable for a proper login.
  EXPECT_TRUE((*c)->Login("alice", "alice-pw"));
  // A failed SELECT must leave the session logged in with no folder open, so the state is
  // Authenticated and not Selected.
  EXPECT_FALSE((*c)->Select("No such folder", true));
  EXPECT_EQ((*c)->GetState(), State::Authenticated);
  EXPECT_FALSE((*c)->Broken());
}

TEST_F(ImapServerTest, FoldersWithSpecialUseAndNonAsciiNames) {
  auto c = Connect("folders", "folders-pw");
  ASSERT_TRUE(c);
  auto list = c->List();
  ASSERT_TRUE(list) << list.error().message;
  // Maps the attribute to the folder that carries it. Reading an attribute no folder had yields an
  // empty name, so the comparisons below fail with a readable difference.
  std::map<std::string, std::string> special;
  for (const auto& m : *list) {
    for (const char* attr : {"\\Sent", "\\Drafts", "\\Trash", "\\Junk", "\\Archive"})
      if (m.HasAttribute(attr)) special[attr] = m.name;
    EXPECT_EQ(m.delimiter, "/");
  }
  EXPECT_EQ(special["\\Sent"], "Sent");
  EXPECT_EQ(special["\\Drafts"], "Drafts");
  EXPECT_EQ(special["\\Trash"], "Trash");
  EXPECT_EQ(special["\\Junk"], "Junk");
  EXPECT_EQ(special["\\Archive"], "Archive");

  // The names are given in UTF-8 and must be converted to IMAP's modified UTF-7 on the wire. The
  // ampersand is there because it is the shift character of that encoding and needs its own
  // escape.
  const std::string parent = "Entwürfe & Pläne";
  const std::string child = parent + "/日本語";
  const std::string renamed = "Архив 2024";
  ASSERT_TRUE(c->Create(child));
  list = c->List();
  ASSERT_TRUE(list);
  std::map<std::string, MailboxInfo> by_name;
  for (const auto& m : *list) by_name[m.name] = m;
  ASSERT_TRUE(by_name.count(child));
  // ü is U+00FC: its bits 000000 001111 1100, padded to 18, give the base64 digits A, P and w,
  // hence "&APw-". A literal ampersand becomes "&-". The slash stays as it is, because it is the
  // hierarchy delimiter and not part of a name.
  EXPECT_EQ(by_name[child].wire_name, "Entw&APw-rfe &- Pl&AOQ-ne/&ZeVnLIqe-");
  // Only the child was created, yet its parent must be listed as well.
  ASSERT_TRUE(by_name.count(parent));

  // The message goes in before the rename, so the checks below show that both the message and its
  // flag move along with the folder.
  auto appended = c->Append(child, {"\\Seen"}, std::nullopt, Message(1, 200));
  ASSERT_TRUE(appended) << appended.error().message;
  ASSERT_TRUE(c->Rename(child, renamed));
  auto sel = c->Select(renamed, false);
  ASSERT_TRUE(sel) << sel.error().message;
  EXPECT_EQ(sel->messages, 1u);
  auto unseen = c->UidSearch(SearchCriteria().Unseen());
  ASSERT_TRUE(unseen) << unseen.error().message;
  EXPECT_TRUE(unseen->empty()) << "the message keeps its \\Seen through the rename";
  EXPECT_EQ(sel->messages, 1u);
  EXPECT_FALSE(sel->read_only);
  // Moves the selection to another folder first, so that the DELETE does not hit the one this
  // session has open.
  ASSERT_TRUE(c->Select("INBOX", true));
  ASSERT_TRUE(c->Delete(renamed));
  list = c->List();
  ASSERT_TRUE(list);
  // Neither name may be left: the rename took away the old one and the delete the new one.
  for (const auto& m : *list) {
    EXPECT_NE(m.name, renamed);
    EXPECT_NE(m.name, child);
  }
}

TEST_F(ImapServerTest, AppendsAndStreamsAThousandMessages) {
  auto c = Connect("bulk", "bulk-pw");
  ASSERT_TRUE(c);
  const int n = 1000;
  // This is 14 November 2023, 22:13:20 UTC. Message i is dated i seconds later, so all thousand
  // fall within 17 minutes and the date searches below can include or exclude them as a whole.
  const int64_t base_time = 1700000000;
  for (int i = 1; i <= n; ++i) {
    std::vector<std::string> flags;
    // Even numbers are seen and odd ones are not, which gives 500 of each. The searches and the
    // flag check in the fetch handler rest on this.
    if (i % 2 == 0) flags.push_back("\\Seen");
    // Sizes run from 200 to 5600 in steps of 900. For i = 500, i % 7 is 3 and the size asked for
    // is 2900. The fetch handler repeats this formula with the UID, so the two must be changed
    // together.
    auto r = c->Append("INBOX", flags, base_time + i, Message(i, 200 + (i % 7) * 900, i == 500 ? "Quarterly \"report\" ü" : ""));
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    // A new mailbox hands out UIDs from 1 upwards, so the UID equals i. The expectations below
    // derive body, flags and date from the UID and hold only while this does.
    EXPECT_EQ(r->uid, static_cast<uint32_t>(i));
  }
  auto sel = c->Select("INBOX", true);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->messages, static_cast<uint32_t>(n));
  EXPECT_EQ(sel->uid_next, static_cast<uint32_t>(n + 1));
  EXPECT_NE(sel->uid_validity, 0u);
  EXPECT_TRUE(sel->read_only);

  struct SearchCase {
    SearchCriteria criteria;
    size_t expect;
  };
  std::vector<SearchCase> searches;
  searches.push_back({SearchCriteria().All(), 1000});
  searches.push_back({SearchCriteria().NotDeleted(), 1000});
  searches.push_back({SearchCriteria().Unseen(), 500});
  searches.push_back({SearchCriteria().Since(2024, 1, 1), 0});  // INTERNALDATE is November 2023
  // SEARCH SINCE compares whole days and ignores the time of day. Starting a day early keeps the
  // first messages inside whatever time zone the date is worked out in.
  searches.push_back({SearchCriteria().Since(base_time - 86400), 1000});
  searches.push_back({SearchCriteria().Header("Message-ID", "<m42@example.org>"), 1});
  // The term has quotes and a non-ASCII letter, so it cannot be sent as a plain quoted string
  // without care. Only message 500 has this subject.
  searches.push_back({SearchCriteria().Header("Subject", "\"report\" ü"), 1});
  searches.push_back({SearchCriteria().Unseen().Header("Subject", "Message 99"), 6});  // 99 and 991..999 odd
  // Header searches match substrings. The "@" ends the number, so 980 to 989 do not match, and 98
  // is even and therefore seen.
  searches.push_back({SearchCriteria().Seen().Header("Message-ID", "<m98@"), 1});
  for (const auto& s : searches) {
    auto uids = c->UidSearch(s.criteria);
    ASSERT_TRUE(uids) << uids.error().message;
    EXPECT_EQ(uids->size(), s.expect);
  }

  // The same set serves both fetches below. They pass true as the third argument, so its numbers
  // are taken as UIDs.
  SeqSet all;
  all.AddRange(1, n);
  int seen = 0;
  uint32_t last_uid = 0;
  bool in_order = true;
  // BODY.PEEK[] returns the whole message without setting \Seen. A plain BODY[] may set it and so
  // disturb the flags being checked here.
  auto st = c->Fetch(all, {"UID", "FLAGS", "INTERNALDATE", "RFC822.SIZE", "BODY.PEEK[]"}, true, [&](FetchMessage&& m) -> Status {
    ++seen;
    // Strictly greater, so a message delivered twice is caught as well as one out of order.
    in_order &= m.uid > last_uid;
    last_uid = m.uid;
    const std::string* body = m.Section("");
    if (!body) return Fail("no body for uid " + std::to_string(m.uid));
    if (*body != Message(m.uid, 200 + (m.uid % 7) * 900, m.uid == 500 ? "Quarterly \"report\" ü" : ""))
      return Fail("wrong body for uid " + std::to_string(m.uid));
    if (m.size != body->size()) return Fail("wrong size");
    if (HasFlag(m, "\\Seen") != (m.uid % 2 == 0)) return Fail("wrong flags");
    if (m.internal_time != base_time + m.uid) return Fail("wrong internal date");
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen, n);
  EXPECT_TRUE(in_order);

  // A handler error stops delivery but the command is read to its end: the client stays usable.
  int delivered = 0;
  // The counter goes up before the comparison, so the third message is the one that fails. A final
  // count of 3 shows that the handler was not called for the other 997.
  st = c->Fetch(all, {"UID"}, true, [&](FetchMessage&&) -> Status {
    return ++delivered == 3 ? Status(Fail("enough")) : Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "enough");
  EXPECT_EQ(delivered, 3);
  EXPECT_FALSE(c->Broken());
  EXPECT_TRUE(c->Capability());
}

TEST_F(ImapServerTest, EnvelopeAndBodyStructureOfAMultipartMessage) {
  auto c = Connect("alice", "alice-pw");
  ASSERT_TRUE(c);
  // Packs in the awkward header forms: an encoded sender name, a recipient group without members,
  // and a file name split into two continuations of which only the first is percent-encoded.
  const std::string msg =
      "From: =?utf-8?Q?J=C3=B6rg?= <joerg@example.org>\r\n"
      "To: undisclosed-recipients:;\r\n"
      "Subject: Files\r\n"
      "Message-ID: <files@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"fallback.pdf\"\r\n"
      "Content-Disposition: attachment; filename*0*=utf-8''Gr%C3%BC%C3%9Fe; filename*1=\".pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
      "--b1--\r\n";
  // A folder of its own makes this message number 1, whatever else alice's account holds.
  ASSERT_TRUE(c->Create("Structures"));
  ASSERT_TRUE(c->Append("Structures", {}, std::nullopt, msg));
  ASSERT_TRUE(c->Select("Structures", true));
  std::optional<FetchMessage> got;
  // With false as the third argument the set holds sequence numbers and not UIDs, so 1 means the
  // first message of the folder.
  auto st = c->Fetch(SeqSet{1}, {"UID", "ENVELOPE", "BODYSTRUCTURE", "BODY.PEEK[HEADER]"}, false, [&](FetchMessage&& m) -> Status {
    got = std::move(m);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message;
  // These are optional and are filled only from what the server sent, so they are checked together
  // before they are dereferenced below.
  ASSERT_TRUE(got && got->envelope && got->body_structure);
  EXPECT_EQ(got->envelope->message_id, "<files@example.org>");
  ASSERT_EQ(got->envelope->from.size(), 1u);
  EXPECT_EQ(got->envelope->from[0].Email(), "joerg@example.org");
  // An empty group arrives in the ENVELOPE as a start and an end marker without a host. Those
  // markers must not be taken for addresses.
  EXPECT_TRUE(got->envelope->to.empty());
  const BodyStructure& b = *got->body_structure;
  ASSERT_EQ(b.parts.size(), 2u);
  EXPECT_EQ(b.parts[1].disposition, "attachment");
  // The two continuations are joined and decoded as UTF-8: %C3%BC is ü, %C3%9F is ß, and ".pdf"
  // follows unchanged. The result must win over the name parameter, which says fallback.pdf.
  EXPECT_EQ(b.parts[1].FileName(), "Grüße.pdf");
  ASSERT_TRUE(got->Section("HEADER"));
  EXPECT_NE(got->Section("HEADER")->find("Subject: Files"), std::string::npos);
}

// A message read in pieces by partial FETCHes comes back byte for byte, whatever the piece
// size against its length (one byte, a piece that ends exactly at its end, one larger than
// it); more than the limit allowed is refused, and a message that is not there is an error.
TEST_F(ImapServerTest, FetchInPiecesGivesTheWholeMessageOnePieceAtATime) {
  auto c = Connect("pieces", "pieces-pw");
  ASSERT_TRUE(c);
  const std::string msg = Message(7, 20000, "In pieces");
  auto appended = c->Append("INBOX", {}, std::nullopt, msg);
  ASSERT_TRUE(appended) << appended.error().message;
  ASSERT_TRUE(c->Select("INBOX", true));
  // The UID comes from the server's answer to the APPEND, so no search is needed to find the
  // message.
  const uint32_t uid = appended->uid;
  struct Case {
    uint64_t piece;
    size_t calls;  // pieces handed over
  };
  const uint64_t n = msg.size();
  // The message is 20063 bytes long. Pieces of 1000 bytes round up to 21 calls. Half of it is
  // 10031, which leaves one byte over and makes three calls, while an even length would make two.
  // Pieces of the full length or more must take one call, without an empty one at the end.
  for (const Case& k : {Case{1000, (msg.size() + 999) / 1000}, Case{n, 1}, Case{n / 2, 2 + (n % 2)}, Case{n + 1, 1},
                        Case{uint64_t{8} << 20, 1}}) {
    SCOPED_TRACE(k.piece);
    std::string got;
    size_t calls = 0;
    auto total = c->FetchInPieces(uid, "", k.piece, uint64_t{1} << 30, [&](uint64_t at, std::string_view bytes) {
      EXPECT_LE(bytes.size(), k.piece);
      // The offset has to equal what has been collected so far, which rules out gaps, overlaps and
      // a wrong order.
      EXPECT_EQ(at, got.size());
      got += bytes;
      ++calls;
      return Ok();
    });
    ASSERT_TRUE(total) << total.error().message;
    EXPECT_EQ(*total, msg.size());
    EXPECT_EQ(got, msg);
    EXPECT_EQ(calls, k.calls);
  }
  // The limit is kept before anything past it is handed over.
  uint64_t handed = 0;
  // The limit is one byte short of the message, the closest case that still has to be refused.
  auto over = c->FetchInPieces(uid, "", 4096, n - 1, [&](uint64_t, std::string_view bytes) {
    handed += bytes.size();
    return Ok();
  });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::Unsupported);
  EXPECT_LE(handed, n - 1);
  // A section of the message, and a UID the folder does not have. Its lines are all alike, so a
  // piece comes to repeat the first: it is then read whole, written from its start again.
  std::string text;
  auto section = c->FetchInPieces(uid, "TEXT", 333, uint64_t{1} << 30, [&](uint64_t at, std::string_view b) {
    // Bytes are written at their offset and the buffer grows only when a piece reaches past its
    // end. Appending, as in the loop above, would double the text if reading started over from
    // offset 0.
    if (text.size() < at + b.size()) text.resize(at + b.size());
    text.replace(at, b.size(), b);
    return Ok();
  });
  ASSERT_TRUE(section) << section.error().message;
  // TEXT is all that follows the blank line after the headers. The 4 skips the CRLF CRLF itself.
  EXPECT_EQ(text, msg.substr(msg.find("\r\n\r\n") + 4));
  auto missing = c->FetchInPieces(uid + 100, "", 1000, uint64_t{1} << 30, [](uint64_t, std::string_view) { return Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // The connection is still in use after all of this.
  EXPECT_TRUE(c->Capability());
}

TEST_F(ImapServerTest, StoreCopyMoveAndExpunge) {
  struct Case {
    std::string user, password;
    bool offers_move;
  };
  // The same steps run for a user with MOVE and one without it, and the results must be the same.
  const Case cases[] = {{"flags", "flags-pw", true}, {"plain", "plain-pw", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user);
    auto c = Connect(k.user, k.password);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->Supports("MOVE"), k.offers_move);
    ASSERT_TRUE(c->Create("Work"));
    ASSERT_TRUE(c->Create("Done"));
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(c->Append("Work", {}, std::nullopt, Message(i, 300)));
    ASSERT_TRUE(c->Select("Work", false));
    auto uids = c->UidSearch(SearchCriteria().All());
    ASSERT_TRUE(uids);
    ASSERT_EQ(uids->size(), 6u);
    const std::vector<uint32_t>& u = *uids;

    // With true as the fourth argument no flags are reported back. The later call passes false and
    // a handler to see the echo.
    ASSERT_TRUE(c->UidStore(SeqSet{u[0], u[1]}, StoreOp::Add, {"\\Flagged", "\\Seen"}, true));
    ASSERT_TRUE(c->UidStore(SeqSet{u[1]}, StoreOp::Remove, {"\\Seen"}, true));
    std::vector<std::string> echoed;
    ASSERT_TRUE(c->UidStore(SeqSet{u[2]}, StoreOp::Add, {"$Label1"}, false, [&](FetchMessage&& m) -> Status {
      if (m.flags) echoed = *m.flags;
      return Ok();
    }));
    EXPECT_NE(std::find(echoed.begin(), echoed.end(), "$Label1"), echoed.end());
    // The results are keyed by UID, so the checks do not depend on the order of the answers.
    std::map<uint32_t, FetchMessage> flags;
    ASSERT_TRUE(c->Fetch(SeqSet{u[0], u[1], u[2]}, {"UID", "FLAGS"}, true, [&](FetchMessage&& m) -> Status {
      flags[m.uid] = std::move(m);
      return Ok();
    }));
    EXPECT_TRUE(HasFlag(flags[u[0]], "\\Flagged") && HasFlag(flags[u[0]], "\\Seen"));
    EXPECT_TRUE(HasFlag(flags[u[1]], "\\Flagged") && !HasFlag(flags[u[1]], "\\Seen"));
    EXPECT_FALSE(HasFlag(flags[u[2]], "\\Flagged"));

    // A flag that would change the command is refused before anything is sent.
    EXPECT_EQ(c->UidStore(SeqSet{u[0]}, StoreOp::Add, {"\\Seen) UID EXPUNGE 1:*"}, true).error().kind, ErrorKind::Invalid);

    ASSERT_TRUE(c->UidCopy(SeqSet{u[2]}, "Done"));
    ASSERT_TRUE(c->UidMove(SeqSet{u[3], u[4]}, "Done"));
    // The last message goes by flag and EXPUNGE, on top of the two that were moved. Of the six,
    // the first three must remain in Work.
    ASSERT_TRUE(c->UidStore(SeqSet{u[5]}, StoreOp::Add, {"\\Deleted"}, true));
    ASSERT_TRUE(c->Expunge());
    auto left = c->UidSearch(SearchCriteria().All());
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (std::vector<uint32_t>{u[0], u[1], u[2]}));
    auto done = c->Select("Done", true);
    ASSERT_TRUE(done);
    // One copied message and two moved ones.
    EXPECT_EQ(done->messages, 3u);
    EXPECT_FALSE(c->Broken());
  }
}

TEST_F(ImapServerTest, IdleSeesAnotherConnectionsAppendAndStopsOnRequest) {
  auto watcher = Connect("idle", "idle-pw");
  auto writer = Connect("idle", "idle-pw");
  ASSERT_TRUE(watcher && writer);
  // A server reports new messages only for the mailbox that is selected, so this has to come
  // before Idle.
  ASSERT_TRUE(watcher->Select("INBOX", true));
  auto updates = std::make_shared<UpdateQueue>(1);
  watcher->AttachUpdates(updates);
  std::stop_source stop;
  // Starts out as a failure, so success can only come from Idle having returned it. The runner
  // thread writes it and the test reads it only after the join.
  Status idle_result = Fail("not run");
  std::thread runner([&] { idle_result = watcher->Idle(stop.get_token()); });

  ASSERT_TRUE(writer->Append("INBOX", {}, std::nullopt, Message(1, 100)));
  // The bound only keeps a broken server from hanging the test.
  std::optional<Update> seen;
  const auto deadline = std::chrono::steady_clock::now() + kez::testing::kLoadedWait;
  // Waiting in slices of half a second lets the deadline be checked again. Updates other than
  // EXISTS are passed over, as the server may send some first.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto u = updates->PopFor(500ms);
    if (u && u->kind == Update::Kind::Mailbox && u->item == "EXISTS") seen = u;
  }
  stop.request_stop();
  // Drain while the runner finishes, as a watcher loop does.
  std::thread drain([&] { while (updates->Pop()) {} });
  // The order matters: once the runner has ended, nothing idles any more and the queue can be
  // detached. The drain loop runs until Pop comes back empty, so it is joined only after the
  // detach.
  runner.join();
  watcher->DetachUpdates();
  drain.join();

  ASSERT_TRUE(seen) << "no EXISTS update while idling";
  EXPECT_EQ(seen->count, 1u);
  ASSERT_TRUE(idle_result) << idle_result.error().message;
  EXPECT_FALSE(watcher->Broken());
  EXPECT_TRUE(watcher->Capability());
  // The update must also have reached the client's own record of the selected folder, not just the
  // queue.
  EXPECT_EQ(watcher->Selected()->messages, 1u);
}

TEST_F(ImapServerTest, ConnectionKilledMidFetchIsBroken) {
  auto c = Connect("kill", "kill-pw");
  ASSERT_TRUE(c);
  // More than the loopback socket buffers can hold, so the server is still sending when it dies.
  const int n = 100;
  // 100 messages of at least 600,000 bytes make some 60 MB.
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message(i, 600000)));
  ASSERT_TRUE(c->Select("INBOX", true));
  SeqSet all;
  all.AddRange(1, n);
  int delivered = 0;
  auto st = c->Fetch(all, {"UID", "BODY.PEEK[]"}, true, [&](FetchMessage&&) -> Status {
    // Kills the process from inside the handler, on the first message only. At that moment the
    // fetch is certain to be running with most of the data still to come.
    if (++delivered == 1) {
      auto killed = server_->KillMailProcess("kill");
      EXPECT_TRUE(killed) << killed.error().message;
    }
    return Ok();
  });
  ASSERT_FALSE(st) << "fetch finished although the server's process died\n" << server_->Log();
  // No exact number can be expected, because messages that had already arrived may still be
  // delivered after the kill.
  EXPECT_LT(delivered, n);
  EXPECT_TRUE(c->Broken());
  // A broken connection reads as logged out, so no pool state check keeps it.
  EXPECT_EQ(c->GetState(), State::Logout);
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_FALSE(c->Capability());
}

// A server that stores no message over 100,000 bytes. A message over it is refused with the
// server's response code, on a connection that stays usable, and without being uploaded: with
// LITERAL+ offered, a large APPEND still waits for the server's go-ahead, so the refusal comes
// first, also where the server advertises its limit.
TEST(ImapSizeLimitTest, AnAppendOverTheLimitIsRefusedBeforeItsBytesGo) {
  constexpr uint64_t kLimit = 100000;
  struct Case {
    const char* user;
    bool advertised;
  };
  // Like Message above, size is a lower bound that the last line may overshoot.
  auto message = [](int i, size_t size) {
    std::string m = "Message-ID: <big" + std::to_string(i) + "@example.org>\r\nSubject: big\r\n\r\n";
    while (m.size() < size) m += std::string(70, 'x') + "\r\n";
    return m;
  };
  for (const Case& c : {Case{"limited", false}, Case{"told", true}}) {
    SCOPED_TRACE(c.user);
    // The size limit is a setting of the server, so the two cases need a server each.
    auto server = DovecotServer::StartWithMaxMailSize({std::string(c.user) + ":" + c.user + "-pw"}, kLimit, c.advertised);
    ASSERT_TRUE(server) << server.error().message;
    auto dialed = Client::Dial("127.0.0.1", (*server)->plain_port(), {.connect_timeout = 10s, .io_timeout = 30s});
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto& client = **dialed;
    ASSERT_TRUE(client.Login(c.user, std::string(c.user) + "-pw"));
    auto caps = client.Capabilities();
    ASSERT_TRUE(caps) << caps.error().message;
    EXPECT_EQ(caps->count("APPENDLIMIT=100000"), c.advertised ? 1u : 0u);
    EXPECT_EQ(caps->count("LITERAL+"), 1u);

    const std::string big = message(1, 400000);
    auto refused = client.Append("INBOX", {}, std::nullopt, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Protocol);
    // The response code is kept at the front of the message, so a caller can tell this refusal
    // from others of the same kind.
    EXPECT_TRUE(refused.error().message.starts_with("[LIMIT] ")) << refused.error().message;
    EXPECT_FALSE(client.Broken());
    // Under the limit, with LITERAL+ and with the go-ahead asked for.
    EXPECT_TRUE(client.Append("INBOX", {}, std::nullopt, message(2, 1000)));
    EXPECT_TRUE(client.Append("INBOX", {}, std::nullopt, message(3, 90000)));
    // Ends the session before the bytes it sent are looked up.
    ASSERT_TRUE(client.Logout());
    auto received = (*server)->BytesReceived(c.user, 1);
    ASSERT_TRUE(received) << received.error().message;
    EXPECT_GT(received->back(), 90000u);
    // The two accepted messages come to about 91,000 bytes plus the commands. The refused one has
    // at least 400,000, so the bound lies near 290,000: well above a correct run and well below
    // one that uploaded it.
    EXPECT_LT(received->back(), 90000u + big.size() / 2) << "the refused message was uploaded";
  }
}

}  // namespace
}  // namespace kez::imap
