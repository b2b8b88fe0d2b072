// The central server, for tests: an HTTP/1.1 server of its own on
// 127.0.0.1 (one thread per connection, keep-alive) that opens and decodes
// every request by the message contract, records it as one JSON line, keeps
// the pictures it received, and answers as its scenario says: properly, or
// late, cut short, with a wrong id, a bad checksum, a lying transfer, or not
// at all. Its first output line is its port; SIGTERM ends it.
//
// Usage: central_server_peer RECORD-FILE PICTURE-FOLDER
#include "platform/random.h"
#include "tests/peers/central_server_peer/central_wire.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kov::peer;
using nlohmann::json;

namespace {

// Threads split the work: main accepts on the loopback listener and gives every connection a
// thread running serve, which reads its requests in turn and hands them to the control path,
// serve_post or serve_get. A POST is opened in place, decoded into a growing JSON line, and
// answered through answer_for with the settings of its code; the line is written before the answer
// is sent. Threads share one Peer, whose changing parts are atomics or sit behind mutexes, while
// its paths are set before the first thread starts. At the stop main shuts the open sockets down
// and joins the threads before Peer is destroyed.
constexpr size_t kLargestHead = 16 * 1024;
constexpr size_t kLargestBody = size_t(64) * 1024 * 1024;
// Bounds each single recv, not a whole request: a client sending one byte every 29 seconds never
// meets it.
constexpr int kIdleSeconds = 30;

// Set from a signal handler, so it has to be a plain atomic store. The loops poll it: main at
// least every 100 ms, stall every 50 ms.
std::atomic<bool> g_stop { false };

void on_term(int) { g_stop = true; }

// --- The scenario: "CODE.key = value" lines, or "all.key" for every code.

struct CodeScenario {
    int status { 200 };
    // Stored unchecked; a word that no branch compares with gives the ordinary answer.
    std::string reply { "normal" }; // wrong-id, short, id-only, bad-checksum, drop, cut
    // Spent after the request is recorded and before the first byte of the answer.
    int stall_ms { 0 };
    // Counted down by take_refusal. With 2, the first two POSTs of the code get 503 and the third
    // is answered.
    int refuse_first { 0 };
    // Unset lets answer_for pick a name by code, while "name =" with nothing after it sets an
    // empty name.
    std::optional<std::string> name;
    int32_t size_delta { 0 };
    int32_t end_delta { 0 };
    // Counts from the second part of a transfer, so 0 damages parts[1]; -1 damages none.
    int bad_block { -1 };
    // Read anew for each answer, so a test may change the file between requests. An empty path, or
    // a file that cannot be opened, gives a transfer of no data.
    std::string file; // served by 35011, 35012 and 35013
    std::string mask_hex; // 112 hex digits for 35001; empty: a fresh mask
};

// m_all is both the fallback for codes without an entry and the pattern from which a new entry is
// copied. After "all.status = 500", the line "35001.reply = drop" makes an entry with both
// settings; a later "all" line is written into the existing entries too, so the latest line wins.
class Scenario {
public:
    // Applies "key = value" lines; false with the bad line in `error`.
    bool apply(const std::string& text, std::string& error)
    {
        // Held for the whole text, so no lookup sees it half applied. When a line is bad, the
        // lines before it stay in force.
        std::lock_guard lock(m_mutex);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // getline splits at the line feed only, and trim removes just spaces and tabs, so a
            // carriage return would otherwise end up in the value.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            // The first of each splits the line, so a value may hold both. In "35011.file =
            // /tmp/a.idm" the dot is at 5 and the equals sign at 11, giving "35011", "file" and
            // "/tmp/a.idm".
            const size_t eq = line.find('=');
            const size_t dot = line.find('.');
            if (eq == std::string::npos) {
                // Back to the defaults; lines after it in the same text build on those.
                if (trim(line) == "reset") {
                    m_codes.clear();
                    m_all = {};
                    continue;
                }
                error = line;
                return false;
            }
            // A first dot behind the equals sign belongs to the value, so the line names no code.
            if (dot == std::string::npos || dot > eq) {
                error = line;
                return false;
            }
            const std::string who = trim(line.substr(0, dot));
            const std::string key = trim(line.substr(dot + 1, eq - dot - 1));
            const std::string value = trim(line.substr(eq + 1));
            if (who == "all") {
                if (!set(m_all, key, value)) {
                    error = line;
                    return false;
                }
                // These entries were copied from m_all earlier and no longer look at it. The
                // result needs no check: set judges only key and value, and the same pair was just
                // accepted.
                for (auto& [code, scenario] : m_codes)
                    set(scenario, key, value);
                continue;
            }
            int code = 0;
            try {
                code = std::stoi(who);
            } catch (...) {
                error = line;
                return false;
            }
            // Copies m_all only when the code has no entry yet; an existing one keeps its
            // settings.
            auto [it, fresh] = m_codes.try_emplace(code, m_all);
            if (!set(it->second, key, value)) {
                error = line;
                return false;
            }
        }
        return true;
    }

    // Returns a copy, so a request that stalls keeps its settings even if a control request
    // changes them meanwhile.
    CodeScenario for_code(int code)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_codes.find(code);
        return it == m_codes.end() ? m_all : it->second;
    }

    // True while the first N requests of the code are to be refused.
    bool take_refusal(int code)
    {
        // Test and decrement share one lock, so two simultaneous requests cannot take the same
        // refusal. Codes without an entry draw on the one count in m_all: after "all.refuse_first
        // = 2", one request each of two such codes uses it up.
        std::lock_guard lock(m_mutex);
        auto it = m_codes.find(code);
        CodeScenario& scenario = it == m_codes.end() ? m_all : it->second;
        if (scenario.refuse_first <= 0)
            return false;
        --scenario.refuse_first;
        return true;
    }

private:
    static std::string trim(const std::string& text)
    {
        const size_t begin = text.find_first_not_of(" \t");
        const size_t end = text.find_last_not_of(" \t");
        return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    }

    // False for an unknown key or a number that stoi rejects. stoi throws before the assignment,
    // so the field then keeps its old value.
    static bool set(CodeScenario& s, const std::string& key, const std::string& value)
    {
        try {
            if (key == "status") s.status = std::stoi(value);
            else if (key == "reply") s.reply = value;
            else if (key == "stall_ms") s.stall_ms = std::stoi(value);
            else if (key == "refuse_first") s.refuse_first = std::stoi(value);
            else if (key == "name") s.name = value;
            else if (key == "size_delta") s.size_delta = std::stoi(value);
            else if (key == "end_delta") s.end_delta = std::stoi(value);
            else if (key == "bad_block") s.bad_block = std::stoi(value);
            else if (key == "file") s.file = value;
            else if (key == "mask") s.mask_hex = value;
            else return false;
        } catch (...) {
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    CodeScenario m_all;
    std::map<int, CodeScenario> m_codes;
};

// --- Shared state of the peer.

struct Peer {
    std::string record_path;
    std::string picture_folder;
    // Empty without a third argument; a GET then gets 404 unless its scenario sets another status.
    std::string served_folder; // the update server's files, served by GET
    Scenario scenario;
    // Counts connections that carried at least one request other than control, so a test asking
    // for the counts does not change them.
    std::atomic<int> connections { 0 };
    std::atomic<int> requests { 0 };
    // Also numbers the stored files: the atomic increment gives each picture its own name across
    // threads.
    std::atomic<int> pictures { 0 };
    std::mutex record_mutex;
    std::mutex mask_mutex;
    // Empty until the first 35001 answer with a good checksum. open_payload receives it so that a
    // payload under the earlier mask can be told from one under the current mask.
    std::optional<std::array<uint8_t, 56>> previous_mask; // the stored mask before our last status answer
    std::mutex fds_mutex;
    // main inserts a descriptor before its thread starts, and OpenFd erases it before the
    // descriptor is closed.
    std::set<int> open_fds; // shut down at the stop, so no read waits on

    // The file is opened for appending and closed again for each line, so the line has reached it
    // when this returns. Callers record before they answer: a client that has its answer can
    // already find the line.
    void record(const json& line)
    {
        std::lock_guard lock(record_mutex);
        std::ofstream out(record_path, std::ios::app);
        out << line.dump() << "\n";
    }
};

std::string hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// An array in the field order of the Windows SYSTEMTIME, so the day of the week comes third,
// before the day.
json time_json(const kov::SystemTimeFields& t)
{
    return { t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.milliseconds };
}

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- Sockets.

bool send_all(int fd, const void* data, size_t length)
{
    const auto* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished client into an error return; without it SIGPIPE would end
        // the whole process. send may take only part of the data, hence the loop.
        const ssize_t sent = ::send(fd, at, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        at += sent;
        length -= size_t(sent);
    }
    return true;
}

// Waits up to `ms`, or until the client goes or the peer stops.
void stall(int fd, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        // Asks only for the hang-up, so further request bytes from the client do not cut the wait
        // short; POLLHUP and POLLERR are reported unasked. The 50 ms slices let the loop see
        // g_stop.
        pollfd p { fd, POLLRDHUP, 0 };
        if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return;
    }
}

// When malformed is set, problem holds the reason and the other fields are left empty.
struct Request {
    std::string method, target, version, form;
    std::map<std::string, std::string> headers; // lower-case names
    std::vector<uint8_t> body;
    bool malformed { false };
    std::string problem;
};

// Owns the descriptor and closes it. m_buffer lives across requests: bytes read beyond one request
// are the start of the next, so none are lost when a client sends several at once.
class Connection {
public:
    explicit Connection(int fd)
        : m_fd(fd)
    {
        timeval timeout { kIdleSeconds, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Connection() { ::close(m_fd); }
    int fd() const { return m_fd; }

    // Reads one request; nullopt when the client went or stayed silent.
    std::optional<Request> read_request()
    {
        // The search restarts at the front after each read, so an end mark split between two reads
        // is still found. A head already buffered is taken without reading.
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (m_buffer.size() > kLargestHead)
                return malformed("the request head is too long");
            // This is also the ordinary end of a kept-alive connection, so it is told apart from a
            // malformed request and is not recorded.
            if (!fill())
                return std::nullopt;
        }
        Request request;
        std::istringstream head(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 4);
        std::string line;
        std::getline(head, line);
        // The last line of the head has no carriage return, because the head was cut before its
        // end mark; hence the test.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        words >> request.method >> request.target >> request.version;
        // Words missing from the line leave their strings empty. rfind from position 0 is a prefix
        // test, which accepts HTTP/1.0 and HTTP/1.1 alike.
        if (request.method.empty() || request.target.empty() || request.version.rfind("HTTP/1.", 0) != 0)
            return malformed("a bad request line");
        // The absolute form is what a client sends to a proxy, so the record shows whether it
        // believed it was talking to one.
        request.form = request.target.rfind("http://", 0) == 0 ? "absolute" : "origin";
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                return malformed("a bad header line");
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = char(std::tolower(uint8_t(c)));
            std::string value = line.substr(colon + 1);
            // If the value is all spaces the search gives npos, and the erase empties it.
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        size_t length = 0;
        // Without this header the length stays 0 and the request has an empty body.
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
            try {
                size_t used = 0;
                const unsigned long long value = std::stoull(it->second, &used);
                // stoull stops at the first character that is no digit: "12abc" gives 12 with 2 of
                // 5 characters used, and is refused here. Text without a number, or one too large
                // for the type, throws instead.
                if (used != it->second.size() || value > kLargestBody)
                    return malformed("a bad or too large content length");
                length = size_t(value);
            } catch (...) {
                return malformed("a bad content length");
            }
        }
        // Part of the body, or all of it, may have arrived with the head. A client that leaves in
        // the middle of it yields a malformed request, which is recorded, not nullopt.
        while (m_buffer.size() < length) {
            if (!fill())
                return malformed("the body ended early");
        }
        request.body.assign(m_buffer.begin(), m_buffer.begin() + length);
        m_buffer.erase(0, length);
        return request;
    }

    // Content-Length states the full body even when send_only holds part of it back, so a client
    // told 1000 bytes and sent 500 can tell that the answer was cut. Passing keep_alive as false
    // only adds the header; the caller must then end the connection.
    bool respond(int status, std::span<const uint8_t> body, bool keep_alive, size_t send_only = SIZE_MAX)
    {
        std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused")
            + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size())
            + (keep_alive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n";
        if (!send_all(m_fd, head.data(), head.size()))
            return false;
        return send_all(m_fd, body.data(), std::min(send_only, body.size()));
    }

private:
    std::optional<Request> malformed(const char* why)
    {
        Request request;
        request.malformed = true;
        request.problem = why;
        return request;
    }

    // False when the client closed (0), on an error or the idle timeout (-1), and once the peer is
    // stopping, even if bytes arrived.
    bool fill()
    {
        char chunk[65536];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0 || g_stop)
            return false;
        m_buffer.append(chunk, size_t(got));
        return true;
    }

    int m_fd;
    std::string m_buffer;
};

// --- Answers.

struct Answer {
    int status { 200 };
    std::vector<uint8_t> body;
    std::string what;
};

// Continues the request's id over the answer's bytes, on a copy so the caller's id stays as it
// was. The sum is taken before the id goes in front, so the id does not cover itself.
std::vector<uint8_t> with_id(const WireId& request, std::vector<uint8_t> rest)
{
    WireId id = request;
    id.add(rest);
    const auto head = id.bytes();
    rest.insert(rest.begin(), head.begin(), head.end());
    return rest;
}

// Order decides which check a damaged answer fails. The content is sealed, then damaged for
// bad-checksum or bad_block, and only then given its id, so the id still matches the damaged
// bytes; wrong-id flips a bit after that. Codes without a branch here get a body of the id alone.
Answer answer_for(Peer& peer, PeerCipher& cipher, int code, const WireId& id, const CodeScenario& scenario,
    json& line)
{
    Answer answer;
    answer.status = scenario.status;
    std::vector<uint8_t> rest;
    if (code == 35001) {
        std::array<uint8_t, 56> mask {};
        // 112 digits are 56 bytes of two digits each; any other length falls through to a random
        // mask.
        if (scenario.mask_hex.size() == 112) {
            for (size_t i = 0; i < 56; ++i)
                mask[i] = uint8_t(std::stoul(scenario.mask_hex.substr(2 * i, 2), nullptr, 16));
        } else {
            kov::platform::os_random_bytes(mask);
        }
        std::array<uint8_t, 128> filler {};
        kov::platform::os_random_bytes(filler);
        rest = status_block(mask, filler);
        // A failed seal is noted in the record and the answer still goes out.
        if (!cipher.seal_builtin(rest))
            line["seal_failed"] = true;
        if (scenario.reply == "bad-checksum")
            rest[100] ^= 0x40;
        else {
            // Skipped for a damaged block, which leaves the remembered mask unchanged.
            std::lock_guard lock(peer.mask_mutex);
            peer.previous_mask = cipher.stored_mask();
        }
        line["mask"] = hex(mask);
    } else if (code == 35011 || code == 35012 || code == 35013) {
        const std::string name = scenario.name.value_or(code == 35011 ? "PicDB.idm"
                : code == 35012                                      ? "DBHistory.log"
                                                                     : "picture.jpg");
        const std::string file = scenario.file.empty() ? std::string() : read_whole(scenario.file);
        auto plain = transfer(name, std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()),
            scenario.size_delta, scenario.end_delta);
        if (!cipher.seal_parts(plain.bytes, plain.parts))
            line["seal_failed"] = true;
        if (scenario.reply == "bad-checksum")
            plain.bytes[5] ^= 1;
        // The index is checked against the parts there are: with three parts, 0 and 1 damage
        // parts[1] and parts[2], while 2 is past the end and does nothing.
        if (scenario.bad_block >= 0 && size_t(scenario.bad_block) + 1 < plain.parts.size())
            plain.bytes[plain.parts[size_t(scenario.bad_block) + 1].first + 3] ^= 1;
        rest = std::move(plain.bytes);
        line["file_name"] = name;
        // The true size of the file, unaffected by size_delta.
        line["file_size"] = file.size();
    }

    if (scenario.reply == "id-only")
        rest.clear();
    answer.body = with_id(id, rest);
    if (scenario.reply == "wrong-id")
        answer.body[0] ^= 1;
    // The HTTP length is computed from this shortened body, so the response is complete and only
    // the message inside is too short, unlike "cut".
    if (scenario.reply == "short")
        answer.body.resize(11);
    answer.what = scenario.reply;
    return answer;
}

// Expects a payload already opened. payload_decoded tells whether its layout could be read, and
// the fields follow only if so; a code without a branch adds nothing.
void decode_payload(Peer& peer, int code, std::span<const uint8_t> payload, json& line)
{
    if (code == 35003) {
        auto message = decode_text_message(payload);
        line["payload_decoded"] = bool(message);
        if (message) {
            line["message_time"] = time_json(message->time);
            line["email_list"] = message->email_list;
            line["sms_list"] = message->sms_list;
            line["text"] = message->text;
        }
    } else if (code == 35015) {
        auto mail = decode_picture_mail(payload);
        line["payload_decoded"] = bool(mail);
        if (mail) {
            line["recipients"] = mail->recipients;
            json pictures = json::array();
            for (const auto& picture : mail->pictures) {
                const std::string stored = peer.picture_folder + "/" + std::to_string(++peer.pictures) + ".jpg";
                // The temporary stream closes at the end of the statement, so the picture is
                // complete on disk before the record names it.
                std::ofstream(stored, std::ios::binary)
                    .write(reinterpret_cast<const char*>(picture.bytes.data()), std::streamsize(picture.bytes.size()));
                pictures.push_back({ { "file_name", picture.file_name }, { "camera_name", picture.camera_name },
                    { "time", time_json(picture.time) }, { "size", picture.bytes.size() },
                    { "crc", picture.crc }, { "crc_good", picture.crc_good },
                    { "recipient_list_length", picture.recipient_list_length }, { "flag", picture.flag },
                    { "stored", stored } });
            }
            line["pictures"] = pictures;
        }
    } else if (code == 35011 || code == 35012) {
        auto start = decode_index_request(payload);
        line["payload_decoded"] = bool(start);
        if (start)
            line["start_time"] = time_json(*start);
    } else if (code == 35013) {
        auto index = decode_picture_request(payload);
        line["payload_decoded"] = bool(index);
        if (index)
            line["picture_index"] = *index;
    }
}

// One POST of the contract: opened, decoded, recorded and answered.
bool serve_post(Peer& peer, Connection& connection, const Request& request, bool keep_alive)
{
    // Gathers what is learned step by step and is written once on every way out, so a refused
    // request still shows how far it got.
    json line { { "method", request.method }, { "form", request.form }, { "target", request.target } };
    for (const char* name : { "user-agent", "referer", "accept", "content-type" }) {
        auto it = request.headers.find(name);
        if (it != request.headers.end())
            line[name] = it->second;
    }
    PeerCipher cipher;
    WireId id;
    // Taken over the bytes as received, before the body is opened; answer_for later continues this
    // same id.
    id.add(request.body);
    line["id"] = hex(id.bytes());
    // Also guarantees that the header spans taken below lie within the body.
    if (request.body.size() < kHeaderSize || request.body.size() % 8 != 0) {
        line["malformed"] = "the body is not a header and a payload";
        line["answer"] = 400;
        peer.record(line);
        return connection.respond(400, {}, keep_alive);
    }
    // A copy, because opening rewrites the bytes in place.
    std::vector<uint8_t> body = request.body;
    const bool header_good = cipher.open_header(std::span(body).first(kHeaderSize));
    line["header_good"] = header_good;
    auto header = decode_header(std::span(body).first(kHeaderSize));
    // 0 stands for a header that could not be opened or decoded.
    const int code = header_good && header ? header->code : 0;
    line["code"] = code;
    if (header_good && header) {
        line["installation_id"] = hex(header->installation_id);
        line["creation_time"] = time_json(header->creation_time);
        line["computer_name"] = header->computer_name;
        line["version_number"] = header->version_number;
    }
    if (body.size() > kHeaderSize) {
        // Copied out so that the mask lock is not held while the payload is opened.
        std::optional<std::array<uint8_t, 56>> previous;
        {
            std::lock_guard lock(peer.mask_mutex);
            previous = peer.previous_mask;
        }
        // A view into body, so decode_payload reads the opened bytes through the same span.
        auto payload = std::span(body).subspan(kHeaderSize);
        const auto opened = cipher.open_payload(payload, previous);
        line["payload_good"] = opened != PeerCipher::Opened::No;
        line["payload_mask"] = opened == PeerCipher::Opened::Previous ? "previous" : "current";
        if (opened != PeerCipher::Opened::No)
            decode_payload(peer, code, payload, line);
    }

    const CodeScenario scenario = peer.scenario.for_code(code);
    if (!header_good) {
        line["answer"] = 400;
        peer.record(line);
        return connection.respond(400, {}, keep_alive);
    }
    // Asked only after the header proved good, so an unreadable request does not use up a refusal.
    if (peer.scenario.take_refusal(code)) {
        line["answer"] = 503;
        peer.record(line);
        return connection.respond(503, {}, keep_alive);
    }
    Answer answer = answer_for(peer, cipher, code, id, scenario, line);
    line["answer"] = answer.status;
    line["reply"] = answer.what;
    // Written after answer_for has added its own fields, and before the stall, so a test can see
    // the request while its answer is still held back.
    peer.record(line);
    if (scenario.stall_ms > 0)
        stall(connection.fd(), scenario.stall_ms);
    // Returning false makes serve leave its loop, and the connection closes without a byte of
    // answer.
    if (scenario.reply == "drop")
        return false;
    if (scenario.reply == "cut") {
        // A 1000-byte body is announced in full, 500 bytes are sent, and the connection then
        // closes.
        connection.respond(answer.status, answer.body, false, answer.body.size() / 2);
        return false;
    }
    return connection.respond(answer.status, answer.body, keep_alive);
}

// One GET of the update server's role: a file of the served folder by its
// last path component. "Update.xml" takes the scenario of 35007,
// "DynamicIP.asp" that of 35023, any other file that of code 0 (status,
// stall_ms, reply = drop | cut).
bool serve_get(Peer& peer, Connection& connection, const Request& request, bool keep_alive)
{
    std::string name = request.target;
    // Removed before the last slash is sought, since a query may contain slashes itself.
    if (auto query = name.find('?'); query != std::string::npos)
        name.erase(query);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    name = name.substr(name.rfind('/') + 1);
    const int code = name == "Update.xml" ? 35007 : name == "DynamicIP.asp" ? 35023 : 0;
    const CodeScenario scenario = peer.scenario.for_code(code);
    json line { { "method", request.method }, { "form", request.form }, { "target", request.target },
        { "code", code } };
    for (const char* header : { "user-agent", "referer", "accept" }) {
        auto it = request.headers.find(header);
        if (it != request.headers.end())
            line[header] = it->second;
    }
    const std::string path = peer.served_folder + "/" + name;
    // The folder is tested first, because with an empty one the path would point into the root
    // directory.
    const bool present = !peer.served_folder.empty() && !name.empty() && name != "." && name != ".."
        && std::filesystem::is_regular_file(path);
    // A status set by the scenario wins whether or not the file exists.
    const int status = scenario.status != 200 ? scenario.status : present ? 200 : 404;
    // A refusal carries a page of its own, as real servers and proxies send.
    const std::string body = status == 200 ? read_whole(path) : "<html><body>" + std::to_string(status) + "</body></html>";
    line["answer"] = status;
    line["size"] = body.size();
    peer.record(line);
    if (scenario.stall_ms > 0)
        stall(connection.fd(), scenario.stall_ms);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (scenario.reply == "drop")
        return false;
    if (scenario.reply == "cut") {
        connection.respond(status, bytes, false, bytes.size() / 2);
        return false;
    }
    return connection.respond(status, bytes, keep_alive);
}

// Forgets the connection's descriptor (main registered it) before it is closed.
struct OpenFd {
    Peer& peer;
    int fd;
    ~OpenFd()
    {
        std::lock_guard lock(peer.fds_mutex);
        peer.open_fds.erase(fd);
    }
};

void serve(Peer& peer, int fd)
{
    Connection connection(fd);
    // Declared after the connection and so destroyed before it: the number leaves open_fds before
    // the close. The other way round, the system could hand the number to a new connection, whose
    // entry would then be erased.
    OpenFd registered { peer, fd };
    bool counted = false;
    while (!g_stop) {
        auto request = connection.read_request();
        if (!request)
            return;
        if (request->malformed) {
            // After a malformed request the start of the next one is unknown, so the connection
            // ends.
            peer.record({ { "malformed", request->problem }, { "answer", 400 } });
            connection.respond(400, {}, false);
            return;
        }
        // The suffix test also matches the absolute form that a client behind a proxy setting
        // sends.
        const bool control = request->target == "/control" || request->target.ends_with("/control");
        // A missing header gives an empty string, which matches neither word below, so the default
        // of the version stands: HTTP/1.1 stays open, HTTP/1.0 closes.
        auto connection_header = request->headers["connection"];
        bool keep_alive = request->version == "HTTP/1.1";
        for (auto& c : connection_header)
            c = char(std::tolower(uint8_t(c)));
        if (connection_header == "close")
            keep_alive = false;
        else if (connection_header == "keep-alive")
            keep_alive = true;
        // Handled before the counters and the record, so steering the peer leaves no trace in what
        // a test measures. Only a POST changes the scenario; other methods just read the counts.
        if (control) {
            std::string error;
            if (request->method == "POST"
                && !peer.scenario.apply(std::string(request->body.begin(), request->body.end()), error)) {
                const std::string text = "bad scenario line: " + error + "\n";
                connection.respond(400, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
                return;
            }
            const std::string counts = "connections = " + std::to_string(peer.connections.load())
                + "\nrequests = " + std::to_string(peer.requests.load()) + "\n";
            if (!connection.respond(200, std::span(reinterpret_cast<const uint8_t*>(counts.data()), counts.size()),
                    keep_alive)
                || !keep_alive)
                return;
            continue;
        }
        if (!counted) {
            ++peer.connections;
            counted = true;
        }
        ++peer.requests;
        bool go_on;
        if (request->method == "POST") {
            go_on = serve_post(peer, connection, *request, keep_alive);
        } else if (request->method == "GET") {
            go_on = serve_get(peer, connection, *request, keep_alive);
        } else {
            peer.record({ { "method", request->method }, { "form", request->form }, { "target", request->target },
                { "answer", 404 } });
            go_on = connection.respond(404, {}, keep_alive);
        }
        if (!go_on || !keep_alive)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: central_server_peer RECORD-FILE PICTURE-FOLDER [SERVED-FOLDER]\n");
        return 2;
    }
    // A test that dies must not leave its server running.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal will never come; the changed
    // parent id reveals that.
    if (::getppid() != parent)
        return 1;
    Peer peer;
    peer.record_path = argv[1];
    peer.picture_folder = argv[2];
    if (argc == 4)
        peer.served_folder = argv[3];

    // The zeroed flags leave out SA_RESTART, so a signal interrupts a waiting call and does not
    // let it resume.
    struct sigaction action {};
    action.sa_handler = on_term;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname reads it back.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("central_server_peer: listen");
        return 1;
    }
    // Printed only once the socket listens, so whoever reads the port can connect at once.
    std::printf("%d\n", ntohs(address.sin_port));
    // Output to a pipe is held in a buffer, and a test waiting for the port would otherwise not
    // see it.
    std::fflush(stdout);

    std::vector<std::thread> threads;
    while (!g_stop) {
        pollfd p { listener, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A reply's head and body go out at once: no wait for the client's
        // delayed acknowledgement between the two writes.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            std::lock_guard lock(peer.fds_mutex);
            peer.open_fds.insert(fd);
        }
        threads.emplace_back([&peer, fd] { serve(peer, fd); });
    }
    {
        // shutdown wakes a thread blocked in recv, while the close is left to its Connection. The
        // lock keeps descriptors from being closed during the walk, and must be released before
        // the joins, because a finishing thread needs it in OpenFd.
        std::lock_guard lock(peer.fds_mutex);
        for (int fd : peer.open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The threads hold references to peer, a local of main, so all of them must end before it
    // returns.
    for (auto& thread : threads)
        thread.join();
    ::close(listener);
    return 0;
}
