// Publishing a file under a new unique name: the bytes are written and synced
// in an unnamed file of the target folder (or, where the file system has no
// unnamed files, under a hidden temporary name), then linked (or renamed
// without replace) to a name drawn from the caller's source; when that name is
// taken another one is drawn. No existing file is ever overwritten, and no
// reader ever sees the file half written. Thread- and process-safe: any number
// of writers may publish into one folder at once and every one lands.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kov {

// Gives the next candidate file name (a plain name, no folder). Called again
// after each name that turned out to be taken.
using UniqueNameSource = std::function<std::string()>;

// How many names are tried before the publication gives up.
inline constexpr int kUniqueNameAttempts = 1000;

// The file's bytes are always synced before it gets its name. Its name is
// synced with the folder at once (Each), or by the caller with sync_folder
// once for a batch of files (Batched), before anything names them.
enum class FolderSync { Each, Batched };

// Syncs a folder's entries (names made, moved or removed in it).
void sync_folder(std::string_view folder);

// Writes `bytes` into `folder` (an existing absolute folder) under the first
// free name the source gives; the file's creation time (its modification
// time) is set to the clock's now, once. Returns the full path of the new
// file. The temporary file never stays behind, also on failure.
platform::Result<std::string> publish_unique_file(std::string_view folder, std::span<const uint8_t> bytes,
    const UniqueNameSource& next_name, int attempts = kUniqueNameAttempts, FolderSync = FolderSync::Each);

// Writes `bytes` into `folder` the same way, under the fixed `name`: an
// older file of that name is replaced whole in one step, so a reader sees the
// old file or the new one, never a mixture. The creation time is the clock's
// now. Returns the full path.
platform::Result<std::string> publish_file_replacing(std::string_view folder, std::string_view name,
    std::span<const uint8_t> bytes, FolderSync = FolderSync::Each);

// Whether temporary files are written unnamed where the file system allows
// it (the default) or always under a hidden name, as on file systems without
// unnamed files; tests take the second way with false.
void use_anonymous_temporaries(bool on);

// A name of `length` characters 0-9 and a-z from the kernel's random source.
std::string random_base36_name(size_t length);

} // namespace kov
