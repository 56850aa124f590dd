// The images folder: which files are the machine's, and what a run may do with them. Images are the user's
// data: a run writes on images only when their manifest vouches for them or when it made them itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "manifest.h"
#include "options.h"

namespace simmachine {

// A namespace as the machine names it (nvme<C>n<N>, N from 1), and the name of its image file.
std::string namespace_name(uint32_t controller, uint32_t ns);
std::string image_name(uint32_t controller, uint32_t ns);
// The same for the disk a controller of `g` gives: a namespace, a disk on the first port of an AHCI
// controller (ahci<C>p0), or another driver's disk (disk<C>).
std::string member_name(const Geometry& g, uint32_t controller, uint32_t ns);
std::string image_name(const Geometry& g, uint32_t controller, uint32_t ns);
std::string manifest_path(const Options& o);
std::string journal_path(const Options& o);

// The images folder held by this process: a lock of the folder itself (flock), released when the holder
// ends in any way, so that a killed run leaves no stale lock and no file removed from the folder lets a
// second holder in. One holder at a time, also within one process.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // false with `error` when the folder is held (`in_use`; `holder` the holder's pid, 0 when it is not
    // visible here) or cannot be locked.
    bool take(const std::string& dir, std::string& error, bool& in_use, int64_t& holder);
    int fd() const { return fd_; }  // the folder's descriptor: its files are reached through it
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }
    // What became of the folder since it was taken, where `dir` no longer names it: "removed", or "moved
    // or replaced"; empty while it is there.
    std::string gone_from(const std::string& dir) const;

private:
    int fd_ = -1;
    uint64_t device_ = 0, inode_ = 0;  // of the folder
};

struct ImagePlan {
    Geometry geometry;
    Manifest manifest;
    bool have_manifest = false;
    bool make_images = false;  // no images yet (or --fresh): this run makes them
    // Refused: whether starting afresh (--fresh, which destroys the images) would cure it. It does not
    // where the folder cannot be used at all (not a folder, not writable, in use).
    bool afresh_helps = false;
    bool in_use = false;  // refused: another program holds the folder
    std::shared_ptr<FolderLock> lock;  // held from the plan to the end of the run
};

// Whether `dir` is there and holds any of the machine's files (images, manifest, journal).
bool holds_machine_files(const std::string& dir);

// Takes the folder's lock, then decides the geometry and what the run may do with the images; false (with
// the reason printed) when the folder is in use or cannot be used, or the images or the manifest are
// refused or cannot be read; nothing in the folder is changed then.
bool plan_images(const Options& o, ImagePlan& plan);

// What the images of `g` can hold, against which an edited manifest or journal is measured before
// anything is allocated for it.
uint64_t most_recorded_disks(const Geometry& g);
uint64_t most_recorded_blocks(const Geometry& g);
JournalBounds journal_bounds(const Geometry& g, size_t disks);

// The command line of this run with --fresh, for the line that tells how to start afresh.
std::string afresh_command(const Options& o);

}  // namespace simmachine
