// The send prologue and the plain and signed road.
#include "outgoing/send.h"

#include "outgoing/delivery.h"

#include <cctype>
#include <mutex>
#include <regex>

#include "accounts/autoconfig.h"
#include "db/database.h"
#include "accounts/oauth.h"
#include "mime/mail_helpers.h"
#include "mime/html_text.h"
#include "outgoing/services.h"
#include "outgoing/signature_attachment.h"
#include "store/email_attachment.h"
#include "store/oauth_access_token.h"
#include "util/address_list.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

namespace kez::outgoing {

namespace {

std::mutex options_mu;
smtp::Options smtp_options;

int64_t ParseId(const std::string& entry) {
  try {
    size_t used = 0;
    long long v = std::stoll(entry, &used);
    return used == entry.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

// The address rule of one recipient: a local part and a domain with a dot-free-or-dotted
// host, no blanks, no angle brackets.
bool ValidAddress(const std::string& address) {
  static const std::regex re(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*$)");
  return !address.empty() && std::regex_match(address, re);
}

// Replaces the links "<path><id>" in the body: only whole links, so that the link of upload 1
// does not match inside that of upload 12, nor an upload's link inside a signature image's
// ("signature_attachment/download/...").
std::string ReplaceLink(const std::string& body, const std::string& path, int64_t id, const std::string& replacement) {
  const std::string link = path + std::to_string(id);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = body.find(link, from)) != std::string::npos;) {
    const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(body[at - 1])) || body[at - 1] == '_');
    const size_t end = at + link.size();
    const bool ends = end == body.size() || !std::isdigit(static_cast<unsigned char>(body[end]));
    out.append(body, from, at - from);
    out += starts && ends ? replacement : link;
    from = end;
  }
  out.append(body, from, std::string::npos);
  return out;
}

// The drafts that the unfiled record `identifier` (of the user) was itself to replace and whose
// removal it still owes: their removal failed while their server was away, and the record would
// have tried again once filed. Those still stored, and those whose row went meanwhile that its
// note still finds again (a pass of their renumbered Drafts folder dropped them); with that note.
struct Pending {
  std::vector<std::string> identifiers;
  std::string note;
};
Pending PendingReplacements(int64_t kez_user_id, const std::string& identifier, int64_t replacing_id) {
  Pending out;
  if (identifier.empty()) return out;
  auto earlier = store::GetKezEmailByIdentifier(identifier);
  if (!earlier || earlier->KezUserId != kez_user_id || earlier->Id == replacing_id) return out;
  auto meta = store::GetKezEmailMetaByEmailId(earlier->Id);
  if (!meta || meta->Status != kStatusUpload) return out;
  out.note = meta->DraftMessageIds;
  for (const auto& named : ReplacedIdentifiers(meta->DraftEmailIdentifier)) {
    auto pending = store::GetKezEmailByIdentifier(named);
    if (!pending) {
      if (pending.error().kind == ErrorKind::NotFound && NoteKeeps(out.note, named)) out.identifiers.push_back(named);
      continue;
    }
    if (pending->KezUserId != kez_user_id || pending->Id == replacing_id || pending->Id == earlier->Id) continue;
    out.identifiers.push_back(pending->Identifier);
  }
  return out;
}

}  // namespace

void SetSmtpOptions(smtp::Options options) {
  std::lock_guard lk(options_mu);
  smtp_options = std::move(options);
}

smtp::Options GetSmtpOptions() {
  std::lock_guard lk(options_mu);
  return smtp_options;
}

std::unique_ptr<smtp::SaslClient> OutgoingSasl(const store::EmailSettings& settings) {
  if (settings.UseOauth != 1) return nullptr;
  auto tokens = store::GetEmailSettingsOAuthTokens(settings);
  return smtp::NewXoauth2Client(settings.OutgoingUsername, tokens ? tokens->AccessToken : settings.AccessToken);
}

bool IsLoginRefusal(const Error& e) {
  if (e.kind != ErrorKind::Auth) return false;
  for (const char* code : {"534", "535"}) {
    if (e.message.rfind(code, 0) == 0 || e.message.find(std::string(" ") + code) != std::string::npos) return true;
  }
  return false;
}

std::string OutgoingAddress(const store::EmailSettings& settings) {
  return settings.OutgoingServerHost + ":" + std::to_string(settings.OutgoingServerPort);
}

std::variant<SendPrologue, SendResult> RunSendPrologue(const store::EmailAccount& account,
                                                       const SendEmailRequest& request,
                                                       const PrologueOptions& options) {
  log::Info("SendEmail.Execute");
  SendPrologue p;
  p.account = account;
  const int64_t current = store::GetCurrentKezUserId();

  // 1. Settings; an account of another user counts as one without settings.
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1 || current == 0 || account.EmailAccountKezUserId != current)
    return SendResult::Failure("netpgp", "Invalid Email Settings");
  p.settings = *settings;

  // 2. Current user.
  auto user = store::GetKezUserByKezId(current);
  if (!user) return SendResult::Failure("db", "Current user not found.");
  p.user = *user;

  // 3. Outgoing credentials.
  if (p.settings.UseOauth != 1) {
    auto password = crypto::DecryptEmailPassword(account.EmailAccountKezUserId, p.settings.OutgoingPassword);
    if (!password) {
      log::Error("Netpgp decrypt password failed:", password.error().message);
      return SendResult::Failure("netpgp", password.error());
    }
    p.password = *password;
  }

  // 4. Login check.
  {
    auto sasl = OutgoingSasl(p.settings);
    Status login = smtp::ValidateSMTPConnection(OutgoingAddress(p.settings), p.settings.OutgoingSecurityType,
                                                sasl.get(), p.settings.OutgoingUsername, p.password, GetSmtpOptions());
    if (!login) {
      const bool refused = IsLoginRefusal(login.error());
      // Only a refused login marks the account unauthenticated; a time-out or a dropped
      // connection says nothing about the credentials. One column is written, so a concurrent
      // change of the settings row (a token refresh) is not undone.
      if (refused) {
        p.settings.IsAuthenticated = 0;
        (void)db::Exec("UPDATE email_settings SET is_authenticated = 0 WHERE id = ?", {db::V(p.settings.Id)});
      }
      if (p.settings.UseOauth != 1) {
        log::Error("outgoing server authentication failed:", login.error().message);
        return SendResult::Failure("smtp", login.error());
      }
      log::Error("Oauth failed: for " + p.settings.OutgoingUsername, login.error().message);
      if (!refused) return SendResult::Failure("smtp", login.error());
      const std::string provider = store::GetOauthProvider(p.settings);
      auto tokens = store::GetEmailSettingsOAuthTokens(p.settings);
      auto fresh = accounts::GetClientAccessTokenByRefreshToken(provider, tokens ? tokens->RefreshToken : "");
      if (!fresh) {
        log::Error("errRefreshToken", fresh.error().message);
        PublishEvent("EMAIL_AUTHENTICATION_FAILED", {{"success", false},
                                                      {"email_account_id", account.Id},
                                                      {"email_address", account.EmailAccountEmail},
                                                      {"use_oauth", true}});
        return SendResult::Failure("smtp", fresh.error());
      }
      (void)accounts::AutoConfigureOauthEmailSettings(
          provider, {fresh->AccessToken, fresh->RefreshToken, fresh->Expiry}, p.settings.OutgoingUsername, account);
      if (auto again = store::GetEmailSettingsByEmailAccountId(account.Id)) p.settings = *again;
    }
  }

  // 5. Recipients, split by the lists' structure: a comma inside a quoted name ("Bär, Jürgen"
  // <b@mail.test>) ends no entry. Empty entries are dropped, so no empty address ever becomes a
  // recipient.
  const auto to = SplitAddressList(request.To);
  p.cc = SplitAddressList(request.Cc);
  p.bcc = SplitAddressList(request.Bcc);
  p.recipients = mime::Message{.To = to, .Cc = p.cc, .Bcc = p.bcc}.Tolist();

  // 6. Address check.
  if (!request.IsDraft) {
    if (p.recipients.empty()) return SendResult::Failure("netpgp", "Invalid Recipient Address");
    for (const auto& r : p.recipients) {
      if (!ValidAddress(r)) return SendResult::Failure("netpgp", "Invalid Recipient Address");
    }
  }

  // 7. Keys.
  if (request.IsSigned == 1) {
    auto key = crypto::GetPgpKeyById(p.user.ActivePrivateKeyId);
    if (!key || p.user.ActivePrivateKeyId == 0) return SendResult::Failure("netpgp", "No active private key exist");
    p.private_key = *key;
  }
  if (request.IsEncrypted == 1) {
    auto key = crypto::GetPgpKeyById(p.user.ActivePublicKeyId);
    if (!key || p.user.ActivePublicKeyId == 0) return SendResult::Failure("netpgp", "No active public key exist");
    p.public_key = *key;
  }

  // 8, 9. Text alternative and message.
  mime::Message& m = p.message;
  m = mime::NewMixedMessage();
  m.Subject = request.Subject;
  m.Body = request.Content;
  m.TextBody = QuotedPrintableEncode(mime::HtmlToText(request.Content));
  m.BodyContentType = "text/html";
  std::string name = account.EmailAccountPersonalString;
  if (name.empty()) name = p.settings.OutgoingUsername.substr(0, p.settings.OutgoingUsername.find('@'));
  m.From = {name, p.settings.EmailAddress};
  m.To = to;
  m.Cc = p.cc;
  m.Bcc = p.bcc;
  m.MessageId = mime::CleanMessageId(mime::GenerateMessageId(p.settings.EmailAddress));
  m.ReplyToMessageId = request.ReplyToMessageId;

  // 10. Attachments: only this user's rows count. An id that names none refuses the request
  // before anything is stored or deleted: the message never goes without a file the user gave.
  // A row of a stored message (a draft, a message forwarded) lends its file only: the message
  // that holds it is replaced by nothing but the draft the request names.
  for (const auto& raw : Split(request.Attachments, ",")) {
    const std::string entry = Trim(raw);
    if (entry.empty()) continue;
    const int64_t id = ParseId(entry);
    std::optional<store::EmailAttachment> row;
    if (id > 0) {
      if (auto read = store::GetEmailAttachmentById(id)) row = std::move(*read);
    }
    if (!row || row->KezUserId != p.user.KezId) {
      log::Error("Sendmail attachment error", entry, "names no attachment of the user");
      return SendResult::Failure("attachment", "Attachment " + entry + " was not found: upload the file again.");
    }
    if (auto st = m.Attach(row->AttachmentPath, row->FileName, row->XAttachmentId, row->Inline == 1); !st) {
      log::Error("Sendmail attachment error", st.error().message);
      return SendResult::Failure("mail", "Attachment " + row->FileName + " not found!. Please try again.");
    }
    m.Body = ReplaceLink(m.Body, "attachment/download/", row->Id, "cid:" + row->XAttachmentId);
    // The rows are handed over only once the record is stored and queued
    // (FinishStoredSend), so a later failure loses none of them.
  }

  // 11. Signature images.
  if (options.attach_signature_images && !request.SignatureAttachments.empty()) {
    for (const auto& entry : Split(request.SignatureAttachments, ",")) {
      const int64_t id = ParseId(entry);
      auto row = GetSignatureAttachmentById(id);
      if (!row || row->KezUserId != p.user.KezId) continue;
      const std::string cid = mime::CreateAttachmentId(false);
      if (auto st = m.Attach(row->AttachmentPath, row->FileName, cid, true); !st) {
        log::Error("Sendmail signature attachment error", st.error().message);
        return SendResult::Failure("mail", "Signature Attachment " + row->FileName + " not found!. Please try again.");
      }
      m.Body = ReplaceLink(m.Body, "signature_attachment/download/", row->Id, "cid:" + cid);
    }
  }
  return p;
}

SendResult FinishStoredSend(const SendPrologue& p, const SendEmailRequest& request, const store::KezEmail& stored,
                            bool service_upload_first) {
  const auto& services = GetServices();
  // A record whose job cannot be queued would be sent at some later start while the user was
  // told it failed; it is removed, with its content record and files, so that the answer holds.
  // It has no UID, so the removal is local. Should that fail too (the mailbox operations
  // stopped), at least the outbox record and its request file go.
  auto discard = [&] {
    if (Status removed = services.RemoveEmail(p.account, stored, 0); !removed) {
      log::Error("removing the unqueued outbox record failed", removed.error().message);
      if (auto meta = store::GetKezEmailMetaByEmailId(stored.Id)) (void)store::DeleteKezEmailMeta(meta->Id);
      (void)store::DeleteKezEmail(stored);
    }
  };
  // Read before the replaced record's outbox state goes with the take-over.
  const Pending pending = PendingReplacements(p.user.KezId, request.DraftEmailIdentifier, stored.Id);
  // The record this send replaces leaves the delivery first, or the message could go twice.
  auto replaced = TakeOverReplacedRecord(p.user.KezId, request.DraftEmailIdentifier, stored.Id);
  if (!replaced) {
    log::Error("the replaced outbox record cannot be taken over", replaced.error().message);
    discard();
    return SendResult::Failure("mail", replaced.error());
  }
  std::string owed = request.DraftEmailIdentifier;
  for (const auto& id : pending.identifiers) owed += (owed.empty() ? "" : ",") + id;
  // What finds each draft again should its Drafts folder be renumbered before the removal is
  // done (while the server was away), and the numbering its UID was read under.
  const std::string owed_message_ids = OwedMessageIds(owed, p.user.KezId, pending.note);
  if (!pending.identifiers.empty() || !owed_message_ids.empty()) {
    // The replaced record's own removals still to do pass to this record, beside its own, and
    // its filing tries them all again; left with the replaced one they would never be done.
    if (auto st = db::Exec("UPDATE email_meta SET draft_email_identifier = ?, draft_message_ids = ? WHERE email_id = ?",
                           {db::V(owed), db::V(owed_message_ids), db::V(stored.Id)});
        !st) {
      log::Error("the drafts still to be replaced stay unnamed", owed, st.error().message);
    }
  }
  Status queued = service_upload_first ? services.ScheduleSendKezEncryptedEmailTask(stored.Id)
                                       : services.ScheduleUploadedEmailsTask(stored.Id);
  if (!queued) {
    log::Error("queueing the first outgoing job failed", queued.error().message);
    discard();
    return SendResult::Failure("db", queued.error());
  }
  // The named attachment ids move to the record before the draft they may lie in goes with
  // its rows.
  int64_t replaced_id = 0;
  if (!request.DraftEmailIdentifier.empty()) {
    auto draft = store::GetKezEmailByIdentifier(request.DraftEmailIdentifier);
    if (draft && draft->KezUserId == p.user.KezId && draft->Id != stored.Id) replaced_id = draft->Id;
  }
  HandOverAttachmentIds(request.Attachments, p.user.KezId, stored.Id, replaced_id);
  RemoveReplacedDraft(p.account, p.user.KezId, owed, stored.Id, owed_message_ids);
  return SendResult::Success();
}

SendResult SendEmail(const store::EmailAccount& account, const SendEmailRequest& request) {
  auto outcome = RunSendPrologue(account, request);
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  SendPrologue& p = std::get<SendPrologue>(outcome);

  // 12. Detached signature over the text alternative, carried as "signature.asc".
  if (request.IsSigned == 1) {
    log::Info("Signing without encryption... content length", p.message.TextBody.size());
    auto sig = mime::SignMessage(p.message.TextBody, p.private_key->Content, request.Passphrase);
    if (!sig) {
      log::Error("SignWithoutEncryption error", sig.error().message);
      return SendResult::Failure("netpgp", sig.error());
    }
    p.message.AddDetachedSignature(*sig);
  }

  // 13. Store.
  auto stored = SaveEmailAsLocalDraft(account, request, kTypeRegular, p.message);
  if (!stored) {
    log::Error("SaveEmailAsLocalDraft error", stored.error().message);
    return SendResult::Failure("mail", stored.error());
  }
  // 14-17.
  return FinishStoredSend(p, request, *stored, false);
}

}  // namespace kez::outgoing
