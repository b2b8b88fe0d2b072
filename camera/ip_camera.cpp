#include "camera/ip_camera.h"

#include "camera/information_block_opener.h"
#include "camera/motion_settings.h"
#include "platform/clock.h"
#include "platform/frame.h"
#include "platform/trace_points.h"

#include <cstdio>
#include <utility>

namespace kov {

namespace {

using platform::Millis;

// How long Check waits for a picture, in the steps it looks in.
constexpr int kCheckSteps = 500;
constexpr Millis kCheckStep { 10 };
// A camera that keeps sending what cannot be decoded is logged once a minute.
constexpr Millis kRepeatedLineInterval { 60000 };
constexpr size_t kCommentLimit = kCameraCommentBufferSize - 1;

// The record as the engine keeps it: the camera's number (and its record
// mutex) first, then the three blocks.
CameraSettings& copy_record(const CameraSettings& from, CameraSettings& into)
{
    if (into.GetNumber() != from.GetNumber())
        into.SetNumber(from.GetNumber());
    into.SetGeneralBlock(from.GeneralBlock());
    into.SetIpBlock(from.IpBlock());
    into.Mask() = from.Mask();
    return into;
}

std::string could_not_connect_line(const std::string& name)
{
    char text[400];
    std::snprintf(text, sizeof text, "Could not connect to camera %s !", name.c_str());
    return text;
}

constexpr char kUndecodableCause[] = "not a JPEG picture";

} // namespace

IpCamera::IpCamera(const CameraSettings& settings, PictureWriter& writer)
    : m_alarm(copy_record(settings, m_settings), CameraEngineKind::Ip, writer)
    , m_publisher(settings.GetNumber())
    , m_endpoint(CameraEndpoint::from(settings))
{
    m_ticker.set_settings(MotionSettings::from(settings));
}

IpCamera::~IpCamera()
{
    const bool was_running = running();
    m_preview = false;
    m_detect = false;
    if (was_running)
        stop_running();
}

void IpCamera::SetPreview(bool on)
{
    prepare_folders_once();
    const bool was_running = running();
    m_preview = on;
    if (!was_running && running())
        start_running();
    else if (was_running && !running())
        stop_running();
}

void IpCamera::SetDetect(bool on)
{
    prepare_folders_once();
    const bool was_running = running();
    {
        std::lock_guard lock(m_mutex);
        m_alarm.SetDetect(on);
    }
    m_detect = on;
    if (!was_running && running())
        start_running();
    else if (was_running && !running())
        stop_running();
}

void IpCamera::ResetDetect()
{
    std::lock_guard lock(m_mutex);
    m_alarm.ResetDetect();
}

int IpCamera::Check()
{
    // Only a picture decoded after the check began shows that the camera is
    // there now.
    const uint64_t frames_before = m_frames.load();
    const uint64_t undecodable_before = m_undecodable.load();
    auto picture_came = [&] { return m_connected.load() && m_frames.load() > frames_before; };
    for (int step = 0; step < kCheckSteps && !picture_came(); ++step)
        platform::sleep_for(kCheckStep);
    const bool came = picture_came();
    prepare_folders_once();

    std::string cause = m_undecodable.load() > undecodable_before ? std::string(kUndecodableCause)
        : m_fetcher                                                ? m_fetcher->failure_cause()
                                                                   : std::string();
    if (cause.empty())
        cause = "no picture in " + std::to_string(kCheckSteps * kCheckStep.count() / 1000) + " s";
    std::lock_guard lock(m_mutex);
    if (!came) {
        m_logger.WriteError(could_not_connect_line(m_settings.GetName()));
        m_logger.WriteError("Camera " + m_settings.GetName() + ": " + cause);
        return 0;
    }
    return m_alarm.alarm_posted() ? 0 : 1;
}

void IpCamera::UseSettings(const CameraSettings& settings)
{
    {
        std::lock_guard lock(m_mutex);
        copy_record(settings, m_settings);
    }
    m_ticker.set_settings(MotionSettings::from(settings));

    CameraEndpoint endpoint = CameraEndpoint::from(settings);
    if (endpoint == m_endpoint)
        return;
    m_endpoint = std::move(endpoint);
    if (!m_fetcher)
        return;
    // Stopped before it is replaced: its poll thread reads the pointer.
    const bool was_fetching = m_fetcher->running();
    m_fetcher->stop();
    m_fetcher = make_fetcher();
    if (was_fetching) {
        m_connected.store(false);
        m_fetcher->start();
    }
}

IpCamera::Counts IpCamera::counts() const
{
    return { m_pictures.load(), m_frames.load(), m_undecodable.load() };
}

std::string IpCamera::comment() const
{
    std::lock_guard lock(m_mutex);
    return m_comment;
}

void IpCamera::prepare_folders_once()
{
    std::lock_guard lock(m_mutex);
    if (m_folders_prepared)
        return;
    m_folders_prepared = true;
    // A failure is logged by the storage; the camera runs on and the storage
    // tries each picture on its own.
    (void)m_alarm.PrepareFolders();
}

void IpCamera::start_running()
{
    m_connected.store(false);
    m_ticker.Start();
    if (!m_fetcher)
        m_fetcher = make_fetcher();
    m_fetcher->start();
}

void IpCamera::stop_running()
{
    m_ticker.Stop();
    if (m_fetcher)
        m_fetcher->stop();
}

std::unique_ptr<CameraHttpFetcher> IpCamera::make_fetcher()
{
    CameraHttpFetcher::Callbacks callbacks;
    callbacks.on_picture = [this](JpegPicture&& picture) { on_picture(std::move(picture)); };
    callbacks.on_fetch_end = [this](FetchOutcome outcome) { on_fetch_end(outcome); };
    callbacks.pacer = &m_ticker;
    return std::make_unique<CameraHttpFetcher>(m_endpoint, std::move(callbacks));
}

void IpCamera::on_fetch_end(FetchOutcome outcome)
{
    if (outcome == FetchOutcome::Done || !m_connected.exchange(false))
        return;
    // A camera that drops while it guards is worth a line, once a minute.
    const std::string cause = m_fetcher ? m_fetcher->failure_cause() : std::string();
    std::lock_guard lock(m_mutex);
    if (m_alarm.detecting() && m_alarm.state().armed != 0)
        log_limited(m_last_loss_line, "Camera " + m_settings.GetName() + " lost its connection: " + cause);
}

void IpCamera::on_picture(JpegPicture&& picture)
{
    platform::trace_point("camera picture cut");
    m_pictures.fetch_add(1);
    std::lock_guard lock(m_mutex);
    // Every picture's comment counts; a picture without one keeps the last.
    if (picture.comment)
        take_comment(*picture.comment);
    // At most one picture per tick is decoded; the others pass undecoded.
    if (!m_ticker.take())
        return;
    process(picture);
}

void IpCamera::take_comment(const JpegComment& comment)
{
    if (comment.kind == JpegComment::Kind::Text) {
        size_t length = std::min(comment.data.size(), kCommentLimit);
        m_comment.assign(comment.data.begin(), comment.data.begin() + std::ptrdiff_t(length));
        return;
    }
    // A block that cannot be opened leaves the comment empty.
    std::optional<std::string> opened = open_information_block(comment.data, m_fetcher ? m_fetcher->session_cookie() : "");
    m_comment = opened ? opened->substr(0, kCommentLimit) : std::string();
}

void IpCamera::log_limited(std::optional<platform::SteadyTime>& last, const std::string& text)
{
    auto now = platform::current_clock().steady_now();
    if (last && now - *last < kRepeatedLineInterval)
        return;
    last = now;
    m_logger.WriteError(text);
}

void IpCamera::process(const JpegPicture& picture)
{
    // Colour is made only for whoever needs it: a live reader, the turn or
    // the time stamp (both of which re-encode the stored picture). Otherwise
    // the detector works on the picture's brightness, which libjpeg decodes
    // for a fraction of the colour frame's cost.
    const bool turned = m_settings.GetRotate180() != 0;
    const bool stamped = m_settings.GetTimeInPicture() != 0;
    const bool watched = m_publisher.HasReader();
    const bool colour = watched || turned || stamped;

    // libjpeg-turbo keeps its state per decompressor: every camera decodes
    // on its own thread, with no lock across cameras or programs.
    auto decoded = colour ? platform::decode_jpeg(picture.bytes, m_decoded) : platform::decode_jpeg_grey(picture.bytes, m_decoded);
    if (!decoded) {
        m_undecodable.fetch_add(1);
        log_limited(m_last_decode_line, "jpeg could not encoded.");
        return;
    }
    platform::trace_point(colour ? "camera frame decoded" : "camera frame decoded grey");
    const int width = colour ? m_decoded.frame.width : m_decoded.grey.width;
    const int height = colour ? m_decoded.frame.height : m_decoded.grey.height;
    m_settings.SetFrameRect({ 0, 0, width, height });
    m_connected.store(true);

    if (!colour) {
        m_alarm.ProcessGrey(m_decoded.grey.view());
        m_alarm.StorePicture(std::span<const uint8_t>(picture.bytes));
        m_frames.fetch_add(1);
        return;
    }

    platform::Frame& frame = m_decoded.frame;
    if (turned)
        platform::turn_frame_180(frame);
    m_alarm.ProcessFrame(frame);
    // The stored picture shows what the live frame shows: a turned or
    // stamped frame is encoded (only when a picture is stored), otherwise the
    // picture is kept as it came.
    if (turned || stamped)
        m_alarm.StorePicture(frame.view());
    else
        m_alarm.StorePicture(std::span<const uint8_t>(picture.bytes));

    if (watched) {
        if (auto published = m_publisher.PublishFrame(frame, m_comment); !published)
            log_limited(m_last_publish_line, "Cannot publish the frame of camera " + m_settings.GetName() + ": " + published.error().message);
        else
            m_last_publish_line.reset();
    }
    m_frames.fetch_add(1);
}

std::unique_ptr<CameraEngine> make_ip_camera(const CameraSettings& settings)
{
    return std::make_unique<IpCamera>(settings);
}

} // namespace kov
