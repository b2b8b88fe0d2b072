// A worker session's thread and the jobs it sends: alarm messages as text
// messages, picture-mail jobs in batches, and the single test picture.
#include "uplink/server_session.h"

#include "foundation/http_server_settings.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/record_support.h"
#include "platform/component.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/thread_priority.h"
#include "uplink/connection_worker.h"
#include "uplink/delivery_memory.h"
#include "uplink/recipient_settings.h"
#include "uplink/server_messages.h"
#include "uplink/smtp_settings.h"

#include <cstring>
#include <mutex>
#include <thread>

namespace kov {

namespace {

constexpr char kMessagePattern[] = "*.msg";
constexpr char kTestCameraName[] = "Test bericht";
constexpr platform::Millis kPollPeriod { 500 };
constexpr platform::Millis kCancelRepeat { 50 };
constexpr int kPostAttempts = 4;
constexpr int kMaxFailedOpens = 3;
constexpr size_t kBatchByteLimit = 30000;
constexpr int kWorkerSessions = 5;

std::mutex g_open_hook_mutex;
std::function<void(const std::string&)> g_open_hook;

void run_open_hook(const std::string& path)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(g_open_hook_mutex);
        hook = g_open_hook;
    }
    if (hook)
        hook(path);
}

// Session n's picture-mail jobs: the tens digit of the picture number is the
// given digit ("Cam1_00000031.ipr" for 3).
std::string picture_job_pattern(int digit) { return "*_??????" + std::to_string(digit) + "?.ipr"; }

bool has_files(const std::string& folder, const std::string& pattern)
{
    auto listed = platform::list_folder(folder, pattern, platform::ListKind::FilesOnly);
    return listed && !listed->empty();
}

void append_entry(std::string& list, const std::string& entry)
{
    if (!list.empty())
        list += ",";
    list += entry;
}

// "name<address>" of every enabled e-mail recipient (only those who take
// pictures, when asked), read as one state of the list.
std::string email_list(SettingsStore& store, bool pictures_only)
{
    std::string list;
    for (const EmailRecord& entry : read_numbered_records(store, kEmailList, EmailSettings().record())) {
        if (!entry.Enabled || (pictures_only && !entry.AttachPictures))
            continue;
        append_entry(list, text_field(entry.Name) + "<" + text_field(entry.Address) + ">");
    }
    return list;
}

std::string sms_list(SettingsStore& store)
{
    std::string list;
    for (const SmsRecord& entry : read_numbered_records(store, kSmsList, SmsSettings().record()))
        if (entry.Enabled)
            append_entry(list, text_field(entry.PhoneNumber));
    return list;
}

// The temporary log-in of the web server's random-user mode, as the
// recipients of an alarm get it.
std::string web_link(const HttpServerSettings& web)
{
    return "http://" + web.HostName() + ":" + std::to_string(web.GetPort()) + " User name: "
        + web.GetRandomUserName() + " Password: " + web.GetRandomPassword();
}

std::string joined_paths(const std::vector<std::string>& paths)
{
    std::string joined;
    for (const std::string& path : paths) {
        if (!joined.empty())
            joined += ", ";
        joined += path;
    }
    return joined;
}

struct ReadFile {
    std::string bytes;
    DeliveredFile identity;
    platform::SystemTime modified;
};

// A whole file with its size and time as they were while it was open.
platform::Result<ReadFile> read_shared(const std::string& path, platform::FileShare share)
{
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, share,
        platform::FileDisposition::OpenExisting);
    if (!file)
        return file.error();
    auto size = file->size();
    if (!size)
        return size.error();
    auto time = file->creation_time();
    if (!time)
        return time.error();
    auto bytes = file->read_all();
    if (!bytes)
        return bytes.error();
    return ReadFile { std::move(*bytes), delivered_file(path, *size, *time), *time };
}

// One job of a picture-mail batch.
struct BatchEntry {
    DeliveredFile job_file;
    UploadJobRecord job;
    std::string picture_path;
    std::vector<uint8_t> picture;
};

struct Batch {
    std::vector<BatchEntry> entries;
    std::string recipients; // of the first job
    size_t bytes { kFillerSize };

    bool full() const { return entries.size() >= kMaxPicturesPerMail || bytes > kBatchByteLimit; }
};

} // namespace

struct ServerSession::Worker {
    std::atomic<int> ready { 0 };
    std::thread thread;
    // Set by StopThread and when the session is made ready: the pause ends at
    // once, so waiting work goes out as soon as the line is up.
    platform::Event wake;
    platform::Event ended; // set by the thread as it ends
    // The mail client, made and used on the session thread only; its cancel
    // interface is also reached from the stopping thread, under the mutex.
    platform::InterfacePtr<ISmtpClient> client;
    std::mutex cancel_mutex;
    platform::InterfacePtr<ISmtpCancel> cancel;

    static void run(ServerSession&);
    static void make_mail_client(Worker&);
    static int post_repeatedly(ServerSession&, ServerCode, std::span<const uint8_t> payload, bool show_messages);
    static int send_text(ServerSession&, std::string_view text, bool show_messages, const SystemTimeFields& time,
        const DeliveredFile* file);
    static int send_batch(ServerSession&, Batch&, bool post_way, bool mail_way);
    static std::string post_box(const ServerSession& session) { return session.m_root + "/" + platform::kPostBoxFolder; }
};

void ServerSession::WorkerEnd::operator()(Worker* worker) const { delete worker; }

ServerSession::Worker* ServerSession::make_worker() { return new Worker; }

void ServerSession::set_message_open_hook_for_testing(std::function<void(const std::string&)> hook)
{
    std::lock_guard lock(g_open_hook_mutex);
    g_open_hook = std::move(hook);
}

void ServerSession::SetReady(int ready)
{
    m_worker->ready = ready;
    if (ready)
        m_worker->wake.set();
}

int ServerSession::ready() const { return m_worker->ready; }

void ServerSession::StartThread()
{
    Worker& worker = *m_worker;
    if (worker.thread.joinable())
        return;
    m_run = true;
    worker.wake.reset();
    worker.ended.reset();
    worker.thread = std::thread([this] { Worker::run(*this); });
}

void ServerSession::StopThread()
{
    Worker& worker = *m_worker;
    if (!worker.thread.joinable())
        return;
    m_run = false;
    worker.wake.set();
    // A mail send blocks the session thread until its own time-outs; the
    // cancel ends it from here. It is repeated, since a send that begins
    // just after one cancel is ended by the next.
    while (!worker.ended.is_set()) {
        {
            std::lock_guard lock(worker.cancel_mutex);
            if (worker.cancel)
                worker.cancel->Cancel();
        }
        worker.ended.wait(kCancelRepeat);
    }
    worker.thread.join();
}

void ServerSession::Worker::make_mail_client(Worker& worker)
{
    const SmtpSettings smtp;
    if (smtp.GetMailViaServer())
        return;
    platform::InterfacePtr<ISmtpClient> client;
    // Without the mail client the session goes on without it.
    if (!platform::succeeded(platform::component_runtime().create_instance(CLSID_SmtpClient, client)))
        return;
    platform::InterfacePtr<ISmtpCancel> cancel;
    if (!platform::succeeded(client->query_interface(ISmtpCancel::iid, cancel.put())))
        cancel.reset();
    worker.client = std::move(client);
    std::lock_guard lock(worker.cancel_mutex);
    worker.cancel = std::move(cancel);
}

void ServerSession::Worker::run(ServerSession& session)
{
    Worker& worker = *session.m_worker;
    platform::set_current_thread_priority(platform::ThreadPriority::Lowest);
    {
        const platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
        if (platform::succeeded(apartment.result()))
            make_mail_client(worker);
        const std::string folder = post_box(session);
        const std::string own_patterns[] = { picture_job_pattern(session.m_index),
            picture_job_pattern(session.m_index + kWorkerSessions) };
        while (session.m_run) {
            if (session.m_index == 0 && has_files(folder, kMessagePattern)) {
                (void)platform::signal_event_if_exists(kStartConnectionEvent);
                if (worker.ready)
                    session.SendPostBoxMessages();
            }
            if (has_files(folder, own_patterns[0]) || has_files(folder, own_patterns[1])) {
                (void)platform::signal_event_if_exists(kStartConnectionEvent);
                if (worker.ready)
                    session.SendPictureMail();
            }
            // A wake while the session runs is a readiness: taken here, so the
            // next pause waits again. A stop ends the loop whatever is reset.
            if (worker.wake.wait(kPollPeriod) && session.m_run)
                worker.wake.reset();
        }
        session.m_connection.close();
        {
            std::lock_guard lock(worker.cancel_mutex);
            worker.cancel.reset();
        }
        worker.client.reset();
    }
    worker.ended.set();
}

int ServerSession::Worker::post_repeatedly(ServerSession& session, ServerCode code,
    std::span<const uint8_t> payload, bool show_messages)
{
    for (int attempt = 0; attempt < kPostAttempts && session.m_run; ++attempt)
        if (session.Post(code, payload, show_messages))
            return 1;
    return 0;
}

int ServerSession::SendPostBoxMessages()
{
    ConnectionSettings connection;
    connection.Load();
    HttpServerSettings web;
    const std::string folder = Worker::post_box(*this);
    delivery_memory().forget_gone(folder);
    auto listed = platform::list_folder(folder, kMessagePattern, platform::ListKind::FilesOnly);
    if (!listed)
        return 1;
    // Each file once per call: one the server refuses waits for the next
    // call instead of being posted again at once.
    int result = 1;
    int failed_opens = 0;
    for (const platform::FolderEntry& entry : *listed) {
        if (!m_run || failed_opens >= kMaxFailedOpens)
            break;
        const std::string path = folder + "/" + entry.name;
        run_open_hook(path);
        auto file = read_shared(path, platform::FileShare::Read);
        if (!file) {
            if (file.error().code == platform::ErrorCode::NotFound)
                continue; // delivered or removed meanwhile
            log_com("Could not open msgfile.");
            ++failed_opens;
            result = 0;
            continue;
        }
        // The web link travels with the message but never goes into the file
        // (its password would lie on disk in clear).
        std::string text = std::move(file->bytes);
        web.Load();
        if (web.GetEnabled() && web.GetRandomUserMode()) {
            const std::string link = web_link(web);
            if (text.find(link) == std::string::npos)
                text += link;
        }
        const SystemTimeFields time = system_time_fields(file->modified, TimeBase::Utc);
        result = connection.GetNoConnection() ? 1 : Worker::send_text(*this, text, false, time, &file->identity);
        if (!result)
            continue;
        auto removed = platform::remove_shared_file(path);
        if (removed.ok() || removed.error().code == platform::ErrorCode::NotFound)
            delivery_memory().forget(file->identity);
        else
            m_logger.WriteError("Session:" + std::to_string(session_number()) + ", " + removed.error().message);
    }
    return result;
}

int ServerSession::SendTextMessage(std::string_view text, bool show_messages, const SystemTimeFields& time)
{
    return Worker::send_text(*this, text, show_messages, time, nullptr);
}

int ServerSession::Worker::send_text(ServerSession& session, std::string_view text, bool show_messages,
    const SystemTimeFields& time, const DeliveredFile* file)
{
    const SmtpSettings smtp;
    const bool via_server = smtp.GetMailViaServer();
    const std::string emails = via_server ? email_list(session.m_store, false) : std::string();
    const std::string numbers = sms_list(session.m_store);
    if (via_server && emails.empty() && text.empty())
        return 1; // nothing to send

    DeliveryMemory& memory = delivery_memory();
    bool posted = file && memory.has(*file, DeliveryLeg::Post);
    if (!posted) {
        const auto payload = text_message_payload(process_filler(), time, emails, numbers, text);
        posted = post_repeatedly(session, ServerCode::TextMessage, payload, show_messages);
        if (posted && file)
            memory.note(*file, DeliveryLeg::Post);
    }
    Worker& worker = *session.m_worker;
    // The mail client is there only on a worker session's own thread.
    if (via_server || !worker.client || std::this_thread::get_id() != worker.thread.get_id())
        return posted ? 1 : 0;
    bool mailed = file && memory.has(*file, DeliveryLeg::Mail);
    if (!mailed && session.m_run) {
        int32_t sent = 0;
        worker.client->SendSMTPMessage(std::string(text).c_str(), show_messages ? 1 : 0, &sent);
        mailed = sent != 0;
        if (mailed && file)
            memory.note(*file, DeliveryLeg::Mail);
    }
    return posted && mailed ? 1 : 0;
}

int ServerSession::SendPictureMail()
{
    if (m_index < 0 || m_index >= kWorkerSessions)
        return 1;
    ConnectionSettings connection;
    connection.Load();
    m_server_list.Load();
    const SmtpSettings smtp;
    const bool no_connection = connection.GetNoConnection();
    const bool post_way = !no_connection && !m_server_list.GetNoPictureUpload();
    const bool mail_way = !smtp.GetMailViaServer() && !no_connection && m_worker->client
        && std::this_thread::get_id() == m_worker->thread.get_id();
    const std::string folder = Worker::post_box(*this);
    delivery_memory().forget_gone(folder);

    int result = 1;
    for (int digit : { m_index, m_index + kWorkerSessions }) {
        auto listed = platform::list_folder(folder, picture_job_pattern(digit), platform::ListKind::FilesOnly);
        if (!listed)
            continue;
        Batch batch;
        for (const platform::FolderEntry& entry : *listed) {
            if (!m_run)
                return 0;
            const std::string job_path = folder + "/" + entry.name;
            auto job_file = read_shared(job_path, platform::FileShare::None);
            if (!job_file) {
                // Gone: its handling ends. Held: left for the next call.
                if (job_file.error().code != platform::ErrorCode::NotFound)
                    log_com("Session:" + std::to_string(session_number()) + ", " + job_file.error().message);
                continue;
            }
            if (job_file->bytes.size() < kUploadJobSize) {
                m_logger.WriteError("Session:" + std::to_string(session_number()) + ", picture-mail job " + job_path
                    + " is shorter than a job record and is removed");
                (void)platform::remove_shared_file(job_path);
                continue;
            }
            BatchEntry item;
            item.job_file = job_file->identity;
            std::memcpy(&item.job, job_file->bytes.data(), kUploadJobSize);
            item.job.RecipientListLength = 0;
            item.job.Flag = 0;
            item.picture_path = text_field(item.job.LocalPath);
            auto picture = item.picture_path.empty() ? platform::Result<ReadFile>(platform::Error {
                                                           platform::ErrorCode::NotFound, "no picture named" })
                                                     : read_shared(item.picture_path, platform::FileShare::None);
            if (!picture) {
                if (picture.error().code != platform::ErrorCode::NotFound) {
                    log_com("Session:" + std::to_string(session_number()) + ", " + picture.error().message);
                    continue;
                }
                // The picture is gone: so is its job; the rest waits for the next call.
                if (platform::remove_shared_file(job_path).ok())
                    delivery_memory().forget(item.job_file);
                return result;
            }
            item.picture.assign(picture->bytes.begin(), picture->bytes.end());
            if (batch.entries.empty()) {
                batch.recipients = email_list(m_store, true);
                batch.bytes += batch.recipients.size();
            }
            batch.bytes += kUploadJobMailHeaderSize + item.picture.size();
            batch.entries.push_back(std::move(item));
            if (batch.full()) {
                result = Worker::send_batch(*this, batch, post_way, mail_way);
                if (result < 0)
                    return 0;
                batch = {};
            }
        }
        if (!batch.entries.empty()) {
            result = Worker::send_batch(*this, batch, post_way, mail_way);
            if (result < 0)
                return 0;
        }
    }
    return result;
}

// 1 when every job of the batch is done, 0 when the mail failed, -1 when
// every post failed (which ends the call).
int ServerSession::Worker::send_batch(ServerSession& session, Batch& batch, bool post_way, bool mail_way)
{
    DeliveryMemory& memory = delivery_memory();
    if (post_way) {
        // Only what the server has not taken yet; the recipient list goes
        // with the first picture of the post.
        std::vector<MailPicture> pictures;
        std::vector<const BatchEntry*> posted;
        for (const BatchEntry& entry : batch.entries) {
            if (memory.has(entry.job_file, DeliveryLeg::Post))
                continue;
            pictures.push_back({ entry.job, entry.picture });
            posted.push_back(&entry);
        }
        if (!pictures.empty()) {
            const auto payload = picture_mail_payload(process_filler(), pictures, batch.recipients);
            if (!post_repeatedly(session, ServerCode::PictureMail, payload, false))
                return -1;
            for (const BatchEntry* entry : posted)
                memory.note(entry->job_file, DeliveryLeg::Post);
        }
    } else {
        for (const BatchEntry& entry : batch.entries)
            memory.note(entry.job_file, DeliveryLeg::Post); // counts as sent
    }

    int result = 1;
    if (mail_way) {
        std::vector<std::string> paths;
        for (const BatchEntry& entry : batch.entries)
            if (!memory.has(entry.job_file, DeliveryLeg::Mail))
                paths.push_back(entry.picture_path);
        if (!paths.empty()) {
            int32_t sent = 0;
            if (session.m_run)
                session.m_worker->client->SendSMTPPics(joined_paths(paths).c_str(), 0, &sent);
            if (sent) {
                for (const BatchEntry& entry : batch.entries)
                    memory.note(entry.job_file, DeliveryLeg::Mail);
            } else {
                result = 0;
            }
        }
    }
    for (const BatchEntry& entry : batch.entries) {
        const bool done = memory.has(entry.job_file, DeliveryLeg::Post)
            && (!mail_way || memory.has(entry.job_file, DeliveryLeg::Mail));
        if (done && platform::remove_shared_file(entry.job_file.path).ok())
            memory.forget(entry.job_file);
    }
    return result;
}

int ServerSession::SendTestPicture(const std::string& picture_path, bool show_messages)
{
    auto picture = read_shared(picture_path, platform::FileShare::None);
    if (!picture) {
        log_com("Session:" + std::to_string(session_number()) + ", " + picture.error().message);
        return 0;
    }
    UploadJob job;
    (void)job.SetFileName(platform::kTestPicture);
    (void)job.SetCameraName(kTestCameraName);
    (void)job.SetLocalPath(picture_path);
    job.SetTime(system_time_fields(platform::current_clock().now(), TimeBase::Utc));
    job.SetFlag(0);
    const MailPicture mail[] = { { job.Record(), std::vector<uint8_t>(picture->bytes.begin(), picture->bytes.end()) } };
    const auto payload = picture_mail_payload(process_filler(), mail, email_list(m_store, true));
    return Post(ServerCode::PictureMail, payload, show_messages);
}

} // namespace kov
