/*
 * Upper-cases ASCII text byte by byte, and sends text holding a byte of 0x80 or above through
 * ICU's UTF-16 strings instead.
 */
#include "commands/text_case.h"

#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace larkspan_gui {

std::string to_upper(std::string_view text) {
  // Plain ASCII, the usual symbol, needs no conversion.
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  std::string out;
  // The ICU call takes an int32_t length, so longer non-ASCII text comes back unchanged.
  if (text.size() > std::size_t(std::numeric_limits<int32_t>::max())) return std::string(text);  // beyond ICU
  // The root locale keeps "i" becoming "I" under Turkish settings too.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace larkspan_gui
