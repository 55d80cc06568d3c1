// Moving messages and conversations to another folder (also reporting spam and not spam): a
// copy in the target and \Deleted in each source folder on the server, then the store.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "mailbox/operations.h"
#include "push/catalogue.h"
#include "store/conversation_list.h"
#include "store/email_group.h"
#include "store/kez_email_data.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

Status CheckTarget(const store::EmailAccount& account, const store::EmailFolder& target) {
  if (target.Id <= 0 || target.FolderEmailAccountId != account.Id || target.FullName.empty()) {
    return Fail(ErrorKind::Invalid, "the target folder is not of this account");
  }
  return Ok();
}

Status CopyAndFlag(Frame& frame, FolderPlan& plan, const store::EmailFolder& target, const char* copy_error,
                   const char* store_error) {
  for (auto& g : plan.Groups()) {
    log::Info(frame.Tag(), "Selecting folder ", g.folder.FullName);
    KEZ_CHECK(frame.Select(g.folder, "Imap folder selection error "));
    if (auto st = frame.Imap().UidCopy(g.uids, target.FullName); !st) {
      log::Error(frame.Tag(), copy_error, st.error().message);
      return st;
    }
    if (auto st = frame.Imap().UidStore(g.uids, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
      log::Error(frame.Tag(), store_error, st.error().message);
      return st;
    }
  }
  return Ok();
}

// The server UID of a moved copy that waits in its folder for the download to give it its new
// UID: found by Message-ID among the folder's messages not marked deleted (the newest when
// there are several). None for an outbox record or a copy the server does not hold: those move
// in the store alone.
std::optional<uint32_t> WaitingCopyUid(Frame& frame, const store::EmailAccount& account, const store::KezEmail& e) {
  if (e.IsLocal || e.MessageId.empty()) return std::nullopt;
  auto meta = store::GetKezEmailMetaByEmailId(e.Id);
  if (meta || meta.error().kind != ErrorKind::NotFound) return std::nullopt;
  auto folder = store::GetEmailFolderById(e.FolderId);
  if (!folder || folder->FolderEmailAccountId != account.Id) return std::nullopt;
  if (!frame.Select(*folder, "Imap folder selection error ")) return std::nullopt;
  auto found = frame.Imap().UidSearch(imap::SearchCriteria().Header("Message-ID", e.MessageId).NotDeleted());
  if (!found || found->empty()) return std::nullopt;
  return *std::max_element(found->begin(), found->end());
}

// Moves the row in the store; only a move that was stored is announced.
bool MoveRow(Context& ctx, const std::string& tag, const store::KezEmail& row, const store::EmailFolder& target,
             bool push_removal, bool push_email) {
  store::KezEmail moved = row;
  if (auto st = store::CloneEmailToNewFolder(moved, target); !st) {
    log::Error(tag, "CloneEmailToNewFolder error", row.Identifier, st.error().message);
    return false;
  }
  if (push_removal) push::PublishEvent(ctx.hub, push::kEmailRemove, nlohmann::json(row.Identifier));
  if (push_email && ctx.broadcast_single_email) ctx.broadcast_single_email(moved.Id);
  return true;
}

}  // namespace

Status MoveEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                  const store::EmailFolder& source, const store::EmailFolder& target) {
  const std::string tag = OperationTag("MoveEmail.Execute", account);
  log::Info(tag, JoinForLog(identifiers), source.FullName, target.FullName);
  KEZ_CHECK(CheckTarget(account, target));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());

  FolderPlan plan;
  std::vector<store::KezEmail> local_only;
  std::map<std::string, bool> seen;
  std::string reload;
  for (const auto& id : identifiers) {
    auto e = FindAccountEmail(account, id);
    if (!e || seen.count(e->Identifier)) continue;
    seen[e->Identifier] = true;
    if (e->UniqueIdentifier.empty()) {
      // Moved a moment ago and not yet seen in its new folder: the server copy moves along,
      // or the server would keep the message where the store no longer has it.
      if (auto uid = WaitingCopyUid(frame, account, *e)) {
        store::KezEmail found = *e;
        found.UniqueIdentifier = std::to_string(*uid);
        if (plan.Add(account, found) && reload.empty()) reload = plan.Groups().back().folder.FullName;
        continue;
      }
      local_only.push_back(*e);
      if (reload.empty()) {
        if (auto f = store::GetEmailFolderById(e->FolderId); f && f->FolderEmailAccountId == account.Id) reload = f->FullName;
      }
    } else if (plan.Add(account, *e) && reload.empty()) {
      reload = plan.Groups().back().folder.FullName;
      for (auto& g : plan.Groups()) {
        if (g.folder.Id == e->FolderId) reload = g.folder.FullName;
      }
    }
  }
  if (plan.Empty() && local_only.empty()) return Ok();
  KEZ_CHECK(CopyAndFlag(frame, plan, target, "Imap copy error ", "Imap mark as deleted error "));

  for (auto& g : plan.Groups()) {
    for (auto& e : g.emails) {
      log::Error(tag, "Moving email ", e.Subject, "to", target.Identifier);
      MoveRow(ctx, tag, e, target, true, true);
    }
  }
  for (auto& e : local_only) {
    log::Error(tag, "Moving email ", e.Subject, "to", target.Identifier);
    MoveRow(ctx, tag, e, target, true, true);
  }
  if (!reload.empty()) ScheduleReload(ctx, account.Id, reload);
  return Ok();
}

Status MoveConversations(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                         const store::EmailFolder& source, const store::EmailFolder& target) {
  const std::string tag = OperationTag("MoveConversations.Execute", account);
  log::Info(tag, "started", JoinForLog(identifiers), source.FullName, target.FullName);
  KEZ_CHECK(CheckTarget(account, target));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());

  // Every conversation is resolved before anything changes: an unknown one changes nothing.
  std::vector<std::pair<int64_t, std::vector<store::KezEmail>>> conversations;
  for (const auto& id : identifiers) {
    auto rows = ConversationEmails(frame, id);
    if (!rows) return Fail(rows.error());
    log::Info(tag, "conversation", id, "has ", rows->size(), "emails");
    int64_t conversation_id = rows->empty() ? 0 : rows->front().ConversationID;
    conversations.emplace_back(conversation_id, std::move(*rows));
  }

  FolderPlan plan;
  for (auto& [conversation_id, rows] : conversations) {
    for (const auto& e : rows) {
      if (!e.UniqueIdentifier.empty()) {
        (void)plan.Add(account, e);
        continue;
      }
      // Not on the server yet: only the stored row moves.
      MoveRow(ctx, tag, e, target, false, !account.ConversationViewEnabled);
      if (auto st = store::DeleteEmptyConversationFolders(e.ConversationID); !st) {
        log::Error("DeleteEmptyConversationFolder error", st.error().message);
        return st;
      }
    }
  }
  log::Info(tag, "total email to move", plan.EmailCount());
  KEZ_CHECK(CopyAndFlag(frame, plan, target, "Imap move email error ", "Imap remove emails error "));
  if (account.ConversationViewEnabled && ctx.broadcast_single_conversation) {
    for (auto& [conversation_id, rows] : conversations) {
      if (conversation_id > 0) ctx.broadcast_single_conversation(conversation_id, target.Id);
    }
  }
  if (source.FolderEmailAccountId == account.Id && !source.FullName.empty()) {
    ScheduleReload(ctx, account.Id, source.FullName);
  }
  return Ok();
}

}  // namespace kez::mailbox
