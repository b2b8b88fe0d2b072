// An alarm history in a test machine: alarm messages and the stored pictures
// of one camera, each file at a time the test chooses.
#pragma once

#include "platform/file_names.h"
#include "platform/shared_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kov::web::testing {

class PictureHistory {
public:
    // A time in the past from which the tests count: 2024-05-01 10:00:00 UTC.
    static platform::SystemTime at(int seconds)
    {
        using namespace std::chrono;
        return sys_days(year(2024) / 5 / 1) + hours(10) + std::chrono::seconds(seconds);
    }

    PictureHistory(std::string install_root, int camera)
        : m_root(std::move(install_root))
        , m_pictures(m_root + "/" + platform::kAlarmFolder + "/" + platform::kCameraFolderPrefix + std::to_string(camera)
              + "/" + platform::kPicturesFolder)
    {
    }

    const std::string& picture_folder() const { return m_pictures; }
    std::string message_folder() const { return m_root + "/" + platform::kPostBoxMessagesFolder; }

    void add_message(int seconds, const std::string& text)
    {
        add_file(message_folder() + "/m" + std::to_string(seconds + 100000) + ".msg", at(seconds), text);
    }
    // Picture `number` ("%.8d.jpg"); any bytes will do for the server.
    void add_picture(int number, int seconds, const std::string& bytes = "\xff\xd8\xff\xd9")
    {
        add_file(picture_path(number), at(seconds), bytes);
    }
    std::string picture_path(int number) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%.8d.jpg", number);
        return m_pictures + name;
    }
    // No message and no picture.
    void clear()
    {
        std::error_code ec;
        std::filesystem::remove_all(message_folder(), ec);
        std::filesystem::remove_all(m_pictures, ec);
    }

private:
    static void add_file(const std::string& path, platform::SystemTime time, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_TRUE(platform::set_file_creation_time(path, time).ok()) << path;
    }

    std::string m_root;
    std::string m_pictures;
};

} // namespace kov::web::testing
