// The outbox record: one transaction for its rows, files written before the commit and removed
// again when the store fails, and the state moves made by compare-and-set.
#include "outgoing/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "db/all_or_nothing.h"
#include "db/database.h"
#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "outgoing/compose_upload.h"
#include "outgoing/saved_email_user.h"
#include "outgoing/services.h"
#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/kez_email_conversation.h"
#include "store/message_files.h"
#include "store/recipient_email.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/runtime_settings.h"
#include "util/text.h"

namespace kez::outgoing {

namespace fs = std::filesystem;

namespace {

// Writes the whole file; `exclusive` refuses an existing one.
Status WriteWholeFile(const fs::path& path, std::string_view data, mode_t mode, bool exclusive) {
  // The mode counts only when the open creates the file, and the process umask narrows it; a file
  // that is overwritten keeps the permissions it already had.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Fail(ErrorKind::Io, "open " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  // The descriptor is closed here for its own sake: the failed write is the error worth reporting,
  // so the result of this close is dropped.
  if (auto written = WriteAll(fd, data, path.string()); !written) {
    ::close(fd);
    return written;
  }
  // A file system may report a delayed write error only at close, so a failed close counts as a
  // failed write.
  if (::close(fd) != 0) return Fail(ErrorKind::Io, "close " + path.string());
  return Ok();
}

// The files a store has written so far; removed unless the store succeeds.
class WrittenFiles {
 public:
  // The path is noted only after its write succeeded. A name refused because it was already taken
  // therefore never enters the list, and the destructor cannot delete a file that this store did
  // not make.
  Status Write(const fs::path& path, std::string_view data, mode_t mode, bool exclusive = false) {
    KEZ_CHECK(WriteWholeFile(path, data, mode, exclusive));
    paths_.push_back(path);
    return Ok();
  }
  // Forgets the paths, which leaves the destructor nothing to remove. It belongs after the commit:
  // called earlier, a failed commit would leave files that no row names.
  void Keep() { paths_.clear(); }
  ~WrittenFiles() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal cannot throw out of the
    // destructor; the remaining paths are still tried.
    for (const auto& p : paths_) fs::remove(p, ec);
  }

 private:
  std::vector<fs::path> paths_;
};

// Tells a lookup that found nothing from one that failed, by the error's kind or by its message
// text. SaveEmailAsLocalDraft goes on without a parent message in the first case and gives up in
// the second.
bool IsNoRow(const Error& e) { return e.kind == ErrorKind::NotFound || e.message == db::kNoRowError; }

std::string Prefix(const store::EmailAccount& account) {
  return "SaveEmailAsLocalDraft " + account.EmailAccountEmail + "-> ";
}

}  // namespace

// The request as it is kept on disk for a record that is not of a service type. Content and
// Passphrase are written as fixed literals instead of being taken from `r`, so neither the body
// nor the passphrase of the request gets into this file; the body has content files of its own.
// The ordered JSON type keeps the keys in the order given here.
nlohmann::ordered_json StoredRequestJson(const SendEmailRequest& r) {
  const nlohmann::ordered_json keys = ToJson(r.RecipientsWithPublicKey);
  return nlohmann::ordered_json{{"To", r.To},
                                {"Cc", r.Cc},
                                {"Bcc", r.Bcc},
                                {"Subject", r.Subject},
                                {"Content", ""},
                                {"IsEncrypted", r.IsEncrypted},
                                {"IsSigned", r.IsSigned},
                                {"Passphrase", ""},
                                {"Attachments", r.Attachments},
                                {"SignatureAttachments", r.SignatureAttachments},
                                {"IsDraft", r.IsDraft},
                                {"DraftEmailIdentifier", r.DraftEmailIdentifier},
                                {"RecipientsWithPublicKey", keys},
                                {"ReplyToMessageId", r.ReplyToMessageId},
                                {"EncryptedEmailMessageType", r.EncryptedEmailMessageType}};
}

// Test and change are one UPDATE, so of two attempts that both read the same `from` pair only one
// gets true: the first changes one row, the second then matches none. False means that the record
// has moved on or is gone, and the caller must not act as if it held the new state; an error means
// that the database could not answer.
Result<bool> CompareAndSetOutboxState(int64_t meta_id, const OutboxState& from, const OutboxState& to) {
  auto n = db::Exec("UPDATE email_meta SET status = ?, state = ? WHERE id = ? AND status = ? AND state = ?",
                    {db::V(to.Status), db::V(to.State), db::V(meta_id), db::V(from.Status), db::V(from.State)});
  if (!n) return Fail(n.error());
  return *n == 1;
}

// Marks a record whose delivery has not gone beyond the upload status, in its start or service
// state, and which is not a saved draft. Because the mark itself is part of the condition, a
// second call for the same failure changes no row and returns false.
Result<bool> MarkSendFailed(int64_t meta_id) {
  auto n = db::Exec(
      "UPDATE email_meta SET send_failed = 1 WHERE id = ? AND status = ? AND state IN (?, ?) AND is_draft = 0 "
      "AND send_failed = 0",
      {db::V(meta_id), db::V(std::string(kStatusUpload)), db::V(std::string(kStateStart)),
       db::V(std::string(kStateKezApi))});
  if (!n) return Fail(n.error());
  return *n == 1;
}

// Works whatever state the record is in; a record without the mark, or no record at all, is no
// error.
Status ClearSendFailed(int64_t meta_id) {
  KEZ_CHECK(db::Exec("UPDATE email_meta SET send_failed = 0 WHERE id = ?", {db::V(meta_id)}));
  return Ok();
}

// Until this is called the attempt owns nothing: End then hands its status back untouched and
// TellFailed stays silent. An attempt that stops before it has the record thus cannot mark it as
// failed.
void SendAttempt::Owns(const store::KezEmailMeta& meta, const std::string& identifier, int drafts_copy_update) {
  owned_ = true;
  meta_id_ = meta.Id;
  identifier_ = identifier;
  drafts_update_ = drafts_copy_update;
}

void SendAttempt::TellFailed() {
  // The flag is set before the event goes out, so one attempt publishes the failure at most once,
  // even when TellFailed is called directly and again through End.
  if (told_ || !owned_) return;
  told_ = true;
  PublishIdentifierEvent("EMAIL_SEND_FAILED", identifier_);
}

// Closes an attempt and returns the status it was given on every path, so callers can return its
// result directly. A success, an attempt that is not the last, or one that owns no record changes
// nothing; otherwise the order is mark, tell the user, queue the copy into the drafts folder.
Status SendAttempt::End(Status st) {
  if (st || !last_ || !owned_) return st;
  auto marked = MarkSendFailed(meta_id_);
  if (!marked) {
    log::Error("SendAttempt", email_id_, "the failed send could not be marked", marked.error().message);
  } else if (!*marked) {
    // Moved on meanwhile (delivered, filed, replaced) or a saved draft: not a failed send.
    return st;
  }
  // Also reached when the mark could not be written: the database error is logged above, and the
  // user still hears of the failure and the copy is still queued.
  log::Warning("SendAttempt", email_id_, "the send failed for good; it waits for its user", st.error().message);
  TellFailed();
  (void)GetServices().ScheduleCopyToImapFolderTask(email_id_, "draft", drafts_update_);
  return st;
}

fs::path AccountMailDir(const store::EmailAccount& account) {
  return fs::path(runtime::Get("kez_mail_dir")) / store::GetEmailDir(account);
}

// Reduces a name from a message to one path component that is never empty. "../../etc/passwd"
// gives "passwd", "C:\docs\a.txt" gives "a.txt", "a..b" gives "ab", and "..." shrinks to "." and
// so becomes "attachment".
std::string SafeBaseName(std::string_view name) {
  std::string s(name);
  auto slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  std::string out;
  // Bytes are read as unsigned, since with a signed char the bytes of UTF-8 letters would be
  // negative and dropped as control characters. This filter must run before the search for "..": a
  // control character between two dots would otherwise hide the pair until it was removed.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  for (size_t p; (p = out.find("..")) != std::string::npos;) out.erase(p, 2);
  if (out.empty() || out == ".") return "attachment";
  return out;
}

namespace {

// The (address, display name) pairs of one recipient entry, read as mailboxes the way a header's
// address list is: "Jürgen Bär <b@mail.test>" is the address b@mail.test named Jürgen Bär, a
// name typed as encoded words is stored decoded; a bare address is its own name. An entry that
// names no address (a draft's unfinished text) is kept whole as it was typed.
std::vector<std::pair<std::string, std::string>> RecipientMailboxes(const std::string& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& a : mime::ReadAddressList(entry)) {
    if (a.Address.find('@') == std::string::npos) continue;
    // The name is settled before the address is moved out on the next line, because a mailbox
    // without a name takes a copy of that address.
    std::string name = a.Name.empty() ? a.Address : std::move(a.Name);
    out.emplace_back(std::move(a.Address), std::move(name));
  }
  // The result thus holds at least one pair, and the caller stores a recipient row for every
  // entry.
  if (out.empty()) out.emplace_back(entry, entry);
  return out;
}

}  // namespace

// Stores one outgoing message as an outbox record: conversation, email, data, meta, attachment and
// recipient rows in one transaction, with their files beside them. Every early return leaves
// `files` unkept, so what was written is removed again. The record starts in the upload status and
// start state, from which the delivery moves it on.
Result<store::KezEmail> SaveEmailAsLocalDraft(const store::EmailAccount& account, const SendEmailRequest& request,
                                              const std::string& email_type, const mime::Message& message,
                                              const std::optional<std::string>& service_request) {
  const std::string prefix = Prefix(account);
  log::Info(prefix + "started");
  // Two separate identifiers: this one goes on the email row and names the request file, while
  // `content_id` goes on the data row and names the body files and the attachment folder.
  const std::string message_row_id = NewUniqueId();
  const std::string content_id = NewUniqueId();

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string to_joined = Join(message.To, ",");
  // The attachment, recipient, email and data rows all carry this one cleaned value; storing
  // another spelling in one of them would part it from the rest.
  const std::string message_id = mime::CleanMessageId(message.MessageId);
  const bool encrypted = request.IsEncrypted == 1;
  const bool is_service_type = email_type == kTypeKezApiEncrypted || email_type == kTypeKezApiEncryptedReply;
  // For these types the given text becomes the request file as it is, so its absence is refused
  // before a directory or a transaction exists.
  if (is_service_type && !service_request) return Fail(ErrorKind::Invalid, "service request missing");

  const fs::path dir = AccountMailDir(account);
  auto attachment_folder = store::MessageAttachmentDir(store::GetEmailDir(account), content_id);
  if (!attachment_folder) return Fail(attachment_folder.error());
  const fs::path attachment_dir = *attachment_folder;
  // The error code is not tested after the directory calls. A mail directory that could not be
  // made shows at the latest when the request file is written, as every record has one.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!message.Attachments.empty()) fs::create_directories(attachment_dir, ec);

  // Declared before the transaction, so on an early return the transaction object is destroyed
  // first and the files are removed after it.
  WrittenFiles files;
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());

  // The drafts folder is read under the write lock: a folder pass that removes it (the server
  // renamed the mailbox) either moved this record with the others or is seen here as done.
  auto drafts = store::GetEmailDraftFolder(account.Id);
  if (!drafts) return Fail(drafts.error());
  if (!*drafts || (*drafts)->Id < 1) return Fail(ErrorKind::NotFound, "drafts folder not found");
  const int64_t drafts_id = (*drafts)->Id;

  // Conversation.
  int64_t conversation = 0;
  // Only a message that is no reply opens a conversation. A reply whose parent is not stored, or
  // belongs to another user, keeps the 0 set above.
  if (!request.ReplyToMessageId.empty()) {
    auto parent = store::GetKezEmailByMessageId(account.Id, request.ReplyToMessageId);
    if (parent && parent->KezUserId == account.EmailAccountKezUserId) {
      conversation = parent->ConversationID;
      log::Info(prefix + "Existing conversation was used for local draft", conversation);
    } else if (!parent && !IsNoRow(parent.error())) {
      // A database failure must not pass for a missing parent, or the reply would be stored
      // outside its conversation.
      return Fail(parent.error());
    }
  } else {
    store::KezEmailConversation c;
    c.EmailAccountId = account.Id;
    // This text is the conversation's own identifier. The email row and the folder link refer to
    // the conversation by the numeric id that the insert returns, although their field has the
    // same name.
    c.ConversationID = NewUniqueId() + "-" + std::to_string(now);
    c.Subject = mime::GetCleanConversationSubject(message.Subject);
    c.NumMessages = 1;
    auto id = store::AddKezEmailConversation(c);
    if (!id) {
      log::Error(prefix + "AddKezEmailConversation error", id.error().message);
      return Fail(id.error());
    }
    conversation = *id;
    // Only a new conversation is linked to the drafts folder here; a reply joins its parent's
    // conversation without a link being added.
    store::KezEmailConversationFolder link;
    link.EmailAccountId = account.Id;
    link.FolderId = drafts_id;
    link.LatestTimeSent = now;
    link.ConversationID = conversation;
    KEZ_CHECK(store::CreateOrUpdateKezEmailConversationFolder(link));
    log::Info(prefix + "New conversation was created for local draft", conversation);
  }

  store::KezEmail email;
  email.Identifier = message_row_id;
  email.FolderId = drafts_id;
  email.ConversationID = conversation;
  email.EmailAccountId = account.Id;
  email.Subject = message.Subject;
  email.FromPersonalString = message.From.Name;
  email.FromEmailAddress = message.From.Address;
  email.TimeSent = now;
  email.KezUserId = account.EmailAccountKezUserId;
  email.MessageId = message_id;
  email.InReplyToMessageId = request.ReplyToMessageId;
  // Set for every record, also for one about to be sent, since it lies in the drafts folder until
  // it is finished. Whether the user only saved a draft is told by the meta row's IsDraft, which
  // comes from the request.
  email.IsDraft = 1;
  email.IsDownloaded = 1;
  email.IsLocal = true;

  store::KezEmailData data;
  data.EmailAccountId = account.Id;
  data.Identifier = content_id;
  data.MessageId = message_id;
  data.InReplyToMessageId = request.ReplyToMessageId;
  data.Subject = message.Subject;
  data.FromPersonalString = message.From.Name;
  data.FromEmailAddress = message.From.Address;
  // The data row lists the To recipients alone; Cc and Bcc are found in the recipient rows and,
  // unless the type is a service one, in the stored request.
  data.ToEmailAddress = to_joined;
  data.TimeSent = now;
  data.ContentType = "multipart/alternative;";
  data.IsSigned = request.IsSigned;
  data.IsDownloaded = 1;
  data.KezUserId = account.EmailAccountKezUserId;
  data.KezApiEncryptedMessageType = request.EncryptedEmailMessageType;

  if (auto it = message.AdditionalHeaders.find("References"); it != message.AdditionalHeaders.end() && !it->second.empty())
    data.References = it->second;
  if (!request.ReplyToMessageId.empty()) {
    auto parent_data = store::GetKezEmailDataByMessageId(account.Id, request.ReplyToMessageId);
    if (parent_data) data.References = parent_data->References + " <" + request.ReplyToMessageId + ">";
  }

  // The signature part is the one the signing made, never a file the user gave.
  size_t user_parts = 0;
  bool has_signature = false;
  for (const auto& a : message.Attachments) {
    if (a.IsSignedAttachment) has_signature = true;
    else ++user_parts;
  }
  // Two user files and a signature give a count of 2 and HasAttachments 1; a signature alone gives
  // 0. IsVerified needs both the request to sign and a signature part. For an encrypted message
  // both fields keep their defaults.
  if (!encrypted) {
    data.HasAttachments = user_parts > 0 ? 1 : 0;
    data.IsVerified = request.IsSigned == 1 && has_signature ? 1 : 0;
  }

  // Content files.
  if (encrypted) {
    // An encrypted message is stored as this one file. The text, HTML, signature and attachment
    // files belong to the unencrypted case, so none of them is written next to it.
    const fs::path p = dir / (content_id + "_encrypted.asc");
    if (auto st = files.Write(p, message.EncryptedParts, 0644); !st) {
      log::Error(prefix + "encrypted part store error", st.error().message);
      return Fail(st.error());
    }
    data.EncryptedDataFileName = p.string();
    // A message encrypted with a password brings a second encrypted part, which gets its own file
    // and its own field in the data row.
    if (message.IsSymmetricEncrypted && message.PasswordAttachment) {
      const fs::path pp = dir / (content_id + "_message2.enc");
      if (auto st = files.Write(pp, message.PasswordAttachment->Data, 0644); !st) {
        log::Error(prefix + "encrypted passwrod store error", st.error().message);
        return Fail(st.error());
      }
      data.PasswordDataFileName = pp.string();
    }
  } else {
    // The text and HTML bodies, each when not empty.
    const std::tuple<const std::string*, const char*, std::string*, const char*> bodies[] = {
        {&message.TextBody, store::kTextBodySuffix, &data.PlainTextMessageFileName, "text part store error"},
        {&message.Body, store::kHtmlBodySuffix, &data.HtmlMessageFileName, "html part store error"}};
    // Each entry ties a body to its file suffix, the data field that receives the path and the log
    // text. An empty body writes no file and leaves its field empty.
    for (const auto& [text, suffix, field, log_text] : bodies) {
      if (text->empty()) continue;
      const fs::path p = dir / (content_id + suffix);
      if (auto st = files.Write(p, *text, 0644); !st) {
        log::Error(prefix + log_text, st.error().message);
        return Fail(st.error());
      }
      *field = p.string();
    }
    if (request.IsSigned == 1) {
      for (const auto& a : message.Attachments) {
        if (!a.IsSignedAttachment) continue;
        log::Info(prefix + "storing signature file for local draft");
        // The signature takes its fixed name before the attachments are stored. A user's file that
        // is also called "signature.asc" then finds the name taken and is stored as
        // "1_signature.asc", so the two are not mixed up.
        const fs::path p = attachment_dir / "signature.asc";
        if (auto st = files.Write(p, a.Data, 0644); !st) {
          log::Error(prefix + "Attachment write error at " + p.string(), st.error().message);
          return Fail(st.error());
        }
        data.SignatureDataFileName = p.string();
      }
    }
  }

  // The email row comes first because the meta and attachment rows need its id.
  auto email_id = store::AddKezEmail(email);
  if (!email_id) {
    log::Error(prefix + "save to local draft failed.", email_id.error().message);
    return Fail(email_id.error());
  }
  email.Id = *email_id;
  log::Info(prefix + "New email was inserted", email.Id);
  auto data_id = store::AddKezEmailData(data);
  if (!data_id) {
    log::Error(prefix + "save to local draft AddKezEmailData failed.", data_id.error().message);
    return Fail(data_id.error());
  }
  log::Info(prefix + "kez email data insert id", *data_id);

  store::KezEmailMeta meta;
  meta.EmailId = email.Id;
  meta.EmailType = email_type;
  // CompareAndSetOutboxState works on this pair of status and state; a record stored with another
  // pair would not match the first move of a delivery.
  meta.Status = kStatusUpload;
  meta.State = kStateStart;
  // Carries the identifier of the draft that this message replaces, so that its removal can be
  // done later from the record alone.
  meta.DraftEmailIdentifier = request.DraftEmailIdentifier;
  meta.IsDraft = request.IsDraft;
  std::string request_text;
  if (is_service_type) {
    request_text = *service_request;
  } else {
    request_text = StoredRequestJson(request).dump();
  }
  // The exclusive write below matters for the permissions too: the owner-only mode applies because
  // the file is new, whereas an existing file would have kept its own.
  const fs::path request_path = dir / (message_row_id + ".request.json");
  // The request names every recipient; only the owner may read it.
  if (auto st = files.Write(request_path, request_text, 0600, true); !st) {
    log::Error(prefix + "storing request json file failed", st.error().message);
    return Fail(st.error());
  }
  meta.RequestDataFilePath = request_path.string();
  if (auto id = store::AddKezEmailMeta(meta); !id) {
    log::Error(prefix + "save to local draft meta failed.", id.error().message);
    return Fail(id.error());
  }

  // Attachments, each under a file name of its own so that two of one name are both kept.
  if (!encrypted) {
    for (const auto& a : message.Attachments) {
      if (a.IsSignedAttachment) continue;
      const std::string base = SafeBaseName(a.Filename.empty() ? a.DisplayName : a.Filename);
      const std::string stored = FitFileName(base);
      fs::path p = attachment_dir / stored;
      // The exclusive write finds out whether the name is free and takes it in one step. Of three
      // files named "a.pdf" the first keeps the name, the second becomes "1_a.pdf" and the third,
      // after trying both, "2_a.pdf". A failure that leaves no file under the name ends the loop
      // and fails the store.
      Status written = files.Write(p, a.Data, 0644, true);
      for (int n = 1; !written && fs::exists(p, ec) && n < 1000; ++n) {
        p = attachment_dir / (std::to_string(n) + "_" + stored);
        written = files.Write(p, a.Data, 0644, true);
      }
      if (!written) {
        log::Error(prefix + "Attachment write error at " + p.string(), written.error().message);
        return Fail(written.error());
      }
      store::EmailAttachment row;
      // The row keeps the name to show, which may differ from the name on disk.
      // HandOverAttachmentIds later compares this value and XAttachmentId to find the part again.
      row.FileName = a.DisplayName.empty() ? base : a.DisplayName;
      row.AttachmentPath = p.string();
      row.XAttachmentId = a.XAttachmentId;
      row.Inline = a.Inline ? 1 : 0;
      row.EmailId = email.Id;
      row.MessageId = message_id;
      row.KezUserId = account.EmailAccountKezUserId;
      auto id = store::AddEmailAttachment(row);
      if (!id) {
        log::Error(prefix + "Attachment store error in db", id.error().message);
        return Fail(id.error());
      }
      log::Info(prefix + "created attachment", *id);
    }
  }

  // Recipients: a recipient that cannot be stored would silently not be mailed, so it fails
  // the store. The name typed for this message goes on its own recipient row; the shared
  // address row only takes it when the address is new.
  auto add_recipient = [&](const std::string& address, const std::string& name, const char* type) -> Status {
    store::EmailUser u;
    u.EmailUserEmailAddress = address;
    u.EmailUserPersonalString = name;
    auto user = store::FirstOrCreateEmailUser(u);
    if (!user) return Fail(user.error());
    // The recipient row is tied to the message by its Message-ID, not by the id of the email row.
    store::RecipientEmail r;
    r.EmailUserId = user->Id;
    r.MessageId = message_id;
    r.RecipientType = type;
    r.RecipientPersonalString = name;
    auto rec = store::FirstOrCreateRecipientEmail(r);
    if (!rec) return Fail(rec.error());
    return Ok();
  };
  // One typed entry may hold several mailboxes, and each gets its own recipient row of the entry's
  // type. The address is first entered among the user's saved addresses; the sender's row, added
  // after the loop, skips that step.
  for (auto [list, type] : {std::pair{&message.To, "To"}, std::pair{&message.Cc, "Cc"}, std::pair{&message.Bcc, "Bcc"}}) {
    for (const auto& entry : *list) {
      for (const auto& [address, name] : RecipientMailboxes(entry)) {
        auto saved = FirstOrCreateSavedEmailUser(0, account.EmailAccountKezUserId, address);
        if (!saved) return Fail(saved.error());
        KEZ_CHECK(add_recipient(address, name, type));
      }
    }
  }
  KEZ_CHECK(add_recipient(account.EmailAccountEmail, account.EmailAccountPersonalString, "From"));

  // The files are kept only once the commit has succeeded. A failed commit returns here, and the
  // destructor of `files` then takes away what no row refers to.
  KEZ_CHECK(tx.Commit());
  files.Keep();
  log::Info(prefix + "Completed");
  return email;
}

namespace {

// The ids of a comma-separated list; an entry that is no number names nothing.
std::vector<int64_t> AttachmentIds(const std::string& attachment_ids) {
  std::vector<int64_t> out;
  if (attachment_ids.empty()) return out;
  for (const auto& entry : Split(attachment_ids, ",")) {
    try {
      // The conversion throws for text that does not start with a number and for a number out of
      // range; either entry is dropped and the rest are still read, so "5,x,9" gives 5 and 9.
      out.push_back(std::stoll(entry));
    } catch (...) {
    }
  }
  return out;
}

}  // namespace

void CleanAttachmentsAfterSendingEmail(const std::string& attachment_ids, int64_t kez_user_id) {
  // The user id goes with every removal, and a failed one does not keep the following ids from
  // being tried.
  for (const int64_t id : AttachmentIds(attachment_ids)) (void)RemoveComposeUpload(id, kez_user_id);
}

// Makes the attachment ids that a form still holds name the parts of the record just stored. Each
// id is matched to one of the record's attachment rows, and the row is then taken over or
// exchanged. Failures are logged and not returned, as the record itself is already complete.
void HandOverAttachmentIds(const std::string& attachment_ids, int64_t kez_user_id, int64_t record_id,
                           int64_t replaced_draft_id) {
  if (attachment_ids.empty()) return;
  db::ListQuery q;
  q.filter = {{"EmailId", db::V(record_id)}};
  // The fixed order, together with `taken`, pairs equal files one to one: two uploads with the
  // same name and XAttachmentId get two different parts, the first listed id the part with the
  // lowest id.
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = -1;
  auto record_rows = store::GetAllEmailAttachment(q);
  if (!record_rows) {
    log::Error("HandOverAttachmentIds", record_id, record_rows.error().message);
    return;
  }
  std::set<int64_t> taken;
  for (const int64_t id : AttachmentIds(attachment_ids)) {
    auto row = store::GetEmailAttachmentById(id);
    // Ids of another user are left alone, and so is a row that already belongs to the record,
    // which makes a repeated call harmless for it.
    if (!row || row->KezUserId != kez_user_id || row->EmailId == record_id) continue;
    const bool upload = row->EmailId == 0 && row->MessageId.empty();
    // A row that is no upload counts only when it belongs to the replaced draft. The test for a
    // positive id keeps a row with EmailId 0 from matching when no draft is replaced.
    if (!upload && (replaced_draft_id <= 0 || row->EmailId != replaced_draft_id)) continue;
    const store::EmailAttachment* part = nullptr;
    for (const auto& r : *record_rows) {
      if (!taken.contains(r.Id) && r.XAttachmentId == row->XAttachmentId && r.FileName == row->FileName) {
        part = &r;
        break;
      }
    }
    if (!part) {
      // Nothing of the record names the file apart from an encrypted part: the upload is used.
      if (upload) (void)RemoveComposeUpload(id, kez_user_id);
      continue;
    }
    // An upload's row takes the record's part, and the upload's file goes: the record holds its
    // own copy. A replaced draft's row exchanges with the part instead: the draft keeps a row for
    // its file until it goes itself, which may wait for its server.
    auto moved = upload ? store::TakeOverAttachmentRow(*row, part->Id) : store::ExchangeAttachmentRows(*row, *part);
    if (!moved) {
      log::Error("HandOverAttachmentIds", id, moved.error().message);
      continue;
    }
    // Nothing was moved, so the part is not marked as taken and a later id may still claim it.
    if (!*moved) continue;
    taken.insert(part->Id);
    std::error_code ec;
    // The upload's file goes only after its row has been moved. A file that is already gone makes
    // remove return false without an error code, and is not logged.
    if (upload && !fs::remove(row->AttachmentPath, ec) && ec) log::Error("Attachment delete error", ec.message());
  }
}

// Counts only messages in a folder of the drafts type, so a copy elsewhere does not make it true.
// The id must be given in the cleaned form that the rows hold. A failed query is logged and
// answers false, which callers cannot tell from a message that is not there.
bool CheckDraftEmailExistsByMessageId(int64_t account_id, int64_t kez_user_id, const std::string& message_id) {
  auto total = db::QueryTotal(
      "SELECT COUNT(*) AS total FROM email e JOIN folder f ON f.id = e.folder_id "
      "WHERE e.email_account_id = ? AND e.kez_user_id = ? AND e.message_id = ? AND f.folder_type = 'drafts'",
      {db::V(account_id), db::V(kez_user_id), db::V(message_id)});
  if (!total) {
    log::Error("CheckDraftEmailExistsByMessageId[" + message_id + "]", "error", total.error().message);
    return false;
  }
  return *total > 0;
}

// A record needs both its email row and its meta row; if either cannot be read, the whole read
// fails.
Result<OutboxRecord> ReadOutboxRecord(int64_t email_id) {
  OutboxRecord r;
  r.email = KEZ_TRY(store::GetKezEmailById(email_id));
  auto meta = store::GetKezEmailMetaByEmailId(email_id);
  // A failed read is not a record gone: the kind tells the two apart.
  if (!meta) return Fail(meta.error().kind == ErrorKind::NotFound ? ErrorKind::NotFound : meta.error().kind,
                         "kez email meta not found.");
  r.meta = std::move(*meta);
  return r;
}

}  // namespace kez::outgoing
