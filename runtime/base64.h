// Standard base64 (RFC 4648 alphabet) for the line protocol's payload fields.
#pragma once

#include <string>

namespace tovak {

// Padded with "=" to a multiple of four characters.
std::string base64_encode(const std::string& bytes);

// Never fails: decoding stops silently at the first byte outside the alphabet
// ("=", CR, space, URL-safe "-" and "_" included); leftover bits are dropped.
std::string base64_decode(const std::string& text);

}  // namespace tovak
