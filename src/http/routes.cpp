// The route table, its matching rules and the handler bindings.
#include "http/routes.h"

#include <algorithm>

#include "util/panic.h"
#include "util/text.h"

namespace kez::http {

namespace {

// One row of a namespace's table: the handler per method; a cell "Controller.Handler" names
// a controller other than the group's.
struct Row {
  // Relative to the group's namespace; a plain "/" stands for the namespace itself.
  const char* pattern;
  // In this field and the three below, null means the pattern has no route for that method, and no
  // table entry is made for it.
  const char* get;
  const char* post;
  const char* put;
  const char* del;
};

// The rows that share one path prefix. The namespace is written without "/api", which BuildTable
// puts in front, and the controller applies to each cell that names none of its own.
struct Group {
  const char* ns;
  const char* controller;
  std::vector<Row> rows;
};

// Built on the first call and kept until the process ends; the language makes that first
// initialization safe when several threads arrive at once. The rows hold plain pointers, which is
// fine for string literals but not for text with a shorter life.
const std::vector<Group>& ApiGroups() {
  static const std::vector<Group> groups = {
      {"/oauth2", "Oauth2Controller", {{"/urls", "GetUrls", 0, 0, 0}}},
      {"/oauth", "OauthController", {{"/token", 0, "Token", 0, 0}}},
      {"/account",
       "AccountController",
       {{"/", "GetAll", "Post", "Put", "Delete"},
        {"/password", 0, 0, "ChangePassword", 0},
        {"/verify", 0, 0, "Verify", 0},
        {"/settings", "GetSettings", 0, "SaveSettings", 0},
        {"/one_time_token", "OneTimeToken", 0, 0, 0},
        {"/logout", 0, 0, 0, "Logout"},
        {"/email_check", 0, "EmailCheck", 0, 0},
        {"/2fa/qr", "TwoFAQR", 0, 0, 0},
        {"/2fa", 0, 0, "Update2FASettings", 0}}},
      {"/accounts", "AccountController", {{"/*", "GetAll", 0, 0, 0}}},
      {"/users", "UserController", {{"/password", 0, "ResetPassword", 0, 0}}},
      {"/contacts",
       "ContactsController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/friends", "GetFriends", 0, 0, 0},
        {"/invited", "GetInvited", 0, 0, 0},
        {"/not_invited", "GetNotInvited", 0, 0, 0},
        {"/requested", "GetRequested", 0, 0, 0},
        {"/blocked", "GetBlocked", 0, 0, 0},
        {"/deleted", "GetDeleted", 0, 0, 0},
        {"/:id/trust_partial", 0, 0, "TrustPartial", 0},
        {"/:id/trust_full", 0, 0, "TrustFull", 0},
        {"/:id/mutual_contacts", "MutualContacts", 0, 0, 0},
        {"/:id/sync_individual", 0, 0, "SyncIndividual", 0},
        {"/:id/restore", 0, 0, "RestoreAddressBookContact", 0},
        {"/sync", "Sync", 0, 0, 0},
        {"/lookup", "Lookup", 0, 0, 0},
        {"/has_public_key", "HasPublicKey", 0, 0, 0},
        {"/address_book", "GetAddressBook", 0, 0, 0},
        {"/is_address_book_allowed", "GetAddressBookStatus", 0, 0, 0},
        {"/has_public_keys", "HasPublicKeys", 0, 0, 0},
        {"/import_oauth_contacts", 0, "ImportOauthContacts", 0, 0}}},
      {"/invitations",
       "InvitationsController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/accept", 0, 0, "Accept", 0},
        {"/decline", 0, 0, "Decline", 0},
        {"/block", 0, 0, "Block", 0}}},
      {"/keys",
       "Pgp_keysController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/private_key", "PrivateKey", 0, 0, "RemovePrivateKey"},
        {"/private_key/exists", "PrivateKeyExists", 0, 0, 0},
        {"/generate", 0, "Generate", 0, 0},
        {"/store_secret_key", 0, 0, "StoreSecretKey", 0},
        {"/upload_public_key", 0, "UploadPublicKey", 0, 0},
        {"/upload_private_key", 0, "UploadPrivateKey", 0, 0},
        {"/public_key", "GetPublicKey", 0, 0, 0},
        {"/inactive_keys", "GetInactiveKeys", 0, 0, 0},
        {"/sync", "Sync", 0, 0, 0},
        {"/change_passphrase", 0, 0, "ChangePassphrase", 0},
        {"/download_private_key", 0, "DownloadPrivateKey", 0, 0},
        {"/export_private_key", 0, "ExportPrivateKey", 0, 0},
        {"/sign_message", "SignMessage", 0, 0, 0},
        {"/sync_uids", 0, "SyncUids", 0, 0},
        {"/:key_id/export_inactive_private_key", 0, "ExportInactivePrivateKey", 0, 0}}},
      {"/email_servers", "Email_serversController", {{"/", "GetAll", "Post", 0, 0}, {"/:id", "GetOne", 0, "Put", "Delete"}}},
      {"/email_addresses",
       "Email_addressesController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/:id/enable", 0, 0, "Enable", 0},
        {"/:id/save_signature", 0, 0, "SaveSignature", 0},
        {"/check_mail", "CheckMail", 0, 0, 0},
        {"/save_signature", 0, 0, "SaveSignatureForAll", 0},
        {"/:id/make_primary", 0, 0, "MakePrimary", 0},
        {"/:id/enable_conversation_view", 0, 0, "EnableConversationView", 0},
        {"/:id/save_font_settings", 0, 0, "SaveFontSettings", 0}}},
      {"/sites",
       "SitesController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/linkedin", 0, "Linkedin", 0, 0},
        {"/twitter", 0, "Twitter", 0, 0},
        {"/twitter_auth_url", "GetTwitterOauthLink", 0, 0, 0}}},
      {"/folders",
       "Email_foldersController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/:id/empty_trash", 0, 0, "EmptyTrash", 0},
        {"/:id/conversations", "GetConversations", 0, 0, 0},
        {"/:id/expand", 0, 0, "Expand", 0},
        {"/encrypted", "Encrypted", 0, 0, 0},
        {"/encrypted/conversations", "EncryptedConversations", 0, 0, 0},
        {"/reorder", 0, 0, "Reorder", 0},
        {"/sync", "Sync", 0, 0, 0},
        {"/map_special_folders", 0, "MapSpecialFolders", 0, 0}}},
      {"/emails",
       "Kez_emailsController",
       {{"/", "GetAll", "Post", 0, "Delete"},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/send", 0, "Send", 0, 0},
        {"/read", 0, 0, "MarkRead", 0},
        {"/unread", 0, 0, "MarkUnRead", 0},
        {"/flag", 0, 0, "MarkFlag", 0},
        {"/unflag", 0, 0, "MarkUnFlagged", 0},
        {"/move", 0, 0, "Move", 0},
        {"/report_spam", 0, 0, "ReportSpam", 0},
        {"/not_spam", 0, 0, "NotSpam", 0},
        {"/archive", 0, 0, "Archive", 0},
        {"/search", "Search", 0, 0, 0}}},
      {"/conversations",
       "KezEmailConversationsController",
       {{"/:id", "GetOne", 0, 0, "Delete"},
        {"/emails/:id", 0, 0, 0, "Kez_emailsController.DeleteConversationEmail"},
        {"/read", 0, 0, "MarkRead", 0},
        {"/unread", 0, 0, "MarkUnRead", 0},
        {"/flag", 0, 0, "MarkFlag", 0},
        {"/unflag", 0, 0, "MarkUnFlagged", 0},
        {"/move", 0, 0, "Move", 0},
        {"/report_spam", 0, 0, "ReportSpam", 0},
        {"/not_spam", 0, 0, "NotSpam", 0},
        {"/archive", 0, 0, "Archive", 0}}},
      {"/email_attachment", "Email_attachmentsController", {{"/", "GetAll", "Post", 0, 0}, {"/:id", "GetOne", 0, "Put", "Delete"}}},
      {"/signature_attachment",
       "Signature_attachmentsController",
       {{"/", "GetAll", "Post", 0, 0}, {"/:id", "GetOne", 0, "Put", "Delete"}}},
      {"/notifications",
       "KezNotificationController",
       {{"/", "GetAll", "Post", 0, 0},
        {"/:id", "GetOne", 0, "Put", "Delete"},
        {"/read", 0, 0, "MarkRead", 0},
        {"/hide", 0, 0, "MarkHide", 0}}},
      {"/version", "VersionController", {{"/", "GetAll", 0, 0, 0}, {"/recheck", 0, "Recheck", 0, 0}}},
  };
  return groups;
}

// Flattens the groups into one entry per method and pattern, after the few routes that fit no
// group. The "/:id" row of "/folders", for instance, becomes three entries for "/api/folders/:id":
// GET, PUT and DELETE.
std::vector<RouteEntry> BuildTable() {
  // Only "/" sets the last field, so a POST to "/" is answered 405, while a POST to
  // "/api/version", which has just a GET route, is answered 404.
  std::vector<RouteEntry> t = {
      {"GET", "/", "MainController", "get:Get", true},
      {"GET", "/websocket", "WebSocketController", "get:Connect"},
      {"GET", "/attachment/download/:id", "Email_attachmentsController", "get:GetOne"},
      {"GET", "/signature_attachment/download/:id", "Signature_attachmentsController", "get:GetOne"},
      {"GET", "/address_book_avatar/preview/:id", "AddressBookContactsController", "get:DisplayAvatar"},
      {"GET", "/api/log/download", "LogController", "get:Download"},
  };
  for (const auto& g : ApiGroups()) {
    for (const auto& r : g.rows) {
      // A "/" row adds nothing, so "/account" gives "/api/account" without a trailing slash, while
      // "/2fa/qr" gives "/api/account/2fa/qr".
      std::string pattern = std::string("/api") + g.ns + (std::string_view(r.pattern) == "/" ? "" : r.pattern);
      // Pairs each method name with its field of Row; a new method needs a field there and a pair
      // here.
      const std::pair<const char*, const char*> cells[] = {{"GET", r.get}, {"POST", r.post}, {"PUT", r.put}, {"DELETE", r.del}};
      for (const auto& [method, cell] : cells) {
        if (!cell) continue;
        std::string controller = g.controller, handler = cell;
        // The cell "Kez_emailsController.DeleteConversationEmail" under "/conversations" is split
        // at the dot: the entry gets Kez_emailsController and "delete:DeleteConversationEmail", so
        // it is bound with the other handlers of that controller.
        if (auto dot = handler.find('.'); dot != std::string::npos) {
          controller = handler.substr(0, dot);
          handler = handler.substr(dot + 1);
        }
        // The lower-case method and the handler name form the mapping, such as "put:Put". Bind and
        // BodyKindFor compare it as exact text, so a change of this format or of a handler's name
        // must be made there and at the binding calls too.
        t.push_back({method, pattern, controller, ToLower(method) + ":" + handler});
      }
    }
  }
  return t;
}

// The numeric order is the preference: MatchRoute takes the lowest rank, so a more specific kind
// needs a smaller value.
enum SegmentKind { kLiteral = 0, kParam = 1, kSplat = 2 };

// Segment kinds of a pattern, for the "literal wins" order among matching routes.
std::vector<int> Rank(std::string_view pattern) {
  std::vector<int> rank;
  for (const auto& s : Split(pattern, "/")) {
    if (s.empty()) continue;
    // "/api/contacts/:id" gives {0, 0, 1} and "/api/contacts/friends" gives {0, 0, 0}; compared
    // element by element from the left, the second is smaller and wins.
    rank.push_back(s == "*" ? kSplat : (s[0] == ':' ? kParam : kLiteral));
  }
  return rank;
}


void ErrorBody(Response& resp, int status, const std::string& error, const std::string& description) {
  resp.Json(status, ValidationError{error, description}.ToJson());
}

}  // namespace

// The table is not changed once built, so the entry pointers that MatchRoute hands out stay valid
// for the life of the process.
const std::vector<RouteEntry>& RouteTable() {
  static const std::vector<RouteEntry> table = BuildTable();
  return table;
}

std::vector<std::string> PathSegments(std::string_view raw_path) {
  std::vector<std::string> out;
  // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb/c"
  // yields "a/b" and "c", not three segments.
  for (const auto& s : Split(raw_path, "/")) {
    if (!s.empty()) out.push_back(UrlDecode(s, false));
  }
  return out;
}

namespace {
// The non-empty "/"-separated segments of a pattern as views into it: matching runs for every
// route on every request, so it allocates nothing.
std::vector<std::string_view> PatternParts(std::string_view pattern) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes the size itself, so that a last segment of any length and a trailing "/"
  // both end cleanly: find then reports nothing, the end is set to the size, and the next start
  // lies past it.
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > start) parts.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
}  // namespace

// Works in two passes: the first only decides, the second collects the parameters. On a mismatch
// the caller's map is left as it was; on a match its old contents are replaced.
bool MatchPattern(std::string_view pattern, const std::vector<std::string>& segments,
                  std::map<std::string, std::string>* params) {
  // Literal segments decide most mismatches; parameters are only collected on a match.
  size_t i = 0, start = 0;
  bool splat = false;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view p = pattern.substr(start, end - start);
    start = end + 1;
    if (p.empty()) continue;
    if (p == "*" && start > pattern.size()) {
      splat = true;
      break;
    }
    // The pattern still wants a segment but the path has run out, as with "/api/keys/:id" and
    // "/api/keys".
    if (i >= segments.size()) return false;
    // A ":name" part takes any one segment; a literal must equal the decoded segment exactly, case
    // included.
    if (p[0] != ':' && p != segments[i]) return false;
    ++i;
  }
  // Without a wildcard the path must be used up: "/api/keys/:id" consumes three segments and so
  // refuses "/api/keys/5/x", which has four.
  if (!splat && i != segments.size()) return false;
  if (!params) return true;
  std::map<std::string, std::string> found;
  // Empty parts are dropped here just as PathSegments drops them, so part k lines up with segment
  // k.
  auto parts = PatternParts(pattern);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (parts[k] == "*" && k + 1 == parts.size()) {
      // For "/api/accounts/7/x" k is 2 and the splat becomes "7/x". For "/api/accounts" k equals
      // the segment count, and the range is empty.
      std::vector<std::string> rest(segments.begin() + std::min(k, segments.size()), segments.end());
      found["splat"] = Join(rest, "/");
    } else if (parts[k][0] == ':') {
      // The first pass has already shown that segment k exists. The key is stored without its
      // colon.
      found[std::string(parts[k].substr(1))] = segments[k];
    }
  }
  *params = std::move(found);
  return true;
}

// Scans the whole table instead of stopping at the first hit, since a better match may stand
// further down: "/:id" often precedes the literal rows of its group.
RouteMatch MatchRoute(std::string_view method, std::string_view raw_path) {
  RouteMatch out;
  auto segments = PathSegments(raw_path);
  std::vector<int> best_rank;
  bool path_known_405 = false;
  for (const auto& e : RouteTable()) {
    if (!MatchPattern(e.pattern, segments)) continue;
    // The method is weighed before the rank, so a literal route of another method does not hide a
    // parameter route: PUT "/api/contacts/friends" reaches the "/:id" row with id "friends",
    // because "/friends" has only a GET.
    if (e.method != method) {
      if (e.other_methods_405) path_known_405 = true;
      continue;
    }
    auto rank = Rank(e.pattern);
    // The comparison is strict, so of two routes with equal rank the one earlier in the table is
    // kept.
    if (!out.entry || rank < best_rank) {
      out.entry = &e;
      best_rank = std::move(rank);
    }
  }
  // Parameters are collected for the winner alone; the scan above passes no map and so builds none
  // for the candidates it discards.
  if (out.entry) MatchPattern(out.entry->pattern, segments, &out.params);
  out.status = out.entry ? 200 : (path_known_405 ? 405 : 404);
  return out;
}

// Uses the same match as Dispatch, so the limit belongs to the route that will really run. The
// server asks before it reads the body.
BodyKind BodyKindFor(std::string_view method, std::string_view raw_path) {
  RouteMatch m = MatchRoute(method, raw_path);
  if (!m.entry) return BodyKind::kSmall;
  const auto& e = *m.entry;
  // The mapping is checked along with the controller because only the POST of a new attachment
  // streams to a file; a PUT to one of these controllers falls through to kSmall.
  if ((e.controller == "Email_attachmentsController" || e.controller == "Signature_attachmentsController") &&
      e.mapping == "post:Post") {
    return BodyKind::kUpload;
  }
  if (e.controller == "Pgp_keysController" && e.mapping == "post:Post") return BodyKind::kKeyUpload;
  if (e.controller == "AccountController" && e.mapping == "put:Put") return BodyKind::kPicture;
  // These are POST "/api/emails", PUT "/api/emails/:id" and POST "/api/emails/send".
  if (e.controller == "Kez_emailsController" && (e.mapping == "post:Post" || e.mapping == "put:Put" || e.mapping == "post:Send")) {
    return BodyKind::kMessage;
  }
  return BodyKind::kSmall;
}

Status Router::Bind(std::string_view controller, std::string_view mapping, Handler handler) {
  bool known = false;
  for (const auto& e : RouteTable()) {
    if (e.controller == controller && e.mapping == mapping) known = true;
  }
  // Checking against the table makes a misspelled controller or mapping fail at binding time
  // instead of leaving a handler that no request can reach.
  if (!known) return Fail(ErrorKind::NotFound, Sprintf("no route for %s of %s", mapping, controller));
  // An empty function is what Bound returns for an unbound pair, so storing one would blur the two
  // cases.
  if (!handler) return Fail(ErrorKind::Invalid, Sprintf("empty handler for %s of %s", mapping, controller));
  // Binding a pair again replaces its earlier handler. Nothing locks this map, so it must not be
  // written while Dispatch may be reading it on the handler threads.
  handlers_[{std::string(controller), std::string(mapping)}] = std::move(handler);
  return Ok();
}

Handler Router::Bound(std::string_view controller, std::string_view mapping) const {
  auto it = handlers_.find({std::string(controller), std::string(mapping)});
  return it == handlers_.end() ? Handler() : it->second;
}

std::vector<std::string> Router::Unbound() const {
  std::vector<std::string> out;
  for (const auto& e : RouteTable()) {
    if (Bound(e.controller, e.mapping)) continue;
    // The push channel's route is the server's own: it upgrades the connection itself.
    if (e.controller == "WebSocketController") continue;
    std::string name = e.mapping + " of " + e.controller;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

void Router::Dispatch(Request& req, Response& resp) const {
  RouteMatch m = MatchRoute(req.method, req.path);
  // Both refusals must come before the entry is used, since it is null for 404 and 405 alike.
  if (m.status == 404) return ErrorBody(resp, 404, "not_found", "Not Found");
  if (m.status == 405) return ErrorBody(resp, 405, "method_not_allowed", "Method Not Allowed");
  req.params = std::move(m.params);
  Handler h = Bound(m.entry->controller, m.entry->mapping);
  if (!h) {
    return ErrorBody(resp, 501, "not_implemented",
                     Sprintf("%s of %s is not implemented", m.entry->mapping, m.entry->controller));
  }
  // Taken before the handler runs, this keeps what earlier stages set, such as the no-cache and
  // cross-origin headers, so that the 500 answer still carries them after the response is reset.
  const auto headers_before = resp.headers;
  auto fail = [&] {
    // Nothing the handler half-wrote reaches the client.
    resp = Response{};
    resp.headers = headers_before;
    ErrorBody(resp, 500, "internal_server_error", "Internal Server Error");
  };
  // A failed handler is logged with the stack and handed to the crash reporter; the client
  // gets the error body instead of whatever the handler had half-written.
  try {
    h(req, resp);
    // Zero means the handler chose no status, which counts as success.
    if (resp.status == 0) resp.status = 200;
  } catch (const std::exception& e) {
    ReportRequestPanic(req.path, e.what(), req.method + " " + req.path);
    fail();
  } catch (...) {
    // Catches thrown values that are not standard exceptions; otherwise they would leave Dispatch,
    // and the server's step after it that sends the answer would not run.
    ReportRequestPanic(req.path, "unknown exception", req.method + " " + req.path);
    fail();
  }
}

}  // namespace kez::http
