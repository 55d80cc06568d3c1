// The generic access family: SQL built from a table description, every value bound.
#include "db/entity.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::db::detail {
namespace {

// Puts a table or column name in double quotes, so that a name that is also an SQL keyword still
// works. The name goes in as it is, so callers pass only names taken from the table description.
std::string Quoted(const std::string& ident) { return "\"" + ident + "\""; }

// GLOB has no escape character: each special character is matched as a one-character class.
std::string EscapeGlob(std::string_view text) {
  // The text a*b becomes a[*]b, which matches a real star. A lone "]" needs no such treatment,
  // since GLOB gives it a meaning only inside a class.
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

Error NoRow() { return Error(ErrorKind::NotFound, kNoRowError); }
Error MissedPk() { return Error(ErrorKind::Invalid, kMissedPkError); }
Error UnknownName(const std::string& name) {
  return Error(ErrorKind::Invalid, Sprintf("unknown field/column name `%s`", name));
}

// Columns are listed in the order of Columns(), which AllColumns relies on when the row is turned
// back into a record. The T0 prefix means each query using this list must give its table that
// alias.
std::string SelectColumns(const TableSchema& t) {
  std::string s;
  for (auto& c : t.Columns()) {
    if (!s.empty()) s += ", ";
    s += "T0." + Quoted(c.column);
  }
  return s;
}

// One condition of the filter language into SQL with bound values.
Status AddCondition(const TableSchema& t, const Condition& c, std::string& where, Params& params) {
  // The key is split at the first "__" only: "subject.icontains" gives the name subject and the
  // operator icontains, while a plain "subject" means exact. In "a__b__gt" the operator would be
  // "b__gt", which is refused below.
  std::string key = ReplaceAll(c.key, ".", "__");
  std::string name = key, op = "exact";
  if (size_t p = key.find("__"); p != std::string::npos) {
    name = key.substr(0, p);
    op = key.substr(p + 2);
  }
  // The name from the key is only looked up; the SQL gets the column name held by the table
  // description, so text from a filter reaches the statement only as a bound value.
  int idx = t.Find(name);
  if (idx < 0) return Fail(UnknownName(name));
  std::string col = "T0." + Quoted(t.Columns()[idx].column);
  std::string text = ToText(c.value);
  std::string sql;
  if (op == "exact") {
    // In SQL a comparison with NULL is never true, so rows holding NULL have to be asked for with
    // isnull.
    sql = col + " = ?";
    params.push_back(c.value);
  } else if (op == "iexact") {
    // LIKE without wildcards compares the whole text and ignores ASCII case. SQLite has no default
    // escape character, so the ESCAPE clause is what makes the backslashes added by EscapeLike
    // count.
    sql = col + " LIKE ? ESCAPE '\\'";
    params.push_back(EscapeLike(text));
  } else if (op == "contains" || op == "startswith" || op == "endswith") {
    // The operators without "i" match case: GLOB does, LIKE ignores ASCII case.
    sql = col + " GLOB ?";
    std::string pattern = EscapeGlob(text);
    // Escaping comes first, so the stars added here stay wildcards. For the text ab, contains
    // gives *ab*, startswith gives ab* and endswith gives *ab.
    if (op != "startswith") pattern = "*" + pattern;
    if (op != "endswith") pattern += "*";
    params.push_back(pattern);
  } else if (op == "icontains") {
    sql = col + " LIKE ? ESCAPE '\\'";
    params.push_back("%" + EscapeLike(text) + "%");
  } else if (op == "istartswith") {
    sql = col + " LIKE ? ESCAPE '\\'";
    params.push_back(EscapeLike(text) + "%");
  } else if (op == "iendswith") {
    sql = col + " LIKE ? ESCAPE '\\'";
    params.push_back("%" + EscapeLike(text));
  } else if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    static const std::pair<const char*, const char*> ops[] = {{"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
    for (auto& [w, s] : ops)
      if (op == w) sql = col + " " + s + " ?";
    params.push_back(c.value);
  } else if (op == "in") {
    if (c.list.empty()) {
      sql = "0";  // IN () matches nothing
    } else {
      sql = col + " IN (";
      for (size_t i = 0; i < c.list.size(); ++i) {
        // One mark is written for each value bound, so marks and parameters stay in step: three
        // values give "?, ?, ?".
        sql += i ? ", ?" : "?";
        params.push_back(c.list[i]);
      }
      sql += ")";
    }
  } else if (op == "isnull") {
    // A nonzero number or the text "true" asks for NULL rows; 0, "false" and a NULL value ask for
    // the others. Nothing is bound, as the SQL has no mark.
    bool want_null = ToInt(c.value) != 0 || text == "true";
    sql = col + (want_null ? " IS NULL" : " IS NOT NULL");
  } else {
    return Fail(ErrorKind::Invalid, Sprintf("unknown filter operator `%s`", op));
  }
  where += where.empty() ? " WHERE " : " AND ";
  where += sql;
  return Ok();
}

Result<std::string> Where(const TableSchema& t, const Filter& f, Params& params) {
  std::string where;
  // Conditions are joined with AND, and their values are appended to params in the same order as
  // their marks. An empty filter leaves the clause empty, so every row matches.
  for (auto& c : f) KEZ_CHECK(AddCondition(t, c, where, params));
  return where;
}

Result<std::string> OrderBy(const TableSchema& t, const ListQuery& q) {
  const auto& sortby = q.sortby;
  const auto& order = q.order;
  std::vector<std::string> dirs;
  if (!sortby.empty()) {
    // Either each sort field has its own direction or one direction serves them all: sortby {a, b}
    // with order {desc} sorts both descending. Sort fields without a direction are refused.
    if (order.size() == sortby.size()) {
      dirs = order;
    } else if (order.size() == 1) {
      dirs.assign(sortby.size(), order[0]);
    } else {
      return Fail(ErrorKind::Invalid, "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1");
    }
  } else if (!order.empty()) {
    return Fail(ErrorKind::Invalid, "Error: unused 'order' fields");
  }
  std::string sql;
  for (size_t i = 0; i < sortby.size(); ++i) {
    // The comparison is case-sensitive, so "ASC" is refused too.
    if (dirs[i] != "asc" && dirs[i] != "desc") {
      return Fail(ErrorKind::Invalid, "Error: Invalid order. Must be either [asc|desc]");
    }
    // A sort field may come from a request: only the table's own columns are accepted.
    int idx = t.Find(sortby[i]);
    if (idx < 0) return Fail(UnknownName(sortby[i]));
    sql += sql.empty() ? " ORDER BY " : ", ";
    sql += "T0." + Quoted(t.Columns()[idx].column) + (dirs[i] == "asc" ? " ASC" : " DESC");
  }
  return sql;
}

Result<std::string> GroupBy(const TableSchema& t, const ListQuery& q) {
  std::string sql;
  for (auto& g : q.groupby) {
    int idx = t.Find(g);
    if (idx < 0) return Fail(UnknownName(g));
    sql += sql.empty() ? " GROUP BY " : ", ";
    sql += "T0." + Quoted(t.Columns()[idx].column);
  }
  return sql;
}

std::string Paging(const ListQuery& q, LimitMode mode) {
  int64_t limit = q.limit, offset = q.offset;
  // Only -1 in capped mode drops the offset. A limit of 0 takes the same default cap but keeps the
  // offset, and a positive limit is used as given, even above the cap.
  if (limit == -1 && mode == LimitMode::Capped) {
    limit = kDefaultRowCap;
    offset = 0;
  } else if (limit == 0) {
    limit = kDefaultRowCap;
  } else if (limit < 0) {
    // SQLite reads a negative LIMIT as no limit. The clause is still written because OFFSET is
    // only allowed after a LIMIT.
    limit = -1;
  }
  std::string sql = " LIMIT " + std::to_string(limit);
  if (offset > 0) sql += " OFFSET " + std::to_string(offset);
  return sql;
}

Result<std::string> ListSql(const TableSchema& t, const ListQuery& q, LimitMode mode, const std::string& columns,
                            Params& params) {
  // Sort arguments are checked before anything is read.
  std::string order = KEZ_TRY(OrderBy(t, q));
  // Only the WHERE part binds values, so params holds them in the order of the marks in the
  // finished statement.
  std::string where = KEZ_TRY(Where(t, q.filter, params));
  std::string group = KEZ_TRY(GroupBy(t, q));
  return "SELECT " + columns + " FROM " + Quoted(t.Name()) + " T0" + where + group + order + Paging(q, mode);
}

}  // namespace

// The identity mapping, for rows read with SelectColumns: three columns give {0, 1, 2}.
std::vector<int> AllColumns(const TableSchema& t) {
  std::vector<int> idx(t.Columns().size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
  return idx;
}

std::vector<int> MapColumns(const TableSchema& t, const std::vector<std::string>& columns) {
  std::vector<int> idx;
  idx.reserve(columns.size());
  // A result column the table does not know maps to -1, which FromColumns skips, so a raw SELECT
  // may return extra columns.
  for (auto& c : columns) idx.push_back(t.Find(c));
  return idx;
}

Result<int64_t> Insert(const TableSchema& t, const Row& row) {
  std::string cols, marks;
  Params params;
  for (size_t i = 0; i < t.Columns().size(); ++i) {
    // The primary column is left out, so the database assigns the id and any value in the record
    // is ignored. Skipping it also means the separator must depend on cols being empty, not on i.
    if (t.Columns()[i].primary) continue;
    if (!cols.empty()) { cols += ", "; marks += ", "; }
    cols += Quoted(t.Columns()[i].column);
    marks += "?";
    params.push_back(row[i]);
  }
  std::string sql = "INSERT INTO " + Quoted(t.Name()) + " (" + cols + ") VALUES (" + marks + ")";
  auto n = Exec(sql, params);
  if (!n) return Fail(n.error());
  // The id belongs to this thread's connection, the one that ran the insert, so inserts by other
  // threads cannot change it. It must be read before this thread inserts again.
  return LastInsertId();
}

Result<Row> SelectById(const TableSchema& t, int64_t id) {
  // An id of 0 is what a record has before it is stored, so it is refused without a query.
  if (id == 0) return Fail(MissedPk());
  int p = t.PrimaryIndex();
  auto raw = QueryRaw("SELECT " + SelectColumns(t) + " FROM " + Quoted(t.Name()) + " T0 WHERE T0." +
                          Quoted(t.Columns()[p].column) + " = ? LIMIT 1",
                      {Value(id)});
  if (!raw) return Fail(raw.error());
  if (raw->rows.empty()) return Fail(NoRow());
  return std::move(raw->rows.front());
}

Result<Row> SelectFirst(const TableSchema& t, const Filter& f) {
  Params params;
  std::string where = KEZ_TRY(Where(t, f, params));
  int p = t.PrimaryIndex();
  // Sorting by the primary column makes "first" mean the lowest id. A table without one gets no
  // ORDER BY, and the row chosen is then up to SQLite.
  std::string order = p >= 0 ? " ORDER BY T0." + Quoted(t.Columns()[p].column) + " ASC" : "";
  auto raw = QueryRaw("SELECT " + SelectColumns(t) + " FROM " + Quoted(t.Name()) + " T0" + where + order + " LIMIT 1",
                      params);
  if (!raw) return Fail(raw.error());
  if (raw->rows.empty()) return Fail(NoRow());
  return std::move(raw->rows.front());
}

Status Update(const TableSchema& t, const Row& row) {
  int p = t.PrimaryIndex();
  int64_t id = ToInt(row[p]);
  // The row is read first: a missing row is an error and nothing is written.
  KEZ_CHECK(SelectById(t, id));
  std::string sets;
  Params params;
  for (size_t i = 0; i < t.Columns().size(); ++i) {
    // Every other column is written, including those the caller never filled, so a record should
    // be read whole before it is changed and updated.
    if (t.Columns()[i].primary) continue;
    if (!sets.empty()) sets += ", ";
    sets += Quoted(t.Columns()[i].column) + " = ?";
    params.push_back(row[i]);
  }
  // The id is bound last because its mark stands in the WHERE clause, after all those of SET.
  params.push_back(Value(id));
  auto n = Exec("UPDATE " + Quoted(t.Name()) + " SET " + sets + " WHERE " + Quoted(t.Columns()[p].column) + " = ?",
                params);
  if (!n) return Fail(n.error());
  return Ok();
}

Status Delete(const TableSchema& t, int64_t id) {
  // Without this read, deleting an unknown id would succeed with 0 rows changed; here it gives the
  // no-row error, and id 0 the missing-key error.
  KEZ_CHECK(SelectById(t, id));
  int p = t.PrimaryIndex();
  auto n = Exec("DELETE FROM " + Quoted(t.Name()) + " WHERE " + Quoted(t.Columns()[p].column) + " = ?", {Value(id)});
  if (!n) return Fail(n.error());
  log::ConsoleLine(log::ConsoleStream::kStdout, "Number of records deleted in database: " + std::to_string(*n));
  return Ok();
}

Result<std::vector<Row>> SelectList(const TableSchema& t, const ListQuery& q, LimitMode mode) {
  if (!q.fields.empty()) return Fail(ErrorKind::Invalid, "a field list gives maps, not records");
  Params params;
  std::string sql = KEZ_TRY(ListSql(t, q, mode, SelectColumns(t), params));
  auto raw = QueryRaw(sql, params);
  if (!raw) return Fail(raw.error());
  return std::move(raw->rows);
}

Result<std::vector<FieldMap>> SelectFields(const TableSchema& t, const ListQuery& q, LimitMode mode) {
  std::string cols;
  std::vector<std::string> names;
  for (auto& f : q.fields) {
    int idx = t.Find(f);
    if (idx < 0) return Fail(UnknownName(f));
    if (!cols.empty()) cols += ", ";
    cols += "T0." + Quoted(t.Columns()[idx].column);
    // The name is kept as the caller wrote it, field or column form, and becomes the key in the
    // map.
    names.push_back(f);
  }
  if (names.empty()) return Fail(ErrorKind::Invalid, "no fields given");
  Params params;
  std::string sql = KEZ_TRY(ListSql(t, q, mode, cols, params));
  auto raw = QueryRaw(sql, params);
  if (!raw) return Fail(raw.error());
  std::vector<FieldMap> out;
  out.reserve(raw->rows.size());
  for (auto& r : raw->rows) {
    FieldMap m;
    // Names and result columns were built in the same loop, so position i means the same field in
    // both. A field asked for twice ends up as one entry.
    for (size_t i = 0; i < names.size(); ++i) m[names[i]] = r[i];
    out.push_back(std::move(m));
  }
  return out;
}

Result<int64_t> Count(const TableSchema& t, const Filter& f) {
  Params params;
  std::string where = KEZ_TRY(Where(t, f, params));
  // The alias total is the column name QueryTotal expects.
  return QueryTotal("SELECT COUNT(*) AS total FROM " + Quoted(t.Name()) + " T0" + where, params);
}

}  // namespace kez::db::detail
