/*
 * Owns an SQLite connection and the statements prepared on it, turning SQLite's result codes into
 * std::expected values that carry its error text. A statement is bound, stepped, then reset for
 * its next run. It borrows the raw connection pointer of the SqliteDb that prepared it, and both
 * classes read that connection's latest error code, so failure_may_pass() must be asked before
 * another call on the connection replaces it. A moved-from owner holds null, which SQLite's
 * finalize and close accept as a no-op.
 */
#include "order_log/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace larkspan_gui {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

namespace {
// Binds after a failed one still run, so the first error is kept until reset() and makes step()
// refuse to run the statement.
void keep_first(int& first, int rc) {
  if (first == 0 && rc != SQLITE_OK) first = rc;
}

// The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff
// gives 10, SQLITE_IOERR.
bool may_pass(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}
}  // namespace

void SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the view need not outlive
  // this call. A view whose data() is null binds NULL, not an empty text.
  keep_first(bind_error_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void SqliteStatement::bind(int index, std::int64_t number) {
  keep_first(bind_error_, sqlite3_bind_int64(stmt_, index, number));
}
void SqliteStatement::bind(int index, double number) {
  keep_first(bind_error_, sqlite3_bind_double(stmt_, index, number));
}
void SqliteStatement::bind_null(int index) { keep_first(bind_error_, sqlite3_bind_null(stmt_, index)); }

std::expected<bool, std::string> SqliteStatement::step() {
  if (bind_error_ != 0) return std::unexpected(std::string(sqlite3_errstr(bind_error_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

void SqliteStatement::reset() {
  // A reset alone keeps the bindings; without clearing them, a parameter left unbound in the next
  // run would repeat the previous value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

// After a failed bind step() never reached SQLite, so the answer is false whatever code the
// connection holds.
bool SqliteStatement::failure_may_pass() const { return bind_error_ == 0 && may_pass(sqlite3_errcode(db_)); }

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }
bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string SqliteStatement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // The byte count is asked after the text, so it measures the UTF-8 form. NULL reads as an empty
  // string; is_null() tells the two apart.
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column)) : std::string();
}

std::expected<SqliteDb, std::string> SqliteDb::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a connection, which must be closed; its message is
    // copied first because closing frees it.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(why);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return SqliteDb(db);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// With statements still open, close_v2 defers the real close until the last is finalized, so a
// statement may be destroyed after its SqliteDb.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

bool SqliteDb::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

bool SqliteDb::failure_may_pass() const { return may_pass(sqlite3_errcode(db_)); }

std::expected<void, std::string> SqliteDb::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is SQLite's own allocation: it is copied here, then released with sqlite3_free.
  std::string why = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return std::unexpected(why);
}

std::expected<SqliteStatement, std::string> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in a null character. With no tail pointer,
  // only the first statement in the text is compiled and the rest goes unreported.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  return SqliteStatement(db_, stmt);
}

}  // namespace larkspan_gui
