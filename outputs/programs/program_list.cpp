/*
 * Keeps the dialog's rows in memory and decides when they reach the store. Adding or updating a
 * row saves that one record, under a number equal to the row's index; removing a row rewrites the
 * whole list and reads it back. Toggling changes memory alone, until a later update or write
 * stores it. The settings model works on its own copy of an entry, which the caller hands back
 * through add or update.
 */
#include "outputs/programs/program_list.h"

#include "outputs/programs/run_program.h"

namespace kov {

std::string program_state_name(int32_t state)
{
    static const char* const names[] = { "Off", "Check", "False", "On", "Alarm", "Idle" };
    return state >= 0 && state < 6 ? names[state] : "";
}

ProgramListModel::ProgramListModel()
{
    load();
}

void ProgramListModel::load()
{
    m_rows = read_program_list(m_store);
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i].Number = int32_t(i);
}

ProgramEntry ProgramListModel::new_entry() const
{
    ProgramEntry entry = default_program_entry();
    entry.Number = int32_t(m_rows.size());
    return entry;
}

void ProgramListModel::add(const ProgramEntry& entry)
{
    m_rows.push_back(entry);
    // The entry's own number is ignored: added to two rows, it becomes record 2.
    m_rows.back().Number = int32_t(m_rows.size() - 1);
    ProgramRecord record(m_rows.back());
    record.Save();
}

void ProgramListModel::update(size_t row, const ProgramEntry& entry)
{
    if (row >= m_rows.size())
        return;
    m_rows[row] = entry;
    m_rows[row].Number = int32_t(row);
    ProgramRecord record(m_rows[row]);
    record.Save();
}

void ProgramListModel::reload(size_t row)
{
    if (row >= m_rows.size())
        return;
    // Starts from the row in memory, so a record that cannot be read leaves the row as it was.
    ProgramRecord record(m_rows[row]);
    record.Load();
    m_rows[row] = record.entry();
}

void ProgramListModel::toggle_enabled(size_t row)
{
    if (row < m_rows.size())
        m_rows[row].Enabled = m_rows[row].Enabled ? 0 : 1;
}

void ProgramListModel::remove(size_t row)
{
    if (row >= m_rows.size())
        return;
    m_rows.erase(m_rows.begin() + std::ptrdiff_t(row));
    // Must come before load, or the erased row would be read back. Removing row 1 of three moves
    // row 2 to number 1.
    write();
    load();
}

bool ProgramListModel::write()
{
    std::vector<SettingsStore::ListEntry> entries;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        m_rows[i].Number = int32_t(i);
        const auto bytes = record_bytes(m_rows[i]);
        entries.push_back({ { "", kRecordValueName, std::vector<uint8_t>(bytes.begin(), bytes.end()) } });
    }
    return m_store.replace_numbered_list(kProgramList, entries);
}

ProgramSettingsModel::ProgramSettingsModel(ProgramEntry entry)
    : m_entry(entry)
{
    // A stored 6 or -1 would name no state, so state() could not return a valid one.
    if (m_entry.State < 0 || m_entry.State > 5)
        m_entry.State = int32_t(AlarmState::Alarm);
}

ProgramSettingsModel::Acceptance ProgramSettingsModel::accept(std::string& why) const
{
    const std::string path = target();
    if (path.empty())
        return Acceptance::Empty;
    auto checked = check_program_file(path);
    if (!checked.ok()) {
        why = checked.error().message;
        return Acceptance::Refused;
    }
    return Acceptance::Accepted;
}

platform::Status ProgramSettingsModel::test() const
{
    // Runs the texts as edited, saved or not, whatever Enabled and State say.
    auto started = RunProgram(target(), options());
    if (!started.ok())
        return started.error();
    return {};
}

} // namespace kov
