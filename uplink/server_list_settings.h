// The central server's four addresses ("host/page", no scheme; only the first
// is used) and the owner's choice not to upload pictures to it: a record of
// 1040 bytes, value "Binary1" of section "COMM\\HTTP". It has no mutex.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kov {

inline constexpr char kServerListSection[] = "COMM\\HTTP";
inline constexpr int kServerAddressCount = 4;

struct ServerListRecord {
    char Address0[260];
    char Address1[260];
    char Address2[260];
    char Address3[256];
    int32_t NoPictureUpload;
};
static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(ServerListRecord) == 1040);
static_assert(offsetof(ServerListRecord, Address1) == 260);
static_assert(offsetof(ServerListRecord, Address2) == 520);
static_assert(offsetof(ServerListRecord, Address3) == 780);
static_assert(offsetof(ServerListRecord, NoPictureUpload) == 1036);

// The four configured hosts, each with the page, pictures uploaded.
ServerListRecord default_server_list_record();

class ServerListSettings {
public:
    // Starts from the defaults and loads the stored record; when there is
    // none, stores the defaults unless another process stored a record in
    // the meantime.
    ServerListSettings();

    void Load();
    void Save();

    // Address n (0..3); the first one for any other n.
    std::string GetAddress(int n) const;
    void SetAddress(int n, std::string_view text);
    bool GetNoPictureUpload() const { return m_record.NoPictureUpload != 0; }
    // Saved at once.
    void SetNoPictureUpload(bool on);

    const ServerListRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    ServerListRecord m_record;
};

} // namespace kov
