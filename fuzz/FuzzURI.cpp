// URL records, relative paths, URL encoding, header text and header parameters.
#include "FuzzText.h"
#include "http/KivHttpHeaders.h"
#include "http/KivIdn.h"
#include "http/KivURI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const String text = FuzzText(Data, Size);
  // first is read as the address and header text; second serves as label, relative path, parameter
  // name or value.
  const auto [first, second] = FuzzSplit(text);

  TURI uri(first);
  (void)uri.Host();
  (void)uri.Port();
  (void)uri.GetDocumentWithParams();
  (void)uri.GetURLBase();
  (void)uri.AddressProblem();
  String ascii;
  // The ASCII form of a host may grow, but never beyond eight units per input unit plus eight; a
  // longer result traps.
  if (HostToAscii(uri.Host(), ascii) && ascii.size() > uri.Host().size() * 8 + 8) __builtin_trap();
  (void)EncodePunycodeLabel(second, ascii);
  (void)StripCredentials(text);
  // EHTTPException is an accepted outcome here; any other exception escapes and stops the fuzzer.
  try {
    (void)uri.GetNewURL(true);
    (void)uri.GetNewURL(false);
  } catch (const EHTTPException&) {
  }
  try {
    String rebuilt = uri.ToString();
    // The text ToString writes must parse again without anything but EHTTPException.
    TURI again(rebuilt);
    (void)again.Host();
    (void)again.ToString();
  } catch (const EHTTPException&) {
  }
  TURI assigned;
  // SetURL on a default record is the second way to take an address; that record is the base for
  // resolving second.
  assigned.SetURL(first);
  try {
    (void)TURI::PathRelativeToAbs(second, assigned);
  } catch (const EHTTPException&) {
  }
  (void)EncodeURL(text, false);
  (void)EncodeURL(text, true);

  THttpHeaders headers;
  headers.SetText(text);
  const String out = headers.GetText();
  THttpHeaders copy;
  // The writer's output is fed back through SetText and written once more.
  copy.SetText(out);
  (void)copy.GetText();
  (void)headers.GetParam(u"Content-Type", u"charset");
  headers.SetParam(u"Content-Type", u"charset", second);
  (void)headers.GetText();

  THeaderParamPos pos = FindHeaderParam(first, second);
  // A found parameter needs Start no later than End and End within first; for a ten-unit first,
  // End may be at most 10.
  if (pos.Found && (pos.Start > pos.End || pos.End > first.size())) __builtin_trap();
  (void)GetHeaderParam(first, second);
  (void)ReplaceHeaderParam(first, second, u"x");
  (void)GetHeaderParam(text, u"charset");
  (void)ReplaceHeaderParam(text, u"charset", second);
  return 0;
}
