// Folder tree handlers: the listing with the virtual Encrypted folder, create, rename or move,
// delete, empty trash (on the server through the mailbox operations), and the local order,
// special roles and expand flag, and the request for a fresh synchronisation.
#include <nlohmann/json.hpp>

#include "accounts/folder_names.h"
#include "api/email_folders_controller.h"
#include "api/handler_support.h"
#include "http/routes.h"
#include "mailbox/encrypted_folder.h"
#include "mailbox/operations.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/oauth_access_token.h"
#include "sync/folder_discovery.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::api {
namespace {

using nlohmann::ordered_json;
using Deps = std::shared_ptr<const EmailFoldersDeps>;

// Answers requests on the current user's folder tree. The handlers that change the mailbox itself
// take one path: find the enabled account, find the folder or parent within it, take a mailbox
// context, call the operation and turn its failure into a refusal. The others read or change store
// rows, or hand on a request for mail, and need no context. The handlers share only the
// dependencies that the binding at the end captures.
const char* const kController = "Email_foldersController";

void Refuse(http::Response& resp, int status, const std::string& description) {
  AnswerError(resp, status, "Validation", description);
}

// A whole-number account id, or the primary account's when it is absent or 0.
int64_t AccountIdOrPrimary(const http::Request& req, int64_t user) {
  int64_t id = WholeNumber(req.Input("email_account_id"));
  // Without a primary account the id stays 0. Ownership is not tested here, so callers pass the
  // user id along with the result.
  if (id == 0) {
    if (auto primary = store::GetPrimaryEmailAccount(user)) id = primary->Id;
  }
  return id;
}

// The current user's enabled account of that id; none unless exactly one is found.
std::optional<store::EmailAccount> EnabledAccount(const std::string& id_text, int64_t user) {
  // Stops user 0 before the query, so that an account stored with owner 0 cannot match.
  if (user == 0) return std::nullopt;
  db::ListQuery q;
  q.filter = {{"Id", db::V(WholeNumber(id_text))},
              {"EmailAccountEnabled", db::V(1)},
              {"EmailAccountKezUserId", db::V(user)}};
  q.limit = 1;
  auto rows = store::GetAllEmailAccount(q);
  if (!rows || rows->size() != 1) return std::nullopt;
  return rows->front();
}

// The path's folder of that (already checked) account.
std::optional<store::EmailFolder> PathFolder(const http::Request& req, const store::EmailAccount& account,
                                             int64_t user) {
  db::ListQuery q;
  // The id in the path is the folder's Identifier, not its row Id. The account and user conditions
  // make an identifier from another account find nothing.
  q.filter = {{"Identifier", db::V(req.Param("id"))},
              {"FolderEmailAccountId", db::V(account.Id)},
              {"KezUserId", db::V(user)}};
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// The "parent" folder of a create or rename: only an ordinary folder may hold others. Answers
// the refusal itself and gives none then.
std::optional<store::EmailFolder> ParentFolder(http::Response& resp, const std::string& identifier,
                                               const store::EmailAccount& account, int64_t user) {
  auto parent = store::GetEmailFolderByIdentifier(identifier, account.Id, user);
  if (!parent) {
    Refuse(resp, 404, "Parent folder not found");
    return std::nullopt;
  }
  // A folder without a special role has the type "unknown"; MapSpecialFolders gives that type back
  // to a folder that loses its role. Inbox, sent, trash and the like are therefore refused as
  // parents.
  if (parent->FolderType != "unknown") {
    Refuse(resp, 403, "Invalid parent folder");
    return std::nullopt;
  }
  return *parent;
}

// Whether a rename to `name` leaves the folder's mailbox as it is named: the name is the
// mailbox's own, or the name the folder is shown under ("Sent" for "Sent Mail"), unless that is
// the mailbox's own name cut at its blanks: "Later" names another mailbox than "Later ".
bool NamesTheMailbox(const store::EmailFolder& folder, const std::string& name) {
  const std::string own = accounts::OwnFolderName(folder.FullName, folder.Delimeter);
  // With the mailbox "Sent Mail" shown as "Sent", the name "Sent" equals folder.Name but not the
  // shown form of the mailbox's own name, so nothing needs renaming. With the mailbox "Later "
  // shown as "Later", the name "Later" equals both, the result is false and the rename goes to the
  // server.
  return name == own || (name == folder.Name && name != accounts::ShownFolderName(own));
}

// The context to run a mailbox operation with. An unset provider and one that gives null both
// become a Cancelled failure, so handlers can answer with a message instead of using a null
// context. The shared pointer keeps the context alive while the handler uses it.
Result<std::shared_ptr<mailbox::Context>> Mailbox(const EmailFoldersDeps& deps) {
  auto ctx = deps.mailbox ? deps.mailbox() : nullptr;
  if (!ctx) return Fail(ErrorKind::Cancelled, "the mailbox operations are stopped");
  return ctx;
}

// The position a folder takes with its role, from 0 for the inbox to 5 for trash. A type outside
// the table also gets 0.
int RoleOrdering(const std::string& folder_type) {
  static const std::pair<const char*, int> roles[] = {{"inbox", 0}, {"sent", 1}, {"drafts", 2},
                                                      {"all", 3},   {"junk", 4}, {"trash", 5}};
  for (const auto& [role, ordering] : roles) {
    if (folder_type == role) return ordering;
  }
  return 0;
}

// The virtual folder that lists the account's encrypted messages, with their counts; never stored.
store::EmailFolder EncryptedFolder(int64_t account_id, int64_t user) {
  store::EmailFolder f = sync::EncryptedVirtualFolder(account_id);
  store::EncryptedFilter filter{{"EmailAccountId", db::V(account_id)}, {"KezUserId", db::V(user)}};
  f.MailCount = static_cast<uint32_t>(mailbox::GetEncryptedKezEmailTotal(filter).value_or(0));
  // The filter is changed in place, so the full count has to be taken before this line. A count
  // that fails shows as 0 and does not spoil the folder listing.
  filter["IsRead"] = db::V(0);
  f.Unseen = static_cast<uint32_t>(mailbox::GetEncryptedKezEmailTotal(filter).value_or(0));
  return f;
}

void GetAll(http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  const int64_t account_id = AccountIdOrPrimary(req, user);
  const bool only_parents = req.Input("only_parents") == "1";
  auto rows = store::GetAllEmailFoldersWithOrdering(user, account_id, "", only_parents);
  ordered_json folders = ordered_json::array();
  // A failed query and an account without folders both give an empty list with 200. The Encrypted
  // folder is added only after real folders, and not to a listing of parents, as it cannot hold
  // others.
  if (rows && !rows->empty()) {
    for (const auto& f : *rows) folders.push_back(store::ToJson(f));
    if (!only_parents) folders.push_back(store::ToJson(EncryptedFolder(account_id, user)));
  }
  AnswerJson(resp, 200, ordered_json{{"folders", std::move(folders)}});
}

void Post(const Deps& deps, http::Request& req, http::Response& resp) {
  const std::string name = req.Input("name");
  if (name.empty()) return Refuse(resp, 401, "Folder name is required");
  const int64_t user = store::GetCurrentKezUserId();
  std::string account_text = req.Input("email_account_id");
  // Only an absent id falls back to the primary account. Unlike in AccountIdOrPrimary, a given "0"
  // is looked up as it stands.
  if (account_text.empty()) {
    if (auto primary = store::GetPrimaryEmailAccount(user)) account_text = std::to_string(primary->Id);
  }
  auto account = EnabledAccount(account_text, user);
  if (!account) return AnswerStatus(resp, 400);
  std::optional<store::EmailFolder> parent;
  if (const std::string p = req.Input("parent"); !p.empty()) {
    parent = ParentFolder(resp, p, *account, user);
    // ParentFolder has already written its refusal, so nothing more may be answered here.
    if (!parent) return;
  }
  auto ctx = Mailbox(*deps);
  if (!ctx) return Refuse(resp, 400, ctx.error().message);
  auto created = mailbox::CreateFolder(**ctx, *account, name, parent);
  if (!created) return Refuse(resp, 400, created.error().message);
  // The one new folder is wrapped in an array, so the client reads it under the same "folders" key
  // as the listing.
  AnswerJson(resp, 201, ordered_json{{"folders", ordered_json::array({store::ToJson(*created)})}});
}

// Rename and move are one request, because the name and the parent together describe where the
// folder should end up. There is no fallback to the primary account here: the request must name
// the account that holds the folder.
void Put(const Deps& deps, http::Request& req, http::Response& resp) {
  const std::string name = req.Input("name");
  if (name.empty()) return Refuse(resp, 401, "New name is required");
  const int64_t user = store::GetCurrentKezUserId();
  auto account = EnabledAccount(req.Input("email_account_id"), user);
  if (!account) return AnswerStatus(resp, 403);
  auto folder = PathFolder(req, *account, user);
  if (!folder) return AnswerStatus(resp, 404);
  std::optional<store::EmailFolder> parent;
  bool moves = false;
  if (const std::string p = req.Input("parent"); p.empty()) {
    // No parent in the request means the top level: a folder with ParentId 7 has to move, one with
    // ParentId 0 is already there.
    moves = folder->ParentId > 0;
  } else {
    parent = ParentFolder(resp, p, *account, user);
    if (!parent) return;
    moves = parent->Id != folder->ParentId;
  }
  // With the same parent and the same mailbox name there is nothing to do, and the request
  // succeeds even while the mailbox operations are stopped.
  if (!moves && NamesTheMailbox(*folder, name)) return AnswerStatus(resp, 204);
  auto ctx = Mailbox(*deps);
  if (!ctx) return Refuse(resp, 401, ctx.error().message);
  if (auto st = mailbox::RenameFolder(**ctx, *account, *folder, name, parent); !st) {
    return Refuse(resp, 401, st.error().message);
  }
  AnswerStatus(resp, 204);
}

// The account is settled before the folder because the folder lookup filters by the account's id.
// A failure of the removal reaches the client with the message of the mailbox operation.
void Delete(const Deps& deps, http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  auto account = EnabledAccount(req.Input("email_account_id"), user);
  if (!account) return AnswerStatus(resp, 403);
  auto folder = PathFolder(req, *account, user);
  if (!folder) return AnswerStatus(resp, 404);
  auto ctx = Mailbox(*deps);
  if (!ctx) return Refuse(resp, 401, ctx.error().message);
  if (auto st = mailbox::RemoveFolder(**ctx, *account, *folder); !st) return Refuse(resp, 401, st.error().message);
  AnswerStatus(resp, 204);
}

void EmptyTrash(const Deps& deps, http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  auto account = EnabledAccount(req.Input("email_account_id"), user);
  if (!account) return AnswerStatus(resp, 404);
  auto folder = PathFolder(req, *account, user);
  if (!folder) return AnswerStatus(resp, 404);
  // Emptying destroys messages, so the role is tested before a context is taken and an ordinary
  // folder never gets as far as the mailbox operation.
  if (folder->FolderType != "trash") return AnswerStatus(resp, 403);
  auto ctx = Mailbox(*deps);
  // A missing context and a failed emptying are folded into one status, so both are logged and
  // answered alike. The client gets a bare 403; the reason stays in the log.
  Status st = ctx ? mailbox::EmptyTrashFolder(**ctx, *account, *folder, {}) : Status(Fail(ctx.error()));
  if (!st) {
    log::Error("EmptyTrashFolder failed for emailAccount ", account->EmailAccountEmail, folder->FullName,
               st.error().message);
    return AnswerStatus(resp, 403);
  }
  AnswerJson(resp, 200, ordered_json{{"status", 1}});
}

void Expand(http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  auto account = EnabledAccount(req.Input("email_account_id"), user);
  if (!account) return AnswerStatus(resp, 404);
  auto folder = PathFolder(req, *account, user);
  if (!folder) return AnswerStatus(resp, 404);
  // The flag is set on the row just read and the whole row is written back. Only the store
  // changes, so no mailbox context is needed.
  folder->Expanded = static_cast<int>(WholeNumber(req.Input("expand")));
  if (auto st = store::UpdateEmailFolderById(*folder); !st) {
    log::Error("Folder expand flag update failed ", account->EmailAccountEmail, folder->FullName, st.error().message);
    return AnswerStatus(resp, 403);
  }
  AnswerJson(resp, 200, ordered_json{{"folder", store::ToJson(*folder)}});
}

void Reorder(http::Request& req, http::Response& resp) {
  const std::string ids = req.Input("ids");
  if (ids.empty()) return Refuse(resp, 401, "Missing folder ids");
  const int64_t user = store::GetCurrentKezUserId();
  // The ids arrive as one text in the wanted order: "4,9,2" becomes three entries. A failed save
  // is only logged, and the client still gets 204.
  if (auto st = store::SaveEmailFoldersOrdering(user, AccountIdOrPrimary(req, user), Split(ids, ",")); !st) {
    log::Error("SaveEmailFoldersOrdering", st.error().message);
  }
  AnswerStatus(resp, 204);
}

// Hands the request on and answers without a result: 204 means that mail was asked for, not that
// it has arrived.
void Sync(const Deps& deps, http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  jobs::EmailRequestEvent request;
  request.UserId = user;
  request.EmailAccountId = AccountIdOrPrimary(req, user);
  deps->request_mail(std::move(request));
  AnswerStatus(resp, 204);
}

// Moves special roles between folders, entry by entry, saving as it goes: when a later identifier
// is not found the answer is 403, but earlier entries stay changed. Example: "sent" goes from A
// (ordering 1) to the ordinary folder B (ordering 12). B becomes "sent" with ordering 1 and
// Visible 0; A becomes "unknown" with ordering 12 and Visible 1.
void MapSpecialFolders(http::Request& req, http::Response& resp) {
  const auto list = FormList(req, "folders");
  if (list.empty()) return AnswerStatus(resp, 403);
  const int64_t user = store::GetCurrentKezUserId();
  const int64_t account_id = AccountIdOrPrimary(req, user);
  for (const auto& entry : list) {
    const std::string folder_type = FieldOf(entry, "folder_type");
    auto folder = store::GetEmailFolderByIdentifier(FieldOf(entry, "identifier"), account_id, user);
    if (!folder) {
      log::Info("newFolder is empty");
      return AnswerStatus(resp, 403);
    }
    // Skipping is more than a saving: the holder looked up below could be this same folder, which
    // would then lose the role it should keep.
    if (folder->FolderType == folder_type) {
      log::Info("folder type is unchanged.");
      continue;
    }
    // The holder has to be found before the new folder is saved with this role, or the lookup
    // could return the new folder instead.
    auto holder = store::GetEmailFolderByFolderType(folder_type, account_id, user);
    // Kept before it is overwritten, because the former holder takes over this place in the tree.
    const int former_ordering = folder->Ordering;
    folder->FolderType = folder_type;
    folder->Ordering = RoleOrdering(folder_type);
    folder->Visible = 0;
    if (auto st = store::UpdateEmailFolderById(*folder); !st) log::Error("MapSpecialFolders", st.error().message);
    // No folder had the role yet, so there is none to turn back into an ordinary one.
    if (!holder) {
      log::Info("oldFolder is empty");
      continue;
    }
    holder->FolderType = "unknown";
    holder->Ordering = former_ordering;
    holder->Visible = 1;
    if (auto st = store::UpdateEmailFolderById(*holder); !st) log::Error("MapSpecialFolders", st.error().message);
  }
  AnswerStatus(resp, 204);
}

}  // namespace

Status BindFolderManagementRoutes(http::Router& router, const Deps& deps) {
  // Gives a handler that needs the dependencies the two-argument shape the router takes. The
  // shared pointer is captured by value, so the dependencies live as long as the bound handlers
  // do.
  auto with = [deps](void (*handler)(const Deps&, http::Request&, http::Response&)) -> http::Handler {
    return [deps, handler](http::Request& req, http::Response& resp) { handler(deps, req, resp); };
  };
  KEZ_CHECK(router.Bind(kController, "get:GetAll", GetAll));
  KEZ_CHECK(router.Bind(kController, "post:Post", with(Post)));
  KEZ_CHECK(router.Bind(kController, "put:Put", with(Put)));
  KEZ_CHECK(router.Bind(kController, "delete:Delete", with(Delete)));
  KEZ_CHECK(router.Bind(kController, "put:EmptyTrash", with(EmptyTrash)));
  KEZ_CHECK(router.Bind(kController, "put:Expand", Expand));
  KEZ_CHECK(router.Bind(kController, "put:Reorder", Reorder));
  KEZ_CHECK(router.Bind(kController, "get:Sync", with(Sync)));
  KEZ_CHECK(router.Bind(kController, "post:MapSpecialFolders", MapSpecialFolders));
  return Ok();
}

}  // namespace kez::api
