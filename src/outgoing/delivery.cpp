// SMTP delivery from the outbox, the copies into Sent and Drafts, and the outbox sweep.
#include "outgoing/delivery.h"
#include "outgoing/live_records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "accounts/autoconfig.h"
#include "accounts/folder_names.h"
#include "accounts/imap_connections.h"
#include "accounts/oauth.h"
#include "crypto/pgp_key.h"
#include "db/all_or_nothing.h"
#include "outgoing/assembly.h"
#include "outgoing/outbox.h"
#include "outgoing/send.h"
#include "outgoing/sent_copy_refusal.h"
#include "outgoing/server_copies.h"
#include "outgoing/service_upload.h"
#include "outgoing/services.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/folder_sync_state.h"
#include "store/kez_email_conversation.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {

namespace {

LiveRecords live_deliveries;
LiveRecords live_copies;

constexpr const char* kBeingSent = "This message is being sent already; wait for its outcome.";


// Folder reloads a few seconds after a copy, on owned threads that end at once when the
// process stops them.
class DelayedReloads {
 public:
  ~DelayedReloads() {
    std::list<Reload> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.thread.request_stop();
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  void Start(std::function<void()> body) {
    std::list<Reload> ended;
    std::lock_guard lk(mu_);
    // Threads that have ended are joined here (when `ended` goes), so the list stays short.
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (*it->done) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto delay = delay_;
    threads_.push_back({done, std::jthread([delay, done, body = std::move(body)](std::stop_token stop) {
                          std::mutex m;
                          std::condition_variable_any cv;
                          std::unique_lock wait_lk(m);
                          cv.wait_for(wait_lk, stop, delay, [] { return false; });
                          if (!stop.stop_requested()) body();
                          *done = true;
                        })});
  }

 private:
  struct Reload {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::chrono::milliseconds delay_{5000};
  std::list<Reload> threads_;
};

DelayedReloads& Reloads() {
  static DelayedReloads r;
  return r;
}

void ReloadFolderLater(int64_t owner, int64_t account_id, int64_t folder_id) {
  Reloads().Start([owner, account_id, folder_id] {
    auto folder = store::GetEmailFolderById(folder_id);
    if (!folder) return;
    const Services s = GetServices();
    if (s.ReloadEmailbox) s.ReloadEmailbox(owner, account_id, folder->FullName);
  });
}

void ReloadSentFolderLater(int64_t owner, int64_t account_id) {
  Reloads().Start([owner, account_id] {
    auto sent = store::GetEmailSentFolder(account_id);
    if (!sent || !*sent || (*sent)->Id < 1) return;
    const Services s = GetServices();
    if (s.ReloadEmailbox) s.ReloadEmailbox(owner, account_id, (*sent)->FullName);
  });
}

void Broadcast(const store::EmailAccount& account, const store::KezEmail& email, int64_t folder_id) {
  const Services s = GetServices();
  if (account.ConversationViewEnabled && email.ConversationID > 0) {
    if (s.BroadcastSingleConversation) s.BroadcastSingleConversation(email.ConversationID, folder_id);
  } else if (s.BroadcastSingleEmail) {
    s.BroadcastSingleEmail(email.Id);
  }
}

// Links the conversation to the folder and drops its links to folders that hold none of it.
void RelinkConversation(const store::EmailAccount& account, const store::KezEmail& email, int64_t folder_id) {
  if (email.ConversationID <= 0) return;
  store::KezEmailConversationFolder link;
  link.EmailAccountId = account.Id;
  link.FolderId = folder_id;
  link.LatestTimeSent = email.TimeSent;
  link.ConversationID = email.ConversationID;
  (void)store::CreateOrUpdateKezEmailConversationFolder(link);
  (void)db::Exec(
      "DELETE FROM kez_email_conversation_folders WHERE conversation_id = ? AND folder_id NOT IN "
      "(SELECT folder_id FROM email WHERE conversation_id = ?)",
      {db::V(email.ConversationID), db::V(email.ConversationID)});
}

// A finished record whose meta row stays needs its stored request no more: it names every
// recipient, so it goes.
void RemoveRequestFile(const store::KezEmailMeta& meta) {
  if (meta.RequestDataFilePath.empty()) return;
  std::error_code ec;
  std::filesystem::remove(meta.RequestDataFilePath, ec);
  (void)db::Exec("UPDATE email_meta SET request_data_file_path = '' WHERE id = ?", {db::V(meta.Id)});
}

// What becomes of an outbox record filed in a folder: finished as the server's copy (its meta row
// and request file go), finished as this computer's alone (no server will hold its copy: it keeps
// its finished meta row, so that it can be deleted as a message that no server holds), or listed
// there while its copy waits for the server (its record stays whole, request file and all).
enum class Filing { Server, LocalOnly, Waiting };

// The UID a filed row takes for the server's copy: the one the copy was stored or found under,
// only while the folder is numbered as its passes last read it (a folder not read yet, or
// renumbered since, is matched by its next pass, which reads it afresh).
std::string UidOfCopy(const imap::AppendResult* copy, int64_t folder_id) {
  if (!copy || copy->uid == 0 || copy->uid_validity == 0) return "";
  auto state = store::GetFolderSyncState(folder_id);
  if (!state || state->UidValidity != copy->uid_validity) return "";
  return std::to_string(copy->uid);
}

// Moves the row into the folder and does with the record what `filing` says. A record filed
// anywhere but in Drafts was sent: the copy that a send failed for good left in the server's
// Drafts folder goes, and so does the UID the row had there, so that the target folder's next
// pass takes the row for the target's copy instead of storing that copy a second time.
// `copy`: the server holds the record's copy in the folder now (the copy job stored or found
// it), under the UID given when known. The row takes that UID. A row of the folder that holds it
// already is the folder's pass storing the same copy before the record was filed: that second row
// goes. A sent record filed without its UID is marked as waiting for it, so that the
// reconciliation drops it should a pass have stored the copy as a row of its own (a moved copy
// waits so too); a draft is not, since a later form names it by its identifier. `facts`: what the
// server says of the copy `copy` names (read from it after its APPENDUID): the record keeps them
// where the row takes that UID, so that another message under its Message-ID is told apart.
void FileRecordIn(const store::EmailAccount& account, store::KezEmail email, const store::KezEmailMeta& meta,
                  int64_t folder_id, bool clear_draft, Filing filing = Filing::Server,
                  const imap::AppendResult* copy = nullptr, const std::string& facts = "") {
  auto drafts = store::GetEmailDraftFolder(account.Id);
  const int64_t drafts_id = drafts && *drafts ? (*drafts)->Id : 0;
  const bool leaves_drafts = drafts_id > 0 && drafts_id != folder_id;
  if (leaves_drafts) {
    if (Status gone = RemoveServerCopy(account, (*drafts)->FullName, email.MessageId, true); !gone) {
      log::Error("FileRecordIn", email.Id, "the Drafts copy of the sent message stays", gone.error().message);
    }
  }
  const bool local = filing != Filing::Server;
  email.FolderId = folder_id;
  email.IsLocal = local;
  if (clear_draft) email.IsDraft = 0;
  std::string uid;
  std::optional<store::KezEmail> second;
  {
    // Under the write lock: a pass storing the folder's copy (or its numbering) commits before or
    // after this, never between the look and the filing.
    db::AllOrNothing tx;
    if (Status begun = tx.Begin(); !begun) log::Error("FileRecordIn", email.Id, begun.error().message);
    if (!local) uid = UidOfCopy(copy, folder_id);
    if (!uid.empty()) {
      auto holder = store::GetKezEmailByUquieuId(account.Id, uid, folder_id);
      if (holder && holder->Id != email.Id) {
        if (holder->MessageId == email.MessageId && holder->EmailAccountId == account.Id) {
          second = *holder;
        } else {
          // The store keeps another message under that UID: the folder's next pass settles it.
          log::Warning("FileRecordIn", email.Id, "UID", uid, "is another stored message's; the row waits for its pass");
          uid.clear();
        }
      }
    }
    // The UID a row had in Drafts names nothing in the target folder; one it has there already
    // (a pass gave it to the row listed there while its copy waited) stays.
    (void)db::Exec(
        "UPDATE email SET unique_identifier = CASE WHEN ? <> '' THEN ? WHEN ? = 1 AND folder_id <> ? THEN '' "
        "ELSE unique_identifier END, folder_id = ?, is_local = ?, is_draft = ? WHERE id = ?",
        {db::V(uid), db::V(uid), db::V(static_cast<int64_t>(leaves_drafts ? 1 : 0)), db::V(folder_id),
         db::V(folder_id), db::V(local ? 1 : 0), db::V(email.IsDraft), db::V(email.Id)});
    if (!uid.empty() && !facts.empty()) {
      if (Status kept = store::SetKezEmailDataServerFacts(account.Id, email.MessageId, facts); !kept)
        log::Error("FileRecordIn", email.Id, "what the server says of the copy is not kept", kept.error().message);
    }
    if (copy && uid.empty() && filing == Filing::Server && email.IsDraft == 0 && folder_id != drafts_id) {
      auto now = store::GetKezEmailById(email.Id);
      if (now && now->UniqueIdentifier.empty()) (void)store::MarkKezEmailMoveWaiting(email.Id, store::WaitingRoad::Filed);
    }
    if (filing == Filing::Server) (void)store::DeleteKezEmailMeta(meta.Id);
    if (Status done = tx.Commit(); !done) log::Error("FileRecordIn", email.Id, done.error().message);
  }
  if (second) {
    // Only while it still lies as it was read: a move or a removal meanwhile decided otherwise.
    auto now = store::GetKezEmailById(second->Id);
    if (now && now->FolderId == folder_id && now->UniqueIdentifier == uid && now->MessageId == email.MessageId) {
      log::Info("FileRecordIn", email.Id, "the folder's pass stored its copy first; its row", now->Identifier, "goes");
      if (const Services s = GetServices(); s.RemoveStoredCopy) s.RemoveStoredCopy(account, *now);
    }
  }
  if (filing == Filing::LocalOnly) RemoveRequestFile(meta);
  RelinkConversation(account, email, folder_id);
  Broadcast(account, email, folder_id);
}

// What every job reads afresh before it acts.
struct JobRecord {
  store::KezEmail email;
  store::KezEmailMeta meta;
  store::KezEmailData data;
  store::EmailAccount account;
  store::EmailSettings settings;
  store::KezUser user;
};

// The record's owner must have a stored login: jobs act for that user only.
Status OwnerHasLogin(int64_t owner) {
  auto token = store::GetOauthAccessTokenByKezUserId(owner);
  if (!token) return Fail(ErrorKind::Auth, "no stored login of the message's owner");
  return Ok();
}

// The record as one attempt works it: its owner has a stored login, the attempt holds the
// record's claim, and the rows are read again under the claim (the state may have moved while
// it was taken).
struct ClaimedRecord {
  std::unique_ptr<ClaimGuard> claim;
  OutboxRecord rec;
};
Result<ClaimedRecord> ClaimRecord(LiveRecords& live, int64_t email_id, const std::string& prefix,
                                  const std::string& busy) {
  auto first = ReadOutboxRecord(email_id);
  if (!first) {
    log::Error(prefix, "kez email meta not found.", first.error().message);
    return Fail(first.error().kind, "kez email meta not found.");
  }
  KEZ_CHECK(OwnerHasLogin(first->email.KezUserId));
  ClaimedRecord c;
  c.claim = std::make_unique<ClaimGuard>(live, email_id);
  if (!c.claim->ok()) return Fail(ErrorKind::Invalid, busy);
  auto again = ReadOutboxRecord(email_id);
  if (!again) return Fail(again.error().kind, "kez email meta not found.");
  c.rec = std::move(*again);
  return c;
}

Result<JobRecord> ReadJobRecord(const OutboxRecord& rec) {
  JobRecord j;
  j.email = rec.email;
  j.meta = rec.meta;
  auto data = store::GetKezEmailDataByMessageId(rec.email.EmailAccountId, rec.email.MessageId);
  if (!data) return Fail(ErrorKind::NotFound, "kez email data not found.");
  j.data = *data;
  auto account = store::GetEmailAccountById(rec.email.EmailAccountId);
  if (!account || account->EmailAccountKezUserId != rec.email.KezUserId)
    return Fail(ErrorKind::NotFound, "Email Account not found.");
  j.account = *account;
  auto settings = store::GetEmailSettingsByEmailAccountId(account->Id);
  if (!settings || settings->IsAuthenticated != 1) return Fail(ErrorKind::Auth, "Invalid Email Settings");
  j.settings = *settings;
  auto user = store::GetKezUserByKezId(rec.email.KezUserId);
  if (!user) return Fail(ErrorKind::NotFound, "Current user not found.");
  j.user = *user;
  return j;
}

// The outgoing login with the stored credentials; a refused OAuth login is renewed once.
Status CheckLogin(JobRecord& j, std::string& password, std::unique_ptr<smtp::SaslClient>& sasl,
                  SendAttempt& attempt) {
  if (j.settings.UseOauth != 1) {
    auto clear = crypto::DecryptEmailPassword(j.account.EmailAccountKezUserId, j.settings.OutgoingPassword);
    if (!clear) {
      log::Error("Netpgp decrypt password failed:", clear.error().message);
      attempt.TellFailed();
      return Fail(clear.error());
    }
    password = *clear;
  }
  sasl = OutgoingSasl(j.settings);
  Status login = smtp::ValidateSMTPConnection(OutgoingAddress(j.settings), j.settings.OutgoingSecurityType, sasl.get(),
                                              j.settings.OutgoingUsername, password, GetSmtpOptions());
  if (login) return Ok();
  // A time-out, a dropped connection or a 4xx reply says nothing about the credentials.
  if (!IsLoginRefusal(login.error())) {
    attempt.TellFailed();
    return Fail(login.error());
  }
  (void)db::Exec("UPDATE email_settings SET is_authenticated = 0 WHERE id = ?", {db::V(j.settings.Id)});
  if (j.settings.UseOauth != 1) {
    log::Error("outgoing server authentication failed:", login.error().message);
    attempt.TellFailed();
    return Fail(login.error());
  }
  log::Error("Oauth failed: for " + j.settings.OutgoingUsername, login.error().message);
  const std::string provider = store::GetOauthProvider(j.settings);
  auto tokens = store::GetEmailSettingsOAuthTokens(j.settings);
  auto fresh = accounts::GetClientAccessTokenByRefreshToken(provider, tokens ? tokens->RefreshToken : "");
  if (!fresh) {
    log::Error("errRefreshToken", fresh.error().message);
    PublishEvent("EMAIL_AUTHENTICATION_FAILED", {{"success", false},
                                                  {"email_account_id", j.account.Id},
                                                  {"email_address", j.account.EmailAccountEmail},
                                                  {"use_oauth", true}});
    attempt.TellFailed();
    return Fail(fresh.error());
  }
  (void)accounts::AutoConfigureOauthEmailSettings(provider, {fresh->AccessToken, fresh->RefreshToken, fresh->Expiry},
                                                  j.settings.OutgoingUsername, j.account);
  sasl = smtp::NewXoauth2Client(j.settings.OutgoingUsername, fresh->AccessToken);
  return Ok();
}

// A message whose final "." got no answer may be held by its server. It is never sent again on
// its own: it is reported as sent and its copy goes to Sent, as a delivery would.
Status SettleUncertainDelivery(int64_t email_id, const store::KezEmailMeta& meta, const std::string& identifier,
                               const std::string& prefix) {
  auto moved = CompareAndSetOutboxState(meta.Id, {kStatusUpload, kStateSending}, {kStatusUpload, kStateSmtp});
  if (!moved) return Fail(moved.error());
  if (*moved) {
    log::Warning(prefix, "a delivery attempt ended during DATA without an answer; the message is taken as possibly sent");
    PublishIdentifierEvent("EMAIL_SENT", identifier);
    (void)GetServices().ScheduleCopyToImapFolderTask(email_id, "sent", 1);
  }
  return Ok();
}

// The server will not take the delivered message's copy into Sent: the record is finished and
// listed in Sent from this computer alone (no UID), the user is told why, and nothing uploads it
// again. The record that changed meanwhile (filed, removed, replaced) is left to whoever changed it.
// `tell`: no earlier refusal of this copy was told (one that may pass is told when it comes).
Status KeepRefusedSentCopy(const JobRecord& j, const store::KezEmailMeta& meta, const store::EmailFolder& sent,
                           const std::string& reason, bool tell, const std::string& prefix) {
  auto moved = CompareAndSetOutboxState(meta.Id, {meta.Status, meta.State}, {kStatusImap, kStateImap});
  if (!moved) return Fail(moved.error());
  if (!*moved) return Ok();
  log::Warning(prefix, "the server refuses the copy into Sent for good; the message is listed in Sent on this "
               "computer only:", reason);
  auto fresh = store::GetKezEmailById(j.email.Id);
  FileRecordIn(j.account, fresh ? *fresh : j.email, meta, sent.Id, true, Filing::LocalOnly);
  if (tell) PublishEvent("SENT_COPY_REFUSED", {{"identifier", j.email.Identifier}, {"reason", reason}});
  RemoveReplacedDraft(j.account, j.email.KezUserId, meta.DraftEmailIdentifier, j.email.Id, meta.DraftMessageIds);
  return Ok();
}

// A delivered message whose copy waits for the server is the user's sent mail meanwhile: it is
// listed in Sent (its record whole, so the copy goes on), and the draft it replaced goes.
void ListInSentWhileWaiting(const JobRecord& j, const store::KezEmailMeta& meta, const store::EmailFolder& sent) {
  auto fresh = store::GetKezEmailById(j.email.Id);
  if (!fresh || fresh->FolderId == sent.Id) return;
  // Only while the record is still the delivered one this attempt read.
  auto same = CompareAndSetOutboxState(meta.Id, {meta.Status, meta.State}, {meta.Status, meta.State});
  if (!same || !*same) return;
  FileRecordIn(j.account, *fresh, meta, sent.Id, true, Filing::Waiting);
  RemoveReplacedDraft(j.account, j.email.KezUserId, meta.DraftEmailIdentifier, j.email.Id, meta.DraftMessageIds);
}

// The server refused the copy into `folder`. A refusal that cannot pass for this message (over
// the size the server takes) ends the copy: a delivered message is then listed in Sent from this
// computer alone, a saved draft stays in Drafts from this computer alone, and the copy of a failed
// send is not offered again. Any other refusal (a full mailbox, a temporary or unexplained NO) may
// pass: the copy is tried again after a growing pause and at each start and login, each try asking
// for the server's go-ahead before the message goes; a delivered message waits listed in Sent.
// The user is told once, with the server's answer.
Status RefusedCopy(const JobRecord& j, const store::KezEmailMeta& meta, const store::EmailFolder& target,
                   const std::string& folder, bool update_status, const CopyRefusal& refusal, Status stored,
                   const std::string& prefix) {
  const bool sent = folder == "sent";
  const bool first = KEZ_TRY(NoteCopyRefusal(j.email.Id, refusal.reason));
  if (refusal.final && sent && update_status) return KeepRefusedSentCopy(j, meta, target, refusal.reason, first, prefix);
  if (first) PublishEvent("SENT_COPY_REFUSED", {{"identifier", j.email.Identifier}, {"reason", refusal.reason}});
  if (refusal.final) {
    log::Warning(prefix, "the server refuses the copy for good; the message stays on this computer only:",
                 refusal.reason);
    if (update_status && meta.IsDraft) {
      auto moved = CompareAndSetOutboxState(meta.Id, {meta.Status, meta.State}, {kStatusImap, kStateImap});
      if (!moved) return Fail(moved.error());
      if (*moved) {
        auto fresh = store::GetKezEmailById(j.email.Id);
        FileRecordIn(j.account, fresh ? *fresh : j.email, meta, target.Id, false, Filing::LocalOnly);
      }
    }
    return Ok();
  }
  log::Warning(prefix, "the server refuses the copy for now; it is tried again:", refusal.reason);
  if (sent && update_status) ListInSentWhileWaiting(j, meta, target);
  return stored;
}

}  // namespace

void SetFolderReloadDelay(std::chrono::milliseconds delay) { Reloads().SetDelay(delay); }

void ReloadFolderAfterDelay(int64_t owner, int64_t account_id, int64_t folder_id) {
  ReloadFolderLater(owner, account_id, folder_id);
}

namespace {

Status DeliverOnce(int64_t email_id, SendAttempt& attempt, bool last_attempt);

}  // namespace

Status SendEmailFromDraft(int64_t email_id, bool last_attempt) {
  SendAttempt attempt(email_id, last_attempt);
  return attempt.End(DeliverOnce(email_id, attempt, last_attempt));
}

namespace {

Status DeliverOnce(int64_t email_id, SendAttempt& attempt, bool last_attempt) {
  const std::string prefix = Sprintf("SendEmailFromDraft[%v]", email_id);
  auto claimed = ClaimRecord(live_deliveries, email_id, prefix, "the delivery of this message is already under way");
  if (!claimed) return Fail(claimed.error());
  OutboxRecord* rec = &claimed->rec;
  store::KezEmailMeta& meta = rec->meta;
  if (meta.Status != kStatusUpload || meta.State == kStateSmtp || meta.State == kStateImap) {
    log::Info(prefix, "Already process[" + meta.Status + "/" + meta.State + "].");
    return Ok();
  }
  if (meta.SendFailed) {
    log::Info(prefix, "the send failed for good; it waits for its user");
    return Ok();
  }
  attempt.Owns(meta, rec->email.Identifier, 0);
  auto job = ReadJobRecord(*rec);
  if (!job) return Fail(job.error());
  JobRecord& j = *job;
  const std::string identifier = j.email.Identifier;

  // A record left in "sending" by an attempt that ended without knowing the server's answer to
  // the complete message (a crash, a connection lost after the final "."): it may have been
  // delivered, so it is not sent again.
  if (meta.State == kStateSending) return SettleUncertainDelivery(email_id, meta, identifier, prefix);

  auto built = BuildMailMessage(j.email, meta, j.data);
  if (!built) {
    log::Error(prefix, built.error().message);
    return Fail(built.error());
  }

  // Filing a draft is IMAP's work alone: an outgoing server that is down or refusing neither
  // keeps it from the server's Drafts nor makes it a failed send.
  if (meta.IsDraft) {
    log::Info(prefix, "Saving draft..");
    (void)GetServices().ScheduleCopyToImapFolderTask(email_id, "draft", 1);
    return Ok();
  }

  std::string password;
  std::unique_ptr<smtp::SaslClient> sasl;
  KEZ_CHECK(CheckLogin(j, password, sasl, attempt));

  (void)db::Exec("UPDATE email SET is_draft = 0 WHERE id = ?", {db::V(email_id)});
  const std::string from_state = meta.State;
  smtp::Options opts = GetSmtpOptions();
  bool end_written = false;
  bool accepted = false;
  // "sending" is taken just before the final "." goes out, so that a crash from then on never
  // sends the message blindly again; a record that changed meanwhile is not ended at all.
  opts.before_end = [&]() -> Status {
    auto moved = CompareAndSetOutboxState(meta.Id, {kStatusUpload, from_state}, {kStatusUpload, kStateSending});
    if (!moved) return Fail(moved.error());
    if (!*moved) {
      // A new send of the user replaced it: that send delivers the message, this one ends quietly.
      attempt.Disown();
      return Fail(ErrorKind::Invalid, "the outbox record changed while it was being sent");
    }
    return Ok();
  };
  opts.end_written = [&] { end_written = true; };
  opts.data_accepted = [&] {
    accepted = true;
    (void)CompareAndSetOutboxState(meta.Id, {kStatusUpload, kStateSending}, {kStatusUpload, kStateSmtp});
  };
  Status sent = smtp::SendMail(OutgoingAddress(j.settings), j.settings.OutgoingSecurityType, sasl.get(),
                               j.account.EmailAccountEmail, built->envelope, built->message,
                               j.settings.OutgoingUsername, password, opts);
  if (!sent && !accepted) {
    // Only a message whose final "." was written and then got no reply (connection lost or
    // timed out) may be held by the server: the record stays "sending", and the next attempt
    // reports it as possibly sent instead of sending it again. Everything else (a refusing
    // reply, a connection cut before the message was ended) proves it was not taken: the
    // record goes back to where it was and the attempt fails as not delivered.
    const ErrorKind kind = sent.error().kind;
    const bool no_reply = kind == ErrorKind::Network || kind == ErrorKind::Timeout || kind == ErrorKind::Tls;
    if (end_written && no_reply) {
      log::Warning(prefix, "no answer to the message; it may have been delivered", sent.error().message);
      // No attempt follows the last one to settle the record: left in "sending" it would wait
      // unreported, and a send by hand could deliver it twice.
      if (last_attempt) return SettleUncertainDelivery(email_id, meta, identifier, prefix);
      return Fail(sent.error());
    }
    (void)CompareAndSetOutboxState(meta.Id, {kStatusUpload, kStateSending}, {kStatusUpload, from_state});
    log::Error(prefix, "smtp send failed", sent.error().message);
    attempt.TellFailed();
    return Fail(sent.error());
  }

  PublishIdentifierEvent("EMAIL_SENT", identifier);
  if (store::CopyEmailToSentFolder(j.settings)) {
    (void)GetServices().ScheduleCopyToImapFolderTask(email_id, "sent", 1);
  } else {
    (void)CompareAndSetOutboxState(meta.Id, {kStatusUpload, kStateSmtp}, {kStatusImap, kStateImap});
    auto sent_folder = store::GetEmailSentFolder(j.account.Id);
    if (sent_folder && *sent_folder && (*sent_folder)->Id > 0) {
      auto fresh = store::GetKezEmailById(email_id);
      FileRecordIn(j.account, fresh ? *fresh : j.email, meta, (*sent_folder)->Id, false);
    } else {
      RemoveRequestFile(meta);
    }
    ReloadSentFolderLater(j.email.KezUserId, j.account.Id);
  }
  return Ok();
}

}  // namespace

Status CopyToImapFromDraft(int64_t email_id, const std::string& folder, bool update_status) {
  const std::string prefix = Sprintf("CopyToImapFromDraft[%v], folder[%s]", email_id, folder);
  log::Info(prefix, "Started");
  auto claimed = ClaimRecord(live_copies, email_id, prefix, "a copy of this message is already under way");
  if (!claimed && claimed.error().kind == ErrorKind::NotFound) {
    // The record left the outbox (a send of the user replaced it, it was removed): there is
    // nothing left to copy, and a copy job retried until done must not wait for it for ever.
    log::Info(prefix, "the record is no longer in the outbox; nothing to copy");
    return Ok();
  }
  if (!claimed) return Fail(claimed.error());
  OutboxRecord* rec = &claimed->rec;
  store::KezEmailMeta& meta = rec->meta;
  if (meta.Status != kStatusUpload || meta.State == kStateImap) {
    log::Info(prefix, "Already process[" + meta.Status + "/" + meta.State + "].");
    return Ok();
  }
  auto job = ReadJobRecord(*rec);
  if (!job) return Fail(job.error());
  JobRecord& j = *job;
  auto built = BuildMailMessage(j.email, meta, j.data);
  if (!built) {
    log::Error(prefix, built.error().message);
    return Fail(built.error());
  }
  std::optional<store::EmailFolder> target;
  std::string flag;
  if (folder == "sent") {
    auto f = store::GetEmailSentFolder(j.account.Id);
    if (f && *f) target = **f;
    flag = "\\Seen";
  } else if (folder == "draft") {
    auto f = store::GetEmailDraftFolder(j.account.Id);
    if (f && *f) target = **f;
    flag = "\\Draft";
  }
  if (!target || target->Id < 1) return Fail(ErrorKind::NotFound, "target folder[" + folder + "] not found");

  // The copy of a failed send that the server refused for good is not offered again (a restart or
  // a login queues it anew).
  if (!update_status && EndedByRefusal(email_id)) {
    log::Info(prefix, "the server refused this copy for good; not offered again");
    return Ok();
  }
  CopyRefusal refusal;
  imap::AppendResult copy;
  std::string facts;
  if (Status stored = AppendOnce(j.account, built->message, j.email.MessageId, target->FullName, {flag}, &refusal,
                                 &copy, &facts);
      !stored) {
    if (refusal.reason.empty()) return stored;
    return RefusedCopy(j, meta, *target, folder, update_status, refusal, std::move(stored), prefix);
  }
  auto still = store::GetKezEmailById(email_id);
  if (!still && still.error().kind != ErrorKind::NotFound) {
    // Whether the record is still there is not known: the copy stays, and the next attempt
    // finds it stored and asks again.
    log::Error(prefix, "the record could not be read after its copy was stored", still.error().message);
    return Fail(still.error());
  }
  if (!still || still->MessageId != j.email.MessageId || still->EmailAccountId != j.account.Id) {
    // The record went while its copy was being stored (a send of it by hand replaced it, the
    // user removed it): the copy would come back as a message of its own.
    (void)RemoveServerCopy(j.account, target->FullName, j.email.MessageId, folder == "draft");
    return Ok();
  }

  if (update_status) {
    auto moved = CompareAndSetOutboxState(meta.Id, {meta.Status, meta.State}, {kStatusImap, kStateImap});
    if (moved && *moved) {
      const bool is_sent = folder == "sent";
      // A delivered message listed in Sent while its copy waited becomes the server's copy now.
      if ((is_sent && (target->Id != j.email.FolderId || j.email.IsLocal)) || meta.IsDraft) {
        if (is_sent) log::Info(prefix, "removing is_draft tag");
        FileRecordIn(j.account, *still, meta, target->Id, is_sent, Filing::Server, &copy, facts);
        if (meta.IsDraft) PublishIdentifierEvent(is_sent ? "EMAIL_SENT" : "DRAFT_SAVED", j.email.Identifier);
      } else {
        RemoveRequestFile(meta);
      }
    }
  }
  ReloadFolderLater(j.email.KezUserId, j.account.Id, target->Id);
  RemoveReplacedDraft(j.account, j.email.KezUserId, meta.DraftEmailIdentifier, j.email.Id, meta.DraftMessageIds);
  log::Info(prefix, "Completed");
  return Ok();
}

Status CopyEmailsToImapFolder(const store::EmailAccount& account, std::vector<mime::Message>& messages,
                              const std::string& folder, const std::vector<std::string>& flags) {
  const std::string prefix = "CopyEmailToImapFolder.Execute[" + account.EmailAccountEmail + "]";
  auto conn = BorrowForCopy(account, prefix, folder);
  if (!conn) return Fail(conn.error());
  for (auto& m : messages) {
    auto r = (*conn)->Append(folder, flags, static_cast<int64_t>(std::time(nullptr)), m.Render());
    if (!r) {
      log::Error(prefix, "Storing email to imap error", folder, r.error().message);
      conn->state = 1;
      return Fail(r.error());
    }
  }
  return Ok();
}

Status CopyEmailToImapFolder(const store::EmailAccount& account, mime::Message& message, const std::string& folder,
                             const std::vector<std::string>& flags) {
  std::vector<mime::Message> one{message};
  return CopyEmailsToImapFolder(account, one, folder, flags);
}

std::optional<store::EmailAccount> DraftAccount(const store::KezEmail& email, int64_t kez_user_id) {
  if (email.KezUserId != kez_user_id) return std::nullopt;
  auto account = store::GetEmailAccountById(email.EmailAccountId);
  if (!account || account->EmailAccountKezUserId != kez_user_id) return std::nullopt;
  return std::move(*account);
}

bool IsReplaceableDraft(const store::KezEmail& email, int64_t kez_user_id) {
  // The user may change the From account of a message begun in another of theirs.
  auto own = DraftAccount(email, kez_user_id);
  if (!own) return false;
  const store::EmailAccount& account = *own;
  if (auto folder = store::GetEmailFolderById(email.FolderId); folder && folder->FolderEmailAccountId == account.Id) {
    if (folder->FolderType == accounts::kFolderDrafts) return true;
    auto drafts = store::GetEmailDraftFolder(account.Id);
    if (drafts && *drafts && (*drafts)->Id == folder->Id) return true;
  }
  auto meta = store::GetKezEmailMetaByEmailId(email.Id);
  return meta && (meta->Status == kStatusUpload || meta->IsDraft);
}

Status CheckReplacedDraft(int64_t kez_user_id, const std::string& identifier) {
  if (identifier.empty()) return Ok();
  auto named = store::GetKezEmailByIdentifier(identifier);
  if (!named) {
    if (named.error().kind == ErrorKind::NotFound) return Ok();
    return Fail(named.error());
  }
  if (IsReplaceableDraft(*named, kez_user_id)) return Ok();
  log::Error("CheckReplacedDraft", identifier, "names no draft of user", kez_user_id, "; the form is refused");
  return Fail(ErrorKind::Invalid, kNotAReplaceableDraft);
}

std::vector<std::string> ReplacedIdentifiers(const std::string& list) {
  std::vector<std::string> out;
  for (const auto& part : Split(list, ",")) {
    std::string id = Trim(part);
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

namespace {

// The owed removal's note of what finds the draft again: {"message_id", "account",
// "uid_validity"} and, for a draft whose UID was known, "folder": the numbering of its Drafts
// folder that UID was read under (0: not known, never taken as renumbered), and that folder. Null
// for none. A note an earlier version wrote lacks "uid_validity" (NotedByAnEarlierVersion).
nlohmann::json OwedEntry(const std::string& owed_message_ids, const std::string& identifier) {
  auto all = nlohmann::json::parse(owed_message_ids, nullptr, false);
  if (!all.is_object() || !all.contains(identifier) || !all[identifier].is_object()) return nullptr;
  const auto& entry = all[identifier];
  if (!entry.contains("message_id") || !entry["message_id"].is_string() || !entry.contains("account") ||
      !entry["account"].is_number_integer())
    return nullptr;
  return entry;
}

uint32_t ReadUnder(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("uid_validity") || !entry["uid_validity"].is_number_unsigned()) return 0;
  // Another folder that became Drafts meanwhile numbers its messages apart: its UIDVALIDITY
  // differs, and proves no renumbering of the folder the draft was read in.
  if (entry.contains("folder") && entry["folder"].is_number_integer()) {
    auto drafts = store::GetEmailDraftFolder(entry["account"].get<int64_t>());
    if (!drafts || !*drafts || (*drafts)->Id != entry["folder"].get<int64_t>()) return 0;
  }
  const uint64_t v = entry["uid_validity"].get<uint64_t>();
  return v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

// A note an earlier version wrote keeps no numbering at all (this one writes 0 where it knows
// none): whether Drafts was renumbered since cannot be told from it, and the server is asked.
bool NotedByAnEarlierVersion(const nlohmann::json& entry) { return !entry.contains("uid_validity"); }

// The removal of `identifier` owed by the record `replacing_id` is settled: a later try must not
// take another message that carries the same Message-ID for it.
void ForgetOwedMessageId(int64_t replacing_id, const std::string& identifier) {
  if (replacing_id <= 0) return;
  auto meta = store::GetKezEmailMetaByEmailId(replacing_id);
  if (!meta) return;
  auto all = nlohmann::json::parse(meta->DraftMessageIds, nullptr, false);
  if (!all.is_object() || !all.contains(identifier)) return;
  all.erase(identifier);
  (void)db::Exec("UPDATE email_meta SET draft_message_ids = ? WHERE id = ?",
                 {db::V(all.empty() ? std::string() : all.dump()), db::V(meta->Id)});
}

// Whether a removal that failed was answered for the message itself (where it is not, that it
// cannot be told which copy it is, that no road may take it) rather than cut off on the way (the
// server away, the operations stopped): a later try could then only take another message for it.
bool AnsweredForTheMessage(const Error& e) { return e.kind == ErrorKind::NotFound || e.kind == ErrorKind::Invalid; }

// The removal owed for a draft whose row is gone. A row gone proves nothing by itself (another
// client that replaced the draft expunged it, and the version it saved carries the same
// Message-ID): the draft is looked for on the server only where its Drafts folder was renumbered
// since its UID was read, under the rule of every removal by Message-ID; the row a pass stored for
// the copy under the new numbering goes with it. Settled either way unless the server could not
// be asked.
void RemoveDraftWhoseRowWent(int64_t kez_user_id, const std::string& identifier, const nlohmann::json& entry,
                             int64_t replacing_id) {
  const std::string message_id = entry["message_id"].get<std::string>();
  auto account = store::GetEmailAccountById(entry["account"].get<int64_t>());
  if (!account || account->EmailAccountKezUserId != kez_user_id) return;
  auto drafts = store::GetEmailDraftFolder(account->Id);
  if (!drafts || !*drafts || (*drafts)->Id < 1) {
    log::Warning("RemoveReplacedDraft", identifier, "is gone and its account has no Drafts folder; nothing is removed");
    return;
  }
  const store::EmailFolder& folder = **drafts;
  auto state = store::GetFolderSyncState(folder.Id);
  if (!state) {
    log::Error("RemoveReplacedDraft", identifier, "is gone; the numbering of Drafts is unreadable, the removal stays owed",
               state.error().message);
    return;
  }
  auto removed = NotedByAnEarlierVersion(entry)
                     ? RemoveDraftNotedWithoutNumbering(*account, folder.FullName, message_id)
                     : RemoveDraftRenumberedSince(*account, folder.FullName, message_id, ReadUnder(entry),
                                                  state->UidValidity);
  if (!removed) {
    log::Warning("RemoveReplacedDraft", identifier, "is gone; nothing is removed for it:", removed.error().message);
    if (AnsweredForTheMessage(removed.error())) ForgetOwedMessageId(replacing_id, identifier);
    return;
  }
  ForgetOwedMessageId(replacing_id, identifier);
  if (!*removed) return;
  log::Info("RemoveReplacedDraft", identifier, "was found again in the renumbered", folder.FullName, "at UID",
            (*removed)->uid, "and removed");
  // Read numbering first: a row carrying the UID then was stored under it.
  auto now = store::GetFolderSyncState(folder.Id);
  auto holder = store::GetKezEmailByUquieuId(account->Id, std::to_string((*removed)->uid), folder.Id);
  if (now && now->UidValidity == (*removed)->uid_validity && holder && holder->MessageId == message_id &&
      holder->KezUserId == kez_user_id && holder->Id != replacing_id) {
    if (const Services s = GetServices(); s.RemoveStoredCopy) s.RemoveStoredCopy(*account, *holder);
  }
}

void RemoveOneReplacedDraft(const store::EmailAccount& sender, int64_t kez_user_id, const std::string& identifier,
                            int64_t replacing_id, const std::string& owed_message_ids) {
  const nlohmann::json entry = OwedEntry(owed_message_ids, identifier);
  auto earlier = store::GetKezEmailByIdentifier(identifier);
  if (!earlier && earlier.error().kind == ErrorKind::NotFound) {
    if (entry.is_null()) {
      log::Info("RemoveReplacedDraft", identifier, "is gone and nothing finds it again; nothing is removed");
      return;
    }
    RemoveDraftWhoseRowWent(kez_user_id, identifier, entry, replacing_id);
    return;
  }
  if (!earlier || earlier->KezUserId != kez_user_id || earlier->Id == replacing_id) return;
  // Named by a record stored before forms were checked, or moved out of Drafts since: a
  // message that is no draft is never removed for one.
  if (!IsReplaceableDraft(*earlier, kez_user_id)) {
    log::Warning("RemoveReplacedDraft", earlier->Id, "is not a draft of the user; it stays");
    return;
  }
  // A draft begun in another of the user's accounts than the one the message goes from is
  // removed through its own account.
  std::optional<store::EmailAccount> own;
  if (earlier->EmailAccountId != sender.Id) {
    own = DraftAccount(*earlier, kez_user_id);
    if (!own) return;
  }
  const store::EmailAccount& account = own ? *own : sender;
  // A copy in the server's Drafts folder (a send failed for good, or a saved draft, stored it)
  // may not have given the row its UID yet: removed by the row alone it would come back as a
  // draft. The row goes first, so that a copy being stored meanwhile sees it gone and takes
  // itself back.
  auto drafts = store::GetEmailDraftFolder(account.Id);
  const bool has_drafts = drafts && *drafts && (*drafts)->Id > 0;
  const bool outbox_record = static_cast<bool>(store::GetKezEmailMetaByEmailId(earlier->Id));
  const bool search = has_drafts && (outbox_record || (earlier->UniqueIdentifier.empty() &&
                                                       earlier->FolderId == (*drafts)->Id));
  if (Status removed = GetServices().RemoveEmail(account, *earlier, ReadUnder(entry)); !removed) {
    // The send stands whatever became of the draft; why it stays is told here.
    log::Warning("RemoveReplacedDraft", earlier->Id, "the draft stays:", removed.error().message);
    if (AnsweredForTheMessage(removed.error())) ForgetOwedMessageId(replacing_id, identifier);
  } else {
    ForgetOwedMessageId(replacing_id, identifier);
  }
  if (!search) return;
  if (Status gone = RemoveServerCopy(account, (*drafts)->FullName, earlier->MessageId, true); !gone) {
    log::Error("RemoveReplacedDraft", earlier->Id, "its Drafts copy stays", gone.error().message);
  }
}

// What finds the user's stored message `identifier` again should its row go: null for none.
// Read in one transaction, so the numbering is the one the row's UID was read under (a pass that
// renumbers drops the rows before it keeps the new numbering, and stores rows under it after).
nlohmann::json NoteOfStoredMessage(const std::string& identifier, int64_t kez_user_id) {
  db::AllOrNothing tx;  // nothing is written: it ends undone
  if (Status begun = tx.Begin(); !begun) log::Error("OwedMessageIds", identifier, begun.error().message);
  auto row = store::GetKezEmailByIdentifier(identifier);
  if (!row || row->KezUserId != kez_user_id || row->MessageId.empty()) return nullptr;
  nlohmann::json entry = {{"message_id", row->MessageId}, {"account", row->EmailAccountId}, {"uid_validity", 0}};
  auto drafts = store::GetEmailDraftFolder(row->EmailAccountId);
  if (!row->UniqueIdentifier.empty() && drafts && *drafts && (*drafts)->Id == row->FolderId) {
    auto state = store::GetFolderSyncState(row->FolderId);
    if (state && state->UidValidity != 0) {
      entry["uid_validity"] = state->UidValidity;
      entry["folder"] = row->FolderId;
    }
  }
  return entry;
}

}  // namespace

std::string OwedMessageIds(const std::string& list, int64_t kez_user_id, const std::string& carried) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& identifier : ReplacedIdentifiers(list)) {
    if (auto entry = NoteOfStoredMessage(identifier, kez_user_id); !entry.is_null()) {
      out[identifier] = std::move(entry);
      continue;
    }
    // A draft whose row went while a replaced record owed its removal keeps that record's note.
    auto kept = OwedEntry(carried, identifier);
    if (kept.is_null()) continue;
    auto row = store::GetKezEmailByIdentifier(identifier);
    if (!row && row.error().kind == ErrorKind::NotFound) out[identifier] = std::move(kept);
  }
  return out.empty() ? std::string() : out.dump();
}

bool NoteKeeps(const std::string& owed_message_ids, const std::string& identifier) {
  return !OwedEntry(owed_message_ids, identifier).is_null();
}

void RemoveReplacedDraft(const store::EmailAccount& account, int64_t kez_user_id, const std::string& list,
                         int64_t replacing_id, const std::string& owed_message_ids) {
  for (const auto& identifier : ReplacedIdentifiers(list)) {
    RemoveOneReplacedDraft(account, kez_user_id, identifier, replacing_id, owed_message_ids);
  }
}

Result<std::unique_ptr<ClaimGuard>> TakeOverReplacedRecord(int64_t kez_user_id, const std::string& identifier,
                                                          int64_t replacing_id) {
  std::unique_ptr<ClaimGuard> hold;
  if (identifier.empty()) return hold;
  auto earlier = store::GetKezEmailByIdentifier(identifier);
  if (!earlier || earlier->KezUserId != kez_user_id || earlier->Id == replacing_id) return hold;
  // Posted to the service is sent: an upload under way cannot be called back.
  hold = std::make_unique<ClaimGuard>(LiveUploads(), earlier->Id);
  if (!hold->ok()) return Fail(ErrorKind::Invalid, kBeingSent);
  auto meta = store::GetKezEmailMetaByEmailId(earlier->Id);
  if (!meta || meta->Status != kStatusUpload) return hold;
  // Only a record that has not reached the end of its message with any server goes; the
  // condition is checked in the same statement that removes it, against a delivery that moves
  // it to "sending" at that moment.
  auto gone = db::Exec("DELETE FROM email_meta WHERE id = ? AND status = ? AND state IN (?, ?)",
                       {db::V(meta->Id), db::V(std::string(kStatusUpload)), db::V(std::string(kStateStart)),
                        db::V(std::string(kStateKezApi))});
  if (!gone) return Fail(gone.error());
  if (*gone == 0) return Fail(ErrorKind::Invalid, kBeingSent);
  if (!meta->RequestDataFilePath.empty()) {
    std::error_code ec;
    std::filesystem::remove(meta->RequestDataFilePath, ec);
  }
  log::Info("TakeOverReplacedRecord", earlier->Id, "replaced by", replacing_id);
  return hold;
}

namespace {

// The unfinished outbox records of the user (0: of every user), of one account (0: of every one).
Result<db::RawRows> UnfinishedRecords(int64_t kez_user_id, int64_t account_id) {
  std::string sql =
      "SELECT m.email_id AS email_id, m.email_type AS email_type, m.state AS state, m.is_draft AS is_draft, "
      "e.unique_identifier AS uid, m.id AS meta_id, m.send_failed AS send_failed FROM email_meta m JOIN email e ON e.id = m.email_id WHERE m.status = ?";
  db::Params params{db::V(std::string(kStatusUpload))};
  if (kez_user_id != 0) {
    sql += " AND e.kez_user_id = ?";
    params.push_back(db::V(kez_user_id));
  }
  if (account_id != 0) {
    sql += " AND e.email_account_id = ?";
    params.push_back(db::V(account_id));
  }
  return db::QueryRaw(sql, params);
}

std::string TextAt(const db::Row& row, size_t i) {
  return std::holds_alternative<std::string>(row[i]) ? std::get<std::string>(row[i]) : "";
}

}  // namespace

Result<int> QueueServerCopies(int64_t kez_user_id, int64_t account_id) {
  auto rows = KEZ_TRY(UnfinishedRecords(kez_user_id, account_id));
  const Services s = GetServices();
  int asked = 0;
  for (const auto& row : rows.rows) {
    // A delivered message waits for its copy into Sent, whatever became of the jobs before.
    if (TextAt(row, 2) != kStateSmtp) continue;
    const int64_t id = std::get<int64_t>(row[0]);
    if (Status st = s.ScheduleCopyToImapFolderTask(id, "sent", 1); !st) {
      log::Error("QueueServerCopies", id, st.error().message);
      continue;
    }
    ++asked;
  }
  return asked;
}

Result<int> SweepOutbox(int64_t kez_user_id) {
  auto rows = UnfinishedRecords(kez_user_id, 0);
  if (!rows) return Fail(rows.error());
  const Services s = GetServices();
  auto integer = [](const db::Value& v) { return std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : 0; };
  int asked = 0;
  for (const auto& row : rows->rows) {
    const int64_t id = std::get<int64_t>(row[0]);
    const std::string type = TextAt(row, 1);
    const std::string state = TextAt(row, 2);
    if (state == kStateSmtp) continue;  // QueueServerCopies below
    const int64_t meta_id = integer(row[5]);
    const bool delivery_left = state == kStateStart || state == kStateKezApi;
    // Its copy in the server's Drafts folder is made until done (made already when the Drafts
    // folder gave the row a UID; a copy stored before is found, not stored again).
    auto leave_drafts_copy = [&] {
      const bool saved_draft = integer(row[3]) != 0;
      if (!saved_draft && TextAt(row, 4).empty()) (void)s.ScheduleCopyToImapFolderTask(id, "draft", 0);
    };
    // A send that failed for good was reported as failed; it waits for its user, who may have
    // sent it again by hand, so a restart or a login must not deliver it after all.
    if (delivery_left && integer(row[6]) != 0) {
      log::Info("SweepOutbox", id, "failed for good; left for the user");
      leave_drafts_copy();
      continue;
    }
    // A record whose attempts are used up waits for its user too. A store written before the
    // outcome of a send was kept on its record knows it only from the job rows that survived:
    // the record takes it over. A record in "sending" is only settled by its delivery, never
    // sent: it goes on whatever its attempts.
    // A saved draft not yet filed is filed whatever became of earlier attempts (an older version
    // spent them on the outgoing server): filing it sends nothing.
    const bool saved_draft = integer(row[3]) != 0;
    auto used_up = s.AttemptsUsedUp && state != kStateSending && !saved_draft ? s.AttemptsUsedUp(id)
                                                                              : Result<bool>(false);
    if (!used_up) {
      log::Error("SweepOutbox", id, used_up.error().message);
      continue;
    }
    if (*used_up) {
      if (delivery_left) (void)MarkSendFailed(meta_id);
      log::Info("SweepOutbox", id, "attempts used up; left for the user");
      leave_drafts_copy();
      continue;
    }
    Status st = Ok();
    if (state == kStateStart && (type == kTypeKezApiEncrypted || type == kTypeKezApiEncryptedReply)) {
      st = s.ScheduleSendKezEncryptedEmailTask(id);
    } else {
      st = s.ScheduleUploadedEmailsTask(id);
    }
    if (!st) {
      log::Error("SweepOutbox", id, st.error().message);
      continue;
    }
    ++asked;
  }
  auto copies = QueueServerCopies(kez_user_id, 0);
  if (!copies) return Fail(copies.error());
  return asked + *copies;
}

}  // namespace kez::outgoing
