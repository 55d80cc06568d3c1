// Connections, registration, schema synchronisation and raw SQL.
#include "db/database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "db/column_fill.h"
#include "db/entity.h"
#include "db/transaction.h"
#include "db/write_generation.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::db {
namespace {

std::mutex g_mu;
std::filesystem::path g_path;
std::atomic<uint64_t> g_generation{0};
std::atomic<uint64_t> g_writes{0};
std::vector<const TableSchema*> g_tables;
bool g_synced = false;
// (table, column) -> the expression rows stored take when the column is added.
std::map<std::pair<std::string, std::string>, std::string> g_fills;

// Prepared statements are kept per connection, keyed by their SQL text: list pages and
// counts run the same few statements over and over. The cache is dropped before its connection.
constexpr size_t kStatementCacheSize = 128;

struct ThreadConn {
  uint64_t generation = 0;
  std::unique_ptr<SQLite::Database> db;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;

  void Replace(std::unique_ptr<SQLite::Database> next, uint64_t gen) {
    statements.clear();
    db = std::move(next);
    generation = gen;
  }
  ~ThreadConn() { statements.clear(); }
};
thread_local ThreadConn t_conn;

// A cached statement, reset and unbound when the caller is done with it (also on exceptions),
// so no finished statement keeps a read snapshot open between calls.
class CachedStatement {
 public:
  explicit CachedStatement(SQLite::Statement& st) : st_(st) {}
  ~CachedStatement() {
    st_.tryReset();
    try { st_.clearBindings(); } catch (...) {}
  }
  SQLite::Statement& operator*() { return st_; }
  SQLite::Statement* operator->() { return &st_; }

 private:
  SQLite::Statement& st_;
};

SQLite::Statement& Prepare(SQLite::Database& db, const std::string& sql) {
  auto it = t_conn.statements.find(sql);
  if (it != t_conn.statements.end()) return *it->second;
  auto st = std::make_unique<SQLite::Statement>(db, sql);  // throws on bad SQL: nothing cached
  if (t_conn.statements.size() >= kStatementCacheSize) t_conn.statements.clear();
  return *t_conn.statements.emplace(sql, std::move(st)).first->second;
}

std::string Quoted(const std::string& ident) { return "\"" + ident + "\""; }

Error DbError(const std::exception& e) { return Error(ErrorKind::Db, e.what()); }

constexpr int kBusyTimeoutMs = 60000;

void ApplyConnectionPragmas(SQLite::Database& db) {
  // Both hold for one connection only, so every connection runs them.
  try { db.exec("PRAGMA synchronous=NORMAL;"); } catch (const std::exception& e) {
    log::ConsoleLine(log::ConsoleStream::kStderr, std::string("Failed to Exec PRAGMA synchronous: ") + e.what());
  }
  try { db.exec("PRAGMA busy_timeout=60000;"); } catch (const std::exception& e) {
    log::ConsoleLine(log::ConsoleStream::kStderr, std::string("Failed to Exec PRAGMA busy_timeout: ") + e.what());
  }
}

Result<SQLite::Database*> Conn() {
  uint64_t gen = g_generation.load();
  if (t_conn.db && t_conn.generation == gen) return t_conn.db.get();
  std::filesystem::path path;
  {
    std::lock_guard lk(g_mu);
    path = g_path;
    gen = g_generation.load();
  }
  if (path.empty()) return Fail(ErrorKind::Db, "database is not open");
  try {
    // The busy wait is armed before the first statement: even a pragma reads the schema, and
    // that waits for a connection that holds the file (another thread's first connection
    // recovering the WAL index, a checkpoint) instead of failing at once with "database is locked".
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 kBusyTimeoutMs);
    ApplyConnectionPragmas(*db);
    t_conn.Replace(std::move(db), gen);
    return t_conn.db.get();
  } catch (const std::exception& e) {
    return Fail(DbError(e));
  }
}

void Bind(SQLite::Statement& st, const Params& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const Value& v = params[i];
    if (auto p = std::get_if<int64_t>(&v)) st.bind(idx, static_cast<int64_t>(*p));
    else if (auto p = std::get_if<double>(&v)) st.bind(idx, *p);
    else if (auto p = std::get_if<std::string>(&v)) st.bind(idx, *p);
    else st.bind(idx);
  }
}

Value ColumnValue(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(c.getInt64()));
    case SQLITE_FLOAT: return Value(c.getDouble());
    case SQLITE_NULL: return Value();
    default: return Value(c.getString());
  }
}

std::string FillOf(const std::string& table, const std::string& column) {
  std::lock_guard lk(g_mu);
  auto it = g_fills.find({table, column});
  return it == g_fills.end() ? std::string() : it->second;
}

Status CreateOrExtend(SQLite::Database& db, const TableSchema& t) {
  std::set<std::string> existing;
  {
    SQLite::Statement info(db, "PRAGMA table_info(" + Quoted(t.Name()) + ")");
    while (info.executeStep()) existing.insert(info.getColumn(1).getString());
  }
  if (existing.empty()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Quoted(t.Name()) + " (\n";
    bool first = true;
    for (auto& c : t.Columns()) {
      if (!first) sql += ",\n";
      first = false;
      sql += "    " + Quoted(c.column) + " ";
      if (c.primary) sql += "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
      else sql += c.SqlType() + " NOT NULL DEFAULT " + c.SqlDefault();
    }
    sql += "\n);";
    db.exec(sql);
  } else {
    for (auto& c : t.Columns()) {
      if (existing.count(c.column) || c.primary) continue;
      const std::string add = "ALTER TABLE " + Quoted(t.Name()) + " ADD COLUMN " + Quoted(c.column) + " " +
                              c.SqlType() + " NOT NULL DEFAULT " + c.SqlDefault() + ";";
      const std::string fill = FillOf(t.Name(), c.column);
      if (fill.empty()) {
        db.exec(add);
        continue;
      }
      // Added and filled together: a column that exists is never filled again.
      SQLite::Transaction both(db);
      db.exec(add);
      db.exec("UPDATE " + Quoted(t.Name()) + " SET " + Quoted(c.column) + " = (" + fill + ");");
      both.commit();
    }
  }
  // Uniqueness lives in indexes so it can be added to an existing table too. Each index is
  // tried on its own: one that fails leaves the rest in place.
  std::optional<Error> failed;
  auto try_exec = [&](const std::string& sql) {
    try {
      db.exec(sql);
    } catch (const std::exception& e) {
      if (!failed) failed = Error(ErrorKind::Db, "table " + t.Name() + ": " + e.what());
    }
  };
  auto index_sql = [&](const std::vector<std::string>& cols, bool unique) {
    std::string name = (unique ? "uq_" : "ix_") + t.Name();
    std::string list;
    for (auto& c : cols) {
      if (!list.empty()) list += ", ";
      if (c.find('(') == std::string::npos) {
        name += "_" + c;
        list += Quoted(c);
        continue;
      }
      // An expression: written as given, named by its letters ("LOWER(subject)" -> "lower_subject").
      list += c;
      std::string part;
      for (char ch : c) {
        if (std::isalnum(static_cast<unsigned char>(ch))) part += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        else if (!part.empty() && part.back() != '_') part += '_';
      }
      while (!part.empty() && part.back() == '_') part.pop_back();
      name += "_" + part;
    }
    return std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + Quoted(name) + " ON " +
           Quoted(t.Name()) + " (" + list + ");";
  };
  for (auto& c : t.Columns())
    if (c.unique) try_exec(index_sql({c.column}, true));
  for (auto& g : t.UniqueGroups()) try_exec(index_sql(g, true));
  for (auto& g : t.Indexes()) try_exec(index_sql(g, false));
  if (failed) return Fail(*failed);
  return Ok();
}

}  // namespace

Status Register(const TableSchema& table) {
  std::lock_guard lk(g_mu);
  for (auto* t : g_tables)
    if (t == &table) return Ok();
  if (g_synced) return Fail(ErrorKind::Db, "cannot register table " + table.Name() + " after the schema was synchronised");
  g_tables.push_back(&table);
  return Ok();
}

Status FillWhenAdded(const std::string& table, const std::string& column, const std::string& expression) {
  std::lock_guard lk(g_mu);
  if (auto it = g_fills.find({table, column}); it != g_fills.end() && it->second == expression) return Ok();
  if (g_synced) return Fail(ErrorKind::Db, "cannot fill column " + table + "." + column + " after the schema was synchronised");
  g_fills[{table, column}] = expression;
  return Ok();
}

Status Open(const std::filesystem::path& file) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another process (a second start) may hold the file for a moment.
    db.setBusyTimeout(kBusyTimeoutMs);
    try { db.exec("PRAGMA journal_mode=WAL;"); } catch (const std::exception& e) {
      log::ConsoleLine(log::ConsoleStream::kStderr, std::string("Failed to Exec PRAGMA journal_mode: ") + e.what());
    }
    // SQLite reads a file lazily: a file that is not a database would otherwise only show
    // up later, as every query of every thread failing.
    db.execAndGet("SELECT COUNT(*) FROM sqlite_master");
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Db, file.string() + ": " + e.what());
  }
  std::lock_guard lk(g_mu);
  g_path = file;
  g_generation.fetch_add(1);
  g_writes.fetch_add(1);
  return Ok();
}

std::filesystem::path CurrentPath() {
  std::lock_guard lk(g_mu);
  return g_path;
}

bool IsOpen() { return !CurrentPath().empty(); }

Status SyncTables(const std::vector<const TableSchema*>& tables) {
  auto conn = Conn();
  if (!conn) return Fail(conn.error());
  // One table that cannot be brought up to date (say, a unique index over rows an older
  // version left duplicated) must not keep the others from being created.
  std::optional<Error> first;
  for (auto* t : tables) {
    try {
      auto st = CreateOrExtend(**conn, *t);
      if (!st && !first) first = st.error();
    } catch (const std::exception& e) {
      if (!first) first = Error(ErrorKind::Db, "table " + t->Name() + ": " + e.what());
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

Status SyncSchema() {
  std::vector<const TableSchema*> tables;
  {
    std::lock_guard lk(g_mu);
    g_synced = true;
    tables = g_tables;
  }
  return SyncTables(tables);
}

void Close() {
  std::lock_guard lk(g_mu);
  g_tables.clear();
  g_fills.clear();
  g_synced = false;
  g_path.clear();
  g_generation.fetch_add(1);
  g_writes.fetch_add(1);
}

uint64_t WriteGeneration() { return g_writes.load(std::memory_order_acquire); }

Status InitDatabase(const std::filesystem::path& file, const std::filesystem::path& template_file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    KEZ_CHECK(MakePrivateDirs(file.parent_path()));
    auto data = ReadFile(template_file);
    if (!data) return Fail(data.error());
    // Copy to a temporary name first: a failed copy must never look like a database.
    KEZ_CHECK(WriteFileAtomic(file, *data));
  }
  KEZ_CHECK(Open(file));
  // The file is usable even when part of the schema could not be brought up to date: the
  // failure is reported and start-up goes on with what the database allows.
  if (auto s = SyncSchema(); !s) log::ConsoleLine(log::ConsoleStream::kStderr, "Migration error: " + s.error().message);
  return Ok();
}

Result<int64_t> Exec(const std::string& sql, const Params& params) {
  auto conn = Conn();
  if (!conn) return Fail(conn.error());
  // Counted once the statement has run (and, outside a transaction, committed), failed or not:
  // a reader that read before it then finds the generation moved and keeps nothing.
  struct CountWrite {
    ~CountWrite() { g_writes.fetch_add(1, std::memory_order_acq_rel); }
  } counted;
  try {
    CachedStatement st(Prepare(**conn, sql));
    Bind(*st, params);
    // Stepped rather than exec()'d so statements that also return rows (PRAGMA) work too.
    while (st->executeStep()) {
    }
    return static_cast<int64_t>((*conn)->getChanges());
  } catch (const std::exception& e) {
    return Fail(DbError(e));
  }
}

Result<RawRows> QueryRaw(const std::string& sql, const Params& params) {
  auto conn = Conn();
  if (!conn) return Fail(conn.error());
  try {
    CachedStatement st(Prepare(**conn, sql));
    Bind(*st, params);
    // A query that changed rows (a RETURNING clause) counts as a write once it has run.
    struct CountWrite {
      SQLite::Database& db;
      int changes_before;
      ~CountWrite() {
        if (db.getTotalChanges() != changes_before) g_writes.fetch_add(1, std::memory_order_acq_rel);
      }
    } counted{**conn, (*conn)->getTotalChanges()};
    RawRows out;
    int n = st->getColumnCount();
    for (int i = 0; i < n; ++i) out.columns.push_back(st->getColumnName(i));
    while (st->executeStep()) {
      Row r;
      r.reserve(n);
      for (int i = 0; i < n; ++i) r.push_back(ColumnValue(st->getColumn(i)));
      out.rows.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(DbError(e));
  }
}

Result<int64_t> QueryTotal(const std::string& sql, const Params& params) {
  auto row = QueryOne<OrmTotal>(sql, params);
  if (!row) return Fail(row.error());
  return row->Total;
}

int64_t LastInsertId() {
  auto conn = Conn();
  return conn ? (*conn)->getLastInsertRowid() : 0;
}

bool InTransaction() {
  auto conn = Conn();
  return conn && sqlite3_get_autocommit((*conn)->getHandle()) == 0;
}

Status WriteTransaction::Begin() {
  if (open_ || InTransaction()) return Ok();
  auto r = Exec("BEGIN IMMEDIATE");
  if (!r) return Fail(r.error());
  open_ = true;
  return Ok();
}

Status WriteTransaction::Commit() {
  if (!open_) return Ok();
  open_ = false;
  auto r = Exec("COMMIT");
  if (r) return Ok();
  // A commit that failed leaves the transaction open on the connection: end it, so the
  // thread's later writes are not swallowed by it.
  if (InTransaction()) (void)Exec("ROLLBACK");
  return Fail(r.error());
}

WriteTransaction::~WriteTransaction() {
  if (auto st = Commit(); !st) log::Error("[db] commit of a write batch failed:", st.error().message);
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const db::Table<OrmTotal>& OrmTotal::Table() {
  static const auto t = db::Table<OrmTotal>("").Col("Total", &OrmTotal::Total);
  return t;
}

}  // namespace kez::db
