// The update server and the FTP test server this installation uses: the
// plain values "UpdateServer" of "COMM\\HTTP" and "TestServer" of "COMM\\FTP"
// ("host[:port]"), else the placeholders of uplink_config.h.
#pragma once


#include <string>

namespace kov {

std::string configured_update_server();
std::string configured_ftp_test_server();

} // namespace kov
