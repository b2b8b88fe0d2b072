// The alarm report through the connection module, loaded in this process on a
// bench machine with the three peers (central server, SMTP, FTP) and a local
// network: per run StartAlarm, one alarm message and one picture with its two
// upload jobs published as the camera module publishes them, then the times
// until the central server recorded the text (35003), the mail server the
// text mail and the FTP server the picture, and the time StopAlarm takes.
// Median and worst of 20 runs are counters in milliseconds; the time is the
// median until the text. Trace marks (the profile's trace_points file): the
// module's "connection alarm start"/"connection alarm stop" and this
// program's "report posted", "report text", "report mail", "report picture".
//   build/bench/kovra_bench --benchmark_filter=AlarmReport      (as root)
#include "camera/picture_folders.h"
#include "foundation/connection_settings.h"
#include "foundation/ftp_settings.h"
#include "foundation/message_poster.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/upload_job.h"
#include "platform/component.h"
#include "platform/trace_points.h"
#include "tests/support/camera_records.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/report_records.h"
#include "tests/support/smtp_peer.h"
#include "uplink/recipient_settings.h"
#include "uplink/server_list_settings.h"
#include "uplink/smtp_settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace kov;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 20;
constexpr char kCamera[] = "Hall";
constexpr char kSite[] = "benchsit";
constexpr auto kArrivalBound = std::chrono::seconds(30);
constexpr uintmax_t kPictureSize = 20000;

struct AlarmReportRig {
    kov::testing::TestMachine machine;
    std::optional<kov::testing::CentralServerPeer> central;
    std::optional<kov::testing::FtpPeer> homepage;
    std::optional<kov::testing::SmtpPeer> mail;

    AlarmReportRig()
    {
        machine.write_profile("trace_points = " + machine.state_dir() + "/trace_points\n");
        central.emplace();
        homepage.emplace();
        mail.emplace();
        ServerListSettings list;
        list.SetAddress(0, central->address());
        list.Save();
        ConnectionSettings connection;
        connection.Load();
        connection.SetNoConnection(0);
        connection.SetUseModem(0);
        connection.SetMinAlarmMinutes(1);
        connection.SetMaxAlarmMinutes(2);
        connection.Save();
        kov::testing::write_alarming_ip_camera(0, kCamera, 9);
        kov::testing::homepage_on(*homepage, kSite, false); // the picture alone
        kov::testing::mail_through(*mail);
        EmailSettings owner;
        owner.SetName("Owner");
        owner.SetAddress("owner@kovra.test");
        owner.SetEnabled(true);
        owner.Save(0);
        SmsSettings phone;
        phone.SetName("Phone");
        phone.SetPhoneNumber("0612345678");
        phone.SetEnabled(true);
        phone.Save(0);
    }

    std::string root() { return machine.install_root(); }
    std::string pictures() { return root() + "/Alarm/Cam0/JPG"; }

    size_t texts()
    {
        size_t count = 0;
        for (const auto& line : central->record())
            count += line.value("code", 0) == 35003;
        return count;
    }

    // The picture, its FTP and mail jobs, then the message, as the camera
    // module writes them.
    void publish(uint32_t number)
    {
        fs::create_directories(pictures() + "/Ftp");
        fs::create_directories(root() + "/PostBox");
        const std::string picture = pictures() + "/" + picture_file_name(number);
        std::vector<char> bytes(kPictureSize);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + number);
        std::ofstream(picture, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        UploadJob job;
        (void)job.SetLocalPath(picture);
        (void)job.SetFileName(picture_file_name(number));
        (void)job.SetCameraName(kCamera);
        job.SetSize(int32_t(bytes.size()));
        (void)job.Write(pictures() + "/Ftp", ftp_job_file_name(number));
        (void)job.Write(root() + "/PostBox", mail_job_file_name(kCamera, number));
        (void)publish_message_file(root() + "/PostBox", "KOVRA Alarm motion in the hall\r\n");
        platform::trace_point("report posted");
    }
};

struct Spread {
    double median_ms { 0 }, worst_ms { 0 };
};

Spread spread_of(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return { n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.back() };
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_AlarmReport(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("the connection module serves the system account only: run as root");
        return;
    }
    AlarmReportRig rig;
    platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
    platform::InterfacePtr<ICONNECT> connection;
    if (!platform::succeeded(platform::component_runtime().create_instance(CLSID_CONNECT, connection))) {
        state.SkipWithError("kovcom is not registered");
        return;
    }
    std::vector<double> text_ms, mail_ms, picture_ms, stop_ms;
    uint32_t number = 0;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run, ++number) {
            const size_t texts = rig.texts();
            const size_t mails = rig.mail->lines("message").size();
            const std::string uploaded
                = rig.homepage->root() + "/www/" + kSite + "/Cam0/JPG/" + picture_file_name(number);
            const auto start = std::chrono::steady_clock::now();
            connection->StartAlarm();
            rig.publish(number);
            std::optional<double> text, mail, picture;
            while ((!text || !mail || !picture) && std::chrono::steady_clock::now() - start < kArrivalBound) {
                if (!text && rig.texts() > texts) {
                    text = ms_since(start);
                    platform::trace_point("report text");
                }
                if (!mail && rig.mail->lines("message").size() > mails) {
                    mail = ms_since(start);
                    platform::trace_point("report mail");
                }
                std::error_code error;
                // The FTP server makes the file as the transfer starts: only its whole size counts.
                if (!picture && fs::file_size(uploaded, error) == kPictureSize && !error) {
                    picture = ms_since(start);
                    platform::trace_point("report picture");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto stopping = std::chrono::steady_clock::now();
            connection->StopAlarm();
            stop_ms.push_back(ms_since(stopping));
            if (!text || !mail || !picture) {
                state.SkipWithError("a delivery did not arrive within 30 s");
                return;
            }
            text_ms.push_back(*text);
            mail_ms.push_back(*mail - *text);
            picture_ms.push_back(*picture - *text);
        }
        state.SetIterationTime(spread_of(text_ms).median_ms / 1e3);
    }
    for (const auto& [name, values] : { std::pair { "text", &text_ms }, std::pair { "mail_after_text", &mail_ms },
             std::pair { "picture_after_text", &picture_ms }, std::pair { "stop", &stop_ms } }) {
        const Spread spread = spread_of(*values);
        state.counters[std::string(name) + "_med_ms"] = spread.median_ms;
        state.counters[std::string(name) + "_max_ms"] = spread.worst_ms;
    }
}
BENCHMARK(BM_AlarmReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
