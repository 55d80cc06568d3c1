// Conversation reading and actions: the opened conversation is looked up within the chosen
// account of the current user; the actions call one mailbox operation each and answer its
// error text with 403.
#include "api/conversations_controller.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/handler_support.h"
#include "mailbox/detail_views.h"
#include "mailbox/operations.h"
#include "store/conversation_list.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email_conversation.h"
#include "util/log.h"

namespace kez::api {
namespace {

// Turns requests about conversations into store lookups and mailbox operations, and their results
// into HTTP answers. Opening one narrows step by step: account, conversation, folder, the link
// between those two, the lock state, and only then the formatted detail. The actions settle the
// account first, then the folders where they need them, and run one mailbox call through OnMailbox
// whose Status decides the answer. Nothing is kept here between requests; what a handler needs
// beyond the request comes in through MessageRouteDeps.
constexpr const char* kController = "KezEmailConversationsController";
using Json = nlohmann::ordered_json;

// The steady clock never runs backwards, so a change of the system time cannot give a negative
// figure. Fractions are cut: 1.9 ms is logged as 1.
int64_t MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Answers a conversation that exists but has no folder to be shown in. Unlike the bare 404s of
// GetOne it has a body, with an empty list and zeroed paging fields.
void AnswerEmptyList(http::Response& resp) {
  Json meta{{"total", 0}, {"limit_start", 0}, {"limit_end", 0}, {"previous_page", false}, {"next_page", false}};
  AnswerJson(resp, 404, Json{{"emails", Json::array()}, {"meta", std::move(meta)}});
}

// GET /api/conversations/:id: the conversation as shown in one folder of an account of the
// current user (enabled or not), decrypted with the display passphrase when it is locked.
void GetOne(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  log::Info("KezEmailConversationsController.GetOne");
  // Times the lookups up to the formatting; a second clock further down times the formatting
  // alone.
  const auto started = std::chrono::steady_clock::now();
  const int64_t user = CurrentUserId();

  std::string account_text = req.Input("email_account_id");
  // The primary account stands in when the request names none. Its id is written back to
  // account_text because the folder filter below uses that text too.
  if (account_text.empty()) {
    if (auto primary = store::GetPrimaryEmailAccount(user)) account_text = std::to_string(primary->Id);
  }
  auto account = store::GetEmailAccountById(WholeNumber(account_text));
  // An unknown account and another user's account get the same 404, so the answer does not tell
  // which ids exist.
  if (!account || account->EmailAccountKezUserId != user) return AnswerStatus(resp, 404);

  // Only a conversation of the chosen account: another account's identifier is unknown here.
  db::ListQuery cq;
  cq.filter = {{"ConversationID", db::V(req.Param("id"))}, {"EmailAccountId", db::V(account->Id)}};
  cq.offset = 0;
  cq.limit = 1;
  auto conversations = store::GetAllKezEmailConversation(cq);
  // With a limit of 1 the size is 0 or 1, so this line covers both a failed query and no match.
  if (!conversations || conversations->size() != 1) return AnswerStatus(resp, 404);
  const store::KezEmailConversation& conversation = conversations->front();

  const std::string search = req.Input("search");
  const int encrypted_folder = static_cast<int>(WholeNumber(req.Input("is_encrypted_folder")));

  std::optional<store::EmailFolder> folder;
  // For the encrypted folder the "folder" field is not read: the folder comes from the
  // conversation's own latest one. Any value other than 1 takes the named folder instead.
  if (encrypted_folder == 1) {
    auto latest = store::GetLatestKezEmailFolderByConversationId(
        {{"ConversationId", db::V(conversation.Id)}, {"EmailAccountId", db::V(account->Id)}});
    // Two layers are checked before the move: whether the query worked, and whether it found a
    // folder.
    if (latest && *latest) folder = std::move(**latest);
  } else {
    db::ListQuery fq;
    // A folder identifier counts only together with the account and the user, so an equal
    // identifier in another account does not match.
    fq.filter = {{"Identifier", db::V(req.Input("folder"))},
                 {"FolderEmailAccountId", db::V(account_text)},
                 {"KezUserId", db::V(std::to_string(user))}};
    fq.offset = 0;
    fq.limit = 1;
    auto rows = store::GetAllEmailFolder(fq);
    if (rows && !rows->empty()) folder = std::move(rows->front());
  }
  if (!folder) return AnswerEmptyList(resp);

  // Both rows existing is not enough: the link shows that the conversation lies in this folder.
  // One that is only in the inbox answers 404 when asked for under another folder.
  auto link = store::GetKezEmailConversationFolderByConversationIdFolderId(account->Id, conversation.Id, folder->Id);
  if (!link) return AnswerStatus(resp, 404);

  auto meta = store::GetKezEmailConversationMeta(account->Id, conversation.Id);
  if (!meta) {
    log::Error("GetKezEmailConversationMeta error", meta.error().message);
    return AnswerStatus(resp, 404);
  }
  const bool locked = meta->IsLocked == 1;
  // The lock state must be known before this call, which is why the meta row is read first. The
  // result keeps the passphrase used for display apart from the one typed.
  const DisplayPassphrase pass = SettleDisplayPassphrase(req, locked);

  log::Info("Before Invoking FormatKezEmailConversationDetail took", std::to_string(MillisSince(started)) + "ms");
  const auto built = std::chrono::steady_clock::now();
  auto detail = mailbox::FormatKezEmailConversationDetail(conversation, *account, *link, pass.passphrase, search,
                                                          encrypted_folder, *folder);
  log::Info("FormatKezEmailConversationDetail took", std::to_string(MillisSince(built)) + "ms");
  Json answer;
  // A detail that could not be built still answers 200, with "conversation" set to null.
  answer["conversation"] = detail ? std::move(*detail) : Json(nullptr);
  // Remembering needs both a typed passphrase and a locked conversation; it is handed the
  // background runner from deps.
  if (!pass.typed.empty() && locked) {
    StartRememberingPassphrase(req, pass.typed, RememberMode::kWithDurationCheck, deps.run_in_background);
  }
  AnswerJson(resp, 200, answer);
}

// The body is a bare JSON string, not an object: the error text no folder is sent as "no folder"
// with its quotes.
void AnswerFailure(http::Response& resp, const Error& e) { AnswerJson(resp, 403, Json(e.message)); }

// The identifiers come from the path here, not from the "id" field as in the other actions. The
// folder goes on as text without a lookup.
void Delete(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  log::Info("KezEmailConversationsController.Delete", "started");
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const std::string folder = req.Input("folder");
  log::Info("KezEmailConversationsController.Delete", "folder", folder);
  const auto ids = IdentifierList(req.Param("id"));
  // The callback holds the locals by reference, so it must have run by the time OnMailbox returns.
  // The same holds for the other actions.
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::RemoveConversations(ctx, acc->account, folder, ids); });
  if (!st) return AnswerFailure(resp, st.error());
  AnswerJson(resp, 200, "success");
}

// Both folders are resolved before the mailbox is touched, so a wrong "dest" answers 404 with
// nothing moved. Success answers the unread counts instead of "success".
void Move(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  auto source = AccountFolder(req.Input("source"), acc->id_text);
  if (!source) return AnswerStatus(resp, 404);
  log::Info("source folder found");
  auto target = AccountFolder(req.Input("dest"), acc->id_text);
  if (!target) return AnswerStatus(resp, 404);
  log::Info("destination folder found");
  const auto ids = IdentifierList(req.Input("id"));
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) {
    return mailbox::MoveConversations(ctx, acc->account, ids, *source, *target);
  });
  if (!st) return AnswerFailure(resp, st.error());
  AnswerUnreadCounts(resp);
}

// Moves between a folder and the spam folder; a failed move answers "fail" without its text.
void MoveSpam(http::Response& resp, const MessageRouteDeps& deps, const RequestAccount& acc,
              const std::vector<std::string>& ids, const store::EmailFolder& source, const store::EmailFolder& target) {
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::MoveConversations(ctx, acc.account, ids, source, target); });
  // The status is 200 for both outcomes, so a caller has to read the body to tell them apart.
  if (!st) {
    log::Error("ReportSpam error", st.error().message);
    return AnswerJson(resp, 200, "fail");
  }
  AnswerJson(resp, 200, "success");
}

// The source folder comes from the request and its absence is a 404; the spam folder comes from
// the account and its absence answers "fail".
void ReportSpam(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  auto source = AccountFolder(req.Input("source"), acc->id_text);
  if (!source) return AnswerStatus(resp, 404);
  auto spam = AccountSpamFolder(acc->account);
  if (!spam) return AnswerJson(resp, 200, "fail");
  MoveSpam(resp, deps, *acc, IdentifierList(req.Input("id")), *source, *spam);
}

// The reverse of ReportSpam, with both ends taken from the account. No source field is read, and
// the conversations go to the inbox whatever folder they were in before.
void NotSpam(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  auto spam = AccountSpamFolder(acc->account);
  if (!spam) return AnswerJson(resp, 200, "fail");
  auto inbox = AccountInboxFolder(acc->account);
  if (!inbox) return AnswerJson(resp, 200, "fail");
  MoveSpam(resp, deps, *acc, IdentifierList(req.Input("id")), *spam, *inbox);
}

// Read marks and flags on whole conversations; only read marks have the Encrypted-folder
// variant, whose identifiers name message copies.
struct MarkAction {
  // Chooses the operation: true for flags (modes "add" and "remove"), false for read marks ("read"
  // and "unread").
  bool flag;
  // Points to a string literal, so it stays valid in the copies the bound handlers keep.
  const char* mode;
};

void Mark(http::Request& req, http::Response& resp, const MessageRouteDeps& deps, const MarkAction& a) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const auto ids = IdentifierList(req.Input("id"));
  // A flag request ignores the "encrypted" field: with encrypted=1, MarkFlag still treats the
  // identifiers as conversations.
  const bool encrypted = !a.flag && req.Input("encrypted") == "1";
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) {
    if (a.flag) return mailbox::FlagUnflagConversations(ctx, acc->account, ids, a.mode);
    return encrypted ? mailbox::ReadUnreadEncryptedConversations(ctx, acc->account, ids, a.mode)
                     : mailbox::ReadUnreadConversations(ctx, acc->account, ids, a.mode);
  });
  if (!st) return AnswerFailure(resp, st.error());
  AnswerUnreadCounts(resp);
}

// Takes no folder from the request; ArchiveConversations gets only the account and the
// identifiers.
void Archive(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const auto ids = IdentifierList(req.Input("id"));
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::ArchiveConversations(ctx, acc->account, ids); });
  if (!st) return AnswerFailure(resp, st.error());
  AnswerJson(resp, 200, "success");
}

}  // namespace

Status BindConversationsRoutes(http::Router& router, const MessageRouteDeps& deps) {
  auto mark = [](MarkAction a) -> MessageHandler {
    // The action is captured by value because the handler is called long after the binding has
    // returned. Four routes share Mark this way and differ only in this pair.
    return [a](http::Request& req, http::Response& resp, const MessageRouteDeps& d) { Mark(req, resp, d, a); };
  };
  return BindMessageHandlers(router, kController, deps,
                             {{"get:GetOne", GetOne},
                              {"delete:Delete", Delete},
                              {"put:Move", Move},
                              {"put:ReportSpam", ReportSpam},
                              {"put:NotSpam", NotSpam},
                              {"put:Archive", Archive},
                              {"put:MarkRead", mark({false, "read"})},
                              {"put:MarkUnRead", mark({false, "unread"})},
                              {"put:MarkFlag", mark({true, "add"})},
                              {"put:MarkUnFlagged", mark({true, "remove"})}});
}

}  // namespace kez::api
