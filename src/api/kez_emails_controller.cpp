// Message reading and actions: each handler chooses the account, resolves folders and
// identifiers, calls one mailbox operation and answers; failures that leave the answer as it is
// are logged with the account's address.
#include "api/kez_emails_controller.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/handler_support.h"
#include "mailbox/detail_views.h"
#include "mailbox/list_views.h"
#include "mailbox/operations.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "sync/diagnostic_search.h"
#include "util/log.h"

namespace kez::api {
namespace {

constexpr const char* kController = "Kez_emailsController";
using Json = nlohmann::ordered_json;

// GET /api/emails/:id: the message found among the current user's copies, shown with the
// passphrase the display form settles; a typed passphrase of an encrypted message is
// remembered when the user remembers passphrases.
void GetOne(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  const int64_t user = CurrentUserId();
  db::ListQuery q;
  q.filter = {{"Identifier", db::V(req.Param("id"))}, {"KezUserId", db::V(user)}};
  q.offset = 0;
  q.limit = 1;
  auto rows = store::GetAllKezEmail(q);
  if (!rows || rows->size() != 1) return AnswerStatus(resp, 404);
  const store::KezEmail& email = rows->front();
  // A copy filed under another user's account is not the current user's either.
  if (auto account = store::GetEmailAccountById(email.EmailAccountId);
      account && account->EmailAccountKezUserId != user) {
    return AnswerStatus(resp, 404);
  }
  const int encrypted_folder = static_cast<int>(WholeNumber(req.Input("is_encrypted_folder")));
  const std::string search = req.Input("search");

  auto data = store::GetKezEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  // A server copy whose record is missing is fetched again by its opening, which makes the record.
  if (!data && (data.error().kind != ErrorKind::NotFound || email.UniqueIdentifier.empty()))
    return AnswerStatus(resp, 404);
  const bool encrypted = data && data->IsEncrypted();
  const DisplayPassphrase pass = SettleDisplayPassphrase(req, encrypted);

  auto view = mailbox::FormatKezEmailDetail(email, pass.passphrase, search, encrypted_folder);
  Json answer;
  answer["email"] = view ? std::move(*view) : Json(nullptr);
  if (encrypted && pass.remember && !pass.typed.empty()) {
    StartRememberingPassphrase(req, pass.typed, RememberMode::kDurationChecked, deps.run_in_background);
  }
  AnswerJson(resp, 200, answer);
}

void Move(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  auto source = AccountFolder(req.Input("source"), acc->id_text);
  if (!source) return AnswerStatus(resp, 404);
  auto target = AccountFolder(req.Input("dest"), acc->id_text);
  if (!target) return AnswerStatus(resp, 404);
  const auto ids = IdentifierList(req.Input("id"));
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::MoveEmails(ctx, acc->account, ids, *source, *target); });
  if (!st) {
    // Refused or failed (a waiting copy that cannot be told among the folder's copies, say): the
    // reason, as for a message's delete, never the identifier list of a move made.
    LogOperationFailure("MoveEmails error[", acc->account, st.error());
    return AnswerJson(resp, 403, Json(st.error().message));
  }
  AnswerJson(resp, 200, IdentifierListJson(ids));
}

void ReportSpam(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  auto source = AccountFolder(req.Input("source"), acc->id_text);
  if (!source) return AnswerStatus(resp, 404);
  auto spam = AccountSpamFolder(acc->account);
  if (!spam) return AnswerJson(resp, 200, "fail");
  const auto ids = IdentifierList(req.Input("id"));
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::MoveEmails(ctx, acc->account, ids, *source, *spam); });
  if (!st) LogOperationFailure("Mark as spam error[", acc->account, st.error());
  AnswerJson(resp, 200, "success");
}

void NotSpam(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  auto spam = AccountSpamFolder(acc->account);
  if (!spam) return AnswerJson(resp, 200, "fail");
  auto inbox = AccountInboxFolder(acc->account);
  if (!inbox) return AnswerJson(resp, 200, "fail");
  const auto ids = IdentifierList(req.Input("id"));
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::MoveEmails(ctx, acc->account, ids, *spam, *inbox); });
  if (!st) LogOperationFailure("Mark as not spam error[", acc->account, st.error());
  AnswerJson(resp, 200, "success");
}

// Read marks and flags: the plain operation works in the folder of the first copy found, the
// encrypted-folder one ("encrypted" exactly "1") in each copy's own folder.
struct MarkAction {
  bool flag;          // flags instead of read marks
  const char* mode;   // "read"/"unread" or "add"/"remove"
  const char* label;  // plain variant's log label
  const char* encrypted_label;
};

void Mark(http::Request& req, http::Response& resp, const MessageRouteDeps& deps, const MarkAction& a) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const auto ids = IdentifierList(req.Input("id"));
  const bool encrypted = req.Input("encrypted") == "1";
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) {
    if (a.flag) {
      return encrypted ? mailbox::FlagUnflagEncryptedEmails(ctx, acc->account, ids, a.mode)
                       : mailbox::FlagUnflagEmails(ctx, acc->account, ids, a.mode);
    }
    return encrypted ? mailbox::ReadUnreadEncryptedEmails(ctx, acc->account, ids, a.mode)
                     : mailbox::ReadUnreadEmails(ctx, acc->account, ids, a.mode);
  });
  if (!st) LogOperationFailure(encrypted ? a.encrypted_label : a.label, acc->account, st.error());
  AnswerUnreadCounts(resp);
}

void Archive(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const auto ids = IdentifierList(req.Input("id"));
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) { return mailbox::ArchiveEmails(ctx, acc->account, ids); });
  if (!st) LogOperationFailure("folder archive error[", acc->account, st.error());
  AnswerJson(resp, 200, IdentifierListJson(ids));
}

// The removal of the picked copies. A removal that failed or was refused (several server copies
// carry the message and none is meant more than another, a copy not numbered yet) is logged as
// the other actions log theirs and answered with its reason, as a conversation's delete is: the
// identifier list would tell the user that rows went which the server still holds.
void Delete(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const auto ids = IdentifierList(req.Param("id"));
  const bool encrypted = req.Input("delete_from_encrypted_folder") == "1";
  Status st = OnMailbox(deps, [&](mailbox::Context& ctx) -> Status {
    if (encrypted) return mailbox::RemoveEncryptedEmails(ctx, acc->account, ids);
    auto removed = mailbox::RemoveEmails(ctx, acc->account, ids);
    if (!removed) return Fail(removed.error());
    return Ok();
  });
  if (!st) {
    LogOperationFailure(encrypted ? "DeleteEncryptedEmails error[" : "DeleteEmails error[", acc->account, st.error());
    return AnswerJson(resp, 403, Json(st.error().message));
  }
  AnswerJson(resp, 200, IdentifierListJson(ids));
}

// One message out of an open conversation: the answer shows where it went (its trash copy), or
// that it is gone.
void DeleteConversationEmail(http::Request& req, http::Response& resp, const MessageRouteDeps& deps) {
  log::Info("Kez_emailsController.DeleteConversationEmail");
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  const auto ids = IdentifierList(req.Param("id"));
  if (ids.size() != 1) return AnswerJson(resp, 400, "fail");
  auto ctx = MailboxOf(deps);
  if (!ctx) return AnswerJson(resp, 400, Json{{"error", ctx.error().message}});
  if (req.Input("delete_from_encrypted_folder") == "1") {
    Status st = mailbox::RemoveEncryptedEmails(**ctx, acc->account, ids);
    if (!st) return AnswerJson(resp, 400, Json{{"error", st.error().message}});
    return AnswerJson(resp, 200, Json::object());
  }
  auto trashed = mailbox::RemoveEmails(**ctx, acc->account, ids);
  if (!trashed) return AnswerJson(resp, 400, Json{{"error", trashed.error().message}});
  std::string listed;
  for (const auto& id : *trashed) listed += (listed.empty() ? "" : ",") + id;
  log::Info("trashedIdentifiers", "[" + listed + "]");
  if (trashed->empty()) return AnswerJson(resp, 200, Json::object());
  auto copy = store::GetKezEmailByIdentifier(trashed->front());
  if (!copy) return AnswerJson(resp, 200, Json{{"deleted", true}});
  auto folder = store::GetEmailFolderById(copy->FolderId);
  if (!folder) return AnswerJson(resp, 200, Json::object());
  AnswerJson(resp, 200, Json{{"email", mailbox::FormatKezEmail(*copy, *folder)}});
}

void Search(http::Request& req, http::Response& resp) {
  auto acc = GetEmailAccount(req, resp);
  if (!acc) return;
  if (auto found = sync::Search(acc->account); !found) log::Error("imap search error", found.error().message);
  AnswerJson(resp, 200, "search");
}

}  // namespace

Status BindKezEmailsRoutes(http::Router& router, const MessageRouteDeps& deps) {
  auto mark = [](MarkAction a) -> MessageHandler {
    return [a](http::Request& req, http::Response& resp, const MessageRouteDeps& d) { Mark(req, resp, d, a); };
  };
  // Post, GetAll and Put are routes of the table whose handlers read, change and answer nothing.
  auto empty = [](http::Request& req, http::Response& resp, const MessageRouteDeps&) { EmptyHandler(req, resp); };
  return BindMessageHandlers(
      router, kController, deps,
      {{"get:GetOne", GetOne},
       {"put:Move", Move},
       {"put:ReportSpam", ReportSpam},
       {"put:NotSpam", NotSpam},
       {"put:Archive", Archive},
       {"delete:Delete", Delete},
       {"delete:DeleteConversationEmail", DeleteConversationEmail},
       {"put:MarkRead", mark({false, "read", "ReadEmails error[", "ReadEncryptedEmails error["})},
       {"put:MarkUnRead", mark({false, "unread", "UnreadEmails error[", "UnreadEncryptedEmails error["})},
       {"put:MarkFlag", mark({true, "add", "FlagEmails error[", "FlagEncryptedEmails error["})},
       {"put:MarkUnFlagged", mark({true, "remove", "UnflagEmails error[", "UnflagEncryptedEmails error["})},
       {"get:Search", [](http::Request& req, http::Response& resp, const MessageRouteDeps&) { Search(req, resp); }},
       {"post:Post", empty},
       {"get:GetAll", empty},
       {"put:Put", empty}});
}

}  // namespace kez::api
