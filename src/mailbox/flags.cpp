// Read and unread marks and flags: \Seen or \Flagged set or cleared folder by folder on the
// server, then every stored copy of each message (same Message-ID) follows in the store.
#include "accounts/folder_names.h"
#include "mailbox/operations.h"
#include "push/broadcasts.h"
#include "store/email_group.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

struct MarkKind {
  const char* flag;          // the IMAP flag
  const char* store_error;   // what a failed UID STORE is logged as
  // Writes the state on every copy of the message.
  void (*group_write)(int64_t account_id, int64_t user_id, const std::string& message_id, int value);
  // A copy without a UID: only its own row changes at once (read marks), or its whole group
  // with the others after the server step (flags).
  bool own_row_without_uid;
};

const MarkKind kRead{"\\Seen", "Imap mark as read error ", store::MarkEmailGroupReadUnread, true};
const MarkKind kFlag{"\\Flagged", "Imap mark as flagged error ", store::MarkEmailGroupFlaggedUnflagged, false};

void GroupWrite(const MarkKind& kind, const store::KezEmail& e, int value) {
  kind.group_write(e.EmailAccountId, e.KezUserId, e.MessageId, value);
}

// The read mark alone, where the row was read: a move that took it elsewhere meanwhile (another
// request, the opening's own download) keeps its place.
void OwnRowWrite(const store::KezEmail& e, int value) { (void)store::SetKezEmailReadInPlace(e, value); }

// Sends the flag change folder by folder; then the recorded rows follow in the store.
Status Apply(Frame& frame, FolderPlan& plan, const MarkKind& kind, bool set, const std::vector<store::KezEmail>& later,
             int value) {
  for (auto& g : plan.Groups()) {
    log::Info(frame.Tag(), "Selecting folder ", g.folder.FullName);
    KEZ_CHECK(frame.Select(g.folder, "Imap folder[" + g.folder.FullName + "] selection error "));
    auto st = frame.Imap().UidStore(g.uids, set ? imap::StoreOp::Add : imap::StoreOp::Remove, {kind.flag}, true);
    if (!st) {
      log::Error(frame.Tag(), kind.store_error, st.error().message);
      return st;
    }
  }
  for (auto& g : plan.Groups()) {
    for (auto& e : g.emails) GroupWrite(kind, e, value);
  }
  for (auto& e : later) GroupWrite(kind, e, value);
  return Ok();
}

// The message variants: the identifiers may lie in several folders, each gets its own SELECT.
Status MarkMessages(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                    const MarkKind& kind, bool set, const std::string& tag, bool refresh_counters) {
  log::Info(tag, JoinForLog(identifiers));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  const int value = set ? 1 : 0;
  FolderPlan plan;
  std::vector<store::KezEmail> later;
  for (const auto& id : identifiers) {
    auto e = FindAccountEmail(account, id);
    if (!e) {
      log::Error(tag, "Could not find the email in the db", id);
      continue;
    }
    if (!e->UniqueIdentifier.empty()) {
      (void)plan.Add(account, *e);
    } else if (kind.own_row_without_uid) {
      OwnRowWrite(*e, value);
    } else {
      later.push_back(*e);
    }
  }
  if (plan.Empty() && later.empty()) {
    log::Info(tag, "existing email list is empty");
    return Ok();
  }
  KEZ_CHECK(Apply(frame, plan, kind, set, later, value));
  if (refresh_counters && ctx.refresh_folder_status) {
    for (auto& g : plan.Groups()) {
      if (g.folder.FolderType == accounts::kFolderInbox) continue;
      const std::string key = "status:" + std::to_string(account.Id) + ":" + g.folder.Identifier;
      ctx.delayed.Schedule(
          key, ctx.reload_delay,
          [&ctx, account_id = account.Id, identifier = g.folder.Identifier] {
            auto acc = store::GetEmailAccountById(account_id);
            if (!acc) return;
            auto s = store::GetEmailSettingsByEmailAccountId(acc->Id);
            if (!s || s->IsAuthenticated != 1) return;
            ctx.refresh_folder_status(*acc, *s, identifier);
          },
          account.Id);
    }
  }
  return Ok();
}

Status MarkConversations(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                         const MarkKind& kind, bool set, const std::string& tag) {
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  const int value = set ? 1 : 0;
  FolderPlan plan;
  for (const auto& id : identifiers) {
    auto rows = ConversationEmails(frame, id);
    if (!rows) return Fail(rows.error());
    for (const auto& e : *rows) {
      // Copies that are only local take the new state at once, every copy of the message.
      if (e.UniqueIdentifier.empty()) GroupWrite(kind, e, value);
      else (void)plan.Add(account, e);
    }
  }
  log::Info(tag, "total emails to flag/unflag", plan.EmailCount());
  if (plan.Empty()) return Ok();
  return Apply(frame, plan, kind, set, {}, value);
}

}  // namespace

Status ReadUnreadEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                        const std::string& mode) {
  const std::string tag = "ReadUnreadEmails.Execute[" + account.EmailAccountEmail + ", " + mode + "]";
  return MarkMessages(ctx, account, identifiers, kRead, mode == "read", tag, true);
}

Status ReadUnreadEncryptedEmails(Context& ctx, const store::EmailAccount& account,
                                 const std::vector<std::string>& identifiers, const std::string& mode) {
  return MarkMessages(ctx, account, identifiers, kRead, mode == "read", OperationTag("ReadUnreadEncryptedEmails.Execute", account),
                      false);
}

Status ReadUnreadEncryptedConversations(Context& ctx, const store::EmailAccount& account,
                                        const std::vector<std::string>& identifiers, const std::string& mode) {
  return MarkMessages(ctx, account, identifiers, kRead, mode == "read",
                      OperationTag("ReadUnreadEncryptedConversations.Execute", account), false);
}

Status ReadUnreadConversations(Context& ctx, const store::EmailAccount& account,
                               const std::vector<std::string>& identifiers, const std::string& mode) {
  return MarkConversations(ctx, account, identifiers, kRead, mode == "read", OperationTag("ReadUnreadConversations.Execute", account));
}

void MarkConversationLatestEmailRead(Context& ctx, const std::string& tag, int64_t account_id, int64_t conversation_id,
                                     const std::string& identifier) {
  const bool queued = ctx.read_marks.Run(account_id, [&ctx, tag, account_id, conversation_id, identifier] {
    auto account = store::GetEmailAccountById(account_id);
    if (!account) return;
    if (auto st = ReadUnreadEmails(ctx, *account, {identifier}, "read"); !st) {
      log::Error(tag, "email mark as read error", st.error().message);
      return;
    }
    push::BroadcastEmailConversationStatusNotification(ctx.hub, conversation_id);
  });
  if (!queued) log::Info(tag, "the mailbox operations are stopped; the message stays unread", identifier);
}

Status FlagUnflagEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                        const std::string& mode) {
  return MarkMessages(ctx, account, identifiers, kFlag, mode == "add", OperationTag("FlagUnflagEmails.Execute", account), false);
}

Status FlagUnflagEncryptedEmails(Context& ctx, const store::EmailAccount& account,
                                 const std::vector<std::string>& identifiers, const std::string& mode) {
  return MarkMessages(ctx, account, identifiers, kFlag, mode == "add", OperationTag("FlagUnflagEncryptedEmails.Execute", account),
                      false);
}

Status FlagUnflagConversations(Context& ctx, const store::EmailAccount& account,
                               const std::vector<std::string>& identifiers, const std::string& mode) {
  log::Info(OperationTag("FlagUnflagConversations.Execute", account), "mode", mode);
  return MarkConversations(ctx, account, identifiers, kFlag, mode == "add", OperationTag("FlagUnflagConversations.Execute", account));
}

}  // namespace kez::mailbox
