// The values the link to the central server, the update server and the FTP
// test server take when nobody configured them. All are placeholders under
// ".example.invalid", which resolves nowhere: an installation talks to no
// server until its owner or a test names one.
#pragma once

#include <array>

namespace kov {

// The central server's four hosts, in the order the server list keeps them,
// and the page every request is posted to (the list stores host + "/" +
// page + ".asp").
inline constexpr std::array<const char*, 4> kDefaultCentralServerHosts {
    "central1.example.invalid",
    "central2.example.invalid",
    "central3.example.invalid",
    "central4.example.invalid",
};
inline constexpr char kCentralServerPageName[] = "kovraserver";

// The host of "Update.xml" and "DynamicIP.asp", and where the FTP connection
// test fetches its file; both may be set by a plain registry value (below).
inline constexpr char kDefaultUpdateServer[] = "update.example.invalid";
inline constexpr char kDefaultFtpTestServer[] = "ftptest.example.invalid";

// The referer every request to the servers carries.
inline constexpr char kServerReferer[] = "http://www.example.invalid/";

// The sender address of a new SMTP record.
inline constexpr char kDefaultSenderAddress[] = "alarm@example.invalid";

// Plain values ("host[:port]") that override the two hosts above, under the
// server list's and the FTP record's sections.
inline constexpr char kUpdateServerValueName[] = "UpdateServer";
inline constexpr char kFtpTestServerValueName[] = "TestServer";

} // namespace kov
