/*
 * Carries out one exchange at a time with the central server or the update server and stores what
 * comes back. Post seals a payload and remembers the id of the body, Get asks for a fixed file,
 * and both go through exchange, which collects the reply and passes it to handle_reply. Results
 * are 1 for success and 0 for failure. The request id and the picture's record number are members
 * that must be set before the exchange, because the reply is handled inside it. Clearing the run
 * flag ends the waits between attempts and stops a running transfer.
 */
#include "uplink/server_session.h"

#include "foundation/unique_file.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/random.h"
#include "uplink/configured_servers.h"
#include "uplink/picture_index.h"
#include "uplink/update_records.h"
#include "uplink/uplink_config.h"

#include <cstdio>
#include <filesystem>

namespace kov {

namespace {

// The longest single sleep, and so about the longest time a pause takes to notice that the run
// flag was cleared.
constexpr platform::Millis kStopPollStep { 50 };

// Waits `duration` on the clock seam, or less once the run flag is cleared;
// false when it was.
bool pause_unless_stopped(platform::Millis duration, const std::atomic<bool>& run)
{
    auto& clock = platform::current_clock();
    const auto end = clock.steady_now() + duration;
    while (run.load()) {
        const auto now = clock.steady_now();
        if (now >= end)
            return true;
        // A pause of 120 ms sleeps 50, 50 and 20. Rounding up matters for a rest below one
        // millisecond, which would otherwise become a sleep of zero and a busy loop.
        clock.sleep_for(std::min(kStopPollStep, std::chrono::ceil<platform::Millis>(end - now)));
    }
    return false;
}

std::string session_line(int number, std::string_view text)
{
    char head[32];
    std::snprintf(head, sizeof head, "Session:%d, ", number);
    return head + std::string(text);
}

// For these codes the matching id is the whole answer; handle_reply looks at nothing else in the
// reply.
bool is_plain_reply(ServerCode code)
{
    return code == ServerCode::Hello || code == ServerCode::TextMessage || code == ServerCode::PictureMail;
}

// These requests have no sealed body and therefore no request id, so handle_reply must sort them
// out before its id check.
bool is_get(ServerCode code) { return code == ServerCode::UpdateDescription || code == ServerCode::DynamicIp; }

// "pic" and four hexadecimal digits, as the system's temporary names go.
std::string picture_file_name()
{
    char name[16];
    // The mask keeps 16 bits, so the number has exactly four digits and the name, 11 characters
    // and a NUL, fits the buffer. With 65536 possible names a repeat can occur, which is why
    // store_picture hands this function over as a source of names rather than one fixed name.
    std::snprintf(name, sizeof name, "pic%04X.tmp", unsigned(platform::process_random() ^ (platform::process_random() << 1)) & 0xFFFFu);
    return name;
}

} // namespace

// An id without a text gives an empty view.
std::string_view server_message_text(int id)
{
    switch (id) {
    case kMsgNoInternetSession:
        return "Cannot open an Internet Session. Please check your internet configuration.";
    case kMsgInvalidUrl:
        return "Invalid HTTP URL";
    case kMsgConnectionException:
        return "An exception occurred when attempting to create an HTTP connection.\r\n  Please check your internet "
               "configuration and make sure your environment\r\n is set up with WININET.DLL in the path.";
    case kMsgNotAccepted:
        return "Message not accepted by KOVRA server. Please check your internet configuration.";
    case kMsgFileNotRead:
        return "File could not be read !";
    default:
        return {};
    }
}

// A message of 0 in the result means that the URL can be used; otherwise the URL is empty and the
// message is the id to show. The URL is rebuilt with its scheme and port written out.
ServerAddress server_address_of(std::string_view address)
{
    auto parts = platform::split_url(address, "http");
    if (!parts)
        return { {}, kMsgInvalidUrl };
    if (parts->scheme != "http" && parts->scheme != "https")
        return { {}, kMsgInvalidUrl };
    // The object path is what follows the host: "host" alone has none.
    std::string_view rest = address;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    if (rest.find_first_of("/?") == std::string_view::npos)
        return { {}, kMsgInvalidUrl };
    return { parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port) + parts->path, 0 };
}

// The connection keeps the address of the run flag, so clearing the flag reaches a transfer in
// progress. The proxy is left to exchange, which sets it for each request.
ServerSession::ServerSession()
    : m_codec(m_store)
{
    m_connection_record.Load();
    m_root = m_store.RootFolder();
    m_connection.set_bounds(kServerConnectBound, kServerInactivityBound);
    m_connection.set_run_flag(&m_run);
}

// The thread is stopped first, so that the connection is not closed under a request it is still
// making.
ServerSession::~ServerSession()
{
    StopThread();
    m_connection.close();
}

// The modem setting wins: with both it and the proxy switched on, the named proxy is ignored.
platform::ProxySetting ServerSession::proxy_choice() const
{
    if (m_connection_record.GetUseModem())
        return { platform::ProxyChoice::Environment, {} };
    if (m_connection_record.GetHttpProxyOn())
        return { platform::ProxyChoice::Named,
            std::string(m_connection_record.GetHttpProxyHost()) + ":" + m_connection_record.GetHttpProxyPort() };
    return { platform::ProxyChoice::None, {} };
}

void ServerSession::log_com(const std::string& text) { m_logger.WriteCom(text); }

// Logs in every case and prompts on request. The result is 0 so that callers can return the call
// itself as their failure.
int ServerSession::fail_with_text(const std::string& text, bool show_messages)
{
    log_com(text);
    if (show_messages)
        platform::show_prompt({ platform::kConnectionModule, text, platform::PromptIcon::Warning,
            platform::PromptButtons::Ok });
    return 0;
}

int ServerSession::fail(int message, bool show_messages)
{
    return fail_with_text(std::string(server_message_text(message)), show_messages);
}

// Failures before the exchange close the connection here, because exchange, which does so for
// later failures, is not reached.
int ServerSession::Post(ServerCode code, std::span<const uint8_t> payload, bool show_messages)
{
    const ServerAddress address = server_address_of(m_server_list.GetAddress(0));
    if (address.message) {
        m_connection.close();
        return fail(address.message, show_messages);
    }
    auto body = m_codec.build_body(code, payload);
    if (!body) {
        m_connection.close();
        return fail_with_text(session_line(session_number(), body.error().message), show_messages);
    }
    // Taken over the sealed body exactly as it is sent, and before the exchange, since
    // handle_reply continues these values over the reply.
    m_request_id = request_id_of(*body);
    return exchange(code, address.url, *body, true, show_messages);
}

int ServerSession::Get(ServerCode code, bool show_messages)
{
    // A request that fails then leaves no text of an earlier one behind.
    m_reply_text.clear();
    const char* file = code == ServerCode::UpdateDescription ? "Update.xml"
        : code == ServerCode::DynamicIp                      ? "DynamicIP.asp"
                                                             : nullptr;
    if (!file)
        return fail(kMsgInvalidUrl, show_messages);
    const ServerAddress address = server_address_of(configured_update_server() + "/" + file);
    if (address.message) {
        m_connection.close();
        return fail(address.message, show_messages);
    }
    if (code != ServerCode::DynamicIp)
        return exchange(code, address.url, {}, false, show_messages);
    const DynamicIpRecord record; // loaded; the request sends none of it
    // The address is replaced after a successful request alone. A reply without the tag counts as
    // success and leaves it empty.
    const int result = exchange(code, address.url, {}, false, show_messages);
    if (result)
        m_ip_number = ReadTag(m_reply_text, "KOVRA_IP_Number");
    return result;
}

// Returns what follows the first opening tag, up to the next closing one: "<A>1.2</A>" gives "1.2"
// for "A". Without a closing tag the whole rest of the text is returned, without an opening tag
// nothing. Case counts, and a tag with attributes is not found.
std::string ServerSession::ReadTag(std::string_view text, std::string_view tag)
{
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const size_t start = text.find(open);
    if (start == std::string_view::npos)
        return {};
    const size_t value = start + open.size();
    const size_t end = text.find(close, value);
    return std::string(text.substr(value, end == std::string_view::npos ? std::string_view::npos : end - value));
}

int ServerSession::exchange(ServerCode code, const std::string& url, std::span<const uint8_t> body, bool post,
    bool show_messages)
{
    m_reply.clear();
    // Cleared before sending, so that after a failure it names no file from an earlier request.
    m_stored_file.clear();
    bool too_large = false;
    platform::HttpRequest request { url, {}, kServerReferer };
    for (const char* line : kServerRequestHeaders)
        request.headers.emplace_back(line);
    m_connection.set_proxy(proxy_choice());
    auto on_reply = [&](std::string_view piece) {
        // Tested before the piece is added, so the buffer cannot grow past the bound; a reply of
        // exactly 64 MiB is still accepted. The flag lets the failure branch below tell this
        // refusal from other errors.
        if (m_reply.size() + piece.size() > kLargestServerReply) {
            too_large = true;
            return false;
        }
        m_reply.insert(m_reply.end(), piece.begin(), piece.end());
        return true;
    };
    auto status = post ? m_connection.post(request, body, on_reply) : m_connection.get(request, on_reply);

    int result = 0;
    if (!status) {
        // The cause decides how loud the failure is: a stop is silent, a missing answer is logged
        // without a prompt even when messages are wanted, and the others are logged and prompted
        // if asked for.
        switch (m_connection.failure()) {
        case platform::HttpFailure::Stopped:
            break;
        case platform::HttpFailure::NoSession:
            fail(kMsgNoInternetSession, show_messages);
            break;
        case platform::HttpFailure::NoAnswer:
            log_com(session_line(session_number(), "HTTP SendRequest false"));
            break;
        default:
            // Comes before the test of the error text, so that an oversized reply is reported as
            // such whatever text the connection gives.
            if (too_large) {
                log_com(session_line(session_number(), "the reply passed its bound of 64 MiB"));
                fail(kMsgNotAccepted, show_messages);
            } else if (status.error().message.empty()) {
                fail(kMsgConnectionException, show_messages);
            } else {
                fail_with_text(status.error().message, show_messages);
            }
            break;
        }
    } else if (*status != 200) {
        // Any status but 200 is a failure, other 2xx codes included, and the body is not looked
        // at.
        fail(kMsgNotAccepted, show_messages);
    } else {
        result = handle_reply(code, show_messages);
    }
    // clear alone would keep the capacity, up to 64 MiB, for as long as the session lives.
    m_reply.clear();
    m_reply.shrink_to_fit();
    // After a success the other sessions keep the connection open for their next request; the
    // module's own session closes it each time.
    if (!result || m_index == kModuleSessionIndex)
        m_connection.close();
    return result;
}

int ServerSession::handle_reply(ServerCode code, bool show_messages)
{
    if (is_get(code)) {
        m_reply_text.assign(m_reply.begin(), m_reply.end());
        return 1;
    }
    // Has to precede every use of the contents below: a reply that does not continue this
    // request's id must not change the store or write a file.
    if (!reply_id_matches(m_request_id, m_reply))
        return fail(kMsgNotAccepted, show_messages);
    if (is_plain_reply(code))
        return 1;
    if (code == ServerCode::Status) {
        auto applied = m_codec.apply_status_reply(m_request_id, m_reply);
        if (!applied.ok()) {
            // A refused status reply is logged but not prompted, whatever show_messages says; the
            // same holds for a refused file transfer.
            log_com(session_line(session_number(), "status reply refused: " + applied.error().message));
            return 0;
        }
        return 1;
    }
    if (code == ServerCode::FirstIndex || code == ServerCode::SecondIndex)
        return store_index_file(code, show_messages);
    if (code == ServerCode::Picture)
        return store_picture(show_messages);
    return 1;
}

int ServerSession::store_index_file(ServerCode code, bool show_messages)
{
    auto file = m_codec.open_transfer_reply(code, m_request_id, m_reply);
    if (!file) {
        log_com(session_line(session_number(), "file transfer refused: " + file.error().message));
        return 0;
    }
    auto folder = platform::create_folders(m_root, platform::kServerFolder);
    if (!folder)
        return fail_with_text(session_line(session_number(), folder.error().message), show_messages);
    // The file name follows from the message code, not from the name inside the transfer, and a
    // new index takes the place of the one before.
    auto stored = publish_file_replacing(*folder, transfer_name_for(code), file->bytes);
    if (!stored)
        return fail_with_text(session_line(session_number(), stored.error().message), show_messages);
    m_stored_file = *stored;
    return 1;
}

int ServerSession::store_picture(bool show_messages)
{
    auto file = m_codec.open_transfer_reply(ServerCode::Picture, m_request_id, m_reply);
    if (!file) {
        log_com(session_line(session_number(), "file transfer refused: " + file.error().message));
        return 0;
    }
    auto folder = platform::create_folders(m_root, platform::kServerFolder);
    if (!folder)
        return fail_with_text(session_line(session_number(), folder.error().message), show_messages);
    auto index_path = platform::join_path(*folder, platform::kPictureIndex);
    if (!index_path)
        return fail_with_text(session_line(session_number(), index_path.error().message), show_messages);
    PictureIndex index(*index_path);
    auto count = index.Count();
    if (!count)
        return fail_with_text(session_line(session_number(), count.error().message), show_messages);
    // Checked before the picture is written, so a missing record leaves no file behind. With 5
    // records, 0 to 4 are valid.
    if (m_db_trans_index >= *count) {
        log_com(session_line(session_number(),
            "picture index record " + std::to_string(m_db_trans_index) + " does not exist"));
        return 0;
    }
    auto stored = publish_unique_file(*folder, file->bytes, picture_file_name);
    if (!stored)
        return fail_with_text(session_line(session_number(), stored.error().message), show_messages);
    // The file is published first, so the index does not point to a picture that is not there yet.
    auto noted = index.SetLocalPath(*stored, m_db_trans_index);
    if (!noted.ok()) {
        std::error_code ignored;
        // If the record cannot be written, nothing would refer to the file, so it is removed. The
        // error code overload keeps a failed removal from throwing and hiding the first error.
        std::filesystem::remove(*stored, ignored);
        return fail_with_text(session_line(session_number(), noted.error().message), show_messages);
    }
    m_stored_file = *stored;
    return 1;
}

// Repeats quiet attempts until one succeeds or the retry period is over, then makes a last one
// with the caller's show_messages, so a long outage gives at most one round of prompts. A cleared
// run flag ends it with 0.
int ServerSession::Hello(bool show_messages)
{
    auto& clock = platform::current_clock();
    const auto first = clock.steady_now();
    while (m_run.load()) {
        if (Post(ServerCode::Hello, {}, false))
            return 1;
        // Measured from the start and tested after a failed attempt, so at least one quiet attempt
        // is made even if the period is already over.
        if (clock.steady_now() - first >= kHelloRetryPeriod)
            break;
        if (!pause_unless_stopped(kHelloRetryPause, m_run))
            return 0;
    }
    // The loop also ends when the flag is cleared during an attempt; the last request must not go
    // out then.
    if (!m_run.load())
        return 0;
    return Post(ServerCode::Hello, {}, show_messages);
}

int ServerSession::Status(bool show_messages)
{
    // With any count other than 1 nothing is sent, and the result is still success.
    if (m_store.GetDialUpUserCount() != 1)
        return 1;
    return Post(ServerCode::Status, {}, show_messages);
}

int ServerSession::RequestIndexFile(ServerCode code, const SystemTimeFields& start_time, bool show_messages)
{
    // Another code is turned away without a log line and without touching the connection.
    if (code != ServerCode::FirstIndex && code != ServerCode::SecondIndex)
        return 0;
    return Post(code, index_request_payload(start_time), show_messages);
}

int ServerSession::RequestPicture(bool show_messages, uint32_t DBIndex, uint32_t DBTransIndex)
{
    // DBIndex goes to the server in the payload, while DBTransIndex is the local index record that
    // store_picture gives the file's path. It must be set before Post, which handles the reply
    // before it returns.
    m_db_index = DBIndex;
    m_db_trans_index = DBTransIndex;
    return Post(ServerCode::Picture, picture_request_payload(DBIndex), show_messages);
}

} // namespace kov
