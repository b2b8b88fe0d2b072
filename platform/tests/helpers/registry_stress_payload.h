// The self-checking values that registry stress writers leave: who wrote one,
// at which step, which part of the step, filler of a length that varies with
// the step, and a checksum over all of it. A torn or mixed-up value fails
// decode().
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kov::testing::stress {

inline constexpr const char* kRootKey = "Software\\KOVRA\\Stress";
inline constexpr const char* kSharedValue = "Shared";   // written by every writer
inline constexpr const char* kCounterValue = "Counter"; // one increment per batch
inline constexpr const char* kStopValue = "Stop";       // readers end when it appears
inline constexpr char kBatchParts[] = { 'a', 'b', 'c' };

inline std::string writer_key(uint32_t writer) { return std::string(kRootKey) + "\\W" + std::to_string(writer); }
// Each step's batch of values goes under the writer's key, in one transaction.
inline std::string batch_key(uint32_t writer) { return writer_key(writer) + "\\Batch"; }

inline std::string single_name(uint32_t step)
{
    char name[16];
    std::snprintf(name, sizeof name, "s%05u", step);
    return name;
}

inline std::string batch_name(uint32_t step, char part)
{
    char name[16];
    std::snprintf(name, sizeof name, "t%05u%c", step, part);
    return name;
}

struct Payload {
    uint32_t writer;
    uint32_t step;
    char part;
};

namespace detail {
inline uint32_t checksum(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}
inline uint8_t filler(const Payload& p, size_t i) { return uint8_t(p.writer * 31 + p.step * 17 + i * 7 + uint8_t(p.part)); }
inline size_t filler_size(const Payload& p) { return (p.step * 37 + p.writer * 11 + uint8_t(p.part)) % 300; }
inline void put(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t get(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}
} // namespace detail

inline std::vector<uint8_t> encode(const Payload& p)
{
    std::vector<uint8_t> out { 'K', 'O', 'V', 'S' };
    detail::put(out, p.writer);
    detail::put(out, p.step);
    detail::put(out, uint8_t(p.part));
    size_t size = detail::filler_size(p);
    detail::put(out, uint32_t(size));
    for (size_t i = 0; i < size; ++i)
        out.push_back(detail::filler(p, i));
    detail::put(out, detail::checksum(out.data(), out.size()));
    return out;
}

inline std::optional<Payload> decode(std::span<const uint8_t> data)
{
    constexpr size_t kHeader = 20;
    if (data.size() < kHeader + 4 || std::memcmp(data.data(), "KOVS", 4) != 0)
        return std::nullopt;
    Payload p { detail::get(&data[4]), detail::get(&data[8]), char(detail::get(&data[12])) };
    size_t size = detail::get(&data[16]);
    if (size != detail::filler_size(p) || data.size() != kHeader + size + 4)
        return std::nullopt;
    for (size_t i = 0; i < size; ++i) {
        if (data[kHeader + i] != detail::filler(p, i))
            return std::nullopt;
    }
    if (detail::get(&data[kHeader + size]) != detail::checksum(data.data(), kHeader + size))
        return std::nullopt;
    return p;
}

} // namespace kov::testing::stress
