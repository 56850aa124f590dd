// The miniport control block as the miniport sees it, and the interface detail block.
#include <gtest/gtest.h>

#include <cstring>

#include "machine.h"
#include "tf_text.h"

namespace {

// Assembles a little-endian word from single bytes, so the tests check the block's layout without
// relying on a structure or on alignment. Bytes 1C 00 00 00 give 28. The offset may be at most 60,
// as four bytes are read.
uint32_t Word(const std::array<uint8_t, 64>& block, size_t offset)
{
    return uint32_t(block[offset]) | uint32_t(block[offset + 1]) << 8 | uint32_t(block[offset + 2]) << 16 |
           uint32_t(block[offset + 3]) << 24;
}

// Gives a test an open handle to the controller's miniport without going through the entry. The
// destructor's body runs before m is destroyed, so the handle is closed while its world still
// exists.
struct Opened {
    Machine m;
    HANDLE device;
    Opened()
    {
        device = CreateFileA(m.controllerPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~Opened() { CloseHandle(device); }
};

TEST(MiniportControl, BlockWithoutWordsIsLaidOutByteForByte)
{
    Opened o;
    ASSERT_TRUE(TF_SendMiniportControl(o.device, TF_CONTROL_FIRST_QUESTION, nullptr, 0));
    ASSERT_EQ(o.m.miniport().blocks.size(), 1u);
    const auto& b = o.m.miniport().blocks[0];
    // The header's own size: 4 for this word, 8 for the signature and four more words of 4.
    EXPECT_EQ(Word(b, 0), 28u);
    // The signature fills its eight bytes with no terminator, so it is compared as memory and not
    // as a string.
    EXPECT_EQ(std::memcmp(&b[4], "ruvioctl", 8), 0);
    EXPECT_EQ(Word(b, 12), 10u);  // seconds
    EXPECT_EQ(Word(b, 16), 0x1B2000u);
    EXPECT_EQ(Word(b, 20), 0u);
    // The reserved word is counted even when no words follow it.
    EXPECT_EQ(Word(b, 24), 4u);
    for (size_t i = 28; i < 64; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST(MiniportControl, WordsFollowTheReservedWord)
{
    Opened o;
    // Without a reply entry the miniport would refuse this code.
    o.m.miniport().replies[0x1B2008] = {};
    const ULONG words[8] = {1, 2, 3, 4, 5, 6, 7, 0xDEADBEEF};
    ASSERT_TRUE(TF_SendMiniportControl(o.device, 0x1B2008, words, 2));
    ASSERT_TRUE(TF_SendMiniportControl(o.device, 0x1B2008, words, 8));
    const auto& two = o.m.miniport().blocks[0];
    // The reserved word and two words of 4 bytes each.
    EXPECT_EQ(Word(two, 24), 12u);
    EXPECT_EQ(Word(two, 28), 0u);
    EXPECT_EQ(Word(two, 32), 1u);
    EXPECT_EQ(Word(two, 36), 2u);
    // The array's third word is 3, so a zero here shows that only the two requested were copied.
    EXPECT_EQ(Word(two, 40), 0u);
    const auto& eight = o.m.miniport().blocks[1];
    EXPECT_EQ(Word(eight, 24), 36u);
    // The eighth word sits at 28 + 4 + 7 * 4 = 60 and ends the 64-byte block exactly.
    EXPECT_EQ(Word(eight, 60), 0xDEADBEEFu);
}

TEST(MiniportControl, MoreThanEightWordsAreNotSent)
{
    Opened o;
    const ULONG words[9] = {};
    EXPECT_FALSE(TF_SendMiniportControl(o.device, TF_CONTROL_FIRST_QUESTION, words, 9));
    // A ninth word would need 68 bytes, so the request is turned down before the device is called.
    EXPECT_EQ(o.m.w.Calls(fakewin::Api::DeviceIoControl), 0);
}

TEST(MiniportControl, RefusalIsTheAnswer)
{
    Opened o;
    o.m.miniport().replies[TF_CONTROL_FIRST_QUESTION] = {false, ERROR_IO_DEVICE};
    EXPECT_FALSE(TF_SendMiniportControl(o.device, TF_CONTROL_FIRST_QUESTION, nullptr, 0));
    // The miniport's error must survive until the caller reads it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(o.m.w.misuse(), 0);
}

TEST(InterfaceDetail, HoldsTheTerminatedPathOrIsNull)
{
    Machine m;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof(itf);
    // Index 1 is the controller's interface, since the machine adds the other adapter's first.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_STORAGEPORT, 1, &itf));

    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = TF_GetInterfaceDetail(set, &itf);
    ASSERT_NE(detail, nullptr);
    // The fixed structure's size on 64-bit Windows, not the size of the block that holds the path.
    EXPECT_EQ(detail->cbSize, 8u);
    EXPECT_EQ(std::string(detail->DevicePath), m.controllerPath);
    TF_Free(detail);

    // Count 0 makes the failure independent of the calls already made above.
    m.w.Fail(fakewin::Api::SetupDiGetDeviceInterfaceDetailA, 0, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TF_GetInterfaceDetail(set, &itf), nullptr);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(m.w.live_blocks(), 0);
    EXPECT_EQ(m.w.misuse(), 0);
}

}  // namespace
