// Punycode (the samples of RFC 3492, section 7.1) and host names for the wire.
#include <gtest/gtest.h>

#include "http/KivIdn.h"
#include "support/KivStr.h"

namespace {

// Builds a UTF-16 String from code points. Those below 0x10000 become one unit; the rest become a
// surrogate pair made from the offset above 0x10000, with its upper ten bits added to 0xD800 and
// its lower ten to 0xDC00. For 0x1F600 the offset is 0xF600, which gives 0xD83D and then 0xDE00.
String FromCodePoints(std::initializer_list<char32_t> ACodePoints) {
  String s;
  for (char32_t c : ACodePoints) {
    if (c < 0x10000) {
      s.push_back(char16_t(c));
    } else {
      s.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      s.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return s;
}

// Each sample label must encode and equal its expected text exactly, and the case name goes into
// every failure message.
TEST(Punycode, SamplesOfTheRfc) {
  struct Case {
    const char* Name;
    String Label;
    const char16_t* Encoded;
  };
  const Case cases[] = {
      {"A Arabic", FromCodePoints({0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645,
                                   0x0648, 0x0634, 0x0639, 0x0631, 0x0628, 0x064A, 0x061F}),
       u"egbpdaj6bu4bxfgehfvwxn"},
      {"B Chinese (simplified)",
       FromCodePoints({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}),
       u"ihqwcrb4cv8a8dqg056pqjye"},
      {"C Chinese (traditional)",
       FromCodePoints({0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587}),
       u"ihqwctvzc91f659drss3x8bo0yb"},
      {"D Czech", FromCodePoints({0x50, 0x72, 0x6F, 0x10D, 0x70, 0x72, 0x6F, 0x73, 0x74, 0x11B, 0x6E,
                                  0x65, 0x6D, 0x6C, 0x75, 0x76, 0xED, 0x10D, 0x65, 0x73, 0x6B, 0x79}),
       u"Proprostnemluvesky-uyb24dma41a"},
      {"E Hebrew", FromCodePoints({0x05DC, 0x05DE, 0x05D4, 0x05D4, 0x05DD, 0x05E4, 0x05E9, 0x05D5, 0x05D8, 0x05DC, 0x05D0,
                                   0x05DE, 0x05D3, 0x05D1, 0x05E8, 0x05D9, 0x05DD, 0x05E2, 0x05D1, 0x05E8, 0x05D9, 0x05EA}),
       u"4dbcagdahymbxekheh6e0a7fei0b"},
      {"L 3<nen>B<gumi><kinpachi><sensei>",
       FromCodePoints({0x33, 0x5E74, 0x42, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}), u"3B-ww4c5e180e575a65lsy2b"},
      {"O <hitotsu><yane><no><shita>2",
       FromCodePoints({0x3072, 0x3068, 0x3064, 0x5C4B, 0x6839, 0x306E, 0x4E0B, 0x32}), u"2-u9tlzr9756bt3uc0v"},
      {"P Maji<de>Koi<suru>5<byou><mae>",
       FromCodePoints({0x4D, 0x61, 0x6A, 0x69, 0x3067, 0x4B, 0x6F, 0x69, 0x3059, 0x308B, 0x35, 0x79D2, 0x524D}),
       u"MajiKoi5-783gue6qz075azm5e"},
      {"Q <pafii>de<runba>",
       FromCodePoints({0x30D1, 0x30D5, 0x30A3, 0x30FC, 0x64, 0x65, 0x30EB, 0x30F3, 0x30D0}), u"de-jg4avhby1noc0d"},
      {"R <sono><supiido><de>", FromCodePoints({0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}),
       u"d9juau41awczczp"},
      {"S -> $1.00 <-", u"-> $1.00 <-", u"-> $1.00 <--"},
      // Beyond the basic plane, as a surrogate pair.
      {"emoji", FromCodePoints({0x1F600, 0x78}), u"x-iv3s"},
  };
  for (const Case& c : cases) {
    String out;
    // ASSERT stops the whole test at the first refused label, so later samples go unchecked until
    // that one encodes.
    ASSERT_TRUE(EncodePunycodeLabel(c.Label, out)) << c.Name;
    EXPECT_EQ(out, c.Encoded) << c.Name;
  }
  // Refused inputs: a high surrogate followed by an ordinary letter instead of a low surrogate, a
  // low surrogate standing alone, and a label of 200 ideographs.
  String out;
  EXPECT_FALSE(EncodePunycodeLabel(String(1, char16_t(0xD800)) + u"a", out));
  EXPECT_FALSE(EncodePunycodeLabel(String(1, char16_t(0xDC00)), out));
  EXPECT_FALSE(EncodePunycodeLabel(String(200, u'书'), out));
}

// N distinct ideographs: 27 make a label of 63 characters with 'xn--', 28 one of 66.
String LongLabel(int N) {
  // Starts at 0x4E00 and steps by 37, so N=3 gives 0x4E00, 0x4E25 and 0x4E4A. For N=28 the last
  // one is 0x4E00 + 999 = 0x51E7, still a single UTF-16 unit.
  String s;
  for (int i = 0; i < N; ++i) s.push_back(char16_t(0x4E00 + i * 37));
  return s;
}

// Non-ASCII labels become 'xn--' plus Punycode. Full-width letters and full-width or ideographic
// dots map to ASCII, and ASCII labels beside them are lowercased. A trailing dot stays, and an
// empty label (a double or leading dot) is refused. An all-ASCII host comes back unchanged, case
// included, and the empty host is accepted as empty.
TEST(HostToAscii, IdnHostsInPunycodeTheRestAsWritten) {
  struct Case {
    String Host;
    const char16_t* Ascii;  // null: refused
  };
  const Case cases[] = {
      {u"书源.com", u"xn--1jqz79e.com"},
      {u"www.书源.中国", u"www.xn--1jqz79e.xn--fiqs8s"},
      {u"ＷＷＷ．书源。ｃｏｍ", u"www.xn--1jqz79e.com"},
      {u"Bücher.Example", u"xn--bcher-kva.example"},
      {u"书源.com.", u"xn--1jqz79e.com."},
      // ASCII hosts, IPv6 literals included, are left to the transport.
      {u"Example.COM", u"Example.COM"},
      {u"::1", u"::1"},
      {u"", u""},
      {u"书源..com", nullptr},
      {u".书源", nullptr},
      {u"书源。。com", nullptr},
      {LongLabel(27) + u".com", u"xn--4gq6c1e7f9goiqjqkolwmrnyoqpwq2r8svt0u5vexjyoz0z40ap0ar1at2a.com"},
      {LongLabel(28) + u".com", nullptr},
  };
  for (const Case& c : cases) {
    String out;
    const bool ok = HostToAscii(c.Host, out);
    EXPECT_EQ(ok, c.Ascii != nullptr) << ToUtf8(c.Host);
    // Output is compared only when the host was both accepted and expected to be. A wrong
    // acceptance has already failed above and must not pass a null pointer to EXPECT_EQ.
    if (ok && c.Ascii) {
      EXPECT_EQ(out, c.Ascii) << ToUtf8(c.Host);
    }
  }
}

}  // namespace
