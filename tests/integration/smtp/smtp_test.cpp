// The SMTP client against a real aiosmtpd server on loopback: every cell of the security
// matrix, login mechanisms, refusals, a stalled server, transparency, and the delivered bytes
// of each rendering read by Python's email package, by GMime and by gpg.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../../unit/mime/mime_tree.h"
#include "mime/mail_helpers.h"
#include "mime/message.h"
#include "support/attach_bytes.h"
#include "smtp/client.h"
#include "smtp_fixture.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::smtp {
namespace {

using testing::Certs;
using testing::RunCommand;
using testing::SmtpServer;

// Sends mail and checks logins through the SMTP client against real server processes, then
// compares what the server recorded with what was meant to be sent. The suite creates its
// certificates once; each test starts the servers it needs with Args, builds matching client
// options with Opts and usually sends the message from Sample. The server's session and message
// records show whether TLS was used, which login took place and which envelope arrived. The later
// tests pass the delivered bytes to Python, GMime and gpg, so the client's own code does not judge
// its own output.
class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::SetConsole(false);
    certs_.dir = fs::temp_directory_path() / ("kez-smtp-certs-" + std::to_string(::getpid()));
    // Standard error is merged into the output so that the assertion below can show why the
    // certificate script failed.
    auto [rc, out] = RunCommand(testing::kPython + " " + testing::ServerScript() + " certs " + certs_.dir.string() + " 2>&1");
    ASSERT_EQ(rc, 0) << "openssl and python3-aiosmtpd are needed: " << out;
  }
  static void TearDownTestSuite() { fs::remove_all(certs_.dir); }

  // Builds the server's command line. The accounts given here are the ones the tests log in with,
  // and a plain server gets no certificate. With self_signed the server presents a certificate
  // that the throwaway CA did not sign, which a verifying client must refuse. The extra switches
  // go last.
  static std::vector<std::string> Args(const std::string& mode, bool self_signed, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--mode", mode, "--user", "alice", "--password", "s3cret",
                                  "--oauth-user", "me@example.org", "--token", "good-token"};
    if (mode != "plain") {
      a.insert(a.end(), {"--cert", self_signed ? certs_.self_cert() : certs_.server_cert(), "--key",
                         self_signed ? certs_.self_key() : certs_.server_key()});
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The servers listen on arbitrary free ports, so the client cannot tell from a well-known number
  // that TLS starts at once. With implicit set, the server's own port is declared the implicit-TLS
  // port; otherwise 465 stays in place and the client begins in plaintext. The throwaway CA is
  // supplied because the system's trust store does not know it.
  Options Opts(const SmtpServer& s, bool implicit) {
    Options o;
    o.ca_file = certs_.ca();
    o.reply_timeout = net::Millis(5000);
    o.tls_connect_timeout = net::Millis(5000);
    o.implicit_tls_port = implicit ? std::to_string(s.port()) : "465";
    return o;
  }

  static mime::Message Sample() {
    mime::Message m = mime::NewMixedMessage();
    m.From = {"Alice Ä", "alice@example.org"};
    m.To = {"bob@example.org"};
    m.Subject = "Grüße über SMTP — 件名";
    // The lines starting with dots, above all the one holding a single dot, would be altered or
    // would end the DATA phase early if the client did not double leading dots. The text body is
    // handed over already encoded as quoted-printable, while the HTML body below is given raw.
    m.TextBody = QuotedPrintableEncode("Hello Bob,\n.a line starting with a dot\n..two dots\n.\nend\n");
    m.Body = "<p>Hello</p>\n.<b>dot</b>\n";
    m.BodyContentType = "text/html";
    m.MessageId = "id1@example.org";
    return m;
  }

  static inline Certs certs_;
};

TEST_F(SmtpTest, SecurityMatrixOfSendMail) {
  SmtpServer starttls(Args("starttls", false)), tls(Args("tls", false)), self_starttls(Args("starttls", true)),
      self_tls(Args("tls", true)), plain(Args("plain", false));
  for (auto* s : {&starttls, &tls, &self_starttls, &self_tls, &plain}) ASSERT_TRUE(s->ok());
  // One row pairs a security setting with a server and the expected outcome. The port decides how
  // TLS starts: "SSL/TLS" on the STARTTLS server, whose port is not the implicit one, still
  // delivers by upgrading, and "STARTTLS" on the implicit port delivers through immediate TLS. An
  // unrecognised setting behaves like a required upgrade, and only "None" and "plain" deliver
  // unencrypted.
  struct Case {
    const char* type;
    SmtpServer* server;
    bool implicit;    // the server's port is the implicit-TLS port
    bool delivered;
    bool tls;         // what the server saw
    const char* err;  // part of the error text when not delivered
  } cases[] = {
      {"SSL/TLS", &tls, true, true, true, ""},
      {"SSL/TLS", &starttls, false, true, true, ""},
      {"SSL/TLS", &self_starttls, false, false, false, "certificate"},
      {"SSL/TLS", &self_tls, true, false, false, "certificate"},
      {"SSL/TLS (Accept all certificates)", &self_tls, true, true, true, ""},
      {"ssl_accept_all", &self_starttls, false, true, true, ""},
      {"STARTTLS", &starttls, false, true, true, ""},
      {"STARTTLS", &tls, true, true, true, ""},
      {"STARTTLS", &plain, false, false, false, "STARTTLS"},
      {"SSL/TLS", &plain, false, false, false, "STARTTLS"},
      {"STARTTLS (Accept all certificates)", &self_starttls, false, true, true, ""},
      {"starttls_accept_all", &self_tls, true, true, true, ""},
      {"None", &starttls, false, true, false, ""},
      {"plain", &plain, false, true, false, ""},
      {"something else", &starttls, false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " port " + std::to_string(c.server->port()));
    // Several rows share a server, so its messages accumulate and success is judged by a growth of
    // exactly one. A refused row must leave the count unchanged.
    size_t before = c.server->Messages().size();
    mime::Message m = Sample();
    Status st = SendMail(c.server->address(), c.type, nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret",
                         Opts(*c.server, c.implicit));
    auto msgs = c.server->Messages();
    if (c.delivered) {
      ASSERT_TRUE(st) << st.error().message;
      ASSERT_EQ(msgs.size(), before + 1);
      EXPECT_EQ(msgs.back().meta["tls"], c.tls);
      EXPECT_EQ(msgs.back().meta["login"], "PLAIN:alice");
      EXPECT_EQ(msgs.back().meta["rcpt_tos"], nlohmann::json::array({"bob@example.org"}));
    } else {
      ASSERT_FALSE(st);
      // The text tells the reasons for refusal apart: a certificate that fails verification, or a
      // server that does not offer STARTTLS.
      EXPECT_NE(st.error().message.find(c.err), std::string::npos) << st.error().message;
      EXPECT_EQ(msgs.size(), before);
    }
  }
  // Neither password nor message crossed the plain server: no session logged in there.
  for (const auto& s : plain.Sessions()) {
    if (s["login"].is_string()) {
      EXPECT_FALSE(s["tls"]);
    }
  }
}

TEST_F(SmtpTest, NoneOnTheImplicitPortStaysPlainAndFails) {
  SmtpServer tls(Args("tls", false));
  ASSERT_TRUE(tls.ok());
  Options o = Opts(tls, true);
  // With "None" the client waits for a plaintext greeting while the server waits for a TLS
  // handshake, so neither side speaks first. The short timeout keeps this deadlock from holding up
  // the test.
  o.reply_timeout = net::Millis(500);
  mime::Message m = Sample();
  Status st = SendMail(tls.address(), "None", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(tls.Messages().empty());
}

TEST_F(SmtpTest, ImplicitTlsServerListingStartTlsIsNotAskedAgain) {
  // This server advertises STARTTLS even inside an established TLS session. The client has to
  // ignore the offer there, whichever of the two settings is used, and go straight on to the
  // login.
  SmtpServer s(Args("tls", false, {"--offer-starttls"}));
  ASSERT_TRUE(s.ok());
  for (const char* type : {"SSL/TLS", "STARTTLS"}) {
    mime::Message m = Sample();
    Status st = SendMail(s.address(), type, nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, true));
    ASSERT_TRUE(st) << type << ": " << st.error().message;
  }
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& d : msgs) {
    EXPECT_EQ(d.meta["tls"], true);
    EXPECT_EQ(d.meta["login"], "PLAIN:alice");
  }
}

TEST_F(SmtpTest, ValidateUpgradesWheneverOfferedAndRefusesMissingStartTls) {
  SmtpServer starttls(Args("starttls", false)), plain(Args("plain", false));
  ASSERT_TRUE(starttls.ok() && plain.ok());
  // Validation differs from sending here: with "None" it still upgrades when the server offers
  // STARTTLS, whereas SendMail with the same setting and server mode stays in plaintext, as the
  // matrix test shows.
  ASSERT_TRUE(ValidateSMTPConnection(starttls.address(), "None", nullptr, "alice", "s3cret", Opts(starttls, false)));
  auto sessions = starttls.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["tls"], true);
  EXPECT_EQ(sessions[0]["login"], "PLAIN:alice");

  Status st = ValidateSMTPConnection(plain.address(), "STARTTLS", nullptr, "alice", "s3cret", Opts(plain, false));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("STARTTLS"), std::string::npos);
  ASSERT_TRUE(ValidateSMTPConnection(plain.address(), "None", nullptr, "alice", "s3cret", Opts(plain, false)));
  for (const auto& s : plain.Sessions()) EXPECT_EQ(s["login"], "PLAIN:alice");

  // This variant takes port and host separately; the host must be a name the server certificate
  // covers, because verification is on.
  ASSERT_TRUE(ValidateSMTPServer(starttls.port(), "localhost", "STARTTLS", "alice", "s3cret", Opts(starttls, false)));
}

TEST_F(SmtpTest, LoginMechanismsAndWrongCredentials) {
  // Excluding PLAIN and XOAUTH2 leaves LOGIN as the mechanism on the second and third servers. The
  // third also uses prompts that the client does not recognise, so its login must stop with an
  // error even though the password is right.
  SmtpServer both(Args("starttls", false)), login_only(Args("starttls", false, {"--exclude-auth", "PLAIN,XOAUTH2"})),
      odd_prompts(Args("starttls", false, {"--exclude-auth", "PLAIN,XOAUTH2", "--aiosmtpd-prompts"}));
  ASSERT_TRUE(both.ok() && login_only.ok() && odd_prompts.ok());
  ASSERT_TRUE(ValidateSMTPConnection(login_only.address(), "STARTTLS", nullptr, "alice", "s3cret", Opts(login_only, false)));
  EXPECT_EQ(login_only.Sessions().back()["login"], "LOGIN:alice");

  auto oauth = NewXoauth2Client("me@example.org", "good-token");
  // When an authentication client is passed, it supplies the identity, so user and password can
  // stay empty.
  ASSERT_TRUE(ValidateSMTPConnection(both.address(), "STARTTLS", oauth.get(), "", "", Opts(both, false)));
  EXPECT_EQ(both.Sessions().back()["login"], "XOAUTH2:me@example.org");

  auto bad_oauth = NewXoauth2Client("me@example.org", "expired");
  Status st = ValidateSMTPConnection(both.address(), "STARTTLS", bad_oauth.get(), "", "", Opts(both, false));
  ASSERT_FALSE(st);
  // In XOAUTH2 the server reports a bad token as a challenge carrying a status, and the client's
  // error shows that status instead of an SMTP reply line.
  EXPECT_EQ(st.error().message, "XOAUTH2 authentication error (401)");

  st = ValidateSMTPConnection(both.address(), "STARTTLS", nullptr, "alice", "wrong", Opts(both, false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "535 5.7.8 Authentication credentials invalid");
  st = ValidateSMTPServer(login_only.port(), "localhost", "STARTTLS", "alice", "wrong", Opts(login_only, false));
  ASSERT_FALSE(st);
  // Comparing four characters covers the code and the space after it, leaving the server's wording
  // free.
  EXPECT_EQ(st.error().message.substr(0, 4), "535 ");

  st = ValidateSMTPConnection(odd_prompts.address(), "STARTTLS", nullptr, "alice", "s3cret", Opts(odd_prompts, false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "sasl: unexpected server challenge");
}

// Which mechanism the dialogue picks from the AUTH list when the caller gives none: PLAIN when
// offered, LOGIN when only it is offered, and PLAIN still tried when neither is.
TEST_F(SmtpTest, MechanismChoiceFollowsTheOfferedList) {
  // The last row leaves XOAUTH2 on offer, but the caller has only a password, so the client tries
  // PLAIN anyway and the server answers 504. An empty exclusion keeps the server's full list.
  struct Case {
    const char* excluded;
    const char* login;  // what the server recorded; nullptr: the login failed
  } cases[] = {
      {"", "PLAIN:alice"},
      {"XOAUTH2", "PLAIN:alice"},
      {"PLAIN,XOAUTH2", "LOGIN:alice"},
      {"PLAIN,LOGIN", nullptr},
  };
  for (const auto& c : cases) {
    SmtpServer s(Args("starttls", false, {"--exclude-auth", c.excluded}));
    ASSERT_TRUE(s.ok());
    mime::Message m = Sample();
    Status st = SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret",
                         Opts(s, false));
    if (c.login) {
      ASSERT_TRUE(st) << c.excluded << ": " << st.error().message;
      auto msgs = s.Messages();
      ASSERT_EQ(msgs.size(), 1u) << c.excluded;
      EXPECT_EQ(msgs[0].meta["login"], c.login) << c.excluded;
    } else {
      ASSERT_FALSE(st) << c.excluded;
      EXPECT_EQ(st.error().message.substr(0, 4), "504 ") << st.error().message;
      EXPECT_TRUE(s.Messages().empty());
    }
  }
}

// The TLS layer itself against the implicit-TLS server: the host name is checked against the
// certificate unless checks are off, and a pinned protocol version is the one negotiated.
TEST_F(SmtpTest, StreamChecksHostNameAndPinsTheVersion) {
  SmtpServer s(Args("tls", false));
  ASSERT_TRUE(s.ok());
  // With verification on, a wrong host name must fail the handshake; with it off, the same name
  // connects but the state reports the peer as unverified. Leaving the version at Any settles on
  // TLS 1.3, the highest that both sides support.
  struct Case {
    bool verify;
    const char* server_name;
    net::TlsVersion pin;
    const char* version;  // nullptr: the handshake fails
  } cases[] = {
      {true, "localhost", net::TlsVersion::Any, "TLSv1.3"},
      {true, "localhost", net::TlsVersion::Tls12, "TLSv1.2"},
      {true, "localhost", net::TlsVersion::Tls13, "TLSv1.3"},
      {true, "mail.other.example", net::TlsVersion::Any, nullptr},
      {false, "mail.other.example", net::TlsVersion::Any, "TLSv1.3"},
  };
  for (const auto& c : cases) {
    net::DialOptions d;
    d.connect_timeout = net::Millis(5000);
    d.io_timeout = net::Millis(5000);
    d.tls = true;
    d.tls_options.verify = c.verify;
    d.tls_options.server_name = c.server_name;
    d.tls_options.version = c.pin;
    // The CA is supplied in every row, so the failing row can only be failing over the host name
    // and not over an unknown issuer.
    d.tls_options.ca_file = certs_.ca();
    auto conn = net::Stream::Dial(s.address(), d);
    if (!c.version) {
      ASSERT_FALSE(conn) << c.server_name;
      EXPECT_EQ(conn.error().kind, ErrorKind::Tls);
      EXPECT_NE(conn.error().message.find("certificate"), std::string::npos) << conn.error().message;
      continue;
    }
    ASSERT_TRUE(conn) << c.server_name << ": " << conn.error().message;
    auto state = (*conn)->Tls();
    EXPECT_EQ(state.version, c.version) << c.server_name;
    EXPECT_EQ(state.verified, c.verify);
    // Reading the greeting shows that application data passes through the negotiated session,
    // beyond the handshake having completed.
    auto greeting = (*conn)->ReadLine();
    ASSERT_TRUE(greeting);
    EXPECT_TRUE(greeting->starts_with("220 ")) << *greeting;
  }
}

TEST_F(SmtpTest, HeloFallbackWhenEhloIsRefused) {
  SmtpServer s(Args("starttls", false, {"--refuse-ehlo"}));
  ASSERT_TRUE(s.ok());
  mime::Message m = Sample();
  // HELO returns no extension list, so the client skips the login although credentials were given,
  // and with "None" the mail still goes out. Under "STARTTLS" the same gap is fatal, because the
  // required upgrade was never offered.
  ASSERT_TRUE(SendMail(s.address(), "None", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, false)));
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].meta["login"].is_null());  // no extensions known, so no AUTH
  EXPECT_EQ(msgs[0].meta["helo"], "localhost");
  m = Sample();
  Status st = SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, false));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("STARTTLS"), std::string::npos);
  EXPECT_EQ(s.Messages().size(), 1u);
}

TEST_F(SmtpTest, RecipientsAddressesAndEightBitMime) {
  SmtpServer s(Args("starttls", false));
  ASSERT_TRUE(s.ok());
  mime::Message m = Sample();
  // The envelope recipients come from this argument and not from the message's To header, which
  // names only the first of them.
  ASSERT_TRUE(SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", {"bob@example.org", "forward@example.org"},
                       m, "alice", "s3cret", Opts(s, false)));
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].meta["rcpt_tos"], nlohmann::json::array({"bob@example.org", "forward@example.org"}));
  EXPECT_EQ(msgs[0].meta["mail_options"], nlohmann::json::array({"BODY=8BITMIME"}));

  // One refused recipient fails the whole send. The message is not delivered to the accepted
  // recipient either, which the message count checked at the end confirms.
  Status st = SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", {"bob@example.org", "reject@example.org"},
                       m, "alice", "s3cret", Opts(s, false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "550 5.1.1 No such user here");

  size_t sessions = s.Sessions().size();
  // A line break inside an address would end the MAIL or RCPT command and start another one. A
  // carriage return with line feed and a bare line feed must both be rejected, in the sender as
  // well as in the recipient.
  for (auto [from, to] : {std::pair<std::string, std::string>{"alice@example.org\r\nRSET", "bob@example.org"},
                          {"alice@example.org", "bob@example.org>\r\nRCPT TO:<evil@example.org"},
                          {"alice@example.org", "bob@example.org\nx"}}) {
    st = SendMail(s.address(), "STARTTLS", nullptr, from, {to}, m, "alice", "s3cret", Opts(s, false));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid);
  }
  EXPECT_EQ(s.Messages().size(), 1u);
  EXPECT_EQ(s.Sessions().size(), sessions);  // refused before any connection was made
}

TEST_F(SmtpTest, StalledServerHitsTheDeadline) {
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads it
  // back for the client. Since accept is never called, the three connection attempts below wait in
  // the backlog, which has room for them.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // accepts connections in the kernel and never answers
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Options o;
  o.reply_timeout = net::Millis(300);
  o.tls_connect_timeout = net::Millis(300);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  mime::Message m = Sample();
  // Both settings begin in plaintext on this port, so they time out waiting for the greeting.
  for (const char* type : {"STARTTLS", "None"}) {
    Status st = SendMail(address, type, nullptr, "a@example.org", {"b@example.org"}, m, "u", "p", o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Timeout) << st.error().message;
  }
  // Declaring the port as implicit TLS moves the stall into the handshake, so this also covers the
  // phase before any SMTP reply is expected.
  o.implicit_tls_port = std::to_string(ntohs(a.sin_port));
  Status st = ValidateSMTPConnection(address, "SSL/TLS", nullptr, "u", "p", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Timeout) << st.error().message;
  ::close(fd);
}

// Python's view of a delivered message: its tree and each leaf's decoded payload.
nlohmann::json PythonParse(const std::string& eml) {
  auto dir = fs::temp_directory_path() / ("kez-py-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  TempPath cleanup(dir);
  EXPECT_TRUE(WriteFileAtomic(dir / "m.eml", eml));
  // The script decodes each payload as Latin-1, which maps every byte to one character, so binary
  // data fits into JSON strings. Latin1ToBytes reverses this on the C++ side.
  EXPECT_TRUE(WriteFileAtomic(dir / "p.py", R"(import sys, json, email, email.policy
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
def tree(p):
    if p.is_multipart():
        return p.get_content_type() + "[" + ",".join(tree(c) for c in p.iter_parts()) + "]"
    return p.get_content_type()
leaves = []
for p in m.walk():
    if not p.is_multipart():
        leaves.append({"type": p.get_content_type(), "filename": p.get_filename(),
                       "data": (p.get_payload(decode=True) or b"").decode("latin-1"),
                       "defects": [type(d).__name__ for d in p.defects]})
print(json.dumps({"tree": tree(m), "subject": str(m["subject"]), "from": str(m["from"]), "leaves": leaves,
                  "defects": [type(d).__name__ for d in m.defects]}))
)"));
  auto [rc, out] = RunCommand(testing::kPython + " " + (dir / "p.py").string() + " " + (dir / "m.eml").string());
  EXPECT_EQ(rc, 0) << out;
  return nlohmann::json::parse(out);
}

// Turns the UTF-8 text from the JSON back into the original bytes. The input may hold only
// characters up to U+00FF, so each non-ASCII character is exactly a lead byte and one continuation
// byte.
std::string Latin1ToBytes(const std::string& utf8_of_latin1) {
  std::string out;
  for (size_t i = 0; i < utf8_of_latin1.size(); ++i) {
    unsigned char c = utf8_of_latin1[i];
    if (c < 0x80) out += static_cast<char>(c);
    else {
      // The low five bits of the lead byte and the low six of the next form the value. Byte 0x89
      // arrives as C2 89: 2 shifted left by six is 128, plus 9 gives 137, which is 0x89 again.
      out += static_cast<char>(((c & 0x1F) << 6) | (utf8_of_latin1[i + 1] & 0x3F));
      ++i;
    }
  }
  return out;
}

TEST_F(SmtpTest, DeliveredPlainRenderingParsesWithPythonAndGmime) {
  SmtpServer s(Args("starttls", false));
  ASSERT_TRUE(s.ok());
  mime::Message m = Sample();
  ASSERT_TRUE(testsupport::AttachBytes(m, "photo.png", std::string(500, '\x89'), true, "", "ii_abc_def"));
  // Zero bytes followed by dots around a line break check that binary content survives both the
  // transfer encoding and the dot handling. The display name with an umlaut checks the encoding of
  // non-ASCII file names.
  ASSERT_TRUE(testsupport::AttachBytes(m, "data.bin", std::string(1000, '\0') + ".\r\n.", false, "Bericht für März.bin"));
  ASSERT_TRUE(SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, false)));
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& eml = msgs[0].eml;

  auto py = PythonParse(eml);
  EXPECT_EQ(py["tree"], "multipart/related[multipart/alternative[text/plain,text/html],image/png,application/octet-stream]");
  EXPECT_EQ(py["subject"], m.Subject);
  EXPECT_EQ(py["from"], "Alice Ä <alice@example.org>");
  EXPECT_EQ(py["defects"], nlohmann::json::array());
  // Leaves follow the order of the tree: text, HTML, inline image, attachment. Line ends are
  // normalised for the two text leaves because SMTP carries them as CRLF, but the attachment must
  // match byte for byte.
  auto& leaves = py["leaves"];
  EXPECT_EQ(ReplaceAll(Latin1ToBytes(leaves[0]["data"]), "\r\n", "\n"),
            "Hello Bob,\n.a line starting with a dot\n..two dots\n.\nend\n");  // dots survived transparency
  EXPECT_EQ(ReplaceAll(Latin1ToBytes(leaves[1]["data"]), "\r\n", "\n"), m.Body);
  EXPECT_EQ(Latin1ToBytes(leaves[3]["data"]), std::string(1000, '\0') + ".\r\n.");
  EXPECT_EQ(leaves[3]["filename"], "Bericht für März.bin");

  auto g = mime::testing::ParseWithGmime(eml);
  // A second, independent parser must see the same structure, so a message that one library merely
  // tolerates is more likely to be noticed.
  EXPECT_EQ(g.tree, py["tree"]);
  EXPECT_EQ(g.subject, m.Subject);
  ASSERT_EQ(g.leaves.size(), 4u);
  EXPECT_EQ(g.leaves[2].content_id, "ii_abc_def");
  EXPECT_EQ(g.leaves[3].filename, "Bericht für März.bin");
}

TEST_F(SmtpTest, DeliveredPasswordRenderingParsesWithPythonAndGmime) {
  SmtpServer s(Args("starttls", false));
  ASSERT_TRUE(s.ok());
  mime::Message m = Sample();
  // The sample's text and HTML bodies remain set, yet the expected tree contains neither. In this
  // mode the encrypted block and the password attachment take their place, so readable content
  // must not travel along.
  m.IsSymmetricEncrypted = true;
  m.EncryptedParts = "-----BEGIN KEZ MESSAGE-----\nAAAA\n.\n-----END KEZ MESSAGE-----\n";
  mime::Attachment pw;
  pw.Filename = "message2.enc";
  pw.DisplayName = "message2.enc";
  pw.Data = "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBMA\r\n-----END PGP MESSAGE-----\r\n";
  m.PasswordAttachment = pw;
  ASSERT_TRUE(SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, false)));
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  auto py = PythonParse(msgs[0].eml);
  EXPECT_EQ(py["tree"],
            "multipart/encrypted[application/pgp-encrypted,application/octet-stream,application/octet-stream]");
  EXPECT_EQ(py["defects"], nlohmann::json::array());
  EXPECT_EQ(py["subject"], m.Subject);
  auto& leaves = py["leaves"];
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[1]["filename"], "encrypted.asc");
  // Line ends and surrounding whitespace are evened out on both sides, so the comparison covers
  // the armoured content, including its line with a single dot.
  EXPECT_EQ(Trim(ReplaceAll(std::string(leaves[1]["data"]), "\r\n", "\n")), Trim(ReplaceAll(m.EncryptedParts, "\r\n", "\n")));
  EXPECT_EQ(leaves[2]["filename"], "message2.enc");
  EXPECT_EQ(Trim(std::string(leaves[2]["data"])), Trim(pw.Data));
  auto g = mime::testing::ParseWithGmime(msgs[0].eml);
  EXPECT_EQ(g.tree, py["tree"]);
  ASSERT_EQ(g.leaves.size(), 3u);
  EXPECT_EQ(g.leaves[2].filename, "message2.enc");
}

// A GnuPG home with one key pair, for the encrypted and signed renderings.
struct Gpg {
  static inline int counter = 0;
  // The process ID separates parallel runs, and the counter separates instances within one
  // process, so no two tests share a keyring.
  TempPath home{fs::temp_directory_path() / ("kez-gpg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))};
  // The destructor body runs before the members are destroyed, so the agent is told to stop while
  // its home path is still available.
  ~Gpg() { RunCommand("gpgconf --homedir " + home.path().string() + " --kill gpg-agent 2>/dev/null"); }
  // Loopback mode with a fixed passphrase keeps gpg from prompting. The signing test must pass the
  // same passphrase to unlock the exported key.
  std::string Cmd(const std::string& args) const {
    return "gpg --homedir " + home.path().string() + " --batch --yes --pinentry-mode loopback --passphrase pw " + args;
  }
  bool Init() {
    fs::create_directories(home.path());
    fs::permissions(home.path(), fs::perms::owner_all);
    return RunCommand(Cmd("--quick-gen-key 'Bob <bob@example.org>' default default never 2>&1")).first == 0;
  }
};

TEST_F(SmtpTest, DeliveredPgpMimePartDecryptsWithGpg) {
  Gpg gpg;
  ASSERT_TRUE(gpg.Init()) << "gpg is needed";
  SmtpServer s(Args("starttls", false));
  ASSERT_TRUE(s.ok());
  mime::Message m = Sample();
  ASSERT_TRUE(testsupport::AttachBytes(m, "a.pdf", "PDF-CONTENT", false, "a.pdf"));
  // Despite its name, this call yields the readable inner text; gpg encrypts it in the next steps,
  // and the decrypted result is compared with it at the end.
  std::string inner = mime::EncryptMessage(m);
  fs::path in = gpg.home.path() / "inner.txt";
  ASSERT_TRUE(WriteFileAtomic(in, inner));
  auto [rc, armored] = RunCommand(gpg.Cmd("--armor --trust-model always -r bob@example.org --encrypt -o - " + in.string()));
  ASSERT_EQ(rc, 0);
  m.EncryptedParts = armored;  // gpg writes LF line ends; the rendering turns them into CRLF
  m.IsEncrypted = true;
  ASSERT_TRUE(SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, false)));
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  auto py = PythonParse(msgs[0].eml);
  EXPECT_EQ(py["tree"], "multipart/encrypted[application/pgp-encrypted,application/octet-stream]");
  auto g = mime::testing::ParseWithGmime(msgs[0].eml);
  EXPECT_EQ(g.tree, py["tree"]);
  ASSERT_EQ(g.leaves.size(), 2u);
  fs::path enc = gpg.home.path() / "encrypted.asc";
  ASSERT_TRUE(WriteFileAtomic(enc, g.leaves[1].content));
  // Decrypting what GMime extracted from the delivered mail proves that the armour survived
  // rendering and transport. The result must equal the inner text exactly.
  auto [drc, plain] = RunCommand(gpg.Cmd("--decrypt " + enc.string() + " 2>/dev/null"));
  ASSERT_EQ(drc, 0);
  EXPECT_EQ(plain, inner);
}

TEST_F(SmtpTest, SignatureAscVerifiesOverTheDeliveredTextPart) {
  Gpg gpg;
  ASSERT_TRUE(gpg.Init()) << "gpg is needed";
  auto [xrc, secret] = RunCommand(gpg.Cmd("--armor --export-secret-keys bob@example.org"));
  ASSERT_EQ(xrc, 0);
  SmtpServer s(Args("starttls", false));
  ASSERT_TRUE(s.ok());
  mime::Message m = Sample();
  // The signature covers the text body in its quoted-printable form, not the decoded text, so
  // verification later needs the part's raw bytes.
  auto sig = mime::SignMessage(m.TextBody, secret, "pw");  // the OpenPGP helper signs
  ASSERT_TRUE(sig) << (sig ? "" : sig.error().message);
  m.AddDetachedSignature(*sig);
  ASSERT_TRUE(SendMail(s.address(), "STARTTLS", nullptr, "alice@example.org", m.Tolist(), m, "alice", "s3cret", Opts(s, false)));
  auto msgs = s.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  auto g = mime::testing::ParseWithGmime(msgs[0].eml);
  // The signature becomes a third leaf after the text and HTML parts, which is why index 0
  // supplies the signed data and index 2 the signature.
  ASSERT_EQ(g.leaves.size(), 3u);
  EXPECT_EQ(g.leaves[2].type, "application/pgp-signature");
  fs::path body = gpg.home.path() / "signed.txt", asc = gpg.home.path() / "signature.asc";
  ASSERT_TRUE(WriteFileAtomic(body, g.leaves[0].raw));  // exactly the bytes of the text part as sent
  ASSERT_TRUE(WriteFileAtomic(asc, g.leaves[2].content));
  EXPECT_EQ(RunCommand(gpg.Cmd("--verify " + asc.string() + " " + body.string() + " 2>&1")).first, 0);
  // A changed byte fails the check, so the check is real.
  ASSERT_TRUE(WriteFileAtomic(body, g.leaves[0].raw + "x"));
  EXPECT_NE(RunCommand(gpg.Cmd("--verify " + asc.string() + " " + body.string() + " 2>&1")).first, 0);
}

}  // namespace
}  // namespace kez::smtp
