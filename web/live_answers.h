// The answers of the live names: "live.jpg", "live.gif" and "live.wbmp" (the
// camera's newest picture in that form), "video.cgi" (the multipart stream
// of JPEG pictures, a new picture per part) and the ".gif" and ".wbmp" copies
// of stored pictures, made beside the JPEG on demand. A live answer that has
// to wait for the camera's next frame is parked; the loop serves every other
// connection meanwhile.
#pragma once

namespace kov::web {

class DynamicNames;
class HttpServiceModule;

// Sets the actions of those names in the table.
void set_live_actions(DynamicNames& names, HttpServiceModule& module);

// The stream's wire format, kept byte for byte: browsers and the watching
// installation rely on it.
inline constexpr char kStreamHead[] = "HTTP/1.1 200 OK\r\nConnection: Close\r\n"
                                      "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n\r\n";
inline constexpr char kStreamPartHead[] = "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr char kStreamPartSeparator[] = "\r\n\r\n";

} // namespace kov::web
