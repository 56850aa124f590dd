// Builds the boot image template at build time: a 4 MiB GPT disk (protective MBR, primary and backup
// GPT, an EFI system partition with a FAT12 volume holding the engine's UEFI programs and a version
// text, a data-area partition) and packs its two 2 MiB halves as run-length images for the driver.
//
// The UEFI programs are built and shipped apart from the driver; here they are placeholders of their
// sizes (a recognisable header, then bytes of a fixed generator), so the template, the packed sizes and
// the files an ESP check compares against all come from this one source.
//
// Usage: qx_bootimage_gen <out.cpp> <files-dir> <template.img>
//   out.cpp       the two packed halves as data of the driver (qx_bootimage.h declares them)
//   files-dir     the three files as placed in the ESP (for checks of the written volume)
//   template.img  the unpacked template (for checks of the packing)
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kTemplateSectors = 8192;
constexpr uint32_t kHalfSectors = kTemplateSectors / 2;
constexpr uint32_t kEntries = 128;
constexpr uint32_t kEntryBytes = 128;
constexpr uint32_t kEntryArraySectors = kEntries * kEntryBytes / kSector;  // 32
constexpr uint32_t kFirstUsable = 2 + kEntryArraySectors;                    // 34
constexpr uint32_t kLastUsable = kTemplateSectors - kEntryArraySectors - 2;  // 8,158
constexpr uint32_t kBackupEntries = kLastUsable + 1;                         // 8,159
constexpr uint32_t kEspFirst = 128, kEspLast = 7423;
constexpr uint32_t kDataFirst = 7424, kDataLast = 7551;

// FAT12 volume of the ESP.
constexpr uint32_t kEspSectors = kEspLast - kEspFirst + 1;  // 7,296
constexpr uint32_t kClusterSectors = 4;
constexpr uint32_t kClusterBytes = kClusterSectors * kSector;
constexpr uint32_t kFatSectors = 6;
constexpr uint32_t kRootEntries = 512;
constexpr uint32_t kRootSector = 1 + 2 * kFatSectors;                         // 13
constexpr uint32_t kDataSector = kRootSector + kRootEntries * 32 / kSector;   // 45
constexpr uint32_t kClusters = (kEspSectors - kDataSector) / kClusterSectors;  // 1,812
constexpr uint32_t kVolumeId = 0x52454441;  // fixed: the template is the same on every build
// 2026-01-05 12:00:00, FAT date and time words.
constexpr uint16_t kFatDate = ((2026 - 1980) << 9) | (1 << 5) | 5;
constexpr uint16_t kFatTime = 12 << 11;

constexpr uint32_t kRedarosBytes = 52424, kBootx64Bytes = 110600, kVersionBytes = 119;

using Bytes = std::vector<uint8_t>;

void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" in the on-disk GUID form (first three fields little-endian).
void put_guid(uint8_t* p, const char* text) {
    unsigned a, b, c, d[8];
    if (sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
               &d[6], &d[7]) != 11) {
        fprintf(stderr, "qx_bootimage_gen: bad GUID %s\n", text);
        exit(1);
    }
    put32(p, a);
    put16(p + 4, (uint16_t)b);
    put16(p + 6, (uint16_t)c);
    for (int i = 0; i < 8; i++) p[8 + i] = (uint8_t)d[i];
}

uint32_t uefi_crc(const uint8_t* p, size_t n) { return (uint32_t)crc32(0, p, (uInt)n); }

// ---- placeholder files ---------------------------------------------------------------------------------

Bytes placeholder_program(const char* name, uint32_t bytes, uint32_t seed) {
    Bytes b(bytes);
    uint32_t x = seed;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = (uint8_t)(x >> 24);
    }
    char head[128];
    int n = snprintf(head, sizeof head, "MZ placeholder for %s (%u bytes), built apart from the driver\r\n", name,
                     bytes);
    memcpy(b.data(), head, (size_t)n);
    return b;
}

Bytes version_text() {
    std::string t =
        "ReDaroS.efi  2.1.22.18167 placeholder\r\n"
        "bootx64.efi  2.1.22.18167 placeholder\r\n"
        "Template of the pellmor boot image\r\n";
    if (t.size() > kVersionBytes) exit(1);
    t.insert(t.size() - 2, kVersionBytes - t.size(), '.');
    return Bytes(t.begin(), t.end());
}

// ---- FAT12 -------------------------------------------------------------------------------------------------

struct Fat12 {
    Bytes vol = Bytes((size_t)kEspSectors * kSector, 0);
    uint32_t next_cluster = 2;

    uint8_t* sector(uint32_t s) { return vol.data() + (size_t)s * kSector; }
    uint8_t* cluster(uint32_t c) { return sector(kDataSector + (c - 2) * kClusterSectors); }

    void set_fat(uint32_t c, uint32_t v) {
        for (uint32_t f = 0; f < 2; f++) {
            uint8_t* fat = sector(1 + f * kFatSectors);
            uint32_t off = c * 3 / 2;
            if (c & 1) {
                fat[off] = (uint8_t)((fat[off] & 0x0F) | ((v << 4) & 0xF0));
                fat[off + 1] = (uint8_t)(v >> 4);
            } else {
                fat[off] = (uint8_t)v;
                fat[off + 1] = (uint8_t)((fat[off + 1] & 0xF0) | ((v >> 8) & 0x0F));
            }
        }
    }

    // A chain of clusters for `bytes` (at least one); its first cluster.
    uint32_t allocate(uint32_t bytes) {
        uint32_t n = bytes ? (bytes + kClusterBytes - 1) / kClusterBytes : 1;
        uint32_t first = next_cluster;
        if (first + n - 2 > kClusters) exit(1);
        for (uint32_t i = 0; i < n; i++) set_fat(first + i, i + 1 < n ? first + i + 1 : 0xFFF);
        next_cluster += n;
        return first;
    }

    void boot_sector() {
        uint8_t* b = sector(0);
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        memcpy(b + 3, "mkfs.fat", 8);
        put16(b + 11, (uint16_t)kSector);
        b[13] = (uint8_t)kClusterSectors;
        put16(b + 14, 1);
        b[16] = 2;
        put16(b + 17, (uint16_t)kRootEntries);
        put16(b + 19, (uint16_t)kEspSectors);
        b[21] = 0xF8;
        put16(b + 22, (uint16_t)kFatSectors);
        put16(b + 24, 32);
        put16(b + 26, 64);
        put32(b + 28, 0);
        put32(b + 32, 0);
        b[36] = 0x80;
        b[38] = 0x29;
        put32(b + 39, kVolumeId);
        memcpy(b + 43, "REDARO_ESP ", 11);
        memcpy(b + 54, "FAT12   ", 8);
        // Not bootable itself: the firmware reads the files. A jump to a halt loop with a message.
        const uint8_t halt[] = {0xF4, 0xEB, 0xFD};
        memcpy(b + 62, halt, sizeof halt);
        const char msg[] = "This is the EFI system partition of a pellmor boot image.";
        memcpy(b + 66, msg, sizeof msg);
        b[510] = 0x55;
        b[511] = 0xAA;
        set_fat(0, 0xFF8);
        set_fat(1, 0xFFF);
    }
};

// One directory being filled: its entries in 32-byte slots.
struct Dir {
    uint8_t* base;
    uint32_t slots;
    uint32_t used = 0;

    uint8_t* slot() {
        if (used >= slots) exit(1);
        return base + 32 * used++;
    }
};

uint8_t short_checksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Long-name entries (last part first on disk), then the 8.3 entry.
void add_entry(Dir& d, const char* short11, const char* long_name, uint8_t attr, uint32_t first, uint32_t size) {
    uint8_t sname[11];
    memcpy(sname, short11, 11);
    if (long_name) {
        size_t len = strlen(long_name);
        uint32_t parts = (uint32_t)((len + 1 + 12) / 13);
        for (uint32_t p = parts; p >= 1; p--) {
            uint8_t* e = d.slot();
            memset(e, 0, 32);
            e[0] = (uint8_t)(p | (p == parts ? 0x40 : 0));
            e[11] = 0x0F;
            e[13] = short_checksum(sname);
            static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; k++) {
                size_t i = (p - 1) * 13 + (size_t)k;
                uint16_t ch = i < len ? (uint8_t)long_name[i] : i == len ? 0x0000 : 0xFFFF;
                put16(e + pos[k], ch);
            }
        }
    }
    uint8_t* e = d.slot();
    memset(e, 0, 32);
    memcpy(e, sname, 11);
    e[11] = attr;
    put16(e + 14, kFatTime);
    put16(e + 16, kFatDate);
    put16(e + 18, kFatDate);
    put16(e + 22, kFatTime);
    put16(e + 24, kFatDate);
    put16(e + 26, (uint16_t)first);
    put32(e + 28, size);
}

Dir subdir(Fat12& fs, uint32_t cluster, uint32_t parent) {
    Dir d{fs.cluster(cluster), kClusterBytes / 32};
    add_entry(d, ".          ", nullptr, 0x10, cluster, 0);
    add_entry(d, "..         ", nullptr, 0x10, parent, 0);
    return d;
}

void add_file(Fat12& fs, Dir& d, const char* short11, const char* long_name, const Bytes& data) {
    uint32_t c = fs.allocate((uint32_t)data.size());
    memcpy(fs.cluster(c), data.data(), data.size());
    add_entry(d, short11, long_name, 0x20, c, (uint32_t)data.size());
}

Bytes build_esp(const Bytes& redaros, const Bytes& bootx64, const Bytes& version) {
    Fat12 fs;
    fs.boot_sector();
    Dir root{fs.sector(kRootSector), kRootEntries};
    add_entry(root, "REDARO_ESP ", nullptr, 0x08, 0, 0);
    uint32_t efi = fs.allocate(0);
    add_entry(root, "EFI        ", nullptr, 0x10, efi, 0);
    Dir efi_dir = subdir(fs, efi, 0);
    uint32_t redaro = fs.allocate(0);
    add_entry(efi_dir, "REDARO     ", "ReDaro", 0x10, redaro, 0);
    Dir redaro_dir = subdir(fs, redaro, efi);
    add_file(fs, redaro_dir, "REDAROS EFI", "ReDaroS.efi", redaros);
    uint32_t boot = fs.allocate(0);
    add_entry(efi_dir, "BOOT       ", "Boot", 0x10, boot, 0);
    Dir boot_dir = subdir(fs, boot, efi);
    add_file(fs, boot_dir, "BOOTX64 EFI", "bootx64.efi", bootx64);
    add_file(fs, root, "VERSION TXT", "Version.txt", version);
    return fs.vol;
}

// ---- GPT -----------------------------------------------------------------------------------------------------

void put_entry(uint8_t* e, const char* type, const char* unique, uint64_t first, uint64_t last, uint64_t attrs,
               const char* name) {
    put_guid(e, type);
    put_guid(e + 16, unique);
    put64(e + 32, first);
    put64(e + 40, last);
    put64(e + 48, attrs);
    for (size_t i = 0; name[i]; i++) put16(e + 56 + 2 * i, (uint8_t)name[i]);
}

void put_header(uint8_t* h, uint64_t my_lba, uint64_t alt_lba, uint64_t entries_lba, uint32_t entries_crc) {
    memset(h, 0, kSector);
    memcpy(h, "EFI PART", 8);
    put32(h + 8, 0x00010000);
    put32(h + 12, 92);
    put64(h + 24, my_lba);
    put64(h + 32, alt_lba);
    put64(h + 40, kFirstUsable);
    put64(h + 48, kLastUsable);
    put_guid(h + 56, "A1B2C3D4-0000-4000-8000-000000000000");  // placeholder: every write replaces it
    put64(h + 72, entries_lba);
    put32(h + 80, kEntries);
    put32(h + 84, kEntryBytes);
    put32(h + 88, entries_crc);
    put32(h + 16, uefi_crc(h, 92));
}

Bytes build_template(const Bytes& esp) {
    Bytes img((size_t)kTemplateSectors * kSector, 0);
    uint8_t* mbr = img.data();
    const uint8_t entry0[16] = {0x00, 0x00, 0x01, 0x00, 0xEE, 0xFE, 0xFF, 0xFF};
    memcpy(mbr + 446, entry0, 8);
    put32(mbr + 446 + 8, 1);
    put32(mbr + 446 + 12, kTemplateSectors - 1);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    uint8_t* entries = img.data() + 2 * kSector;
    put_entry(entries, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "A1B2C3D4-0001-4000-8000-000000000000", kEspFirst,
              kEspLast, 0, "EFI System Partition (ReDaro)");
    put_entry(entries + kEntryBytes, "7D3E91B2-46FA-4C08-9E25-B1C07A5F36D4", "A1B2C3D4-0002-4000-8000-000000000000",
              kDataFirst, kDataLast, 1, "BrantlockSSD data area");
    uint32_t ecrc = uefi_crc(entries, kEntries * kEntryBytes);
    put_header(img.data() + kSector, 1, kTemplateSectors - 1, 2, ecrc);
    memcpy(img.data() + (size_t)kBackupEntries * kSector, entries, kEntries * kEntryBytes);
    put_header(img.data() + (size_t)(kTemplateSectors - 1) * kSector, kTemplateSectors - 1, 1, kBackupEntries, ecrc);
    memcpy(img.data() + (size_t)kEspFirst * kSector, esp.data(), esp.size());
    return img;
}

// ---- packing and output --------------------------------------------------------------------------------------

Bytes pack(const uint8_t* p, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n;) {
        size_t run = 1;
        while (i + run < n && run < 255 && p[i + run] == p[i]) run++;
        out.push_back((uint8_t)run);
        out.push_back(p[i]);
        i += run;
    }
    return out;
}

void write_file(const std::string& path, const uint8_t* p, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(p), (std::streamsize)n);
    if (!f) {
        fprintf(stderr, "qx_bootimage_gen: cannot write %s\n", path.c_str());
        exit(1);
    }
}

void write_array(FILE* f, const char* name, const Bytes& b) {
    fprintf(f, "const uint8_t %s[] = {", name);
    for (size_t i = 0; i < b.size(); i++) fprintf(f, "%s%u,", i % 24 ? "" : "\n", b[i]);
    fprintf(f, "\n};\nconst uint32_t %s_bytes = sizeof %s;\n\n", name, name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: qx_bootimage_gen <out.cpp> <files-dir> <template.img>\n");
        return 2;
    }
    Bytes redaros = placeholder_program("ReDaroS.efi", kRedarosBytes, 0x52454441);
    Bytes bootx64 = placeholder_program("bootx64.efi", kBootx64Bytes, 0x424F4F54);
    Bytes version = version_text();
    Bytes img = build_template(build_esp(redaros, bootx64, version));
    const size_t half = (size_t)kHalfSectors * kSector;
    Bytes a = pack(img.data(), half), b = pack(img.data() + half, half);

    std::string dir = argv[2];
    write_file(dir + "/ReDaroS.efi", redaros.data(), redaros.size());
    write_file(dir + "/bootx64.efi", bootx64.data(), bootx64.size());
    write_file(dir + "/Version.txt", version.data(), version.size());
    write_file(argv[3], img.data(), img.size());

    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return 1;
    fprintf(f, "// Generated by qx_bootimage_gen from its own description of the template: do not edit.\n");
    fprintf(f, "#include \"qx_bootimage.h\"\n\n");
    write_array(f, "qx_boot_image_a", a);
    write_array(f, "qx_boot_image_b", b);
    if (fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0) return 1;
    return 0;
}
