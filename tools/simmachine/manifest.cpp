#include "manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "mix.h"
#include "operator_lines.h"

namespace simmachine {
namespace {

constexpr const char* kManifestHeader = "simmachine-manifest ";
constexpr uint32_t kManifestVersion = kManifestFolder;
constexpr uint32_t kOldestManifestVersion = 2;  // the maker's drive recorded as its hot set alone
constexpr const char* kJournalHeader = "simmachine-journal";
constexpr const char* kNoFingerprint = "-";
constexpr size_t kFingerprintDigits = 16;
constexpr size_t kShownRecordBytes = 120;  // of a bad journal record, in the refusal
constexpr size_t kMaxIdentityBytes = 251;  // a unit serial number: what a VPD page of 255 bytes holds
constexpr size_t kMostVersionsInDoubt = 1u << 16;  // per run of a manifest: far more than a run leaves
constexpr size_t kMostMemberNameBytes = 32;

// A member as the machine names it: letters and digits (nvme1n1).
bool member_name(const std::string& name)
{
    return !name.empty() && name.size() <= kMostMemberNameBytes &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(uint8_t(c)) != 0; });
}

std::string errno_text(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// The header lines; false with `why` on a malformed one.
bool read_header(std::istream& in, Manifest& m, std::string& why)
{
    std::string line;
    const bool ours = std::getline(in, line) && line.size() == std::strlen(kManifestHeader) + 1 &&
                      line.rfind(kManifestHeader, 0) == 0;
    m.version = ours ? uint32_t(line.back() - '0') : 0;
    if (m.version < kOldestManifestVersion || m.version > kManifestVersion)
        return why = "not a manifest of this machine (first line \"" + line.substr(0, 40) + "\")", false;
    if (!std::getline(in, line) || line.rfind("geometry ", 0) != 0)
        return why = "no geometry line", false;
    m.geometry = line.substr(9);
    char state[16] = {};
    unsigned cache = 0;
    if (!std::getline(in, line) ||
        std::sscanf(line.c_str(), "generation %" SCNu64 " %15s cache %u", &m.generation, state, &cache) != 3 ||
        (std::strcmp(state, "running") != 0 && std::strcmp(state, "done") != 0 && std::strcmp(state, "made") != 0))
        return why = "no generation line", false;
    m.unused = std::strcmp(state, "made") == 0;
    // Version 2 wrote "made" for every manifest of the first run on images an earlier run had made and not
    // used: it is that run's manifest, before or after its end; taken as one that may not have ended.
    const bool misnamed = m.unused && m.generation != 0 && m.version == kOldestManifestVersion;
    if (m.unused && m.generation != 0 && !misnamed)
        return why = "images made by run " + std::to_string(m.generation) + " and never used: no run 0 before it", false;
    m.unused = m.unused && !misnamed;
    m.running = m.unused || misnamed || std::strcmp(state, "running") == 0;
    m.volatile_cache = cache != 0;
    return true;
}

// The optional fingerprint after an image line's times: 16 hexadecimal digits, or "-" for none. Older
// manifests end the line before it.
bool read_fingerprint(std::istringstream& ls, ImageRecord& r)
{
    std::string word;
    if (!(ls >> word) || word == kNoFingerprint)
        return true;
    char* end = nullptr;
    r.fingerprint = std::strtoull(word.c_str(), &end, 16);
    r.has_fingerprint = true;
    return word.size() <= kFingerprintDigits && end != nullptr && *end == 0;
}

// A disk's identity in a manifest line: its bytes, each outside the printable ones (and the escape
// itself) written as %XX, so that blanks and controls survive.
std::string encode_identity(const std::string& identity)
{
    std::string out;
    char hex[4];
    for (unsigned char c : identity) {
        if (c > ' ' && c < 0x7F && c != '%') {
            out += char(c);
            continue;
        }
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

// An identity as encode_identity() wrote it; false when malformed.
bool decode_identity(const std::string& token, std::string& identity)
{
    identity.clear();
    for (size_t i = 0; i < token.size(); i++) {
        if (token[i] != '%') {
            identity += token[i];
            continue;
        }
        if (i + 2 >= token.size() || !std::isxdigit(uint8_t(token[i + 1])) || !std::isxdigit(uint8_t(token[i + 2])))
            return false;
        identity += char(std::stoi(token.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return !identity.empty() && identity.size() <= kMaxIdentityBytes;
}

// The optional "id TOKEN", "made RUN", "gone RUN" and (from version 4 on) "pattern N" after a disk line's
// block count; false when malformed.
bool read_disk_words(std::istringstream& ls, uint32_t version, DiskRecord& d)
{
    std::string key, token;
    while (ls >> key) {
        if (key == "made" || key == "gone") {
            uint64_t& run = key == "made" ? d.made_at : d.gone_at;
            if (run != 0 || !(ls >> run) || run == 0)
                return false;
            continue;
        }
        if (key == "unknown") {
            unsigned by = 0;
            if (version < kManifestFolder || d.unknown_by != 0 || !(ls >> by) || by == 0 || by > kUnknownByAll)
                return false;
            d.unknown_by = uint8_t(by);
            continue;
        }
        if (key == "pattern") {
            if (version < kManifestPatterns || d.pattern != DiskRecord::kPatternOfPlace || !(ls >> d.pattern) ||
                d.pattern >= kMostPatterns)
                return false;
            continue;
        }
        if (key != "id" || !d.identity.empty() || !(ls >> token) || !decode_identity(token, d.identity))
            return false;
    }
    return true;
}

bool known_change(const std::string& change)
{
    return change == kChangeMap || change == kChangeSectors || change == kChangeLeaves || change == kChangeRemoves;
}

// The text of a management line after the words before it, as recorded: printable ASCII, not empty.
bool read_line_text(std::istringstream& ls, std::string& text)
{
    std::getline(ls >> std::ws, text);
    if (text.empty())
        return false;
    for (char c : text)
        if (c < ' ' || c > '~')
            return false;
    return true;
}

// "operator RUN CHANGE IDENTITY|* TEXT": a management line of the last run that changed a drive.
bool read_operator_line(std::istringstream& ls, const Manifest& m, OperatorLine& l)
{
    std::string word, who;
    ls >> word >> l.run >> l.change >> who;
    // Run 0: a management session over images no run of the machine has used yet.
    if (!ls || l.run > m.generation || !known_change(l.change) ||
        (who != "*" && !decode_identity(who, l.identity)))
        return false;
    return read_line_text(ls, l.text);
}

// A run line's stamp: "u" (unknown), trimmed, or a write of a run up to the manifest's own.
bool read_stamp(const std::string& s, const Manifest& m, uint64_t& stamp)
{
    if (s == "u") {
        stamp = kUnknown;
        return true;
    }
    char* end = nullptr;
    stamp = std::strtoull(s.c_str(), &end, 16);
    return s.size() <= kFingerprintDigits && end != nullptr && *end == 0 && stamp != kNeverWritten &&
           stamp != kUnknown && (stamp == kTrimmed || stamp_run(stamp) <= m.generation);
}

// A run line's versions: its stamp, then (from version 3 on, for a known block) the versions it may hold
// instead, oldest first, each a write or trimmed.
bool read_versions(std::istringstream& ls, const Manifest& m, Versions& v)
{
    std::string word;
    // Never written ("0") is what a run line not written says, unless the block is in doubt.
    const bool zeros = (ls >> word) && word == "0";
    if (zeros)
        v.expect = kNeverWritten;
    else if (!ls || !read_stamp(word, m, v.expect))
        return false;
    while (ls >> word) {
        uint64_t other = 0;
        if (m.version < kManifestDrivesWhole || !v.known() || !read_stamp(word, m, other) || other == kUnknown ||
            other == v.expect || v.maybe.size() >= kMostVersionsInDoubt)
            return false;
        v.maybe.push_back(other);
    }
    return !zeros || !v.maybe.empty();
}

// One line of the body; false with `why` on a malformed one. Runs are kept as read: they rise on their
// disk, so that laying them out later costs no more than the runs.
bool read_body_line(const std::string& line, Manifest& m, std::string& why)
{
    std::istringstream ls(line);
    std::string word;
    if (line.rfind("image ", 0) == 0) {
        ImageRecord r;
        ls >> word >> r.name >> r.bytes >> r.device >> r.inode >> r.mtime_ns;
        if (!ls || !read_fingerprint(ls, r))
            return why = "bad image line: " + line, false;
        for (const ImageRecord& other : m.images)
            if (other.name == r.name)
                return why = "a second line for " + r.name + ": " + line, false;
        m.images.push_back(r);
        return true;
    }
    if (line.rfind("folder ", 0) == 0) {
        std::string extra;
        ls >> word >> m.folder_device >> m.folder_inode;
        if (!ls || m.version < kManifestFolder || m.folder_inode == 0 || (ls >> extra))
            return why = "bad folder line: " + line, false;
        return true;
    }
    if (line.rfind("failed-flush ", 0) == 0) {
        std::string member, extra;
        ls >> word >> member;
        if (m.version < kManifestDrivesWhole || !member_name(member) || (ls >> extra) ||
            std::find(m.failed_flushes.begin(), m.failed_flushes.end(), member) != m.failed_flushes.end())
            return why = "bad failed-flush line: " + line, false;
        m.failed_flushes.push_back(member);
        return true;
    }
    if (line.rfind("operator ", 0) == 0) {
        OperatorLine l;
        if (!read_operator_line(ls, m, l))
            return why = "bad operator line: " + line, false;
        m.operator_lines.push_back(l);
        return true;
    }
    if (line.rfind("disk ", 0) == 0) {
        uint64_t index = 0;
        DiskRecord d;
        ls >> word >> index >> d.blocks;
        if (!ls || index != m.disks.size() || d.blocks == 0 || !read_disk_words(ls, m.version, d))
            return why = "bad disk line: " + line, false;
        m.disks.push_back(d);
        return true;
    }
    if (m.disks.empty())
        return why = "run before any disk: " + line, false;
    ManifestRun r;
    r.disk = uint32_t(m.disks.size() - 1);
    ls >> r.lba >> r.count;
    if (!ls || r.count == 0)
        return why = "bad run: " + line, false;
    if (!read_versions(ls, m, r.versions))
        return why = "bad stamp: " + line, false;
    const uint64_t blocks = m.disks.back().blocks;
    if (r.lba >= blocks || r.count > blocks - r.lba)
        return why = "run past the end of the disk: " + line, false;
    if (!m.runs.empty() && m.runs.back().disk == r.disk && r.lba < m.runs.back().lba + m.runs.back().count)
        return why = "run overlapping or below the one before: " + line, false;
    m.runs.push_back(r);
    return true;
}

std::string stamp_text(uint64_t stamp)
{
    char s[24];
    std::snprintf(s, sizeof s, "%" PRIx64, stamp);
    return stamp == kUnknown ? "u" : s;
}

}  // namespace

std::string unknown_by_text(uint8_t by)
{
    static constexpr std::pair<uint8_t, const char*> kWhy[] = {
        {kByLine, "a management line"},        {kByFailed, "a write or unmap that failed"},
        {kByOutside, "an outside tool's writes"}, {kByGained, "a conversion that added blocks to the drive"},
        {kByTorn, "a tear across sectors"},     {kByEarlyEnd, "requests under way when a run ended early"},
    };
    std::vector<const char*> named;
    for (const auto& [bit, text] : kWhy)
        if (by & bit)
            named.push_back(text);
    std::string out;
    for (size_t i = 0; i < named.size(); i++)
        out += (i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + std::string(named[i]);
    return out;
}

std::string manifest_text(const Manifest& m)
{
    std::string out = std::string(kManifestHeader) + std::to_string(kManifestVersion) + "\ngeometry " + m.geometry +
                      "\ngeneration " + std::to_string(m.generation) +
                      (m.unused ? " made" : m.running ? " running" : " done") + " cache " +
                      (m.volatile_cache ? "1" : "0") + "\n";
    if (m.folder_inode != 0)
        out += "folder " + std::to_string(m.folder_device) + " " + std::to_string(m.folder_inode) + "\n";
    char s[24];
    for (const ImageRecord& r : m.images) {
        std::snprintf(s, sizeof s, "%016" PRIx64, r.fingerprint);
        out += "image " + r.name + " " + std::to_string(r.bytes) + " " + std::to_string(r.device) + " " +
               std::to_string(r.inode) + " " + std::to_string(r.mtime_ns) + " " +
               (r.has_fingerprint ? s : kNoFingerprint) + "\n";
    }
    for (const std::string& member : m.failed_flushes)
        out += "failed-flush " + member + "\n";
    for (const OperatorLine& l : m.operator_lines)
        out += "operator " + std::to_string(l.run) + " " + l.change + " " +
               (l.identity.empty() ? "*" : encode_identity(l.identity)) + " " + l.text + "\n";
    for (size_t d = 0; d < m.expect.size(); d++) {
        const Expectation& e = m.expect[d];
        const DiskRecord record = d < m.disks.size() ? m.disks[d] : DiskRecord{};
        out += "disk " + std::to_string(d) + " " + std::to_string(e.blocks()) +
               (record.identity.empty() ? "" : " id " + encode_identity(record.identity)) +
               (record.made_at ? " made " + std::to_string(record.made_at) : "") +
               (record.gone_at ? " gone " + std::to_string(record.gone_at) : "") +
               (record.pattern_at(d) != d ? " pattern " + std::to_string(record.pattern) : "") +
               (record.unknown_by != 0 ? " unknown " + std::to_string(record.unknown_by) : "") + "\n";
        e.for_each_run([&](uint64_t lba, uint64_t n, const Versions& v) {
            if (v.expect == kNeverWritten && v.maybe.empty())
                return;
            out += std::to_string(lba) + " " + std::to_string(n) + " " + stamp_text(v.expect);
            for (uint64_t other : v.known() ? v.maybe : std::vector<uint64_t>{})
                out += " " + stamp_text(other);
            out += "\n";
        });
    }
    return out + "end\n";
}

namespace {

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

bool parse_manifest(std::istream& in, Manifest& m, std::string& why)
{
    m = Manifest{};
    if (!read_header(in, m, why))
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "end")
            return true;
        if (!read_body_line(line, m, why))
            return false;
    }
    why = "truncated (no end line)";
    return false;
}

bool read_manifest(const std::string& path, Manifest& m, bool& exists, std::string& error, bool& malformed)
{
    error.clear();
    malformed = false;
    struct stat st{};
    exists = ::stat(path.c_str(), &st) == 0;
    if (!exists) {
        if (errno == ENOENT)
            return true;
        error = errno_text("cannot examine", path);
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = errno_text("cannot read", path);
        return false;
    }
    std::string why;
    if (parse_manifest(in, m, why))
        return true;
    malformed = !in.bad();
    error = in.bad() ? errno_text("cannot read", path) : path + ": " + why;
    return false;
}

bool lay_out_expectations(Manifest& m, uint64_t most_disks, uint64_t most_blocks, std::string& why)
{
    uint64_t blocks = 0;
    for (const DiskRecord& d : m.disks)
        blocks += std::min(d.blocks, most_blocks + 1);  // no overflow: each is cut at the bound
    if (m.disks.size() > most_disks)
        return why = "records " + std::to_string(m.disks.size()) + " disks, more than the images can have (" +
                     std::to_string(most_disks) + ")", false;
    if (blocks > most_blocks)
        return why = "its disks claim more blocks than the images can hold (" + std::to_string(most_blocks) +
                     " at most)", false;
    m.expect.clear();
    for (const DiskRecord& d : m.disks)
        m.expect.emplace_back(d.blocks, kNeverWritten);
    for (const ManifestRun& r : m.runs)
        m.expect[r.disk].update(r.lba, r.count, [&](Versions& v) { v = r.versions; });
    m.runs.clear();
    m.runs.shrink_to_fit();
    return true;
}

FileAt file_at(int folder, const std::string& path)
{
    if (folder < 0)
        return {AT_FDCWD, path};
    const size_t slash = path.rfind('/');
    return {folder, slash == std::string::npos ? path : path.substr(slash + 1)};
}

bool write_manifest(const std::string& path, const Manifest& m, std::string& error, int folder)
{
    const FileAt at = file_at(folder, path);
    std::string tmp = path + ".new";
    const std::string tmp_at = at.name + ".new";
    std::string text = manifest_text(m);
    int fd = ::openat(at.folder, tmp_at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return error = errno_text("cannot write", tmp), false;
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (!ok)
        error = errno_text("cannot write", tmp);
    if (::close(fd) != 0 && ok) {
        error = errno_text("cannot write", tmp);
        ok = false;
    }
    if (ok && ::renameat(at.folder, tmp_at.c_str(), at.folder, at.name.c_str()) != 0) {
        error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlinkat(at.folder, tmp_at.c_str(), 0);
        return false;
    }
    // The rename itself lasts once the folder is synced: a power loss then finds the new manifest whole.
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    const int dfd = folder >= 0 ? folder : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || (::fsync(dfd) != 0 && errno != EINVAL))  // EINVAL: the file system syncs no folders
        error = errno_text("cannot sync the folder of", path), ok = false;
    if (dfd >= 0 && dfd != folder)
        ::close(dfd);
    return ok;
}

bool stat_image(const std::string& path, ImageRecord& r, std::string& error, int folder)
{
    struct stat st{};
    const FileAt at = file_at(folder, path);
    if (::fstatat(at.folder, at.name.c_str(), &st, 0) != 0)
        return error = errno_text("cannot examine", path), false;
    r.bytes = uint64_t(st.st_size);
    r.device = uint64_t(st.st_dev);
    r.inode = uint64_t(st.st_ino);
    r.mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec);
    return true;
}

// ---- fingerprint ---------------------------------------------------------------------------------------
namespace {

constexpr uint64_t kChunkBytes = 4096;
constexpr uint64_t kReadBytes = 1u << 20;  // whole chunks per read
constexpr uint64_t kWordMultiplier = 0x9E3779B97F4A7C15ull;  // odd: each word's bits spread over the hash
constexpr unsigned kFoldShift = 29;

// A chunk's share: 0 for zeros (a hole), else a hash of its bytes seeded with its place.
uint64_t chunk_share(const uint8_t* p, size_t bytes, uint64_t chunk)
{
    uint64_t h = mix64(chunk), any = 0;
    for (size_t at = 0; at < bytes; at += sizeof(uint64_t)) {
        uint64_t w = 0;
        std::memcpy(&w, p + at, std::min(sizeof w, bytes - at));
        any |= w;
        h = (h ^ w) * kWordMultiplier;
        h ^= h >> kFoldShift;
    }
    return any == 0 ? 0 : mix64(h);
}

// Where the next data lies at or after `at` (its end in `end`); false past the last. A file system
// without SEEK_DATA has one extent: the whole file.
bool next_extent(int fd, uint64_t at, uint64_t size, uint64_t& start, uint64_t& end)
{
    const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO)
        return false;
    if (data < 0) {
        start = at;
        end = size;
        return at < size;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    start = uint64_t(data);
    end = hole < 0 ? size : std::min(uint64_t(hole), size);
    return start < end;
}

// Reads `bytes` at `at`; false (with errno, or 0 for an early end) when it cannot.
bool read_fully(int fd, uint8_t* p, size_t bytes, uint64_t at)
{
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, p, bytes, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            errno = got < 0 ? errno : 0;
            return false;
        }
        p += got;
        at += uint64_t(got);
        bytes -= size_t(got);
    }
    return true;
}

}  // namespace

bool image_fingerprint(const std::string& path, uint64_t& fingerprint, std::string& error, int folder)
{
    const FileAt at = file_at(folder, path);
    const int fd = ::openat(at.folder, at.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return error = errno_text("cannot read", path), false;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        error = errno_text("cannot examine", path);
        ::close(fd);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    std::vector<uint8_t> buffer(kReadBytes);
    uint64_t sum = 0, done = 0, start = 0, end = 0;
    bool ok = true;
    while (ok && done < size && next_extent(fd, done, size, start, end)) {
        // Whole chunks around the extent; a chunk shared with the extent before was hashed already.
        uint64_t at = std::max(done, start - start % kChunkBytes);
        const uint64_t stop = std::min(size, (end + kChunkBytes - 1) / kChunkBytes * kChunkBytes);
        while (at < stop) {
            const size_t bytes = size_t(std::min(kReadBytes, stop - at));
            if (!read_fully(fd, buffer.data(), bytes, at)) {
                error = errno != 0 ? errno_text("cannot read", path) : path + ": shorter than its size while read";
                ok = false;
                break;
            }
            for (size_t c = 0; c < bytes; c += kChunkBytes)
                sum += chunk_share(buffer.data() + c, std::min<size_t>(kChunkBytes, bytes - c), (at + c) / kChunkBytes);
            at += bytes;
        }
        done = at;
    }
    ::close(fd);
    fingerprint = mix64(sum ^ mix64(size));
    return ok;
}

// ---- journal -------------------------------------------------------------------------------------------

Journal::~Journal() { close(); }

bool Journal::create(const std::string& path, uint64_t generation, std::string& error, int folder)
{
    close();
    const FileAt at = file_at(folder, path);
    fd_ = ::openat(at.folder, at.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return error = errno_text("cannot create", path), false;
    if (!append(std::string(kJournalHeader) + " " + std::to_string(generation) + "\n") || ::fsync(fd_) != 0) {
        error = errno_text("cannot write", path);
        return false;
    }
    return true;
}

bool Journal::append(const std::string& line)
{
    if (fd_ < 0 || !write_all(fd_, line.data(), line.size())) {
        if (error_.empty())
            error_ = std::string("cannot append to the journal: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Journal::begin(uint32_t disk, Kind kind, uint64_t lba, uint32_t count, uint64_t stamp, uint64_t& id)
{
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty())
        return false;
    id = next_id_++;
    char line[96];
    std::snprintf(line, sizeof line, "b %" PRIu64 " %u %c %" PRIu64 " %u %" PRIx64 "\n", id, disk, char(kind), lba,
                  count, stamp);
    return append(line);
}

void Journal::end(uint64_t id, bool ok)
{
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty())
        return;
    append((ok ? "a " : "x ") + std::to_string(id) + "\n");
}

bool Journal::forget(uint32_t disk, uint64_t lba, uint64_t count)
{
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty())
        return false;
    char line[80];
    std::snprintf(line, sizeof line, "u %u %" PRIu64 " %" PRIu64 "\n", disk, lba, count);
    return append(line);
}

bool Journal::members(uint32_t disk, const std::vector<std::string>& names)
{
    std::string line = "m " + std::to_string(disk);
    for (const std::string& n : names)
        line += " " + n;
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty())
        return false;
    for (const std::string& n : names)
        if (std::find(below_.begin(), below_.end(), n) == below_.end())
            below_.push_back(n);
    return append(line + "\n");
}

void Journal::member_flush(const std::string& member, bool ok)
{
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty() || fd_ < 0 || std::find(below_.begin(), below_.end(), member) == below_.end())
        return;
    append("F " + member + (ok ? " a\n" : " x\n"));
}

bool Journal::line_record(char kind, const std::string& disk, const std::string& change, const std::string& text)
{
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty())
        return false;
    return append(std::string(1, kind) + " " + disk + " " + change + " " + text + "\n");
}

namespace {

std::string disk_word(uint32_t disk)
{
    return disk == Journal::kEveryDisk ? std::string("*") : std::to_string(disk);
}

}  // namespace

// "O DISK[/PAGE] CHANGE TEXT": the page where it is known.
bool Journal::line_sent(uint32_t disk, uint64_t page_blocks, const std::string& change, const std::string& text)
{
    const std::string page = disk != kEveryDisk && page_blocks != 0 ? "/" + std::to_string(page_blocks) : "";
    return line_record(kLineSent, disk_word(disk) + page, change, text);
}

bool Journal::operator_line(uint32_t disk, const std::string& change, const std::string& text)
{
    return line_record(kLineRan, disk_word(disk), change, text);
}

bool Journal::line_not_run(uint32_t disk, const std::string& change, const std::string& text)
{
    return line_record(kLineNotRun, disk_word(disk), change, text);
}

void Journal::caches_lost()
{
    std::lock_guard<std::mutex> g(mu_);
    if (frozen_ || !error_.empty())
        return;
    append("P\n");
}

void Journal::freeze()
{
    std::lock_guard<std::mutex> g(mu_);
    frozen_ = true;
}

bool Journal::failed(std::string& error) const
{
    std::lock_guard<std::mutex> g(mu_);
    error = error_;
    return !error_.empty();
}

void Journal::close()
{
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// ---- replay --------------------------------------------------------------------------------------------
namespace {

constexpr uint64_t kMostPageBlocks = uint64_t(1) << 32;  // a drive's page, in blocks, as a journal may give it

// A decimal number of digits alone, up to `most`.
bool read_decimal(const std::string& s, uint64_t most, uint64_t& v)
{
    char* end = nullptr;
    v = std::strtoull(s.c_str(), &end, 10);
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) && *end == 0 && v <= most;
}

// "DISK", "DISK/PAGE" (the disk's page where the record gives it) or "*" (every disk).
bool read_line_disk(const std::string& word, uint32_t& disk, uint64_t& page_blocks)
{
    if (word == "*")
        return disk = Journal::kEveryDisk, true;
    const size_t slash = word.find('/');
    uint64_t number = 0;
    if (!read_decimal(word.substr(0, slash), Journal::kEveryDisk - 1, number))
        return false;
    disk = uint32_t(number);
    return slash == std::string::npos ||
           (read_decimal(word.substr(slash + 1), kMostPageBlocks, page_blocks) && page_blocks != 0);
}

// "o DISK CHANGE TEXT": a management line the run served; false when malformed.
bool read_journaled_line(const std::string& line, const Manifest& m, std::pair<uint32_t, OperatorLine>& l)
{
    std::istringstream ls(line);
    std::string word, disk;
    ls >> word >> disk >> l.second.change;
    l.second.run = m.generation;
    return ls && read_line_disk(disk, l.first, l.second.page_blocks) && known_change(l.second.change) &&
           read_line_text(ls, l.second.text);
}

// The management lines of a journal: a line sent waits for its outcome (ran, or not run); one the journal
// ends without may have changed what it reaches.
struct LineRecords {
    std::vector<std::pair<uint32_t, OperatorLine>> sent{}, lines{};

    static bool is_line(const std::string& record)
    {
        return record.size() > 2 && record[1] == ' ' &&
               (record[0] == Journal::kLineSent || record[0] == Journal::kLineRan || record[0] == Journal::kLineNotRun);
    }
    // False when the record is malformed.
    bool apply(const std::string& record, const Manifest& m, std::pair<uint32_t, OperatorLine>& l)
    {
        if (!read_journaled_line(record, m, l))
            return false;
        if (record[0] == Journal::kLineSent) {
            sent.push_back(l);
            return true;
        }
        const auto same = std::find_if(sent.begin(), sent.end(), [&](const auto& s) {
            return s.first == l.first && s.second.change == l.second.change && s.second.text == l.second.text;
        });
        if (same != sent.end())
            sent.erase(same);
        if (record[0] == Journal::kLineRan)
            lines.push_back(l);
        return true;
    }
    void finish()
    {
        for (auto& l : sent) {
            l.second.maybe = true;
            lines.push_back(l);
        }
        sent.clear();
    }
};

constexpr size_t kMostMembers = 64;  // below one disk

struct Request {
    uint32_t disk = 0;
    char kind = 0;
    uint64_t lba = 0, stamp = 0, begun_at = 0;
    uint32_t count = 0;
};

struct Unstable {
    uint64_t acked_at;  // record number of the acknowledgement
    Request r;
};

struct Replay {
    const Manifest& m;
    const JournalBounds& bounds;
    std::vector<Expectation>& disks;
    std::map<uint64_t, Request> open{};             // begun, not ended
    // Per disk: acknowledged, still in a volatile cache, in the order of their acknowledgements.
    std::vector<std::deque<Unstable>> unstable{};
    uint64_t last_id = 0;                           // of the last request begun
    // The members below each disk, where the journal names them: their flushes, not the host's, make a
    // write stable. `good_at`: per member, the record of its last flush done.
    std::vector<std::vector<size_t>> below{};
    std::vector<std::string> members{};
    std::vector<uint64_t> good_at{};
    std::vector<std::string> failed_flushes{};
    LineRecords lines{};

    void begin(const Request& r)
    {
        if (r.kind == Journal::kFlush)
            return;
        const uint64_t version = r.kind == Journal::kTrim ? kTrimmed : r.stamp;
        disks[r.disk].update(r.lba, r.count, [&](Versions& v) { v.maybe.push_back(version); });
    }

    // What was acknowledged before record `stable_from` is on stable media, on `disk`.
    void flushed(uint32_t disk, uint64_t stable_from)
    {
        Expectation& e = disks[disk];
        auto& list = unstable[disk];
        while (!list.empty() && list.front().acked_at < stable_from) {
            const Request& r = list.front().r;
            e.update(r.lba, r.count, [&](Versions& v) {
                auto at = std::find(v.maybe.begin(), v.maybe.end(), r.stamp);
                if (at == v.maybe.end())
                    return;  // a later stable write replaced it
                v.expect = r.stamp;
                v.maybe.erase(v.maybe.begin(), at + 1);
            });
            list.pop_front();
        }
    }

    void end(const Request& r, bool ok, uint64_t at)
    {
        Expectation& e = disks[r.disk];
        if (r.kind == Journal::kFlush) {
            if (ok && below[r.disk].empty())
                flushed(r.disk, r.begun_at + 1);  // acknowledged before it was issued
            return;
        }
        const bool stable = r.kind != Journal::kWrite || !m.volatile_cache;
        if (!ok)
            e.set(r.lba, r.count, kUnknown);
        else if (stable)
            e.set(r.lba, r.count, r.kind == Journal::kTrim ? kTrimmed : r.stamp);
        if (ok && !stable)
            unstable[r.disk].push_back({at, r});
    }

    bool inside(uint32_t disk, uint64_t lba, uint64_t count) const
    {
        return disk < disks.size() && lba < disks[disk].blocks() && count <= disks[disk].blocks() - lba;
    }

    // A request begun: of a kind the workload issues, no larger than it issues, a write with a stamp of
    // this run, the next record number, and no more open than the workers can have.
    bool begun(const std::string& line, uint64_t at)
    {
        Request r;
        uint64_t id = 0;
        char kind = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "b %" SCNu64 " %u %c %" SCNu64 " %u %" SCNx64 "%n", &id, &r.disk, &kind, &r.lba,
                        &r.count, &r.stamp, &used) != 6 || size_t(used) != line.size() || id != last_id + 1)
            return false;
        r.kind = kind;
        r.begun_at = at;
        const bool write = kind == Journal::kWrite || kind == Journal::kFuaWrite;
        const bool sized = write || kind == Journal::kTrim;
        if (kind == Journal::kFlush ? (r.disk >= disks.size() || r.lba != 0 || r.count != 0 || r.stamp != 0)
            : !sized || r.count == 0 || r.count > bounds.request_blocks || !inside(r.disk, r.lba, r.count) ||
                  (write ? stamp_run(r.stamp) != m.generation || r.stamp == stamp_run(r.stamp) << kStampWriteBits
                         : r.stamp != 0))
            return false;
        if (open.size() >= bounds.outstanding)
            return false;
        last_id = id;
        open[id] = r;
        begin(r);
        return true;
    }

    // "m DISK MEMBER...": before the first request, once per disk, members named once each.
    bool members_below(const std::string& line)
    {
        std::istringstream ls(line.substr(2));
        uint32_t disk = 0;
        std::string name;
        if (!(ls >> disk) || disk >= disks.size() || !below[disk].empty() || last_id != 0)
            return false;
        while (ls >> name) {
            auto known = std::find(members.begin(), members.end(), name);
            if (!member_name(name) || (known == members.end() && members.size() >= kMostMembers))
                return false;
            const size_t k = size_t(known - members.begin());
            if (known == members.end()) {
                members.push_back(name);
                good_at.push_back(0);
            }
            if (std::find(below[disk].begin(), below[disk].end(), k) != below[disk].end())
                return false;
            below[disk].push_back(k);
        }
        return !below[disk].empty() && ls.eof();
    }

    // "F MEMBER a|x": a flush the member did or failed. Done, what every member of a disk has flushed since
    // its acknowledgement is stable.
    bool member_flush(const std::string& line, uint64_t at)
    {
        std::istringstream ls(line.substr(2));
        std::string name, verdict, extra;
        if (!(ls >> name >> verdict) || (ls >> extra) || (verdict != "a" && verdict != "x"))
            return false;
        const auto known = std::find(members.begin(), members.end(), name);
        if (known == members.end())
            return false;
        if (verdict == "x") {
            if (std::find(failed_flushes.begin(), failed_flushes.end(), name) == failed_flushes.end())
                failed_flushes.push_back(name);
            return true;
        }
        good_at[size_t(known - members.begin())] = at;
        for (uint32_t d = 0; d < below.size(); d++) {
            uint64_t all = UINT64_MAX;
            for (size_t k : below[d])
                all = std::min(all, good_at[k]);
            if (!below[d].empty())
                flushed(d, all);
        }
        return true;
    }

    // One record; false when it is malformed.
    bool apply(const std::string& line, uint64_t at)
    {
        if (line.rfind("b ", 0) == 0)
            return begun(line, at);
        if (line.rfind("m ", 0) == 0)
            return members_below(line);
        if (line.rfind("F ", 0) == 0)
            return member_flush(line, at);
        if (LineRecords::is_line(line)) {
            std::pair<uint32_t, OperatorLine> l;
            return lines.apply(line, m, l) && (l.first == Journal::kEveryDisk || l.first < disks.size());
        }
        if (line == "P") {
            // The caches are gone: what they held of unstable writes stays old or new.
            for (auto& list : unstable)
                list.clear();
            return true;
        }
        uint32_t disk = 0;
        uint64_t id = 0, lba = 0, count = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "u %u %" SCNu64 " %" SCNu64 "%n", &disk, &lba, &count, &used) == 3 &&
            size_t(used) == line.size()) {
            if (count == 0 || !inside(disk, lba, count))
                return false;
            disks[disk].set(lba, count, kUnknown);
            return true;
        }
        char verdict = 0;
        if (std::sscanf(line.c_str(), "%c %" SCNu64 "%n", &verdict, &id, &used) != 2 || size_t(used) != line.size() ||
            (verdict != 'a' && verdict != 'x'))
            return false;
        auto it = open.find(id);
        if (it == open.end())
            return false;
        end(it->second, verdict == 'a', at);
        open.erase(it);
        return true;
    }
};

}  // namespace

bool replay_journal_text(std::istream& in, const Manifest& m, const JournalBounds& bounds,
                         std::vector<Expectation>& disks, uint64_t& records, std::string& why, ReplayNotes* notes)
{
    records = 0;
    std::string line;
    const std::string ours = std::string(kJournalHeader) + " ";
    const bool got = static_cast<bool>(std::getline(in, line));
    if (in.bad())
        return false;
    if (line.rfind(ours, 0) != 0 && ours.rfind(line, 0) != 0)
        return why = "not a journal of this machine", false;
    // Cut short while it was made (the run died before its first record), or a journal of an earlier run
    // (the manifest was written, the new journal not yet): nothing to apply.
    if (!got || in.eof() || line != ours + std::to_string(m.generation))
        return true;
    Replay replay{m, bounds, disks};
    replay.unstable.resize(disks.size());
    replay.below.resize(disks.size());
    while (std::getline(in, line)) {
        if (in.eof())
            break;  // a record cut short when the process died: never acted on
        records++;
        if (!replay.apply(line, records))
            return why = "bad record " + std::to_string(records) + ": " + line.substr(0, kShownRecordBytes), false;
    }
    // A line sent without an outcome may have changed what it reaches, at any time since it was sent: what
    // it changes is old or what it makes of it, as after a line that ran; what it keeps stays as written.
    replay.lines.finish();
    for (const auto& [disk, l] : replay.lines.lines)
        for (uint32_t d = 0; l.maybe && d < disks.size(); d++)
            if (disk == Journal::kEveryDisk || disk == d)
                forget_changed(recorded_change(l.text, l.change), l.page_blocks, disks[d]);
    for (Expectation& e : disks)
        e.forget_doubt_of_unknown();
    if (notes != nullptr) {
        notes->failed_flushes = replay.failed_flushes;
        notes->operator_lines = replay.lines.lines;
    }
    return !in.bad();
}

std::vector<std::pair<uint32_t, OperatorLine>> journaled_operator_lines(const std::string& path, const Manifest& m)
{
    std::vector<std::pair<uint32_t, OperatorLine>> lines;  // none where the journal is another run's
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != std::string(kJournalHeader) + " " + std::to_string(m.generation))
        return lines;
    LineRecords records;
    while (std::getline(in, line) && !in.eof()) {
        std::pair<uint32_t, OperatorLine> l;
        if (LineRecords::is_line(line))
            records.apply(line, m, l);
    }
    records.finish();
    return records.lines;
}

bool replay_journal(const std::string& path, const Manifest& m, const JournalBounds& bounds,
                    std::vector<Expectation>& disks, uint64_t& records, std::string& error, ReplayNotes* notes)
{
    records = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return true;  // the run died before its first request
        return error = errno_text("cannot read", path), false;
    }
    std::string why;
    if (replay_journal_text(in, m, bounds, disks, records, why, notes))
        return true;
    error = in.bad() ? errno_text("cannot read", path) : path + ": " + why;
    return false;
}

}  // namespace simmachine
