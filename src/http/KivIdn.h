// Host names for the wire: IDN labels in punycode (RFC 3492), as browsers send them.
#pragma once

#include "support/KivTypes.h"

// One label's code points as punycode, without the 'xn--' prefix. False when
// the text holds a lone surrogate or the label is too long to be a DNS label.
bool EncodePunycodeLabel(StringView ALabel, String& AOut);

// The host as it goes on the wire: full-width forms and the ideographic dots
// read as ASCII, ASCII letters lower-cased, each label with a character
// beyond ASCII as 'xn--' + punycode (no further Unicode mapping: Chinese
// names have no case). An ASCII host comes back unchanged. False when a label cannot be encoded (empty inside
// the name, over 63 characters once encoded, a lone surrogate).
bool HostToAscii(StringView AHost, String& AOut);
