// The one pair of conversions between Qt's text and the system's: records and
// files hold ISO-8859-1; texts handed to the operating system (account names,
// passwords, file paths) are UTF-8.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace kov::ui {

inline QString from_record_text(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// Characters that ISO-8859-1 lacks become "?"; the kit's record-field edits
// never let one in.
inline std::string to_record_text(const QString& text)
{
    QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Whether every character of `text` is one that ISO-8859-1 holds.
inline bool fits_record_text(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() > 0xff)
            return false;
    return true;
}

inline QString from_os_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

inline std::string to_os_text(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace kov::ui
