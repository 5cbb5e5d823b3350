#include "util/sqlite.h"

namespace quillory {

Db::Db(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("unable to open database file " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() {
  if (in_tx_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

void Db::fail(const std::string& what) {
  throw DbError(what + ": " + sqlite3_errmsg(db_), sqlite3_errcode(db_) & 0xff);
}

void Db::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw DbError(msg, rc & 0xff);
  }
}

bool Db::try_exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* Db::prepare(const std::string& sql, const std::vector<Param>& params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    fail("prepare");
  for (size_t k = 0; k < params.size(); ++k) {
    const Param& p = params[k];
    int idx = static_cast<int>(k + 1), rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Null: rc = sqlite3_bind_null(st, idx); break;
      case Param::Int: rc = sqlite3_bind_int64(st, idx, p.i); break;
      case Param::Real: rc = sqlite3_bind_double(st, idx, p.d); break;
      case Param::Text:
        rc = sqlite3_bind_text(st, idx, p.s.data(), static_cast<int>(p.s.size()), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      fail("bind");
    }
  }
  return st;
}

namespace {
struct StmtGuard {
  sqlite3_stmt* st;
  ~StmtGuard() { sqlite3_finalize(st); }
};
}  // namespace

std::vector<json> Db::query(const std::string& sql, const std::vector<Param>& params) {
  StmtGuard g{prepare(sql, params)};
  std::vector<json> rows;
  int ncol = sqlite3_column_count(g.st);
  std::vector<std::string> names;
  for (int c = 0; c < ncol; ++c) names.emplace_back(sqlite3_column_name(g.st, c));
  while (true) {
    int rc = sqlite3_step(g.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail("step");
    json row = json::object();
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(g.st, c)) {
        case SQLITE_INTEGER: row[names[c]] = static_cast<int64_t>(sqlite3_column_int64(g.st, c)); break;
        case SQLITE_FLOAT: row[names[c]] = sqlite3_column_double(g.st, c); break;
        case SQLITE_NULL: row[names[c]] = nullptr; break;
        default: {
          const char* t = reinterpret_cast<const char*>(sqlite3_column_text(g.st, c));
          row[names[c]] = std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(g.st, c)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<json> Db::query_one(const std::string& sql, const std::vector<Param>& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int Db::run(const std::string& sql, const std::vector<Param>& params) {
  StmtGuard g{prepare(sql, params)};
  int rc;
  while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail("step");
  return sqlite3_changes(db_);
}

int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

void Db::begin() {
  exec("BEGIN IMMEDIATE");
  in_tx_ = true;
}
void Db::commit() {
  if (!in_tx_) return;
  exec("COMMIT");
  in_tx_ = false;
}
void Db::rollback() {
  if (!in_tx_) return;
  in_tx_ = false;
  exec("ROLLBACK");
}

int64_t row_int(const json& row, const char* key, int64_t def) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    try { return std::stoll(it->get<std::string>()); } catch (...) { return def; }
  }
  return def;
}

double row_real(const json& row, const char* key, double def) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return def;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try { return std::stod(it->get<std::string>()); } catch (...) { return def; }
  }
  return def;
}

std::string row_text(const json& row, const char* key, const std::string& def) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  return dump_json(*it);
}

}  // namespace quillory
