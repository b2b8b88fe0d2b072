/*
 * Decides whether a file carries a valid publisher signature in its trailer. Verification runs
 * from cheap checks to costly ones: file type and size, trailer format, public key, then the whole
 * content and the Ed25519 check. The key's path comes from the profile and is accepted only after
 * its owner and mode have been checked. Each refusal is logged and ends the check.
 */
#include "platform/code_signature.h"

#include "platform/profile.h"
#include "platform/unique_fd.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kov::platform {

namespace {

// Gives every refusal the same AccessDenied code, whatever the cause; only the message and the
// line on standard error tell them apart.
Status refused(const std::string& why)
{
    std::fprintf(stderr, "code signature: %s\n", why.c_str());
    return make_error(ErrorCode::AccessDenied, why);
}

// Loops because pread may return fewer bytes than asked or be interrupted. Reaching the end of the
// file before `length` bytes counts as failure.
bool read_at(int fd, void* buffer, size_t length, off_t offset)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t got = ::pread(fd, bytes, length, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
        offset += got;
    }
    return true;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

Result<std::unique_ptr<EVP_PKEY, KeyDeleter>> publisher_key()
{
    auto path = trusted_update_key_file();
    if (!path)
        return path.error();
    std::FILE* file = std::fopen(path->c_str(), "re");
    if (!file)
        return make_error(ErrorCode::NotFound, "the update key " + *path + " cannot be read");
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    // A PEM file that parses but holds another key type, such as RSA, is refused here too.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return make_error(ErrorCode::InvalidArgument, "the update key " + *path + " is no Ed25519 public key");
    return key;
}

} // namespace

Result<std::string> trusted_update_key_file()
{
    const std::string path = profile().update_public_key;
    if (path.empty())
        return make_error(ErrorCode::NotFound, "no update key is installed (update_public_key)");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return make_error(ErrorCode::NotFound, "the update key " + path + " cannot be opened");
    // Group write is allowed only for group 0: mode 0664 passes for root:root but not for a file
    // of another group. Write permission for others is always refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0))
        return make_error(ErrorCode::AccessDenied,
            "the update key " + path + " is ignored: it must be a file owned by root and writable by nobody else");
    return path;
}

Status CodeSignature::Verify(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refused("not a regular file");
    const size_t size = size_t(st.st_size);
    // Must come before the subtractions below, which would wrap around in size_t for a file
    // shorter than the trailer.
    if (size < kSignatureTrailerSize)
        return refused("the file carries no signature");
    if (size > kLargestSignedFile)
        return refused("the file is too large to be checked");
    // The trailer takes 64 + 4 + 8 = 76 bytes, so in a 1000-byte file it starts at offset 924 and
    // the signed content is the 924 bytes before it.
    uint8_t trailer[kSignatureTrailerSize];
    if (!read_at(fd, trailer, sizeof trailer, off_t(size - sizeof trailer)))
        return refused("the file cannot be read");
    // Builds the little-endian length from its highest byte down, whatever the host's byte order:
    // bytes 40 00 00 00 (hex) give 64, the one value accepted below.
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | trailer[kSignatureSize + size_t(i)];
    if (std::memcmp(trailer + kSignatureSize + 4, kSignatureMagic, kSignatureMagicSize) != 0 || length != kSignatureSize)
        return refused("the file carries no signature");

    auto key = publisher_key();
    if (!key)
        return refused(key.error().message);
    // The whole content is held in memory, because Ed25519 is verified in one call rather than in
    // pieces; kLargestSignedFile bounds the allocation. A file that is only a trailer has empty
    // content and skips the read.
    std::vector<uint8_t> content(size - sizeof trailer);
    if (!content.empty() && !read_at(fd, content.data(), content.size(), 0))
        return refused("the file cannot be read");
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL rejects a separate
    // digest for it.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1)
        return refused("the signature check cannot start");
    // Only 1 means a match: 0 is a wrong signature and negative values are errors, so comparing
    // with 1 refuses both.
    if (EVP_DigestVerify(context.get(), trailer, kSignatureSize, content.data(), content.size()) != 1)
        return refused("the signature does not match the file");
    return {};
}

Status CodeSignature::Verify(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return refused(path + " cannot be opened");
    return Verify(fd.get());
}

} // namespace kov::platform
