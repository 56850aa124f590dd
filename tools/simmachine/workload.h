// The main job's workload: random reads, writes (some FUA), unmaps and flushes on every disk, with every
// read checked against what the disk must hold. Each written block is a pattern of (stamp, LBA, disk), so
// the expected contents of a whole disk are one stamp per block; the manifest keeps them across a restart
// of the machine, so that the next run first checks what this one wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"

namespace simmachine {

// Per-block expectation: a stamp of the write that put the block there, or one of these.
constexpr uint64_t kNeverWritten = 0;          // zeros: the image was created by this machine
constexpr uint64_t kTrimmed = 1;               // zeros: unmapped
constexpr uint64_t kUnknown = UINT64_MAX;      // an image of unknown history: not checked

// A block's contents for a stamp (zeros for kNeverWritten and kTrimmed). The first 16 bytes name the LBA
// and stamp so that a misdirected or stale block is recognisable in a report.
void fill_block(uint8_t* block, uint32_t block_size, uint32_t disk, uint64_t lba, uint64_t stamp);

struct DiskStats {
    uint64_t reads = 0, writes = 0, unmaps = 0, flushes = 0;
    uint64_t blocks_read = 0, blocks_written = 0;
    uint64_t verified_blocks = 0;
    uint64_t errors = 0, mismatches = 0;
    uint64_t first_op_at = 0, last_op_at = 0;  // virtual time
};

struct DiskState {
    uint32_t index = 0;      // machine-wide disk number (the pattern's seed)
    std::string name;        // nvme<controller>n<namespace>
    sim::Host* host = nullptr;
    sim::Disk disk;
    std::vector<uint64_t> expect;  // one stamp per block
    uint64_t generation = 1;
    uint64_t next_write = 1;

    std::mutex mu;  // expect, busy, stats, problems (workers of one disk share them)
    std::vector<std::pair<uint64_t, uint64_t>> busy;  // [first, end) ranges with a request outstanding
    DiskStats stats;
    std::vector<std::string> problems;  // the first few mismatches and errors, for the report
};

struct WorkloadConfig {
    uint64_t seed = 1;
    uint64_t ios = 1000;       // per disk
    uint32_t queue_depth = 4;  // workers per disk
    uint32_t max_kib = 64;
};

// Runs the workload on every disk at once (one simulated thread per worker) and waits for it. Progress goes
// to stdout every tenth of the requests. Returns false on any mismatch or failed request.
bool run_workload(std::vector<DiskState*>& disks, const WorkloadConfig& cfg);

// Reads every block of the disk whose contents are known and not plain never-written zeros and checks it.
// Runs on simulated threads, one per disk. Returns false on any mismatch or failed read.
bool verify_disks(std::vector<DiskState*>& disks);

// ---- manifest ------------------------------------------------------------------------------------------
struct Manifest {
    std::string geometry;      // describe(Geometry) of the images
    uint64_t generation = 0;   // runs that wrote the images
    std::vector<std::vector<uint64_t>> expect;  // per disk, per block
};

// false with `error` when the file is missing (error empty) or unreadable/malformed (error set).
bool read_manifest(const std::string& path, Manifest& m, std::string& error);
// Written whole to a temporary file and renamed over the old one.
bool write_manifest(const std::string& path, const Manifest& m, std::string& error);

}  // namespace simmachine
