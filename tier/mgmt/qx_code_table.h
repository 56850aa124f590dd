// The codes of the management commands and what a line of each changes. One row per code of get, set,
// reset and init, and per target of create and delete: the effect of its line from a small fixed set, the
// options that name what it acts on (a drive, a tier device, a member, a host LUN), the options a line
// takes to act, the options whose value changes the effect, and those under which it also writes the
// members of the drive it names (where other drives' tier devices may lie). A code without a row does
// nothing.
//
// The guard of the command line (qx_user_guard) decides from a row and the state of the drives the line
// names whether the line may run; the dispatchers act only on the codes of these rows, each from a row of
// its own that names the routine (qx_code_rows_match), and the management client warns of any other code
// from the same rows. A row without its effect does not build, nor a code without its routine.
//
// Plain constant data, no engine state: the management client compiles it in.
#pragma once

#include <cstdint>

// What a line changes.
enum qx_effect : uint8_t {
    QX_FX_UNDECLARED = 0,  // never in a table
    QX_FX_READS,     // reads only (state, members' sectors or metadata)
    QX_FX_SETTINGS,  // settings of the engine, a drive, a tier device or a member, and the metadata records
                     // that keep them: what a host reads and what the next start finds stay as they are
    QX_FX_PLACES,    // a drive's page places or tiers: every page moves, if at all, with its data
    QX_FX_MAP,       // a drive's page map: what its pages show changes
    QX_FX_SECTORS,   // sectors of a member written as the line gives them (data or metadata, at once or by the
                     // next metadata write), or how the engine addresses them
    QX_FX_SPARE,     // sectors of a member that no drive's pages or records use (the code keeps to them)
    QX_FX_ADDS,      // a tier device, member or drive is added
    QX_FX_LEAVES,    // a tier device leaves the drive it belongs to, which stays
    QX_FX_REMOVES,   // the tier device, member or drive the line names goes for good
    QX_FX_HOST,      // a drive or device leaves or joins the host
    QX_FX_RESTART,   // the engine taken down and brought up again from the members' metadata
};

// The options that name something that must exist (a bit each).
#define QX_NAMES_T 0x01u       // t=: a drive
#define QX_NAMES_V 0x02u       // v=: a tier device
#define QX_NAMES_D 0x04u       // d= (a list for create) or a member's name n=: a member
#define QX_NAMES_L 0x08u       // l=: a host LUN
#define QX_NAMES_TREF 0x10u    // s=: a drive by its reference
#define QX_NAMES_EVERY 0x20u   // every drive (an engine-wide effect)
#define QX_NAMES_UNNAMED 0x40u // every member when the line names none
#define QX_NAMES_N 0x80u       // n=: a member by its name (beside or instead of d=)
#define QX_NAMES_BLANK 0x100u  // with EVERY or UNNAMED: members without records too (a disk the host reads
                               // on its own path among them)

// Where the set dispatcher finds a code.
enum qx_code_family : uint8_t {
    QX_FAM_OWN,      // the command's own dispatch (get, reset, init, create, delete)
    QX_FAM_ENGINE,   // engine-wide set codes
    QX_FAM_PROMOTE,  // promotion and statistics of one drive
    QX_FAM_TDISK,    // identity, page map, mode and mount of one drive
    QX_FAM_DEVICE,   // tier devices, host LUNs, members, tests
};

// An option whose value changes the effect: `letter` given with a value in [lo, hi] (the flag f: given).
struct qx_code_variant {
    char letter;
    uint32_t lo, hi;
    qx_effect effect;
};
#define QX_CODE_VARIANTS 3u

struct qx_code_row {
    int16_t code;      // the c= value; create and delete: the target of the line (below)
    qx_effect effect;  // what a line of the code changes
    uint16_t names;    // QX_NAMES_*
    const char* options;  // the option letters of a line that acts, names among them ("t p n")
    qx_code_family family;
    qx_code_variant variants[QX_CODE_VARIANTS];
    // Options under which a line also writes sectors of every member of the drive it names (a clear, a boot
    // image), beside what `effect` says of the drive itself. The variant's effect is what those writes are to
    // the members' other devices: QX_FX_SECTORS written over, QX_FX_SPARE only where no device lies.
    qx_code_variant member_writes[QX_CODE_VARIANTS];
};

// Targets of create and delete (the command block's `target`).
#define QX_TARGET_TDISK 6u
#define QX_TARGET_VDISK 7u
#define QX_TARGET_DEL_VDISK 8u
#define QX_TARGET_DEL_PDISK 9u
#define QX_TARGET_TDISK_PDISKS 11u
#define QX_TARGET_HYBRID 12u
#define QX_TARGET_STRIPE 14u

#define QX_VALUE_ANY 0xFFFFFFFFu

// clang-format off
#define QXR(code, fx, names, opts) {code, fx, names, opts, QX_FAM_OWN, {}, {}}
#define QXV(code, fx, names, opts, v1) {code, fx, names, opts, QX_FAM_OWN, {v1}, {}}
#define QXS(fam, code, fx, names, opts) {code, fx, names, opts, fam, {}, {}}
#define QXSV(fam, code, fx, names, opts, v1, v2) {code, fx, names, opts, fam, {v1, v2}, {}}
#define QXSV3(fam, code, fx, names, opts, v1, v2, v3) {code, fx, names, opts, fam, {v1, v2, v3}, {}}
#define QXW(code, fx, names, opts, v1, w1, w2) {code, fx, names, opts, QX_FAM_OWN, {v1}, {w1, w2}}
#define QX_T QX_NAMES_T
#define QX_V QX_NAMES_V
#define QX_D QX_NAMES_D
#define QX_L QX_NAMES_L
#define QX_META_OVERRIDE {'o', 1, QX_VALUE_ANY, QX_FX_SETTINGS}

// Get codes: reports and values. A few keep what they read (an override of where a member's records lie,
// taken from the member itself) or change a setting beside the report.
inline constexpr qx_code_row kQxGetCodes[] = {
    QXR(0, QX_FX_READS, 0, "s"), QXR(1, QX_FX_READS, QX_T, "t"), QXR(2, QX_FX_READS, QX_V, "v"),
    QXR(3, QX_FX_READS, QX_D, "d"), QXR(4, QX_FX_READS, QX_T, "t"), QXR(5, QX_FX_READS, QX_T, "t"),
    QXR(6, QX_FX_READS, QX_T, "t"), QXR(7, QX_FX_READS, QX_T, "t n"), QXR(8, QX_FX_READS, QX_T, "t"),
    QXR(9, QX_FX_READS, 0, ""), QXR(10, QX_FX_READS, 0, ""), QXR(11, QX_FX_READS, 0, ""),
    QXR(12, QX_FX_READS, 0, ""), QXR(13, QX_FX_READS, QX_L, "l"),
    // s=1 also clears the promote history, promotes stopped meanwhile.
    QXV(15, QX_FX_READS, QX_T, "t", (qx_code_variant{'s', 1, 1, QX_FX_SETTINGS})),
    QXR(16, QX_FX_READS, QX_D, "d"),
    QXV(17, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE), QXV(18, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE),
    QXV(19, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE), QXV(20, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE),
    QXV(21, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE), QXV(22, QX_FX_READS, QX_D, "d s", QX_META_OVERRIDE),
    QXV(23, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE), QXV(24, QX_FX_READS, QX_D, "d s", QX_META_OVERRIDE),
    QXR(26, QX_FX_READS, QX_D, "d"), QXR(27, QX_FX_READS, QX_D, "d"), QXR(28, QX_FX_READS, 0, "n"),
    QXR(29, QX_FX_READS, QX_D, "d"), QXR(32, QX_FX_READS, QX_T, "t"), QXR(33, QX_FX_READS, QX_T, "t"),
    QXR(34, QX_FX_READS, QX_T, "t"), QXR(35, QX_FX_READS, QX_T, "t"), QXR(36, QX_FX_READS, QX_T, "t"),
    QXR(37, QX_FX_READS, QX_T, "t"), QXR(38, QX_FX_READS, QX_T, "t"), QXR(39, QX_FX_READS, QX_T, "t"),
    QXR(41, QX_FX_READS, QX_T, "t"), QXR(42, QX_FX_READS, QX_T, "t"), QXR(44, QX_FX_READS, QX_T, "t"),
    QXR(45, QX_FX_READS, QX_T, "t"),
    // s=3 also runs a scan pass over every region: promotes move pages with their data.
    QXV(46, QX_FX_READS, QX_T, "t s", (qx_code_variant{'s', 3, 3, QX_FX_PLACES})), QXR(47, QX_FX_READS, QX_T, "t"),
    QXR(48, QX_FX_READS, QX_T, "t"), QXR(49, QX_FX_READS, 0, ""), QXR(50, QX_FX_READS, QX_T, "t"),
    QXR(51, QX_FX_READS, QX_D, "d s"), QXR(52, QX_FX_READS, QX_T, "t"), QXR(53, QX_FX_READS, QX_T | QX_D, "t d"),
    QXR(54, QX_FX_READS, QX_T | QX_D, "t d"), QXR(55, QX_FX_READS, QX_T, "t"), QXR(56, QX_FX_READS, QX_T, "t"),
    QXR(57, QX_FX_READS, QX_T, "t"), QXR(60, QX_FX_READS, 0, ""), QXR(61, QX_FX_READS, QX_T, "t"),
    QXV(62, QX_FX_READS, QX_D, "d", QX_META_OVERRIDE), QXR(63, QX_FX_READS, QX_D, "d"),
    QXR(64, QX_FX_READS, QX_D, "d"), QXR(70, QX_FX_READS, 0, "s"), QXR(71, QX_FX_READS, 0, ""),
    QXR(80, QX_FX_READS, QX_T, "t p n"), QXR(81, QX_FX_READS, QX_D, "b n d"), QXR(82, QX_FX_READS, 0, ""),
    QXR(89, QX_FX_READS, QX_T, "t"), QXR(94, QX_FX_READS, QX_T, "t"), QXR(104, QX_FX_READS, QX_T, "t"),
    QXR(110, QX_FX_READS, QX_D, "d"), QXR(111, QX_FX_READS, QX_D, "d"), QXR(112, QX_FX_READS, QX_D, "d"),
    QXR(113, QX_FX_READS, QX_D, "d s"), QXR(114, QX_FX_READS, QX_D, "d"), QXR(117, QX_FX_READS, QX_D, "d"),
    QXR(118, QX_FX_READS, QX_D, "d"), QXR(119, QX_FX_READS, QX_D, "d"), QXR(120, QX_FX_READS, QX_T, "t"),
    QXR(121, QX_FX_READS, QX_T, "t"), QXR(122, QX_FX_READS, QX_T, "t"), QXR(123, QX_FX_READS, QX_T, "t"),
    QXR(124, QX_FX_READS, QX_T, "t"), QXR(125, QX_FX_READS, QX_T, "t"), QXR(126, QX_FX_READS, 0, ""),
    QXR(127, QX_FX_READS, QX_T, "t p"), QXR(128, QX_FX_READS, QX_T, "t"), QXR(129, QX_FX_READS, QX_T, "t"),
    QXR(130, QX_FX_READS, QX_T, "t"), QXR(132, QX_FX_READS, QX_T, "t"), QXR(133, QX_FX_READS, 0, ""),
    QXR(134, QX_FX_READS, 0, ""), QXR(135, QX_FX_READS, 0, ""), QXR(136, QX_FX_READS, 0, ""),
    QXR(137, QX_FX_READS, 0, ""),
    // The default pages per map region also goes to the drive slots not configured.
    QXR(138, QX_FX_SETTINGS, 0, ""),
    QXR(140, QX_FX_READS, QX_T, "t"), QXR(141, QX_FX_READS, QX_T, "t n"), QXR(142, QX_FX_READS, QX_T, "t"),
    QXR(143, QX_FX_READS, QX_T, "t"), QXR(144, QX_FX_READS, QX_T, "t"), QXR(146, QX_FX_READS, QX_T, "t"),
    QXR(147, QX_FX_READS, QX_T, "t"), QXR(148, QX_FX_READS, QX_T, "t"), QXR(149, QX_FX_READS, QX_T, "t"),
    QXR(150, QX_FX_READS, 0, ""), QXR(151, QX_FX_READS, QX_T, "t"), QXR(152, QX_FX_READS, QX_T, "t"),
    QXR(157, QX_FX_READS, QX_T, "t p"), QXR(158, QX_FX_READS, QX_L, "l"), QXR(180, QX_FX_READS, QX_T, "t"),
    QXR(181, QX_FX_READS, QX_D, "d"), QXR(190, QX_FX_READS, QX_T, "t"), QXR(192, QX_FX_READS, QX_L, "l"),
    QXR(200, QX_FX_READS, QX_T, "t"), QXR(201, QX_FX_READS, QX_T, "t r"), QXR(202, QX_FX_READS, QX_T, "t r"),
    QXR(203, QX_FX_READS, QX_T, "t r"), QXR(204, QX_FX_READS, QX_T, "t"), QXR(210, QX_FX_READS, QX_T, "t"),
    QXR(245, QX_FX_READS, QX_T, "t"), QXR(266, QX_FX_READS, QX_T, "t"), QXR(402, QX_FX_READS, 0, ""),
    QXR(407, QX_FX_READS, 0, ""), QXR(410, QX_FX_READS, 0, ""),
};

#define QX_E QX_FAM_ENGINE
#define QX_P QX_FAM_PROMOTE
#define QX_TD QX_FAM_TDISK
#define QX_DV QX_FAM_DEVICE
#define QX_OFF_IS_SETTING {'s', 0, 0, QX_FX_SETTINGS}

// Set codes.
inline constexpr qx_code_row kQxSetCodes[] = {
    // Engine-wide switches, defaults and identity; the metadata requests.
    QXS(QX_E, 0, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 3, QX_FX_SETTINGS, 0, "s"),
    // The engine's mode (tiered or pass-through): how every drive's requests reach its members.
    QXS(QX_E, 5, QX_FX_MAP, QX_NAMES_EVERY, "s"), QXS(QX_E, 6, QX_FX_READS, 0, ""), QXS(QX_E, 8, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 9, QX_FX_READS, 0, ""), QXS(QX_E, 27, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 30, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 31, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 32, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 34, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 41, QX_FX_SETTINGS, 0, "p"),
    QXS(QX_E, 49, QX_FX_SETTINGS, 0, "p"), QXS(QX_E, 53, QX_FX_SETTINGS, 0, "s"),
    // Clears the metadata of every member, blank ones too.
    QXS(QX_E, 70, QX_FX_SECTORS, QX_NAMES_EVERY | QX_NAMES_BLANK, "s"),
    // Forgets every member, and removes the blank ones.
    QXS(QX_E, 71, QX_FX_REMOVES, QX_NAMES_EVERY | QX_NAMES_BLANK, ""),
    // A rescan from the members (s=1 after the engine's reset); other values do nothing.
    QXSV(QX_E, 97, QX_FX_RESTART, 0, "s", (qx_code_variant{'s', 2, QX_VALUE_ANY, QX_FX_READS}), {}),
    QXS(QX_E, 98, QX_FX_SETTINGS, 0, ""), QXS(QX_E, 99, QX_FX_SETTINGS, 0, ""),
    QXS(QX_E, 100, QX_FX_SETTINGS, 0, "n"), QXS(QX_E, 101, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 102, QX_FX_SETTINGS, 0, "n"), QXS(QX_E, 103, QX_FX_SETTINGS, 0, "n"),
    QXS(QX_E, 104, QX_FX_SETTINGS, 0, "n"),
    // The vendor id every member's records carry: the next start knows its members by it.
    QXS(QX_E, 105, QX_FX_SECTORS, QX_NAMES_EVERY, "s"),
    QXS(QX_E, 107, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 108, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 109, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 110, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 132, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 133, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 134, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 135, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 136, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 137, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 138, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 139, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 180, QX_FX_SETTINGS, QX_T | QX_D, "t d"), QXS(QX_E, 181, QX_FX_SETTINGS, 0, ""),
    QXS(QX_E, 182, QX_FX_SETTINGS, 0, "s"), QXS(QX_E, 185, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_E, 186, QX_FX_SETTINGS, 0, "s"),
    // Promotion and statistics of one drive.
    QXS(QX_P, 1, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 2, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 14, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 15, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 16, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 17, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 40, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 42, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 43, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 44, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 45, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 46, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 47, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 48, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 50, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 51, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 52, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 54, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 55, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 56, QX_FX_SETTINGS, QX_T, "t s"),
    // Copies of page runs: copy mode 2 trades the pages' places with their data; 0, 1, 3 and any other
    // mode leave pages with other pages' data (3 keeps the data of the first and the last pair only).
    QXSV(QX_P, 85, QX_FX_MAP, QX_T, "t p v e n m s", (qx_code_variant{'m', 2, 2, QX_FX_PLACES}), {}),
    QXSV(QX_P, 86, QX_FX_MAP, QX_T, "t p e n m s", (qx_code_variant{'m', 2, 2, QX_FX_PLACES}), {}),
    QXS(QX_P, 122, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 123, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 125, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 127, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 128, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 129, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 140, QX_FX_SETTINGS, QX_T, "t p n"), QXS(QX_P, 141, QX_FX_SETTINGS, QX_T, "t p n"),
    QXS(QX_P, 142, QX_FX_PLACES, QX_T, "t p n s"), QXS(QX_P, 143, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 144, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 147, QX_FX_PLACES, QX_T, "t p b"),
    QXS(QX_P, 148, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 176, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 178, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 179, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 184, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 202, QX_FX_SETTINGS, QX_T, "t r"),
    QXS(QX_P, 210, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 211, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 230, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 231, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 232, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 234, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 235, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 236, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 237, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 238, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 239, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 242, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 243, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_P, 247, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_P, 248, QX_FX_SETTINGS, QX_T, "t s"),
    // Identity, page map, mode and mount of one drive.
    QXS(QX_TD, 66, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_TD, 82, QX_FX_SETTINGS, 0, "s b n v p"),  // the custom layout table; v= is a tier here
    QXS(QX_TD, 87, QX_FX_MAP, QX_T, "t s"),           // the init mode: the map laid out for it
    QXS(QX_TD, 88, QX_FX_PLACES, QX_T, "t s"), QXS(QX_TD, 89, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_TD, 90, QX_FX_SETTINGS, QX_T, "t"), QXS(QX_TD, 91, QX_FX_SETTINGS, QX_T, "t"),
    // The drive's mode: m=15 gives up a tier (its device leaves the drive), m=48 adds the device v= names as
    // a copy tier, the pages keeping their data; m=32 adds it as a reserve tier, laying the map out for it
    // (beside a single drive's fast device the host's pages are those of the fast tier less its cache
    // pages); other modes are refused.
    QXSV3(QX_TD, 92, QX_FX_READS, QX_T, "t m v", (qx_code_variant{'m', 15, 15, QX_FX_LEAVES}),
          (qx_code_variant{'m', 32, 32, QX_FX_MAP}), (qx_code_variant{'m', 48, 48, QX_FX_ADDS})),
    QXS(QX_TD, 94, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_TD, 95, QX_FX_SETTINGS, QX_T, "t"),
    QXS(QX_TD, 96, QX_FX_SETTINGS, QX_T | QX_D, "t d"),
    QXS(QX_TD, 120, QX_FX_HOST, QX_T, "t"), QXS(QX_TD, 121, QX_FX_HOST, QX_T, "t"),
    QXS(QX_TD, 124, QX_FX_SETTINGS, QX_T, "t n"), QXS(QX_TD, 126, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_TD, 145, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_TD, 146, QX_FX_SETTINGS, QX_T, "t p"),
    QXS(QX_TD, 149, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_TD, 170, QX_FX_SETTINGS, QX_T, "t n"),
    QXS(QX_TD, 171, QX_FX_SETTINGS, QX_T, "t n"), QXS(QX_TD, 172, QX_FX_SETTINGS, QX_T, "t n"),
    QXS(QX_TD, 173, QX_FX_SETTINGS, QX_T, "t n"), QXS(QX_TD, 175, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_TD, 183, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_TD, 188, QX_FX_PLACES, QX_T, "t s"),
    QXS(QX_TD, 189, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_TD, 200, QX_FX_SETTINGS, QX_T, "t r s e"),
    QXS(QX_TD, 201, QX_FX_SETTINGS, QX_T, "t r"), QXS(QX_TD, 233, QX_FX_READS, QX_T, "t s"),
    QXS(QX_TD, 240, QX_FX_READS, QX_T, "t"),
    QXS(QX_TD, 241, QX_FX_MAP, QX_T | QX_D, "t d"),  // the map loaded from one member
    QXS(QX_TD, 244, QX_FX_SETTINGS, QX_T, "t s"), QXS(QX_TD, 245, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_TD, 246, QX_FX_SECTORS, QX_D, "d"),  // a drive made on a blank member, over the whole member
    QXS(QX_TD, 249, QX_FX_SETTINGS, QX_T, "t b s"),
    // Members: what their records say of them, their geometry, their metadata.
    QXS(QX_DV, 4, QX_FX_SECTORS, QX_D | QX_NAMES_N, "d"),
    // The legacy flag: the next start leaves a member with a foreign file system out of its drive.
    QXSV(QX_DV, 7, QX_FX_SECTORS, QX_D | QX_NAMES_N | QX_NAMES_UNNAMED, "d s", QX_OFF_IS_SETTING, {}),
    QXS(QX_DV, 10, QX_FX_SETTINGS, QX_D, "d n"), QXS(QX_DV, 11, QX_FX_SETTINGS, QX_D, "d n"),
    QXS(QX_DV, 12, QX_FX_SETTINGS, QX_D, "d n"), QXS(QX_DV, 13, QX_FX_SETTINGS, QX_D, "d n"),
    QXS(QX_DV, 20, QX_FX_SETTINGS, QX_D, "d s"), QXS(QX_DV, 21, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 22, QX_FX_SETTINGS, QX_D, "d s"), QXS(QX_DV, 23, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 29, QX_FX_SETTINGS, 0, "s n"), QXS(QX_DV, 33, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 35, QX_FX_SETTINGS, QX_D, "d n"),
    QXS(QX_DV, 36, QX_FX_ADDS, 0, "d n"),  // d= is the slot the member takes
    QXS(QX_DV, 37, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 38, QX_FX_REMOVES, QX_D | QX_NAMES_N, "d"),  // the member unplugged
    QXS(QX_DV, 39, QX_FX_SETTINGS, QX_D, "d s"),
    // Sector sizes, shifts, ratio, exclude and size: how the engine addresses the member's sectors.
    QXS(QX_DV, 112, QX_FX_SECTORS, QX_D, "d s"), QXS(QX_DV, 113, QX_FX_SECTORS, QX_D, "d s"),
    QXS(QX_DV, 114, QX_FX_SECTORS, QX_D, "d s"), QXS(QX_DV, 115, QX_FX_SECTORS, QX_D, "d s"),
    QXS(QX_DV, 116, QX_FX_SECTORS, QX_D, "d s"), QXS(QX_DV, 117, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 118, QX_FX_SETTINGS, QX_D, "d s"), QXS(QX_DV, 119, QX_FX_SECTORS, QX_D, "d s"),
    // Tier devices: their host LUNs, size, tier and records.
    QXS(QX_DV, 150, QX_FX_HOST, QX_V, "v"), QXS(QX_DV, 151, QX_FX_HOST, QX_V, "v"),
    QXS(QX_DV, 152, QX_FX_PLACES, QX_V, "v s"),  // pages added after the drive's own
    // A single drive's device and every entry of its map change tier together: declared a map change, as
    // the host's requests would follow the entries they read before.
    QXS(QX_DV, 153, QX_FX_MAP, QX_V, "v s"),
    // Attach (s=0) or detach (s=1); other values do nothing.
    QXSV(QX_DV, 154, QX_FX_ADDS, QX_V | QX_T, "v t s", (qx_code_variant{'s', 1, 1, QX_FX_LEAVES}),
         (qx_code_variant{'s', 2, QX_VALUE_ANY, QX_FX_READS})),
    QXS(QX_DV, 155, QX_FX_SECTORS, QX_V, "v"),  // the records of a stand-alone device
    QXS(QX_DV, 160, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 161, QX_FX_HOST, QX_D, "d"), QXS(QX_DV, 162, QX_FX_HOST, QX_D, "d"),
    QXS(QX_DV, 163, QX_FX_SETTINGS, QX_D, "d s"), QXS(QX_DV, 164, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 165, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 166, QX_FX_SETTINGS, QX_T | QX_D, "t d s"),  // where the member's records lie, as its header says
    // m=1 also shows or hides the member's own path to the host.
    QXSV(QX_DV, 167, QX_FX_SETTINGS, QX_D, "d s", (qx_code_variant{'m', 1, 1, QX_FX_HOST}), {}),
    QXS(QX_DV, 169, QX_FX_SECTORS, QX_D, "d s"),  // where the member's map and counters lie
    QXS(QX_DV, 190, QX_FX_HOST, QX_NAMES_EVERY, ""), QXS(QX_DV, 191, QX_FX_HOST, QX_L, "l"),
    QXS(QX_DV, 192, QX_FX_SETTINGS, QX_L, "l n"),
    QXS(QX_DV, 250, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 251, QX_FX_SECTORS, QX_D, "d m s b"), QXS(QX_DV, 252, QX_FX_SECTORS, QX_D, "d s"),
    QXS(QX_DV, 253, QX_FX_PLACES, QX_D, "d"),  // pages relocated off the member with their data
    QXS(QX_DV, 254, QX_FX_SETTINGS, QX_D, "d b s"),
    // Map and counter updates of one member off (on: a setting).
    QXSV(QX_DV, 416, QX_FX_SECTORS, QX_D, "d s", QX_OFF_IS_SETTING, {}),
    // Tests and diagnostics.
    QXS(QX_DV, 80, QX_FX_MAP, QX_D, "d p e s"),  // one map entry, on the member and in memory
    QXS(QX_DV, 81, QX_FX_SECTORS, QX_D, "b s n d"),
    QXS(QX_DV, 83, QX_FX_SETTINGS, QX_T, "t p s"), QXS(QX_DV, 84, QX_FX_SETTINGS, QX_T, "t p s"),
    QXS(QX_DV, 93, QX_FX_SETTINGS, QX_T, "t p s"), QXS(QX_DV, 111, QX_FX_READS, QX_D, "d s m"),
    QXS(QX_DV, 168, QX_FX_SETTINGS, QX_D, "d s"),
    QXS(QX_DV, 400, QX_FX_SETTINGS, 0, "s"), QXS(QX_DV, 401, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_DV, 402, QX_FX_SETTINGS, 0, "b"), QXS(QX_DV, 403, QX_FX_SETTINGS, QX_T, "t b"),
    // A drive's status and its mount word as the engine keeps them (and the next metadata write records).
    QXS(QX_DV, 404, QX_FX_SECTORS, QX_T, "t s"), QXS(QX_DV, 405, QX_FX_SETTINGS, QX_T, "t s"),
    QXS(QX_DV, 406, QX_FX_SECTORS, QX_T, "t s"), QXS(QX_DV, 407, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_DV, 408, QX_FX_SETTINGS, 0, "b"), QXS(QX_DV, 409, QX_FX_SETTINGS, 0, "b"),
    QXS(QX_DV, 410, QX_FX_SETTINGS, 0, "s"), QXS(QX_DV, 411, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_DV, 412, QX_FX_SETTINGS, 0, "s"), QXS(QX_DV, 413, QX_FX_SETTINGS, 0, "s"),
    QXS(QX_DV, 414, QX_FX_SETTINGS, QX_L, "l s e"),
    // Map updates of every member off (on: a setting): moved pages would be found at their old places.
    QXSV(QX_DV, 415, QX_FX_SECTORS, QX_NAMES_EVERY, "s", QX_OFF_IS_SETTING, {}),
};

// Reset codes.
inline constexpr qx_code_row kQxResetCodes[] = {
    QXR(1, QX_FX_SETTINGS, QX_T, "t"), QXR(4, QX_FX_SETTINGS, QX_T, "t"), QXR(5, QX_FX_SETTINGS, QX_T, "t"),
    QXR(6, QX_FX_SETTINGS, QX_T, "t"), QXR(7, QX_FX_SETTINGS, QX_T, "t"),
    QXR(8, QX_FX_MAP, QX_T, "t s"),  // a new layout of the map
    QXR(9, QX_FX_SETTINGS, QX_T, "t"), QXR(10, QX_FX_SETTINGS, QX_T, "t"),
    QXR(11, QX_FX_MAP, QX_T | QX_D, "t"),  // the map zeroed (d=: written to that member)
    QXR(12, QX_FX_SETTINGS, QX_T, "t"), QXR(13, QX_FX_SETTINGS, QX_T, "t"), QXR(14, QX_FX_SETTINGS, QX_T, "t"),
    QXR(15, QX_FX_SETTINGS, QX_T, "t"),
    QXR(16, QX_FX_PLACES, QX_T, "t"),  // the reserve laid out afresh where no host page lives
    QXR(17, QX_FX_SETTINGS, QX_T, "t"), QXR(18, QX_FX_SETTINGS, QX_T, "t"), QXR(20, QX_FX_SETTINGS, 0, "b"),
    QXR(21, QX_FX_SETTINGS, QX_T, "t b"), QXR(22, QX_FX_SETTINGS, QX_D, "d s"), QXR(82, QX_FX_SETTINGS, 0, ""),
    QXR(99, QX_FX_RESTART, 0, "t"),  // t= only lets the code run: the whole engine restarts
    QXR(210, QX_FX_SETTINGS, QX_T, "t"),
};

// Init codes: fresh metadata on blank members, a foreign device's records, the boot image (forced over a
// drive's tier data with f).
inline constexpr qx_code_row kQxInitCodes[] = {
    // Records on the member named, or on every blank member when the line names none.
    QXR(1, QX_FX_ADDS, QX_D | QX_NAMES_N | QX_NAMES_UNNAMED | QX_NAMES_BLANK, "d"),
    QXR(2, QX_FX_SECTORS, QX_V, "v"),
    // The image goes onto every member of the drive: forced, over whatever lies there.
    QXW(3, QX_FX_SPARE, QX_NAMES_TREF, "s m", (qx_code_variant{'f', 1, 1, QX_FX_SECTORS}),
        (qx_code_variant{'f', 1, 1, QX_FX_SECTORS}), (qx_code_variant{'m', 0, QX_VALUE_ANY, QX_FX_SPARE})),
};

// Create, by target: tier devices and drives on members' free space, or the maker's drives over whole
// blank members.
inline constexpr qx_code_row kQxCreateTargets[] = {
    QXR(QX_TARGET_TDISK, QX_FX_ADDS, QX_V, "t m v"),
    QXR(QX_TARGET_VDISK, QX_FX_ADDS, QX_D, "v r d"),
    QXR(QX_TARGET_TDISK_PDISKS, QX_FX_ADDS, QX_D, "t d i"),
    QXR(QX_TARGET_HYBRID, QX_FX_SECTORS, QX_D, "h d"),
    QXR(QX_TARGET_STRIPE, QX_FX_SECTORS, QX_D, "x d"),
};

// Delete, by target; a member's s= other than 0 (remove) and 1 (unplug) does nothing.
inline constexpr qx_code_row kQxDeleteTargets[] = {
    // s=2 and up, and s=1 with f, also clear the metadata and the first sectors of the drive's members (s=1
    // is taken as clearing them, f or not).
    QXW(QX_TARGET_TDISK, QX_FX_REMOVES, QX_T, "t s", {}, (qx_code_variant{'s', 1, QX_VALUE_ANY, QX_FX_SECTORS}), {}),
    QXR(QX_TARGET_DEL_VDISK, QX_FX_REMOVES, QX_V, "v"),
    QXV(QX_TARGET_DEL_PDISK, QX_FX_REMOVES, QX_D | QX_NAMES_N, "d s", (qx_code_variant{'s', 2, QX_VALUE_ANY, QX_FX_READS})),
};

#undef QXR
#undef QXV
#undef QXS
#undef QXSV
#undef QXSV3
#undef QXW
#undef QX_T
#undef QX_V
#undef QX_D
#undef QX_L
#undef QX_META_OVERRIDE
#undef QX_E
#undef QX_P
#undef QX_TD
#undef QX_DV
#undef QX_OFF_IS_SETTING
// clang-format on

struct qx_code_table {
    const qx_code_row* rows;
    uint32_t count;
};

// The rows of command `command` (its option letter: g s r i c d); none for another letter.
constexpr qx_code_table qx_code_table_of(char command) {
    switch (command) {
    case 'g': return {kQxGetCodes, sizeof kQxGetCodes / sizeof kQxGetCodes[0]};
    case 's': return {kQxSetCodes, sizeof kQxSetCodes / sizeof kQxSetCodes[0]};
    case 'r': return {kQxResetCodes, sizeof kQxResetCodes / sizeof kQxResetCodes[0]};
    case 'i': return {kQxInitCodes, sizeof kQxInitCodes / sizeof kQxInitCodes[0]};
    case 'c': return {kQxCreateTargets, sizeof kQxCreateTargets / sizeof kQxCreateTargets[0]};
    case 'd': return {kQxDeleteTargets, sizeof kQxDeleteTargets / sizeof kQxDeleteTargets[0]};
    default: return {nullptr, 0};
    }
}

// The index of `code` (or target) among the rows of command `command`; -1: the command does nothing with it.
constexpr int32_t qx_code_index(char command, int32_t code) {
    const qx_code_table t = qx_code_table_of(command);
    for (uint32_t i = 0; i < t.count; i++)
        if (t.rows[i].code == code) return (int32_t)i;
    return -1;
}

// The effect of the first of `variants` whose option's value (`value_of(letter)`, the driver's reading of
// the line) falls in its range; `none` when no variant does.
template <typename ValueOf>
constexpr qx_effect qx_variant_effect(const qx_code_variant (&variants)[QX_CODE_VARIANTS], ValueOf value_of,
                                      qx_effect none) {
    for (const qx_code_variant& v : variants) {
        if (v.letter == 0) continue;
        const uint32_t value = value_of(v.letter);
        if (value >= v.lo && value <= v.hi) return v.effect;
    }
    return none;
}

// The effect of a line of `row`: its first matching variant's, else the row's own.
template <typename ValueOf>
constexpr qx_effect qx_line_effect(const qx_code_row& row, ValueOf value_of) {
    return qx_variant_effect(row.variants, value_of, row.effect);
}

// What a line of `row` does to the other devices on the members of the drive it names: its first matching
// `member_writes` variant's effect; QX_FX_READS when none matches.
template <typename ValueOf>
constexpr qx_effect qx_line_member_writes(const qx_code_row& row, ValueOf value_of) {
    return qx_variant_effect(row.member_writes, value_of, QX_FX_READS);
}

// Whether a line of `row` that acts takes option `letter`.
constexpr bool qx_code_takes(const qx_code_row& row, char letter) {
    for (const char* o = row.options; *o != 0; o++)
        if (*o == letter) return true;
    return false;
}

// A dispatcher's rows (each with its `code`) are the codes command `command` declares for `family`, each
// once: a row of a code the table does not declare, or declares for another family, does not build, and
// neither does a code of the family without its row.
template <typename Row, uint32_t N>
constexpr bool qx_code_rows_match(const Row (&rows)[N], char command, qx_code_family family) {
    const qx_code_table t = qx_code_table_of(command);
    uint32_t declared = 0;
    for (uint32_t i = 0; i < t.count; i++) declared += t.rows[i].family == family;
    if (declared != N) return false;
    for (uint32_t i = 0; i < N; i++) {
        const int32_t at = qx_code_index(command, rows[i].code);
        if (at < 0 || t.rows[at].family != family) return false;
        for (uint32_t j = i + 1; j < N; j++)
            if (rows[j].code == rows[i].code) return false;
    }
    return true;
}

// The row of `code`; null: the command does nothing with it.
inline const qx_code_row* qx_code_row_of(char command, int32_t code) {
    const int32_t i = qx_code_index(command, code);
    return i < 0 ? nullptr : &qx_code_table_of(command).rows[i];
}

// Every row declares its effect and each code stands once.
constexpr bool qx_code_table_sound(char command) {
    const qx_code_table t = qx_code_table_of(command);
    for (uint32_t i = 0; i < t.count; i++) {
        const qx_code_row& r = t.rows[i];
        if (r.effect == QX_FX_UNDECLARED || r.options == nullptr) return false;
        if ((command == 's') != (r.family != QX_FAM_OWN)) return false;
        for (const qx_code_variant& v : r.variants)
            if (v.letter != 0 && (v.effect == QX_FX_UNDECLARED || v.lo > v.hi)) return false;
        for (const qx_code_variant& v : r.member_writes)
            if (v.letter != 0 && v.effect != QX_FX_SECTORS && v.effect != QX_FX_SPARE) return false;
        for (uint32_t j = i + 1; j < t.count; j++)
            if (t.rows[j].code == r.code) return false;
    }
    return true;
}
static_assert(qx_code_table_sound('g') && qx_code_table_sound('s') && qx_code_table_sound('r') &&
                  qx_code_table_sound('i') && qx_code_table_sound('c') && qx_code_table_sound('d'),
              "every code declares what its line changes, once");
