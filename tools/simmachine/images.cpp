#include "images.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "figures.h"

namespace simmachine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "simmachine.manifest";
constexpr const char* kJournalName = "simmachine.journal";
constexpr const char* kMalformedAdvice = "; keep the folder as it is and fix or restore the manifest, or start "
                                         "afresh with --fresh, which destroys every image in the folder";

void refuse(const std::string& text) { std::fprintf(stderr, "simmachine: %s\n", text.c_str()); }

// nvme<digits>n<digits>.img, ahci<digits>p<digits>.img, disk<digits>.img
bool is_image_name(const std::string& name)
{
    size_t at = 0;
    auto digits = [&] {
        size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9')
            at++;
        return at > from;
    };
    auto word = [&](const char* w) {
        const std::string_view v(w);
        if (name.compare(at, v.size(), v) != 0)
            return false;
        at += v.size();
        return true;
    };
    const bool named = (word("nvme") && digits() && word("n") && digits()) ||
                       ((at = 0), word("ahci") && digits() && word("p") && digits()) ||
                       ((at = 0), word("disk") && digits());
    return named && name.compare(at, std::string::npos, ".img") == 0;
}

bool is_machine_file(const std::string& name)
{
    return is_image_name(name) || name == kManifestName || name == std::string(kManifestName) + ".new" ||
           name == kJournalName;
}

// Removes the machine's own files from the images folder (and nothing else), but `keep`.
bool remove_machine_files(const std::string& dir, std::string& error, const std::string& keep)
{
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!is_machine_file(name) || name == keep)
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

// The manifest of images being made: in use, used by no run, naming no image yet. Written before any
// image is made or an old one removed, so that a run killed meanwhile leaves a folder the next start makes
// afresh (nothing was written on its images), never images without a manifest.
bool write_being_made(const Options& o, std::string& error)
{
    Manifest m;
    m.geometry = geometry_key(o.geometry);
    m.unused = m.running = true;
    return write_manifest(manifest_path(o), m, error);
}

bool being_made(const Manifest& m) { return m.unused && m.images.empty(); }

// The machine's files in the folder give way to new images (their names in `destroyed`), the manifest
// first replaced by one of images being made.
bool start_afresh(const Options& o, std::vector<std::string>& destroyed, std::string& error)
{
    std::error_code ec;
    for (auto& e : fs::directory_iterator(o.images, ec)) {
        const std::string name = e.path().filename().string();
        if (is_image_name(name))
            destroyed.push_back(name);
    }
    std::sort(destroyed.begin(), destroyed.end());
    if (ec)
        return error = "cannot list " + o.images + ": " + ec.message(), false;
    return write_being_made(o, error) && remove_machine_files(o.images, error, kManifestName);
}

// Said where the run makes images: what --fresh destroyed, or that the folder held none (a path mistyped
// makes a new machine).
void say_new_images(const Options& o, const std::vector<std::string>& destroyed, bool unfinished)
{
    std::string names;
    for (size_t i = 0; i < destroyed.size(); i++)
        names += (i ? ", " : "") + destroyed[i];
    if (unfinished)
        std::printf("simmachine: the images in %s were being made when the run making them ended (nothing was "
                    "written on them): made anew\n", o.images.c_str());
    else if (!destroyed.empty())
        std::printf("simmachine: --fresh: destroyed the images in %s (%s) and made new ones\n", o.images.c_str(),
                    names.c_str());
    else
        std::printf("simmachine: no images in %s: made new ones\n", o.images.c_str());
    std::fflush(stdout);
}

// The geometry: the command line's, which must match the manifest's when there is one.
bool resolve_geometry(const Options& o, ImagePlan& plan)
{
    plan.geometry = o.geometry;
    if (!plan.have_manifest || plan.manifest.geometry == geometry_key(o.geometry))
        return true;
    if (o.geometry_given) {
        Geometry recorded;
        const bool known = parse_geometry_key(plan.manifest.geometry, recorded);
        if (known && asks_for(o.geometry, o.geometry_fields, recorded)) {
            plan.geometry = recorded;
            return true;
        }
        if (known && recorded.slow_member != o.geometry.slow_member) {
            refuse("the images in " + o.images + " were made with the slow tier on " +
                   slow_member_place(recorded.slow_member) + " (--slow-member " +
                   member_kind_name(recorded.slow_member) + "), not on " + slow_member_place(o.geometry.slow_member) +
                   " (--slow-member " + member_kind_name(o.geometry.slow_member) + "); leave out the geometry options "
                   "to use them as they were made, use another --images folder, or --fresh to replace them (which "
                   "destroys them)");
            plan.afresh_helps = true;
            return false;
        }
        refuse("the images in " + o.images + " were made for " + describe_recorded(plan.manifest.geometry) +
               (known ? " (" + geometry_options(recorded) + ", taken when no geometry is given)" : "") + ", not " +
               describe(o.geometry) + "; leave out the geometry options to use them as they were made, use another "
               "--images folder, or --fresh to replace them (which destroys them)");
        plan.afresh_helps = true;
        return false;
    }
    if (!parse_geometry_key(plan.manifest.geometry, plan.geometry)) {
        refuse(manifest_path(o) + ": unknown geometry \"" + plan.manifest.geometry + "\"");
        plan.afresh_helps = true;
        return false;
    }
    return true;
}

// Why an image is refused, where its contents cannot vouch for it. `same_file`: the file the manifest
// names, changed since.
std::string refusal_reason(bool same_file, bool running, bool compared)
{
    const std::string differ = compared ? ", and its contents differ from those the manifest recorded"
                               : running ? ", and the run that wrote the manifest did not finish: its contents "
                                           "have no fingerprint to compare"
                                         : ", and the manifest holds no fingerprint of its contents to compare";
    if (!same_file)
        return "is not the file the manifest was written for: another file took its place" + differ;
    return "was written after its manifest: the manifest is stale (an older copy, or one that could not be "
           "replaced), or something else wrote the image" + differ;
}

// An image that is not the very file the manifest recorded, unchanged: taken when its contents have the
// fingerprint the manifest recorded (a copy, cp -a, of the folder; a file touched). False when refused.
bool contents_vouch(const std::string& path, const ImageRecord& known, const ImageRecord& now, bool running,
                    const std::string& what_to_do, ImagePlan& plan)
{
    const bool same_file = known.device == now.device && known.inode == now.inode;
    uint64_t fingerprint = 0;
    std::string error;
    const bool compared = !running && known.has_fingerprint;
    if (compared && !image_fingerprint(path, fingerprint, error))
        return refuse(error), false;
    if (compared && fingerprint == known.fingerprint) {
        std::printf("simmachine: %s is %s, with the contents the manifest recorded: taken\n", path.c_str(),
                    same_file ? "changed in its times only" : "another file than the manifest names (a copy)");
        return true;
    }
    refuse(path + " (" + std::to_string(now.bytes) + " bytes, " + std::to_string(known.bytes) +
           " bytes expected) " + refusal_reason(same_file, running, compared) + what_to_do);
    plan.afresh_helps = true;
    return false;
}

// The folder is not the one its manifest was written in, which the manifest recorded: the manifest came
// with its images, the whole folder copied (cp -a, after a full disk), and they are the same machine.
bool copied_whole(const ImagePlan& plan)
{
    const Manifest& m = plan.manifest;
    return m.folder_inode != 0 && plan.lock &&
           (m.folder_device != plan.lock->device() || m.folder_inode != plan.lock->inode());
}

// Every image the manifest describes is there, of its size, and the very file it was written for or one
// with the contents it recorded (in a copy of the whole folder: where the manifest recorded them).
bool images_match_manifest(const Options& o, ImagePlan& plan)
{
    const Geometry& g = plan.geometry;
    const std::string what_to_do = "; keep it (move it out of " + o.images +
                                   " or put the right one back), or start afresh with --fresh, which destroys "
                                   "every image in the folder";
    const bool copy = copied_whole(plan);
    if (copy)
        std::printf("simmachine: %s is a copy of the folder its manifest was written in (its images came with it): "
                    "the same machine\n", o.images.c_str());
    for (uint32_t c = 0; c < g.controllers; c++)
        for (uint32_t n = 0; n < g.namespaces; n++) {
            std::string name = image_name(g, c, n), path = (fs::path(o.images) / name).string(), error;
            const ImageRecord* known = nullptr;
            for (const ImageRecord& r : plan.manifest.images)
                known = r.name == name ? &r : known;
            ImageRecord now;
            if (!fs::exists(path)) {
                refuse(path + " is missing (size 0 bytes; " + std::to_string(g.image_bytes()) +
                       " bytes expected by the manifest)" + what_to_do);
                plan.afresh_helps = true;
                return false;
            }
            if (!stat_image(path, now, error))
                return refuse(error), false;
            if (now.bytes != g.image_bytes()) {
                refuse(path + " is " + std::to_string(now.bytes) + " bytes, " + std::to_string(g.image_bytes()) +
                       " bytes expected by the manifest (" + (now.bytes < g.image_bytes() ? "short" : "too long") +
                       ")" + what_to_do);
                plan.afresh_helps = true;
                return false;
            }
            if (known == nullptr) {
                refuse(path + " has no image line in the manifest: nothing vouches for its contents" + what_to_do);
                plan.afresh_helps = true;
                return false;
            }
            // In a copy of the whole folder, contents a finished run fingerprinted are held to them; the
            // journal of one that did not finish says what its blocks may be.
            const bool running = plan.manifest.running;
            const bool unchanged = (known->device == now.device && known->inode == now.inode &&
                                    (running || known->mtime_ns == now.mtime_ns)) ||
                                   (copy && (running || !known->has_fingerprint));
            if (!unchanged && !contents_vouch(path, *known, now, running, what_to_do, plan))
                return false;
        }
    return true;
}

// What the manifest says is measured against the geometry and the images before anything is laid out
// for it: an edited file is refused as malformed, whatever it claims. First its image lines, then (once
// the images are found to be the manifest's) its disks.
bool manifest_names_images(const Options& o, ImagePlan& plan)
{
    const Geometry& g = plan.geometry;
    for (const ImageRecord& r : plan.manifest.images) {
        bool named = false;
        for (uint32_t c = 0; c < g.controllers; c++)
            for (uint32_t n = 0; n < g.namespaces; n++)
                named = named || r.name == image_name(g, c, n);
        if (!named) {
            refuse(manifest_path(o) + ": an image line for " + r.name + ", which the geometry " +
                   plan.manifest.geometry + " does not have" + kMalformedAdvice);
            plan.afresh_helps = true;
            return false;
        }
    }
    return true;
}

bool manifest_fits_images(const Options& o, ImagePlan& plan)
{
    std::string why;
    if (lay_out_expectations(plan.manifest, most_recorded_disks(plan.geometry), most_recorded_blocks(plan.geometry),
                             why))
        return true;
    refuse(manifest_path(o) + ": " + why + kMalformedAdvice);
    plan.afresh_helps = true;
    return false;
}

// Images without a manifest: someone else's files, or a manifest lost; they are not touched.
bool no_foreign_images(const Options& o, ImagePlan& plan)
{
    std::error_code ec;
    for (auto& e : fs::directory_iterator(o.images, ec)) {
        std::string name = e.path().filename().string();
        if (!is_machine_file(name) || name == kManifestName)  // a manifest here is one of images being made
            continue;
        refuse(e.path().string() + " (" + std::to_string(fs::file_size(e.path(), ec)) + " bytes) lies in " +
               o.images + ", which has no " + kManifestName + ": its contents are unknown and are left as they "
               "are; use another --images folder, or --fresh to replace the machine's files there (which "
               "destroys them)");
        plan.afresh_helps = true;
        return false;
    }
    if (ec) {
        refuse("cannot list " + o.images + ": " + ec.message());
        return false;
    }
    return true;
}

// The folder exists (made when it does not), is a folder and may be written in: otherwise nothing the
// machine does there could work, starting afresh included.
bool usable_folder(const std::string& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return refuse("cannot create the images folder " + dir + ": " + ec.message()), false;
    if (!fs::is_directory(dir, ec))
        return refuse(dir + " is not a folder: give --images a folder (the machine keeps its images there)"), false;
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        refuse("cannot write in the images folder " + dir + " (" + std::strerror(errno) +
               "): the machine keeps its manifest, journal and lock there; nothing in it was touched");
        return false;
    }
    return true;
}

constexpr uint64_t kStatBlockBytes = 512;  // st_blocks counts these

// The images are sparse: they take room as they are written, and a host file system that runs out
// fails the writes (ENOSPC) mid-run. Said before the run where the images can outgrow the free space
// or the process's file size limit; a warning, since a run seldom writes them whole.
void warn_of_room(const Options& o, const Geometry& g)
{
    uint64_t growth = 0;
    for (uint32_t c = 0; c < g.controllers; c++)
        for (uint32_t n = 0; n < g.namespaces; n++) {
            struct stat st{};
            const std::string path = (fs::path(o.images) / image_name(g, c, n)).string();
            const uint64_t taken = ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * kStatBlockBytes : 0;
            growth += g.image_bytes() > taken ? g.image_bytes() - taken : 0;
        }
    struct statvfs vfs{};
    if (::statvfs(o.images.c_str(), &vfs) == 0 && growth > uint64_t(vfs.f_bavail) * vfs.f_frsize)
        std::fprintf(stderr,
                     "simmachine: warning: the images in %s can grow by %s more (they are sparse: they take room as "
                     "they are written), and its file system has %s free: writes past that fail (%s)\n",
                     o.images.c_str(), binary_size(growth).c_str(),
                     binary_size(uint64_t(vfs.f_bavail) * vfs.f_frsize).c_str(),
                     std::strerror(ENOSPC));
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < g.image_bytes())
        std::fprintf(stderr,
                     "simmachine: warning: the file size limit (ulimit -f) of %" PRIu64 " bytes is below the images' "
                     "size of %" PRIu64 " bytes: writes past it fail (%s)\n",
                     uint64_t(limit.rlim_cur), g.image_bytes(), std::strerror(EFBIG));
}

// This process's folders, by device and inode: a record lock keeps out other processes only.
std::mutex g_held_mutex;
std::set<std::pair<uint64_t, uint64_t>> g_held;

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

std::string namespace_name(uint32_t controller, uint32_t ns)
{
    return "nvme" + std::to_string(controller) + "n" + std::to_string(ns + 1);
}

std::string image_name(uint32_t controller, uint32_t ns) { return namespace_name(controller, ns) + ".img"; }

std::string member_name(const Geometry& g, uint32_t controller, uint32_t ns)
{
    switch (g.kind(controller)) {
    case MemberKind::kAhci:
        return "ahci" + std::to_string(controller) + "p" + std::to_string(ns);
    case MemberKind::kDisk:
        return "disk" + std::to_string(controller);
    case MemberKind::kNvme:
        break;
    }
    return namespace_name(controller, ns);
}

std::string image_name(const Geometry& g, uint32_t controller, uint32_t ns)
{
    return member_name(g, controller, ns) + ".img";
}

std::string manifest_path(const Options& o) { return (fs::path(o.images) / kManifestName).string(); }
std::string journal_path(const Options& o) { return (fs::path(o.images) / kJournalName).string(); }

FolderLock::~FolderLock()
{
    if (fd_ < 0)
        return;
    std::lock_guard<std::mutex> g(g_held_mutex);
    g_held.erase({device_, inode_});
    ::close(fd_);
}

std::string FolderLock::gone_from(const std::string& dir) const
{
    struct stat held{}, now{};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0)
        return {};
    if (held.st_nlink == 0)
        return "removed";
    if (::stat(dir.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
        return "moved or replaced";
    return {};
}

// Who holds a flock of the folder (device, inode), as the kernel lists the locks; 0 when not listed here
// (another pid namespace, or let go meanwhile).
int64_t folder_lock_holder(uint64_t device, uint64_t inode)
{
    std::ifstream locks("/proc/locks");
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%" PRIu64, major(dev_t(device)), minor(dev_t(device)), inode);
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream ls(line);
        std::string number, kind, mode, access, where;
        int64_t pid = 0;
        if ((ls >> number >> kind >> mode >> access >> pid >> where) && kind == "FLOCK" && where == want)
            return pid > 0 ? pid : 0;
    }
    return 0;
}

bool FolderLock::take(const std::string& dir, std::string& error, bool& in_use, int64_t& holder)
{
    in_use = false;
    holder = 0;
    // The folder itself is locked: no file in it can be removed or replaced from under a holder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot examine " + dir + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(g_held_mutex);
    if (g_held.count({uint64_t(st.st_dev), uint64_t(st.st_ino)}) != 0) {
        ::close(fd);
        in_use = true;
        holder = int64_t(::getpid());
        return error = "held by this process", false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        device_ = uint64_t(st.st_dev);
        inode_ = uint64_t(st.st_ino);
        g_held.insert({device_, inode_});
        return true;
    }
    const int why = errno;
    ::close(fd);
    if (why != EWOULDBLOCK)
        return error = "cannot lock " + dir + ": " + std::strerror(why), false;
    in_use = true;
    holder = folder_lock_holder(uint64_t(st.st_dev), uint64_t(st.st_ino));
    return error = "held by another process", false;
}

bool holds_machine_files(const std::string& dir)
{
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (is_machine_file(e.path().filename().string()))
            return true;
    return false;
}

bool plan_images(const Options& o, ImagePlan& plan)
{
    plan.afresh_helps = false;
    plan.in_use = false;
    if (!usable_folder(o.images))
        return false;
    std::string error;
    int64_t holder = 0;
    bool in_use = false;
    plan.lock = std::make_shared<FolderLock>();
    if (!plan.lock->take(o.images, error, in_use, holder)) {
        plan.lock.reset();
        plan.in_use = in_use;
        if (holder > 0)
            refuse("images folder in use by pid " + std::to_string(holder) + ": " + o.images + " belongs to a "
                   "running machine (simmachine, qxmgmt --images or the NBD export) until it ends; nothing in it "
                   "was touched");
        else if (in_use)
            refuse("images folder in use by a process whose pid is not visible here: " + o.images + " belongs to "
                   "a running machine until it ends; nothing in it was touched");
        else
            refuse("images folder " + o.images + " cannot be locked (" + error + "); nothing in it was touched");
        return false;
    }
    std::vector<std::string> destroyed;
    if (o.fresh && !start_afresh(o, destroyed, error))
        return refuse(error), false;
    bool malformed = false;
    if (!read_manifest(manifest_path(o), plan.manifest, plan.have_manifest, error, malformed)) {
        plan.afresh_helps = malformed;
        refuse(error + (malformed ? kMalformedAdvice : "; the images are left as they are"));
        return false;
    }
    // Images whose making a run did not finish (or --fresh's, to be made): nothing was written on them, and
    // they are made anew.
    const bool unfinished = plan.have_manifest && being_made(plan.manifest) && !o.fresh;
    if (unfinished && !start_afresh(o, destroyed, error))
        return refuse(error), false;
    if (plan.have_manifest && being_made(plan.manifest)) {
        plan.have_manifest = false;
        plan.manifest = Manifest{};
    }
    if (!resolve_geometry(o, plan))
        return false;
    const bool usable = plan.have_manifest ? manifest_names_images(o, plan) && images_match_manifest(o, plan) &&
                                                 manifest_fits_images(o, plan)
                                           : no_foreign_images(o, plan);
    plan.make_images = !plan.have_manifest;
    if (usable && plan.make_images && !o.fresh && !unfinished && !write_being_made(o, error))
        return refuse(error), false;
    if (usable && plan.make_images)
        say_new_images(o, destroyed, unfinished);
    if (usable)
        warn_of_room(o, plan.geometry);
    return usable;
}

// The machine's disks: a plain namespace per controller, one tiered drive over the namespaces, or the
// maker's hot set. A manifest may hold a second record of each, for a drive gone beside the one made in
// its place.
uint64_t most_recorded_disks(const Geometry& g) { return 2 * uint64_t(g.controllers) * g.namespaces; }

uint64_t most_recorded_blocks(const Geometry& g)
{
    // A disk is no larger than the images under it: the maker's drive than its device, a tiered drive than
    // its members together.
    return 2 * uint64_t(g.controllers) * g.namespaces * g.blocks();
}

JournalBounds journal_bounds(const Geometry& g, size_t disks)
{
    JournalBounds b;
    b.request_blocks = uint32_t(kMaxTransferKiB * kBytesPerKiB / g.sector_bytes);
    b.outstanding = uint32_t(kMaxQueueDepth * std::max<size_t>(disks, 1));
    return b;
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
