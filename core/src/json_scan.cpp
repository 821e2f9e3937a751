// One pass over the text with an explicit stack of open containers (no
// recursion), so that any nesting costs only that stack. Strings, the bulk of
// a pushed list, go through a table of the bytes that stand for themselves.
#include "json_scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace larkspan_core {
namespace {

// Bytes that stand for themselves inside a string: ASCII from the space up,
// but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
// Past any text's length: an exponent this large decides on its own.
constexpr long long kExponentCap = 100'000'000'000'000'000LL;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth, int outline_depth, const JsonKnownValue& known)
      : text_(text),
        max_depth_(max_depth),
        outline_depth_(outline_depth < 0 ? 0 : std::size_t(outline_depth)),
        known_(known && outline_depth_ >= 2 ? &known : nullptr) {}

  std::optional<JsonOutline> run() {
    if (!skip_byte_order_mark()) return std::nullopt;
    skip_space();
    if (pos_ == text_.size()) return std::nullopt;
    out_.root = text_[pos_];
    for (;;) {
      const Step step = value();
      if (step == Step::Failed) return std::nullopt;
      if (step == Step::Opened) continue;
      // After a value: separators and the ends of the containers it closes.
      for (;;) {
        skip_space();
        if (stack_.empty()) {
          // The library's reader takes a zero byte for the end of its input.
          if (pos_ != text_.size() && text_[pos_] != '\0') return std::nullopt;
          return std::move(out_);
        }
        if (pos_ == text_.size()) return std::nullopt;
        const char c = text_[pos_];
        const char top = stack_.back();
        if (c == ',') {
          ++pos_;
          skip_space();
          if (top == '{' && !key()) return std::nullopt;
          break;
        }
        if (c != (top == '{' ? '}' : ']')) return std::nullopt;
        ++pos_;
        close();
      }
    }
  }

 private:
  enum class Step { Failed, Opened, Ended };

  // One value from here (white space before it already skipped); a container
  // is only opened (its contents come on later turns) unless it is empty.
  Step value() {
    if (pos_ == text_.size()) return Step::Failed;
    const std::size_t depth = stack_.size();
    std::size_t entry = kNoEntry;
    if (depth >= 1 && depth <= outline_depth_) {
      entry = out_.entries.size();
      const bool member = stack_.back() == '{';
      out_.entries.push_back({int(depth), member, member ? key_ : JsonSpan{}, {pos_, pos_}});
    }
    if (known_ != nullptr && depth == outline_depth_) {
      const std::size_t length = (*known_)(out_, out_.entries[open_entries_.back()], pos_);
      if (length > 0 && length <= text_.size() - pos_) {
        pos_ += length;
        out_.entries[entry].value.end = pos_;
        return Step::Ended;
      }
    }
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (depth >= max_depth_) return Step::Failed;
      stack_.push_back(c);
      open_entries_.push_back(entry);
      ++pos_;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
        close();
        return Step::Ended;
      }
      return c == '[' || key() ? Step::Opened : Step::Failed;
    }
    bool ok = false;
    if (c == '"') {
      ok = string();
    } else if (c == '-' || is_digit(c)) {
      ok = number();
    } else if (c == 't') {
      ok = literal("true");
    } else if (c == 'f') {
      ok = literal("false");
    } else if (c == 'n') {
      ok = literal("null");
    }
    if (!ok) return Step::Failed;
    if (entry != kNoEntry) out_.entries[entry].value.end = pos_;
    return Step::Ended;
  }

  void close() {
    if (open_entries_.back() != kNoEntry) out_.entries[open_entries_.back()].value.end = pos_;
    open_entries_.pop_back();
    stack_.pop_back();
  }

  bool skip_byte_order_mark() {
    if (text_.empty() || static_cast<unsigned char>(text_[0]) != 0xEF) return true;
    if (!text_.starts_with("\xEF\xBB\xBF")) return false;
    pos_ = 3;
    return true;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A member's key, the white space around its colon and the colon.
  bool key() {
    if (pos_ == text_.size() || text_[pos_] != '"') return false;
    const std::size_t begin = pos_;
    if (!string()) return false;
    key_ = {begin + 1, pos_ - 1};
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    skip_space();
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  unsigned byte_at(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

  bool string() {
    ++pos_;  // the opening quote
    const std::size_t n = text_.size();
    for (;;) {
      while (pos_ < n && kPlain[byte_at(pos_)]) ++pos_;
      if (pos_ == n) return false;
      const unsigned c = byte_at(pos_);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20 || !utf8_sequence(c)) {
        return false;
      }
    }
  }

  // The UTF-8 sequence led by `lead` (0x80 or above): the well-formed
  // sequences of RFC 3629, no overlong forms, no surrogates, nothing past U+10FFFF.
  bool utf8_sequence(unsigned lead) {
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
      return pos_ + i < text_.size() && byte_at(pos_ + i) >= lo && byte_at(pos_ + i) <= hi;
    };
    std::size_t length = 0;
    bool ok = false;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, ok = in(1, 0x80, 0xBF);
    } else if (lead == 0xE0) {
      length = 3, ok = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF);
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3, ok = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF);
    } else if (lead == 0xED) {
      length = 3, ok = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF);
    } else if (lead == 0xF0) {
      length = 4, ok = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4, ok = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    } else if (lead == 0xF4) {
      length = 4, ok = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    }
    pos_ += length;
    return ok;
  }

  // Four hexadecimal digits at `at`.
  bool code_unit(std::size_t at, unsigned& unit) const {
    if (at + 4 > text_.size()) return false;
    unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int h = hex_value(text_[i]);
      if (h < 0) return false;
      unit = unit * 16 + unsigned(h);
    }
    return true;
  }

  // A backslash escape; a \u high surrogate must be followed by a \u low one,
  // and a low one may not stand alone.
  bool escape() {
    if (pos_ + 1 >= text_.size()) return false;
    switch (text_[pos_ + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned unit = 0;
    if (!code_unit(pos_ + 2, unit)) return false;
    pos_ += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    unsigned low = 0;
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u' ||
        !code_unit(pos_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
      return false;
    pos_ += 6;
    return true;
  }

  bool digits() {
    if (pos_ == text_.size() || !is_digit(text_[pos_])) return false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return true;
  }

  bool number() {
    const std::size_t begin = pos_;
    if (text_[pos_] == '-') ++pos_;
    const std::size_t int_begin = pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    const std::size_t int_end = pos_;
    std::size_t frac_begin = pos_;
    std::size_t frac_end = pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      frac_begin = pos_;
      if (!digits()) return false;
      frac_end = pos_;
    }
    long long exponent = 0;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      bool negative = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) negative = text_[pos_++] == '-';
      const std::size_t exp_begin = pos_;
      if (!digits()) return false;
      for (std::size_t i = exp_begin; i < pos_; ++i)
        if (exponent < kExponentCap) exponent = exponent * 10 + (text_[i] - '0');
      if (negative) exponent = -exponent;
    }
    return finite(begin, int_begin, int_end, frac_begin, frac_end, exponent);
  }

  // Whether the reader's conversion to double stays finite: decided by the
  // decimal magnitude, and by a correctly rounded conversion at its edge.
  bool finite(std::size_t begin, std::size_t int_begin, std::size_t int_end, std::size_t frac_begin,
              std::size_t frac_end, long long exponent) const {
    long long magnitude = 0;  // the power of ten of the first significant digit
    if (text_[int_begin] != '0') {
      magnitude = static_cast<long long>(int_end - int_begin) - 1;
    } else {
      std::size_t i = frac_begin;
      while (i < frac_end && text_[i] == '0') ++i;
      if (i == frac_end) return true;  // zero, whatever its exponent
      magnitude = -static_cast<long long>(i - frac_begin + 1);
    }
    const long long power = magnitude + exponent;
    if (power < 308) return true;   // below 1e308
    if (power > 308) return false;  // at least 1e309
    double value = 0;
    const auto [end, ec] = std::from_chars(text_.data() + begin, text_.data() + pos_, value);
    return ec == std::errc() && end == text_.data() + pos_ && std::isfinite(value);
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t outline_depth_;
  const JsonKnownValue* known_;
  std::size_t pos_ = 0;
  std::string stack_;                      // '{' or '[' per open container
  std::vector<std::size_t> open_entries_;  // each open container's outline entry, or kNoEntry
  JsonSpan key_;                           // the key of the member whose value comes next
  JsonOutline out_;
};

}  // namespace

std::optional<JsonOutline> scan_json(std::string_view text, std::size_t max_depth, int outline_depth,
                                     const JsonKnownValue& known) {
  return Scanner(text, max_depth, outline_depth, known).run();
}

}  // namespace larkspan_core
