// An in-process fake of the maker's remote service over HTTPS (test CA): every endpoint of the
// service API with a small in-memory state, a log of every request, per-route status
// overrides, a one-shot 401, rotating refresh tokens, 304 on notifications and garbled bodies.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kez::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent, without the leading "/"
  std::string path;    // the target without its query
  std::map<std::string, std::string> query;  // decoded
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;  // first of that name, or ""
};

struct HttpsRequest;
// The log form of a request that a fake's HTTPS server received.
RecordedRequest RecordRequest(const HttpsRequest& request);
// The requests of that method and path (without query), in their order.
std::vector<RecordedRequest> RequestsMatching(const std::vector<RecordedRequest>& all, const std::string& method,
                                              const std::string& path);

struct TokenPair {
  std::string access;
  std::string refresh;
};

class FakeService {
 public:
  static constexpr const char* kClientId = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
  static constexpr const char* kClientSecret = "f9e8d7c6b5a4938271605f4e3d2c1b0af9e8d7c6b5a4938271605f4e3d2c1b0a";
  static constexpr const char* kUserEmail = "ada@example.org";
  static constexpr const char* kUserPassword = "correct horse";
  static constexpr const char* kVerifyCode = "424242";
  static constexpr const char* kOtpCode = "135790";
  static constexpr const char* kDeviceId = "5b1f3c2e-8d4a-11ee-b9d1-0242ac120002";

  // Starts on a free loopback port; fails when the CA or the listener cannot be made.
  static Result<std::unique_ptr<FakeService>> Start();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string BaseUrl() const;  // "https://127.0.0.1:<port>/"
  std::string CaFile() const;
  int Port() const;

  // Request log.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // The next `times` requests (-1: every one) of that method and path (without query) get this
  // status and body instead of the route's own answer.
  void Override(const std::string& method, const std::string& path, int status, const std::string& body,
                int times = -1);
  // The route answers its own success status with a body that is not JSON.
  void Garble(const std::string& method, const std::string& path, int times = -1);
  // Answers with `status` and a Location header pointing at `location`.
  void Redirect(const std::string& method, const std::string& path, int status, const std::string& location,
                int times = -1);
  // The same, after `skip` requests of that method and path were answered by the route itself.
  void OverrideAfter(const std::string& method, const std::string& path, int skip, int status, const std::string& body,
                     int times = -1);
  void ClearOverrides();
  // The next request of that method whose path (without query) starts with `path_prefix` runs
  // `action` before it is answered, outside the fake's lock (so the action may itself call the
  // fake or the program): what the program does while it waits for that answer.
  void BeforeAnswer(const std::string& method, const std::string& path_prefix, std::function<void()> action);
  // The next request of that method and path waits, unanswered, until ReleaseHeld (or the fake
  // ends); then the route answers it as usual, also when its caller is gone (a service that took
  // the request while its answer was lost). Held() counts the requests waiting now.
  void HoldNext(const std::string& method, const std::string& path);
  // The next `times` requests of that method and path are answered by the route as usual (what
  // it stores stays stored), but the answer never reaches the caller: the connection closes.
  void LoseAnswer(const std::string& method, const std::string& path, int times = 1);
  int Held() const;
  void ReleaseHeld();

  // Tokens. Login issues a pair as "oauth/token" would; refresh tokens rotate on every renewal.
  TokenPair Login();
  TokenPair CurrentTokens() const;
  // The next call with a bearer token gets 401 and that token stops working; a renewed one works.
  void RejectNextAuthorized();
  void SetOtpRequired(bool on);

  // Provider catalogue: the popular list (a JSON array of entries) instead of the built-in
  // two, and the answer for one domain's configuration instead of the made-up one.
  void SetPopularProviders(const std::string& entries_json);
  void SetEmailConfiguration(const std::string& domain, int status, const std::string& entry_json);

  // Notifications: the mark the feed is at. A request carrying it gets 304.
  std::string NotificationMark() const;
  void AddNotification(const std::string& type, const std::string& alert, long long friend_id);
  // A notification on another channel than "contacts"; answers its service id.
  long long AddChannelNotification(const std::string& channel, const std::string& type, long long friend_id);

  // Makes another service user the one whose password login succeeds and whose data every route
  // serves (record, addresses, keys, contacts, servers, held messages, notifications); the
  // current user's data waits for a switch back. A user met for the first time starts with a
  // record of that id, address and first name and nothing else. Issued tokens stop working.
  void SwitchUser(long long id, const std::string& email, const std::string& first_name);

  // The logged-in user's record ("GET account"): sets a member to a JSON value, or removes it.
  void SetUserMember(const std::string& key, const std::string& json_value);
  void RemoveUserMember(const std::string& key);
  // A mail account another device set up: the user's address list ("GET emails") and record list
  // the address from now on, as after its "POST emails".
  void AddAddress(const std::string& address);
  // Replaces the key directory of the user ("GET keys", "GET keys/private_key") with a JSON array.
  void SetKeys(const std::string& json_array);
  // The key directory of the user as it stands (a JSON array), what uploads added included.
  std::string Keys() const;
  // Adds a contact (ContactRecord's form) to the built-in ones that the status lists, the
  // contact lookups and the public-key lookups serve.
  void AddContact(long long id, const std::string& email, const std::string& first_name, const std::string& status);
  // The armored content of a contact's first key, as the public-key lookups answer it.
  void SetContactKeyContent(long long contact_id, const std::string& content);

  // Contacts: replaces what the list `list` ("friends", "invited", ...) holds with the contact
  // records of the JSON array `contacts_json`; pages are cut by the request's per_page. A contact
  // of a list set here is also served by GET contacts/<id>.
  void SetContactList(const std::string& list, const std::string& contacts_json);
  // A contact record as the service sends it, with one primary address and no relations.
  static std::string ContactRecord(long long id, const std::string& email, const std::string& first_name,
                                   const std::string& status);

  // Service-held messages: adds one in its full form ("GET encrypted_emails/<serial>"); the list
  // gives it without its "message" member, and a takeover report sets its "imap_synch_id".
  void AddHeldMessage(const std::string& details_json);
  // Removes every held message (the fake starts with one), for tests whose folders must hold
  // only what they seeded.
  void ClearHeldMessages();
  // A file served without a token at "GET files/<name>" (anything else under files/ is 404).
  void SetFile(const std::string& name, const std::string& body);

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kez::fakes
