/*
 * Loads and saves one program entry under a mutex held for just that step. The entry's number
 * picks both the registry section and the mutex, so the two must change together, which SetNumber
 * does. Reading the whole list goes past this class and its mutexes.
 */
#include "outputs/programs/program_record.h"

#include <cstdio>
#include <cstring>

namespace kov {

namespace {

std::string program_mutex_name(int32_t number)
{
    char name[64];
    std::snprintf(name, sizeof name, kProgramMutexFormat, number);
    return name;
}

} // namespace

ProgramEntry default_program_entry()
{
    ProgramEntry entry;
    // Clears the reserved bytes and the text tails too, since the whole struct is stored as it
    // lies in memory.
    std::memset(&entry, 0, sizeof entry);
    entry.Enabled = 1;
    entry.State = int32_t(AlarmState::Alarm);
    return entry;
}

ProgramRecord::ProgramRecord()
    : ProgramRecord(default_program_entry())
{
}

ProgramRecord::ProgramRecord(const ProgramEntry& entry)
    : m_entry(entry)
    , m_mutex(open_record_mutex(m_store, program_mutex_name(entry.Number)))
{
}

void ProgramRecord::SetNumber(int32_t number)
{
    m_entry.Number = number;
    m_mutex.close();
    m_mutex = open_record_mutex(m_store, program_mutex_name(number));
}

void ProgramRecord::Load()
{
    // Kept aside because the read overwrites the entire entry, its number included.
    const int32_t number = m_entry.Number;
    RecordHold hold(m_mutex);
    m_store.ReadValue(numbered_section(kProgramList, number), kRecordValueName, record_bytes(m_entry), KeySetMode::Installation);
    // The record belongs to the number it was loaded for, whatever it holds.
    m_entry.Number = number;
}

void ProgramRecord::Save()
{
    RecordHold hold(m_mutex);
    m_store.WriteValue(numbered_section(kProgramList, m_entry.Number), kRecordValueName, record_bytes(m_entry), KeySetMode::Installation);
}

std::vector<ProgramEntry> read_program_list(SettingsStore& store)
{
    return read_numbered_records(store, kProgramList, default_program_entry());
}

} // namespace kov
