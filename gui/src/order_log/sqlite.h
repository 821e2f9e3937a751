// A small owner of one SQLite connection and of the statements prepared on it. Values are
// always bound, never spliced into SQL. Not thread-safe: one thread uses a connection,
// which is opened without SQLite's own mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace larkspan_gui {

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  ~SqliteStatement();

  // Parameters count from 1. A failed bind is reported by the next step().
  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t number);
  void bind(int index, double number);
  void bind_null(int index);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind_null(index);
    }
  }

  // Runs the statement one step: true when a row is ready, false when it is done.
  std::expected<bool, std::string> step();
  // Ready for the next run: bindings cleared and the statement reset.
  void reset();
  // Whether the failure of the last step() can pass by itself (a lock, a full disk, a
  // read-only file, an I/O error), so that trying the same again later may succeed; false
  // for a fault of what was bound or of the statement. Ask before reset().
  bool failure_may_pass() const;

  // Columns of the current row, counted from 0.
  int column_count() const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = 0;  // the first failed bind since the last reset
};

class SqliteDb {
 public:
  // Opens for reading and writing, creating the file when missing.
  static std::expected<SqliteDb, std::string> open(const std::filesystem::path& path, int busy_timeout_ms);
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  ~SqliteDb();

  // Runs statements that bind nothing (set-up); the error is SQLite's text.
  std::expected<void, std::string> exec(const char* sql);
  std::expected<SqliteStatement, std::string> prepare(std::string_view sql);
  // Inside a transaction begun and not yet ended (SQLite ends one itself on some errors).
  bool in_transaction() const;
  // As SqliteStatement::failure_may_pass, for the last failure on this connection.
  bool failure_may_pass() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace larkspan_gui
