// The co-installer's own text services (it links no C runtime) and KdOut's limits.
#include <gtest/gtest.h>

#include <string>

#include "machine.h"
#include "tf_text.h"

namespace {

// Runs TF_FormatV through a variadic call as KdOut's callers would, with a buffer of KdOut's size,
// and turns a negative result into "<fail>". The count leaves out the terminator, so it is the
// string's length.
std::string Format(const char* format, ...)
{
    char buffer[TF_KDOUT_BUFFER_BYTES];
    TF_VA_LIST args;
    TF_VA_START(args, format);
    INT n = TF_FormatV(buffer, sizeof(buffer), format, args);
    TF_VA_END(args);
    return n < 0 ? "<fail>" : std::string(buffer, n);
}

TEST(Format, ConversionsFlagsWidthsAndSizes)
{
    EXPECT_EQ(Format("plain"), "plain");
    // INT32_MIN has no positive counterpart in 32 bits, so its sign cannot simply be dropped by
    // negating it as an int.
    EXPECT_EQ(Format("%d %i %d", 0, -42, INT32_MIN), "0 -42 -2147483648");
    EXPECT_EQ(Format("%u %x %X", 4294967295u, 0xBEEFu, 0xBEEFu), "4294967295 beef BEEF");
    // Zeros go between the sign and the digits, and the sign counts towards the width: -42 in five
    // places is -0042.
    EXPECT_EQ(Format("[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42), "[   42][42   ][00042][-0042]");
    EXPECT_EQ(Format("[%s][%6s][%-6s][%.2s][%s]", "ab", "ab", "ab", "abc", nullptr), "[ab][    ab][ab    ][ab][(null)]");
    EXPECT_EQ(Format("%c%c%%", 'o', 'k'), "ok%");
    EXPECT_EQ(Format("%lld %I64u %llx", -1LL, 18446744073709551615ULL, 0x123456789ULL),
              "-1 18446744073709551615 123456789");
    // 1 << 40 does not fit in 32 bits, so it shows that %zu takes a full 64-bit argument.
    EXPECT_EQ(Format("%lu %ld %zu %Iu", 7u, -7, SIZE_T(1) << 40, SIZE_T(9)), "7 -7 1099511627776 9");
    EXPECT_EQ(Format("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234");
}

TEST(Format, UnknownConversionOrNoRoomFails)
{
    EXPECT_EQ(Format("%q", 1), "<fail>");
    EXPECT_EQ(Format("trailing %"), "<fail>");
    char small[4];
    // Three characters and the terminator fill the four bytes exactly.
    EXPECT_EQ(TF_Format(small, sizeof(small), "abc"), 3);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(TF_Format(small, sizeof(small), "abcd"), -1);
    EXPECT_STREQ(small, "abc") << "cut short but terminated";
    // With no bytes at all there is no room even for a terminator.
    EXPECT_EQ(TF_Format(small, 0, "a"), -1);
}

TEST(KdOut, SendsTheTextOrTheWarning)
{
    fakewin::World w;
    KdOut("pass %d of %s\n", 2, "install");
    // With its terminator this fills a buffer of 1,024 bytes; one character more and the warning
    // is sent in place of the whole text.
    const std::string fits(1023, 'x');
    KdOut("%s", fits.c_str());
    KdOut("%s!", fits.c_str());  // 1,024 characters
    KdOut("%y");
    ASSERT_EQ(w.debug_output().size(), 4u);
    EXPECT_EQ(w.debug_output()[0], "pass 2 of install\n");
    EXPECT_EQ(w.debug_output()[1], fits);
    EXPECT_EQ(w.debug_output()[2], TF_KDOUT_WARNING);
    EXPECT_EQ(w.debug_output()[3], TF_KDOUT_WARNING);
}

TEST(Text, CompareCopyAndPrefix)
{
    EXPECT_TRUE(TF_EqualNoCase("RuvTrimFilter", "rUVtRIMfILTER", 13));
    // The first 12 characters match, but the first text goes on, so it is not equal.
    EXPECT_FALSE(TF_EqualNoCase("RuvTrimFilter", "RuvTrimFilte", 12));
    EXPECT_FALSE(TF_EqualNoCase("RuvTrim", "RuvTrimFilter", 13));
    // '[' (0x5B) and '{' (0x7B) differ only in the bit that separates upper from lower case, so
    // folding by that bit alone would match them.
    EXPECT_FALSE(TF_EqualNoCase("a[", "A{", 2)) << "only letters fold";
    EXPECT_TRUE(TF_EqualNoCase("", "", 0));

    EXPECT_TRUE(TF_StartsWith("PCI\\VEN_8086", 12, "PCI\\VEN_"));
    EXPECT_FALSE(TF_StartsWith("pci\\ven_8086", 12, "PCI\\VEN_")) << "exact case";
    EXPECT_FALSE(TF_StartsWith("PCI\\VEN", 7, "PCI\\VEN_"));
    EXPECT_FALSE(TF_StartsWith("PCI\\VEN_8086", 4, "PCI\\VEN_")) << "looks no further than the text's length";

    char dst[5];
    EXPECT_TRUE(TF_CopyText(dst, sizeof(dst), "abcd"));
    EXPECT_STREQ(dst, "abcd");
    // Five characters need six bytes: the answer is false, yet dst holds a terminated text.
    EXPECT_FALSE(TF_CopyText(dst, sizeof(dst), "abcde"));
    EXPECT_STREQ(dst, "abcd");
    EXPECT_FALSE(TF_CopyText(dst, 0, "a"));

    EXPECT_EQ(TF_Length("abc", 10), 3u);
    // The second argument bounds the search, so text without a terminator within it is not read
    // further.
    EXPECT_EQ(TF_Length("abc", 2), 2u);
}

}  // namespace
