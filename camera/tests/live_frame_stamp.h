// A number and three colour patches drawn into the top band of a frame, so
// that whoever gets the frame back as a picture (a JPEG the web server made)
// can say which frame it is, that it is the right way up and that its
// colours are in order. Blocks of 16 x 16 pixels from the top left: 16 bits
// of the number (white 1, black 0, lowest bit first), then red, green, blue.
#pragma once

#include "platform/frame.h"

#include <cstdint>
#include <optional>

namespace kov::testing {

inline constexpr int kStampBlock = 16;
inline constexpr int kStampBits = 16;
inline constexpr int kStampWidth = (kStampBits + 3) * kStampBlock;

namespace stamp_detail {

// Blue, green, red of each patch after the bits.
inline constexpr uint8_t kPatches[3][3] = { { 0, 0, 255 }, { 0, 255, 0 }, { 255, 0, 0 } };

inline void fill_block(platform::Frame& frame, int block, const uint8_t bgr[3])
{
    for (int y = frame.height - kStampBlock; y < frame.height; ++y) {
        uint8_t* row = frame.row(y);
        for (int x = block * kStampBlock; x < (block + 1) * kStampBlock; ++x) {
            row[x * 3] = bgr[0];
            row[x * 3 + 1] = bgr[1];
            row[x * 3 + 2] = bgr[2];
        }
    }
}

// The mean of one channel over the middle of a block of the top band.
inline int block_mean(const platform::Frame& frame, int block, int channel)
{
    int sum = 0;
    int count = 0;
    for (int y = frame.height - kStampBlock + 4; y < frame.height - 4; ++y) {
        const uint8_t* row = frame.row(y);
        for (int x = block * kStampBlock + 4; x < (block + 1) * kStampBlock - 4; ++x) {
            sum += row[x * 3 + channel];
            ++count;
        }
    }
    return count ? sum / count : 0;
}

} // namespace stamp_detail

// Draws `number` (its lowest 16 bits) and the patches; frames narrower than
// the stamp or lower than a block are left alone.
inline void stamp_frame(platform::Frame& frame, uint32_t number)
{
    if (frame.width < kStampWidth || frame.height < kStampBlock)
        return;
    const uint8_t white[3] = { 255, 255, 255 };
    const uint8_t black[3] = { 0, 0, 0 };
    for (int bit = 0; bit < kStampBits; ++bit)
        stamp_detail::fill_block(frame, bit, (number >> bit) & 1 ? white : black);
    for (int patch = 0; patch < 3; ++patch)
        stamp_detail::fill_block(frame, kStampBits + patch, stamp_detail::kPatches[patch]);
}

// The number read back from the top band, when the band holds a stamp whose
// patches are red, green and blue in that order (within a JPEG's error).
inline std::optional<uint32_t> read_stamp(const platform::Frame& frame)
{
    if (frame.width < kStampWidth || frame.height < kStampBlock)
        return std::nullopt;
    for (int patch = 0; patch < 3; ++patch) {
        for (int channel = 0; channel < 3; ++channel) {
            int mean = stamp_detail::block_mean(frame, kStampBits + patch, channel);
            int want = stamp_detail::kPatches[patch][channel];
            if (mean < want - 48 || mean > want + 48)
                return std::nullopt;
        }
    }
    uint32_t number = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        int grey = (stamp_detail::block_mean(frame, bit, 0) + stamp_detail::block_mean(frame, bit, 1)
                       + stamp_detail::block_mean(frame, bit, 2))
            / 3;
        if (grey > 200)
            number |= 1u << bit;
        else if (grey > 55)
            return std::nullopt;
    }
    return number;
}

} // namespace kov::testing
