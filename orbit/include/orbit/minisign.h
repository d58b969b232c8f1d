// Minisign signature verification. Pure: no files, no global state.
//
// Thread-safety: may be called from any thread, concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "orbit/result.h"

namespace orbit {

// Verifies `data` against a minisign signature.
//
// `pubkey_base64` is the Base64 encoding of a whole minisign public-key file (its comment
// line and its key line); `signature_base64` is the Base64 encoding of a whole minisign
// signature file (comment, signature, trusted comment and global signature lines). Both the
// prehashed ("ED", BLAKE2b-512 of the data) and the legacy ("Ed", the data itself) signature
// algorithms are accepted; the global signature over the trusted comment is always checked.
//
// The data is read in place and never copied, so it may be large.
//
// Fails with a displayable text: the signature or the key is not valid Base64, the key
// identifiers differ ("The signature was created with a different key than the one
// provided"), a signature does not verify ("The signature verification failed"), the files
// are malformed ("Invalid encoding in minisign data") or name another algorithm
// ("Unexpected signature algorithm").
Result<void> verify_minisign(std::span<const uint8_t> data, std::string_view pubkey_base64,
                             std::string_view signature_base64);

}  // namespace orbit
