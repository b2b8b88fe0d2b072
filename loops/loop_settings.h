// The settings of the four alarm loops of one serial port: the port's number
// (its place in the serial port list, COM1 = 1) and the name the system lists
// for it, and per loop (0 DSR, 1 carrier detect, 2 CTS, 3 ring) its name,
// kind, whether it is enabled, its normal state and its leave and enter delays
// with their attention sounds. Stored sealed in "SERIALLOOP\\NNN" "Binary1"
// (NNN the port number); an entry older programs kept under "SERIALLOOP\\N"
// moves to its three-digit name on the first load. No mutex: the loops setup
// dialog is the only writer.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kSerialLoopList[] = "SERIALLOOP";
inline constexpr int kLoopsPerPort = 4;

struct LoopBlock {
    int32_t OnOffSwitch;
    char Name[124];
    int32_t Emergency;
    int32_t Enabled;
    int32_t LeaveSeconds;
    int32_t NoLeaveTime;
    int32_t LeaveSound;
    int32_t EnterSeconds;
    int32_t NoEnterTime;
    int32_t EnterSound;
    int32_t NormallyClosed;
};

struct LoopRecord {
    int32_t PortNumber;
    int32_t reserved_4;
    char PortName[32];
    LoopBlock Loops[kLoopsPerPort];
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(LoopBlock) == 164);
static_assert(offsetof(LoopBlock, Name) == 4);
static_assert(offsetof(LoopBlock, Emergency) == 128);
static_assert(offsetof(LoopBlock, NormallyClosed) == 160);
static_assert(sizeof(LoopRecord) == 696);
static_assert(offsetof(LoopRecord, PortName) == 8);
static_assert(offsetof(LoopRecord, Loops) == 40);

LoopRecord default_loop_record();

class LoopSettings {
public:
    // The defaults, then the record of port 1.
    LoopSettings();

    // Reads the record of the current port number (moving an old entry);
    // a record that is not there keeps the values in memory.
    void Load();
    void Save();

    // Changes the port whose record the next Load and Save use.
    void SetPortNumber(int32_t number) { m_record.PortNumber = number; }
    int32_t GetPortNumber() const { return m_record.PortNumber; }
    std::string GetPortName() const { return text_field(m_record.PortName); }
    void SetPortName(std::string_view name) { set_text_field(m_record.PortName, name); }

    // Loop fields by loop number 0..3; another number reads as a disabled
    // default loop and writes nothing.
    std::string GetName(int loop) const;
    void SetName(int loop, std::string_view name);
    int32_t GetOnOffSwitch(int loop) const { return block(loop).OnOffSwitch; }
    void SetOnOffSwitch(int loop, int32_t value) { write(loop, &LoopBlock::OnOffSwitch, value); }
    int32_t GetEmergency(int loop) const { return block(loop).Emergency; }
    void SetEmergency(int loop, int32_t value) { write(loop, &LoopBlock::Emergency, value); }
    int32_t GetEnabled(int loop) const { return block(loop).Enabled; }
    void SetEnabled(int loop, int32_t value) { write(loop, &LoopBlock::Enabled, value); }
    int32_t GetLeaveTime(int loop) const { return block(loop).LeaveSeconds; }
    void SetLeaveTime(int loop, int32_t value) { write(loop, &LoopBlock::LeaveSeconds, value); }
    int32_t GetNoLeaveTime(int loop) const { return block(loop).NoLeaveTime; }
    void SetNoLeaveTime(int loop, int32_t value) { write(loop, &LoopBlock::NoLeaveTime, value); }
    int32_t GetLeaveSound(int loop) const { return block(loop).LeaveSound; }
    void SetLeaveSound(int loop, int32_t value) { write(loop, &LoopBlock::LeaveSound, value); }
    int32_t GetEnterTime(int loop) const { return block(loop).EnterSeconds; }
    void SetEnterTime(int loop, int32_t value) { write(loop, &LoopBlock::EnterSeconds, value); }
    int32_t GetNoEnterTime(int loop) const { return block(loop).NoEnterTime; }
    void SetNoEnterTime(int loop, int32_t value) { write(loop, &LoopBlock::NoEnterTime, value); }
    int32_t GetEnterSound(int loop) const { return block(loop).EnterSound; }
    void SetEnterSound(int loop, int32_t value) { write(loop, &LoopBlock::EnterSound, value); }
    int32_t GetNormallyClosed(int loop) const { return block(loop).NormallyClosed; }
    void SetNormallyClosed(int loop, int32_t value) { write(loop, &LoopBlock::NormallyClosed, value); }

    // Whether any of the four loops is enabled.
    bool AnyEnabled() const;

    // The store the record lives in; also serves the global state.
    SettingsStore& store() { return m_store; }

private:
    const LoopBlock& block(int loop) const;
    void write(int loop, int32_t LoopBlock::*field, int32_t value);

    SettingsStore m_store;
    LoopRecord m_record;
};

} // namespace kov
