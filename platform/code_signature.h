// The check that a downloaded program or package comes from the publisher.
// A signed file ends with a trailer: the 64-byte Ed25519 signature of every
// byte before the trailer, the signature's length as a 32-bit little-endian
// number, and the 8 bytes "KOVRASIG". The publisher's public key (PEM) is the
// file the profile's `update_public_key` names, used only when it is a regular
// file owned by root and writable by nobody else. There is no built-in key:
// without one every check fails. An ELF program keeps working with its
// trailer after its last section, which the program loader ignores.
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <string>

namespace kov::platform {

inline constexpr char kSignatureMagic[] = "KOVRASIG"; // 8 bytes, no NUL in the file
inline constexpr size_t kSignatureMagicSize = 8;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kSignatureTrailerSize = kSignatureSize + 4 + kSignatureMagicSize;
// Larger files are refused before they are read.
inline constexpr size_t kLargestSignedFile = size_t(1) << 30;

class CodeSignature {
public:
    // Checks the file open on `fd` from its first byte, with positioned reads
    // (its offset stays), so that a caller can run the very file it checked.
    static Status Verify(int fd);
    // Opens `path` (no symbolic link followed) and checks it.
    static Status Verify(const std::string& path);
};

// The publisher's key file the profile names, when it may be trusted; a
// failure says why.
Result<std::string> trusted_update_key_file();

} // namespace kov::platform
