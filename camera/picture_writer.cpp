/*
 * Writes a picture's bytes as a new file under exactly the name asked for, through one shared
 * writer.
 */
#include "camera/picture_writer.h"

#include "foundation/unique_file.h"

namespace kov {

namespace {

class FilePictureWriter final : public PictureWriter {
public:
    platform::Result<std::string> write_new(std::string_view folder, std::string_view name,
        std::span<const uint8_t> bytes) override
    {
        const std::string wanted(name);
        // One attempt is enough, as the callback would give the same name again.
        return publish_unique_file(folder, bytes, [&] { return wanted; }, 1, FolderSync::Batched);
    }
};

} // namespace

PictureWriter& file_picture_writer()
{
    static FilePictureWriter writer;
    return writer;
}

} // namespace kov
