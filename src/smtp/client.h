// The SMTP client (RFC 5321 with STARTTLS, AUTH and 8BITMIME) and the two dialogues the program
// runs with it: delivering one message, and testing a server's settings by logging in.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "net/stream.h"
#include "smtp/sasl.h"
#include "util/result.h"

namespace kez::smtp {

struct Options {
  net::Millis connect_timeout{20000};      // plain TCP connect
  net::Millis tls_connect_timeout{30000};  // TCP connect and handshake of implicit TLS
  net::Millis reply_timeout{300000};       // every read and write, including the reply to "."
  std::string ca_file;                     // trusted authorities instead of the system store (tests)
  // The port that means TLS from the first byte for the TLS security types. Only tests, whose
  // servers listen on free ports, move it.
  std::string implicit_tls_port = "465";
  // Delivery hooks of SendMail, in the order they run. Until the final "." line is written the
  // server cannot have taken the message: a dialogue that fails before that failed for sure.
  // before_end runs once the whole message but that line is written and the server has stayed
  // silent; its error closes the connection without ending the message, so the server drops
  // it. end_written runs once the "." line is written: from then on a failure without a reply
  // leaves open whether the message was taken. data_accepted runs as soon as the server has
  // answered the message with 250; nothing later (QUIT included) fails the send.
  std::function<Status()> before_end;
  std::function<void()> end_written;
  std::function<void()> data_accepted;
};

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined by line feeds
};

class Client {
 public:
  ~Client();
  // TCP connect, then the greeting.
  static Result<std::unique_ptr<Client>> Dial(std::string_view address, const Options& opts = {});
  // TLS from the first byte; certificate checks off when accept_all is set.
  static Result<std::unique_ptr<Client>> DialTLS(std::string_view address, bool accept_all, const Options& opts = {});
  // Reads the greeting (220) from a connected stream; closes it on failure.
  static Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<net::Stream> conn, std::string host);

  Status Hello(std::string_view local_name);
  Status StartTLS(const net::TlsOptions& tls);
  std::optional<net::TlsState> TLSConnectionState() const;
  Status Verify(std::string_view address);
  Status Auth(SaslClient& sasl);
  Status Mail(std::string_view from);
  Status Rcpt(std::string_view to);
  // DATA, the message with SMTP transparency (leading dots doubled, bare LF as CRLF), ".".
  // A server that speaks or closes while the message is written did not take it: the final
  // "." is then never written. The hooks are those of Options.
  Status Data(std::string_view message, const std::function<Status()>& before_end = {},
              const std::function<void()>& end_written = {});
  // Whether EHLO listed the keyword (any case), and its parameters.
  std::pair<bool, std::string> Extension(std::string_view keyword);
  const std::vector<std::string>& AuthMechanisms() const { return auth_; }
  Status Reset();
  Status Quit();
  Status Close();
  bool IsTls() const { return tls_; }
  const std::string& ServerName() const { return server_name_; }

 private:
  Client(std::unique_ptr<net::Stream> conn, std::string host);
  Status HelloOnce();
  Status Ehlo();
  Result<Reply> ReadReply(int expect);
  Result<Reply> Cmd(int expect, std::string_view line);

  std::unique_ptr<net::Stream> conn_;
  bool tls_ = false;
  std::string server_name_;
  std::optional<std::map<std::string, std::string>> ext_;
  std::vector<std::string> auth_;
  std::string local_name_ = "localhost";
  bool did_hello_ = false;
  std::optional<Error> hello_error_;
};

// The security types the dialogues know.
bool AcceptsAllCertificates(std::string_view security_type);
bool IsPlainSecurity(std::string_view security_type);

// Delivers one message: the rendering its flags choose goes to every recipient.
Status SendMail(std::string_view address, std::string_view security_type, SaslClient* sasl, std::string_view sender,
                const std::vector<std::string>& recipients, mime::Message& message, std::string_view username,
                std::string_view password, const Options& opts = {});

// Connects, upgrades when the server offers STARTTLS (not on port 465), logs in and quits.
Status ValidateSMTPConnection(std::string_view address, std::string_view security_type, SaslClient* sasl,
                              std::string_view username, std::string_view password, const Options& opts = {});

// ValidateSMTPConnection for host and port, logging the outcome.
Status ValidateSMTPServer(int port, std::string_view host, std::string_view security_type, std::string_view username,
                          std::string_view password, const Options& opts = {});

}  // namespace kez::smtp
