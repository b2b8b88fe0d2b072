// Seals what goes to the central server and opens what comes back, with the
// installation's key sets: a request body is the header sealed with the
// built-in key set followed by the payload sealed with the server key set; a
// reply must carry the request's id, and its status block or file transfer
// must open with good checksums before anything of it is used or stored.
// Every body and every reply costs one key-set load and save per key set.
#pragma once

#include "foundation/settings_store.h"
#include "platform/result.h"
#include "uplink/server_messages.h"
#include "uplink/server_reply_layout.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kov {

struct ReceivedFile {
    std::string name; // as the descriptor gave it (checked for the index files only)
    std::vector<uint8_t> bytes;
};

// The name a transfer for `code` must carry ("PicDB.idm", "DBHistory.log"),
// or empty for a picture, whose name is not used.
std::string_view transfer_name_for(ServerCode);

class ServerCodec {
public:
    explicit ServerCodec(SettingsStore&, FillerSource = process_filler());

    // The header's facts from one read of the global state, this computer's
    // name and the Windows version the programs see.
    InstallationFacts installation_facts();

    // The sealed body of a request: a fresh header for `code`, then the
    // plain payload (a multiple of 8 long, its last 4 bytes for the checksum)
    // sealed, when there is one.
    platform::Result<std::vector<uint8_t>> build_body(ServerCode, std::span<const uint8_t> plain_payload = {});

    // The reply to a hello, a text message or a picture mail: its id only.
    platform::Status check_plain_reply(const RequestId&, std::span<const uint8_t> reply);
    // The reply to a status request: its block opened with the built-in key
    // set; its first 208 bytes become the server key set's new mask.
    // Nothing is stored unless the id and the block are good.
    platform::Status apply_status_reply(const RequestId&, std::span<const uint8_t> reply);
    // The reply to an index or picture request: the file it carries, when the
    // id, the descriptor, the layout, the name and every block are good;
    // else a failure and no bytes.
    platform::Result<ReceivedFile> open_transfer_reply(ServerCode, const RequestId&, std::span<const uint8_t> reply);

private:
    SettingsStore& m_store;
    FillerSource m_filler;
};

} // namespace kov
