/*
 * Turns host names into their ASCII wire form. Full-width characters and ideographic dots are
 * first mapped to ASCII, and ASCII letters are lower-cased. Each dot-separated label holding a
 * non-ASCII character is then encoded as punycode with an "xn--" prefix. EncodePunycodeLabel is
 * the RFC 3492 encoder, with Adapt recomputing the bias after each encoded code point.
 */
#include "http/KivIdn.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/KivStr.h"

namespace {

// These are the punycode parameters fixed by RFC 3492.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;
// A DNS label holds 63 octets; the encoder's passes are quadratic, so longer input is refused early.
constexpr size_t kMaxLabel = 63;

uint32_t Adapt(uint32_t ADelta, uint32_t ANumPoints, bool AFirstTime) {
  // The first adaptation damps by kDamp and later ones by 2, then the delta is scaled up by the
  // number of points handled.
  ADelta = AFirstTime ? ADelta / kDamp : ADelta / 2;
  ADelta += ADelta / ANumPoints;
  uint32_t k = 0;
  while (ADelta > ((kBase - kTMin) * kTMax) / 2) {
    ADelta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * ADelta / (ADelta + kSkew);
}

// Maps 0..25 to 'a'..'z' and 26..35 to '0'..'9'.
char16_t Digit(uint32_t D) { return D < 26 ? char16_t(u'a' + D) : char16_t(u'0' + (D - 26)); }

bool CodePoints(StringView AText, std::u32string& AOut) {
  for (size_t i = 0; i < AText.size(); ++i) {
    const char16_t c = AText[i];
    if (IsHighSurrogate(c) && i + 1 < AText.size() && IsLowSurrogate(AText[i + 1])) {
      // Combines a surrogate pair into one code point above 0xFFFF.
      AOut.push_back(char32_t(0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(AText[i + 1]) - 0xDC00)));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      return false;
    } else {
      AOut.push_back(c);
    }
  }
  return true;
}

// Full-width ASCII and the ideographic dots as browsers map them in host names.
char16_t HostChar(char16_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) c = char16_t(c - 0xFEE0);
  if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = u'.';
  return LowerAscii(c);
}

}  // namespace

bool EncodePunycodeLabel(StringView ALabel, String& AOut) {
  AOut.clear();
  std::u32string input;
  // 126 UTF-16 units is the cap, twice kMaxLabel, which allows for surrogate pairs.
  if (ALabel.size() > kMaxLabel * 2 || !CodePoints(ALabel, input)) return false;
  for (char32_t c : input)
    if (c < 0x80) AOut.push_back(char16_t(c));
  const uint32_t basic = uint32_t(AOut.size());
  uint32_t handled = basic;
  // The '-' separates basic characters from the encoded deltas and is left out when there are
  // none; for example, "bücher" gives "bcher-kva".
  if (basic > 0) AOut.push_back(u'-');
  uint32_t n = kInitialN, bias = kInitialBias;
  uint64_t delta = 0;
  while (handled < input.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Skips the delta forward to the smallest unhandled code point; it is 64-bit so the product
    // cannot wrap.
    delta += uint64_t(m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        AOut.push_back(Digit(uint32_t(t + (q - t) % (kBase - t))));
        q = (q - t) / (kBase - t);
      }
      AOut.push_back(Digit(uint32_t(q)));
      // Adaptation runs in first-time mode only for the first non-basic code point.
      bias = Adapt(uint32_t(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

bool HostToAscii(StringView AHost, String& AOut) {
  AOut.clear();
  const bool ascii = std::all_of(AHost.begin(), AHost.end(), [](char16_t c) { return c < 0x80; });
  if (ascii) {
    AOut = String(AHost);
    return true;
  }
  String mapped;
  mapped.reserve(AHost.size());
  for (char16_t c : AHost) mapped.push_back(HostChar(c));
  size_t start = 0;
  // The condition uses <= so that the empty label after a final dot is still visited.
  while (start <= mapped.size()) {
    size_t dot = mapped.find(u'.', start);
    if (dot == String::npos) dot = mapped.size();
    const StringView label = StringView(mapped).substr(start, dot - start);
    const bool last = dot == mapped.size();
    // Only the name's end may be empty (a final dot).
    if (label.empty() && !(last && start > 0)) return false;
    if (std::any_of(label.begin(), label.end(), [](char16_t c) { return c >= 0x80; })) {
      String encoded;
      // The encoded label plus its four-character "xn--" prefix must fit in 63 characters.
      if (!EncodePunycodeLabel(label, encoded) || encoded.size() + 4 > kMaxLabel) return false;
      AOut += u"xn--" + encoded;
    } else {
      AOut.append(label);
    }
    if (last) break;
    AOut.push_back(u'.');
    start = dot + 1;
  }
  return true;
}
