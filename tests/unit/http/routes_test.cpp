// Route table and router: every route reaches its controller and handler, the matching rules,
// and the answers of unbound, throwing and bound handlers.
#include "http/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "util/log.h"
#include "util/panic.h"

namespace kez::http {
namespace {

// One concrete request per route of the table ("METHOD path controller mapping").
const char* const kEveryRoute = R"(
GET / MainController get:Get
GET /websocket WebSocketController get:Connect
GET /attachment/download/7 Email_attachmentsController get:GetOne
GET /signature_attachment/download/7 Signature_attachmentsController get:GetOne
GET /address_book_avatar/preview/7 AddressBookContactsController get:DisplayAvatar
GET /api/log/download LogController get:Download
GET /api/oauth2/urls Oauth2Controller get:GetUrls
POST /api/oauth/token OauthController post:Token
GET /api/account AccountController get:GetAll
POST /api/account AccountController post:Post
PUT /api/account AccountController put:Put
DELETE /api/account AccountController delete:Delete
PUT /api/account/password AccountController put:ChangePassword
PUT /api/account/verify AccountController put:Verify
GET /api/account/settings AccountController get:GetSettings
PUT /api/account/settings AccountController put:SaveSettings
GET /api/account/one_time_token AccountController get:OneTimeToken
DELETE /api/account/logout AccountController delete:Logout
POST /api/account/email_check AccountController post:EmailCheck
GET /api/account/2fa/qr AccountController get:TwoFAQR
PUT /api/account/2fa AccountController put:Update2FASettings
GET /api/accounts/a/b AccountController get:GetAll
POST /api/users/password UserController post:ResetPassword
GET /api/contacts ContactsController get:GetAll
POST /api/contacts ContactsController post:Post
GET /api/contacts/7 ContactsController get:GetOne
PUT /api/contacts/7 ContactsController put:Put
DELETE /api/contacts/7 ContactsController delete:Delete
GET /api/contacts/friends ContactsController get:GetFriends
GET /api/contacts/invited ContactsController get:GetInvited
GET /api/contacts/not_invited ContactsController get:GetNotInvited
GET /api/contacts/requested ContactsController get:GetRequested
GET /api/contacts/blocked ContactsController get:GetBlocked
GET /api/contacts/deleted ContactsController get:GetDeleted
PUT /api/contacts/7/trust_partial ContactsController put:TrustPartial
PUT /api/contacts/7/trust_full ContactsController put:TrustFull
GET /api/contacts/7/mutual_contacts ContactsController get:MutualContacts
PUT /api/contacts/7/sync_individual ContactsController put:SyncIndividual
PUT /api/contacts/7/restore ContactsController put:RestoreAddressBookContact
GET /api/contacts/sync ContactsController get:Sync
GET /api/contacts/lookup ContactsController get:Lookup
GET /api/contacts/has_public_key ContactsController get:HasPublicKey
GET /api/contacts/address_book ContactsController get:GetAddressBook
GET /api/contacts/is_address_book_allowed ContactsController get:GetAddressBookStatus
GET /api/contacts/has_public_keys ContactsController get:HasPublicKeys
POST /api/contacts/import_oauth_contacts ContactsController post:ImportOauthContacts
GET /api/invitations InvitationsController get:GetAll
POST /api/invitations InvitationsController post:Post
GET /api/invitations/7 InvitationsController get:GetOne
PUT /api/invitations/7 InvitationsController put:Put
DELETE /api/invitations/7 InvitationsController delete:Delete
PUT /api/invitations/accept InvitationsController put:Accept
PUT /api/invitations/decline InvitationsController put:Decline
PUT /api/invitations/block InvitationsController put:Block
GET /api/keys Pgp_keysController get:GetAll
POST /api/keys Pgp_keysController post:Post
GET /api/keys/7 Pgp_keysController get:GetOne
PUT /api/keys/7 Pgp_keysController put:Put
DELETE /api/keys/7 Pgp_keysController delete:Delete
GET /api/keys/private_key Pgp_keysController get:PrivateKey
DELETE /api/keys/private_key Pgp_keysController delete:RemovePrivateKey
GET /api/keys/private_key/exists Pgp_keysController get:PrivateKeyExists
POST /api/keys/generate Pgp_keysController post:Generate
PUT /api/keys/store_secret_key Pgp_keysController put:StoreSecretKey
POST /api/keys/upload_public_key Pgp_keysController post:UploadPublicKey
POST /api/keys/upload_private_key Pgp_keysController post:UploadPrivateKey
GET /api/keys/public_key Pgp_keysController get:GetPublicKey
GET /api/keys/inactive_keys Pgp_keysController get:GetInactiveKeys
GET /api/keys/sync Pgp_keysController get:Sync
PUT /api/keys/change_passphrase Pgp_keysController put:ChangePassphrase
POST /api/keys/download_private_key Pgp_keysController post:DownloadPrivateKey
POST /api/keys/export_private_key Pgp_keysController post:ExportPrivateKey
GET /api/keys/sign_message Pgp_keysController get:SignMessage
POST /api/keys/sync_uids Pgp_keysController post:SyncUids
POST /api/keys/K1/export_inactive_private_key Pgp_keysController post:ExportInactivePrivateKey
GET /api/email_servers Email_serversController get:GetAll
POST /api/email_servers Email_serversController post:Post
GET /api/email_servers/7 Email_serversController get:GetOne
PUT /api/email_servers/7 Email_serversController put:Put
DELETE /api/email_servers/7 Email_serversController delete:Delete
GET /api/email_addresses Email_addressesController get:GetAll
POST /api/email_addresses Email_addressesController post:Post
GET /api/email_addresses/7 Email_addressesController get:GetOne
PUT /api/email_addresses/7 Email_addressesController put:Put
DELETE /api/email_addresses/7 Email_addressesController delete:Delete
PUT /api/email_addresses/7/enable Email_addressesController put:Enable
PUT /api/email_addresses/7/save_signature Email_addressesController put:SaveSignature
GET /api/email_addresses/check_mail Email_addressesController get:CheckMail
PUT /api/email_addresses/save_signature Email_addressesController put:SaveSignatureForAll
PUT /api/email_addresses/7/make_primary Email_addressesController put:MakePrimary
PUT /api/email_addresses/7/enable_conversation_view Email_addressesController put:EnableConversationView
PUT /api/email_addresses/7/save_font_settings Email_addressesController put:SaveFontSettings
GET /api/sites SitesController get:GetAll
POST /api/sites SitesController post:Post
GET /api/sites/7 SitesController get:GetOne
PUT /api/sites/7 SitesController put:Put
DELETE /api/sites/7 SitesController delete:Delete
POST /api/sites/linkedin SitesController post:Linkedin
POST /api/sites/twitter SitesController post:Twitter
GET /api/sites/twitter_auth_url SitesController get:GetTwitterOauthLink
GET /api/folders Email_foldersController get:GetAll
POST /api/folders Email_foldersController post:Post
GET /api/folders/7 Email_foldersController get:GetOne
PUT /api/folders/7 Email_foldersController put:Put
DELETE /api/folders/7 Email_foldersController delete:Delete
PUT /api/folders/7/empty_trash Email_foldersController put:EmptyTrash
GET /api/folders/7/conversations Email_foldersController get:GetConversations
PUT /api/folders/7/expand Email_foldersController put:Expand
GET /api/folders/encrypted Email_foldersController get:Encrypted
GET /api/folders/encrypted/conversations Email_foldersController get:EncryptedConversations
PUT /api/folders/reorder Email_foldersController put:Reorder
GET /api/folders/sync Email_foldersController get:Sync
POST /api/folders/map_special_folders Email_foldersController post:MapSpecialFolders
GET /api/emails Kez_emailsController get:GetAll
POST /api/emails Kez_emailsController post:Post
DELETE /api/emails Kez_emailsController delete:Delete
GET /api/emails/7 Kez_emailsController get:GetOne
PUT /api/emails/7 Kez_emailsController put:Put
DELETE /api/emails/7 Kez_emailsController delete:Delete
POST /api/emails/send Kez_emailsController post:Send
PUT /api/emails/read Kez_emailsController put:MarkRead
PUT /api/emails/unread Kez_emailsController put:MarkUnRead
PUT /api/emails/flag Kez_emailsController put:MarkFlag
PUT /api/emails/unflag Kez_emailsController put:MarkUnFlagged
PUT /api/emails/move Kez_emailsController put:Move
PUT /api/emails/report_spam Kez_emailsController put:ReportSpam
PUT /api/emails/not_spam Kez_emailsController put:NotSpam
PUT /api/emails/archive Kez_emailsController put:Archive
GET /api/emails/search Kez_emailsController get:Search
GET /api/conversations/7 KezEmailConversationsController get:GetOne
DELETE /api/conversations/7 KezEmailConversationsController delete:Delete
DELETE /api/conversations/emails/7 Kez_emailsController delete:DeleteConversationEmail
PUT /api/conversations/read KezEmailConversationsController put:MarkRead
PUT /api/conversations/unread KezEmailConversationsController put:MarkUnRead
PUT /api/conversations/flag KezEmailConversationsController put:MarkFlag
PUT /api/conversations/unflag KezEmailConversationsController put:MarkUnFlagged
PUT /api/conversations/move KezEmailConversationsController put:Move
PUT /api/conversations/report_spam KezEmailConversationsController put:ReportSpam
PUT /api/conversations/not_spam KezEmailConversationsController put:NotSpam
PUT /api/conversations/archive KezEmailConversationsController put:Archive
GET /api/email_attachment Email_attachmentsController get:GetAll
POST /api/email_attachment Email_attachmentsController post:Post
GET /api/email_attachment/7 Email_attachmentsController get:GetOne
PUT /api/email_attachment/7 Email_attachmentsController put:Put
DELETE /api/email_attachment/7 Email_attachmentsController delete:Delete
GET /api/signature_attachment Signature_attachmentsController get:GetAll
POST /api/signature_attachment Signature_attachmentsController post:Post
GET /api/signature_attachment/7 Signature_attachmentsController get:GetOne
PUT /api/signature_attachment/7 Signature_attachmentsController put:Put
DELETE /api/signature_attachment/7 Signature_attachmentsController delete:Delete
GET /api/notifications KezNotificationController get:GetAll
POST /api/notifications KezNotificationController post:Post
GET /api/notifications/7 KezNotificationController get:GetOne
PUT /api/notifications/7 KezNotificationController put:Put
DELETE /api/notifications/7 KezNotificationController delete:Delete
PUT /api/notifications/read KezNotificationController put:MarkRead
PUT /api/notifications/hide KezNotificationController put:MarkHide
GET /api/version VersionController get:GetAll
POST /api/version/recheck VersionController post:Recheck
)";

// One row of kEveryRoute. The mapping is the lower-case method, a colon and the handler's name,
// and is compared as one string.
struct Expected {
  std::string method, path, controller, mapping;
};

// Splits the table on whitespace, four words to a row, so the newline that opens the raw string
// and the line ends need no handling. Rows aren't checked for length: a row short of a word would
// take its missing field from the next row and shift all that follow. Reading ends at the first
// word that can't be read.
std::vector<Expected> ParseExpected() {
  std::vector<Expected> out;
  std::istringstream in(kEveryRoute);
  // Reused for every row; push_back stores a copy, so the next read doesn't touch rows already
  // kept.
  Expected e;
  while (in >> e.method >> e.path >> e.controller >> e.mapping) out.push_back(e);
  return out;
}

TEST(RouteTable, EveryRouteReachesItsHandler) {
  auto expected = ParseExpected();
  // With no rows the loop below would pass without having matched a single route.
  ASSERT_FALSE(expected.empty());
  for (const auto& e : expected) {
    auto m = MatchRoute(e.method, e.path);
    // Must stop the test on failure, because the entry is dereferenced in the next lines and is
    // only relied on after a 200.
    ASSERT_EQ(m.status, 200) << e.method << " " << e.path;
    EXPECT_EQ(m.entry->controller, e.controller) << e.method << " " << e.path;
    EXPECT_EQ(m.entry->mapping, e.mapping) << e.method << " " << e.path;
  }
  // No route beyond the list.
  EXPECT_EQ(RouteTable().size(), expected.size());
}

// The cases fix these rules. A literal segment wins over a parameter: /api/keys/private_key
// reaches PrivateKey, while /api/keys/ABC reaches GetOne with id=ABC. A trailing slash changes
// nothing, and case matters. The path is split before it is decoded: a%2Fb stays one segment and
// gives id=a/b, where decoding first would give two segments. A splat takes the rest of the path
// with its slashes.
TEST(RouteTable, MatchingRules) {
  struct Case {
    const char* method;
    const char* path;
    // A known path asked with a method it has no route for is a 404, as PATCH /api/contacts shows;
    // among these cases only "/" answers 405.
    int status;
    // Left empty, like the mapping, in the refused cases, where the loop goes on before comparing
    // them.
    const char* controller;
    const char* mapping;
    const char* param;  // "name=value" expected among the parameters, or empty
  } cases[] = {
      {"GET", "/api/keys/private_key", 200, "Pgp_keysController", "get:PrivateKey", ""},
      {"GET", "/api/keys/ABC", 200, "Pgp_keysController", "get:GetOne", "id=ABC"},
      {"GET", "/api/emails/search", 200, "Kez_emailsController", "get:Search", ""},
      {"GET", "/api/folders/encrypted/conversations", 200, "Email_foldersController", "get:EncryptedConversations", ""},
      {"GET", "/api/folders/9/conversations", 200, "Email_foldersController", "get:GetConversations", "id=9"},
      {"PUT", "/api/folders/reorder", 200, "Email_foldersController", "put:Reorder", ""},
      {"GET", "/api/accounts", 200, "AccountController", "get:GetAll", ""},
      {"GET", "/api/accounts/", 200, "AccountController", "get:GetAll", ""},
      {"GET", "/api/accounts/a/b", 200, "AccountController", "get:GetAll", "splat=a/b"},
      {"DELETE", "/api/emails", 200, "Kez_emailsController", "delete:Delete", ""},
      {"DELETE", "/api/emails/7", 200, "Kez_emailsController", "delete:Delete", "id=7"},
      {"DELETE", "/api/conversations/emails/7", 200, "Kez_emailsController", "delete:DeleteConversationEmail", "id=7"},
      {"DELETE", "/api/conversations/7", 200, "KezEmailConversationsController", "delete:Delete", "id=7"},
      {"GET", "/api/account", 200, "AccountController", "get:GetAll", ""},
      {"GET", "/api/account/", 200, "AccountController", "get:GetAll", ""},
      {"POST", "/api/keys/ABCD/export_inactive_private_key", 200, "Pgp_keysController", "post:ExportInactivePrivateKey", "key_id=ABCD"},
      {"GET", "/api/contacts/a%2Fb", 200, "ContactsController", "get:GetOne", "id=a/b"},
      {"GET", "/api/contacts/friends/", 200, "ContactsController", "get:GetFriends", ""},
      {"GET", "/", 200, "MainController", "get:Get", ""},
      {"POST", "/", 405, "", "", ""},
      {"DELETE", "/", 405, "", "", ""},
      {"POST", "/api/emails/search", 404, "", "", ""},
      {"GET", "/api/nothing", 404, "", "", ""},
      {"GET", "/API/contacts", 404, "", "", ""},
      {"GET", "/api/oauth/token", 404, "", "", ""},
      {"GET", "/api/keys/a/b/c", 404, "", "", ""},
      {"PATCH", "/api/contacts", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = MatchRoute(c.method, c.path);
    EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
    // The status check above doesn't stop the test, so a request that was expected to match may
    // arrive here without an entry; the second condition keeps it from being dereferenced.
    if (c.status != 200 || !m.entry) continue;
    EXPECT_EQ(m.entry->controller, c.controller) << c.path;
    EXPECT_EQ(m.entry->mapping, c.mapping) << c.path;
    std::string param = c.param;
    if (!param.empty()) {
      // Splits at the first "=", so "splat=a/b" gives the name "splat" and the value "a/b".
      auto eq = param.find('=');
      EXPECT_EQ(m.params[param.substr(0, eq)], param.substr(eq + 1)) << c.path;
    }
  }
}

TEST(RouteTable, FilterPatternsCoverTheirPrefixOnly) {
  struct Case {
    // Written without a leading slash, while the paths have one; PathSegments takes the path apart
    // before the comparison.
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"api/account/*", "/api/account", true},     {"api/account/*", "/api/account/", true},
      {"api/account/*", "/api/account/x/y", true}, {"api/account/*", "/api/accounts", false},
      {"api/oauth/*", "/api/oauth2/urls", false},  {"api/oauth/*", "/api/oauth/token", true},
      {"api/log/*", "/api//log/download", true},   {"api/contacts/*", "/api/%63ontacts", true},
      {"api/contacts/*", "/API/contacts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, PathSegments(c.path)), c.match) << c.pattern << " " << c.path;
}

// Sends one request through the router with nothing set but method and path, and returns the
// answer. Each call starts from a fresh Response, so no body or status is carried over from an
// earlier dispatch.
Response DispatchTo(const Router& router, const std::string& method, const std::string& path) {
  Request req;
  req.method = method;
  req.path = path;
  Response resp;
  router.Dispatch(req, resp);
  return resp;
}

// One router goes through the states in turn: first no handler, then handlers that throw, then one
// that answers, and last the bindings it refuses. The order matters for the first check, which
// needs a router with nothing bound, and for the reports, whose count grows with each throwing
// handler.
TEST(RouteTable, UnboundThrowingAndBoundHandlers) {
  // This setting outlives the test, so it is turned back on in the last line.
  log::SetConsole(false);
  Router router;
  // The route is in the table but has no handler, which answers 501 with the pair's name in the
  // body. A path missing from the table would be a 404.
  auto unbound = DispatchTo(router, "GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(unbound.status, 501);
  EXPECT_EQ(unbound.body,
            R"({"error":"not_implemented","error_description":"get:GetTwitterOauthLink of SitesController is not implemented"})");

  ASSERT_TRUE(router.Bind("SitesController", "post:Linkedin", [](Request&, Response& r) {
    // Written before the throw to show that a half-made answer is dropped: the body checked below
    // is the whole error object, without "half".
    r.body = "half";
    throw std::runtime_error("boom");
  }));
  std::vector<std::string> reports;
  // The reporter holds a reference to the local vector, so it has to be taken out again before the
  // test returns.
  SetPanicReporter([&](const std::string& r) { reports.push_back(r); });
  auto thrown = DispatchTo(router, "POST", "/api/sites/linkedin");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"error":"internal_server_error","error_description":"Internal Server Error"})");
  // The failure goes to the crash reporter with the request's path and the stack.
  ASSERT_EQ(reports.size(), 1u);
  // The head ends where the stack begins. The frames differ from build to build, so only the text
  // up to here is compared exactly.
  const std::string head = "the request url is /api/sites/linkedin\r\nHandler crashed with error: boom\r\nstack trace: \r\n";
  // Searching backwards from position 0 can only find a match at position 0, which makes this a
  // test of how the report starts.
  EXPECT_EQ(reports[0].rfind(head, 0), 0u) << reports[0];
  EXPECT_GT(reports[0].size(), head.size()) << "no stack frames";

  // An int isn't a std::exception and has no message to read, so it needs its own path in the
  // router: still a 500, and the report says "unknown exception".
  ASSERT_TRUE(router.Bind("SitesController", "post:Twitter", [](Request&, Response&) { throw 7; }));
  EXPECT_EQ(DispatchTo(router, "POST", "/api/sites/twitter").status, 500);
  // The vector still holds the report of the first crash, so this one is the second entry.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("Handler crashed with error: unknown exception\r\n"), std::string::npos);
  SetPanicReporter(nullptr);

  // The handler reads its id by name. It can serve two routes because both patterns call their
  // parameter "id", wherever it stands in the path.
  ASSERT_TRUE(router.Bind("Email_attachmentsController", "get:GetOne", [](Request& q, Response& r) {
    r.Text(200, "attachment " + q.Param("id"));
  }));
  // One binding serves both routes that name the pair.
  EXPECT_EQ(DispatchTo(router, "GET", "/attachment/download/5").body, "attachment 5");
  // The id comes from the path of this request: 6 here, 5 in the dispatch before, through the same
  // binding.
  EXPECT_EQ(DispatchTo(router, "GET", "/api/email_attachment/6").body, "attachment 6");

  // Pairs that no route names are refused.
  EXPECT_FALSE(router.Bind("SitesController", "get:Nope", [](Request&, Response&) {}));
  // Both halves of this mapping exist for the controller, but the route table pairs Delete with
  // "delete:", not "get:". Bind compares the whole mapping, so a handler can't be bound under the
  // wrong method.
  EXPECT_FALSE(router.Bind("Kez_emailsController", "get:Delete", [](Request&, Response&) {}));
  // An empty handler would read as bound and then fail on every request.
  EXPECT_FALSE(router.Bind("SitesController", "get:GetTwitterOauthLink", Handler()));
  log::SetConsole(true);
}

// The kind depends on method and route together. POST to /api/email_attachment is an upload, while
// PUT to one attachment is small. PUT /api/account is a picture, while POST to the same path is
// small. Literal segments count as well: PUT /api/emails/7 is a message, but PUT /api/emails/read,
// of the same shape, is small.
TEST(RouteTable, BodyKindOfEachRoute) {
  struct Case {
    std::string method, path;
    // kSmall is also the answer for a path that no route has, as /nowhere shows, so an unknown
    // path gets no larger kind.
    BodyKind kind;
  } cases[] = {
      {"POST", "/api/email_attachment", BodyKind::kUpload},   {"POST", "/api/signature_attachment/", BodyKind::kUpload},
      {"PUT", "/api/email_attachment/3", BodyKind::kSmall},   {"POST", "/api/emails", BodyKind::kMessage},
      {"PUT", "/api/emails/7", BodyKind::kMessage},           {"POST", "/api/emails/send", BodyKind::kMessage},
      {"PUT", "/api/emails/read", BodyKind::kSmall},          {"POST", "/api/oauth/token", BodyKind::kSmall},
      {"POST", "/api/keys/upload_private_key", BodyKind::kSmall}, {"POST", "/nowhere", BodyKind::kSmall},
      {"PUT", "/api/account", BodyKind::kPicture},            {"PUT", "/api/account/password", BodyKind::kSmall},
      {"POST", "/api/account", BodyKind::kSmall},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyKindFor(c.method, c.path), c.kind) << c.method << " " << c.path;
}

// Form decoding: pairs in order, "+" and escapes decoded, empty parts skipped, and a text of
// nothing but separators gives nothing.
TEST(RouteTable, QueryDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "+" becomes a space, but a plus that was escaped stays one: %41%2b gives "A+". Turning "+"
  // into spaces after the escapes were decoded would lose it. A name without "=" is kept with an
  // empty value, as "d" is.
  EXPECT_EQ(ParseQuery("a=1&b=x+y&c=%41%2b&d"), (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "A+"}, {"d", ""}}));
  // Only the parts with nothing between two separators are dropped. "a=" keeps its empty value,
  // and "=b" is kept as a pair with an empty name.
  EXPECT_EQ(ParseQuery("&&a=&&=b&"), (Pairs{{"a", ""}, {"", "b"}}));
  // One hundred thousand separators and no pair: the size of the result follows what the text
  // holds, not how many separators it has.
  EXPECT_EQ(ParseQuery(std::string(100000, '&')), Pairs{});
  EXPECT_EQ(ParseQuery(""), Pairs{});
  std::string bomb;
  // Gives 2000 bytes that end in "&". The 1000 separators bound 1001 parts, the last of them
  // empty, so 1000 pairs come out.
  for (int i = 0; i < 1000; ++i) bomb += "a&";
  auto many = ParseQuery(bomb);
  EXPECT_EQ(many.size(), 1000u);
  // The bound leaves room for the empty last part: 1000 separators, 1001 parts. A vector grown by
  // doubling from one would end at 1024 and fail.
  EXPECT_LE(many.capacity(), 1001u) << "room reserved for exactly what the text holds";
  // Only the named keys, compared once decoded, in order.
  EXPECT_EQ(ParseQuery("a=1&app%69d=x&signature=s%2B&appid=y&" + bomb, {"appid", "signature"}),
            (Pairs{{"appid", "x"}, {"signature", "s+"}, {"appid", "y"}}));
  // The filter chooses by name only and doesn't merge repeats: all thousand pairs named "a" come
  // back.
  EXPECT_EQ(ParseQuery(bomb, {"a"}).size(), 1000u);
  EXPECT_EQ(ParseQuery(bomb, {"appid"}), Pairs{});
}

TEST(RouteTable, UnboundListsEveryPairWithoutAHandlerOnce) {
  Router router;
  // Taken before anything is bound, as a copy of its own, so it stays the full list to compare
  // with after the Bind below.
  const auto all = router.Unbound();
  ASSERT_FALSE(all.empty());
  // Two routes name the attachment download pair; it is listed once.
  EXPECT_EQ(std::count(all.begin(), all.end(), "get:GetOne of Email_attachmentsController"), 1);
  ASSERT_TRUE(router.Bind("Email_attachmentsController", "get:GetOne", [](Request&, Response&) {}));
  auto rest = router.Unbound();
  // One binding takes away exactly one line although two routes use it, because the list is made
  // of pairs and not of routes.
  EXPECT_EQ(rest.size(), all.size() - 1);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "get:GetOne of Email_attachmentsController"), 0);
  // The push channel is served by the server itself, never by a bound handler.
  EXPECT_EQ(std::count(all.begin(), all.end(), "get:Connect of WebSocketController"), 0);
}

}  // namespace
}  // namespace kez::http
