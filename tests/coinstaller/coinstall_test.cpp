// The co-install entry on the fake world: one table of scenarios, each a change to the standard machine
// and what must follow from it. Whatever happens, the entry answers 0 and releases every handle, set
// and block it took, and never misuses the routines it calls.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <vector>

#include "machine.h"

namespace {

using fakewin::Api;
using fakewin::Bytes;
using fakewin::MultiSz;

// Rows list these codes in the order the miniport must see them, so {kFirst} alone means that
// nothing was sent after the first question.
constexpr DWORD kFirst = TF_CONTROL_FIRST_QUESTION;
constexpr DWORD kSecond = TF_CONTROL_SECOND_QUESTION;
// The list a device ends up with when it had no entries before: the filter alone. This and the
// other constants must stay above kScenarios, whose rows copy them, because such globals are
// initialised in the order of their definitions.
const Bytes kWithFilter = MultiSz({TF_FILTER_SERVICE_NAME});
const Bytes kPartMgr = MultiSz({"PartMgr"});

// Rows fill this aggregate by position, so the order of the fields is part of the table. A row
// that gives check must also write calls, as std::nullopt when the exact calls do not matter. A
// null setup leaves the standard machine as it is.
struct Scenario {
    const char* name;
    std::function<void(Machine&)> setup;
    // Read from the miniport at Machine::controllerPath, so a row that moves the disk below
    // another controller expects an empty list here although that other one was asked.
    std::vector<DWORD> controls;     // the codes the controller's miniport saw, in order
    // Read from m.installed after the call, so a setup that replaces the installed device is
    // judged on the replacement.
    std::optional<Bytes> filters;    // the installed device's upper filters afterwards; nullopt: none
    // A present but empty vector demands that nothing was called at all, while nullopt skips the
    // comparison.
    std::optional<std::vector<Api>> calls = std::nullopt;  // when given, exactly the routines called
    std::function<void(Machine&)> check = nullptr;         // anything further
    DI_FUNCTION function = DIF_INSTALLDEVICE;
    bool postProcessing = false;
};

// The controller, its interface and its miniport, new and below the bridge; the disk moves below it.
DEVINST AddController(Machine& m, bool withInterface)
{
    // Added after the two adapters of the standard machine, which makes this the third device the
    // walk meets.
    DEVINST c = m.w.AddDevice(m.bridge, "PCI\\VEN_1022&DEV_7901&SUBSYS_00000000&REV_51\\3&2411E6FE&0&88");
    // The same string goes to the interface and to the miniport, so that opening the path found
    // through the interface reaches this miniport.
    const std::string path = R"(\\?\pci#ven_1022&dev_7901#3&2411e6fe&0&88#{2accfe60-c130-11d2-b082-00a0c91efb8b})";
    if (withInterface) {
        m.w.AddInterface(GUID_DEVINTERFACE_STORAGEPORT, c, path);
    } else {
        // The device is in the set but has no interface to enumerate, so the walk can match it and
        // still get no path.
        m.w.AddClassMember(GUID_DEVINTERFACE_STORAGEPORT, c);
    }
    auto& mp = m.w.AddMiniport(path);
    // A default reply accepts, whereas a code without an entry is refused.
    mp.replies[kFirst] = {};
    mp.replies[kSecond] = {};
    // The standard controller stays in place with a miniport that accepts both questions, so
    // asking it by mistake would show up in its codes.
    m.installed = m.w.AddDevice(c, "SCSI\\DISK&VEN_RUV&PROD_TIERED\\5&1C2D&0&000000");
    return c;
}

// Grows the list between the size query and the read.
void GrowListBeforeRead(Machine& m, Bytes grown)
{
    // The size query sees 9 bytes, seven letters and two terminators, and 16 spare ones make a
    // buffer of 25. A list grown to PartMgr and a name of 13 letters takes 23, so it can be read
    // but leaves no room for the filter's 14 bytes. With 26 letters it takes 36 and does not fit
    // the buffer at all.
    m.SetFilters(kPartMgr);
    // The list is captured by value because the hook runs during Install, after this function has
    // returned.
    m.w.before_call = [&m, grown](Api api) {
        // The first call asks for the size and the second reads, so the list changes exactly
        // between the two.
        if (api == Api::SetupDiGetDeviceRegistryPropertyA && m.w.Calls(api) == 2) m.SetFilters(grown);
    };
}

const std::vector<Api> kNoCalls = {};
// A failed version query and versions 6.2, 6.3 and 10.0 must stop here, before the device tree or
// any set is looked at.
const std::vector<Api> kVersionOnly = {Api::GetVersionExA};

// RowName turns each name into a test name with '_' for every character that is no letter or
// digit, as in version_6_2, so two names must still differ after that.
const Scenario kScenarios[] = {
    // ---- early returns ----
    {"another install function", nullptr, {}, std::nullopt, kNoCalls, nullptr, DIF_SELECTDEVICE},
    {"register co-installers", nullptr, {}, std::nullopt, kNoCalls, nullptr, DIF_REGISTER_COINSTALLERS},
    {"post-processing pass", nullptr, {}, std::nullopt, kNoCalls, nullptr, DIF_INSTALLDEVICE, true},
    {"version query fails", [](Machine& m) { m.w.Fail(Api::GetVersionExA, 1, ERROR_INVALID_PARAMETER); }, {},
     std::nullopt, kVersionOnly},
    {"version 6.2", [](Machine& m) { m.w.SetVersion(6, 2); }, {}, std::nullopt, kVersionOnly},
    {"version 6.3", [](Machine& m) { m.w.SetVersion(6, 3); }, {}, std::nullopt, kVersionOnly},
    {"version 10.0", [](Machine& m) { m.w.SetVersion(10, 0); }, {}, std::nullopt, kVersionOnly},
    {"version 6.0 goes on", [](Machine& m) { m.w.SetVersion(6, 0); }, {kFirst, kSecond}, kWithFilter},
    {"version 5.1 goes on", [](Machine& m) { m.w.SetVersion(5, 1); }, {kFirst, kSecond}, kWithFilter},

    // ---- the climb ----
    {"climb through non-PCI ancestors",
     [](Machine& m) {
         DEVINST raid = m.w.AddDevice(m.controller, "ROOT\\RUVRAID\\0000");
         // The PCI prefix is matched in exact case, so this ID does not count and the climb goes
         // on through both added devices to the standard controller.
         DEVINST lower = m.w.AddDevice(raid, "Pci\\Ven_1B4B&Dev_9230\\not-exact-case");
         m.installed = m.w.AddDevice(lower, "SCSI\\DISK&VEN_RUV&PROD_TIERED\\6&1&0&000000");
     },
     {kFirst, kSecond}, kWithFilter},
    {"unreadable ID is climbed past",
     [](Machine& m) {
         // This ID has the PCI prefix, but reading it fails. Had the climb stopped here, the
         // device would have had no storage-port interface and no miniport would have been asked.
         DEVINST raid = m.w.AddDevice(m.controller, "PCI\\VEN_FFFF&DEV_0000\\unreadable");
         m.installed = m.w.AddDevice(raid, "SCSI\\DISK&VEN_RUV&PROD_TIERED\\6&2&0&000000");
         m.w.Fail(Api::CM_Get_Device_IDA, 1, CR_FAILURE);
     },
     {kFirst, kSecond}, kWithFilter},
    {"ID size query fails on the controller",
     [](Machine& m) { m.w.Fail(Api::CM_Get_Device_ID_Size, 1, CR_INVALID_DEVNODE); }, {}, std::nullopt, std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiGetClassDevsA), 0); }},
    {"ID allocation fails on the controller", [](Machine& m) { m.w.Fail(Api::HeapAlloc, 1, 0); }, {}, std::nullopt,
     std::nullopt, [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiGetClassDevsA), 0); }},
    {"failing parent query", [](Machine& m) { m.w.Fail(Api::CM_Get_Parent, 1, CR_FAILURE); }, {}, std::nullopt,
     std::vector<Api>{Api::GetVersionExA, Api::CM_Get_Parent}},
    {"no PCI ancestor up to the root",
     [](Machine& m) { m.installed = m.w.AddDevice(m.w.root(), "ROOT\\SCSIADAPTER\\0000"); }, {}, std::nullopt,
     std::nullopt, [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiGetClassDevsA), 0); }},

    // ---- the controller's interface ----
    {"invalid set handle", [](Machine& m) { m.w.Fail(Api::SetupDiGetClassDevsA, 1, ERROR_INVALID_PARAMETER); }, {},
     std::nullopt, std::nullopt, [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiDestroyDeviceInfoList), 0); }},
    {"controller without its interface", [](Machine& m) { AddController(m, false); }, {}, std::nullopt,
     std::nullopt,
     [](Machine& m) {
         EXPECT_EQ(m.w.Calls(Api::SetupDiGetDeviceInterfaceDetailA), 0);
         EXPECT_EQ(m.w.Calls(Api::CreateFileA), 0);
         // Moved on: the walk went to the end of the set (three adapters, then no more items).
         EXPECT_EQ(m.w.Calls(Api::SetupDiEnumDeviceInfo), 4);
     }},
    {"controller third in the set", [](Machine& m) { AddController(m, true); },
     {}, kWithFilter, std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::DeviceIoControl), 2); }},
    {"interface enumeration fails otherwise",
     [](Machine& m) { m.w.Fail(Api::SetupDiEnumDeviceInterfaces, 1, ERROR_INVALID_USER_BUFFER); }, {},
     std::nullopt, std::nullopt,
     [](Machine& m) {
         EXPECT_EQ(m.w.Calls(Api::SetupDiGetDeviceInterfaceDetailA), 0);
         // The adapter ahead of the controller is passed over without enumerating its interfaces:
         // had the failing first call been made there, the count would be 1. Unlike running out of
         // interfaces, this error ends the walk.
         EXPECT_EQ(m.w.Calls(Api::SetupDiEnumDeviceInfo), 2);  // ended at the controller
     }},
    {"detail size query fails",
     [](Machine& m) { m.w.Fail(Api::SetupDiGetDeviceInterfaceDetailA, 1, ERROR_INVALID_PARAMETER); }, {},
     std::nullopt, std::nullopt, [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::CreateFileA), 0); }},
    {"detail allocation fails",  // the first allocation holds the controller's ID
     [](Machine& m) { m.w.Fail(Api::HeapAlloc, 2, 0); }, {}, std::nullopt, std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::CreateFileA), 0); }},
    {"detail query fails",
     [](Machine& m) { m.w.Fail(Api::SetupDiGetDeviceInterfaceDetailA, 2, ERROR_INVALID_USER_BUFFER); }, {},
     std::nullopt, std::nullopt, [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::CreateFileA), 0); }},
    {"open fails", [](Machine& m) { m.w.Fail(Api::CreateFileA, 1, ERROR_SHARING_VIOLATION); }, {}, std::nullopt,
     std::nullopt, [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::CloseHandle), 0); }},

    // ---- the miniport's answers ----
    {"first control refused", [](Machine& m) { m.miniport().replies[kFirst].accept = false; }, {kFirst},
     std::nullopt},
    {"second control refused", [](Machine& m) { m.miniport().replies[kSecond].accept = false; },
     {kFirst, kSecond}, std::nullopt},
    {"miniport knows neither control", [](Machine& m) { m.miniport().replies.clear(); }, {kFirst}, std::nullopt},
    {"both accepted", nullptr, {kFirst, kSecond}, kWithFilter, std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::CloseHandle), 1); }},

    // ---- the list edits ----
    {"empty list", [](Machine& m) { m.SetFilters(MultiSz({})); }, {kFirst, kSecond}, kWithFilter},
    {"empty list of two terminators", [](Machine& m) { m.SetFilters(Bytes{0, 0}); }, {kFirst, kSecond},
     kWithFilter},
    {"zero-length list", [](Machine& m) { m.SetFilters(Bytes{}); }, {kFirst, kSecond}, kWithFilter},
    {"existing list", [](Machine& m) { m.SetFilters(MultiSz({"PartMgr", "EhStorClass"})); }, {kFirst, kSecond},
     MultiSz({"PartMgr", "EhStorClass", TF_FILTER_SERVICE_NAME})},
    {"name present in another letter case", [](Machine& m) { m.SetFilters(MultiSz({"PartMgr", "ruvTRIMfilter"})); },
     {kFirst, kSecond}, MultiSz({"PartMgr", "ruvTRIMfilter"}), std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiSetDeviceRegistryPropertyA), 0); }},
    {"a longer name is not the name", [](Machine& m) { m.SetFilters(MultiSz({"RuvTrimFilter2"})); },
     {kFirst, kSecond}, MultiSz({"RuvTrimFilter2", TF_FILTER_SERVICE_NAME})},
    {"list without its final terminator", [](Machine& m) { m.SetFilters(Bytes{'P', 'a', 'r', 't', 0}); },
     {kFirst, kSecond}, MultiSz({"Part", TF_FILTER_SERVICE_NAME})},
    {"bytes after the list's end", [](Machine& m) { m.SetFilters(Bytes{'A', 0, 0, 'j', 'u', 'n', 'k', 0, 0}); },
     {kFirst, kSecond}, MultiSz({"A", TF_FILTER_SERVICE_NAME})},
    {"unterminated list", [](Machine& m) { m.SetFilters(Bytes{'P', 'a', 'r', 't', 0, 'E', 'h', 'S'}); },
     {kFirst, kSecond}, Bytes{'P', 'a', 'r', 't', 0, 'E', 'h', 'S'}, std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiSetDeviceRegistryPropertyA), 0); }},
    {"unterminated list after the name", [](Machine& m) { m.SetFilters(Bytes{'r', 'u', 'v', 't', 'r', 'i', 'm',
                                                                           'f', 'i', 'l', 't', 'e', 'r', 0, 'X'}); },
     {kFirst, kSecond}, Bytes{'r', 'u', 'v', 't', 'r', 'i', 'm', 'f', 'i', 'l', 't', 'e', 'r', 0, 'X'}},
    {"list grew, too little room left",
     [](Machine& m) { GrowListBeforeRead(m, MultiSz({"PartMgr", "Abcdefghijklm"})); }, {kFirst, kSecond},
     MultiSz({"PartMgr", "Abcdefghijklm"}), std::nullopt,
     [](Machine& m) { EXPECT_EQ(m.w.Calls(Api::SetupDiSetDeviceRegistryPropertyA), 0); }},
    {"list grew beyond the buffer",
     [](Machine& m) { GrowListBeforeRead(m, MultiSz({"PartMgr", "Abcdefghijklmnopqrstuvwxyz"})); },
     {kFirst, kSecond}, MultiSz({"PartMgr", "Abcdefghijklmnopqrstuvwxyz"})},
    {"list read fails",
     [](Machine& m) {
         // With a list already there, a property left alone can be told from one rewritten with
         // the filter as its only entry.
         m.SetFilters(kPartMgr);
         // Call 1 is the size query, so failing call 2 lets the buffer be allocated and hits the
         // read itself.
         m.w.Fail(Api::SetupDiGetDeviceRegistryPropertyA, 2, ERROR_INVALID_DATA);
     },
     {kFirst, kSecond}, kPartMgr},
    {"list is no string list", [](Machine& m) { m.SetFilters(kPartMgr, REG_BINARY); }, {kFirst, kSecond}, kPartMgr},
    {"list store fails",
     [](Machine& m) {
         m.SetFilters(kPartMgr);
         // Both questions have been accepted by then, and the failed store must still leave the
         // old list and an answer of 0.
         m.w.Fail(Api::SetupDiSetDeviceRegistryPropertyA, 1, ERROR_ACCESS_DENIED);
     },
     {kFirst, kSecond}, kPartMgr},
    {"list allocation fails",  // after the controller's ID and the detail block
     [](Machine& m) {
         m.SetFilters(kPartMgr);
         m.w.Fail(Api::HeapAlloc, 3, 0);
     },
     {kFirst, kSecond}, kPartMgr},
    {"no heap", [](Machine& m) { m.w.Fail(Api::GetProcessHeap, 0, ERROR_NOT_ENOUGH_MEMORY); }, {}, std::nullopt},
    {"allocator out of memory",
     [](Machine& m) {
         // Each allocation gets null, and the release callback fails the test when it is reached,
         // so the error paths may not hand back a block they never got.
         m.w.SetAllocator([](SIZE_T) -> void* { return nullptr; }, [](void*) { FAIL() << "nothing to release"; });
     },
     {}, std::nullopt},
};

// gtest finds this by argument-dependent lookup, so it must stay in Scenario's namespace; without
// it a failure would print the row as raw bytes.
void PrintTo(const Scenario& c, std::ostream* os)
{
    *os << c.name;
}

class CoInstall : public ::testing::TestWithParam<Scenario> {};

// Builds a fresh machine for each row, changes it, calls the entry once and then compares what is
// left. The checks are EXPECTs, so one mismatch does not hide the others.
TEST_P(CoInstall, AnswersZeroAndReleasesEverything)
{
    const Scenario& s = GetParam();
    Machine m;
    if (s.setup) s.setup(m);
    // Taken after setup, so that only what the entry itself calls is compared with the row's list.
    size_t logStart = m.w.log().size();

    EXPECT_EQ(m.Install(s.function, s.postProcessing), NO_ERROR);

    // These hold for every row, above all for those that fail halfway, where a handle, set or
    // block is already held when the error comes.
    EXPECT_EQ(m.w.open_handles(), 0);
    EXPECT_EQ(m.w.open_sets(), 0);
    EXPECT_EQ(m.w.live_blocks(), 0);
    EXPECT_EQ(m.w.misuse(), 0);
    EXPECT_TRUE(m.w.debug_output().empty());
    // Vector equality checks the order and the number of the questions, so one asked twice fails
    // as well.
    EXPECT_EQ(m.miniport().codes, s.controls);
    EXPECT_TRUE(m.w.miniport(m.otherPath).codes.empty()) << "only the controller's miniport is asked";
    EXPECT_EQ(m.Filters(), s.filters);
    if (s.calls) {
        std::vector<Api> made;
        for (size_t i = logStart; i < m.w.log().size(); i++) made.push_back(m.w.log()[i].api);
        // Compares the whole sequence, so an extra, repeated or reordered call fails too.
        EXPECT_EQ(made, *s.calls);
    }
    if (s.check) s.check(m);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CoInstall, ::testing::ValuesIn(kScenarios), RowName());

TEST(CoInstallPath, OpensTheControllersPathForReadingAndWritingSharedAndExisting)
{
    Machine m;
    ASSERT_EQ(m.Install(), NO_ERROR);
    std::vector<std::string> opens;
    for (const auto& call : m.w.log())
        if (call.api == Api::CreateFileA) opens.push_back(call.detail);
    // Stops the test before opens[0] is read from an empty vector, and rules out a second open.
    ASSERT_EQ(opens.size(), 1u);
    // The access is GENERIC_READ (0x80000000) with GENERIC_WRITE (0x40000000), the share mode is
    // read (1) with write (2), and disposition 3 is OPEN_EXISTING. With flags 0 the handle is not
    // overlapped, so its control requests are synchronous.
    EXPECT_EQ(opens[0], m.controllerPath + " access 0xc0000000 share 0x3 disposition 3 flags 0");
}

}  // namespace
