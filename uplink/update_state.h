// The update check: the update description "Update.xml" is fetched from the
// update server and, when it names another version text than this
// installation's, the updater and the installer package it describes are
// downloaded into root/"Update" and checked against the publisher's signature.
// Only once both arrived whole and passed does the global state take the new
// version number and text.
//
// What may be trusted and what may not: the description comes from the
// network, so its file names are reduced to their last component (an empty
// name, ".", "..", a control character or two equal names fail the check
// before anything is written) and its sizes bound the downloads. The folder is
// owned by the checking process's user (root) and writable by nobody else;
// each download is written 0600, and only after its signature passed does the
// updater become 0755 and the installer package 0644. A file that fails its
// signature is deleted; a download that fails stays where it is, unreadable
// to others.
#pragma once

#include "foundation/history_logger.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "uplink/update_records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

class ServerSession;

// How long the check's own dial may take.
inline constexpr platform::Millis kUpdateDialTimeout { 60000 };

// The description's tags.
inline constexpr char kTagVersion[] = "Program_Version";
inline constexpr char kTagVersionText[] = "Program_Version_String";
inline constexpr char kTagUpdaterSize[] = "FileSize";
inline constexpr char kTagUpdaterUrl[] = "FileURL";
inline constexpr char kTagUpdaterName[] = "FileName";
inline constexpr char kTagPackageSize[] = "MsiFileSize";
inline constexpr char kTagPackageUrl[] = "MsiFileURL";
inline constexpr char kTagPackageName[] = "MsiFileName";

// A file name from the description reduced to its last path component ("/"
// or "\\"); an empty result, ".", ".." or a control character fail.
platform::Result<std::string> downloaded_file_name(std::string_view name);

// root/"Update", made when missing: a real folder (no link) of this process's
// user, mode 0755.
platform::Result<std::string> prepare_update_folder(const std::string& root);

class UpdateState {
public:
    // Loads the "UpDate" record, which the check itself does not use.
    UpdateState();

    // The check: 1 on success (also when there is nothing new), 0 on any
    // failure. With `dial` the line is dialled first (60 s at most) and hung
    // up at the end, also after a dial that failed.
    int Run(bool show_messages, bool dial);

    const UpdateRecord& record() const { return m_record; }

private:
    struct Download;
    int check(ServerSession&, const std::string& folder, bool show_messages);
    bool fetch(ServerSession&, const Download&, bool show_messages);
    void log(const std::string& text, bool error = false);

    SettingsStore m_store;
    UpdateRecord m_record;
    HistoryLogger m_logger;
};

} // namespace kov
