// The special moves the exchange tests cut and fault: each with the drive it needs, what prepares it and the
// move itself, and for a copy the pairs it takes (a pair swapped without its data exchanges contents).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moves_rig.h"

namespace mvt {

using rig::Drive;

struct Move {
    const char* name;
    std::function<rig::Options()> options;
    std::function<void(Drive&)> prepare;  // before the counted move
    std::function<void(Drive&)> run;
    // After the restart: the page whose data each page must show (a move that exchanges contents); empty
    // when every page keeps its own.
    std::function<std::vector<uint32_t>(Drive&)> origin = nullptr;
    bool both_cuts = true;  // every cut point with dropped and with torn caches, else alternately
};

// A copy of tpage runs (the management code 86) or vpage runs (85). Its pairs are taken before it runs; a
// pair the copy mode swaps without its data exchanges contents, which the check follows by the places the
// restart finds.
struct Copy {
    bool vpages;
    uint32_t src, src_tier, dst, dst_tier, n, mode;
};

struct CopyPair {
    uint32_t t1, t2, t1_tier, t1_vp;
    bool data;
};

inline std::vector<CopyPair> copy_pairs(tdisk* td, const Copy& c) {
    std::vector<CopyPair> v;
    for (uint32_t i = 0; i < c.n; i++) {
        uint32_t t1 = c.vpages ? qx_vmap_find_tpage(td, c.src + i, c.src_tier) : c.src + i;
        uint32_t t2 = c.vpages ? qx_vmap_find_tpage(td, c.dst + i, c.dst_tier) : c.dst + i;
        bool data = c.mode == 2 || (c.mode == 3 && (i == 0 || i + 1 == c.n));
        v.push_back({t1, t2, (uint32_t)qx_tpage_get_tier(td, t1), qx_tpage_get_vpage(td, t1), data});
    }
    return v;
}

inline int32_t run_copy(Drive& d, const Copy& c) {
    return c.vpages ? qx_promote_copy_vpages(d.td, c.src, c.src_tier, c.dst, c.dst_tier, c.n, c.mode, 0, 0)
                    : qx_promote_copy_tpages(d.td, c.src, c.dst, c.n, c.mode, 0, 0);
}

// On the default drive, its fast tier mirrored or not, or on a drive of another mode.
inline Move copy_move(const char* name, const Copy& c, bool mirror, std::function<rig::Options()> made = nullptr) {
    auto pairs = std::make_shared<std::vector<CopyPair>>();
    auto options = [mirror, made] {
        rig::Options o = made ? made() : rig::Options{};
        if (!made) o.mirror_fast = mirror;
        return o;
    };
    auto prepare = [c, pairs](Drive& d) {
        d.td->on = 0;
        d.td->linear_mode = 0;  // a single-mode drive's migration would refuse the copy
        *pairs = copy_pairs(d.td, c);
    };
    auto origin = [pairs](Drive& d) {
        std::vector<uint32_t> o(d.td->pages);
        for (uint32_t tp = 0; tp < o.size(); tp++) o[tp] = tp;
        for (const CopyPair& p : *pairs) {
            bool moved =
                (uint32_t)qx_tpage_get_tier(d.td, p.t1) != p.t1_tier || qx_tpage_get_vpage(d.td, p.t1) != p.t1_vp;
            if (moved && !p.data) std::swap(o[p.t1], o[p.t2]);
        }
        return o;
    };
    return {name, options, prepare, [c](Drive& d) { run_copy(d, c); }, origin, false};
}

// The copies, on the default drive (pages 0-11: fast vpages 0-4 and slow 0-8, less the two cache pages).
inline const Copy kTpages2 = {false, 0, 0, 6, 0, 2, 2};
inline const Copy kTpages3 = {false, 0, 0, 6, 0, 3, 3};
inline const Copy kVpages1 = {true, 0, 0, 2, 1, 1, 2};
inline const Copy kVpages2 = {true, 0, 0, 2, 1, 2, 2};
inline const Copy kWholeDrive = {false, 0, 0, 6, 0, 6, 2};

inline void fill_copy_tier(Drive& d) {
    mv::promotes_on(d);
    for (uint32_t j = 0; j < d.td->ct_pages; j++) {
        mv::queue_pair(d.td, 0, j, d.td->cbase + j);
        qx_promote_ct(d.z, d.td, 0);
    }
    d.host_write(1, 5);  // written after its promote: the demote must keep it
    d.flush_all();
}

inline std::vector<Move> moves() {
    std::vector<Move> v;
    for (uint32_t mode : {QX_MODE_COPYTIER, QX_MODE_RESERVE}) {
        bool m49 = mode == QX_MODE_RESERVE;
        v.push_back({m49 ? "ct49 promote" : "ct48 promote", [mode] { return mv::created_copy_tier(mode); },
                     [](Drive& d) { mv::promotes_on(d); },
                     [](Drive& d) {
                         mv::queue_pair(d.td, 0, 3, d.td->cbase + 2);
                         qx_promote_ct(d.z, d.td, 0);
                     }});
        v.push_back({m49 ? "ct49 commit" : "ct48 commit", [mode] { return mv::created_copy_tier(mode); }, fill_copy_tier,
                     [](Drive& d) {
                         mv::queue_pair(d.td, 0, 6, 1);
                         qx_promote_ct(d.z, d.td, 0);
                     }});
    }
    v.push_back({"ct49 detach", [] { return mv::created_copy_tier(QX_MODE_RESERVE); }, fill_copy_tier, [](Drive& d) {
                     d.td->detach_mode = QX_MIGRATION_RUNNING;
                     d.td->detachv0count = 1;
                     qx_tier_flush_promote_q(d.td);
                     mv::queue_pair(d.td, 0, d.td->maxpages, 1);
                     d.td->avail = 1;
                     qx_promote_ct(d.z, d.td, 0);
                 }});
    // Tpage 0 to its place (`cbase`, held by the cache page), and a page whose place another page holds.
    v.push_back({"linear tpage 0", [] { return mv::created_single({3, 5, 0, 4, 1, 2, 6, 7}); },
                 [](Drive& d) { mv::promotes_on(d); }, [](Drive& d) { mv::linear_once(d); }});
    v.push_back({"linear", [] { return mv::created_single({7, 5, 1, 4, 3, 2, 6, 0}); },
                 [](Drive& d) { mv::promotes_on(d); }, [](Drive& d) { mv::linear_once(d); }});
    v.push_back({"directed", [] { return rig::Options{}; }, [](Drive& d) { d.td->on = 0; },
                 [](Drive& d) {
                     qx_promote_directed(d.z, d.td, rig::first_on_tier(d.td, 1), rig::first_on_tier(d.td, 0));
                 }});
    v.push_back(copy_move("copy tpages m2", kTpages2, false));
    v.push_back(copy_move("copy tpages m3", kTpages3, false));
    v.push_back(copy_move("copy vpages m2", kVpages1, false));
    v.push_back({"immediate", [] { return rig::Options{}; },
                 [](Drive& d) {
                     mv::promotes_on(d);
                     mv::queue_pair(d.td, 0, d.td->maxpages, rig::first_on_tier(d.td, 0));
                     qx_tier_add_promote_immediate(d.td, rig::first_on_tier(d.td, 1), 1, 240);
                 },
                 [](Drive& d) { qx_promote_immediate(d.z, d.td, 0); }});
    return v;
}

// The moves a management command makes, over the mirrored fast tier (three members); the first three are
// those the scan's pass is run inside.
inline std::vector<Move> command_moves() {
    std::vector<Move> v;
    for (const Move& m : moves())
        if (std::string(m.name) == "directed") v.push_back(m);
    v.push_back(copy_move("copy tpages m3", kTpages3, true));
    v.push_back(copy_move("copy vpages m2", kVpages2, true));
    v.push_back(copy_move("copy of every page m2", kWholeDrive, true));
    // Through a free copy-tier page, and through a single-mode drive's cache page on its one tier.
    v.push_back(copy_move("copy tpages m2 ct49", {false, 0, 0, 3, 0, 2, 2}, true,
                          [] { return mv::created_copy_tier(QX_MODE_RESERVE); }));
    v.push_back(copy_move("copy tpages m3 single", {false, 0, 0, 3, 0, 3, 3}, true,
                          [] { return mv::created_single({7, 5, 1, 4, 3, 2, 6, 0}); }));
    return v;
}

}  // namespace mvt
