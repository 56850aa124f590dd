// The simulated machine: boots the simulated kernel, builds NVMe controllers over image files, loads the
// driver on them, finds the disks through the simulated host and runs a verified read/write workload.
// Each stage is a function of the options; a failed stage ends the run with a non-zero exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simkernel.h"

namespace simmachine {

enum class Tier : uint8_t { kFast, kSlow };

// What the images hold: their layout must match on a restart.
struct Geometry {
    uint32_t controllers = 2;
    uint32_t namespaces = 1;          // per controller
    uint64_t namespace_mib = 128;     // size of each namespace
    uint32_t sector = 512;            // 512 or 4096
    std::vector<Tier> tiers{Tier::kFast, Tier::kSlow};  // per controller, repeated when shorter

    Tier tier(uint32_t controller) const { return tiers[controller % tiers.size()]; }
    uint64_t blocks() const { return namespace_mib * 1024 * 1024 / sector; }
    bool operator==(const Geometry& o) const = default;
};

std::string describe(const Geometry& g);
// The geometry as the manifest keeps it, and back (false when malformed or out of range).
std::string geometry_key(const Geometry& g);
bool parse_geometry_key(const std::string& key, Geometry& g);

struct Options {
    std::string images = "build/images";  // folder of member images, the manifest and the kernel's file root
    uint64_t seed = 1;
    uint32_t processors = 4;
    bool free_running = false;
    Geometry geometry;
    bool geometry_given = false;   // a geometry option was on the command line
    bool fresh = false;            // start from empty images (the machine's own files are removed first)
    uint64_t ios = 10000;          // workload requests per disk
    uint32_t queue_depth = 4;      // workers per disk, each with one request outstanding
    uint32_t max_kib = 64;         // largest transfer of the workload
    bool trace = false;            // the driver's debug lines
    bool schedule_trace = false;   // the kernel's scheduling trace
};

// Parses the command line; false (with a message in `error`) on a bad option. `help` is set for --help.
bool parse_options(int argc, char** argv, Options& options, std::string& error, bool& help);
const char* usage();

// Boots the machine, runs the stages and shuts it down; returns the process exit code.
int run_machine(const Options& options);

}  // namespace simmachine
