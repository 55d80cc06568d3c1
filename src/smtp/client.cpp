// SMTP client and dialogues. A security type that asks for TLS never lets the password or the
// message cross an unencrypted connection: without a STARTTLS offer the dialogue stops.
#include "smtp/client.h"


#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::smtp {

namespace {

// Speaks SMTP over a net::Stream, from the greeting to QUIT, and builds two dialogues on it:
// sending a message and testing a login. Commands go through Cmd and ReadReply, which turn an
// unexpected code into an error. The first command that needs it triggers the greeting exchange
// once, and its result is kept for later calls. A dialogue connects, says hello, upgrades to TLS
// where needed, logs in and then sends or quits, in that order, since each step relies on what the
// server offered before. The connection is closed on success and failure alike.
std::string Host(std::string_view address) {
  auto colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
  // Brackets around an IPv6 host are removed after the port is cut at the last colon: "[::1]:465"
  // becomes "[::1]" and then "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string Port(std::string_view address) {
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(address.substr(colon + 1));
}

bool CodeMatches(int code, int expect) {
  // The expected value may be a prefix: 0 accepts any code, 2 accepts 200 to 299, 25 accepts 250
  // to 259, and three digits must match exactly.
  if (expect <= 0) return true;
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

Status CheckAddress(std::string_view address) {
  // A line break would end the command early and make the server read the rest of the address as
  // another command.
  if (address.find_first_of("\r\n") != std::string_view::npos)
    return Fail(ErrorKind::Invalid, "smtp: an address contains a line break");
  return Ok();
}

Error MissingStartTls() {
  return Error(ErrorKind::Unsupported,
               "smtp: the server does not offer STARTTLS, so the connection cannot be encrypted");
}

// SMTP transparency: CRLF line ends, a dot that starts a line doubled, ending in a line end.
// The final "." line is written apart from it.
std::string DotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 50 + 5);
  bool line_start = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (line_start && c == '.') out += '.';
    if (c == '\n') {
      // An existing CR is kept, not doubled. "a\n.b" comes out as "a\r\n..b\r\n": the bare LF
      // gains a CR, the dot is doubled and the missing final line end is added.
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      line_start = true;
      continue;
    }
    out += c;
    line_start = false;
  }
  // An empty message stays empty, as line_start is still true; the closing dot then directly
  // follows the DATA reply.
  if (!line_start) out += "\r\n";
  return out;
}

}  // namespace

bool AcceptsAllCertificates(std::string_view t) {
  return t == "ssl_accept_all" || t == "starttls_accept_all" || t == "SSL/TLS (Accept all certificates)" ||
         t == "STARTTLS (Accept all certificates)";
}

bool IsPlainSecurity(std::string_view t) { return t == "plain" || t == "None"; }

Client::Client(std::unique_ptr<net::Stream> conn, std::string host)
    : conn_(std::move(conn)), server_name_(std::move(host)) {}

Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::Dial(std::string_view address, const Options& opts) {
  net::DialOptions d;
  d.connect_timeout = opts.connect_timeout;
  d.io_timeout = opts.reply_timeout;
  auto conn = net::Stream::Dial(address, d);
  if (!conn) return Fail(conn.error());
  return NewClient(std::move(*conn), Host(address));
}

Result<std::unique_ptr<Client>> Client::DialTLS(std::string_view address, bool accept_all, const Options& opts) {
  net::DialOptions d;
  d.connect_timeout = opts.tls_connect_timeout;
  d.io_timeout = opts.reply_timeout;
  d.tls = true;
  d.tls_options.verify = !accept_all;
  d.tls_options.server_name = Host(address);
  d.tls_options.ca_file = opts.ca_file;
  auto conn = net::Stream::Dial(address, d);
  if (!conn) return Fail(conn.error());
  auto c = NewClient(std::move(*conn), Host(address));
  // NewClient cannot tell how the stream was dialled, so the flag is set here; SendMail and
  // ValidateSMTPConnection rely on it to avoid demanding STARTTLS.
  if (c) (*c)->tls_ = true;
  return c;
}

// Takes ownership of the stream and hands out a client only after a 220 greeting, so the first
// command never overtakes it.
Result<std::unique_ptr<Client>> Client::NewClient(std::unique_ptr<net::Stream> conn, std::string host) {
  std::unique_ptr<Client> c(new Client(std::move(conn), std::move(host)));
  auto greeting = c->ReadReply(220);
  if (!greeting) {
    c->Close();
    return Fail(greeting.error());
  }
  return c;
}

// Joins the lines of one reply with '\n', dropping code and separator. "250-host" followed by "250
// SIZE 100" gives code 250 and text "host\nSIZE 100". A dash after the code announces another
// line; a space or nothing ends the reply.
Result<Reply> Client::ReadReply(int expect) {
  if (!conn_) return Fail(ErrorKind::Network, "smtp: connection closed");
  Reply r;
  bool more = true;
  bool first = true;
  while (more) {
    auto line = conn_->ReadLine(64 * 1024);
    if (!line) return Fail(line.error());
    const std::string& l = *line;
    if (l.size() < 3 || !isdigit(l[0]) || !isdigit(l[1]) || !isdigit(l[2]) || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
      return Fail(ErrorKind::Protocol, "short response: " + l);
    int code = std::stoi(l.substr(0, 3));
    if (!first && code != r.code) return Fail(ErrorKind::Protocol, "smtp: reply lines carry different codes");
    r.code = code;
    more = l.size() > 3 && l[3] == '-';
    if (!first) r.text += '\n';
    r.text += l.size() > 4 ? l.substr(4) : "";
    first = false;
  }
  if (!CodeMatches(r.code, expect)) {
    // These codes concern authentication, so callers can tell a login problem from other refusals
    // by the error kind.
    ErrorKind kind = r.code == 535 || r.code == 534 || r.code == 530 ? ErrorKind::Auth : ErrorKind::Protocol;
    return Fail(kind, Sprintf("%03d %s", r.code, r.text));
  }
  return r;
}

Result<Reply> Client::Cmd(int expect, std::string_view line) {
  if (!conn_) return Fail(ErrorKind::Network, "smtp: connection closed");
  KEZ_CHECK(conn_->WriteAll(std::string(line) + "\r\n"));
  return ReadReply(expect);
}

// Must come before any method that greets by itself, since the name is sent only once and could
// not be changed afterwards.
Status Client::Hello(std::string_view local_name) {
  if (did_hello_) return Fail(ErrorKind::Invalid, "smtp: Hello called after other methods");
  local_name_ = std::string(local_name);
  return HelloOnce();
}

Status Client::HelloOnce() {
  if (!did_hello_) {
    // Set before the exchange, so it is not repeated even when it fails; the error of a failed
    // HELO is kept and returned to every later caller.
    did_hello_ = true;
    auto st = Ehlo();
    if (!st) {
      // HELO announces no extensions, so after this fallback Extension reports none and Mail adds
      // no parameters.
      ext_.reset();
      auth_.clear();
      auto helo = Cmd(250, "HELO " + local_name_);
      if (!helo) hello_error_ = helo.error();
    }
  }
  if (hello_error_) return Fail(*hello_error_);
  return Ok();
}

Status Client::Ehlo() {
  auto r = Cmd(250, "EHLO " + local_name_);
  if (!r) return Fail(r.error());
  std::map<std::string, std::string> ext;
  auth_.clear();
  auto lines = Split(r->text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto sp = lines[i].find(' ');
    std::string key = sp == std::string::npos ? lines[i] : lines[i].substr(0, sp);
    std::string params = sp == std::string::npos ? "" : lines[i].substr(sp + 1);
    ext[key] = params;
  }
  if (auto it = ext.find("AUTH"); it != ext.end()) {
    for (auto& m : Split(it->second, " "))
      if (!m.empty()) auth_.push_back(m);
  }
  ext_ = std::move(ext);
  return Ok();
}

Status Client::StartTLS(const net::TlsOptions& tls) {
  KEZ_CHECK(HelloOnce());
  auto r = Cmd(220, "STARTTLS");
  if (!r) return Fail(r.error());
  KEZ_CHECK(conn_->StartTls(tls));
  tls_ = true;
  // What the server listed before encryption no longer counts, so EHLO is sent again; it is called
  // directly because HelloOnce would do nothing now.
  return Ehlo();
}

std::optional<net::TlsState> Client::TLSConnectionState() const {
  if (!tls_ || !conn_) return std::nullopt;
  return conn_->Tls();
}

Status Client::Verify(std::string_view address) {
  KEZ_CHECK(CheckAddress(address));
  KEZ_CHECK(HelloOnce());
  auto r = Cmd(250, "VRFY " + std::string(address));
  if (!r) return Fail(r.error());
  return Ok();
}

// Runs the SASL exchange: each 334 carries a base64 challenge, whose answer from the mechanism
// goes back encoded, until 235 accepts the login. Any failure ends the session, so the client
// cannot be used afterwards.
Status Client::Auth(SaslClient& sasl) {
  KEZ_CHECK(HelloOnce());
  auto start = sasl.Start();
  if (!start) {
    (void)Quit();
    return Fail(start.error());
  }
  std::string line = "AUTH " + start->mechanism;
  if (start->initial_response && !start->initial_response->empty()) line += " " + Base64Encode(*start->initial_response);
  // Expecting 0 lets every code through, because 235 and 334 are both normal here and the loop
  // sorts them out.
  auto reply = Cmd(0, line);
  for (;;) {
    std::optional<Error> failure;
    std::optional<std::string> answer;
    if (!reply) {
      failure = reply.error();
    } else if (reply->code == 235) {
      return Ok();
    } else if (reply->code == 334) {
      auto challenge = Base64Decode(reply->text);
      if (!challenge) {
        failure = challenge.error();
      } else {
        auto next = sasl.Next(*challenge);
        if (!next) failure = next.error();
        else answer = *next;
      }
    } else {
      failure = Error(reply->code == 535 || reply->code == 534 ? ErrorKind::Auth : ErrorKind::Protocol,
                      Sprintf("%03d %s", reply->code, reply->text));
    }
    if (failure) {
      // Cancel the exchange; a connection already broken just stays broken.
      (void)Cmd(501, "*");
      (void)Quit();
      // The first failure is returned; the results of the cancel and the QUIT are dropped so they
      // cannot hide it.
      return Fail(*failure);
    }
    if (!answer) return Ok();
    reply = Cmd(0, Base64Encode(*answer));
  }
}

Status Client::Mail(std::string_view from) {
  KEZ_CHECK(CheckAddress(from));
  KEZ_CHECK(HelloOnce());
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // Declared only when the server listed it, since a server without the extension may reject the
  // parameter.
  if (ext_ && ext_->count("8BITMIME")) line += " BODY=8BITMIME";
  auto r = Cmd(250, line);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Client::Rcpt(std::string_view to) {
  KEZ_CHECK(CheckAddress(to));
  // 25 accepts 251 as well as 250, because a server may take a recipient it will forward. No hello
  // is made here: Mail must have run first.
  auto r = Cmd(25, "RCPT TO:<" + std::string(to) + ">");
  if (!r) return Fail(r.error());
  return Ok();
}

Status Client::Data(std::string_view message, const std::function<Status()>& before_end,
                    const std::function<void()>& end_written) {
  auto r = Cmd(354, "DATA");
  if (!r) return Fail(r.error());
  KEZ_CHECK(conn_->WriteAll(DotStuff(message)));
  // Nothing may come from the server during DATA: a reply or a close now means it gave up on
  // the message, and ending it would only make the outcome look uncertain.
  if (conn_->PeerSpoke()) {
    Close();
    return Fail(ErrorKind::Network, "smtp: the server ended the connection before the message was complete");
  }
  // Last chance to give up: before_end runs while the final dot is unsent, so closing the
  // connection leaves the server with an incomplete message it should not deliver.
  if (before_end) {
    if (Status st = before_end(); !st) {
      Close();
      return st;
    }
  }
  KEZ_CHECK(conn_->WriteAll(".\r\n"));
  // Called once the dot is written but before the reply is read. If reading then fails, the server
  // may still have accepted the message, and the caller can know that from this call.
  if (end_written) end_written();
  auto done = ReadReply(250);
  if (!done) return Fail(done.error());
  return Ok();
}

std::pair<bool, std::string> Client::Extension(std::string_view keyword) {
  // A failed hello counts as no extension, so callers see "not offered" and not the error.
  if (!HelloOnce() || !ext_) return {false, ""};
  auto it = ext_->find(ToUpper(keyword));
  if (it == ext_->end()) return {false, ""};
  return {true, it->second};
}

Status Client::Reset() {
  KEZ_CHECK(HelloOnce());
  auto r = Cmd(250, "RSET");
  if (!r) return Fail(r.error());
  return Ok();
}

Status Client::Quit() {
  KEZ_CHECK(HelloOnce());
  auto r = Cmd(221, "QUIT");
  // Closed whatever the reply was, so later commands fail with "connection closed".
  Close();
  if (!r) return Fail(r.error());
  return Ok();
}

Status Client::Close() {
  // Repeated calls do nothing, which lets the dialogues and the destructor close after Quit
  // already has.
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  return Ok();
}

namespace {

struct Dialogue {
  std::unique_ptr<Client> client;
  bool accept_all = false;
};

// Opens the connection the security type and port call for. TLS from the first byte is used only
// for a non-plain type on the implicit TLS port; a non-plain type on another port starts
// unencrypted, and the caller must upgrade it before logging in.
Result<Dialogue> Connect(std::string_view address, std::string_view security_type, const Options& opts) {
  Dialogue d;
  d.accept_all = AcceptsAllCertificates(security_type);
  Result<std::unique_ptr<Client>> c = IsPlainSecurity(security_type) ? Client::Dial(address, opts)
                                      : Port(address) == opts.implicit_tls_port ? Client::DialTLS(address, d.accept_all, opts)
                                                                     : Client::Dial(address, opts);
  if (!c) return Fail(c.error());
  d.client = std::move(*c);
  return d;
}

net::TlsOptions StartTlsOptions(const Client& c, bool verify, const Options& opts) {
  net::TlsOptions t;
  t.verify = verify;
  t.server_name = c.ServerName();
  t.ca_file = opts.ca_file;
  return t;
}

// Chooses a mechanism when the caller gave none, then logs in when the server offers AUTH.
Status Authenticate(Client& c, SaslClient* sasl, std::string_view username, std::string_view password) {
  // Owns the mechanism chosen below, while `sasl` only points to it, so it has to live until Auth
  // returns.
  std::unique_ptr<SaslClient> chosen;
  auto [has_auth, auths] = c.Extension("AUTH");
  if (!sasl && !username.empty() && has_auth) {
    log::ConsoleLine(log::ConsoleStream::kStderr, "auths " + auths);
    // PLAIN is preferred: "LOGIN PLAIN" selects PLAIN, "LOGIN" alone selects LOGIN, and a list
    // with neither still tries PLAIN.
    if (auths.find("LOGIN") != std::string::npos && auths.find("PLAIN") == std::string::npos) {
      chosen = NewLoginClient(std::string(username), std::string(password));
      log::ConsoleLine(log::ConsoleStream::kStderr, "NewLoginClient");
    } else {
      chosen = NewPlainClient("", std::string(username), std::string(password));
      log::ConsoleLine(log::ConsoleStream::kStderr, "NewPlainClient");
    }
    sasl = chosen.get();
  }
  // Ok can also mean that no login took place, because the server offered no AUTH or there was
  // neither a mechanism nor a username.
  if (sasl && has_auth) return c.Auth(*sasl);
  return Ok();
}

}  // namespace

Status SendMail(std::string_view address, std::string_view security_type, SaslClient* sasl, std::string_view sender,
                const std::vector<std::string>& recipients, mime::Message& message, std::string_view username,
                std::string_view password, const Options& opts) {
  // All addresses are checked before connecting, so a bad recipient fails without any network
  // traffic.
  KEZ_CHECK(CheckAddress(sender));
  for (const auto& r : recipients) KEZ_CHECK(CheckAddress(r));
  auto d = KEZ_TRY(Connect(address, security_type, opts));
  Client& c = *d.client;
  // KEZ_CHECK returns from this lambda and not from SendMail, so the Close after it is reached on
  // every path.
  auto run = [&]() -> Status {
    KEZ_CHECK(c.Hello("localhost"));
    if (!IsPlainSecurity(security_type)) {
      // A server that lists STARTTLS on a connection that is TLS already is not asked again:
      // TLS inside TLS cannot work and would only fail the send.
      if (c.Extension("STARTTLS").first && !c.IsTls()) {
        KEZ_CHECK(c.StartTLS(StartTlsOptions(c, !d.accept_all, opts)));
      } else if (!c.IsTls()) {
        return Fail(MissingStartTls());
      }
    }
    KEZ_CHECK(Authenticate(c, sasl, username, password));
    KEZ_CHECK(c.Mail(sender));
    for (const auto& r : recipients) KEZ_CHECK(c.Rcpt(r));
    KEZ_CHECK(c.Data(message.Render(), opts.before_end, opts.end_written));
    // Reported before QUIT, so the caller learns of the acceptance even if the goodbye stalls or
    // fails.
    if (opts.data_accepted) opts.data_accepted();
    // The server has taken the message: a failing QUIT cannot undo that.
    if (auto quit = c.Quit(); !quit) log::Warning("smtp: QUIT after an accepted message failed", quit.error().message);
    return Ok();
  };
  Status st = run();
  c.Close();
  return st;
}

Status ValidateSMTPConnection(std::string_view address, std::string_view security_type, SaslClient* sasl,
                              std::string_view username, std::string_view password, const Options& opts) {
  auto d = KEZ_TRY(Connect(address, security_type, opts));
  Client& c = *d.client;
  auto run = [&]() -> Status {
    KEZ_CHECK(c.Hello("localhost"));
    // Unlike SendMail, a plain type is upgraded here too when STARTTLS is offered, with the
    // certificate verified because accept_all is false for it. On the implicit TLS port no upgrade
    // is tried.
    if (Port(address) != opts.implicit_tls_port && c.Extension("STARTTLS").first) {
      KEZ_CHECK(c.StartTLS(StartTlsOptions(c, !d.accept_all, opts)));
    }
    if (!IsPlainSecurity(security_type) && !c.IsTls()) return Fail(MissingStartTls());
    KEZ_CHECK(Authenticate(c, sasl, username, password));
    // No message is at stake here, so a failing QUIT makes the whole check fail, where SendMail
    // only logs it.
    return c.Quit();
  };
  Status st = run();
  c.Close();
  return st;
}

Status ValidateSMTPServer(int port, std::string_view host, std::string_view security_type, std::string_view username,
                          std::string_view password, const Options& opts) {
  std::string address = std::string(host) + ":" + std::to_string(port);
  // No mechanism is passed, so Authenticate picks one from the server's AUTH list when a username
  // is given.
  Status st = ValidateSMTPConnection(address, security_type, nullptr, username, password, opts);
  if (!st) log::Info("smtp authentication error " + st.error().message);
  else log::Info("smtp authenticated");
  return st;
}

}  // namespace kez::smtp
