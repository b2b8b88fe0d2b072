// The programs dialog's model: the list of user programs as the dialog shows
// it, and the program settings of one of them. The list is written back
// whole, renumbered from 000, in one registry transaction (after a delete
// and when the dialog closes), so that a reader sees the old list or the
// new one, never a part.
#pragma once

#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "outputs/programs/program_record.h"
#include "platform/result.h"

#include <string>
#include <vector>

namespace kov {

// "Off", "Check", "False", "On", "Alarm", "Idle"; "" outside 0..5.
std::string program_state_name(int32_t state);

class ProgramListModel {
public:
    // Loads every record of the list, in list order.
    ProgramListModel();

    const std::vector<ProgramEntry>& rows() const { return m_rows; }

    // A new record with the defaults and the number of rows as its number.
    ProgramEntry new_entry() const;
    // Adds an accepted new record and saves it.
    void add(const ProgramEntry&);
    // Saves the record of a row the settings accepted.
    void update(size_t row, const ProgramEntry&);
    // A row's record as stored (the settings were cancelled).
    void reload(size_t row);
    void toggle_enabled(size_t row);
    // Removes the row, writes the list and loads it again.
    void remove(size_t row);
    // Writes the list renumbered from 000 (closing, with OK or Cancel).
    bool write();

private:
    void load();

    SettingsStore m_store;
    std::vector<ProgramEntry> m_rows;
};

// One program's settings as the settings dialog edits them.
class ProgramSettingsModel {
public:
    // A state outside 0..5 becomes Alarm.
    explicit ProgramSettingsModel(ProgramEntry);

    const ProgramEntry& entry() const { return m_entry; }
    std::string target() const { return text_field(m_entry.Target); }
    void set_target(const std::string& text) { set_text_field(m_entry.Target, text); }
    std::string options() const { return text_field(m_entry.Options); }
    void set_options(const std::string& text) { set_text_field(m_entry.Options, text); }
    bool enabled() const { return m_entry.Enabled != 0; }
    void set_enabled(bool value) { m_entry.Enabled = value ? 1 : 0; }
    AlarmState state() const { return AlarmState(m_entry.State); }
    void set_state(AlarmState state) { m_entry.State = int32_t(state); }

    enum class Acceptance { Accepted, Empty, Refused };
    // "&OK": an empty target ends as a cancel; another target must be a file
    // the engine may run as root (`why` says why not).
    Acceptance accept(std::string& why) const;

    // "&Test": starts the program at once; the error when it does not start.
    platform::Status test() const;

private:
    ProgramEntry m_entry;
};

// Where the program chooser starts.
inline constexpr char kProgramChooserFolder[] = "/usr/local/bin";
// What the dialogs say when a file may not become a program.
inline constexpr char kNotAProgramText[] =
    "This file cannot be a program of the alarm system: the system starts its programs as root, so a program must be a file that root owns and that neither its group nor others may change.";

} // namespace kov
