// The provider catalogue: the popular providers synchronised from the service, their help texts,
// the OAuth provider key of an address or provider name, and the guessed server of a domain.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "service/api_records.h"
#include "store/email_provider.h"
#include "util/result.h"

namespace kez::accounts {

// Asks the service for the popular providers (with the current login's tokens) and brings the
// catalogue up to date: new providers, domains, servers with their links, and the instructions.
// Stored providers keep their names. A refusing or unreachable service changes nothing.
void SyncPopularEmailProviders();

// The local ids of the entry's domains (new ones inserted; a changed service id is updated).
std::vector<int64_t> SyncEmailProviderDomains(const store::EmailProviderProvider& provider,
                                              const std::vector<service::response::EmailProviderDomain>& domains);
// Inserts the servers not yet stored and links each to the given domains. Stored servers are
// left as they are and get no new links.
void SyncEmailProviderServers(const store::EmailProviderProvider& provider, const std::vector<int64_t>& domain_ids,
                              const std::vector<service::response::EmailProviderServer>& servers);
// Updates or inserts each instruction; after a non-empty list, the provider's instructions the
// service no longer lists are deleted.
void SyncEmailProviderInstructions(const store::EmailProviderProvider& provider,
                                   const std::vector<service::response::EmailProviderInstruction>& instructions);

// (incoming help text, outgoing help text) for the web application.
std::pair<std::string, std::string> GetInstructionsForWeb(const store::EmailProviderProvider& provider);

// "microsoft" for the Outlook and Hotmail keys, "google" and "yahoo" for theirs, else "" (any
// letter case).
std::string GetOauthProviderByPorviderName(const std::string& name);

// The OAuth provider key of an address: from the catalogue when its domain is there, else from
// the service's configuration of the domain. "Invalid Email" unless it holds exactly one "@";
// "provider info not found." when the service has none.
Result<std::string> GetOauthProviderByEmail(const std::string& address);

// The guessed server for a domain: "incoming"/"imap" gives mail.<domain>:993 SSL/TLS,
// "outgoing"/"smtp" mail.<domain>:465 SSL/TLS (any letter case); another type an empty record.
store::EmailProviderServer GetDefaultEmailProviderServer(const std::string& server_type, const std::string& domain);

// A service server record in catalogue form.
store::EmailProviderServer CatalogueServer(const service::response::EmailProviderServer& s);

}  // namespace kez::accounts
