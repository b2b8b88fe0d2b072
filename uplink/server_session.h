// One client of the central server and of the update server: the request
// half of a session. Every request is one HTTP exchange on the session's
// kept connection: a POST of a sealed body to the first server-list address,
// whose reply must carry the request's id and is then handled by its code
// (a new key mask, an index file, a picture), or a GET of a file on the update
// server. Every operation returns 1 on success and 0 on failure and takes a
// show-messages flag: errors always go to the communication log and, when
// asked, to a message box.
//
// A worker session (index 0..4) keeps its connection while requests succeed
// and drops it after any failure; the module-wide session (index 5) drops it
// after every request. No request waits longer than its bounds: 10 s to
// connect and 10 s without a byte moving, both on the clock seam, and a
// cleared run flag ends a request, and Hello's waits, at once.
#pragma once

#include "foundation/connection_settings.h"
#include "foundation/history_logger.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/http_connection.h"
#include "uplink/server_codec.h"
#include "uplink/server_list_settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kov {

// The messages of the request engine.
inline constexpr int kMsgNoInternetSession = 32789;
inline constexpr int kMsgInvalidUrl = 32790;
inline constexpr int kMsgConnectionException = 32791;
inline constexpr int kMsgNotAccepted = 32792;
inline constexpr int kMsgFileNotRead = 32793;

// The text of one of the messages above ("" for any other id).
std::string_view server_message_text(int id);

// The module-wide session's index; worker sessions are 0..4.
inline constexpr int kModuleSessionIndex = 5;

// The request headers every request carries.
inline constexpr const char* kServerRequestHeaders[] = {
    "Accept: text/*",
    "Accept-Language: en-us",
    "Content-Type: application/x-www-form-urlencoded",
    "Cache-Control: no-cache",
    "Pragma: no-cache",
};

// The bounds of one request: to connect, and without a byte moving.
inline constexpr platform::Millis kServerConnectBound { 10000 };
inline constexpr platform::Millis kServerInactivityBound { 10000 };
// Hello's silent retries: one a second for a minute.
inline constexpr platform::Millis kHelloRetryPeriod { 60000 };
inline constexpr platform::Millis kHelloRetryPause { 1000 };

// What the address of a request is made of, or the message that refuses it.
struct ServerAddress {
    std::string url; // scheme://host:port/path
    int message { 0 };
};
// An address from the server list ("host/page", with or without a scheme):
// one without a scheme is taken as "http://" + address; one that is not
// HTTP(S) or has no object path gives 32790.
ServerAddress server_address_of(std::string_view address);

class ServerSession {
public:
    // Index 5, not connected; loads the connection record (for the proxy),
    // the server list and reads the installation root.
    ServerSession();
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    void SetIndex(int index) { m_index = index; }
    int index() const { return m_index; }

    // One POST exchange with its code's reply handling. `payload` is plain,
    // a multiple of 8 long with room for its checksum (server_messages.h).
    int Post(ServerCode, std::span<const uint8_t> payload, bool show_messages);
    // One GET of "Update.xml" (35007) or "DynamicIP.asp" (35023) from the
    // update server; the reply's text is `last_reply()`. The dynamic-IP
    // request loads its record first and reads "KOVRA_IP_Number" from the
    // reply, which nothing uses further.
    int Get(ServerCode, bool show_messages);
    // The greeting: silent retries every second for a minute, then one
    // attempt with the caller's flag.
    int Hello(bool show_messages);
    // The status exchange, only while this program is the line's one user.
    int Status(bool show_messages);
    int RequestIndexFile(ServerCode, const SystemTimeFields& start_time, bool show_messages);
    // Posts 35013 for the server's picture DBIndex; the picture lands in the
    // "KOVRA Server" folder and its path in record DBTransIndex of the index.
    int RequestPicture(bool show_messages, uint32_t DBIndex, uint32_t DBTransIndex);

    // One HTTP GET of `address` ("http://" is put before one without a
    // scheme), outside the central server's request rules: its own proxy
    // choice (none for a modem connection), headers and log lines, session
    // number index + 2. With `to_file` the body goes into `local_path`
    // (created 0600, replacing a file there), the progress program kovdownl
    // shows it, and a body that passes `expected_size` is stopped at that
    // size and fails. Status other than 200, an empty body or a file that
    // cannot be written give 32793 (uplink/server_session_download.cpp).
    int Download(const std::string& address, bool show_messages, bool to_file, const std::string& local_path,
        uint64_t expected_size);

    // The value of a tagged text: what follows the first "<tag>" up to the
    // next "</tag>" (or the end); empty without the opening tag.
    static std::string ReadTag(std::string_view text, std::string_view tag);

    // The run flag every request and wait of this session watches.
    std::atomic<bool>& run_flag() { return m_run; }
    // Drops the kept connection.
    void CloseConnection() { m_connection.close(); }

    const std::string& last_reply() const { return m_reply_text; }
    uint32_t last_db_index() const { return m_db_index; }
    uint32_t last_db_trans_index() const { return m_db_trans_index; }
    const std::string& last_stored_file() const { return m_stored_file; }

private:
    int exchange(ServerCode, const std::string& url, std::span<const uint8_t> body, bool post, bool show_messages);
    int handle_reply(ServerCode, bool show_messages);
    int store_index_file(ServerCode, bool show_messages);
    int store_picture(bool show_messages);
    int fail(int message, bool show_messages);
    int fail_with_text(const std::string& text, bool show_messages);
    void log_com(const std::string& text);
    int session_number() const { return m_index + 1; }
    platform::ProxySetting proxy_choice() const;

    SettingsStore m_store;
    int m_index { kModuleSessionIndex };
    std::atomic<bool> m_run { true };
    platform::HttpConnection m_connection;
    ConnectionSettings m_connection_record;
    HistoryLogger m_logger;
    ServerListSettings m_server_list;
    ServerCodec m_codec;
    RequestId m_request_id;
    uint32_t m_db_index { 0 };
    uint32_t m_db_trans_index { 0 };
    std::string m_root;
    std::vector<uint8_t> m_reply;
    std::string m_reply_text;
    std::string m_stored_file;
    std::string m_ip_number; // read, as the dynamic-IP page gives it, and not used

    // --- A worker session's thread and the jobs it sends
    // (server_session_thread.cpp). The thread polls the PostBox every 500 ms:
    // session 0 for alarm messages ("*.msg"), every session n for its
    // picture-mail jobs (tens digit of the picture number n or n + 5). Work
    // found sets "KOVRAStartConnection"; it is sent while the session is
    // ready. Each file is posted at most once and mailed at most once
    // (delivery_memory.h), and deleted once every leg it needs succeeded.
public:
    void SetReady(int ready);
    int ready() const;
    // Starts the thread (below normal priority) in its own single-threaded
    // apartment, where the mail client is made when mail goes through the
    // owner's server. StopThread ends it: the run flag stops a request and
    // the pauses at once, and a mail send under way is cancelled from the
    // stopping thread. Both are called by the session's owner.
    void StartThread();
    void StopThread();

    // Every ".msg" file of the PostBox, each once per call; 1 when the last
    // one handled was delivered.
    int SendPostBoxMessages();
    // One text message: posted (up to 4 attempts) with the SMS list and, when
    // mail goes through the central server, the e-mail list; then mailed by
    // the mail client when mail goes through the owner's server. 1 when
    // delivered, or when there is nothing to send.
    int SendTextMessage(std::string_view text, bool show_messages, const SystemTimeFields& time);
    // This session's picture-mail jobs in batches of at most five pictures
    // (or fewer, once past 30000 bytes); 1 when the last batch was sent.
    int SendPictureMail();
    // One picture mail of a single picture, posted once.
    int SendTestPicture(const std::string& picture_path, bool show_messages);

    // Called with a message file's path between the listing and the open.
    static void set_message_open_hook_for_testing(std::function<void(const std::string&)>);

private:
    struct Worker;
    struct WorkerEnd {
        void operator()(Worker*) const;
    };
    static Worker* make_worker();
    std::unique_ptr<Worker, WorkerEnd> m_worker { make_worker() };
};

} // namespace kov
