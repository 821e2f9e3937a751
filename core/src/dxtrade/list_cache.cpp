// The piece is checked whole by the strict scanner, which also says where the
// body's elements are. The envelope is then read as always, from the piece
// with a body of only the elements not kept, so that the reader's rules
// (numbers, repeated keys, nesting) and the decoder's apply to those exactly
// as inside the whole piece. An element's record depends on nothing but its
// text and the envelope's account, so a kept one is what reading it again
// would give.
#include "dxtrade/list_cache.h"

#include <span>
#include <utility>

namespace larkspan_core::dxtrade {
namespace {

using list_cache_detail::KeptList;
using Entry = JsonOutline::Entry;
using Msg = DxTradeMessage;

constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);

// The kept place of an element's text, tried first at `hint` (lists pushed
// again keep their order, so the place after the last one found is the likely
// one).
template <class Record>
std::size_t find_kept(KeptList<Record>& kept, std::string_view element, std::size_t hint) {
  if (hint < kept.spans.size() && kept.spans[hint].of(kept.text) == element) return hint;
  if (!kept.indexed) {
    kept.index.reserve(kept.spans.size());
    for (std::size_t j = 0; j < kept.spans.size(); ++j) kept.index.emplace(kept.spans[j].of(kept.text), j);
    kept.indexed = true;
  }
  const auto it = kept.index.find(element);
  return it == kept.index.end() ? kNotKept : it->second;
}

template <class Message, class Record>
std::optional<Msg> decode_list(KeptList<Record>& kept, std::vector<Record> Message::* list,
                               std::string_view piece, std::string_view account, JsonSpan body,
                               std::span<const Entry> elements, UtcClock now, std::size_t& reused) {
  const bool same_account = kept.account == account;
  std::vector<std::size_t> found(elements.size(), kNotKept);
  std::string rest(piece.substr(0, body.begin));
  rest.push_back('[');
  std::size_t unread = 0;
  std::size_t hint = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string_view text = elements[i].value.of(piece);
    const std::size_t j = same_account ? find_kept(kept, text, hint) : kNotKept;
    if (j != kNotKept) {
      found[i] = j;
      hint = j + 1;
      continue;
    }
    ++hint;  // most likely changed in place
    if (unread++ > 0) rest.push_back(',');
    rest.append(text);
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
  next.text.reserve(body.end - body.begin);
  next.spans.reserve(elements.size());
  next.records.reserve(elements.size());  // no reallocation: a repeat copies an earlier record in place
  std::vector<std::size_t> taken(kept.records.size(), kNotKept);  // where a kept record went
  std::size_t k = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string_view text = elements[i].value.of(piece);
    next.spans.push_back({next.text.size(), next.text.size() + text.size()});
    next.text.append(text);
    const std::size_t j = found[i];
    if (j == kNotKept) {
      next.records.push_back(std::move((decoded->*list)[k++]));
    } else if (taken[j] == kNotKept) {
      taken[j] = i;
      next.records.push_back(std::move(kept.records[j]));
    } else {
      next.records.push_back(next.records[taken[j]]);
    }
  }
  decoded->*list = next.records;
  kept = std::move(next);
  reused = elements.size() - unread;
  return message;
}

}  // namespace

std::optional<DxTradeMessage> PushedListCache::decode(std::string_view piece, UtcClock now) {
  if (piece.size() < min_piece_bytes_) return std::nullopt;
  auto outline = scan_json(piece, kMaxJsonDepth, 2);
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
  if (type_text == R"("ORDERS")")
    return decode_list(orders_, &Msg::Orders::orders, piece, account_text, entries[*body].value, elements,
                       now, last_reused_);
  if (type_text == R"("POSITIONS")")
    return decode_list(positions_, &Msg::Positions::positions, piece, account_text, entries[*body].value,
                       elements, now, last_reused_);
  return std::nullopt;
}

}  // namespace larkspan_core::dxtrade
