// The oauth_access_tokens record, its family, the current record and the bearer check.
#include "store/oauth_access_token.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "db/write_generation.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::store {
namespace {

// The current record is replaced whole under this lock and never changed in place.
std::mutex g_current_mu;
std::shared_ptr<const OauthAccessToken> g_current;

std::shared_ptr<const OauthAccessToken> Current() {
  std::lock_guard lk(g_current_mu);
  return g_current;
}

// Client tokens the table was found not to hold, so a caller repeating a refused token costs
// no read of the table. Only absence is kept: a stale entry can refuse a token for a moment,
// never let one in. Each thread keeps its own few entries (no lock between the server's
// threads), dropped at the first write through the database layer and after a second at most
// (a row written by another process is seen by then).
class AbsentTokens {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr size_t kMaxTokenBytes = 512;
  static constexpr std::chrono::seconds kLifetime{1};

  bool Holds(const std::string& token) {
    Sync();
    auto it = entries_.find(token);
    if (it == entries_.end()) return false;
    if (std::chrono::steady_clock::now() < it->second) return true;
    entries_.erase(it);
    return false;
  }

  // `generation` is the database layer's write generation read before the table was.
  void Add(const std::string& token, uint64_t generation) {
    if (token.size() > kMaxTokenBytes) return;
    Sync();
    if (generation != generation_) return;  // written since: what was read may be gone
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_[token] = std::chrono::steady_clock::now() + kLifetime;
  }

 private:
  void Sync() {
    uint64_t now = db::WriteGeneration();
    if (now == generation_) return;
    entries_.clear();
    generation_ = now;
  }

  uint64_t generation_ = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> entries_;
};
thread_local AbsentTokens t_absent_tokens;

}  // namespace

const db::Table<OauthAccessToken>& OauthAccessToken::Table() {
  static const auto t = db::Table<OauthAccessToken>("oauth_access_tokens")
                            .Col("Id", &OauthAccessToken::Id)
                            .Col("ResourceOwnerId", &OauthAccessToken::ResourceOwnerId)
                            .Col("ServerToken", &OauthAccessToken::ServerToken, {.size = 64, .unique = true})
                            .Col("ClientToken", &OauthAccessToken::ClientToken, {.size = 128})
                            .Col("ClientRefreshToken", &OauthAccessToken::ClientRefreshToken, {.size = 128})
                            .Col("ServerRefreshToken", &OauthAccessToken::ServerRefreshToken, {.size = 128})
                            .Col("ExpiresIn", &OauthAccessToken::ExpiresIn)
                            .Col("CreatedAt", &OauthAccessToken::CreatedAt)
                            .UniqueTogether({"ServerToken", "ClientToken"});
  return t;
}

Result<int64_t> AddOauthAccessToken(OauthAccessToken& token) { return db::Add(token); }

Result<std::vector<OauthAccessToken>> GetAllOauthAccessToken(const db::ListQuery& query) {
  return db::GetAll<OauthAccessToken>(query, db::LimitMode::Uncapped);
}

Status UpdateOauthAccessTokenById(const OauthAccessToken& token) { return db::UpdateById(token); }
Status DeleteOauthAccessToken(int64_t id) { return db::Delete<OauthAccessToken>(id); }

Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(const std::string& refresh_token) {
  return db::GetFirst<OauthAccessToken>({{"ClientRefreshToken", db::V(refresh_token)}});
}

Result<OauthAccessToken> GetOauthAccessTokenByKezUserId(int64_t kez_user_id) {
  return db::GetFirst<OauthAccessToken>({{"ResourceOwnerId", db::V(kez_user_id)}});
}

bool CheckOauthAccessToken(const std::string& authorization_header) {
  return CheckOauthAccessToken(authorization_header, *Clock::System());
}

bool CheckOauthAccessToken(const std::string& authorization_header, const Clock& clock) {
  auto parts = Split(authorization_header, " ");
  if (parts.size() != 2 || ToLower(parts[0]) != "bearer") return false;
  // An empty token would match a row whose client token was never set.
  if (parts[1].empty()) return false;
  if (t_absent_tokens.Holds(parts[1])) return false;
  const uint64_t generation = db::WriteGeneration();
  auto row = db::GetFirst<OauthAccessToken>({{"ClientToken", db::V(parts[1])}});
  if (!row && row.error().kind == ErrorKind::NotFound) t_absent_tokens.Add(parts[1], generation);
  if (!row || row->Id <= 0) return false;
  if (clock.UnixSeconds() >= static_cast<int64_t>(row->CreatedAt) + row->ExpiresIn) return false;
  SetCurrentOauthAccessToken(*row);
  return true;
}

void UpdateKezAPIAccessToken(const std::string& access_token, const std::string& refresh_token) {
  int owner = 0;
  {
    std::lock_guard lk(g_current_mu);
    if (!g_current) return;
    auto next = std::make_shared<OauthAccessToken>(*g_current);
    next->ServerToken = access_token;
    next->ServerRefreshToken = refresh_token;
    owner = next->ResourceOwnerId;
    g_current = std::move(next);
  }
  auto row = GetOauthAccessTokenByKezUserId(owner);
  if (!row) {
    log::Info("GetOauthAccessTokenByKezUserId failed", owner, row.error().message);
    return;
  }
  row->ServerToken = access_token;
  row->ServerRefreshToken = refresh_token;
  if (auto st = UpdateOauthAccessTokenById(*row); !st) log::Error("UpdateOauthAccessTokenById failed", st.error().message);
}

Status DeleteAllOautAccessTokens() {
  auto n = db::Exec("DELETE FROM oauth_access_tokens");
  if (!n) return Fail(n.error());
  log::ConsoleLine(log::ConsoleStream::kStdout, "Number of records deleted in database: " + std::to_string(*n));
  return Ok();
}

int GetCurrentKezUserId() {
  auto c = Current();
  return c ? c->ResourceOwnerId : 0;
}

std::string GetCurrentServerAccessToken() {
  auto c = Current();
  return c ? c->ServerToken : std::string();
}

std::string GetCurrentServerRefreshToken() {
  auto c = Current();
  return c ? c->ServerRefreshToken : std::string();
}

std::pair<std::string, std::string> GetKezAPIAccessToken() {
  auto c = Current();
  if (!c) return {};
  return {c->ServerToken, c->ServerRefreshToken};
}

std::optional<OauthAccessToken> GetCurrentOauthAccessToken() {
  auto c = Current();
  if (!c) return std::nullopt;
  return *c;
}

void SetCurrentOauthAccessToken(const OauthAccessToken& token) {
  auto next = std::make_shared<const OauthAccessToken>(token);
  std::lock_guard lk(g_current_mu);
  g_current = std::move(next);
}

void ClearOauthAccessToken() {
  std::lock_guard lk(g_current_mu);
  g_current.reset();
}

bool EnsureCurrentOauthAccessToken() {
  if (Current()) return true;
  db::ListQuery q;
  q.limit = 1;
  auto rows = GetAllOauthAccessToken(q);
  if (!rows || rows->empty()) return Current() != nullptr;
  std::lock_guard lk(g_current_mu);
  if (!g_current) g_current = std::make_shared<const OauthAccessToken>(rows->front());
  return true;
}

}  // namespace kez::store
