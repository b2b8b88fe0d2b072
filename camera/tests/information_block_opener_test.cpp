// The camera side of the information block: what a peer installation sealed
// with the cookie this camera sent opens to its text, and nothing else does.
#include "camera/information_block_opener.h"
#include "foundation/info_block_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov {
namespace {

std::vector<uint8_t> sealed_with(const std::string& text, const std::string& cookie)
{
    std::vector<uint8_t> plain(text.begin(), text.end());
    plain.push_back(0);
    std::vector<uint8_t> sealed(4096);
    size_t needed = 0;
    InfoBlockCipher cipher;
    sealed.resize(cipher.Seal(plain, cookie, sealed, needed));
    return sealed;
}

TEST(InformationBlockOpener, OpensWhatThePeerSealedWithTheSameCookie)
{
    const std::string cookie = "KOVRASessionID=20531";
    struct Case {
        const char* name;
        std::string text;
        std::string open_cookie;
        std::optional<std::string> expected;
    } cases[] = {
        { "the peer's text", "Alarm tel. : 112\n\rKOVRA Alarm state : Guarding\n\r", cookie,
            "Alarm tel. : 112\n\rKOVRA Alarm state : Guarding\n\r" },
        { "the empty text", "", cookie, "" },
        { "the longest text the comment buffer holds", std::string(2047, 'z'), cookie, std::string(2047, 'z') },
        { "another session's cookie", "secret", "KOVRASessionID=20532", std::nullopt },
        { "no cookie", "secret", "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_information_block(sealed_with(c.text, cookie), c.open_cookie), c.expected);
    }
    // A text longer than the comment buffer is refused whole.
    EXPECT_EQ(open_information_block(sealed_with(std::string(2048, 'z'), cookie), cookie), std::nullopt);
    // Garbage is no block.
    EXPECT_EQ(open_information_block(std::vector<uint8_t>(144, 0x5a), cookie), std::nullopt);
}

} // namespace
} // namespace kov
