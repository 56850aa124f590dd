// What a line of a page-map code (QX_FX_MAP in qx_code_table.h), or of a code whose tier device leaves the
// drive (QX_FX_LEAVES), keeps of what a host reads of the drive it changes: the blocks outside its reach
// show what they showed. A checker of the drive's data checks those and leaves the rest. A code without a
// row here keeps nothing; a row with an option letter holds only where the line gives it that value.
//
// Plain constant data: the management client and the simulated machine compile it in.
#pragma once

#include <cstdint>

enum qx_map_keep : uint8_t {
    QX_KEEPS_NOTHING,        // any page may show other data (a layout, a map zeroed or loaded, one entry)
    QX_KEEPS_BELOW_END,      // every block below the drive's end after the line: the init mode's conversion
                             // keeps each page where it is and only moves the end
    QX_KEEPS_OUTSIDE_PAIRS,  // every page outside the copy's pairs: tpages p..p+n-1 and e..e+n-1
};

struct qx_map_keeps_row {
    char command;  // g s r i c d
    int16_t code;
    qx_map_keep keeps;
    char letter = 0;     // 0: any line of the code; else the option whose value picks the row
    uint32_t value = 0;  // ... and that value
};

inline constexpr qx_map_keeps_row kQxMapKeeps[] = {
    {'s', 5, QX_KEEPS_NOTHING},          // every drive's map
    {'s', 80, QX_KEEPS_NOTHING},         // one map entry on a member: the tpage it serves is not named
    {'s', 85, QX_KEEPS_NOTHING},         // vpages of tiers: the tpages they serve are not named
    {'s', 86, QX_KEEPS_OUTSIDE_PAIRS},   // tpage runs
    {'s', 87, QX_KEEPS_BELOW_END},       // the init mode
    // A tier given up (the mode made single): refused while a page the host sees lies on that tier, and
    // the pages kept in their order.
    {'s', 92, QX_KEEPS_BELOW_END, 'm', 15},
    // A reserve tier added: the new tier's pages and the cache pages are laid out above the old cache
    // page; every tpage below it keeps its place.
    {'s', 92, QX_KEEPS_BELOW_END, 'm', 32},
    {'s', 153, QX_KEEPS_NOTHING},        // a device's tier number: which device serves each tier's pages
    {'s', 241, QX_KEEPS_NOTHING},        // the map loaded from one member
    {'r', 8, QX_KEEPS_NOTHING},          // a new layout
    {'r', 11, QX_KEEPS_NOTHING},         // the map zeroed
};

// What a line of `code` keeps; QX_KEEPS_NOTHING for a code without a row. `value_of(letter)` gives the
// line's value of an option (the driver's default where it is not given).
template <typename ValueOf>
constexpr qx_map_keep qx_map_keeps_of(char command, int32_t code, ValueOf value_of) {
    for (const qx_map_keeps_row& r : kQxMapKeeps)
        if (r.command == command && r.code == code && (r.letter == 0 || value_of(r.letter) == r.value))
            return r.keeps;
    return QX_KEEPS_NOTHING;
}
