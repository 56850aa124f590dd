// The upper-filter list as arbitrary bytes: TF_AddUpperFilter must either leave them exactly as they
// were or store the list up to its end with the name appended, a well-formed string list; it never
// leaks, never misuses a routine, and never adds a name that is already there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_world.h"
#include "ferrimond.h"

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The strings before the list's end, and whether the bytes hold a complete list prefix.
struct Listed {
    bool present = false;
    bool terminated = true;
};

Listed Inspect(const fakewin::Bytes& b, const std::string& name)
{
    Listed l;
    size_t pos = 0;
    while (pos < b.size()) {
        const void* nul = std::memchr(b.data() + pos, 0, b.size() - pos);
        if (nul == nullptr) {
            l.terminated = false;
            return l;
        }
        size_t end = static_cast<const uint8_t*>(nul) - b.data();
        if (end == pos) return l;
        if (Lower(std::string(b.begin() + pos, b.begin() + end)) == Lower(name)) l.present = true;
        pos = end + 1;
    }
    return l;
}

void Check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // First byte: 0 no property at all, 1 a binary property, else the string list that follows.
    if (size == 0) return 0;
    fakewin::World w;
    DEVINST device = w.AddDevice(w.root(), "SCSI\\DISK&VEN_RUV\\1");
    // What the co-installer sees: no property reads as an empty list.
    fakewin::Bytes before = data[0] == 0 ? fakewin::Bytes{} : fakewin::Bytes(data + 1, data + size);
    if (data[0] != 0) w.SetProperty(device, SPDRP_UPPERFILTERS, before, data[0] == 1 ? REG_BINARY : REG_MULTI_SZ);
    SP_DEVINFO_DATA info = w.InstallerData(device);

    LONG result = TF_AddUpperFilter(w.installer_set(), &info, TF_FILTER_SERVICE_NAME);

    Check(w.live_blocks() == 0 && w.misuse() == 0);
    Check(result == TF_FILTER_LISTED || result == TF_FILTER_NOT_LISTED);
    auto after = w.Property(device, SPDRP_UPPERFILTERS);
    const std::string name = TF_FILTER_SERVICE_NAME;
    Listed l = Inspect(before, name);
    bool changed = w.Calls(fakewin::Api::SetupDiSetDeviceRegistryPropertyA) != 0;
    if (!changed) {
        Check(data[0] == 0 ? !after.has_value() : after == before);
        Check(result == TF_FILTER_NOT_LISTED || (data[0] > 1 && l.present));
        return 0;
    }
    // An empty property of another type holds nothing to lose: it reads as an empty list.
    Check(result == TF_FILTER_LISTED && !l.present && l.terminated && (data[0] != 1 || before.empty()));
    // The stored list: the old bytes up to the list's end, the name, its terminator, the final one.
    const fakewin::Bytes& stored = *after;
    const size_t tail = name.size() + 2;
    Check(stored.size() >= tail);
    size_t end = stored.size() - tail;
    Check(end <= before.size() && (end == 0 || std::memcmp(stored.data(), before.data(), end) == 0));
    Check(std::memcmp(stored.data() + end, name.c_str(), name.size() + 1) == 0 && stored.back() == 0);
    Check(end == 0 || stored[end - 1] == 0);
    Check(end == before.size() || before[end] == 0);
    return 0;
}
