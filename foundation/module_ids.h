// The identifiers of the module classes, of their interfaces and of the
// modules' type libraries, with each class's registration (ProgID,
// description, threading model). Callers create module objects by these class
// identifiers; the settings store finds the installation through them; each
// module registers exactly these values.
#pragma once

#include "platform/component_registration.h"
#include "platform/file_names.h"
#include "platform/guid.h"

#include <string_view>

namespace kov {

// Classes.
inline constexpr platform::Guid CLSID_CAMNEW = platform::guid("{28E6E447-16DA-4537-8AAD-FE7CE90C289C}");
// A class identifier is what callers and the registration have in common, so a changed digit makes
// a different class: programs built with the old value no longer find it.
inline constexpr platform::Guid CLSID_LOOP = platform::guid("{2B9321D7-50E8-4768-AA0E-30CF472B9554}");
inline constexpr platform::Guid CLSID_SOUND = platform::guid("{769CAD4E-F934-4C83-AE29-F415D0C9E6DC}");
inline constexpr platform::Guid CLSID_KOVPROGSTART = platform::guid("{3D44D3FB-BC6B-4817-8EC8-2CCA4C60872E}");
// CONNECT and FTP are two classes of one module, the connection module. They have separate
// identifiers and interfaces but share the type library KOVCOMLib.
inline constexpr platform::Guid CLSID_CONNECT = platform::guid("{BCDFFF49-66BA-4E28-B11B-6ACCCDFD1B52}");
inline constexpr platform::Guid CLSID_FTP = platform::guid("{BB93F0B6-2F55-45BF-8DF8-660B5BCCDC59}");
inline constexpr platform::Guid CLSID_SmtpClient = platform::guid("{AD02AC4D-1B13-4A90-B9E6-D8572BAFBD3B}");
inline constexpr platform::Guid CLSID_USER = platform::guid("{41F30691-CEAA-4880-9E86-1228676805CE}");
// Not a variant of USER: this class has its own module, interface and type library, and another
// threading model.
inline constexpr platform::Guid CLSID_NTUSER = platform::guid("{6AB5BCB3-C7E7-4D27-AD13-6752D834BFF6}");
inline constexpr platform::Guid CLSID_HttpServer = platform::guid("{130AAE18-B1FF-469E-A6AF-B00F10E3D253}");
inline constexpr platform::Guid CLSID_SMS = platform::guid("{7DC557B4-4568-45E5-8B1D-B69C87571068}");
inline constexpr platform::Guid CLSID_EMAIL = platform::guid("{62B3FAE9-5898-4C51-9774-36FA5EF0AF74}");
inline constexpr platform::Guid CLSID_ATIME = platform::guid("{A2CF7AFE-2F20-497D-920E-4E5AFED37562}");
inline constexpr platform::Guid CLSID_INFO = platform::guid("{9D169405-84A1-4575-88B4-091811948FF9}");
inline constexpr platform::Guid CLSID_WatchDog = platform::guid("{F0375CF0-8D84-4A84-A5C4-C680D2EC7A95}");

// Interfaces.
inline constexpr platform::Guid IID_ICAMNEW = platform::guid("{EB9C98A4-19E8-4958-883B-9848161F86C8}");
// By COM's rules an interface identifier stands for a fixed set of methods in a fixed order. A
// changed method list needs a new identifier, or callers built against the old one would call
// through the wrong slots.
inline constexpr platform::Guid IID_ILOOP = platform::guid("{498F7B49-0DE0-46BD-B2D8-0726DD5B039F}");
inline constexpr platform::Guid IID_ISOUND = platform::guid("{7A4087B4-D707-4DE2-BFA3-3911D97DD5F4}");
inline constexpr platform::Guid IID_IKOVPROGSTART = platform::guid("{B0C6D94F-ADF5-4300-887A-F6A8AF4FCD03}");
inline constexpr platform::Guid IID_ICONNECT = platform::guid("{39FC18E5-C85A-417D-B75D-AF024579ACDB}");
inline constexpr platform::Guid IID_IFTP = platform::guid("{E0B9DD5F-9667-4A3D-8DC8-39E59A4FFB5F}");
inline constexpr platform::Guid IID_ISmtpClient = platform::guid("{6544C8A1-243A-4247-B79F-D5EF7E6BA140}");
inline constexpr platform::Guid IID_IUSER = platform::guid("{5C072072-CEED-4A2D-97F4-774AB82ABA2B}");
inline constexpr platform::Guid IID_INTUSER = platform::guid("{1C0BF2E9-48D9-40CC-A14F-CC6CF2730F91}");
inline constexpr platform::Guid IID_IHttpServer = platform::guid("{B67D2E7F-6E00-4AFA-B624-81B97A72AEC7}");
inline constexpr platform::Guid IID_ISMS = platform::guid("{E9E7EFFC-49D7-4B46-BFB7-077457BE2488}");
inline constexpr platform::Guid IID_IEMAIL = platform::guid("{FD4BA0C4-75F0-4060-B86A-A4F91E19D6EF}");
inline constexpr platform::Guid IID_IATIME = platform::guid("{B6A6509E-4A39-4D76-993D-84C0C0F217B3}");
inline constexpr platform::Guid IID_IINFO = platform::guid("{E23DE5D3-127E-4611-B3D0-37EDEC56262B}");
inline constexpr platform::Guid IID_IWatchDog = platform::guid("{A785602D-BF1C-47EB-8D22-7567D48D82F1}");
// A second interface of the mail client: ends the call under way from another thread.
inline constexpr platform::Guid IID_ISmtpCancel = platform::guid("{5E3A8C21-7D4B-4F96-A0C2-93B1E6F4D718}");

// Type libraries.
inline constexpr platform::Guid LIBID_KOVCAMNEWLib = platform::guid("{0A83C44A-1FA2-4986-A24F-9B3A728BAF12}");
// Type libraries belong to modules, not to classes, so there is one fewer of them than of classes.
// Their names follow the library, which is why some differ from the class name.
inline constexpr platform::Guid LIBID_KOVLOOPLib = platform::guid("{A04AB34F-C134-4DDE-AAB7-0B7AF2906DCF}");
inline constexpr platform::Guid LIBID_KOVSOUNDLib = platform::guid("{4B6D29E3-AB1B-4DA3-92BF-B292EC4643B9}");
// The library of the module that serves KOVPROGSTART.
inline constexpr platform::Guid LIBID_KOVPROGLib = platform::guid("{8EC9F1D0-8A1C-4A14-8EE0-6A4C3CAF3D15}");
// Covers both CONNECT and FTP.
inline constexpr platform::Guid LIBID_KOVCOMLib = platform::guid("{B370AE75-532A-4F23-844A-78DB2B0EEE8F}");
inline constexpr platform::Guid LIBID_KOVSMTPLib = platform::guid("{D2C7277D-CF54-47F8-8B1D-CD8C8FDF95C0}");
inline constexpr platform::Guid LIBID_KOVUSRLib = platform::guid("{7F1A920C-C4E3-4157-A249-68C12D561FB3}");
inline constexpr platform::Guid LIBID_KOVNTUSRLib = platform::guid("{43ECDF77-9886-4671-B10C-11151FDA5EE5}");
inline constexpr platform::Guid LIBID_KOVSVRLib = platform::guid("{7AC6C96E-74F5-4934-919E-E44DB53B0B21}");
inline constexpr platform::Guid LIBID_KOVSMSLib = platform::guid("{77E8D209-CF76-4D5D-8B34-E58A0069927A}");
inline constexpr platform::Guid LIBID_KOVEMAILLib = platform::guid("{600018C9-A18D-43DB-92ED-5861246717F0}");
inline constexpr platform::Guid LIBID_KOVTIMELib = platform::guid("{53D9A8DD-408B-4D1E-B3BA-CD39A084354D}");
// The library of the module that serves INFO; the ProgID prefix "Kovminfo" matches it, the class
// name does not.
inline constexpr platform::Guid LIBID_KOVMINFOLib = platform::guid("{FCC0A2E2-A208-4F28-96A9-3B88C5931EE8}");
// The library of the module that serves WatchDog.
inline constexpr platform::Guid LIBID_KOVNTLib = platform::guid("{225E97FC-FD6C-42AF-8A0D-6F900EC753A7}");

// One row of the class table: it ties a class to the module that serves it. The texts are views,
// so they must refer to storage that lasts as long as the program, as string literals do.
struct ModuleClassInfo {
    // Not unique in the table: the connection module stands in two rows. A search by module would
    // stop at the first, which is why class_registration goes by identifier.
    std::string_view module; // the module's name (platform/file_names.h)
    std::string_view name;   // the class's name, "CAMNEW"
    // Filled by position in the table: identifier, ProgID, description, threading model. The
    // ProgID and the description are both texts, so swapping them would go unnoticed by the
    // compiler.
    platform::ClassRegistration registration;
};

// A new class needs a row here as well as its identifier above, or class_registration refuses it.
// The ProgIDs follow COM's pattern of library, class and version. In COM's terms, Apartment ties
// an object to the single-threaded apartment it was made in, Both lets it live in the apartment of
// its creator, and None puts it on the process's main apartment. A changed model therefore changes
// which threads may run the class's code at once, and its locking has to match.
inline constexpr ModuleClassInfo kModuleClasses[] = {
    { platform::kCameraModule, "CAMNEW", { CLSID_CAMNEW, "Kovcamnew.CAMNEW.1", "CAMNEW Class", platform::ThreadingModel::Apartment } },
    { platform::kLoopModule, "LOOP", { CLSID_LOOP, "Kovloop.LOOP.1", "LOOP Class", platform::ThreadingModel::Apartment } },
    { platform::kSoundModule, "SOUND", { CLSID_SOUND, "Kovsound.SOUND.1", "SOUND Class", platform::ThreadingModel::Apartment } },
    { platform::kProgramModule, "KOVPROGSTART", { CLSID_KOVPROGSTART, "Kovprog.KOVPROGSTART.1", "KOVPROGSTART Class", platform::ThreadingModel::Apartment } },
    { platform::kConnectionModule, "CONNECT", { CLSID_CONNECT, "Kovcom.CONNECT.1", "CONNECT Class", platform::ThreadingModel::Apartment } },
    { platform::kConnectionModule, "FTP", { CLSID_FTP, "Kovcom.FTP.1", "FTP Class", platform::ThreadingModel::Apartment } },
    { platform::kMailModule, "SmtpClient", { CLSID_SmtpClient, "Kovsmtp.SmtpClient.1", "SmtpClient Class", platform::ThreadingModel::Both } },
    { platform::kUserModule, "USER", { CLSID_USER, "Kovusr.USER.1", "USER Class", platform::ThreadingModel::Both } },
    { platform::kWindowsUserModule, "NTUSER", { CLSID_NTUSER, "Kovntusr.NTUSER.1", "NTUSER Class", platform::ThreadingModel::Apartment } },
    { platform::kWebServiceModule, "HttpServer", { CLSID_HttpServer, "Kovsvr.HttpServer.1", "HttpServer Class", platform::ThreadingModel::Apartment } },
    { platform::kSmsModule, "SMS", { CLSID_SMS, "Kovsms.SMS.1", "SMS Class", platform::ThreadingModel::Both } },
    { platform::kEmailModule, "EMAIL", { CLSID_EMAIL, "Kovemail.EMAIL.1", "EMAIL Class", platform::ThreadingModel::Apartment } },
    { platform::kAlarmTimeModule, "ATIME", { CLSID_ATIME, "Kovtime.ATIME.1", "ATIME Class", platform::ThreadingModel::Apartment } },
    { platform::kInfoModule, "INFO", { CLSID_INFO, "Kovminfo.INFO.1", "INFO Class", platform::ThreadingModel::None } },
    { platform::kServiceModule, "WatchDog", { CLSID_WatchDog, "Kovnt.WatchDog.1", "WatchDog Class", platform::ThreadingModel::None } },
};

// Kept apart from the class table because a module registers one library however many classes it
// serves; with the library in the class rows, the connection module's would stand there twice.
struct ModuleTypeLibraryInfo {
    std::string_view module;
    // Filled by position: the library's identifier, then its name.
    platform::TypeLibraryRegistration library;
};

// One row for each module named in the class table. The module name is the key of type_library_of,
// so a second row for the same module would never be reached.
inline constexpr ModuleTypeLibraryInfo kModuleTypeLibraries[] = {
    { platform::kCameraModule, { LIBID_KOVCAMNEWLib, "KOVCAMNEWLib" } },
    { platform::kLoopModule, { LIBID_KOVLOOPLib, "KOVLOOPLib" } },
    { platform::kSoundModule, { LIBID_KOVSOUNDLib, "KOVSOUNDLib" } },
    { platform::kProgramModule, { LIBID_KOVPROGLib, "KOVPROGLib" } },
    { platform::kConnectionModule, { LIBID_KOVCOMLib, "KOVCOMLib" } },
    { platform::kMailModule, { LIBID_KOVSMTPLib, "KOVSMTPLib" } },
    { platform::kUserModule, { LIBID_KOVUSRLib, "KOVUSRLib" } },
    { platform::kWindowsUserModule, { LIBID_KOVNTUSRLib, "KOVNTUSRLib" } },
    { platform::kWebServiceModule, { LIBID_KOVSVRLib, "KOVSVRLib" } },
    { platform::kSmsModule, { LIBID_KOVSMSLib, "KOVSMSLib" } },
    { platform::kEmailModule, { LIBID_KOVEMAILLib, "KOVEMAILLib" } },
    { platform::kAlarmTimeModule, { LIBID_KOVTIMELib, "KOVTIMELib" } },
    { platform::kInfoModule, { LIBID_KOVMINFOLib, "KOVMINFOLib" } },
    { platform::kServiceModule, { LIBID_KOVNTLib, "KOVNTLib" } },
};

// The registration of a class, for the module that serves it (at compile
// time: an unknown identifier does not compile).
consteval const platform::ClassRegistration& class_registration(const platform::Guid& clsid)
{
    // The loop variable must stay a reference: the function returns a reference into the table,
    // which lives as long as the program, while a copy would be gone on return.
    for (const auto& entry : kModuleClasses) {
        // Compares the whole identifier and takes the first match, so each identifier may stand in
        // only one row. CLSID_FTP passes over the CONNECT row, although both name the same module,
        // and returns the "Kovcom.FTP.1" registration.
        if (entry.registration.clsid == clsid)
            return entry.registration;
    }
    // Never thrown at run time: a consteval call has to be a constant expression, and reaching a
    // throw ends that, so the compiler rejects the call. A forgotten table row thus shows up when
    // the module is built and not when it registers.
    throw "not a module class";
}

// The type library of a module, by the module's name (at compile time).
consteval const platform::TypeLibraryRegistration& type_library_of(std::string_view module)
{
    // By reference for the same reason as in class_registration: the result points into the table.
    for (const auto& entry : kModuleTypeLibraries) {
        // Compares the characters of the name, not the address of the text, so an equal name from
        // elsewhere matches too. The connection module's name gives KOVCOMLib, whichever of its
        // two classes is being registered.
        if (entry.module == module)
            return entry.library;
    }
    // Stops the build in the same way when a module has no row in the library table.
    throw "not a module";
}

} // namespace kov
