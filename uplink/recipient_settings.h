// The alarm's recipients: one e-mail address per "EMAIL\\%3.3d" entry (80
// bytes) and one phone number per "SMS\\%3.3d" entry (76 bytes), value
// "Binary1" of each. No mutex: the editors are the only writers, and readers
// load an entry when they use it. An entry still stored under its plain number
// ("EMAIL\\3") moves to its three-digit name the first time it is loaded.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kEmailList[] = "EMAIL";
inline constexpr char kSmsList[] = "SMS";

struct EmailRecord {
    char Name[32];
    int32_t Enabled;
    char Address[40];
    int32_t AttachPictures;
};
static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(EmailRecord) == 80);
static_assert(offsetof(EmailRecord, Enabled) == 32);
static_assert(offsetof(EmailRecord, Address) == 36);
static_assert(offsetof(EmailRecord, AttachPictures) == 76);

struct SmsRecord {
    char Name[32];
    int32_t Enabled;
    char PhoneNumber[40];
};
static_assert(sizeof(SmsRecord) == 76);
static_assert(offsetof(SmsRecord, Enabled) == 32);
static_assert(offsetof(SmsRecord, PhoneNumber) == 36);

class EmailSettings {
public:
    // The defaults (enabled, no pictures); reads nothing.
    EmailSettings();

    // Entry `number` of the list; a missing entry keeps what the object held.
    NumberedLoad Load(int number);
    void Save(int number);

    std::string GetName() const { return text_field(m_record.Name); }
    void SetName(std::string_view text) { set_text_field(m_record.Name, text); }
    bool IsEnabled() const { return m_record.Enabled != 0; }
    void SetEnabled(bool on) { m_record.Enabled = on ? 1 : 0; }
    std::string GetAddress() const { return text_field(m_record.Address); }
    void SetAddress(std::string_view text) { set_text_field(m_record.Address, text); }
    bool GetAttachPictures() const { return m_record.AttachPictures != 0; }
    void SetAttachPictures(bool on) { m_record.AttachPictures = on ? 1 : 0; }

    const EmailRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    EmailRecord m_record;
};

class SmsSettings {
public:
    // The defaults (enabled); reads nothing.
    SmsSettings();

    NumberedLoad Load(int number);
    void Save(int number);

    std::string GetName() const { return text_field(m_record.Name); }
    void SetName(std::string_view text) { set_text_field(m_record.Name, text); }
    bool IsEnabled() const { return m_record.Enabled != 0; }
    void SetEnabled(bool on) { m_record.Enabled = on ? 1 : 0; }
    std::string GetPhoneNumber() const { return text_field(m_record.PhoneNumber); }
    void SetPhoneNumber(std::string_view text) { set_text_field(m_record.PhoneNumber, text); }

    const SmsRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    SmsRecord m_record;
};

} // namespace kov
