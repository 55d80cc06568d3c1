// Storing fetched message bodies: the completion of header-only copies and new full messages.
#include "sync/body_store.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "accounts/folder_names.h"
#include "db/all_or_nothing.h"
#include "mime/mail_helpers.h"
#include "service/api.h"
#include "service/current_login.h"
#include "store/email_attachment.h"
#include "store/email_group.h"
#include "store/folder_sync_state.h"
#include "store/kez_email_data.h"
#include "store/oauth_access_token.h"
#include "store/recipient_email.h"
#include "sync/email_data.h"
#include "sync/message_files_write.h"
#include "sync/message_parts.h"
#include "sync/service_import.h"
#include "sync/sync_services.h"
#include "sync/threading.h"
#include "sync/verification.h"
#include "util/api_log.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string AccountDir(const store::EmailAccount& account) { return store::GetEmailDir(account); }

struct Signature {
  int is_signed = 0, verified = 0, retried = 0;
};

Signature CheckSignature(const store::KezUser& user, const StoredEmailParts& parts, const std::string& sender) {
  Signature s;
  if (parts.SignatureFilePath.empty()) return s;
  auto outcome = VerifyMessageSignature(user, parts.PlainText, parts.HtmlText, !parts.EncryptedFilePath.empty(),
                                        parts.SignatureText, sender, ServiceSenderKeyLookup());
  s.is_signed = 1;
  s.verified = outcome.verified ? 1 : 0;
  s.retried = (!outcome.verified && !outcome.not_checked) ? 1 : 0;
  return s;
}

Status StoreRecipients(const std::string& message_id, const mime::IncomingMessage& parsed, const std::string& prefix) {
  auto st = store::StoreEmailRecipientsFromEmailHeader(message_id, ThreadingHeaders(parsed), prefix);
  if (!st) log::Error(prefix, "StoreEmailRecipientsFromEmailHeader failed", st.error().message);
  return st;
}

void MaybeVerify(const std::string& code, const std::string& sender, const store::EmailAccount& account,
                 const store::KezUser& user, const std::string& prefix) {
  if (code.empty()) return;
  if (!MayVerifyAccount(sender, account, user, GetSyncLimits().ServiceSenderAddress)) {
    log::Warning(prefix, "verification code ignored: not from the service to this account's address");
    return;
  }
  VerifyServiceAccount(code, prefix);
}

// The message's files, written only when the mark of their write could be.
StoredEmailParts WriteParts(const mime::IncomingMessage& parsed, const store::EmailAccount& account,
                            const std::string& stem, const MessageFilesWrite& writing, const std::string& prefix) {
  if (writing.Failed()) {
    StoredEmailParts parts;
    parts.WriteError = *writing.Failed();
    return parts;
  }
  return ProcessEmailParts(parsed, AccountDir(account), stem, prefix);
}

// The account's attachment rows of the message, written in one transaction: two stores of one
// message at once (outside a pass's batch) leave one set, not both.
// True when the rows now name every attachment file just written (the account holds a copy to
// own them). A row that could not be written fails the store: the message would open without it.
Result<bool> WriteAttachmentRows(int64_t account_id, const std::string& message_id, int64_t copy_id, int kez_user_id,
                                 std::vector<store::EmailAttachment> rows, store::AttachmentRows mode,
                                 const std::string& prefix, const char* insert_error) {
  const bool any = !rows.empty();
  for (auto& a : rows) a.KezUserId = kez_user_id;
  auto written = store::ReplaceEmailAttachments(account_id, message_id, copy_id, std::move(rows), mode);
  if (!written) {
    log::Error(prefix, "attachment rows not written", written.error().message);
    return Fail(written.error());
  }
  for (const auto& e : written->failed) log::Error(prefix, insert_error, e.message);
  if (!written->failed.empty()) return Fail(written->failed.front());
  return written->owner > 0 || !any;
}

// The rows of a stored body, committed together or not at all: `write` makes them and marks the
// copy downloaded last. A kill or a failure before the commit leaves the copy pending, fetched
// again, and the files just written are settled away; never a copy marked downloaded whose
// record, recipients or attachment rows are missing.
Status InOneTransaction(const std::string& prefix, const std::function<Status()>& write) {
  db::AllOrNothing tx;
  Status st = tx.Begin();
  if (st) st = write();
  if (st) st = tx.Commit();
  if (!st) log::Error(prefix, "the message's rows were not stored, it stays pending:", st.error().message);
  return st;
}

// A record made again for a copy whose record went: from the message's headers, as a header
// store makes one, then filled by the store of the body. Two stores at once add one record
// between them (the store keeps one per Message-ID); the other is read back.
Result<store::KezEmailData> MakeMissingRecord(const store::KezUser& user, const store::KezEmail& copy,
                                              const mime::IncomingMessage& parsed) {
  store::KezEmailData d = NewKezEmailDataWithEmailHeader(user, copy.EmailAccountId, parsed, copy.MessageId);
  d.KezMessageId = copy.KezMessageId;
  d.Subject = copy.Subject;
  if (auto added = store::AddKezEmailData(d); added) return d;
  return store::GetKezEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
}

// The copy marked downloaded, with the flags the server gave, where it was read. A copy that a
// move took elsewhere while its body was fetched is left as the move put it: the content stored
// with this mark serves it there once its new folder's pass gives it its UID.
Status MarkDownloaded(store::KezEmail& copy, const imap::FetchMessage& fetched) {
  MessageFlags f = FlagsOf(fetched);
  copy.IsDownloaded = 1;
  copy.IsRead = f.read;
  copy.IsFlagged = f.flagged;
  copy.IsDeleted = f.deleted;
  if (!KEZ_TRY(store::MarkKezEmailDownloadedInPlace(copy)))
    log::Info("[download] copy", copy.Id, "moved while its body was fetched; left where the move put it");
  return Ok();
}

// The copy of a message whose record already holds its body: marked downloaded, and holding the
// message's attachment rows if no other copy does.
Status TakeStoredBody(store::KezEmail copy, const imap::FetchMessage& fetched, const store::EmailAccount& account,
                      bool push, const std::string& prefix) {
  KEZ_CHECK(InOneTransaction(prefix, [&]() -> Status {
    KEZ_TRY(store::TakeUpAttachmentRows(copy.Id));
    return MarkDownloaded(copy, fetched);
  }));
  if (!copy.KezMessageId.empty() && copy.SynchedWithApi == 0) {
    if (auto synced = SyncWithAPI(copy); !synced)
      log::Error(prefix, "SyncWithAPI failed for " + copy.KezMessageId, synced.error().message);
  }
  if (!push) return Ok();
  if (account.ConversationViewEnabled) {
    RunInBackground([c = copy.ConversationID, fid = copy.FolderId] { PushSingleConversation(c, fid); });
  } else {
    RunInBackground([id = copy.Id] { PushSingleEmail(id); });
  }
  return Ok();
}

}  // namespace

bool HoldsNoMessage(std::string_view text) { return text.empty(); }

mime::RowMessage RowMessageOf(const store::KezEmail& copy, const store::KezEmailData* record) {
  mime::RowMessage row;
  row.key = copy.MessageId;
  row.made_up = copy.MessageId.empty() || IsMadeUpMessageId(mime::MessageIdOfContentKey(copy.MessageId));
  // A service-held message is the one of its serial, whichever installation filed it under a
  // Message-ID of its own.
  row.serial = Trim(copy.KezMessageId);
  if (record) {
    row.facts = record->ServerFacts;
    row.stored = std::make_pair(record->Subject, record->TimeSent);
  }
  return row;
}

mime::MessageAtUid MessageAtUidOf(const imap::FetchMessage& fetched, std::string_view text) {
  mime::MessageAtUid seen;
  seen.header = text;
  // What tells the message where the server's facts differ from the record's (a size restated).
  if (!text.empty()) seen.subject_and_date = mime::SubjectAndDateOf(text);
  if (fetched.envelope) {
    seen.envelope_message_id = fetched.envelope->message_id;
    if (fetched.size)
      seen.facts = mime::ServerFactsOf(*fetched.size, fetched.envelope->date, fetched.envelope->subject, text);
  }
  return seen;
}

bool IsCopysMessage(const store::KezEmail& copy, const store::KezEmailData* record, const mime::MessageAtUid& seen) {
  return mime::IsRowsMessage(RowMessageOf(copy, record), seen);
}

bool BroughtNoMessage(const imap::FetchMessage& fetched, std::string_view raw, bool read_elsewhere) {
  const std::string* section = fetched.Section("");
  if (!section) return !read_elsewhere;
  return HoldsNoMessage(section->empty() ? raw : std::string_view(*section));
}

std::string TrimDoubleQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

std::pair<std::string, std::string> SenderOf(const mime::IncomingMessage& parsed) {
  auto [name, address] = mime::MessageSender(parsed);
  if (name.empty()) name = address.substr(0, address.find('@'));
  return {TrimDoubleQuotes(name), address};
}

MessageFlags FlagsOf(const imap::FetchMessage& fetched) {
  static const std::vector<std::string> none;
  const auto& flags = fetched.flags ? *fetched.flags : none;
  return {accounts::GetEmailReadStatus(flags), accounts::GetEmailFlaggedStatus(flags),
          accounts::GetEmailDeletedStatus(flags)};
}

store::HeaderValues ThreadingHeaders(const mime::IncomingMessage& parsed) {
  store::HeaderValues h;
  for (const char* name : {"Message-ID", "In-Reply-To", "References"}) h[name] = parsed.GetHeader(name);
  // Address lists go on as read here (structure first, names decoded), written so that a name
  // can hold nothing the store's list reader would take for an address.
  for (const char* name : {"From", "To", "Cc", "Bcc", "Reply-To"})
    h[name] = mime::AddressListText(mime::ReadAddressList(parsed.GetRawHeader(name)));
  return h;
}

std::string TrustedServiceSerial(const std::string& header_value, int64_t account_id) {
  const std::string serial = Trim(header_value);
  if (serial.empty() || serial.size() > 128) return "";
  // The service's serial numbers are plain tokens; anything else was not written by it.
  bool plain = std::all_of(serial.begin(), serial.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
  if (!plain) return "";
  // Only a message the service-held import recorded locally carries a serial we act on.
  auto known = store::GetKezEmailDataByKezMessageId(account_id, serial);
  return known ? serial : "";
}

bool MayVerifyAccount(const std::string& sender_address, const store::EmailAccount& account,
                      const store::KezUser& user, const std::string& service_sender) {
  if (service_sender.empty() || sender_address.empty()) return false;
  if (!EqualFoldAscii(Trim(sender_address), Trim(service_sender))) return false;
  // The code verifies the user's own address: only mail delivered to that mailbox counts.
  return EqualFoldAscii(Trim(account.EmailAccountEmail), Trim(user.PrimaryEmailAddress));
}

void VerifyServiceAccount(const std::string& code, const std::string& log_prefix) {
  const int kez_id = store::GetCurrentKezUserId();
  auto user = store::GetKezUserByKezId(kez_id);
  if (!user || user->IsKezUser != 0) return;
  auto [access, refresh] = store::GetKezAPIAccessToken();
  service::YesNo answer = service::VerifyAccount(code, access, refresh);
  service::KeepRenewedTokens(answer.Renewed);
  log::Info(log_prefix, "Verifying user status_code ", answer.Status);
  if (answer.Status == 204) {
    user->IsKezUser = 1;
    (void)store::MarkKezUserVerified(user->Id);
    LogApiResponse("success", "PUT", "account/verify", "verification success", 204);
  } else {
    LogApiResponse("error", "PUT", "account/verify", "verification failed", answer.Status);
  }
}

// A record that already holds the message's body (brought by another copy) is left as it is and
// the copy is only marked downloaded; a copy whose record is missing gets a new one from the
// message.
Status DownloadPendingEmail(const store::KezUser& user, store::KezEmail copy, const imap::FetchMessage& fetched,
                            bool push, const store::EmailAccount& account, std::string_view raw,
                            const std::string& log_prefix, const mime::IncomingMessage* parsed_already) {
  const std::string prefix = log_prefix.empty() ? "From DownloadPendingEmail " : "DownloadPendingEmail.. " + log_prefix;
  log::Info(prefix, "DownloadPendingEmail.Exec..", copy.Id, copy.Identifier);
  auto data = store::GetKezEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data && data.error().kind != ErrorKind::NotFound) return Fail(data.error());
  // A message read from a file comes parsed, with only its header block as `raw`. An empty answer
  // would otherwise be stored as the message, marked downloaded, and never fetched again.
  if (BroughtNoMessage(fetched, raw, parsed_already != nullptr)) {
    log::Error(prefix, kNoBody);
    return Fail(ErrorKind::Protocol, std::string(kNoBody));
  }
  std::optional<mime::IncomingMessage> own;
  const mime::IncomingMessage* parsed = parsed_already;
  const std::string* section = fetched.Section("");
  const std::string_view text = !section || section->empty() ? raw : std::string_view(*section);
  // The copy's UID may name another message than the one its row was stored for (a numbering
  // that changed unseen, a row a pass has not caught up with): that message's words, sender and
  // flags never join the copy's record. Told from the message as the server holds it, before any
  // parse.
  if (!IsCopysMessage(copy, data ? &*data : nullptr, MessageAtUidOf(fetched, text))) {
    log::Error(prefix, "UID", copy.UniqueIdentifier, "holds a message that is not the copy's", copy.MessageId,
               ": nothing is stored");
    return Fail(ErrorKind::NotFound, std::string(kNotTheCopysMessage));
  }
  if (!parsed) {
    auto read = mime::ReadEnvelopeRetry(text);
    if (!read) {
      log::Error(prefix, "mime parser failed to read the message", read.error().message);
      return Fail(read.error());
    }
    own = std::move(*read);
    parsed = &*own;
  }
  if (data && data->IsDownloaded == 1) {
    // Another copy brought the body first: what this answer holds is never written over it (an
    // answer cut short by a move would replace the whole message with a prefix).
    log::Info(prefix, "Already downloaded in separate folder.");
    return TakeStoredBody(copy, fetched, account, push, prefix);
  }
  if (!data) {
    // The copy lost its record (a removal of its last copy once raced with its store, or a kill):
    // it gets one again from the message itself.
    log::Warning(prefix, "no content record for the copy: made again from the message");
    data = MakeMissingRecord(user, copy, *parsed);
    if (!data) return Fail(data.error());
  }
  // The first mailbox of From is the sender, whatever follows it.
  auto [name, address] = mime::MessageSender(*parsed);
  if (name.empty()) name = address;
  const std::string code = parsed->GetHeader("X-KEZ-Verify");
  // Settled when this store ends (after the commit of the writes under way): the files stay only
  // when the record below took them.
  MessageFilesWrite writing(copy.EmailAccountId, AccountDir(account), data->Identifier, copy.MessageId);
  StoredEmailParts parts = WriteParts(*parsed, account, data->Identifier, writing, prefix);
  // Not marked downloaded: the copy stays pending and is fetched again once writing works.
  if (parts.WriteError) return Fail(ErrorKind::Io, std::string(kNotWritten) + parts.WriteError->Text());
  int has_attachments = parts.Attachments.empty() ? 0 : 1;
  if (has_attachments) log::Info(prefix, "email has attachment");
  if (!parts.EncryptedFilePath.empty() && has_attachments) {
    log::Warning(prefix, "encrypted message: attachments are counted when it is decrypted");
    has_attachments = 0;
  }
  Signature sig = CheckSignature(user, parts, address);

  data->FromPersonalString = TrimDoubleQuotes(name);
  data->FromEmailAddress = address;
  data->IsDownloaded = 1;
  data->PlainTextMessageFileName = parts.TextFilePath;
  data->HtmlMessageFileName = parts.HtmlFilePath;
  data->HasAttachments = has_attachments;
  data->EncryptedDataFileName = parts.EncryptedFilePath;
  data->PasswordDataFileName = parts.PasswordFilePath;
  data->SignatureDataFileName = parts.SignatureFilePath;
  data->IsVerified = sig.verified;
  data->VerificationRetried = sig.retried;
  data->IsSigned = sig.is_signed;
  data->KezVerificationCode = code;

  // A service-held message gets no attachment rows: its rows name all its files only without one.
  bool rows_name_all = !copy.KezMessageId.empty() && parts.Attachments.empty();
  KEZ_CHECK(InOneTransaction(prefix, [&]() -> Status {
    KEZ_CHECK(store::UpdateKezEmailDataById(*data));
    KEZ_CHECK(StoreRecipients(copy.MessageId, *parsed, prefix));
    if (copy.KezMessageId.empty())
      rows_name_all = KEZ_TRY(WriteAttachmentRows(copy.EmailAccountId, copy.MessageId, copy.Id, user.KezId,
                                                  parts.Attachments, store::AttachmentRows::Replace, prefix,
                                                  "Email attachmentErr"));
    return MarkDownloaded(copy, fetched);
  }));
  if (rows_name_all) writing.Taken(*parsed, parts);
  if (copy.KezMessageId.empty()) {
    MaybeVerify(code, address, account, user, prefix);
    if (push) {
      if (account.ConversationViewEnabled) {
        RunInBackground([c = copy.ConversationID, fid = copy.FolderId] { PushSingleConversation(c, fid); });
      } else {
        RunInBackground([id = copy.Id] {
          auto row = store::GetKezEmailById(id);
          if (row && store::GetKezEmailDataByMessageId(row->EmailAccountId, row->MessageId)) PushSingleEmail(id);
        });
      }
    }
  } else if (copy.SynchedWithApi == 0) {
    // A service-held message not yet reported: its state is the service's.
    if (auto synced = SyncWithAPI(copy); !synced) {
      log::Error(prefix, "SyncWithAPI failed for " + copy.KezMessageId, synced.error().message);
    }
    if (!push) return Ok();
    RunInBackground([conversation_view = account.ConversationViewEnabled, d = *data, id = copy.Id] {
      auto row = store::GetKezEmailById(id);
      if (!row) return;
      if (conversation_view) PushSingleConversation(row->ConversationID, row->FolderId);
      else PushEmailStatus(*row, d);
    });
  }
  return Ok();
}

Result<NewFullMessage> StoreNewFullMessage(const store::KezUser& user, const store::EmailAccount& account,
                                           const store::EmailFolder& folder, const imap::FetchMessage& fetched,
                                           const mime::IncomingMessage& parsed, std::string_view raw,
                                           const std::string& prefix) {
  // Parsed, an empty answer is a message without a Message-ID: it would get a made-up one and
  // stand in the folder as a message of its own.
  if (BroughtNoMessage(fetched, raw, true)) {
    log::Error(prefix, kNoBody);
    return Fail(ErrorKind::Protocol, std::string(kNoBody));
  }
  NewFullMessage out;
  MessageFlags f = FlagsOf(fetched);
  const std::string subject = mime::ExtractEmailSubject(parsed.GetHeader("Subject"), raw);
  auto [name, address] = SenderOf(parsed);
  std::vector<std::string> to;
  for (const auto& a : mime::ReadAddressList(parsed.GetRawHeader("To")))
    if (!a.Address.empty()) to.push_back(a.Address);
  const std::string code = parsed.GetHeader("X-KEZ-Verify");
  std::string message_id = mime::CleanMessageId(parsed.GetHeader("Message-ID"));
  const std::string serial = TrustedServiceSerial(parsed.GetHeader("KEZ-Message-ID"), account.Id);
  const std::string in_reply_to = mime::CleanMessageId(parsed.GetHeader("In-Reply-To"));
  const int64_t time_sent = mime::extractEmailTimeSent(parsed.GetHeader("Date"), parsed.GetHeader("Received"));
  const std::string identifier = NewUniqueId();
  if (message_id.empty()) {
    message_id = mime::CleanMessageId(mime::GenerateMessageId(kGeneratedIdAddress));
    log::Info(prefix, "new auto generated message id[boyd]", message_id);
  }
  int is_draft = 0;
  if (folder.FolderType == "drafts") is_draft = 1;
  else if (folder.FullName == "[Gmail]/All Mail")
    is_draft = store::CheckDraftEmailExistsByMessageId(account.Id, account.EmailAccountKezUserId, message_id) ? 1 : 0;

  store::HeaderValues headers = ThreadingHeaders(parsed);
  headers["Message-ID"] = message_id;
  auto conversation = getConversationID(account.Id, folder.Id, headers, time_sent, subject);
  if (!conversation) {
    log::Error(prefix, "conversation id retrieve failed", conversation.error().message);
    return out;
  }

  // The copy goes in first, pending: from then on the removal of the message's last other copy
  // sees it and leaves the record and the files under it, and a record that went before is
  // looked up (or made) after it. Written last, the copy could find its record and files taken
  // while its files were written and its signature checked (which may call the service).
  store::KezEmail e;
  e.Identifier = identifier;
  e.UniqueIdentifier = std::to_string(fetched.uid);
  e.ConversationID = *conversation;
  e.FolderId = folder.Id;
  e.EmailAccountId = account.Id;
  e.Subject = subject;
  e.FromPersonalString = name;
  e.FromEmailAddress = address;
  e.TimeSent = time_sent;
  e.IsDownloaded = 0;
  e.KezUserId = account.EmailAccountKezUserId;
  e.IsRead = f.read;
  e.IsDraft = is_draft;
  e.IsFlagged = f.flagged;
  e.IsDeleted = f.deleted;
  e.MessageId = message_id;
  e.InReplyToMessageId = in_reply_to;
  e.KezMessageId = serial;
  auto id = store::AddKezEmail(e);
  if (!id || *id <= 0) return out;
  e.Id = *id;
  if (is_draft == 1 && folder.FolderType == "drafts")
    store::MarkEmailGroupAsDraft(account.Id, account.EmailAccountKezUserId, message_id, 1);

  // The content record decides the stem before any file is written: the account's one record of
  // the Message-ID, made here (not yet downloaded) when there is none. Two stores of one message
  // at once both insert, the store's uniqueness lets one record in, and both write under its
  // stem, so no file is left to a record that never was. A copy left pending here is fetched
  // again like one stored from its headers, and its record made then.
  auto record = store::GetKezEmailDataByMessageId(account.Id, message_id);
  if (!record) {
    store::KezEmailData d;
    d.EmailAccountId = account.Id;
    d.Identifier = NewUniqueId();
    d.Subject = subject;
    d.FromPersonalString = name;
    d.FromEmailAddress = address;
    d.ToEmailAddress = Join(to, ",");
    d.TimeSent = time_sent;
    d.ContentType = parsed.GetHeader("Content-Type");
    d.KezUserId = account.EmailAccountKezUserId;
    d.KezVerificationCode = code;
    d.MessageId = message_id;
    d.KezMessageId = serial;
    d.InReplyToMessageId = in_reply_to;
    d.References = parsed.GetRawHeader("References");
    if (auto r = store::AddKezEmailData(d); r) {
      record = d;
    } else {
      record = store::GetKezEmailDataByMessageId(account.Id, message_id);
      if (!record) {
        log::Info(prefix, r.error().message);
        return out;
      }
    }
  }
  const bool had_body = record->IsDownloaded == 1;
  MessageFilesWrite writing(account.Id, AccountDir(account), record->Identifier, message_id);
  StoredEmailParts parts = WriteParts(parsed, account, record->Identifier, writing, prefix);
  // A message whose files could not be written stays pending, like one stored from its headers.
  if (parts.WriteError) return Fail(Error{ErrorKind::Io, std::string(kNotWritten) + parts.WriteError->Text()});
  Signature sig = CheckSignature(user, parts, address);

  if (!had_body) {
    store::KezEmailData& d = *record;
    d.IsDownloaded = 1;
    d.PlainTextMessageFileName = parts.TextFilePath;
    d.HtmlMessageFileName = parts.HtmlFilePath;
    d.EncryptedDataFileName = parts.EncryptedFilePath;
    d.PasswordDataFileName = parts.PasswordFilePath;
    d.SignatureDataFileName = parts.SignatureFilePath;
    d.HasAttachments = (!parts.Attachments.empty() && parts.EncryptedFilePath.empty()) ? 1 : 0;
    d.IsSigned = sig.is_signed;
    d.IsVerified = sig.verified;
    d.VerificationRetried = sig.retried;
  }
  bool rows_name_all = false;
  // Not stored: the copy stays pending, like one stored from its headers, and is fetched again.
  KEZ_CHECK(InOneTransaction(prefix, [&]() -> Status {
    if (!had_body) KEZ_CHECK(store::UpdateKezEmailDataById(*record));
    // Every copy of a message in the account shares one set of attachment rows (its files were
    // just written again at the same paths): a copy whose message already has them adds none, so
    // they are not listed twice (and decrypted parts that took their place stay). A record that
    // gets its body here replaces what its headers listed, as the completion of a pending copy does.
    rows_name_all = KEZ_TRY(WriteAttachmentRows(
        account.Id, message_id, e.Id, account.EmailAccountKezUserId, parts.Attachments,
        had_body ? store::AttachmentRows::KeepExisting : store::AttachmentRows::Replace, prefix,
        "AddEmailAttachment error"));
    KEZ_CHECK(StoreRecipients(message_id, parsed, prefix));
    e.IsDownloaded = 1;
    if (!KEZ_TRY(store::MarkKezEmailDownloadedInPlace(e)))
      log::Info(prefix, "copy", e.Id, "moved while its body was stored; left where the move put it");
    return Ok();
  }));
  // A record that gets its body here names what was just written once its rows are in; one that
  // had a body is settled from its rows.
  if (!had_body && rows_name_all) writing.Taken(parsed, parts);
  MaybeVerify(code, address, account, user, prefix);
  out.copy = e;
  return out;
}

bool IsMadeUpMessageId(std::string_view message_id) {
  const std::string_view address = kGeneratedIdAddress;
  return message_id.ends_with(address.substr(address.rfind('@')));
}

}  // namespace kez::sync
