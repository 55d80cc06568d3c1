// Which IMAP and SMTP servers serve a mail domain: the catalogue first, then the service (whose
// answer is cached into the catalogue), then the guessed mail.<domain> server for a direction
// neither knows. One server per direction, or every candidate per direction.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/email_provider.h"
#include "util/result.h"

namespace kez::accounts {

// Keys "incoming" and "outgoing".
using ProviderServerMap = std::map<std::string, store::EmailProviderServer>;
using ProviderServerLists = std::pair<std::vector<store::EmailProviderServer>, std::vector<store::EmailProviderServer>>;

// Catalogue, then service, then guess; the domain is lower-cased first. A failed insert while
// caching gives its error and no servers. A cached domain without servers gives an empty map.
Result<ProviderServerMap> GetEmailProviderConfigByKezApi(const std::string& domain);
Result<ProviderServerLists> GetEmailProviderConfigsByKezApi(const std::string& domain);

// From the catalogue alone: the servers linked to the domain row ("imap" incoming, "smtp"
// outgoing, a later row replacing an earlier one in the single form), a missing direction
// guessed; no linked server at all gives an empty result.
Result<ProviderServerMap> GetEmailProviderConfig(const store::EmailProviderDomain& domain);
Result<ProviderServerLists> GetEmailProviderConfigs(const store::EmailProviderDomain& domain);

}  // namespace kez::accounts
