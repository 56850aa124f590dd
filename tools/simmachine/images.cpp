#include "images.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>

namespace simmachine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "simmachine.manifest";
constexpr const char* kJournalName = "simmachine.journal";

void refuse(const std::string& text) { std::fprintf(stderr, "simmachine: %s\n", text.c_str()); }

// nvme<digits>n<digits>.img
bool is_image_name(const std::string& name)
{
    size_t at = 4;
    auto digits = [&] {
        size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9')
            at++;
        return at > from;
    };
    if (name.rfind("nvme", 0) != 0 || !digits() || at >= name.size() || name[at++] != 'n' || !digits())
        return false;
    return name.compare(at, std::string::npos, ".img") == 0;
}

bool is_machine_file(const std::string& name)
{
    return is_image_name(name) || name == kManifestName || name == std::string(kManifestName) + ".new" ||
           name == kJournalName;
}

// Removes the machine's own files from the images folder (and nothing else).
bool remove_machine_files(const std::string& dir, std::string& error)
{
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        if (!is_machine_file(e.path().filename().string()))
            continue;
        fs::remove(e.path(), ec);
        if (ec) {
            error = "cannot remove " + e.path().string() + ": " + ec.message();
            return false;
        }
    }
    if (ec) {
        error = "cannot list " + dir + ": " + ec.message();
        return false;
    }
    return true;
}

// The geometry: the command line's, which must match the manifest's when there is one.
bool resolve_geometry(const Options& o, ImagePlan& plan)
{
    plan.geometry = o.geometry;
    if (!plan.have_manifest || plan.manifest.geometry == geometry_key(o.geometry))
        return true;
    if (o.geometry_given) {
        refuse("the images in " + o.images + " were made for " + plan.manifest.geometry + ", not " +
               geometry_key(o.geometry) + "; use another --images folder, or --fresh to replace them");
        return false;
    }
    if (!parse_geometry_key(plan.manifest.geometry, plan.geometry)) {
        refuse(manifest_path(o) + ": unknown geometry \"" + plan.manifest.geometry + "\"");
        return false;
    }
    return true;
}

// Every image the manifest describes is there, of its size, and the very file it was written for.
bool images_match_manifest(const Options& o, const ImagePlan& plan)
{
    const Geometry& g = plan.geometry;
    const std::string what_to_do = "; keep it (move it out of " + o.images +
                                   " or put the right one back), or start afresh with --fresh, which replaces "
                                   "every image in the folder";
    for (uint32_t c = 0; c < g.controllers; c++)
        for (uint32_t n = 0; n < g.namespaces; n++) {
            std::string name = image_name(c, n), path = (fs::path(o.images) / name).string(), error;
            const ImageRecord* known = nullptr;
            for (const ImageRecord& r : plan.manifest.images)
                known = r.name == name ? &r : known;
            ImageRecord now;
            if (!fs::exists(path)) {
                refuse(path + " is missing (size 0 bytes; " + std::to_string(g.image_bytes()) +
                       " bytes expected by the manifest)" + what_to_do);
                return false;
            }
            if (!stat_image(path, now, error))
                return refuse(error), false;
            if (now.bytes != g.image_bytes()) {
                refuse(path + " is " + std::to_string(now.bytes) + " bytes, " + std::to_string(g.image_bytes()) +
                       " bytes expected by the manifest (" + (now.bytes < g.image_bytes() ? "short" : "too long") +
                       ")" + what_to_do);
                return false;
            }
            if (known != nullptr && (known->device != now.device || known->inode != now.inode)) {
                refuse(path + " (" + std::to_string(now.bytes) + " bytes, " + std::to_string(g.image_bytes()) +
                       " bytes expected) is not the file the manifest was written for: another file took its "
                       "place" + what_to_do);
                return false;
            }
            if (known != nullptr && !plan.manifest.running && known->mtime_ns != now.mtime_ns) {
                refuse(path + " (" + std::to_string(now.bytes) + " bytes, " + std::to_string(g.image_bytes()) +
                       " bytes expected) was written after its manifest: the manifest is stale (an older copy, or "
                       "one that could not be replaced), or something else wrote the image" + what_to_do);
                return false;
            }
        }
    return true;
}

// Images without a manifest: someone else's files, or a manifest lost; they are not touched.
bool no_foreign_images(const Options& o)
{
    std::error_code ec;
    for (auto& e : fs::directory_iterator(o.images, ec)) {
        std::string name = e.path().filename().string();
        if (!is_machine_file(name))
            continue;
        refuse(e.path().string() + " (" + std::to_string(fs::file_size(e.path(), ec)) + " bytes) lies in " +
               o.images + ", which has no " + kManifestName + ": its contents are unknown and are left as they "
               "are; use another --images folder, or --fresh to replace the machine's files there");
        return false;
    }
    if (ec) {
        refuse("cannot list " + o.images + ": " + ec.message());
        return false;
    }
    return true;
}

std::string quoted(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" '\"$\\") == std::string::npos)
        return arg;
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string image_name(uint32_t controller, uint32_t ns)
{
    return "nvme" + std::to_string(controller) + "n" + std::to_string(ns + 1) + ".img";
}

std::string manifest_path(const Options& o) { return (fs::path(o.images) / kManifestName).string(); }
std::string journal_path(const Options& o) { return (fs::path(o.images) / kJournalName).string(); }

bool plan_images(const Options& o, ImagePlan& plan)
{
    std::error_code ec;
    fs::create_directories(o.images, ec);
    if (ec)
        return refuse("cannot create " + o.images + ": " + ec.message()), false;
    std::string error;
    if (o.fresh && !remove_machine_files(o.images, error))
        return refuse(error), false;
    if (!read_manifest(manifest_path(o), plan.manifest, plan.have_manifest, error)) {
        refuse(error + "; keep the folder as it is and fix or restore the manifest, or start afresh with --fresh");
        return false;
    }
    if (!resolve_geometry(o, plan))
        return false;
    if (plan.have_manifest)
        return images_match_manifest(o, plan);
    plan.make_images = true;
    return no_foreign_images(o);
}

std::string afresh_command(const Options& o)
{
    std::string cmd;
    bool fresh = false;
    for (size_t i = 0; i < o.argv.size(); i++) {
        fresh = fresh || o.argv[i] == "--fresh";
        cmd += (i ? " " : "") + quoted(o.argv[i]);
    }
    return fresh ? cmd : cmd + " --fresh";
}

}  // namespace simmachine
