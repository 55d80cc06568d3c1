// Folder page handlers: one page of a folder's conversations or messages (or of the virtual
// Encrypted folder) read from the store, the search pages, and the start of the work that brings
// in what the store lacks (check-mail job on page 1, background fetch on a short later page).
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/email_folders_controller.h"
#include "api/handler_support.h"
#include "http/routes.h"
#include "mailbox/encrypted_folder.h"
#include "mailbox/list_views.h"
#include "mailbox/unread_count.h"
#include "store/conversation_list.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/kez_email.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::api {
namespace {

using nlohmann::ordered_json;
using Deps = std::shared_ptr<const EmailFoldersDeps>;
using Clock = std::chrono::steady_clock;

// Answers folder pages from the store alone, as rows plus a meta object with counts and paging
// keys. The plain page handlers settle the account and folder, count, read the rows and then
// compare what the store holds with the folder's server count. If the store is behind and the page
// is short, the meta asks the client to wait; a later page also starts a background fetch, while
// page 1 starts the check for new mail. The Encrypted folder and searches branch off before that
// and start no such work.
const char* const kController = "Email_foldersController";

// Measured on the steady clock, so a change of the system time cannot distort the logged
// durations.
int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The request's "email_account_id", or the current user's primary account's id, or empty.
std::string AccountIdText(const http::Request& req, int64_t user) {
  std::string text = req.Input("email_account_id");
  // Only an absent id is replaced. The result stays text because empty means that there is no
  // account at all, which the account lookups test for.
  if (text.empty()) {
    if (auto primary = store::GetPrimaryEmailAccount(user)) text = std::to_string(primary->Id);
  }
  return text;
}

// The account of that id when it is one of the current user's; another user's account is as
// unknown as one that does not exist.
std::optional<store::EmailAccount> OwnAccount(const std::string& id_text, int64_t user) {
  // User 0 is turned away first; otherwise an account stored with owner 0 would pass the owner
  // test below.
  if (id_text.empty() || user == 0) return std::nullopt;
  auto account = store::GetEmailAccountById(WholeNumber(id_text));
  if (!account || account->EmailAccountKezUserId != user) return std::nullopt;
  return *account;
}

// The account of that id, whoever owns it: the folder pages answer another user's account with
// the empty page of an account without that folder, since the folder lookup is the current
// user's alone.
std::optional<store::EmailAccount> KnownAccount(const std::string& id_text) {
  if (id_text.empty()) return std::nullopt;
  // The owner is left to the callers: GetConversations and GetOne compare it next and look for the
  // folder only in an account of the current user.
  auto account = store::GetEmailAccountById(WholeNumber(id_text));
  if (!account) return std::nullopt;
  return *account;
}

// Finds one folder by its Identifier within the account. The user is part of the filter, so
// another user's folder is not found; a failed query gives none as well.
std::optional<store::EmailFolder> FolderOf(const std::string& identifier, const std::string& account_text,
                                           int64_t user) {
  db::ListQuery q;
  q.filter = {{"Identifier", db::V(identifier)},
              {"FolderEmailAccountId", db::V(WholeNumber(account_text))},
              {"KezUserId", db::V(user)}};
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// Whether the account's stored settings are marked as authenticated. Missing settings count as not
// set up.
bool ServerLoginSetUp(int64_t account_id) {
  auto s = store::GetEmailSettingsByEmailAccountId(account_id);
  return s && s->IsAuthenticated == 1;
}

// The page handlers take their figures from here, so the offset and limit used for the rows agree
// with those behind the paging keys.
mailbox::PageFigures FiguresOf(const http::Request& req) {
  return mailbox::PageFiguresOf(WholeNumber(req.Input("page")), WholeNumber(req.Input("limit")));
}

// The meta of an Encrypted folder page before its rows: the paging keys stay empty unless the
// page has rows, when they are set in place (the keys keep this order).
ordered_json EncryptedPageMeta(int64_t total, const mailbox::PageFigures& p) {
  ordered_json meta = ordered_json::object();
  meta["total"] = total;
  meta["unseen"] = 0;
  meta["limit_start"] = 0;
  meta["limit_end"] = 0;
  // Taken from the page number alone: page 3 of an empty folder still has a previous page.
  meta["previous_page"] = p.page > 1;
  meta["next_page"] = false;
  meta["is_encrypted_folder"] = 1;
  return meta;
}

// Turns the rows into a JSON array, [] when there are none, so clients can loop without a null
// test. The vector comes by value so that callers can move a page in instead of copying it.
ordered_json Rows(std::vector<ordered_json> rows) {
  return rows.empty() ? ordered_json::array() : ordered_json(std::move(rows));
}

// Page 1 of a folder brings in its new mail: the check-mail job, and for an inbox the import of
// service-held messages.
void StartFirstPageWork(const EmailFoldersDeps& deps, int64_t user, const store::EmailAccount& account,
                        const store::EmailFolder& folder) {
  // A check that cannot be scheduled is only logged, since the stored page can be answered without
  // it.
  if (auto st = deps.schedule_check(user, account.Id, folder.Identifier); !st) {
    log::Error("ScheduleCheckEmailTask failed", st.error().message);
  }
  if (store::IsInbox(folder)) deps.request_encrypted_mail({user, "Folder visit"});
}

// ---- The virtual Encrypted folder.

void EncryptedEmails(http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  const std::string account_text = AccountIdText(req, user);
  const auto p = FiguresOf(req);
  const std::string search = req.Input("search");
  store::EncryptedFilter filter{{"EmailAccountId", db::V(WholeNumber(account_text))},
                                {"KezUserId", db::V(user)},
                                {"IsDeleted", db::V(0)}};
  // The search goes into the one filter that the total, the rows and the unseen count all use, so
  // the three stay consistent.
  if (!search.empty()) filter["Subject__contains"] = db::V(search);

  int64_t total = 0;
  // For an account that is not the user's the total stays 0 and no query runs. The answer is then
  // the empty page with 200, the same as for an account without encrypted messages.
  const bool own = OwnAccount(account_text, user).has_value();
  if (own) {
    auto count = mailbox::GetEncryptedKezEmailTotal(filter);
    if (!count) {
      log::Error("GetEncryptedKezEmailTotal error", count.error().message);
      return AnswerStatus(resp, 422);
    }
    total = *count;
  }
  ordered_json meta = EncryptedPageMeta(total, p);
  ordered_json emails = ordered_json::array();
  if (total > 0) {
    mailbox::SetPagingKeys(meta, p, total);
    auto rows = mailbox::GetAllFormattedEncryptedKezEmail(filter, {"time_sent"}, {"desc"}, p.offset, p.limit);
    // A failed read is answered as null, which a client can tell from the [] of a page without
    // rows.
    emails = rows ? Rows(std::move(*rows)) : ordered_json(nullptr);
    // Added only after the rows are read, as the filter is changed in place and would otherwise
    // limit the page to unread messages. If this count fails, unseen keeps its 0.
    filter["IsRead"] = db::V(0);
    if (auto unseen = mailbox::GetEncryptedKezEmailTotal(filter)) meta["unseen"] = *unseen;
  }
  AnswerJson(resp, 200, ordered_json{{"emails", std::move(emails)}, {"meta", std::move(meta)}});
}

// Takes the same course as EncryptedEmails, but the total and the rows are conversations while
// unseen still counts messages. Unseen can therefore be larger than the total.
void EncryptedConversations(http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  const std::string account_text = AccountIdText(req, user);
  log::Info("Fetching encrypted conversations for ", account_text);
  const auto p = FiguresOf(req);
  const std::string search = req.Input("search");
  store::EncryptedFilter filter{{"EmailAccountId", db::V(WholeNumber(account_text))},
                                {"KezUserId", db::V(user)},
                                {"IsDeleted", db::V(0)}};
  if (!search.empty()) filter["Subject__contains"] = db::V(search);

  int64_t total = 0;
  if (OwnAccount(account_text, user)) {
    auto count = mailbox::GetEncryptedKezEmailConversationTotal(filter);
    if (!count) {
      log::Info("GetEncryptedKezEmailConversationTotal error", count.error().message);
      return AnswerStatus(resp, 422);
    }
    total = *count;
  }
  log::Info("total encrypted kez email conversation", total);
  ordered_json meta = EncryptedPageMeta(total, p);
  ordered_json conversations = ordered_json::array();
  if (total > 0) {
    mailbox::SetPagingKeys(meta, p, total);
    conversations =
        Rows(mailbox::GetAllFormattedEncryptedKezEmailConversations(filter, {"time_sent"}, {"desc"}, p.offset, p.limit));
    // From here on the filter selects unread messages only, so the rows have to be read before
    // this line.
    filter["IsRead"] = db::V(0);
    if (auto unseen = mailbox::GetEncryptedKezEmailTotal(filter)) meta["unseen"] = *unseen;
  }
  AnswerJson(resp, 200, ordered_json{{"conversations", std::move(conversations)}, {"meta", std::move(meta)}});
}

// ---- Conversation pages.

void ConversationSearch(http::Request& req, http::Response& resp, int64_t user, const store::EmailAccount& account,
                        const store::EmailFolder& folder, const std::string& search) {
  log::Info("Email_foldersController.GetConversationTextSearchResult");
  log::Info("Fetching emails of the folder ", folder.FullName);
  const auto p = FiguresOf(req);
  const std::string prefix = folder.FullName + "[page = " + std::to_string(p.page) + "]->";
  store::ConversationFilter filter{{"FolderId", db::V(folder.Id)},
                                   {"KezUserId", db::V(user)},
                                   {"Subject__contains", db::V(search)},
                                   {"IsDeleted", db::V(0)},
                                   {"EmailAccountId", db::V(account.Id)}};
  auto total = store::GetAllKezEmailConversationTotal(filter);
  if (!total) {
    log::Error("GetAllKezEmailConversationTotal error", total.error().message);
    return AnswerStatus(resp, 422);
  }
  auto stored = store::GetAllKezEmailTotal({{"FolderId", db::V(folder.Id)},
                                            {"KezUserId", db::V(user)},
                                            {"Subject__icontains", db::V(search)},
                                            {"IsDeleted", db::V(0)},
                                            {"EmailAccountId", db::V(account.Id)}});
  if (!stored) {
    log::Error("GetAllKezEmailTotal error", stored.error().message);
    return AnswerStatus(resp, 422);
  }
  log::Info("Conversation total", *total, "Email total", *stored);
  auto rows = mailbox::GetAllFormattedKezEmailConversation(filter, {"latest_time_sent"}, {"desc"}, p.offset, p.limit,
                                                           folder, static_cast<uint32_t>(*total), true);
  // A failed read shows as an empty page, whereas a failed count above ends the request with 422.
  std::vector<ordered_json> page = rows ? std::move(*rows) : std::vector<ordered_json>{};
  log::Info(prefix, "total conversations fetched from db", page.size());

  // The total and the paging keys rest on the folder's server count, as they do on GetOne's plain
  // page.
  const int64_t server_count = folder.MailCount;
  ordered_json meta = ordered_json::object();
  meta["total"] = server_count;
  meta["unseen"] = folder.Unseen;
  mailbox::SetPagingKeys(meta, p, server_count);
  meta["is_encrypted_folder"] = 0;
  meta["unread_email_count"] = mailbox::ToJson(mailbox::GetUnreadEmailCount(user));
  meta["folder_type"] = folder.FolderType;
  AnswerJson(resp, 200, ordered_json{{"conversations", Rows(std::move(page))}, {"meta", std::move(meta)}});
}

// Answers one page of a folder's conversations. An unknown account gives 404, but a folder that is
// not found gives an empty page with 200, so a client can show an account whose folders are not
// stored yet.
void GetConversations(const Deps& deps, http::Request& req, http::Response& resp) {
  log::Info("Email_foldersController.GetConversations");
  const std::string identifier = req.Param("id");
  // The virtual folder has no stored row, so it must branch off before the folder lookup, which
  // would treat it as missing.
  if (identifier == "encrypted") return EncryptedEmails(req, resp);
  const int64_t user = store::GetCurrentKezUserId();
  const std::string account_text = AccountIdText(req, user);
  const std::string search = req.Input("search");
  auto account = KnownAccount(account_text);
  if (!account) return AnswerStatus(resp, 404);
  const bool own = user != 0 && account->EmailAccountKezUserId == user;
  auto folder = own ? FolderOf(identifier, account_text, user) : std::nullopt;
  if (!folder) {
    // Whether another user's account has its login set up is not this user's to learn.
    ordered_json meta = {{"total", 0},           {"limit_start", 0},    {"limit_end", 0},
                         {"previous_page", false}, {"next_page", false}, {"wait_for_more", own && ServerLoginSetUp(account->Id)}};
    return AnswerJson(resp, 200, ordered_json{{"conversations", ordered_json::array()}, {"meta", std::move(meta)}});
  }
  // Searches leave here, before the comparison with the server count, so they start neither a
  // fetch nor a check for new mail.
  if (!search.empty()) return ConversationSearch(req, resp, user, *account, *folder, search);

  log::Info("Fetching email conversations of the folder ", folder->FullName);
  const auto p = FiguresOf(req);
  const std::string prefix = folder->FullName + "[page = " + std::to_string(p.page) + "]->";
  store::ConversationFilter filter{{"FolderId", db::V(folder->Id)},
                                   {"KezUserId", db::V(user)},
                                   {"IsDeleted", db::V(0)},
                                   {"EmailAccountId", db::V(account->Id)}};
  // The same four conditions in the form the message count takes. This one stays constant, while
  // `filter` gets another key further down.
  const db::Filter email_filter{{"FolderId", db::V(folder->Id)},
                                {"KezUserId", db::V(user)},
                                {"IsDeleted", db::V(0)},
                                {"EmailAccountId", db::V(account->Id)}};
  log::Info(folder->FullName, "emailFolder count", folder->MailCount);
  auto t = Clock::now();
  auto total = store::GetAllKezEmailConversationTotal(filter);
  log::Info(prefix, "GetAllKezEmailConversationTotal took", MillisSince(t), "ms");
  if (!total) {
    log::Error("GetAllKezEmailConversationTotal error", total.error().message);
    return AnswerStatus(resp, 422);
  }
  t = Clock::now();
  auto stored = store::GetAllKezEmailTotal(email_filter);
  log::Info(prefix, "GetAllKezEmailTotal took", MillisSince(t), "ms");
  if (!stored) {
    log::Error("GetAllKezEmailTotal error", stored.error().message);
    return AnswerStatus(resp, 422);
  }
  log::Info("Conversation total", *total, "Email total", *stored);
  log::Info(prefix, "retrieving email conversations from database with limitStart", p.offset, "limit", p.limit);
  t = Clock::now();
  auto rows = mailbox::GetAllFormattedKezEmailConversation(filter, {"latest_time_sent"}, {"desc"}, p.offset, p.limit,
                                                           *folder, static_cast<uint32_t>(*total));
  log::Info(prefix, "GetAllFormattedKezEmailConversation took", MillisSince(t), "ms");
  std::vector<ordered_json> page = rows ? std::move(*rows) : std::vector<ordered_json>{};
  // Has to be taken while `page` still holds its rows; they are moved into the answer at the end.
  const auto tie = mailbox::TieGroupOf(page);
  const int64_t shown = static_cast<int64_t>(page.size());
  log::Info(prefix, "total conversations fetched from db", shown);
  log::Info(prefix, "Total emails in Imap mailbox", folder->MailCount);
  log::Info(prefix, "Total emails in database", *stored);
  log::Info(prefix, "Current Page no.", p.page);

  ordered_json meta = ordered_json::object();
  meta["total"] = *total;
  meta["unseen"] = folder->Unseen;
  mailbox::SetPagingKeys(meta, p, *total);
  meta["is_encrypted_folder"] = 0;

  bool wait_for_more = false;
  const int64_t listed = mailbox::ListedOnServer(*account, *folder, *stored);
  // Both conditions are needed: the store lacks messages, and this page came out short. With 120
  // on the server, 80 listed and a limit of 25, a page of 25 rows is complete and asks for
  // nothing, while a page of 10 rows sets wait_for_more.
  if (listed < static_cast<int64_t>(folder->MailCount) && shown < p.limit) {
    log::Info(prefix, "not all conversations were fetched from imap for this page. Fetch conversations through imap");
    wait_for_more = true;
    // Page 1 is left out because StartFirstPageWork below already brings in mail for it.
    if (p.page > 1) {
      mailbox::FetchMoreRequest fetch{user, account->Id, listed, folder->Id, p, prefix};
      // The request data and the shared pointer are copied into the task, as it may still run
      // after this handler has returned and its locals are gone.
      deps->run_in_background([deps, fetch] { mailbox::FetchMoreConversations(fetch, deps->fetch); });
    }
  }
  meta["wait_for_more"] = wait_for_more;

  // The time of the last row becomes the point from which the next count goes on. The ids go with
  // it so that conversations with that same time can be told apart from those already on this
  // page. The filter is no longer fit for the folder total after this.
  filter["LatestTimeSent"] = db::V(tie.last_time);
  t = Clock::now();
  auto next = store::GetKezEmailConversationsNextCount(filter, tie.ids);
  log::Info(prefix, "GetKezEmailConversationsNextCount took", MillisSince(t), "ms");
  // The page is still answered when this count fails: nextMailsCount is then absent and next_page
  // keeps the value SetPagingKeys gave it.
  if (!next) {
    log::Error("GetKezEmailConversationsNextCount error", next.error().message);
  } else {
    log::Info(prefix, "nextMailsCount", *next);
    meta["nextMailsCount"] = *next;
    // Can only turn next_page on. A count of 0 leaves the value worked out from the total.
    if (*next > 0) meta["next_page"] = true;
  }
  meta["unread_email_count"] = mailbox::ToJson(mailbox::GetUnreadEmailCount(user));
  meta["folder_type"] = folder->FolderType;
  meta["lastConversationLastTimeSent"] = tie.last_time;
  meta["folder"] = store::ToJson(*folder);

  // Started after the rows are read, so this answer shows the store as it was before the check;
  // new mail appears on a later request.
  if (p.page == 1) StartFirstPageWork(*deps, user, *account, *folder);
  AnswerJson(resp, 200, ordered_json{{"conversations", Rows(std::move(page))}, {"meta", std::move(meta)}});
}

// ---- Message pages.

void MessageSearch(http::Request& req, http::Response& resp, int64_t user, const store::EmailFolder& folder,
                   const std::string& search) {
  const auto p = FiguresOf(req);
  auto rows = mailbox::SearchFolderEmails(folder, user, search, p.offset, p.limit);
  const db::Filter stored_filter{{"FolderId", db::V(folder.Id)}, {"KezUserId", db::V(user)}};
  // The counts cover the folder's stored messages, as the search text is not part of this filter.
  // A failed total counts as 0.
  const int64_t total = store::GetAllKezEmailTotal(stored_filter).value_or(0);
  // A copy, so the unread condition stays out of the filter for the total.
  db::Filter unread_filter = stored_filter;
  unread_filter.emplace_back("IsRead", db::V(0));
  auto unseen = store::GetAllKezEmailTotal(unread_filter);

  ordered_json meta = ordered_json::object();
  meta["total"] = total;
  meta["unseen"] = unseen.value_or(0);
  mailbox::SetPagingKeys(meta, p, total);
  // A failed unread count does not cost the client its hits: unseen is given as 0 and the reason
  // is added under "err".
  if (!unseen) meta["err"] = unseen.error().message;
  ordered_json emails = rows ? Rows(std::move(*rows)) : ordered_json::array();
  AnswerJson(resp, 200, ordered_json{{"emails", std::move(emails)}, {"meta", std::move(meta)}});
}

// The message counterpart of GetConversations, with the same order of branches: Encrypted folder,
// account, folder, search, then the plain page.
void GetOne(const Deps& deps, http::Request& req, http::Response& resp) {
  const std::string identifier = req.Param("id");
  if (identifier == "encrypted") return EncryptedEmails(req, resp);
  const int64_t user = store::GetCurrentKezUserId();
  const std::string account_text = AccountIdText(req, user);
  const std::string search = req.Input("search");
  auto account = KnownAccount(account_text);
  if (!account) return AnswerStatus(resp, 404);
  const bool own = user != 0 && account->EmailAccountKezUserId == user;
  auto folder = own ? FolderOf(identifier, account_text, user) : std::nullopt;
  if (!folder) {
    // These values are fixed, so the answer is the same for a missing folder and for another
    // user's account and tells nothing about the latter.
    ordered_json meta = {{"total", 0},         {"limit_start", 0},        {"limit_end", 0},
                         {"previous_page", false}, {"next_page", false}, {"folder_not_found", true},
                         {"wait_for_more", true}};
    return AnswerJson(resp, 200, ordered_json{{"emails", ordered_json::array()}, {"meta", std::move(meta)}});
  }
  if (!search.empty()) return MessageSearch(req, resp, user, *folder, search);

  const auto p = FiguresOf(req);
  db::ListQuery q;
  q.filter = {{"FolderId", db::V(folder->Id)}, {"KezUserId", db::V(user)}, {"IsDeleted", db::V(0)}};
  q.sortby = {"time_sent"};
  q.order = {"desc"};
  q.offset = p.offset;
  q.limit = p.limit;
  // Uses the page's own filter, so the count and the rows cover the same messages. Offset and
  // limit are separate fields of the query and do not narrow the count.
  auto stored = store::GetAllKezEmailTotal(q.filter);
  auto rows = mailbox::GetAllFormattedKezEmail(q, *folder);
  // A failed read leaves the page empty. It then counts as short below and can lead to
  // wait_for_more.
  std::vector<ordered_json> page = rows ? std::move(*rows) : std::vector<ordered_json>{};

  const int64_t server_count = folder->MailCount;
  ordered_json meta = ordered_json::object();
  // The server counts messages, so its figure can serve as the total here; a conversation page
  // takes its total from the stored conversations instead.
  meta["total"] = server_count;
  meta["unseen"] = folder->Unseen;
  mailbox::SetPagingKeys(meta, p, server_count);
  meta["is_encrypted_folder"] = 0;
  // Without the stored count nothing can be said about missing messages, so the error is passed on
  // and wait_for_more is left out altogether.
  if (!stored) {
    meta["err"] = stored.error().message;
  } else if (const int64_t listed = mailbox::ListedOnServer(*account, *folder, *stored);
             listed < server_count && static_cast<int64_t>(page.size()) < p.limit) {
    // With 300 messages on the server and 250 listed, a page that finds 0 of its 50 rows gets
    // here, while one with all 50 does not, although the store is still 50 behind.
    meta["wait_for_more"] = true;
    if (p.page > 1) {
      const std::string prefix = "Account: " + account->EmailAccountEmail + " Folder: " + folder->FullName +
                                 " [page = " + std::to_string(p.page) + "]->";
      mailbox::FetchMoreRequest fetch{user, account->Id, listed, folder->Id, p, prefix};
      // Copies its data for the same reason as the conversation fetch: the task must not depend on
      // this request's locals.
      deps->run_in_background([deps, fetch] { mailbox::FetchMoreEmails(fetch, deps->fetch); });
    }
  } else {
    meta["wait_for_more"] = false;
  }
  meta["unread_email_count"] = mailbox::ToJson(mailbox::GetUnreadEmailCount(user));
  meta["folder_type"] = folder->FolderType;

  if (p.page == 1) StartFirstPageWork(*deps, user, *account, *folder);
  AnswerJson(resp, 200, ordered_json{{"emails", Rows(std::move(page))}, {"meta", std::move(meta)}});
}

}  // namespace

// Binds the page handlers. The first two capture the shared dependencies by value, which keeps
// them alive for the background work the handlers start.
Status BindFolderPageRoutes(http::Router& router, const Deps& deps) {
  KEZ_CHECK(router.Bind(kController, "get:GetConversations",
                        [deps](http::Request& req, http::Response& resp) { GetConversations(deps, req, resp); }));
  KEZ_CHECK(router.Bind(kController, "get:GetOne",
                        [deps](http::Request& req, http::Response& resp) { GetOne(deps, req, resp); }));
  // These two only read the store, so they are bound without the dependencies. EncryptedEmails is
  // also reached through the folder id "encrypted" in the two handlers above.
  KEZ_CHECK(router.Bind(kController, "get:Encrypted", EncryptedEmails));
  KEZ_CHECK(router.Bind(kController, "get:EncryptedConversations", EncryptedConversations));
  return Ok();
}

}  // namespace kez::api
