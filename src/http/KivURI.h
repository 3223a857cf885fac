// URL record and the URL percent-encoding of the HTTP client.
#pragma once

#include <cstdint>

#include "http/KivHttpException.h"
#include "support/KivTypes.h"

// A URL split into its parts on first use. Copying copies all text.
class TURI {
 public:
  TURI() = default;
  // Rebuilt (normalised) by ToString.
  explicit TURI(String AURIStr) : FChangeURL(true), FUrl(std::move(AURIStr)) {}

  // The request's way of assigning: ToString then gives the text unchanged.
  void SetURL(String AURIStr) {
    FUrl = std::move(AURIStr);
    FPort = 0;
    FChangeURL = false;
  }

  // Lazy: the first read parses the text.
  const String& Host() const { return Parsed().FHost; }
  uint16_t Port() const { return Parsed().FPort; }
  const String& Path() const { return Parsed().FPath; }
  const String& Scheme() const { return Parsed().FScheme; }
  const String& UserName() const { return Parsed().FUserName; }
  const String& Password() const { return Parsed().FPassword; }
  const String& Document() const { return Parsed().FDocument; }
  const String& Params() const { return Parsed().FParams; }
  const String& Bookmark() const { return Parsed().FBookmark; }
  bool IsParsed() const { return FPort != 0; }
  // Why no request can go to this address (an http(s) port that is no number
  // from 1 to 65535, no host, a host with characters no host has); empty when
  // one can. Port() then still reads the scheme's default.
  String AddressProblem() const;
  bool ChangeURL() const { return FChangeURL; }
  const String& Text() const { return FUrl; }

  // The object path of the request line.
  String GetDocumentWithParams() const;
  // Raises EHTTPException "Host field is empty." without a host.
  String GetNewURL(bool haveAuthInfo) const;
  String ToString();
  String GetURLBase() const;

  static String PathRelativeToAbs(StringView RelPath, const TURI& Base);

 private:
  const TURI& Parsed() const {
    if (FPort == 0) ParseURI();
    return *this;
  }
  void ParseURI() const;
  String HostForURL() const;

  bool FChangeURL = false;
  mutable uint16_t FPort = 0;
  mutable bool FBadPort = false;
  String FUrl;
  mutable String FHost;
  mutable String FDocument;
  mutable String FParams;
  mutable String FBookmark;
  mutable String FPath;
  mutable String FScheme;
  mutable String FUserName;
  mutable String FPassword;
};

// Percent-encoding of a whole URL; delimiters (#%&/:=?) stay as they are.
// The authority of a 'scheme://' address stays as written (the client sends
// its host in punycode, an IPv6 literal with its brackets). A blank is '%20'
// before the query; in the query it is '+' when SpaceAsPlus.
String EncodeURL(StringView Text, bool SpaceAsPlus);
// The address without the user name and password of its authority, for
// logs, messages and records: 'https://u:pw@h/x' gives 'https://h/x'. Text
// that is no 'scheme://' address comes back unchanged.
String StripCredentials(StringView AURL);
// True when the table copies the code unchanged, false when it is escaped.
bool URLEncodeKeeps(unsigned Code);

