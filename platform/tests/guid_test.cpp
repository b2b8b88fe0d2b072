// Identifiers read from and written as their registry text.
#include "platform/guid.h"

#include <gtest/gtest.h>

namespace kov::platform {
namespace {

// Parses identifiers, checks their fields and formats them back, then feeds the parser malformed
// text, which must give an empty result and not a partly filled identifier.
TEST(Guid, TextRoundTripsInUpperCaseWithBraces)
{
    constexpr Guid camera = guid("{28e6e447-16da-4537-8aad-fe7ce90c289c}");
    EXPECT_EQ(camera.data1, 0x28E6E447u);
    EXPECT_EQ(camera.data2, 0x16DA);
    EXPECT_EQ(camera.data3, 0x4537);
    // The last two text groups fill data4 in written order: 8A is byte 0 and the closing 9C byte
    // 7.
    EXPECT_EQ(camera.data4[0], 0x8A);
    EXPECT_EQ(camera.data4[7], 0x9C);
    EXPECT_EQ(format_guid(camera), "{28E6E447-16DA-4537-8AAD-FE7CE90C289C}");
    EXPECT_EQ(parse_guid(format_guid(camera)), camera);
    EXPECT_EQ(parse_guid("28E6E447-16DA-4537-8AAD-FE7CE90C289C"), camera) << "braces may be left out";
}

TEST(Guid, MalformedTextIsRefused)
{
    // Covers a lone brace at either end, a digit too few or too many, a wrong separator, a non-hex
    // digit and a missing dash with the length kept.
    const char* bad[] = {
        "",
        "{28E6E447-16DA-4537-8AAD-FE7CE90C289C",
        "28E6E447-16DA-4537-8AAD-FE7CE90C289C}",
        "{28E6E447-16DA-4537-8AAD-FE7CE90C289}",
        "{28E6E447-16DA-4537-8AAD-FE7CE90C289CC}",
        "{28E6E447+16DA-4537-8AAD-FE7CE90C289C}",
        "{28E6E44G-16DA-4537-8AAD-FE7CE90C289C}",
        "{28E6E447-16DA-4537-8AADFE7CE90C289C0}",
        "(28E6E447-16DA-4537-8AAD-FE7CE90C289C)",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parse_guid(text).has_value()) << text;
}

} // namespace
} // namespace kov::platform
