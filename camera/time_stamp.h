// The time stamp a camera draws into its pictures: " name Day Mon dd hh:mm:ss
// [UTC ]yyyy ", white on black in DejaVu Sans Mono 12 pixels high, over the
// first 352 columns of the top 15 lines of the frame; what lies outside the
// frame is not drawn. Without the font nothing is drawn (load() says why).
// One object per frame thread; not thread-safe.
#pragma once

#include "foundation/system_time_fields.h"
#include "platform/clock.h"
#include "platform/frame.h"
#include "platform/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kov {

inline constexpr int kTimeStampWidth = 352;
inline constexpr int kTimeStampHeight = 15;
inline constexpr int kTimeStampFontPixels = 12;
inline constexpr char kTimeStampFontPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// The stamp's text for a camera at `time`, in UTC (with "UTC") or local time.
std::string time_stamp_text(std::string_view camera_name, platform::SystemTime time, TimeBase);

class TimeStampDrawer {
public:
    explicit TimeStampDrawer(std::string font_path = kTimeStampFontPath);
    ~TimeStampDrawer();
    TimeStampDrawer(const TimeStampDrawer&) = delete;
    TimeStampDrawer& operator=(const TimeStampDrawer&) = delete;

    // Loads the font once; later calls give the first call's answer.
    platform::Status load();
    bool has_font() const;

    // Draws `text` into the frame; does nothing without the font.
    void draw(platform::Frame& frame, std::string_view text);

private:
    struct Font;
    std::string m_font_path;
    std::unique_ptr<Font> m_font;
    std::optional<platform::Status> m_loaded;
};

} // namespace kov
