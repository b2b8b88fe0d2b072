// One user program: a target file, its command-line options, whether it is
// enabled and the alarm state whose entry starts it. Stored sealed in
// "PROG\\NNN" "Binary1" (NNN the record number), guarded by
// "KOVRAProg<n>Mutex" during one load or save.
#pragma once

#include "foundation/global_state.h"
#include "foundation/record_support.h"
#include "foundation/settings_store.h"
#include "platform/named_mutex.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kProgramList[] = "PROG";
inline constexpr char kProgramMutexFormat[] = "KOVRAProg%dMutex";

struct ProgramEntry {
    char Target[260];
    char Options[260];
    int32_t Enabled;
    int32_t Number;
    int32_t State; // an AlarmState 0..5
    uint8_t reserved[252];
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(ProgramEntry) == 784);
static_assert(offsetof(ProgramEntry, Options) == 260);
static_assert(offsetof(ProgramEntry, Enabled) == 520);
static_assert(offsetof(ProgramEntry, State) == 528);

// Enabled, for state Alarm, no target.
ProgramEntry default_program_entry();

class ProgramRecord {
public:
    // The defaults as record 0.
    ProgramRecord();
    explicit ProgramRecord(const ProgramEntry&);

    // Moves to record `number` (and its mutex); the next Load or Save uses it.
    void SetNumber(int32_t number);
    int32_t GetNumber() const { return m_entry.Number; }

    // A record that cannot be read keeps what is in memory.
    void Load();
    void Save();

    std::string GetTarget() const { return text_field(m_entry.Target); }
    void SetTarget(std::string_view text) { set_text_field(m_entry.Target, text); }
    std::string GetOptions() const { return text_field(m_entry.Options); }
    void SetOptions(std::string_view text) { set_text_field(m_entry.Options, text); }
    int32_t GetEnabled() const { return m_entry.Enabled; }
    void SetEnabled(int32_t value) { m_entry.Enabled = value; }
    int32_t GetState() const { return m_entry.State; }
    void SetState(int32_t value) { m_entry.State = value; }

    const ProgramEntry& entry() const { return m_entry; }

private:
    SettingsStore m_store;
    ProgramEntry m_entry;
    platform::NamedMutex m_mutex;
};

// Every record of the list, read as one committed state of the registry
// (a list the programs dialog replaces meanwhile is seen old or new, never
// mixed); takes no record mutex.
std::vector<ProgramEntry> read_program_list(SettingsStore&);

} // namespace kov
