// The publisher's side of update signatures, for tests: an Ed25519 key pair
// made with OpenSSL and the trailer appended to a file (the signature of every
// byte before it, its length as 32-bit little-endian, "KOVRASIG").
#pragma once

#include <string>

namespace kov::testing {

struct SigningKey {
    std::string private_key; // PEM file
    std::string public_key;  // PEM file, mode 0644
};

// A new key pair in `folder` under `name`.pem and `name`.pub.pem; a failure
// fails the test.
SigningKey make_signing_key(const std::string& folder, const std::string& name = "publisher");

// Appends the signature trailer to `file`; false on failure.
bool sign_file(const std::string& file, const std::string& private_key);

} // namespace kov::testing
