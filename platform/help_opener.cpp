/*
 * Builds topic strings and either appends one to a record file or starts the desktop's opener on
 * the file part. open_help_topic chooses between the two from the profile, and it relies on the
 * separator that help_topic puts between file and page.
 */
#include "platform/help_opener.h"

#include "platform/file_names.h"
#include "platform/process_launch.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr char kTopicSeparator[] = "::/";
constexpr char kDesktopOpener[] = "/usr/bin/xdg-open";

Status record_topic(const std::string& record, const std::string& topic)
{
    UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        return Error::from_errno("open " + record);
    std::string line = topic + "\n";
    // One write with O_APPEND keeps the lines of several writers whole.
    if (::write(fd.get(), line.data(), line.size()) != ssize_t(line.size()))
        return Error::from_errno("write " + record);
    return {};
}

} // namespace

std::string help_topic(std::string_view root, std::string_view file, std::string_view page)
{
    std::string topic(root);
    // An empty root gets no slash, so the topic stays relative instead of starting at "/".
    if (!topic.empty() && topic.back() != '/')
        topic += '/';
    topic += kHelpFolder;
    topic += '/';
    topic += file;
    topic += kTopicSeparator;
    topic += page;
    return topic;
}

Status open_help_topic(const std::string& topic)
{
    const std::string& record = profile().help_record;
    if (!record.empty())
        return record_topic(record, topic);

    // The desktop's opener knows files, not pages inside them.
    ProcessStart start;
    start.program = kDesktopOpener;
    // "x/a.chm::/Tray.htm" is cut to "x/a.chm"; without a separator find returns npos and substr
    // keeps the whole text.
    start.arguments = { topic.substr(0, topic.find(kTopicSeparator)) };
    auto started = start_detached(start);
    if (!started.ok())
        return started.error();
    return {};
}

} // namespace kov::platform
