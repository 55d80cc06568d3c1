// The shared content record of a message per account (table kez_email_data) and the outbox
// state of a composed message (table email_meta), with their predicates and body readers.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct KezEmailData {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string Identifier;
  std::string MessageId;  // unique per account
  std::string InReplyToMessageId;
  std::string FromEmailAddress;
  std::string FromPersonalString;
  int FromUserId = 0;
  int64_t TimeSent = 0;
  int64_t ExpiresAt = 0;
  std::string ContentType;
  int HasAttachments = 0;
  std::string PlainTextMessageFileName;
  std::string HtmlMessageFileName;
  std::string EncryptedDataFileName;
  std::string PasswordDataFileName;
  std::string ToEmailAddress;
  std::string Subject;
  std::string SignatureDataFileName;
  std::string KezVerificationCode;
  int IsVerified = 0;
  int IsSigned = 0;
  int VerificationRetried = 0;
  int IsDownloaded = 0;
  std::string KezMessageId;
  int KezUserId = 0;
  std::string References;
  std::string KezApiEncryptedMessageType;
  // What the server said of the copy whose message the record holds (a digest of its size and its
  // envelope's date and subject): a later copy under the same Message-ID shares the record only
  // when it says the same. Empty when not known (a record this program wrote itself, or one
  // stored before the digest was kept).
  std::string ServerFacts;

  static const db::Table<KezEmailData>& Table();

  bool IsEncrypted() const { return !EncryptedDataFileName.empty(); }
  bool HasSignatureFile() const { return !SignatureDataFileName.empty(); }
  bool IsSymmetricallyEncrypted() const {
    return KezApiEncryptedMessageType == "symmetric" || (!EncryptedDataFileName.empty() && !PasswordDataFileName.empty());
  }
};

struct KezEmailMeta {
  int64_t Id = 0;
  int64_t EmailId = 0;
  std::string EmailType;
  std::string DraftEmailIdentifier;
  std::string Status;
  std::string State;
  std::string RequestDataFilePath;
  bool IsDraft = false;
  // 1 once the send ended failed and the user was told so: nothing sends the record again until
  // the user asks for it. Kept here rather than in the job rows, which a logout deletes.
  int SendFailed = 0;
  // What finds each draft DraftEmailIdentifier names again once a pass stored it anew under
  // another identifier (its folder renumbered): JSON, identifier -> {"message_id", "account"}.
  std::string DraftMessageIds;

  static const db::Table<KezEmailMeta>& Table();

  bool Uploaded() const { return Status == "upload"; }
  bool InSmtpState() const { return State == "smtp"; }
  bool InImapState() const { return State == "imap"; }
  bool IsKezApiState() const { return State == "kezapi"; }
  bool IsKezApiEncrypted() const { return EmailType == "kez_api_encrypted"; }
  bool IsKezApiEncryptedReply() const { return EmailType == "kez_api_encrypted_reply"; }
};

Result<int64_t> AddKezEmailData(KezEmailData& d);
Status UpdateKezEmailDataById(const KezEmailData& d);
// A signature check's outcome alone (verified, retried), by id: the check may ask the service for
// the sender's key, while the rest of the record may change.
Status SetKezEmailDataVerification(int64_t id, int is_verified, int verification_retried);
// The marks a message's structure gives its content record, and nothing else of the row (a
// body stored meanwhile stays): whether it has attachments, signed (only ever set), and the
// encrypted part's file name when the record names none yet.
Status UpdateKezEmailDataStructureMarks(int64_t id, int has_attachments, bool is_signed,
                                        const std::string& encrypted_data_file_name);
// What the server says of the record's message, on the account's record under `message_id` (its
// content key) where it did not know it: the rest of the row (a body stored meanwhile) stays.
Status SetKezEmailDataServerFacts(int64_t account_id, const std::string& message_id, const std::string& facts);
Status DeleteKezEmailData(int64_t id);
Result<KezEmailData> GetKezEmailDataByMessageId(int64_t account_id, const std::string& message_id);
// The content records of these messages of one account, by Message-ID (a page's worth in one
// query); messages without one are absent.
Result<std::map<std::string, KezEmailData>> GetKezEmailDataByMessageIds(int64_t account_id,
                                                                        const std::vector<std::string>& message_ids);

Result<int64_t> AddKezEmailMeta(KezEmailMeta& m);
Status UpdateKezEmailMetaById(const KezEmailMeta& m);
Result<KezEmailMeta> GetKezEmailMetaByEmailId(int64_t email_id);
// Deletes the row and the stored send request it names.
Status DeleteKezEmailMeta(int64_t id);

}  // namespace kez::store
