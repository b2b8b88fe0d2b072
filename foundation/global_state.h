// The global state record: the 280 bytes of state every program of the
// system shares (alarm state, hold counts, preview requests, log-in flags,
// the installation's identity and version), stored sealed as value "Binary1"
// of section "KOVRA" and guarded by "KOVRAGlobalMutex". The layout is a stored
// format read by every program: offsets never move. A plain value type.
#pragma once

#include "foundation/system_time_fields.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kov {

inline constexpr char kGlobalStateSection[] = "KOVRA";
inline constexpr char kGlobalStateValueName[] = "Binary1";
inline constexpr char kGlobalMutexName[] = "KOVRAGlobalMutex";
inline constexpr char kStateChangeEventName[] = "KOVRAStateChangeEvent";

inline constexpr int32_t kProgramVersionNumber = 64;
inline constexpr char kProgramVersionText[] = "2.64.0.0";

enum class AlarmState : int32_t {
    Off = 0,   // disarmed, a console is open
    Check = 1, // the detectors are tested before arming
    False = 2, // a detector failed its test, or the disk is full
    On = 3,    // armed
    Alarm = 4, // an alarm is running
    Idle = 5,  // disarmed, no console open
};

// The attention sound a detector asks for.
inline constexpr int32_t kSoundLeaveDelayStarted = 6;
inline constexpr int32_t kSoundEnterDelayStarted = 7;
inline constexpr int32_t kSoundNone = 8;

inline constexpr size_t kInstallationIdSize = 64;
inline constexpr size_t kVersionTextSize = 32;

// Integers are little-endian int32, as every program stores them.
struct GlobalState {
    int32_t FirstPictureLogged;
    int32_t NtGroupsMade;
    uint8_t reserved_8[4];
    int32_t UserLoginEnabled;
    int32_t ShowTip;
    int32_t TipIndex;
    int32_t WebPreviewRequested;
    int32_t DialUpUserCount;
    uint8_t reserved_32[36];
    SystemTimeFields CreationTime; // UTC
    uint8_t reserved_84[32];
    kov::AlarmState AlarmState;
    uint8_t reserved_120[4];
    int32_t ConsoleSessionId;
    uint8_t InstallationId[kInstallationIdSize];
    int32_t SoundRequest;
    int32_t SoundSeconds;
    int32_t AlarmBusyCount;
    int32_t CamerasActive;
    int32_t AdministratorLoggedIn;
    int32_t ConsolePreviewRequested;
    int32_t UseUtc;
    uint8_t reserved_220[8];
    int32_t VersionNumber;
    char VersionText[kVersionTextSize]; // zero-terminated
    int32_t DetectorsEnabled;
    int32_t UserLoggedIn;
    int32_t EngineRunning;
    uint8_t reserved_276[4];
};

inline constexpr size_t kGlobalStateSize = 280;

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(GlobalState) == kGlobalStateSize);
static_assert(std::has_unique_object_representations_v<GlobalState>, "no padding: every byte is part of the format");
static_assert(offsetof(GlobalState, FirstPictureLogged) == 0);
static_assert(offsetof(GlobalState, NtGroupsMade) == 4);
static_assert(offsetof(GlobalState, UserLoginEnabled) == 12);
static_assert(offsetof(GlobalState, ShowTip) == 16);
static_assert(offsetof(GlobalState, TipIndex) == 20);
static_assert(offsetof(GlobalState, WebPreviewRequested) == 24);
static_assert(offsetof(GlobalState, DialUpUserCount) == 28);
static_assert(offsetof(GlobalState, CreationTime) == 68);
static_assert(offsetof(GlobalState, AlarmState) == 116);
static_assert(offsetof(GlobalState, ConsoleSessionId) == 124);
static_assert(offsetof(GlobalState, InstallationId) == 128);
static_assert(offsetof(GlobalState, SoundRequest) == 192);
static_assert(offsetof(GlobalState, SoundSeconds) == 196);
static_assert(offsetof(GlobalState, AlarmBusyCount) == 200);
static_assert(offsetof(GlobalState, CamerasActive) == 204);
static_assert(offsetof(GlobalState, AdministratorLoggedIn) == 208);
static_assert(offsetof(GlobalState, ConsolePreviewRequested) == 212);
static_assert(offsetof(GlobalState, UseUtc) == 216);
static_assert(offsetof(GlobalState, VersionNumber) == 228);
static_assert(offsetof(GlobalState, VersionText) == 232);
static_assert(offsetof(GlobalState, DetectorsEnabled) == 264);
static_assert(offsetof(GlobalState, UserLoggedIn) == 268);
static_assert(offsetof(GlobalState, EngineRunning) == 272);

// The record a store starts with before it has read the stored one: idle,
// tips shown, detectors enabled, this program's version, created now (UTC),
// and a new installation identity from the operating system's random source.
GlobalState default_global_state();

// The record's bytes, as sealed and stored.
inline std::span<uint8_t, kGlobalStateSize> bytes_of(GlobalState& state)
{
    return std::span<uint8_t, kGlobalStateSize>(reinterpret_cast<uint8_t*>(&state), kGlobalStateSize);
}
inline std::span<const uint8_t, kGlobalStateSize> bytes_of(const GlobalState& state)
{
    return std::span<const uint8_t, kGlobalStateSize>(reinterpret_cast<const uint8_t*>(&state), kGlobalStateSize);
}

} // namespace kov
