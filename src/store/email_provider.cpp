// The provider catalogue's tables and their access families.
#include "store/email_provider.h"

#include "db/database.h"

namespace kez::store {

// The table description is built on the first call and kept in a function-local static, which C++
// initialises once even when threads race, so the returned reference stays valid for the rest of
// the run. The other four Table() methods work the same way.
const db::Table<EmailProviderProvider>& EmailProviderProvider::Table() {
  using T = EmailProviderProvider;
  static const auto t = db::Table<T>("email_provider_providers")
                            .Col("Id", &T::Id)
                            .Col("Name", &T::Name, {.size = 128})
                            .Col("ServerId", &T::ServerId)
                            .Col("CreatedAt", &T::CreatedAt)
                            .Col("UpdatedAt", &T::UpdatedAt)
                            .Index({"ServerId"});
  return t;
}

const db::Table<EmailProviderDomain>& EmailProviderDomain::Table() {
  using T = EmailProviderDomain;
  // Domains are indexed by Name because GetEmailProviderDomainByName finds them that way, while
  // the provider table above is indexed by ServerId.
  static const auto t = db::Table<T>("email_provider_domains")
                            .Col("Id", &T::Id)
                            .Col("Name", &T::Name, {.size = 128})
                            .Col("ServerId", &T::ServerId)
                            .Col("EmailProviderProviderServerId", &T::EmailProviderProviderServerId)
                            .Col("CreatedAt", &T::CreatedAt)
                            .Col("UpdatedAt", &T::UpdatedAt)
                            .Index({"Name"});
  return t;
}

// A server row carries two numbers that must not be mixed up: Id is what the link table stores and
// the join compares, ServerId is what GetEmailProviderServerByServerId filters by.
const db::Table<EmailProviderServer>& EmailProviderServer::Table() {
  using T = EmailProviderServer;
  static const auto t = db::Table<T>("email_provider_servers")
                            .Col("Id", &T::Id)
                            .Col("ServerId", &T::ServerId)
                            .Col("EmailProviderProviderServerId", &T::EmailProviderProviderServerId)
                            .Col("ServerType", &T::ServerType)
                            .Col("Host", &T::Host)
                            .Col("Port", &T::Port)
                            .Col("SocketType", &T::SocketType)
                            .Col("Authentications", &T::Authentications)
                            .Col("Usernames", &T::Usernames)
                            .Col("CreatedAt", &T::CreatedAt)
                            .Col("UpdatedAt", &T::UpdatedAt)
                            .Index({"ServerId"});
  return t;
}

const db::Table<EmailProviderServerDomain>& EmailProviderServerDomain::Table() {
  using T = EmailProviderServerDomain;
  // Each row ties one domain to one server. The hand-written join below spells this table and its
  // columns in snake case (email_provider_domain_id), so a rename here must be repeated in that
  // SQL.
  static const auto t = db::Table<T>("email_provider_servers_domains")
                            .Col("Id", &T::Id)
                            .Col("EmailProviderDomainId", &T::EmailProviderDomainId, {.bigint = true})
                            .Col("EmailProviderServerId", &T::EmailProviderServerId, {.bigint = true})
                            .Index({"EmailProviderDomainId"});
  return t;
}

const db::Table<EmailProviderInstruction>& EmailProviderInstruction::Table() {
  using T = EmailProviderInstruction;
  // The index covers the column by which both the pruning delete and the web listing narrow their
  // rows to one provider.
  static const auto t = db::Table<T>("email_provider_instructions")
                            .Col("Id", &T::Id)
                            .Col("ServerId", &T::ServerId)
                            .Col("EmailProviderProviderServerId", &T::EmailProviderProviderServerId)
                            .Col("DeviceType", &T::DeviceType, {.size = 128})
                            .Col("ServerType", &T::ServerType, {.size = 128})
                            .Col("Content", &T::Content, {.size = 128})
                            .Col("CreatedAt", &T::CreatedAt)
                            .Col("UpdatedAt", &T::UpdatedAt)
                            .Index({"EmailProviderProviderServerId"});
  return t;
}

// Registers the five tables in turn; a failure ends the run with its error, so the tables after it
// are not registered.
Status RegisterEmailProviderTables() {
  KEZ_CHECK(db::Register(EmailProviderProvider::Table()));
  KEZ_CHECK(db::Register(EmailProviderDomain::Table()));
  KEZ_CHECK(db::Register(EmailProviderServer::Table()));
  KEZ_CHECK(db::Register(EmailProviderServerDomain::Table()));
  return db::Register(EmailProviderInstruction::Table());
}

Result<int64_t> AddEmailProviderProvider(EmailProviderProvider& p) { return db::Add(p); }
Result<EmailProviderProvider> GetEmailProviderProviderByServerId(int server_id) {
  return db::GetFirst<EmailProviderProvider>({{"ServerId", db::V(server_id)}});
}
// The name goes into the filter as given, with no trimming or case folding here; the domain lookup
// by name does the same.
Result<EmailProviderProvider> GetEmailProviderProviderByName(const std::string& name) {
  return db::GetFirst<EmailProviderProvider>({{"Name", db::V(name)}});
}

Result<int64_t> AddEmailProviderDomain(EmailProviderDomain& d) { return db::Add(d); }
Result<EmailProviderDomain> GetEmailProviderDomainByName(const std::string& name) {
  return db::GetFirst<EmailProviderDomain>({{"Name", db::V(name)}});
}
Status UpdateEmailProviderDomainById(const EmailProviderDomain& d) { return db::UpdateById(d); }

Result<int64_t> AddEmailProviderServer(EmailProviderServer& s) { return db::Add(s); }
Result<EmailProviderServer> GetEmailProviderServerByServerId(int server_id) {
  return db::GetFirst<EmailProviderServer>({{"ServerId", db::V(server_id)}});
}
Result<std::vector<EmailProviderServer>> GetAllEmailProviderServer(const db::ListQuery& q) {
  return db::GetAll<EmailProviderServer>(q, db::LimitMode::Capped);
}
// Goes through the link table: with links (5, 1) and (5, 2), domain 5 yields the servers whose Id
// is 1 and 2. Only s.* is selected, so the link's own id cannot clash with the server's. The query
// sets no order, and a pair linked twice returns its server twice.
Result<std::vector<EmailProviderServer>> GetEmailProviderServersByDomainId(int64_t domain_id) {
  return db::Query<EmailProviderServer>(
      "SELECT s.* FROM email_provider_servers s JOIN email_provider_servers_domains l "
      "ON l.email_provider_server_id = s.id WHERE l.email_provider_domain_id = ?",
      {db::V(domain_id)});
}

Result<int64_t> AddEmailProviderServerDomain(EmailProviderServerDomain& l) { return db::Add(l); }
// Takes the same ids the link row stores, so server_id here is the server's Id, not its ServerId.
Result<EmailProviderServerDomain> GetEmailProviderServerDomainByDomainIdServerId(int64_t domain_id, int64_t server_id) {
  return db::GetFirst<EmailProviderServerDomain>(
      {{"EmailProviderDomainId", db::V(domain_id)}, {"EmailProviderServerId", db::V(server_id)}});
}

Result<int64_t> AddEmailProviderInstruction(EmailProviderInstruction& i) { return db::Add(i); }
Result<EmailProviderInstruction> GetEmailProviderInstructionByServerId(int server_id) {
  return db::GetFirst<EmailProviderInstruction>({{"ServerId", db::V(server_id)}});
}
Status UpdateEmailProviderInstructionById(const EmailProviderInstruction& i) { return db::UpdateById(i); }

// Prunes one provider's instructions down to those whose ServerId is in `kept`; other providers'
// rows are untouched.
Status DeleteEmailProviderInstructionsByEmailProviderProviderServerId(int provider_server_id,
                                                                      const std::vector<int>& kept) {
  // An empty list deletes nothing, so this call cannot clear a provider. Without the early return
  // the text would end in NOT IN (), which some databases reject and SQLite takes as true for
  // every row.
  if (kept.empty()) return Ok();
  // The kept ids are bound like every other value, one placeholder each.
  std::string sql = "DELETE FROM email_provider_instructions WHERE email_provider_provider_server_id = ? AND server_id NOT IN (";
  // The provider's value goes in first because its placeholder comes first in the text; the kept
  // ids must follow in loop order.
  db::Params params{db::V(provider_server_id)};
  for (size_t i = 0; i < kept.size(); ++i) {
    // The comma goes before every placeholder but the first: kept {7, 9} gives NOT IN (?,?) with
    // the provider id, 7 and 9 bound.
    sql += i ? ",?" : "?";
    params.push_back(db::V(kept[i]));
  }
  sql += ")";
  // Only a failure is passed on; whatever Exec reports on success is dropped, so callers do not
  // learn how many rows went.
  auto deleted = db::Exec(sql, params);
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

// Instructions for any other device type are left out, and ordering by row id keeps the list the
// same from call to call.
Result<std::vector<EmailProviderInstruction>> GetWebEmailProviderInstructions(int provider_server_id) {
  return db::Query<EmailProviderInstruction>(
      "SELECT * FROM email_provider_instructions WHERE email_provider_provider_server_id = ? "
      "AND device_type IN ('any', 'web') ORDER BY id",
      {db::V(provider_server_id)});
}

}  // namespace kez::store
