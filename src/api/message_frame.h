// What the message, conversation and send handlers share: the mail account a request acts on,
// the private-key passphrase of a request (display and signing forms) and its remembering in
// the background, the send-result error bodies, identifier lists and the unread-count answer.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "util/result.h"

namespace kez::api {

// Runs work that nobody waits for on a thread the program owns (bound in the composition root).
// An empty runner runs the work in place.
using RunInBackground = std::function<void(std::function<void()>)>;

// The logged-in service user's id (0 when nobody is logged in).
int64_t CurrentUserId();

// The account a request acts on, with its id as the request named it (or the primary account's
// id in decimal), which the handlers use to find the account's folders.
struct RequestAccount {
  store::EmailAccount account;
  std::string id_text;
};

// "email_account_id" when given must name an enabled account of the current user; without it
// the primary account (enabled or not) is taken. Otherwise answers 403 with no body and gives
// nothing.
std::optional<RequestAccount> GetEmailAccount(http::Request& req, http::Response& resp);

// The folder of the account with that identifier, when there is one.
std::optional<store::EmailFolder> AccountFolder(const std::string& identifier, const std::string& account_id_text);

// The passphrase of a request for showing an item: the typed "passphrase"; or, when the item
// needs a key, nothing was typed and the user remembers passphrases (settings present, duration
// not "never"), the session's value when the session holds one, else the stored one.
struct DisplayPassphrase {
  std::string passphrase;  // what the view is built with (may be empty)
  std::string typed;       // the request's "passphrase"
  bool remember = false;   // the user has settings whose duration is not "never"
};
DisplayPassphrase SettleDisplayPassphrase(http::Request& req, bool needs_key);

// The passphrase of a request for signing: the typed one, else the session's, else the stored
// one (the duration is not consulted). Empty: answers 401 {"netpgp", "Passphrase is required"}
// and gives nothing. A typed passphrase is remembered in the background.
std::optional<std::string> SigningPassphrase(http::Request& req, http::Response& resp, const RunInBackground& run);

// Remembers a typed passphrase in the background: the user's settings as they are when the task
// runs keep it as their duration says, and the request's session holds it unless the duration
// is "never" (kWithDurationCheck) or regardless (kDurationChecked, for callers that checked the
// duration already). The session is taken on the calling thread, so the task outlives the
// request safely; the outcome is neither logged nor reported.
enum class RememberMode { kWithDurationCheck, kDurationChecked };
void StartRememberingPassphrase(http::Request& req, const std::string& passphrase, RememberMode mode,
                                const RunInBackground& run);

// The error body of a failed send (kind and error text), status 401: PrivateKeyMissingError for
// kind "netpgp" with a text beginning (case-insensitively) "no active private key exist",
// otherwise ValidationError {kind, text}.
void AnswerSendError(http::Response& resp, const std::string& kind, const std::string& error_text);
// 401 PrivateKeyMissingError {"netpgp", "No active private key exist", true}.
void AnswerNoActivePrivateKey(http::Response& resp);

// A field's value split at every ","; entries are neither trimmed nor dropped, so "" gives one
// empty identifier.
std::vector<std::string> IdentifierList(std::string_view value);
// The identifiers as a JSON array of texts.
nlohmann::ordered_json IdentifierListJson(const std::vector<std::string>& identifiers);

// The unread counts of the current user's accounts ([{"email_account_id", "total"}, ...]).
nlohmann::ordered_json UnreadCountAnswer();
void AnswerUnreadCounts(http::Response& resp);

// Logs a mailbox operation's failure that leaves the answer unchanged: the label with the
// account's address in square brackets right behind it ("MoveEmails error[a@b]"), then the text.
void LogOperationFailure(std::string_view label, const store::EmailAccount& account, const Error& error);

}  // namespace kez::api
