// The records that send an alarm's report to the test peers: the FTP
// homepage on an `FtpPeer` and mail through the owner's server on an
// `SmtpPeer`. Whoever includes this links kovuplink_core.
#pragma once

#include "foundation/ftp_settings.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/smtp_peer.h"
#include "uplink/smtp_settings.h"

#include <string>

namespace kov::testing {

// The homepage "127.0.0.1/www" on the peer, passive and binary, the alarm
// site in the folder `site`.
inline void homepage_on(const FtpPeer& peer, const std::string& site, bool alarm_pages)
{
    FtpSettings ftp;
    ftp.SetServerAddress("127.0.0.1/www");
    ftp.SetPort(peer.port());
    ftp.SetUserName("user");
    ftp.SetPassword(kFtpPeerPassword);
    ftp.SetPassive(true);
    ftp.SetBinary(true);
    ftp.SetEnabled(true);
    ftp.SetAlarmPageEnabled(alarm_pages);
    ftp.SetHistoryPageEnabled(alarm_pages);
    ftp.SetDirectoryName(0, site);
    ftp.Save();
}

// Mail through the owner's server on the peer, without log-in or dialling.
inline void mail_through(const SmtpPeer& peer)
{
    SmtpSettings smtp;
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(peer.port());
    smtp.SetSenderName("Alarm");
    smtp.SetSenderAddress("alarm@kovra.test");
    smtp.SetAuthMethod(int32_t(SmtpAuthMethod::None));
    smtp.SetAutoConnect(false);
    smtp.SetMailViaServer(false);
    smtp.Save();
}

} // namespace kov::testing
