// Catalogue synchronisation and the catalogue's questions. Every row costs one read and at most
// one write; nothing is cached in memory.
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

// Copies the service's provider catalogue into the local store and answers questions from it.
// SyncPopularEmailProviders drives the update: for each entry it finds or inserts the provider,
// then its domains, then its servers, which need the domains' local ids for their links, and last
// its instructions. A failed row is logged and passed over, so the rest of the list still gets its
// turn. Two ids run through the code: ServerId is the service's id, Id the local row's. The
// lookups at the end turn stored or freshly asked data into help texts, OAuth keys and guessed
// servers.
bool Missing(const Error& e) { return e.kind == ErrorKind::NotFound; }

}  // namespace

// Id is left at its default because the service knows nothing of local rows; the insert returns
// the local id. The service's ids and the port are narrowed to int, the width the store's record
// uses.
store::EmailProviderServer CatalogueServer(const service::response::EmailProviderServer& s) {
  store::EmailProviderServer row;
  row.ServerId = static_cast<int>(s.Id);
  row.EmailProviderProviderServerId = static_cast<int>(s.EmailProviderProviderId);
  row.ServerType = s.ServerType;
  row.Host = s.Host;
  row.Port = static_cast<int>(s.Port);
  row.SocketType = s.SocketType;
  row.Authentications = s.Authentications;
  row.Usernames = s.Usernames;
  row.CreatedAt = s.CreatedAt.text;
  row.UpdatedAt = s.UpdatedAt.text;
  return row;
}

void SyncPopularEmailProviders() {
  log::Info("SyncPopularEmailProviders started");
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetPopularEmailProviders(access, refresh);
  if (reply.Status != 200 || !reply.Value) return;
  // Renewed tokens are kept before the check for an empty list, so a renewal is not lost when the
  // service has no providers to report.
  service::KeepRenewedTokens(reply.Renewed);
  if (reply.Value->empty()) return;
  for (const auto& entry : *reply.Value) {
    const auto& p = entry.Provider;
    auto provider = store::GetEmailProviderProviderByServerId(static_cast<int>(p.Id));
    if (!provider) {
      // Only NotFound proves that the provider is absent. After any other read error an insert
      // might add a second row for the same service id, so the entry is skipped with its domains,
      // servers and instructions.
      if (!Missing(provider.error())) {
        log::Error("Provider insertion error: ", provider.error().message);
        continue;
      }
      store::EmailProviderProvider row{0, p.Name, static_cast<int>(p.Id), p.CreatedAt.text, p.UpdatedAt.text};
      if (auto added = store::AddEmailProviderProvider(row); !added) {
        log::Error("Provider insertion error: ", added.error().message);
        continue;
      }
      // The new local id is not copied into the row. The three steps below read at most ServerId
      // from the provider, so code added here that needs Id must take it from the insert's result.
      provider = row;
    }
    auto domain_ids = SyncEmailProviderDomains(*provider, entry.Domains);
    SyncEmailProviderServers(*provider, domain_ids, entry.Servers);
    SyncEmailProviderInstructions(*provider, p.Instructions);
  }
  log::Info("SyncPopularEmailProviders completed");
}

// Domains are matched by name, not by service id, so a row cached earlier under id 0 is adopted:
// if the service now lists that name with id 12, the row's ServerId becomes 12 and its local id
// stays.
std::vector<int64_t> SyncEmailProviderDomains(const store::EmailProviderProvider&,
                                              const std::vector<service::response::EmailProviderDomain>& domains) {
  std::vector<int64_t> ids;
  for (const auto& d : domains) {
    auto stored = store::GetEmailProviderDomainByName(d.Name);
    if (stored) {
      // The id is collected before the update, so a failed update does not cost the domain its
      // server links.
      ids.push_back(stored->Id);
      if (stored->ServerId != static_cast<int>(d.Id)) {
        stored->ServerId = static_cast<int>(d.Id);
        if (auto st = store::UpdateEmailProviderDomainById(*stored); !st) {
          log::Error("UpdateEmailProviderDomainById failed", st.error().message);
        }
      }
      continue;
    }
    if (!Missing(stored.error())) {
      log::Error("GetEmailProviderDomainByName failed", stored.error().message);
      continue;
    }
    store::EmailProviderDomain row{0, d.Name, static_cast<int>(d.Id), static_cast<int>(d.EmailProviderProviderId),
                                   d.CreatedAt.text, d.UpdatedAt.text};
    auto added = store::AddEmailProviderDomain(row);
    if (!added) {
      log::Error("AddEmailProviderDomain failed", added.error().message);
      continue;
    }
    // Only rows that exist in the store reach the result; a domain whose read or insert failed is
    // left out and gets no link.
    ids.push_back(*added);
  }
  return ids;
}

void SyncEmailProviderServers(const store::EmailProviderProvider&, const std::vector<int64_t>& domain_ids,
                              const std::vector<service::response::EmailProviderServer>& servers) {
  for (const auto& s : servers) {
    auto stored = store::GetEmailProviderServerByServerId(static_cast<int>(s.Id));
    // A read error is treated like a stored server: without a clear NotFound nothing is inserted.
    if (stored || !Missing(stored.error())) continue;
    store::EmailProviderServer row = CatalogueServer(s);
    auto added = store::AddEmailProviderServer(row);
    if (!added) {
      log::Error("AddEmailProviderServer failed", added.error().message);
      continue;
    }
    for (int64_t domain_id : domain_ids) {
      // domain_ids can hold the same id twice, when an entry repeats a domain name, and this check
      // keeps the second pass from adding the link again.
      if (store::GetEmailProviderServerDomainByDomainIdServerId(domain_id, *added)) continue;
      store::EmailProviderServerDomain link{0, domain_id, *added};
      if (auto linked = store::AddEmailProviderServerDomain(link); !linked) {
        log::Error("AddEmailProviderServerDomain failed", linked.error().message);
      }
    }
  }
}

// Brings the stored texts in line with the service's list in two steps: update or insert each one,
// then delete by the collected ids. With 4 and 5 stored and 4 and 7 listed, 4 is compared, 7
// inserted and 5 deleted.
void SyncEmailProviderInstructions(const store::EmailProviderProvider& provider,
                                   const std::vector<service::response::EmailProviderInstruction>& instructions) {
  std::vector<int> kept;
  for (const auto& i : instructions) {
    // Noted before any store call, so an instruction that is still listed survives the deletion
    // below even when its update fails.
    kept.push_back(static_cast<int>(i.Id));
    auto stored = store::GetEmailProviderInstructionByServerId(static_cast<int>(i.Id));
    if (stored) {
      // Only these three fields decide on a write; a changed service timestamp alone leaves the
      // row untouched.
      if (stored->DeviceType != i.DeviceType || stored->ServerType != i.ServerType || stored->Content != i.Content) {
        stored->DeviceType = i.DeviceType;
        stored->ServerType = i.ServerType;
        stored->Content = i.Content;
        if (auto st = store::UpdateEmailProviderInstructionById(*stored); !st) {
          log::Error("UpdateEmailProviderInstructionById failed", st.error().message);
        }
      }
      continue;
    }
    store::EmailProviderInstruction row{0,
                                        static_cast<int>(i.Id),
                                        static_cast<int>(i.EmailProviderProviderId),
                                        i.DeviceType,
                                        i.ServerType,
                                        i.Content,
                                        i.CreatedAt.text,
                                        i.UpdatedAt.text};
    auto added = store::AddEmailProviderInstruction(row);
    if (added) {
      log::Info("AddEmailProviderInstruction success", *added);
    } else {
      log::Error("AddEmailProviderInstruction failed", added.error().message);
    }
  }
  if (auto st = store::DeleteEmailProviderInstructionsByEmailProviderProviderServerId(provider.ServerId, kept); !st) {
    log::Error("DeleteEmailProviderInstructionsByEmailProviderProviderServerId failed", st.error().message);
  }
}

// Rows are applied in the order the store returns them, a later one replacing an earlier one.
// "both" with text A followed by "outgoing" with text B gives (A, B), while the reverse order
// gives (A, A). A failed read gives two empty texts, the same as no rows.
std::pair<std::string, std::string> GetInstructionsForWeb(const store::EmailProviderProvider& provider) {
  auto rows = store::GetWebEmailProviderInstructions(provider.ServerId);
  if (!rows) {
    log::Error("instruction fetch error", rows.error().message);
    return {};
  }
  std::pair<std::string, std::string> texts;
  for (const auto& r : *rows) {
    if (r.ServerType == "both") {
      texts = {r.Content, r.Content};
    } else if (r.ServerType == "incoming") {
      texts.first = r.Content;
    } else if (r.ServerType == "outgoing") {
      texts.second = r.Content;
    }
  }
  return texts;
}

std::string GetOauthProviderByPorviderName(const std::string& name) {
  log::Info("GetOauthProviderByPorviderName", name);
  namespace p = store::providers;
  // Only the name is lower-cased, so the store's keys must be lower-case themselves to match.
  std::string lower = ToLower(name);
  if (lower == p::kHotmail || lower == p::kOutlook) return "microsoft";
  if (lower == p::kGoogle) return "google";
  if (lower == p::kYahoo) return "yahoo";
  return "";
}

Result<std::string> GetOauthProviderByEmail(const std::string& address) {
  auto parts = Split(address, "@");
  if (parts.size() != 2) return Fail(ErrorKind::Invalid, "Invalid Email");
  const std::string& domain = parts[1];
  log::Info("GetOauthProviderByEmail..", domain);
  if (auto d = store::GetEmailProviderDomainByName(domain)) {
    if (auto provider = store::GetEmailProviderProviderByServerId(d->EmailProviderProviderServerId)) {
      // A known provider without an OAuth key succeeds with an empty text and the service is not
      // asked. Callers must therefore tell an empty key from an error.
      return GetOauthProviderByPorviderName(provider->Name);
    }
  }
  // Reached also when the domain is stored but its provider row cannot be read. The answer is used
  // for this one question and, unlike in the configuration lookup, not written to the catalogue.
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetEmailConfiguration(access, refresh, domain);
  LogApiResponse("success", "GET", "email_configuration/base64(" + domain + ")", reply.Value ? reply.Value->Provider.Name : "",
                 reply.Status);
  // This call takes 201 as its success status, where the popular list takes 200.
  if (reply.Status != 201 || !reply.Value) return Fail(ErrorKind::NotFound, "provider info not found.");
  service::KeepRenewedTokens(reply.Renewed);
  return GetOauthProviderByPorviderName(reply.Value->Provider.Name);
}

store::EmailProviderServer GetDefaultEmailProviderServer(const std::string& server_type, const std::string& domain) {
  // Needed because callers pass the type capitalised, as in "Incoming".
  std::string type = ToLower(server_type);
  store::EmailProviderServer s;
  if (type == "incoming" || type == "imap") {
    s.ServerType = store::kServerTypeIncoming;
    s.Host = "mail." + domain;
    // 993 and 465 are the standard ports for IMAP and mail submission with TLS from the first
    // byte, so port and socket type have to change together.
    s.Port = 993;
    s.SocketType = store::kSecuritySslTls;
  } else if (type == "outgoing" || type == "smtp") {
    s.ServerType = store::kServerTypeOutgoing;
    s.Host = "mail." + domain;
    s.Port = 465;
    s.SocketType = store::kSecuritySslTls;
  }
  return s;
}

}  // namespace kez::accounts
