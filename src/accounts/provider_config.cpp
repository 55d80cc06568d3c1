// The configuration lookup and the caching of a service answer into the catalogue.
#include "accounts/provider_config.h"

#include <ctime>

#include "accounts/provider_catalogue.h"
#include "service/api.h"
#include "service/current_login.h"
#include "store/email_settings.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::accounts {

namespace {

// Resolves a mail domain to its servers in two parallel forms, a map with one server per direction
// and a pair of lists with all candidates. The ByKezApi functions look for a stored domain row
// first and, when there is one, hand over to the catalogue function of the same form. Otherwise
// AskService fetches the answer, writes it to the store and passes each server to the caller's
// callback, which sorts it by "imap" or "smtp". A later lookup of that domain then finds the
// stored row and does not ask again. A change to one form usually needs the same change in the
// other.
constexpr const char* kIncoming = "incoming";
constexpr const char* kOutgoing = "outgoing";

// UTC time as text; its 20 characters and the terminator fit the buffer. gmtime_r fills the local
// tm, so concurrent calls share no state.
std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Takes the server by value, so relabelling its type leaves the caller's row as it was.
store::EmailProviderServer Answered(store::EmailProviderServer s, const char* server_type) {
  s.ServerType = server_type;
  return s;
}

// The service's answer for a domain the catalogue does not know, cached when it names a typed
// server. `on_server` receives each answered server in order.
template <class OnServer>
Status AskService(const std::string& domain, OnServer on_server) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetEmailConfiguration(access, refresh, domain);
  LogApiResponse("success", "GET", "email_configuration/base64(" + domain + ")",
                 reply.Value ? reply.Value->Provider.Name : "", reply.Status);
  // A refusal is not an error here: the callback never runs, and the callers fill both directions
  // with guesses.
  if (reply.Status != 201 || !reply.Value) return Ok();
  service::KeepRenewedTokens(reply.Renewed);
  const auto& answer = *reply.Value;
  bool typed = false;
  for (const auto& s : answer.Servers) typed = typed || !s.ServerType.empty();
  // Without a typed server nothing is stored, so the next lookup of the domain asks the service
  // again.
  if (!typed) return Ok();

  const auto& p = answer.Provider;
  auto provider = store::GetEmailProviderProviderByServerId(static_cast<int>(p.Id));
  if (!provider) {
    store::EmailProviderProvider row{0, p.Name, static_cast<int>(p.Id), p.CreatedAt.text, p.UpdatedAt.text};
    if (auto added = store::AddEmailProviderProvider(row); !added) {
      log::Error("AddEmailProviderProvider failed", added.error().message);
    }
    // Used even after a failed insert, since the instructions need only the provider's ServerId.
    provider = row;
  }
  SyncEmailProviderInstructions(*provider, p.Instructions);

  std::string now = NowText();
  // The domain's own service id is set to 0 here; SyncEmailProviderDomains finds the row by name
  // and fills it in once the service lists the domain.
  store::EmailProviderDomain cached{0, domain, 0, static_cast<int>(p.Id), now, now};
  // Has to come before the servers, because each link needs the domain's local id.
  auto domain_id = store::AddEmailProviderDomain(cached);
  if (!domain_id) {
    log::Error("AddEmailProviderDomain failed", domain_id.error().message);
    return Fail(domain_id.error());
  }
  for (const auto& s : answer.Servers) {
    store::EmailProviderServer row = CatalogueServer(s);
    int64_t server_id = 0;
    // A server may already be stored through another domain of the provider; its row is then
    // reused and only a link is added.
    if (auto stored = store::GetEmailProviderServerByServerId(row.ServerId)) {
      server_id = stored->Id;
    } else {
      auto added = store::AddEmailProviderServer(row);
      if (!added) {
        log::Error("AddEmailProviderServer failed", added.error().message);
        return Fail(added.error());
      }
      server_id = *added;
    }
    store::EmailProviderServerDomain link{0, *domain_id, server_id};
    (void)store::AddEmailProviderServerDomain(link);
    // Passes on the service's version of the server, even when a stored row was found, and does so
    // whether or not the link was added.
    on_server(row);
  }
  return Ok();
}

}  // namespace

Result<ProviderServerMap> GetEmailProviderConfig(const store::EmailProviderDomain& domain) {
  auto rows = store::GetEmailProviderServersByDomainId(domain.Id);
  if (!rows) return Fail(rows.error());
  ProviderServerMap out;
  // Returns before the guesses, so an empty map means that no server is linked, not that one
  // direction is missing.
  if (rows->empty()) return out;
  for (const auto& r : *rows) {
    if (r.ServerType == "imap") out[kIncoming] = Answered(r, store::kServerTypeIncoming);
    if (r.ServerType == "smtp") out[kOutgoing] = Answered(r, store::kServerTypeOutgoing);
  }
  // With only an "imap" row for example.com, incoming comes from the catalogue and outgoing
  // becomes mail.example.com on port 465.
  if (!out.count(kIncoming)) out[kIncoming] = GetDefaultEmailProviderServer("Incoming", domain.Name);
  if (!out.count(kOutgoing)) out[kOutgoing] = GetDefaultEmailProviderServer("Outgoing", domain.Name);
  return out;
}

// Keeps every matching row in the store's order, where the map form keeps the last. Rows of other
// types are ignored; if there are only such rows, each list holds just its guess.
Result<ProviderServerLists> GetEmailProviderConfigs(const store::EmailProviderDomain& domain) {
  auto rows = store::GetEmailProviderServersByDomainId(domain.Id);
  if (!rows) return Fail(rows.error());
  ProviderServerLists out;
  if (rows->empty()) return out;
  for (const auto& r : *rows) {
    if (r.ServerType == "imap") out.first.push_back(r);
    if (r.ServerType == "smtp") out.second.push_back(r);
  }
  if (out.first.empty()) out.first.push_back(GetDefaultEmailProviderServer("Incoming", domain.Name));
  if (out.second.empty()) out.second.push_back(GetDefaultEmailProviderServer("Outgoing", domain.Name));
  return out;
}

Result<ProviderServerMap> GetEmailProviderConfigByKezApi(const std::string& domain_in) {
  log::Info("GetEmailProviderConfigByKezApi", domain_in);
  // Lookup, request and cached row all use this lower-case name, so "Example.COM" and
  // "example.com" share one row.
  const std::string domain = ToLower(domain_in);
  if (auto cached = store::GetEmailProviderDomainByName(domain)) return GetEmailProviderConfig(*cached);
  ProviderServerMap out;
  // Capturing out by reference is sound because AskService calls the lambda only before it
  // returns.
  auto asked = AskService(domain, [&out](const store::EmailProviderServer& s) {
    if (s.ServerType == "imap") out[kIncoming] = Answered(s, store::kServerTypeIncoming);
    if (s.ServerType == "smtp") out[kOutgoing] = Answered(s, store::kServerTypeOutgoing);
  });
  // Servers collected before a failed insert are dropped with out.
  if (!asked) return Fail(asked.error());
  if (!out.count(kIncoming)) out[kIncoming] = GetDefaultEmailProviderServer("Incoming", domain);
  if (!out.count(kOutgoing)) out[kOutgoing] = GetDefaultEmailProviderServer("Outgoing", domain);
  return out;
}

Result<ProviderServerLists> GetEmailProviderConfigsByKezApi(const std::string& domain_in) {
  log::Info("GetEmailProviderConfigsByKezApi", domain_in);
  const std::string domain = ToLower(domain_in);
  if (auto cached = store::GetEmailProviderDomainByName(domain)) return GetEmailProviderConfigs(*cached);
  ProviderServerLists out;
  auto asked = AskService(domain, [&out](const store::EmailProviderServer& s) {
    if (s.ServerType == "imap") out.first.push_back(Answered(s, store::kServerTypeIncoming));
    if (s.ServerType == "smtp") out.second.push_back(Answered(s, store::kServerTypeOutgoing));
  });
  if (!asked) return Fail(asked.error());
  // Also covers a refused request and an answer without typed servers, so a successful result from
  // this path has at least one candidate in each list.
  if (out.first.empty()) out.first.push_back(GetDefaultEmailProviderServer("Incoming", domain));
  if (out.second.empty()) out.second.push_back(GetDefaultEmailProviderServer("Outgoing", domain));
  return out;
}

}  // namespace kez::accounts
