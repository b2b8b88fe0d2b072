// The update files' signature check: a file signed with the publisher's key
// passes, from a path and from an open descriptor whose offset stays; any
// change of the file, its trailer or the key fails, and so does a key file
// that others could have replaced.
#include "platform/code_signature.h"
#include "tests/support/code_signing.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace kov::platform;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh key pair in a folder below the machine's root and a profile that names
// the public half.
class CodeSignatureTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        folder = machine().root() + "/keys";
        fs::create_directories(folder);
        key = kov::testing::make_signing_key(folder);
        use_key(key.public_key);
    }
    void use_key(const std::string& path)
    {
        // An empty path passes an empty profile text, so the setting is absent rather than present
        // without a value.
        machine().write_profile(path.empty() ? "" : "update_public_key = " + path + "\n");
    }
    std::string signed_file(const std::string& name, const std::string& content)
    {
        const std::string path = folder + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which writes the content
        // out before sign_file opens the path.
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_TRUE(kov::testing::sign_file(path, key.private_key));
        return path;
    }

    std::string folder;
    kov::testing::SigningKey key;
};

// Inverts the lowest bit of one byte, which changes the byte whatever it held: 'p' (0x70) becomes
// 'q' (0x71). Reading moves the file position on by one, so it is set back before the write, which
// a switch from reading to writing needs anyway.
void flip_bit(const std::string& path, uintmax_t offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(offset));
    char byte = 0;
    file.get(byte);
    file.seekp(std::streamoff(offset));
    file.put(char(byte ^ 1));
}

} // namespace

TEST_F(CodeSignatureTest, OnlyAnUnchangedFileSignedWithTheTrustedKeyPasses)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> change;
        bool passes;
    };
    // The content is 5003 bytes long, so offset 3 lies inside it. The trailer starts at the file
    // size minus kSignatureTrailerSize, and adding 5 hits its sixth byte. For "another key" the
    // file keeps its signature from the first key while the profile names the second.
    const Case cases[] = {
        { "good", [](const std::string&) {}, true },
        { "one flipped bit in the content", [](const std::string& file) { flip_bit(file, 3); }, false },
        { "one flipped bit in the signature",
            [](const std::string& file) { flip_bit(file, fs::file_size(file) - kSignatureTrailerSize + 5); }, false },
        { "the trailer cut", [](const std::string& file) { fs::resize_file(file, fs::file_size(file) - 8); }, false },
        { "no trailer at all",
            [](const std::string& file) { fs::resize_file(file, fs::file_size(file) - kSignatureTrailerSize); }, false },
        { "another key",
            [this](const std::string&) { use_key(kov::testing::make_signing_key(folder, "other").public_key); },
            false },
        { "a key file others may write",
            [this](const std::string&) { ::chmod(key.public_key.c_str(), 0666); }, false },
        { "a key file not owned by root",
            [this](const std::string&) { ASSERT_EQ(::chown(key.public_key.c_str(), 65534, 65534), 0); }, false },
        { "no update_public_key", [this](const std::string&) { use_key(""); }, false },
    };
    // Mode, owner and profile are put back and the file is written and signed anew on each pass,
    // so that a case fails through its own change and not through one left by the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(key.public_key.c_str(), 0644);
        // Changing the owner needs root rights, so the test has to run as root.
        ASSERT_EQ(::chown(key.public_key.c_str(), 0, 0), 0);
        use_key(key.public_key);
        const std::string file = signed_file("program", std::string(5000, 'p') + "end");
        c.change(file);
        EXPECT_EQ(CodeSignature::Verify(file).ok(), c.passes);
    }
}

TEST_F(CodeSignatureTest, AnOpenDescriptorIsCheckedWithoutMovingItsOffset)
{
    const std::string file = signed_file("package", "the installer package");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Offset 4 is neither the start nor the end, so a check that rewinds the descriptor or leaves
    // it at the end of the file would be noticed. Passing from here also shows that the signature
    // is checked over the whole file, not from the current offset.
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    EXPECT_TRUE(CodeSignature::Verify(fd).ok());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4);
    ::close(fd);
    // A descriptor that is not open must give an error result.
    EXPECT_FALSE(CodeSignature::Verify(-1).ok());
}
