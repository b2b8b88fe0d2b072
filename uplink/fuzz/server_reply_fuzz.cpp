// Fuzz target of the reply layout check: the first 272 bytes stand for an
// opened transfer descriptor, the rest for the reply around it; the first
// byte picks whether a name is required. Whatever the input, the check must
// either refuse or hand back blocks that lie inside the reply and carry
// exactly the file's bytes, and a name no longer than its field (a picture's
// transfer may fill the field: its name is not used).
#include "uplink/server_reply_layout.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kov;
    if (size < kTransferDescriptorSize)
        return 0;
    std::span<const uint8_t> input(data, size);
    const auto descriptor = input.first<kTransferDescriptorSize>();
    const size_t reply_size = kRequestIdSize + size;
    TransferNameRule rule;
    if (data[0] & 1)
        rule.required = "PicDB.idm";
    auto layout = check_transfer_layout(descriptor, reply_size, rule);
    if (layout) {
        size_t total = 0;
        for (const auto& block : layout->blocks) {
            if (block.offset + block.length > reply_size || block.data_length + 4 > block.length
                || block.length % 8 != 0)
                std::abort();
            total += block.data_length;
        }
        if (total != layout->file_size || layout->name.size() > kTransferNameSize)
            std::abort();
    }
    (void)reply_id_matches(request_id_of(input.subspan(0, size / 2)), input.subspan(size / 2));
    return 0;
}
