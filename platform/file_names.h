// The system's file and folder names, each in its one spelling. Code builds
// paths from these with join_path or resolve_path (platform/paths.h), never
// from its own spelling of a name. Programs carry no ".exe"; a module's file
// is module_file_name(name).
#pragma once

#include <string>
#include <string_view>

namespace kov::platform {

// Folders below the installation root.
inline constexpr char kBinFolder[] = "BIN";
inline constexpr char kDataFolder[] = "Data";
inline constexpr char kAlarmFolder[] = "Alarm";
inline constexpr char kPostBoxFolder[] = "PostBox";
inline constexpr char kMessagesFolder[] = "Messages"; // in PostBox and in the central server's folder
inline constexpr char kPostBoxMessagesFolder[] = "PostBox/Messages";
inline constexpr char kServerFolder[] = "KOVRA Server";
inline constexpr char kServerMessagesFolder[] = "KOVRA Server/Messages";
inline constexpr char kUpdateFolder[] = "Update";
inline constexpr char kHelpFolder[] = "help";

// A camera's folder below the Alarm folder ("Cam" and the camera number), its
// picture folder, and the picture folder's work folders.
inline constexpr char kCameraFolderPrefix[] = "Cam";
inline constexpr char kCameraFolderFormat[] = "Cam%d";
inline constexpr char kPicturesFolder[] = "JPG";
inline constexpr char kTempFolder[] = "Temp";
inline constexpr char kFtpFolder[] = "Ftp";

// Logs in the Data folder.
inline constexpr char kHistoryLog[] = "History.log";
inline constexpr char kAlarmHistoryLog[] = "Ahistory.log";
inline constexpr char kLast5Log[] = "Last5.log";
inline constexpr char kErrorLog[] = "Error.log";
inline constexpr char kComLog[] = "Com.log";
inline constexpr char kWebDailyLogFormat[] = "http%Y%m%d.log"; // strftime format

// Pages: the history page in the Alarm folder, the camera index and the
// alarm-page template in the Data folder (each camera's copy in its folder).
inline constexpr char kHistoryPage[] = "History.html";
inline constexpr char kCameraIndexPage[] = "index.html";
inline constexpr char kAlarmPage[] = "Alarm.html";

// The central server's picture index and history log, in its folder.
inline constexpr char kPictureIndex[] = "PicDB.idm";
inline constexpr char kServerHistoryLog[] = "DBHistory.log";

// Sounds in the Data folder.
inline constexpr char kAlertSound[] = "Alert.wav";
inline constexpr char kDingSound[] = "Ding.wav";
inline constexpr char kBadSound[] = "Bad.wav";
inline constexpr char kSirenSound[] = "Siren.wav";

// Pictures: the camera's start pictures and the test and placeholder pictures
// in the Data folder; the live pictures in each camera's folder; the fixed
// pictures of the alarm site.
inline constexpr char kCameraStartPicture[] = "camerastart.jpg";
inline constexpr char kCameraStartGif[] = "camerastart.gif";
inline constexpr char kCameraStartWbmp[] = "camerastart.wbmp";
inline constexpr char kTestPicture[] = "Test.jpg";
inline constexpr char kTestMessage[] = "Test.msg";
inline constexpr char kPlaceholderPicture[] = "boef.jpg";
inline constexpr char kLivePicture[] = "live.jpg";
inline constexpr char kLiveGif[] = "live.gif";
inline constexpr char kLiveWbmp[] = "live.wbmp";
inline constexpr char kLogoPicture[] = "kovrasmall.jpg";
inline constexpr char kLogoGif[] = "kovrasmall.gif";
inline constexpr char kCameraPicture[] = "behuizing1.jpg";
inline constexpr char kBlackPicture[] = "black.jpg";
inline constexpr char kPictureIcon[] = "jpg.gif";
inline constexpr char kNoPictureIcon[] = "jpgnot.gif";
// The code base the camera control page names, in the web root.
inline constexpr char kCameraControlCab[] = "CameraControl.cab";
// The web server's folder-listing icons in the web root (the picture icon is kPictureIcon).
inline constexpr char kBlankIcon[] = "Blank.gif";
inline constexpr char kFolderIcon[] = "Folder.gif";
inline constexpr char kGifIcon[] = "Gif.gif";
inline constexpr char kFileIcon[] = "File.gif";

// Alarm messages and upload jobs, and the patterns that find them.
inline constexpr char kMessageExtension[] = ".msg";
inline constexpr char kMessagePattern[] = "*.msg";
inline constexpr char kJobExtension[] = ".ipr";
inline constexpr char kJobPattern[] = "*.ipr";

// Help, in the help folder; a topic is kHelpFile + "::/" + page.
inline constexpr char kHelpFile[] = "KOVRAhelp.chm";

// Update downloads in the Update folder.
inline constexpr char kUpdateProgram[] = "Update";
inline constexpr char kUpdateDescription[] = "Update.xml";

// Programs in the BIN folder.
inline constexpr char kEngineProgram[] = "kovengnt";
inline constexpr char kWebServerProgram[] = "kovhttp";
inline constexpr char kWatchdogProgram[] = "kovwdog";
inline constexpr char kConsoleProgram[] = "kovadm";
inline constexpr char kConsoleLauncherProgram[] = "kovstadm";
inline constexpr char kLogOnProbeProgram[] = "kovrau";
inline constexpr char kViewerProgram[] = "kovhis";
inline constexpr char kTrayProgram[] = "kovtray";
inline constexpr char kStartProgram[] = "kovstart";
inline constexpr char kStopProgram[] = "kovstop";
inline constexpr char kRemoveProgram[] = "kovrem";
inline constexpr char kUninstallProgram[] = "kovuninstall";
inline constexpr char kUpdateInstallProgram[] = "kovupd2";
inline constexpr char kDownloadProgram[] = "kovdownl";
inline constexpr char kInstallStartProgram[] = "kovinssta";
inline constexpr char kMenuProgram[] = "kovmnu";

// Modules in the BIN folder, by name; their files are module_file_name(name).
inline constexpr char kCameraModule[] = "kovcamnew";
inline constexpr char kLoopModule[] = "kovloop";
inline constexpr char kSoundModule[] = "kovsound";
inline constexpr char kProgramModule[] = "kovprog";
inline constexpr char kConnectionModule[] = "kovcom";
inline constexpr char kMailModule[] = "kovsmtp";
inline constexpr char kUserModule[] = "kovusr";
inline constexpr char kWindowsUserModule[] = "kovntusr";
inline constexpr char kWebServiceModule[] = "kovsvr";
inline constexpr char kSmsModule[] = "kovsms";
inline constexpr char kEmailModule[] = "kovemail";
inline constexpr char kAlarmTimeModule[] = "kovtime";
inline constexpr char kInfoModule[] = "kovminfo";
inline constexpr char kServiceModule[] = "kovnt";

inline constexpr char kModuleSuffix[] = ".so";

inline std::string module_file_name(std::string_view module)
{
    return std::string(module) + kModuleSuffix;
}

} // namespace kov::platform
