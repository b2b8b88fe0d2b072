// Class identifiers of the system's modules, in the registry's text form. The
// installation's program folder is found through the modules registered
// under these identifiers, tried in the order of kBinFolderClassIds.
#pragma once

#include <array>
#include <string_view>

namespace kov {

inline constexpr std::string_view kSoundClassId = "{769CAD4E-F934-4C83-AE29-F415D0C9E6DC}";
inline constexpr std::string_view kFtpClassId = "{BB93F0B6-2F55-45BF-8DF8-660B5BCCDC59}";
inline constexpr std::string_view kConnectClassId = "{BCDFFF49-66BA-4E28-B11B-6ACCCDFD1B52}";
inline constexpr std::string_view kLoopClassId = "{2B9321D7-50E8-4768-AA0E-30CF472B9554}";
inline constexpr std::string_view kUserClassId = "{41F30691-CEAA-4880-9E86-1228676805CE}";
inline constexpr std::string_view kSmsClassId = "{7DC557B4-4568-45E5-8B1D-B69C87571068}";
inline constexpr std::string_view kEmailClassId = "{62B3FAE9-5898-4C51-9774-36FA5EF0AF74}";

// The modules whose registered file tells where the program folder is.
inline constexpr std::array<std::string_view, 7> kBinFolderClassIds {
    kSoundClassId, kFtpClassId, kConnectClassId, kLoopClassId, kUserClassId, kSmsClassId, kEmailClassId,
};

} // namespace kov
