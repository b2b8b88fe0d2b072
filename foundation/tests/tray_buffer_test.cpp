/*
 * Checks the shared tray record from three sides: a TrayBuffer opened read-only, a raw mapping of
 * the same name that shows the bytes themselves, and a helper process that writes the three
 * integers. The helper has exited before its values are checked, and the TrayBuffer accessors are
 * checked after a fresh Read. A new buffer and a file whose size changes under the reader are
 * covered too.
 */
#include "foundation/object_names.h"
#include "foundation/tray_buffer.h"
#include "platform/shared_mapping.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;

namespace {

class TrayBufferTest : public MachineTest { };

int32_t int_at(std::span<const std::byte> bytes, size_t offset)
{
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST_F(TrayBufferTest, AWriterInAnotherProcessSetsTheThreeFieldsAndKeepsTheReservedBytes)
{
    if (!running_as_root())
        GTEST_SKIP() << "starting a writer as another user needs root";
    machine().start_object_broker();
    // Held as the engine holds it, read-only, while a tray of another user writes.
    TrayBuffer engine;
    ASSERT_TRUE(engine.Open(platform::Access::ReadOnly)) << engine.OpenError().message;

    auto raw = platform::SharedMapping::open(kernel_object_name(kTrayBufferName, KernelObjectKind::FileMapping),
        platform::OpenMode::OpenExisting, kTrayBufferSize, platform::Access::ReadWrite);
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    ASSERT_EQ(raw->size(), kTrayBufferSize);
    auto view = raw->writable_bytes();
    // The fill depends on the position, for example 0xAC at offset 12, so a write that strays past
    // the integers at 0, 4 and 8 shows up in the loop below.
    for (size_t i = 0; i < kTrayBufferSize; ++i)
        view[i] = std::byte(0xA0 ^ i);

    auto [status, out] = run_helper("tray_request", { "write", "7", "0", "1" }, Identity { 4321, 4321, {} });
    ASSERT_EQ(status, 0) << out;

    // The fields at their offsets, as raw 32-bit integers.
    EXPECT_EQ(int_at(raw->bytes(), 0), 7);
    EXPECT_EQ(int_at(raw->bytes(), 4), 0);
    EXPECT_EQ(int_at(raw->bytes(), 8), 1);
    for (size_t i = 12; i < kTrayBufferSize; ++i)
        ASSERT_EQ(raw->bytes()[i], std::byte(0xA0 ^ i)) << "reserved byte " << i;

    engine.Read();
    EXPECT_EQ(engine.SessionId(), 7);
    EXPECT_EQ(engine.AdministratorFlag(), 0);
    EXPECT_EQ(engine.UserFlag(), 1);
    EXPECT_FALSE(engine.Write()) << "a read-only view takes no write";
}

TEST_F(TrayBufferTest, ANewBufferIsZeroAndTheLastValuesOutliveTheirWriter)
{
    TrayBuffer holder;
    ASSERT_TRUE(holder.Open(platform::Access::ReadOnly));
    holder.Read();
    for (std::byte b : holder.Copy())
        ASSERT_EQ(b, std::byte(0));

    // The holder stays open across the helper's whole life, so the record still has a user when
    // the writer exits and the next Read can find 3, 1 and 0.
    auto [status, out] = run_helper("tray_request", { "write", "3", "1", "0" });
    ASSERT_EQ(status, 0) << out;
    holder.Read();
    EXPECT_EQ(holder.SessionId(), 3);
    EXPECT_EQ(holder.AdministratorFlag(), 1);
    EXPECT_EQ(holder.UserFlag(), 0);
}

TEST_F(TrayBufferTest, AReaderCopiesTheRecordWithOneBoundedReadWhateverTheFileBecomes)
{
    TrayBuffer engine;
    ASSERT_TRUE(engine.Open(platform::Access::ReadOnly)) << engine.OpenError().message;
    auto [status, out] = run_helper("tray_request", { "write", "9", "1", "1" });
    ASSERT_EQ(status, 0) << out;
    engine.Read();
    EXPECT_EQ(engine.SessionId(), 9);

    // Any user may shrink or grow the record's file: the reader neither
    // faults nor reads past the record.
    auto path = platform::object_file_path(kernel_object_name(kTrayBufferName, KernelObjectKind::FileMapping));
    ASSERT_TRUE(path.ok());
    ASSERT_EQ(::truncate(path->c_str(), 0), 0);
    // The record held 9, 1 and 1 before the cut, so zeros here show that Read dropped the earlier
    // values.
    engine.Read();
    EXPECT_EQ(engine.SessionId(), 0);
    EXPECT_EQ(engine.UserFlag(), 0);
    // Growing to 1 MiB fills the file with zero bytes, so the flag reads 0 and not the 1 written
    // earlier.
    ASSERT_EQ(::truncate(path->c_str(), 1 << 20), 0);
    engine.Read();
    EXPECT_EQ(engine.AdministratorFlag(), 0);
}

} // namespace
