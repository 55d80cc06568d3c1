// The shared frame of the message, conversation and send handlers: account choice, passphrase
// forms and their remembering, send error bodies, identifier lists and unread counts.
#include "api/message_frame.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/handler_support.h"
#include "api/passphrase_session.h"
#include "http/session.h"
#include "mailbox/unread_count.h"
#include "store/account_settings.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::api {

// Gives the request handlers their common steps for accounts, passphrases and answers.
// GetEmailAccount and SigningPassphrase write the refusal themselves, so their caller only has to
// return on an empty optional, whereas AccountFolder leaves the answer to its caller. Passphrases
// follow one order: the typed one, then the one held in the session, then the stored one. Only a
// typed passphrase goes on to StartRememberingPassphrase, which updates the stored settings and
// the session that later requests read.
int64_t CurrentUserId() { return store::GetCurrentKezUserId(); }

std::optional<RequestAccount> GetEmailAccount(http::Request& req, http::Response& resp) {
  const int64_t user = CurrentUserId();
  std::string id_text = req.Input("email_account_id");
  if (id_text.empty()) {
    if (auto primary = store::GetPrimaryEmailAccount(user)) {
      // The id is turned into text before the account is moved into the result.
      std::string text = std::to_string(primary->Id);
      return RequestAccount{std::move(*primary), std::move(text)};
    }
  }
  // A named account must be an enabled one of the current user; no name and no primary account
  // looks for the id "", which matches nothing.
  db::ListQuery q;
  q.filter = {{"EmailAccountKezUserId", db::V(std::to_string(user))},
              {"EmailAccountEnabled", db::V("1")},
              {"Id", db::V(id_text)}};
  q.offset = 0;
  q.limit = 1;
  auto rows = store::GetAllEmailAccount(q);
  // With a limit of 1 the size is 0 or 1, so a failed query and an id that is unknown, disabled or
  // another user's all end in the same 403.
  if (!rows || rows->size() != 1) {
    AnswerStatus(resp, 403);
    return std::nullopt;
  }
  return RequestAccount{std::move(rows->front()), std::move(id_text)};
}

std::optional<store::EmailFolder> AccountFolder(const std::string& identifier, const std::string& account_id_text) {
  db::ListQuery q;
  q.filter = {{"Identifier", db::V(identifier)}, {"FolderEmailAccountId", db::V(account_id_text)}};
  q.offset = 0;
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  // A failed query and a missing folder look the same to the caller, and nothing is logged here.
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

DisplayPassphrase SettleDisplayPassphrase(http::Request& req, bool needs_key) {
  DisplayPassphrase out;
  out.typed = req.Input("passphrase");
  out.passphrase = out.typed;
  const int64_t user = CurrentUserId();
  auto settings = store::GetAccountSettingsByKezUserId(user);
  out.remember = settings.has_value() && settings->RememberPassphraseDuration != store::kRememberNever;
  // Past this line remember is true, so settings holds a value and may be dereferenced below. An
  // item that needs no key returns here with whatever was typed, even nothing.
  if (!needs_key || !out.remember || !out.typed.empty()) return out;

  const auto started = std::chrono::steady_clock::now();
  auto session = req.FindSession();
  const std::string key = http::PassphraseSessionKey(user);
  std::optional<std::string> held = session ? session->Get<std::string>(key) : std::nullopt;
  if (held) {
    // Even an empty value held in the session is taken; the stored one is not read then.
    out.passphrase = std::move(*held);
    log::Info("Decrypt :: Reading passphrase from session");
  } else {
    out.passphrase = store::GetPassphraseValue(*settings);
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::Info("Decrypt :: Reading passphrase took", std::to_string(spent.count()) + "ms");
  return out;
}

std::optional<std::string> SigningPassphrase(http::Request& req, http::Response& resp, const RunInBackground& run) {
  const std::string typed = req.Input("passphrase");
  std::string passphrase = typed;
  if (passphrase.empty()) {
    const int64_t user = CurrentUserId();
    auto session = req.FindSession();
    std::optional<std::string> held =
        session ? session->Get<std::string>(http::PassphraseSessionKey(user)) : std::nullopt;
    // An empty value held in the session also takes this branch: the stored one is then not read
    // and the request ends in the 401 below.
    if (held) {
      passphrase = std::move(*held);
    } else if (auto settings = store::GetAccountSettingsByKezUserId(user)) {
      passphrase = store::GetPassphraseValue(*settings);
    }
  }
  if (passphrase.empty()) {
    AnswerError(resp, 401, "netpgp", "Passphrase is required");
    return std::nullopt;
  }
  // A passphrase that came from the session or the store is not written back; only a typed one is.
  if (!typed.empty()) StartRememberingPassphrase(req, typed, RememberMode::kWithDurationCheck, run);
  return passphrase;
}

void StartRememberingPassphrase(http::Request& req, const std::string& passphrase, RememberMode mode,
                                const RunInBackground& run) {
  // The session is resumed here, while the request is alive; the task keeps it.
  std::shared_ptr<http::Session> session = req.StartSession();
  // Everything is captured by value because the runner may start the task after the caller's
  // passphrase string is gone.
  auto task = [session, passphrase, mode] {
    const int64_t user = CurrentUserId();
    auto settings = store::GetAccountSettingsByKezUserId(user);
    if (!settings) return;
    // The settings are updated for every duration, "never" included; only the session write below
    // depends on the mode.
    store::SetPassphraseValue(*settings, passphrase);
    if (mode == RememberMode::kWithDurationCheck && settings->RememberPassphraseDuration == store::kRememberNever) {
      return;
    }
    SavePassphraseInSession(session, user, passphrase);
  };
  if (run) {
    run(std::move(task));
  } else {
    // Without a runner the caller waits until both writes are done.
    task();
  }
}

void AnswerSendError(http::Response& resp, const std::string& kind, const std::string& error_text) {
  // The lowered copy serves only the comparison; the answer carries error_text with its own
  // capitals. The unsigned char parameter matters, since tolower is undefined for negative char
  // values.
  std::string lower = error_text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kind == "netpgp" && lower.starts_with("no active private key exist")) {
    AnswerJsonText(resp, 401, http::PrivateKeyMissingError{kind, error_text, true}.ToJson());
    return;
  }
  AnswerError(resp, 401, kind, error_text);
}

void AnswerNoActivePrivateKey(http::Response& resp) {
  AnswerJsonText(resp, 401, http::PrivateKeyMissingError{"netpgp", "No active private key exist", true}.ToJson());
}

// The piece after the last comma is added even when empty: "a,,b" gives "a", "", "b", and "a,"
// gives "a", "".
std::vector<std::string> IdentifierList(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

nlohmann::ordered_json IdentifierListJson(const std::vector<std::string>& identifiers) {
  // Started as an array so that no identifiers give [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& id : identifiers) list.push_back(id);
  return list;
}

nlohmann::ordered_json UnreadCountAnswer() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : mailbox::GetUnreadEmailCount()) {
    // Each inner pair starts with a text, so the JSON library builds an object from the braces and
    // not a nested array.
    list.push_back({{"email_account_id", c.EmailAccountId}, {"total", c.Total}});
  }
  return list;
}

void AnswerUnreadCounts(http::Response& resp) { AnswerJson(resp, 200, UnreadCountAnswer()); }

void LogOperationFailure(std::string_view label, const store::EmailAccount& account, const Error& error) {
  // The label brings the opening bracket; only the closing one is added here.
  log::Error(std::string(label) + account.EmailAccountEmail + "]", error.Text());
}

}  // namespace kez::api
