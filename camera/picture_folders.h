// One camera's folders and file names: the camera folder "Alarm/Cam<n>", its
// picture folder "JPG" with numbered pictures "%8.8lu.jpg", the pre-alarm
// folder "JPG/Temp" ("%5.5ld.jpg" and unconfirmed messages), the job folder
// "JPG/Ftp" and the post box. Numbers only ever go up from the highest
// picture there is, and a name that exists is never handed out again, so no
// picture is written over. Used by the camera's frame thread only.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr uint32_t kLastPictureNumber = 99999999;
inline constexpr int kPictureNameAttempts = 100000;

// A numbered picture's file name, "%8.8lu.jpg"; its FTP job, "%8.8lu.ipr".
std::string picture_file_name(uint32_t number);
// A pre-alarm picture's file name, "%5.5ld.jpg".
std::string prealarm_file_name(int32_t number);
std::string ftp_job_file_name(uint32_t number);
// The picture-mail job's name, "<name>_%8.8lu.ipr", with the camera name made
// safe for a file name: no separators, no drive or wildcard characters, no
// control characters, no leading dot, short enough for the name limit.
std::string mail_job_file_name(std::string_view camera_name, uint32_t number);
std::string safe_file_name_part(std::string_view camera_name);

struct NumberedPicture {
    std::string path;
    uint32_t number;
};

class PictureFolders {
public:
    // The camera's folders under `root` (the installation root).
    PictureFolders(std::string root, int camera_number);

    // Creates every folder (those there already are kept) and empties the
    // pre-alarm folder.
    platform::Status prepare();

    // Deletes the pre-alarm folder's pictures, then its messages.
    void empty_prealarm_folder();

    // Sets the next picture number just above the highest numbered picture in
    // the picture folder (0 when there is none, or after 99999999).
    void FirstFreePictureNumber();
    // The next picture name that does not exist, counting from the picture
    // number (99999999 is followed by 0); the number moves past it.
    platform::Result<NumberedPicture> NextPictureName();
    // The pre-alarm folder's next name; the count goes up.
    std::string NextPrealarmName();

    uint32_t picture_number() const { return m_picture_number; }
    void set_picture_number(uint32_t number) { m_picture_number = number; }
    int32_t prealarm_count() const { return m_prealarm_count; }
    void reset_prealarm_count() { m_prealarm_count = 0; }

    const std::string& root() const { return m_root; }
    const std::string& camera_folder() const { return m_camera_folder; }
    const std::string& picture_folder() const { return m_picture_folder; }
    const std::string& prealarm_folder() const { return m_prealarm_folder; }
    const std::string& job_folder() const { return m_job_folder; }
    const std::string& post_box() const { return m_post_box; }
    const std::string& messages_folder() const { return m_messages_folder; }

private:
    std::string m_root;
    std::string m_camera_folder;
    std::string m_picture_folder;
    std::string m_prealarm_folder;
    std::string m_job_folder;
    std::string m_post_box;
    std::string m_messages_folder;
    uint32_t m_picture_number { 0 };
    int32_t m_prealarm_count { 0 };
};

} // namespace kov
