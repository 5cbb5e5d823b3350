#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillory {

struct DbError : std::runtime_error {
  explicit DbError(const std::string& what, int code = 0) : std::runtime_error(what), code(code) {}
  int code;  // the SQLite result code (primary), 0 when unknown
  // Another connection holds the lock past the busy wait.
  bool busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
};

// A bound value. Statements only ever take values through these, never by text splicing.
struct Param {
  enum Kind { Null, Int, Real, Text } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string s;
  Param() = default;
  Param(std::nullptr_t) {}
  Param(int v) : kind(Int), i(v) {}
  Param(long v) : kind(Int), i(v) {}
  Param(long long v) : kind(Int), i(v) {}
  Param(unsigned v) : kind(Int), i(v) {}
  Param(unsigned long v) : kind(Int), i(static_cast<int64_t>(v)) {}
  Param(unsigned long long v) : kind(Int), i(static_cast<int64_t>(v)) {}
  Param(bool v) : kind(Int), i(v ? 1 : 0) {}
  Param(double v) : kind(Real), d(v) {}
  Param(const char* v) : kind(Text), s(v) {}
  Param(std::string v) : kind(Text), s(std::move(v)) {}
  Param(std::string_view v) : kind(Text), s(v) {}
};

// One SQLite connection. Rows come back as JSON objects keyed by column name, which is
// also the shape the page receives.
class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs statements without parameters (schema work).
  void exec(const std::string& sql);
  // Like exec, but reports failure instead of throwing (migrations that may already be done).
  bool try_exec(const std::string& sql);
  std::vector<json> query(const std::string& sql, const std::vector<Param>& params = {});
  std::optional<json> query_one(const std::string& sql, const std::vector<Param>& params = {});
  // Runs one statement; returns the number of rows it changed.
  int run(const std::string& sql, const std::vector<Param>& params = {});
  int64_t last_insert_id() const;

  void begin();
  void commit();
  void rollback();

  sqlite3* raw() { return db_; }
  // How long a statement waits for another connection's lock before failing as busy.
  void busy_timeout(int ms);

 private:
  sqlite3_stmt* prepare(const std::string& sql, const std::vector<Param>& params);
  [[noreturn]] void fail(const std::string& what);
  sqlite3* db_ = nullptr;
  bool in_tx_ = false;
};

// Column readers that treat NULL and missing keys as the column default.
int64_t row_int(const json& row, const char* key, int64_t def = 0);
double row_real(const json& row, const char* key, double def = 0);
std::string row_text(const json& row, const char* key, const std::string& def = "");

}  // namespace quillory
