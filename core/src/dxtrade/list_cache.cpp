// The piece is checked whole by the strict scanner, which also says where the
// body's elements are; it steps over elements whose text the kept list has
// where the list's order puts them (those very bytes were scanned before, at
// the same depth). The envelope is then read as always, from the piece with a
// body of only the elements not kept, so that the reader's rules (numbers,
// repeated keys, nesting) and the decoder's apply to those exactly as inside
// the whole piece. An element's record depends on nothing but its text and
// the envelope's account, so a kept one is what reading it again would give.
#include "dxtrade/list_cache.h"

#include <span>
#include <utility>

namespace larkspan_core::dxtrade {
namespace {

using list_cache_detail::KeptList;
using list_cache_detail::KeptText;
using Entry = JsonOutline::Entry;
using Msg = DxTradeMessage;

constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);
// Elements out of the list's order that are read again rather than looked up:
// finding one by its text costs an index of the whole kept list.
constexpr std::size_t kReadAgainOutOfOrder = 8;

// The kept text at `place` is what the piece holds at `begin`.
bool kept_at(const KeptText& kept, std::size_t place, std::string_view piece, std::size_t begin) {
  if (place >= kept.spans.size()) return false;
  const std::string_view text = kept.spans[place].of(kept.text);
  return piece.compare(begin, text.size(), text) == 0;
}

// Lets the scan step over the body's elements that the kept list of the
// envelope's type has where the list's order puts them: in place, after one
// removed before it, or before one inserted before it. The account is not
// known yet, and plays no part in the scan; the reuse of records checks it.
class KnownElements {
 public:
  KnownElements(std::string_view piece, KeptText& orders, KeptText& positions)
      : piece_(piece), orders_(orders), positions_(positions) {}

  std::size_t operator()(const JsonOutline& so_far, const Entry& parent, std::size_t begin) {
    if (parent.depth != 1 || !parent.member || parent.key.of(piece_) != "body") return 0;
    if (parent.value.begin != body_) {  // another body (a repeat, which refuses the envelope later)
      body_ = parent.value.begin;
      kept_ = list_of_type(so_far);
      found_.clear();
      next_ = 0;
    }
    if (kept_ != nullptr) {
      for (const std::size_t place : {next_, next_ + 1, next_ - 1}) {
        if (!kept_at(*kept_, place, piece_, begin)) continue;
        found_.push_back(place);
        next_ = place + 1;
        return kept_->spans[place].end - kept_->spans[place].begin;
      }
    }
    found_.push_back(kNotKept);
    ++next_;
    return 0;
  }

  // The list the body was stepped through with, and the kept place of each of
  // its elements stepped over (kNotKept for the others), in body order.
  const KeptText* kept() const { return kept_; }
  const std::vector<std::size_t>& found() const { return found_; }

 private:
  // The kept list of the type named before the body, if any.
  KeptText* list_of_type(const JsonOutline& so_far) const {
    for (const Entry& e : so_far.entries) {
      if (e.depth != 1 || e.key.of(piece_) != "type") continue;
      const std::string_view type = e.value.of(piece_);
      if (type == R"("ORDERS")") return &orders_;
      if (type == R"("POSITIONS")") return &positions_;
      return nullptr;
    }
    return nullptr;
  }

  std::string_view piece_;
  KeptText& orders_;
  KeptText& positions_;
  std::size_t body_ = kNotKept;  // where the body being stepped through begins
  KeptText* kept_ = nullptr;
  std::vector<std::size_t> found_;
  std::size_t next_ = 0;  // the kept place the next element likely has
};

// The kept place of an element's text, by the index of the kept list.
std::size_t look_up(KeptText& kept, std::string_view element) {
  if (!kept.indexed) {
    kept.index.reserve(kept.spans.size());
    for (std::size_t j = 0; j < kept.spans.size(); ++j) kept.index.emplace(kept.spans[j].of(kept.text), j);
    kept.indexed = true;
  }
  const auto it = kept.index.find(element);
  return it == kept.index.end() ? kNotKept : it->second;
}

// The kept place of each element, or kNotKept for those to read.
std::vector<std::size_t> find_kept(KeptText& kept, const KnownElements& known, std::string_view piece,
                                   std::span<const Entry> elements) {
  std::vector<std::size_t> found(elements.size(), kNotKept);
  if (known.kept() == &kept && known.found().size() == elements.size()) found = known.found();
  std::size_t out_of_order = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (found[i] == kNotKept && kept_at(kept, next, piece, elements[i].value.begin) &&
        kept.spans[next].end - kept.spans[next].begin == elements[i].value.end - elements[i].value.begin)
      found[i] = next;
    if (found[i] == kNotKept) {
      ++out_of_order;
      ++next;
    } else {
      next = found[i] + 1;
    }
  }
  if (out_of_order > kReadAgainOutOfOrder) {
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (found[i] == kNotKept) found[i] = look_up(kept, elements[i].value.of(piece));
  }
  return found;
}

template <class Message, class Record>
std::optional<Msg> decode_list(KeptList<Record>& kept, std::vector<Record> Message::* list,
                               std::string_view piece, std::string_view account, JsonSpan body,
                               std::span<const Entry> elements, const KnownElements& known, UtcClock now,
                               std::size_t& reused) {
  const bool same_account = kept.account == account;
  const std::vector<std::size_t> found = same_account ? find_kept(kept, known, piece, elements)
                                                      : std::vector<std::size_t>(elements.size(), kNotKept);
  std::string rest(piece.substr(0, body.begin));
  rest.push_back('[');
  std::size_t unread = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (found[i] != kNotKept) continue;
    if (unread++ > 0) rest.push_back(',');
    rest.append(elements[i].value.of(piece));
  }
  rest.push_back(']');
  rest.append(piece.substr(body.end));

  auto envelope = read_envelope(rest);
  if (!envelope) return std::nullopt;
  Msg message = std::move(*envelope).into_message(now);
  auto* decoded = std::get_if<Message>(&message.value);
  if (decoded == nullptr || (decoded->*list).size() != unread) return std::nullopt;

  KeptList<Record> next;
  next.account = account;
  if (same_account) next.text = std::move(kept.text);  // the kept elements' texts stay where they are
  next.spans.reserve(elements.size());
  next.records.reserve(elements.size());  // no reallocation: a repeat copies an earlier record in place
  std::vector<std::size_t> taken(kept.records.size(), kNotKept);  // where a kept record went
  std::size_t live = 0;                                           // bytes of text the elements use
  std::size_t k = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::size_t j = found[i];
    if (j == kNotKept) {
      const std::string_view text = elements[i].value.of(piece);
      next.spans.push_back({next.text.size(), next.text.size() + text.size()});
      next.text.append(text);
      next.records.push_back(std::move((decoded->*list)[k++]));
    } else {
      next.spans.push_back(kept.spans[j]);
      if (taken[j] == kNotKept) {
        taken[j] = i;
        next.records.push_back(std::move(kept.records[j]));
      } else {
        next.records.push_back(next.records[taken[j]]);
      }
    }
    live += next.spans.back().end - next.spans.back().begin;
  }
  if (next.text.size() > 2 * live) {
    std::string compact;
    compact.reserve(live);
    for (JsonSpan& span : next.spans) {
      const std::size_t begin = compact.size();
      compact.append(span.of(next.text));
      span = {begin, compact.size()};
    }
    next.text = std::move(compact);
  }
  decoded->*list = next.records;
  kept = std::move(next);
  reused = elements.size() - unread;
  return message;
}

}  // namespace

std::optional<DxTradeMessage> PushedListCache::decode(std::string_view piece, UtcClock now) {
  if (piece.size() < min_piece_bytes_) return std::nullopt;
  KnownElements known(piece, orders_, positions_);
  auto outline = scan_json(piece, kMaxJsonDepth, 2, std::ref(known));
  if (!outline || outline->root != '{') return std::nullopt;
  const std::vector<Entry>& entries = outline->entries;
  std::optional<std::size_t> type, account, body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].depth != 1) continue;
    const std::string_view key = entries[i].key.of(piece);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;  // might spell a field's name
    std::optional<std::size_t>* field = key == "type"        ? &type
                                        : key == "accountId" ? &account
                                        : key == "body"      ? &body
                                                             : nullptr;
    if (field == nullptr) continue;
    if (field->has_value()) return std::nullopt;  // a repeated field refuses the envelope
    *field = i;
  }
  if (!type || !body || piece[entries[*body].value.begin] != '[') return std::nullopt;
  // The body's elements follow it in the outline.
  std::size_t end = *body + 1;
  while (end < entries.size() && entries[end].depth == 2) ++end;
  const std::span<const Entry> elements(entries.data() + *body + 1, end - *body - 1);
  const std::string_view account_text = account ? entries[*account].value.of(piece) : std::string_view();
  const std::string_view type_text = entries[*type].value.of(piece);
  const JsonSpan body_span = entries[*body].value;
  if (type_text == R"("ORDERS")")
    return decode_list(orders_, &Msg::Orders::orders, piece, account_text, body_span, elements, known, now,
                       last_reused_);
  if (type_text == R"("POSITIONS")")
    return decode_list(positions_, &Msg::Positions::positions, piece, account_text, body_span, elements,
                       known, now, last_reused_);
  return std::nullopt;
}

}  // namespace larkspan_core::dxtrade
