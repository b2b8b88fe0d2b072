/*
 * Makes Ed25519 key pairs as PEM files and signs files with them through OpenSSL.
 * make_signing_key() returns the two paths, and sign_file() reads the private key back from its
 * path, so the two share nothing but files on disk. Signing reads the whole target into memory,
 * then appends the signature, its length and a marker: 64 + 4 + 8 = 76 bytes.
 */
#include "tests/support/code_signing.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace kov::testing {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

} // namespace

SigningKey make_signing_key(const std::string& folder, const std::string& name)
{
    SigningKey paths { folder + "/" + name + ".pem", folder + "/" + name + ".pub.pem" };
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
        // This marks the test as failed without ending it, so the caller still gets the paths,
        // though no files stand behind them.
        ADD_FAILURE() << "no Ed25519 key could be made";
        return paths;
    }
    Key key(made);
    std::FILE* private_file = std::fopen(paths.private_key.c_str(), "we");
    std::FILE* public_file = std::fopen(paths.public_key.c_str(), "we");
    // The null cipher and passphrase leave the private key unencrypted, so sign_file() can load it
    // without a prompt.
    const bool written = private_file && public_file
        && PEM_write_PrivateKey(private_file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
        && PEM_write_PUBKEY(public_file, key.get()) == 1;
    if (private_file)
        std::fclose(private_file);
    if (public_file)
        std::fclose(public_file);
    ::chmod(paths.public_key.c_str(), 0644);
    if (!written)
        ADD_FAILURE() << "the key pair could not be written to " << folder;
    return paths;
}

bool sign_file(const std::string& file, const std::string& private_key)
{
    std::FILE* key_file = std::fopen(private_key.c_str(), "re");
    if (!key_file)
        return false;
    Key key(PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr));
    std::fclose(key_file);
    std::ifstream in(file, std::ios::binary);
    // The content is read before the trailer is appended, so the signature never covers itself.
    // Signing a file twice makes the second signature cover the first trailer too.
    std::vector<unsigned char> content((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t length = sizeof signature;
    // Ed25519 does its own hashing, hence the null digest, and signs the whole content in one
    // call.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature, &length, content.data(), content.size()) != 1 || length != 64)
        return false;
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(signature), 64);
    const unsigned char size_bytes[4] = { 64, 0, 0, 0 };
    out.write(reinterpret_cast<const char*>(size_bytes), 4);
    out.write("KOVRASIG", 8);
    return bool(out);
}

} // namespace kov::testing
