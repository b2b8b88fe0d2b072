/*
 * Keeps one port's loop settings as a single fixed-layout record that is loaded and saved whole as
 * raw bytes. Getters and setters touch only the copy in memory, so a change lasts only once Save
 * runs. Loop numbers are range-checked here, so callers may pass any int.
 */
#include "loops/loop_settings.h"

#include <cstring>

namespace kov {

namespace {

bool valid_loop(int loop)
{
    return loop >= 0 && loop < kLoopsPerPort;
}

// Static because block() hands out a reference that must outlive the call.
const LoopBlock& unknown_loop()
{
    static const LoopBlock block = [] {
        LoopBlock disabled = default_loop_record().Loops[0];
        set_text_field(disabled.Name, "");
        return disabled;
    }();
    return block;
}

} // namespace

LoopRecord default_loop_record()
{
    LoopRecord record;
    // Fields not set below stay 0, so every default loop starts disabled.
    std::memset(&record, 0, sizeof record);
    record.PortNumber = 1;
    for (int i = 0; i < kLoopsPerPort; ++i) {
        LoopBlock& loop = record.Loops[i];
        set_text_field(loop.Name, "Loop " + std::to_string(i + 1));
        loop.LeaveSeconds = 30;
        loop.LeaveSound = 1;
        loop.EnterSeconds = 30;
        loop.EnterSound = 1;
        loop.NormallyClosed = 1;
    }
    return record;
}

LoopSettings::LoopSettings()
    : m_record(default_loop_record())
{
    Load();
}

void LoopSettings::Load()
{
    // Loading can overwrite the whole record, its port number included.
    const int32_t number = m_record.PortNumber;
    load_numbered_entry(m_store, kSerialLoopList, number, { { kRecordValueName, record_bytes(m_record) } });
    // The record belongs to the port it was loaded for, whatever it holds.
    m_record.PortNumber = number;
}

void LoopSettings::Save()
{
    m_record.reserved_4 = 0;
    save_numbered_entry(m_store, kSerialLoopList, m_record.PortNumber, { { kRecordValueName, record_bytes(m_record) } });
}

std::string LoopSettings::GetName(int loop) const
{
    return text_field(block(loop).Name);
}

void LoopSettings::SetName(int loop, std::string_view name)
{
    if (valid_loop(loop))
        set_text_field(m_record.Loops[loop].Name, name);
}

bool LoopSettings::AnyEnabled() const
{
    for (const auto& loop : m_record.Loops) {
        if (loop.Enabled)
            return true;
    }
    return false;
}

const LoopBlock& LoopSettings::block(int loop) const
{
    return valid_loop(loop) ? m_record.Loops[loop] : unknown_loop();
}

// The member pointer lets the integer setters share one range check; loop 4 or -1 changes nothing.
void LoopSettings::write(int loop, int32_t LoopBlock::*field, int32_t value)
{
    if (valid_loop(loop))
        m_record.Loops[loop].*field = value;
}

} // namespace kov
