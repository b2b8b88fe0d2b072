/*
 * Composes alarm messages and publishes each as a file in two folders. WriteMessage fetches the
 * site line, builds the bytes once, hands them to publish_message_file for each folder and signals
 * the state change last. File names start from a generator seeded with the time and go on with
 * random ones when a name is taken. The two copies are independent: a failure is logged and the
 * loop goes on.
 */
#include "foundation/message_poster.h"

#include "foundation/error_log.h"
#include "foundation/ftp_settings.h"
#include "foundation/unique_file.h"
#include "platform/file_names.h"
#include "platform/paths.h"

#include <cctype>
#include <chrono>
#include <sys/stat.h>

namespace kov {

namespace {

// Bounds each search for a name, so that a folder full of taken names cannot hold the caller for
// ever.
constexpr int kNameAttempts = 1000;

// The run-time library's generator as the message names always used it,
// seeded with the time in seconds; kept per call so that no other user of the
// process generator is disturbed.
class TimeSeededGenerator {
public:
    explicit TimeSeededGenerator(platform::SystemTime now)
        : m_state(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()))
    {
    }
    int next()
    {
        // Unsigned on purpose: the product wraps modulo 2^32, where a signed one would be
        // undefined. Seed 0 gives state 2531011 and the result 38; results lie in 0..32767.
        m_state = m_state * 214013u + 2531011u;
        return int((m_state >> 16) & 0x7fff);
    }

private:
    uint32_t m_state;
};

std::string time_seeded_name(platform::SystemTime now)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    TimeSeededGenerator generator(now);
    std::string name;
    for (size_t i = 0; i < kMessageNameLength; ++i) {
        // Three separate statements fix the order of the draws; inside one expression the compiler
        // could choose it, and the name for a given second would change.
        const int d1 = generator.next();
        const int d2 = generator.next();
        const int d3 = generator.next();
        // The terms reach at most 3, 31 and 1, so the index stays within the 36 digits. Seed 0
        // draws 38, 7719 and 21238: 0 + 7 + 0 gives "7".
        name.push_back(kDigits[d1 / 8192 + d2 / 1024 + (d3 & 1)]);
    }
    return name;
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a link whose target is gone still counts as a taken name.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_scheme_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// scheme "://" host [":" port] [path], with no blanks or control characters,
// as the message's address line must stay one line.
bool parses_as_url(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    }
    const size_t separator = text.find("://");
    // The scheme needs at least one character and must start with a letter.
    if (separator == std::string_view::npos || separator == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (char c : text.substr(0, separator)) {
        if (!is_scheme_character(c))
            return false;
    }
    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information goes first, or the colon in "user:word@host" would be taken for the start
    // of a port.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority = authority.substr(at + 1);
    const size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        // At most five digits, all checked below, keep std::stoi from throwing; 99999 still
        // converts and then fails the range check.
        if (port.empty() || port.size() > 5)
            return false;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        }
        if (std::stoi(std::string(port)) > 65535)
            return false;
    }
    return !host.empty();
}

} // namespace

std::string alarm_message_time_stamp(platform::SystemTime time, TimeBase base)
{
    // The log line's stamp ends in a blank and eleven dots, then CR LF: the
    // message keeps the blank.
    static constexpr std::string_view kLogTail = "...........\r\n";
    // An empty text makes the log line nothing but stamp and tail. If the tail ever differs, the
    // line is kept whole, line end included.
    std::string stamp = error_log_line(time, base, "");
    if (stamp.ends_with(kLogTail))
        stamp.resize(stamp.size() - kLogTail.size());
    return stamp;
}

std::optional<std::string> alarm_site_address(std::string_view homepage, std::string_view first_folder)
{
    while (!homepage.empty() && homepage.back() == '/')
        homepage.remove_suffix(1);
    std::string address = std::string(homepage) + "/" + std::string(first_folder) + "/index.html";
    if (parses_as_url(address))
        return address;
    // "host:8080" takes this way: it has no "://" at first, and with the scheme in front 8080 is
    // read as the port.
    address = "http://" + address;
    if (parses_as_url(address))
        return address;
    return std::nullopt;
}

std::string alarm_message_bytes(std::string_view prefix, platform::SystemTime time, TimeBase base,
    std::string_view text, const std::optional<std::string>& site_line)
{
    std::string message(prefix);
    // No separator is added here: the stamp brings its own closing blank.
    message += alarm_message_time_stamp(time, base);
    message += text;
    if (site_line) {
        message += "\r\n";
        message += *site_line;
    }
    message += "\r\n";
    return message;
}

std::optional<std::string> alarm_site_line()
{
    FtpSettings ftp;
    if (!ftp.IsEnabled() || !ftp.IsAlarmPageEnabled())
        return std::nullopt;
    // An address that does not parse becomes "", as nullopt already means that the page is off.
    return alarm_site_address(ftp.GetHomePage(), ftp.GetDirectoryName(0)).value_or("");
}

platform::Result<std::string> publish_message_file(std::string_view folder, std::string_view message)
{
    const std::string base(folder);
    bool first = true;
    const platform::SystemTime now = platform::current_clock().now();
    // Captures by reference, so `first` outlives a call: when the publisher asks again, it gets a
    // random name and not the same one.
    auto next_name = [&]() -> std::string {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            // The first name is the one this second gives; later ones are drawn
            // from the kernel, so writers of one second do not follow each
            // other through the same names.
            std::string name = first ? time_seeded_name(now) : random_base36_name(kMessageNameLength);
            first = false;
            // Only the ".tmp" twin is looked up here; a taken ".msg" name is left to
            // publish_unique_file.
            if (!exists(base + "/" + name + kPreparedMessageExtension))
                return name + kMessageFileExtension;
        }
        return {};
    };
    return publish_unique_file(folder,
        { reinterpret_cast<const uint8_t*>(message.data()), message.size() }, next_name);
}

// The initializer reads m_store, which therefore must stay declared before m_time_base.
MessagePoster::MessagePoster()
    : m_time_base(m_store.UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local)
{
}

void MessagePoster::Post(std::string_view text)
{
    // Only this entry looks at the alarm state; a direct call of WriteMessage writes during a
    // running alarm too.
    if (m_store.GetAlarmState() == AlarmState::Alarm)
        return;
    WriteMessage(text);
}

void MessagePoster::WriteMessage(std::string_view text)
{
    const std::optional<std::string> site_line = alarm_site_line();
    // Built once, before the loop, so both copies carry the same stamp and address.
    const std::string message
        = alarm_message_bytes(kAlarmMessagePrefix, platform::current_clock().now(), m_time_base, text, site_line);

    const std::string root = m_store.RootFolder();
    // Each folder is paired with the member that receives its path; a copy that fails leaves that
    // member as it was.
    for (auto [relative, path] : { std::pair { platform::kPostBoxFolder, &m_post_box_path },
             std::pair { platform::kPostBoxMessagesFolder, &m_messages_path } }) {
        auto folder = platform::create_folders(root, relative);
        if (!folder) {
            m_store.LogError("Cannot write the alarm message: " + folder.error().message);
            continue;
        }
        auto published = publish_message_file(*folder, message);
        if (!published) {
            m_store.LogError("Cannot write the alarm message in " + *folder + ": " + published.error().message);
            continue;
        }
        *path = std::move(*published);
    }
    // Comes after both files, so whoever wakes on the event finds them in place. It is also set
    // when a copy failed.
    m_store.SignalStateChange();
}

std::string MessagePoster::MakeUniqueName(std::string_view folder)
{
    const std::string base(folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder);
    std::string name = time_seeded_name(platform::current_clock().now());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string candidate = base + "/" + name;
        // Both names must be free: a ".tmp" file marks a message that another writer may be
        // preparing under this name.
        if (!exists(candidate + kMessageFileExtension) && !exists(candidate + kPreparedMessageExtension))
            return candidate + kMessageFileExtension;
        name = random_base36_name(kMessageNameLength);
    }
    return base + "/" + name + kMessageFileExtension;
}

} // namespace kov
