// The provider catalogue's five tables (providers, their mail domains, servers, the server-domain
// links and the help texts) with their access families. The rows keep the service's ids and
// refer to each other by the service's provider id, except the links, which use local ids.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct EmailProviderProvider {
  int64_t Id = 0;
  std::string Name;  // the provider's main mail domain as the service names it: the provider key
  int ServerId = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const db::Table<EmailProviderProvider>& Table();
};

struct EmailProviderDomain {
  int64_t Id = 0;
  std::string Name;  // the mail domain
  int ServerId = 0;  // 0 for a domain cached by a single lookup
  int EmailProviderProviderServerId = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const db::Table<EmailProviderDomain>& Table();
};

struct EmailProviderServer {
  int64_t Id = 0;
  int ServerId = 0;
  int EmailProviderProviderServerId = 0;
  std::string ServerType;  // "imap" and "smtp" are answered; copies handed out say Incoming/Outgoing
  std::string Host;
  int Port = 0;
  std::string SocketType;
  std::string Authentications;
  std::string Usernames;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const db::Table<EmailProviderServer>& Table();
};

struct EmailProviderServerDomain {
  int64_t Id = 0;
  int64_t EmailProviderDomainId = 0;
  int64_t EmailProviderServerId = 0;
  static const db::Table<EmailProviderServerDomain>& Table();
};

struct EmailProviderInstruction {
  int64_t Id = 0;
  int ServerId = 0;
  int EmailProviderProviderServerId = 0;
  std::string DeviceType;
  std::string ServerType;  // "both", "incoming" or "outgoing"
  std::string Content;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const db::Table<EmailProviderInstruction>& Table();
};

Status RegisterEmailProviderTables();

Result<int64_t> AddEmailProviderProvider(EmailProviderProvider& p);
Result<EmailProviderProvider> GetEmailProviderProviderByServerId(int server_id);
Result<EmailProviderProvider> GetEmailProviderProviderByName(const std::string& name);

Result<int64_t> AddEmailProviderDomain(EmailProviderDomain& d);
Result<EmailProviderDomain> GetEmailProviderDomainByName(const std::string& name);
Status UpdateEmailProviderDomainById(const EmailProviderDomain& d);

Result<int64_t> AddEmailProviderServer(EmailProviderServer& s);
Result<EmailProviderServer> GetEmailProviderServerByServerId(int server_id);
Result<std::vector<EmailProviderServer>> GetAllEmailProviderServer(const db::ListQuery& q);
// The servers linked to a local domain row, in the order the database gives them.
Result<std::vector<EmailProviderServer>> GetEmailProviderServersByDomainId(int64_t domain_id);

Result<int64_t> AddEmailProviderServerDomain(EmailProviderServerDomain& l);
Result<EmailProviderServerDomain> GetEmailProviderServerDomainByDomainIdServerId(int64_t domain_id, int64_t server_id);

Result<int64_t> AddEmailProviderInstruction(EmailProviderInstruction& i);
Result<EmailProviderInstruction> GetEmailProviderInstructionByServerId(int server_id);
Status UpdateEmailProviderInstructionById(const EmailProviderInstruction& i);
// The provider's instructions whose ServerId is not among `kept`, deleted in one statement; an
// empty `kept` deletes nothing.
Status DeleteEmailProviderInstructionsByEmailProviderProviderServerId(int provider_server_id,
                                                                      const std::vector<int>& kept);
// The provider's instructions for the device types "any" and "web", in table order.
Result<std::vector<EmailProviderInstruction>> GetWebEmailProviderInstructions(int provider_server_id);

}  // namespace kez::store
