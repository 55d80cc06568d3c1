// The running program of api_program.h with real mail peers: a Dovecot with the users "a" and
// "b" (addresses <name>@mail.test) and the SMTP test server accepting the same logins, both
// trusted by the program and named by the fake service as the servers of mail.test. Adds mail
// accounts through POST /api/email_addresses and seeds mailboxes with doveadm.
//
//   MailProgram p;  std::string err = p.Start();          // "" when everything runs
//   p.Seed("a", "INBOX", MailProgram::Message("x@y.test", p.Address("a"), "Hello", "Body"));
//   auto added = p.AddMailAccount("a");                  // 201, folders and first mail stored
//   p.Stop();
#pragma once
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api_program.h"
#include "support/dovecot_server.h"
#include "support/smtp_server.h"

namespace kez::testing {

class MailProgram : public ApiProgram {
 public:
  static constexpr const char* kMailDomain = "mail.test";

  static std::string Address(const std::string& name) { return name + "@" + kMailDomain; }
  static std::string Password(const std::string& name) { return name + "-Mail-Secret-4471"; }

  // Before Start: Dovecot keeps the users' mailboxes below `prefix` (its NAMESPACE answers it as
  // the personal prefix) with `separator` between levels, and refuses one made at the top.
  void KeepFoldersBelow(std::string prefix, std::string separator) {
    folder_prefix_ = std::move(prefix);
    folder_separator_ = std::move(separator);
  }

  // Starts Dovecot and the SMTP server for the users `names`, then the program trusting their CA;
  // with `oauth2` Dovecot also takes OAuth 2.0 logins, whose tokens it checks at the fake OAuth's
  // "introspect" address. An empty text on success, else what failed.
  std::string Start(const std::vector<std::string>& names = {"a", "b"}, bool oauth2 = false) {
    names_ = names;
    std::vector<std::string> users, logins;
    for (const auto& n : names) {
      users.push_back(Address(n) + ":" + Password(n));
      logins.insert(logins.end(), {"--login", Address(n) + ":" + Password(n)});
    }
    if (oauth2) {
      // Dovecot needs the fake OAuth's address, which ApiProgram::Start makes: it starts after
      // the program, which then trusts its CA.
      std::string err = StartProgram();
      if (!err.empty()) return err;
      auto d = testsupport::DovecotServer::StartWithOauth2(users, OAuth().Url("introspect"), OAuth().CaFile());
      if (!d) return d.error().message;
      dovecot_ = std::move(*d);
      TrustAlso(dovecot_->ca_file());
      err = StartSmtp(logins);
      return err.empty() ? ServeMailDomain() : err;
    }
    auto d = folder_prefix_.empty()
                 ? testsupport::DovecotServer::Start(users)
                 : testsupport::DovecotServer::StartWithPersonalPrefix(users, folder_prefix_, folder_separator_);
    if (!d) return d.error().message;
    dovecot_ = std::move(*d);
    std::string err = StartSmtp(logins);
    if (!err.empty()) return err;
    err = StartProgram();
    if (!err.empty()) return err;
    return ServeMailDomain();
  }
  void Stop() {
    ApiProgram::Stop();
    smtp_.reset();
    dovecot_.reset();
  }

  testsupport::DovecotServer& Dovecot() { return *dovecot_; }
  testsupport::SmtpServer& Smtp() { return *smtp_; }

  // A small RFC 5322 message.
  static std::string Message(const std::string& from, const std::string& to, const std::string& subject,
                             const std::string& body) {
    static int serial = 0;
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <seed-" + std::to_string(++serial) + "-" +
           std::to_string(::getpid()) + "@mail.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\n" + body + "\r\n";
  }

  // Stores `rfc822` in the user's folder (created when missing) straight into the mail store.
  bool Seed(const std::string& name, const std::string& folder, const std::string& rfc822) {
    const std::string file = Run().Root() / "seed.eml";
    std::ofstream(file, std::ios::binary) << rfc822;
    const std::string user = Address(name);
    if (folder != "INBOX") Doveadm("mailbox create -u '" + user + "' '" + folder + "' 2>/dev/null");
    return Doveadm("save -u '" + user + "' -m '" + folder + "' < '" + file + "'").first == 0;
  }

  // Stores the messages in the user's folder (created when missing), in their order, through one
  // import from an mbox file: hundreds of messages cost two processes, not one each, which a busy
  // machine starts slowly. An mbox cannot tell a line that begins with "From " from the next
  // message's start: such a message is refused (false), and so is a failed import.
  bool SeedMany(const std::string& name, const std::string& folder, const std::vector<std::string>& messages) {
    const std::filesystem::path dir = Run().Root() / "seed-mbox";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    // The mbox's separator line carries the received date: now, as a delivery or a save gives it.
    char received[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(received, sizeof received, "%a %b %e %H:%M:%S %Y", &utc);
    const std::string source = folder == "INBOX" ? "inbox" : folder;
    {
      std::ofstream mbox(dir / source, std::ios::binary);
      for (const auto& m : messages) {
        // Lines end as the server stores them: CR LF becomes LF.
        std::string text;
        for (size_t i = 0; i < m.size(); ++i)
          if (m[i] != '\r' || i + 1 == m.size() || m[i + 1] != '\n') text += m[i];
        if (text.starts_with("From ") || text.find("\nFrom ") != std::string::npos) return false;
        if (!text.ends_with("\n")) text += "\n";
        mbox << "From seed@" << kMailDomain << " " << received << "\n" << text << "\n";
      }
      if (!mbox) return false;
    }
    std::ofstream(dir / "inbox", std::ios::app).close();  // the source's INBOX, empty unless seeded
    const std::string user = Address(name);
    if (folder != "INBOX") Doveadm("mailbox create -u '" + user + "' '" + folder + "' 2>/dev/null");
    return Doveadm("import -u '" + user + "' 'mbox:" + dir.string() + ":INBOX=" + (dir / "inbox").string() +
                   ":INDEX=MEMORY' '' mailbox '" + folder + "' all")
               .first == 0;
  }

  // Another client deletes the user's folder on the server.
  bool DeleteMailbox(const std::string& name, const std::string& folder) {
    return Doveadm("mailbox delete -u '" + Address(name) + "' '" + folder + "'").first == 0;
  }

  // The user's messages in `folder` on the server whose Message-ID header holds `message_id`:
  // how many, and their whole text.
  int CountOnServer(const std::string& name, const std::string& folder, const std::string& message_id) {
    auto [status, text] = Doveadm("search -u '" + Address(name) + "' mailbox '" + folder + "' header Message-ID '" +
                                  message_id + "' 2>/dev/null");
    if (status != 0) return -1;
    int n = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // How many of those are live (not flagged \Deleted).
  int LiveOnServer(const std::string& name, const std::string& folder, const std::string& message_id) {
    auto [status, text] = Doveadm("search -u '" + Address(name) + "' mailbox '" + folder + "' undeleted header "
                                  "Message-ID '" + message_id + "' 2>/dev/null");
    if (status != 0) return -1;
    int n = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Expunges the user's messages in `folder` whose Message-ID header holds `message_id`, as
  // another client does.
  bool ExpungeOnServer(const std::string& name, const std::string& folder, const std::string& message_id) {
    return Doveadm("expunge -u '" + Address(name) + "' mailbox '" + folder + "' header Message-ID '" + message_id +
                   "' 2>/dev/null")
               .first == 0;
  }
  std::string TextOnServer(const std::string& name, const std::string& folder, const std::string& message_id) {
    return Doveadm("fetch -u '" + Address(name) + "' text mailbox '" + folder + "' header Message-ID '" + message_id +
                   "' 2>/dev/null")
        .second;
  }

  // The user's mailboxes as the server lists them.
  std::set<std::string> Mailboxes(const std::string& name) {
    std::set<std::string> out;
    auto [status, text] = Doveadm("mailbox list -u '" + Address(name) + "'");
    if (status != 0) return out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) out.insert(line);
      at = end + 1;
    }
    return out;
  }

  // How many lines of the program's log hold `text`.
  size_t LogCount(const std::string& text) {
    const std::string log = Run().Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // A full folder sync of the accounts, to its end: false when it did not start or end in time.
  bool SyncFolders() {
    const size_t before = LogCount("sync completed.");
    if (Call("GET", "/api/folders/sync").status != 204) return false;
    return WaitUntil([&] { return LogCount("sync completed.") > before; });
  }

  // The users with an open IMAP session ("doveadm who"), by login name.
  std::vector<std::string> ConnectedUsers() {
    std::vector<std::string> out;
    auto [status, text] = Doveadm("who -1 2>/dev/null");
    if (status != 0) return out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      std::string user = line.substr(0, line.find_first_of(" \t"));
      if (!user.empty() && user != "username") out.push_back(user);
    }
    return out;
  }

  // The help texts of the test domains' provider: one for the web per direction and one for
  // phones, which the web application never shows.
  static constexpr const char* kIncomingHelp = "Turn IMAP on in the Test Mail settings.";
  static constexpr const char* kOutgoingHelp = "Use your Test Mail password to send.";
  static nlohmann::ordered_json Instructions(const std::string& stamp) {
    auto one = [&](int id, const char* device, const char* type, const char* text) {
      return nlohmann::ordered_json{{"id", id},          {"email_provider_provider_id", 77}, {"device_type", device},
                                    {"server_type", type}, {"content", text}, {"created_at", stamp},
                                    {"updated_at", stamp}};
    };
    return nlohmann::ordered_json::array({one(7710, "web", "incoming", kIncomingHelp),
                                          one(7711, "any", "outgoing", kOutgoingHelp),
                                          one(7712, "ios", "incoming", "Open the phone's settings.")});
  }

  // Accounts set up from now on reach Dovecot's implicit TLS port through `port` (a relay in
  // front of it).
  void RouteImapThrough(uint16_t port) {
    imap_port_ = port;
    ServeMailDomain();
  }

  // Makes the fake service name Dovecot (implicit TLS) and the SMTP server (STARTTLS) as the
  // servers of `domain` (mail.test is served from the start; OAuth providers look their fixed
  // domain up, such as hotmail.com). A non-zero `smtp_port` names another port for the SMTP
  // server (a gate in front of it).
  std::string ServeMailDomain(const std::string& domain = kMailDomain, int smtp_port = 0) {
    const std::string stamp = "2024-01-01T00:00:00Z";
    nlohmann::ordered_json p;
    p["provider"] = {{"id", 77}, {"name", "Test Mail"}, {"popular", false}, {"created_at", stamp},
                     {"updated_at", stamp}, {"instructions", Instructions(stamp)}};
    p["domains"] = nlohmann::ordered_json::array({{{"id", 770}, {"email_provider_provider_id", 77}, {"name", domain},
                                                   {"created_at", stamp}, {"updated_at", stamp}}});
    auto server = [&](int id, const char* type, int port, const char* socket) {
      return nlohmann::ordered_json{{"id", id}, {"email_provider_provider_id", 77}, {"server_type", type},
                                    {"host", "localhost"}, {"port", port}, {"socket_type", socket},
                                    {"authentications", "password-cleartext"}, {"usernames", "%EMAILADDRESS%"},
                                    {"created_at", stamp}, {"updated_at", stamp}};
    };
    p["servers"] = nlohmann::ordered_json::array(
        {server(7700, "imap", imap_port_ ? imap_port_ : dovecot_->tls_port(), "ssl"),
         server(7701, "smtp", smtp_port ? smtp_port : smtp_->port(), "starttls")});
    Service().SetEmailConfiguration(domain, 201, p.dump());
    return "";
  }

  struct AddedAccount {
    HttpAnswer answer;
    int64_t id = 0;     // the local account row, 0 when none was stored
    std::string error;  // empty when the account was added and its mail arrived in time
  };
  // Sets the user's mail account up through POST /api/email_addresses with its password (or
  // `password` when not empty) and waits until its folders and `messages` messages are stored.
  AddedAccount AddMailAccount(const std::string& name, const std::string& password = "", int64_t messages = 1,
                              std::chrono::seconds limit = kez::testing::kLoadedWait) {
    AddedAccount out;
    const std::string address = Address(name);
    out.answer = Call("POST", "/api/email_addresses",
                      Form({{"email", address}, {"password", password.empty() ? Password(name) : password}}));
    out.id = Count("SELECT COALESCE(MAX(id), 0) FROM email_account WHERE email_account_email = '" + address + "'");
    if (out.answer.status != 201) {
      out.error = "set-up answered " + std::to_string(out.answer.status) + " " + out.answer.body;
      return out;
    }
    const std::string id = std::to_string(out.id);
    const bool arrived = WaitUntil(
        [&] {
          return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + id) > 0 &&
                 Count("SELECT COUNT(*) FROM email WHERE email_account_id = " + id) >= messages;
        },
        limit);
    if (!arrived) out.error = "the account's folders and mail were not stored in time";
    return out;
  }

 private:
  std::pair<int, std::string> Doveadm(const std::string& args) {
    const std::string cmd = "doveadm -c '" + dovecot_->dir() + "/dovecot.conf' " + args;
    std::string text;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
  }

  std::string StartSmtp(const std::vector<std::string>& logins) {
    std::vector<std::string> args = {"--mode", "starttls", "--cert", dovecot_->dir() + "/tls/server.crt",
                                     "--key", dovecot_->dir() + "/tls/server.key"};
    args.insert(args.end(), logins.begin(), logins.end());
    smtp_ = std::make_unique<testsupport::SmtpServer>(args);
    return smtp_->ok() ? "" : "the SMTP test server did not start";
  }

  std::string StartProgram() {
    if (dovecot_) TrustAlso(dovecot_->ca_file());
    return ApiProgram::Start();
  }

  std::vector<std::string> names_;
  std::string folder_prefix_, folder_separator_;
  uint16_t imap_port_ = 0;
  std::unique_ptr<testsupport::DovecotServer> dovecot_;
  std::unique_ptr<testsupport::SmtpServer> smtp_;
};

}  // namespace kez::testing
