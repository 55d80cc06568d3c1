// The shared suite of the send programs: the running program with Dovecot, the SMTP test server
// (reached through a gate a case can shut) and the fake service, one mail account and a key pair.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/envelope.h"
#include "../mail_program.h"
#include "support/tcp_gate.h"
#include "util/encoding.h"
#include "util/files.h"


namespace kez::testing {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKeyPassphrase = "send key pass";
constexpr const char* kBob = "bob@example.net";  // a contact of the fake service (id 41)


class SendTest : public kez::testing::ProgramSuite<SendTest, kez::testing::MailProgram> {
 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    auto& p = *program_;
    // The account reaches its SMTP server through a gate, which a case can shut.
    gate_ = std::make_unique<testsupport::TcpGate>(p.Smtp().port());
    if (!gate_->ok()) {
      start_error_ = "no gate in front of the SMTP server";
      return;
    }
    p.ServeMailDomain(MailProgram::kMailDomain, gate_->port());
    p.Seed("a", "INBOX", MailProgram::Message("carl@else.test", MailProgram::Address("a"), "Question", "Hi there"));
    auto added = p.AddMailAccount("a");
    if (!added.error.empty()) {
      start_error_ = added.error;
      return;
    }
    account_ = added.id;
    // Forms without "email_account_id" act on the primary account.
    p.Exec("UPDATE email_account SET email_account_is_primary = 1 WHERE id = " + std::to_string(account_));
    // Typed passphrases are not kept unless a case asks for it.
    p.Exec("UPDATE account_settings SET remember_passphrase_duration = 'never'");
    auto made = p.Call("POST", "/api/keys/generate", Form({{"passphrase", kKeyPassphrase}}));
    if (made.status != 201) start_error_ = "no key pair: " + made.body;
  }
  static void TearDownTestSuite() {
    ProgramSuite::TearDownTestSuite();
    gate_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  void TearDown() override {
    if (gate_) gate_->Open();
  }

  HttpAnswer Send(Fields fields) {
    return P().Call("POST", "/api/emails/send", Form(fields));
  }
  int64_t Count(const std::string& sql) { return P().Count(sql); }
  std::string Account() { return std::to_string(account_); }
  int64_t FolderCount(const std::string& type, const std::string& subject) {
    return Count("SELECT COUNT(*) FROM email e JOIN folder f ON f.id = e.folder_id WHERE f.folder_type = '" + type +
                 "' AND e.subject = '" + subject + "' AND e.email_account_id = " + Account());
  }
  // The push events seen so far, by type, in arrival order, from the frame with index `from`.
  std::vector<nlohmann::json> Events(size_t from = 0) {
    std::vector<nlohmann::json> out;
    auto frames = P().Push().Frames();
    for (size_t i = from; i < frames.size(); ++i) {
      auto j = nlohmann::json::parse(frames[i], nullptr, false);
      if (j.is_string()) j = nlohmann::json::parse(j.get<std::string>(), nullptr, false);
      if (j.is_object() && j.contains("type")) out.push_back(j);
    }
    return out;
  }
  size_t Mark() { return P().Push().Frames().size(); }
  // The types of `events` that name the message `identifier` in their data, in order.
  static std::vector<std::string> TypesFor(const std::vector<nlohmann::json>& events, const std::string& identifier) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const auto& d = e.contains("data") ? e["data"] : nlohmann::json();
      if (d.is_object() && d.value("identifier", "") == identifier) out.push_back(e["type"]);
    }
    return out;
  }
  // The outbox record made by the last send with that subject: its identifier.
  std::string IdentifierOf(const std::string& subject) {
    return P().Text("SELECT COALESCE(MAX(identifier), '') FROM email WHERE subject = '" + subject + "'");
  }
  // The message the SMTP test server took with that subject, or "".
  std::string Delivered(const std::string& subject) {
    for (const auto& m : P().Smtp().Messages()) {
      if (m.eml.find("Subject: =?UTF-8?B?" + Base64Encode(subject) + "?=") != std::string::npos) return m.eml;
    }
    return "";
  }
  bool WaitDelivered(const std::string& subject) {
    return P().WaitUntil([&] { return !Delivered(subject).empty(); });
  }
  int DeliveredCount(const std::string& subject) {
    int n = 0;
    for (const auto& m : P().Smtp().Messages())
      n += m.eml.find("Subject: =?UTF-8?B?" + Base64Encode(subject) + "?=") != std::string::npos;
    return n;
  }

  // An upload of the compose window with that name and content: its row id, "" when refused.
  std::string Upload(const std::string& name, const std::string& content) {
    const auto file = P().Run().Root() / name;
    std::ofstream(file, std::ios::binary) << content;
    HttpAnswer a = Curl("-H " + ShellQuote(std::string("Authorization: Bearer ") + kClientToken) + " -F " +
                            ShellQuote("file=@" + file.string() + ";filename=\"" + name + "\"") + " " +
                            LocalUrl("/api/email_attachment"),
                        P().Run().Root());
    if (a.status != 200) return "";
    return std::to_string(a.Json()["attachment"]["id"].get<int64_t>());
  }

  // The outgoing jobs of the message row `email_id` of that topic, in the given state.
  int64_t Jobs(const std::string& topic, int64_t email_id, const std::string& status, const std::string& more = "") {
    return Count("SELECT COUNT(*) FROM task WHERE topic = '" + topic + "' AND json_extract(input, '$.EmailId') = " +
                 std::to_string(email_id) + " AND status = '" + status + "'" + more);
  }
  // Earlier cases may still have deliveries or copies under way; a case that shuts the gate
  // waits for them, so that no job of theirs takes its one connection.
  bool OutgoingQuiet() {
    return P().WaitUntil(
        [&] {
          return Count("SELECT COUNT(*) FROM task WHERE topic IN ('UploadedEmailsTask', 'CopyToImapFolderTask') AND "
                       "status IN ('pending', 'running', 'retry')") == 0;
        });
  }

  static int64_t account_;
  static std::unique_ptr<testsupport::TcpGate> gate_;
};
int64_t SendTest::account_ = 0;
std::unique_ptr<testsupport::TcpGate> SendTest::gate_;

}  // namespace
}  // namespace kez::testing
