// The images folder: which files are the machine's, and what a run may do with them. Images are the user's
// data: a run writes on images only when their manifest vouches for them or when it made them itself.
#pragma once

#include <string>

#include "manifest.h"
#include "options.h"

namespace simmachine {

std::string image_name(uint32_t controller, uint32_t ns);
std::string manifest_path(const Options& o);
std::string journal_path(const Options& o);

struct ImagePlan {
    Geometry geometry;
    Manifest manifest;
    bool have_manifest = false;
    bool make_images = false;  // no images yet (or --fresh): this run makes them
};

// Decides the geometry and what the run may do with the images; false (with the reason printed) when the
// images or the manifest are refused or cannot be read; nothing in the folder is changed then.
bool plan_images(const Options& o, ImagePlan& plan);

// The command line of this run with --fresh, for the line that tells how to start afresh.
std::string afresh_command(const Options& o);

}  // namespace simmachine
