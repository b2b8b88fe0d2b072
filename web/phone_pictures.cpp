/*
 * Shrinks a camera frame to the size of the phone picture asked for and encodes it in memory as
 * GIF or WBMP. The GIF's palette is built from the shrunken frame, so scaling has to come first. A
 * stored JPEG is decoded to a frame, takes the same path and is published beside its source. That
 * file then acts as a cache: later conversions return its path without decoding again.
 */
#include "web/phone_pictures.h"

#include "foundation/unique_file.h"
#include "platform/gif_codec.h"
#include "platform/jpeg_codec.h"
#include "platform/shared_file.h"
#include "platform/wbmp_codec.h"
#include "web/frame_scaler.h"
#include "web/octree_quantizer.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace kov::web {

using platform::ErrorCode;
using platform::make_error;

std::string_view phone_picture_extension(PhonePicture kind)
{
    return kind == PhonePicture::Gif ? ".gif" : ".wbmp";
}

platform::Result<std::vector<uint8_t>> make_phone_gif(platform::FrameView frame)
{
    platform::Frame scaled = scale_frame(frame, kLiveGifWidth, kLiveGifHeight);
    if (scaled.pixels.empty())
        return make_error(ErrorCode::InvalidArgument, "the frame does not hold the pixels of its size");

    OctreeQuantizer quantizer(kGifPaletteColours, kGifColourBits);
    quantizer.process_frame(scaled);
    std::array<uint8_t, kGifPaletteColours * kPaletteEntryBytes> table {};
    quantizer.SetColourTable(table);
    // A plain picture may yield fewer leaves than the table holds. Cutting the palette to those in
    // use, say 40, keeps the zeroed rest of the table from offering extra black entries.
    size_t used = std::min<size_t>(quantizer.leaf_count(), kGifPaletteColours);
    std::vector<platform::PaletteColour> palette(used);
    for (size_t i = 0; i < used; ++i) {
        const uint8_t* entry = table.data() + i * kPaletteEntryBytes;
        // The table holds the three colour bytes in the reverse order of the palette entry, so the
        // first and third change places.
        palette[i] = { entry[2], entry[1], entry[0] };
    }
    return platform::encode_gif(platform::diffuse_to_palette(scaled, palette), palette);
}

platform::Result<std::vector<uint8_t>> make_phone_wbmp(platform::FrameView frame)
{
    platform::Frame scaled = scale_frame(frame, kLiveWbmpWidth, kLiveWbmpHeight);
    if (scaled.pixels.empty())
        return make_error(ErrorCode::InvalidArgument, "the frame does not hold the pixels of its size");
    return platform::encode_wbmp(scaled);
}

platform::Result<std::vector<uint8_t>> make_phone_picture(platform::FrameView frame, PhonePicture kind)
{
    return kind == PhonePicture::Gif ? make_phone_gif(frame) : make_phone_wbmp(frame);
}

platform::Result<std::string> convert_stored_picture(std::string_view jpeg_path, PhonePicture kind)
{
    constexpr std::string_view kJpegExtension = ".jpg";
    std::string path(jpeg_path);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() <= kJpegExtension.size() || !path.ends_with(kJpegExtension))
        return make_error(ErrorCode::InvalidArgument, "not the absolute path of a \".jpg\" picture: " + path);
    std::string folder = path.substr(0, slash);
    // For "/p/00000012.jpg" the slash is at 2 and the length 15, so 15 - 2 - 1 - 4 = 8 characters
    // remain: "00000012", which becomes "00000012.gif".
    std::string name = path.substr(slash + 1, path.size() - slash - 1 - kJpegExtension.size()) + std::string(phone_picture_extension(kind));
    std::string target = folder + "/" + name;

    // lstat does not follow links, so even a dangling link under the target name counts as
    // existing.
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0)
        return target;

    auto file = KOV_TRY(platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting));
    uint64_t size = KOV_TRY(file.size());
    // Checked before read_all, so an oversized file is refused without being loaded into memory.
    if (size > kMaxStoredPictureBytes)
        return make_error(ErrorCode::InvalidArgument, path + " is larger than any stored picture");
    std::string bytes = KOV_TRY(file.read_all());
    auto picture = KOV_TRY(platform::decode_jpeg(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    std::vector<uint8_t> made = KOV_TRY(make_phone_picture(picture.frame, kind));

    // The source offers the one target name: a file of that name that
    // appeared meanwhile stays, and is what the caller serves.
    auto published = publish_unique_file(folder, made, [&] { return name; }, 1);
    if (!published && published.error().code == ErrorCode::AlreadyExists)
        return target;
    return published;
}

} // namespace kov::web
