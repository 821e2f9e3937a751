// Reading the settings file: the TOML text into a Config, with messages that say where and
// why, and the checks on the file itself before it is read.
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

// The sanitizer and fuzz builds compile the TOML reader into this file; its internal
// assertions (assumptions, in an optimised clang build) are then left out, as they are in
// the shared library the program links, so that those builds run what the program runs.
#if TOML_HEADER_ONLY
#undef NDEBUG
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include "config_text.h"
#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core {
namespace {

namespace fs = std::filesystem;

using config_text::display;
using config_text::format_float;
using config_text::os_error;
using config_text::toml_string;

// ---------------------------------------------------------------------------
// Reading

template <class T>
using Built = std::expected<T, std::string>;

std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "value";
}

// "string \"abc\"", "integer `5`", "table": what the reader found. Secret
// values are named by kind only, so a password typed without quotes never
// reaches an error text.
std::string describe(const toml::node& node, bool secret) {
  std::string kind(kind_name(node));
  if (secret) return kind;
  if (auto s = node.as_string()) return kind + " " + toml_string(s->get());
  if (auto i = node.as_integer()) return strfmt("{} `{}`", kind, i->get());
  if (auto f = node.as_floating_point()) return strfmt("{} `{}`", kind, format_float(f->get()));
  if (auto b = node.as_boolean()) return strfmt("{} `{}`", kind, b->get());
  return kind;
}

std::string at(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return "";
  return strfmt(" at line {}, column {}", begin.line, begin.column);
}

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  Reader child(std::string_view key) const {
    return Reader(path_.empty() ? std::string(key) : strfmt("{}.{}", path_, key));
  }
  Reader element(size_t index) const { return Reader(strfmt("{}[{}]", path_, index)); }

  std::string invalid_type(const toml::node& node, std::string_view expected, bool secret = false) const {
    return strfmt("invalid type: {}, expected {} for key `{}`{}", describe(node, secret), expected, path_,
                  at(node));
  }
  std::string invalid_value(const toml::node& node, std::string_view expected) const {
    return strfmt("invalid value: {}, expected {} for key `{}`{}", describe(node, false), expected, path_,
                  at(node));
  }
  std::string missing(std::string_view key, const toml::node& table) const {
    if (path_.empty()) return strfmt("missing field `{}`", key);
    return strfmt("missing field `{}` in table `{}`{}", key, path_, at(table));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;  // dotted key path of the node read, e.g. "hotkeys[1].quantity"
};

Built<std::string> read_text(const Reader& r, const toml::node& node, bool secret = false) {
  if (auto s = node.as_string()) return s->get();
  return std::unexpected(r.invalid_type(node, "a string", secret));
}

Built<bool> read_bool(const Reader& r, const toml::node& node) {
  if (auto b = node.as_boolean()) return b->get();
  return std::unexpected(r.invalid_type(node, "a boolean"));
}

Built<double> read_number(const Reader& r, const toml::node& node) {
  if (auto f = node.as_floating_point()) return f->get();
  if (auto i = node.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(r.invalid_type(node, "a number"));
}

Built<int32_t> read_i32(const Reader& r, const toml::node& node) {
  constexpr std::string_view expected = "a 32-bit signed integer";
  auto i = node.as_integer();
  if (!i) return std::unexpected(r.invalid_type(node, expected));
  int64_t v = i->get();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return std::unexpected(r.invalid_value(node, expected));
  return static_cast<int32_t>(v);
}

Built<uint64_t> read_u64(const Reader& r, const toml::node& node) {
  constexpr std::string_view expected = "an integer of 0 or more";
  auto i = node.as_integer();
  if (!i) return std::unexpected(r.invalid_type(node, expected));
  if (i->get() < 0) return std::unexpected(r.invalid_value(node, expected));
  return static_cast<uint64_t>(i->get());
}

Built<BrokerType> read_broker_type(const Reader& r, const toml::node& node) {
  auto s = node.as_string();
  if (!s) return std::unexpected(r.invalid_type(node, "`dxtrade` or `ibkr`"));
  if (s->get() == "dxtrade") return BrokerType::dxtrade;
  if (s->get() == "ibkr") return BrokerType::ibkr;
  return std::unexpected(strfmt("unknown variant `{}`, expected `dxtrade` or `ibkr` for key `{}`{}", s->get(),
                                r.path(), at(node)));
}

Built<const toml::table*> read_table(const Reader& r, const toml::node& node) {
  if (auto t = node.as_table()) return t;
  return std::unexpected(r.invalid_type(node, "a table"));
}

// Reads an optional key into `out` with `read`; absent keys leave `out` alone.
template <class T, class ReadFn>
std::optional<std::string> field(const Reader& r, const toml::table& table, std::string_view key, T& out,
                                 ReadFn read) {
  const toml::node* node = table.get(key);
  if (!node) return std::nullopt;
  auto value = read(r.child(key), *node);
  if (!value) return std::move(value.error());
  out = std::move(*value);
  return std::nullopt;
}

#define LARKSPAN_TRY_FIELD(...)                               \
  if (auto fault_ = field(__VA_ARGS__)) return std::unexpected(std::move(*fault_))

auto text_reader(bool secret = false) {
  return [secret](const Reader& r, const toml::node& n) { return read_text(r, n, secret); };
}

bool is_web_address(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::ranges::equal(url.substr(0, scheme.size()), scheme,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  return starts("http://") || starts("https://");
}

Built<BrokerConfig> read_broker(const Reader& r, const toml::table& t) {
  BrokerConfig b;
  if (!t.get("base_url")) return std::unexpected(r.missing("base_url", t));
  LARKSPAN_TRY_FIELD(r, t, "broker_type", b.broker_type, read_broker_type);
  LARKSPAN_TRY_FIELD(r, t, "base_url", b.base_url, text_reader());
  LARKSPAN_TRY_FIELD(r, t, "gateway_address", b.gateway_address, text_reader());
  LARKSPAN_TRY_FIELD(r, t, "client_id", b.client_id, read_i32);
  LARKSPAN_TRY_FIELD(r, t, "username", b.username, text_reader(true));
  LARKSPAN_TRY_FIELD(r, t, "password", b.password, text_reader(true));
  // The DXtrade login sends the user name and password to this address: without a scheme it
  // would go out as plain HTTP. An empty one sends nothing (the form leaves it so for IBKR).
  if (b.broker_type == BrokerType::dxtrade && !b.base_url.empty() && !is_web_address(b.base_url))
    return std::unexpected(r.child("base_url").invalid_value(*t.get("base_url"), "an address starting with http:// or https://"));
  return b;
}

Built<AccountConfig> read_account(const Reader& r, const toml::table& t) {
  AccountConfig a;
  LARKSPAN_TRY_FIELD(r, t, "id", a.id, text_reader());
  LARKSPAN_TRY_FIELD(r, t, "allow_live", a.allow_live, read_bool);
  return a;
}

Built<TuiConfig> read_tui(const Reader& r, const toml::table& t) {
  TuiConfig tui;
  LARKSPAN_TRY_FIELD(r, t, "refresh_ms", tui.refresh_ms, read_u64);
  LARKSPAN_TRY_FIELD(r, t, "debug_log", tui.debug_log, text_reader());
  return tui;
}

Built<HotkeyBinding> read_hotkey(const Reader& r, const toml::table& t) {
  HotkeyBinding h;
  for (std::string_view required : {"key", "action"})
    if (!t.get(required)) return std::unexpected(r.missing(required, t));
  LARKSPAN_TRY_FIELD(r, t, "key", h.key, text_reader());
  LARKSPAN_TRY_FIELD(r, t, "action", h.action, text_reader());
  LARKSPAN_TRY_FIELD(r, t, "quantity", h.quantity, read_number);
  LARKSPAN_TRY_FIELD(r, t, "price_offset", h.price_offset, read_number);
  return h;
}

Built<std::vector<HotkeyBinding>> read_hotkeys(const Reader& r, const toml::node& node) {
  auto array = node.as_array();
  if (!array) return std::unexpected(r.invalid_type(node, "an array of tables"));
  std::vector<HotkeyBinding> list;
  list.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    Reader er = r.element(i);
    auto table = read_table(er, (*array)[i]);
    if (!table) return std::unexpected(std::move(table.error()));
    auto binding = read_hotkey(er, **table);
    if (!binding) return std::unexpected(std::move(binding.error()));
    list.push_back(std::move(*binding));
  }
  return list;
}

// A table-valued field: read with `read` when present, else keep the default.
template <class T, class ReadFn>
std::optional<std::string> table_field(const Reader& root, const toml::table& doc, std::string_view key,
                                       T& out, ReadFn read) {
  return field(root, doc, key, out, [&](const Reader& r, const toml::node& n) -> Built<T> {
    auto table = read_table(r, n);
    if (!table) return std::unexpected(std::move(table.error()));
    return read(r, **table);
  });
}

Built<Config> read_config(const toml::table& doc) {
  Reader root("");
  Config c;
  c.hotkeys = default_hotkeys();
  if (!doc.get("broker")) return std::unexpected(root.missing("broker", doc));
  if (auto f = table_field(root, doc, "broker", c.broker, read_broker)) return std::unexpected(*f);
  if (auto f = table_field(root, doc, "account", c.account, read_account)) return std::unexpected(*f);
  if (auto f = table_field(root, doc, "tui", c.tui, read_tui)) return std::unexpected(*f);
  LARKSPAN_TRY_FIELD(root, doc, "hotkeys", c.hotkeys, read_hotkeys);
  LARKSPAN_TRY_FIELD(root, doc, "theme", c.theme, text_reader());
  return c;
}

#undef LARKSPAN_TRY_FIELD

// ---------------------------------------------------------------------------
// Text the TOML reader is not given

// toml++ 3.3.0 asks whether a character is white space wherever the grammar
// allows only ASCII (between tokens, after a bare value such as a number or a
// date, which it reads ahead across quotes until a space, a bracket, a comma or
// a '#', right after a backslash in a multi-line string, and where a line-ending
// backslash skips white space), and for many non-ASCII characters that
// question reaches undefined behaviour inside the library. Valid TOML holds
// non-ASCII text only inside strings and comments, and never directly after a
// bare value, so a text with a non-ASCII character anywhere else is refused
// here, before the library sees it; so is one that a backslash in a multi-line
// basic string runs into (also across the white space a line-ending backslash
// skips).
class TextGuard {
 public:
  explicit TextGuard(std::string_view text) : t_(text) {}

  std::optional<std::string> fault() {
    std::size_t i = t_.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark
    while (i < t_.size() && !fault_) {
      const char c = t_[i];
      if (c == '#') {
        i = line_end(i);
      } else if (c == '"') {
        i = t_.substr(i, 3) == R"(""")" ? multi_line_basic(i + 3) : single_line(i + 1, '"');
        value_next_ = false;
      } else if (c == '\'') {
        i = t_.substr(i, 3) == "'''" ? multi_line_literal(i + 3) : single_line(i + 1, '\'');
        value_next_ = false;
      } else if (non_ascii(i)) {
        fault_ = describe(i, "outside a string or comment");
      } else if (value_next_ && !structural(c)) {
        i = bare_value(i);
        value_next_ = false;
      } else {
        token(c);
        ++i;
      }
    }
    return fault_;
  }

 private:
  // What comes next: a value or a key, from '=', brackets, braces, commas and
  // line ends (exact for valid TOML; any guess on other text only refuses it).
  void token(char c) {
    const bool in_array = !nesting_.empty() && nesting_.back() == '[';
    switch (c) {
      case '=': value_next_ = true; break;
      case '[':
        nesting_.push_back(value_next_ || in_array ? '[' : 'h');  // a value array, or a table header
        value_next_ = nesting_.back() == '[';
        break;
      case '{': nesting_.push_back('{'); value_next_ = false; break;
      case ']':
      case '}':
        if (!nesting_.empty()) nesting_.pop_back();
        value_next_ = false;
        break;
      case ',': value_next_ = in_array; break;
      case '\n':
        if (nesting_.empty()) value_next_ = false;
        break;
      default: break;
    }
  }

  static bool structural(char c) { return std::string_view(" \t\r\n\f\v=[]{},").find(c) != std::string_view::npos; }

  // A number, date, boolean, inf or nan: the reader looks at every character up
  // to the next space, bracket, brace, comma or '#', inside quotes too. After
  // something shaped like a date (ten characters with '-' at the fifth and the
  // eighth) it reads on across one space, as for a date and a time; so it is
  // taken here, and before a digit too.
  std::size_t bare_value(std::size_t i) {
    const std::size_t start = i;
    for (bool spaced = false;; ++i) {
      if (i < t_.size() && t_[i] == ' ' && !spaced) {
        const bool date_shaped = i - start == 10 && t_[start + 4] == '-' && t_[start + 7] == '-';
        const bool digit_next = i + 1 < t_.size() && t_[i + 1] >= '0' && t_[i + 1] <= '9';
        if (date_shaped || digit_next) {
          spaced = true;
          continue;
        }
      }
      if (i >= t_.size() || std::string_view(" \t\r\n\f\v]},#").find(t_[i]) != std::string_view::npos) return i;
      if (non_ascii(i)) {
        fault_ = describe(i, "in a value or right after it");
        return t_.size();
      }
    }
  }

 private:
  bool non_ascii(std::size_t i) const { return i < t_.size() && static_cast<unsigned char>(t_[i]) >= 0x80; }

  std::size_t line_end(std::size_t i) const {
    std::size_t end = t_.find('\n', i);
    return end == std::string_view::npos ? t_.size() : end;
  }

  // A basic or literal string on one line; a line break ends it too (the
  // reader refuses the string there).
  std::size_t single_line(std::size_t i, char quote) const {
    while (i < t_.size()) {
      if (t_[i] == quote) return i + 1;
      if (t_[i] == '\n') return i;
      i += (quote == '"' && t_[i] == '\\') ? 2 : 1;
    }
    return t_.size();
  }

  // The length of a run of quotes inside a multi-line string, at most five:
  // three and more close it, the first ones of the run still belonging to it.
  std::size_t quotes(std::size_t i, char quote) const {
    std::size_t k = 0;
    while (k < 5 && i + k < t_.size() && t_[i + k] == quote) ++k;
    return k;
  }

  std::size_t multi_line_literal(std::size_t i) const {
    while (i < t_.size()) {
      if (t_[i] != '\'') {
        ++i;
        continue;
      }
      const std::size_t k = quotes(i, '\'');
      i += k;
      if (k >= 3) return i;
    }
    return i;
  }

  std::size_t multi_line_basic(std::size_t i) {
    auto skip = [&](std::size_t at, std::string_view set) {
      while (at < t_.size() && set.find(t_[at]) != std::string_view::npos) ++at;
      return at;
    };
    while (i < t_.size()) {
      if (t_[i] == '"') {
        const std::size_t k = quotes(i, '"');
        i += k;
        if (k >= 3) return i;
      } else if (t_[i] == '\\') {
        std::size_t next = skip(i + 1, " \t");
        if (next < t_.size() && std::string_view("\r\n\f\v").find(t_[next]) != std::string_view::npos)
          next = skip(next, " \t\r\n\f\v");
        if (non_ascii(next)) {
          fault_ = describe(next, "after a backslash in a multi-line string");
          return t_.size();
        }
        // An escape takes the next character as it is (checking it is the
        // reader's); after a line-ending backslash, go on where it stopped.
        i = next == i + 1 ? next + 1 : next;
      } else {
        ++i;
      }
    }
    return i;
  }

  // "non-ASCII character '§' {where} at line 2, column 16"; columns count characters.
  std::string describe(std::size_t at, std::string_view where) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at; ++i) {
      if (t_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(t_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    std::size_t end = at + 1;
    while (end < t_.size() && end - at < 4 && (static_cast<unsigned char>(t_[end]) & 0xC0) == 0x80) ++end;
    return strfmt("non-ASCII character '{}' {} at line {}, column {}", to_utf8_lossy(t_.substr(at, end - at)), where,
                  line, column);
  }

  std::string_view t_;
  std::optional<std::string> fault_;
  std::vector<char> nesting_;  // open '[' (value arrays), 'h' (table headers), '{'
  bool value_next_ = false;
};

// A configuration is a few kilobytes; anything far larger is not one.
constexpr std::size_t kConfigSizeMax = 1 << 20;

// What a path names that is not a regular file, in the trader's words.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Only a regular file is read, and only up to kConfigSizeMax: a FIFO would block the start
// with no window, a device could be endless. Opened without waiting, and looked at again
// once open, so that nothing put in its place meanwhile is read either.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto not_regular = [](mode_t mode) {
    return strfmt("it is {}, not a regular file", kind_of(mode));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = not_regular(st.st_mode);
    ::close(fd);
    return std::unexpected(why);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    if (data.size() > kConfigSizeMax) {
      ::close(fd);
      return std::unexpected(strfmt("it is larger than {} bytes", kConfigSizeMax));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > kConfigSizeMax) return std::unexpected(strfmt("it is larger than {} bytes", kConfigSizeMax));
  return data;
}

// Why `path`, a symbolic link (or one on the way), cannot be followed; none when it is not
// a link at all.
std::optional<std::string> broken_link(const fs::path& path, int stat_error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (stat_error == ELOOP) return std::string("it is a loop of symbolic links");
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (stat_error == ENOENT)
    return strfmt("it is a symbolic link to {}, which does not exist", to_utf8_lossy(target.native()));
  return strfmt("it is a symbolic link to {}, which cannot be reached: {}", to_utf8_lossy(target.native()),
                os_error(stat_error));
}


// The reader's description of a syntax fault; a string left open at the end of its line
// (a closing quote forgotten) is said as such, where the reader speaks of a control
// character (the line break) inside the string.
std::string parse_fault(std::string_view text, const toml::parse_error& e) {
  std::string_view description = e.description();
  const auto& at = e.source().begin;
  if (description.starts_with("Error while parsing string") &&
      description.find("control characters") != std::string_view::npos) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < at.line && start != std::string_view::npos; ++line) {
      start = text.find('\n', start);
      if (start != std::string_view::npos) ++start;
    }
    const std::size_t i = start == std::string_view::npos ? text.size() : start + at.column - 1;
    if (i < text.size() && (text[i] == '\n' || text[i] == '\r'))
      return "Error while parsing string: the string is not closed before the end of its line";
  }
  return std::string(description);
}

}  // namespace

std::string_view broker_type_name(BrokerType type) {
  return type == BrokerType::ibkr ? "ibkr" : "dxtrade";
}

Result<fs::path> default_config_path() {
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return fail(Error::config("Cannot determine home directory"));
  return fs::path(home) / ".config" / "larkspan" / "config.toml";
}

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

std::expected<Config, std::string> Config::from_toml(std::string_view text) {
  if (auto fault = TextGuard(text).fault()) return std::unexpected(std::move(*fault));
  try {
    toml::table doc = toml::parse(text);
    return read_config(doc);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(
        strfmt("{} at line {}, column {}", parse_fault(text, e), begin.line, begin.column));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<Config> Config::load(const fs::path& path) {
  std::string shown = display(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto why = broken_link(path, errno)) return fail(Error::config(strfmt("Failed to read {}: {}", shown, *why)));
    return fail(Error::config(strfmt("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }
  auto text = read_file(path);
  if (!text) return fail(Error::config(strfmt("Failed to read {}: {}", shown, text.error())));
  if (!is_valid_utf8(*text))
    return fail(Error::config(strfmt("Failed to read {}: stream did not contain valid UTF-8", shown)));
  auto config = from_toml(*text);
  if (!config) return fail(Error::config(strfmt("Failed to parse {}: {}", shown, config.error())));
  return std::move(*config);
}

Result<std::optional<Config>> Config::load_if_present(const fs::path& path) {
  // A link that leads nowhere is there: its cause is said, not taken for a missing file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::optional<Config>();
  auto config = load(path);
  if (!config) return fail(std::move(config.error()));
  return std::optional<Config>(std::move(*config));
}

}  // namespace larkspan_core
