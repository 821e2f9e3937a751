// What one push channel keeps of the last ORDERS and of the last POSITIONS
// list it decoded, so that a whole list pushed again costs the reading of what
// changed in it: the envelope's account as written, and each element's exact
// text beside the record it read to. Nothing older than the last list of each
// type is kept. Owned by the one thread that reads the channel; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dxtrade/envelope.h"
#include "dxtrade/messages.h"
#include "json_scan.h"

namespace larkspan_core::dxtrade {

// Below this a piece is read as usual: finding its elements and comparing
// them costs about what they would save.
inline constexpr std::size_t kListCacheMinPieceBytes = 32 * 1024;

namespace list_cache_detail {

// The texts of the last list of one type.
struct KeptText {
  std::string account;  // "accountId" as written; empty when absent
  // The elements' texts. An element found again keeps its place and new ones
  // go at the end, so the text is written afresh only once what no element
  // uses outweighs what they use.
  std::string text;
  std::vector<JsonSpan> spans;  // each element's text in `text`
  // Element text to its first place; built when many elements are not where
  // the list's order puts them.
  std::unordered_map<std::string_view, std::size_t> index;
  bool indexed = false;
};

// The last list of one type: its texts and what each element read to.
template <class Record>
struct KeptList : KeptText {
  std::vector<Record> records;
};

}  // namespace list_cache_detail

class PushedListCache {
 public:
  explicit PushedListCache(std::size_t min_piece_bytes = kListCacheMinPieceBytes)
      : min_piece_bytes_(min_piece_bytes) {}

  // The message of one frame piece when it is an ORDERS or POSITIONS envelope
  // (an object) of at least min_piece_bytes whose every part reads: the
  // elements whose text and account the last list of its type had come from
  // it, the others are read now, the envelope itself as always. It is then the
  // message the envelope reader and its decoder give, and becomes the list
  // kept. Otherwise none, and nothing kept changes: the caller reads the piece
  // as usual, so a failure reads as it always does. Debug lines are the
  // caller's: with them on it must not be used (the raw-body line needs the
  // whole body).
  std::optional<DxTradeMessage> decode(std::string_view piece, UtcClock now);

  // What is kept, for tests of the bound: elements, and the bytes of their
  // text (at most twice the last lists' own).
  std::size_t kept_elements() const { return orders_.spans.size() + positions_.spans.size(); }
  std::size_t kept_text_bytes() const { return orders_.text.size() + positions_.text.size(); }
  // Elements the last decode that gave a message took from the kept list.
  std::size_t last_reused() const { return last_reused_; }

 private:
  std::size_t min_piece_bytes_;
  std::size_t last_reused_ = 0;
  list_cache_detail::KeptList<Order> orders_;
  list_cache_detail::KeptList<Position> positions_;
};

}  // namespace larkspan_core::dxtrade
