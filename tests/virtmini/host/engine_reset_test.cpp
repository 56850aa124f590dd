// The engine reset through the management client on the real frame: the maker's device, made a tiered
// drive by the engine's own start-up, is torn down and brought up again from its metadata by `-r c=99`.
// The drive must be back on a host path with the data written before, stay there through a rescan, take
// new writes, and a second machine over the same medium must find it with all of that data. Host requests
// sent while a command takes the drive away wait and go through once it is back, on the same path and
// without a bus change; when it does not come back (a delete) they are answered as a gone disk's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "code_lines.h"
#include "layer_rig.h"
#include "mgmt_client.h"
#include "scsi.h"
#include "simkernel.h"
#include "storport_transport.h"
#include "virtstor_host.h"

using namespace layertest;
using namespace pellmor::mgmt;

namespace {

constexpr uint64_t kCapacity = 0x575466F0;  // 698 GiB: the maker's device, made a drive at start-up
constexpr uint8_t kHostTarget = 1;
constexpr uint32_t kBlocks = 16;

struct Drive {
    uint32_t tref = 0, pages = 0;
    uint64_t size = 0, fastBase = 0, slowBase = 0;
    int path = -1;
    bool sameDrive(const Drive& o) const
    {
        return tref == o.tref && pages == o.pages && size == o.size && fastBase == o.fastBase && slowBase == o.slowBase;
    }
};

// The tiered drive on a host path of the layer, as the engine holds it now.
Drive onHostPath()
{
    Drive d;
    VirtualDeviceExtension* ext = VirtStorDevExt;
    zid* z = ext != nullptr ? ext->zid : nullptr;
    for (uint32_t path = 0; z != nullptr && path < VIRTSTOR_MAX_PATHS; ++path) {
        const hlun* lun = ext->hostLun[path];
        if (lun == nullptr || lun->type != QX_LUN_TDISK) continue;
        const tdisk* td = static_cast<const tdisk*>(lun->dev_ptr);
        d = Drive{td->tref, td->pages, lun->size, z->vdisks[td->vdiskmap[0]].disk_base[0],
                  z->vdisks[td->vdiskmap[1]].disk_base[0], int(path)};
        break;
    }
    return d;
}

std::vector<uint8_t> pattern(uint64_t lba, uint8_t generation)
{
    std::vector<uint8_t> b(kBlocks * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(lba * 13 + i * 7 + (i >> 9) + generation * 101);
    return b;
}

struct Written {
    uint64_t lba;
    uint8_t generation;
};

void expectData(LayerStack& s, const Drive& d, const std::vector<Written>& written, const char* when)
{
    for (const Written& w : written) {
        std::vector<uint8_t> r(kBlocks * 512);
        EXPECT_EQ(hostReadWrite16(s, d.path, false, w.lba, r).srb_status, SRB_STATUS_SUCCESS) << when << ": lba " << w.lba;
        EXPECT_EQ(r, pattern(w.lba, w.generation)) << when << ": lba " << w.lba;
    }
}

Reply run(Client& client, const char* line)
{
    Reply r = client.command(line);
    EXPECT_EQ(r.outcome, Outcome::Ok) << line << ": " << to_string(r.outcome);
    return r;
}

bool holds(const Reply& r, const std::string& line)
{
    for (const std::string& l : r.lines)
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(EngineReset, DriveComesBackWithItsDataAfterTheResetARescanAndTheNextBoot)
{
    std::shared_ptr<sim::MemoryStorage> medium;
    Drive first;
    std::vector<Written> written = {{0, 1}, {123457, 1}, {0x18000000, 1}};
    {
        LayerStack s(productMachine(nullptr, kCapacity));
        medium = s.media[0];
        first = onHostPath();
        ASSERT_GE(first.path, 0) << "the start-up made no drive on a host path";
        VirtStorInstallHostPath();
        for (const Written& w : written) {
            std::vector<uint8_t> data = pattern(w.lba, w.generation);
            ASSERT_EQ(hostReadWrite16(s, first.path, true, w.lba, data).srb_status, SRB_STATUS_SUCCESS) << w.lba;
        }
        StorPortTransport transport(s.adapters[0], kHostTarget, 0);
        ClientOptions options;
        options.busy_tries = 40;
        Client client(transport, options);
        const AggregateObject& aggregate = VirtStorDevExt->virtStorObject->aggregate;
        const uint32_t bound = aggregate.boundCount;

        Reply reset = run(client, "-r c=99 t=0");
        EXPECT_TRUE(holds(reset, "Restarting ZID ...")) << reset.log.text;
        EXPECT_FALSE(holds(reset, "No disks to register with host")) << reset.log.text;
        const Drive afterReset = onHostPath();
        ASSERT_GE(afterReset.path, 0) << "no drive on a host path after the reset:\n" << reset.log.text;
        EXPECT_TRUE(afterReset.sameDrive(first)) << "tref " << std::hex << first.tref << "/" << afterReset.tref;
        EXPECT_EQ(s.readStatus(0), SRB_STATUS_NO_DEVICE) << "the member's own namespace is hidden again";
        EXPECT_EQ(aggregate.boundCount, bound) << "the member counted as bound twice";
        EXPECT_EQ(aggregate.objects[0]->pHandle, &VirtStorDevExt->zid->pdisks[aggregate.objects[0]->UINumber]);
        expectData(s, afterReset, written, "after the reset");

        Reply rescan = run(client, "-s c=97 s=1");
        EXPECT_TRUE(holds(rescan, "Total disks used = 1, available = 0")) << rescan.log.text;
        const Drive afterRescan = onHostPath();
        ASSERT_GE(afterRescan.path, 0) << "no drive on a host path after the rescan:\n" << rescan.log.text;
        EXPECT_TRUE(afterRescan.sameDrive(first));
        expectData(s, afterRescan, written, "after the rescan");
        // The rebuilt engine takes writes: one over data written before the reset, one new place.
        for (Written w : {Written{123457, 2}, Written{777777, 2}}) {
            std::vector<uint8_t> data = pattern(w.lba, w.generation);
            ASSERT_EQ(hostReadWrite16(s, afterRescan.path, true, w.lba, data).srb_status, SRB_STATUS_SUCCESS) << w.lba;
            written.push_back(w);
        }
        written.erase(written.begin() + 1);
        EXPECT_TRUE(s.shutdown().empty());
    }
    LayerStack again(productMachine(medium, kCapacity));
    const Drive next = onHostPath();
    ASSERT_GE(next.path, 0) << "the next boot found no drive";
    EXPECT_TRUE(next.sameDrive(first));
    EXPECT_EQ(countLogged("auto created pellmor ok!"), 0u) << "found, not made again";
    VirtStorInstallHostPath();
    expectData(again, next, written, "on the next boot");
}

namespace {

// Host threads writing and reading back their own blocks of the drive until told to stop; each request's
// SRB status counted by value.
struct HostWorkload {
    static constexpr int kThreads = 3;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> done{0};
    std::atomic<uint32_t> statuses[256] = {};
    std::atomic<uint32_t> wrongData{0};
    std::vector<sim::ThreadId> threads;

    HostWorkload(LayerStack& s, int path)
    {
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(sim::spawn([this, &s, path, t] {
                for (uint8_t generation = 1; !stop; ++generation) {
                    const uint64_t lba = 0x100000 * uint64_t(t + 1) + generation % 64 * kBlocks;
                    std::vector<uint8_t> w = pattern(lba, generation), r(w.size());
                    const uint8_t ws = SRB_STATUS(hostReadWrite16(s, path, true, lba, w).srb_status);
                    const uint8_t rs = SRB_STATUS(hostReadWrite16(s, path, false, lba, r).srb_status);
                    statuses[ws]++, statuses[rs]++;
                    if (ws == SRB_STATUS_SUCCESS && rs == SRB_STATUS_SUCCESS && r != w) wrongData++;
                    done += 2;
                    sim::run_for(sim::kMillisecond);  // the host's own work between two
                }
            }));
        }
    }
    ~HostWorkload() { end(); }
    void end()
    {
        stop = true;
        for (sim::ThreadId t : threads) EXPECT_TRUE(sim::join(t));
        threads.clear();
    }
    uint32_t failed() const { return done - statuses[SRB_STATUS_SUCCESS]; }
};

// The maker's device made a drive by the start-up, the client, and the host writing and reading beside it.
struct BesideRig {
    LayerStack s{productMachine(nullptr, kCapacity)};
    Drive first = onHostPath();
    StorPortTransport transport{s.adapters[0], kHostTarget, 0};
    Client client{transport, patient()};
    uint64_t busChanges = sp::counters(s.adapters[0]).bus_change;
    std::optional<HostWorkload> host;

    static ClientOptions patient()
    {
        ClientOptions o;
        o.busy_tries = 40;
        return o;
    }
    bool start()
    {
        if (first.path < 0) return false;
        VirtStorInstallHostPath();
        host.emplace(s, first.path);
        return true;
    }
};

// The lines of the frame's sample: the drive named as it is (online), every command's rows whose effect
// leaves the drive where it is or is refused on a drive the host reads, up to a few of each kind of effect;
// the drive's own offline, its deletion and the moves of its pages stay out (the walk over the test host
// has them).
std::vector<codelines::Line> sample(const codelines::Machine& m)
{
    constexpr uint32_t kPerEffect = 3;
    std::vector<codelines::Line> out;
    for (char command : {'s', 'r', 'i', 'c', 'd', 'g'}) {
        uint32_t taken[QX_FX_RESTART + 1] = {};
        for (const codelines::Line& l : codelines::lines_of(command, 0, ~0u, m, 7, false, {codelines::State::kOnline})) {
            const bool own = (l.row->names & QX_NAMES_T) && (l.effect == QX_FX_HOST || l.effect == QX_FX_REMOVES);
            if (own || l.effect == QX_FX_PLACES || l.effect == QX_FX_ADDS || taken[l.effect] >= kPerEffect) continue;
            taken[l.effect]++;
            out.push_back(l);
        }
    }
    return out;
}

}  // namespace

TEST(EngineReset, HostRequestsBesideTheResetWaitAndGoThrough)
{
    BesideRig r;
    ASSERT_TRUE(r.start()) << "the start-up made no drive on a host path";
    for (const char* line : {"-r c=99 t=0", "-r c=99 t=0", "-s c=97 s=1"}) {
        SCOPED_TRACE(line);
        const uint32_t before = r.host->done;
        EXPECT_EQ(run(r.client, line).status(), 0);
        const Drive back = onHostPath();
        EXPECT_EQ(back.path, r.first.path) << "back on its own path";
        EXPECT_TRUE(back.sameDrive(r.first));
        EXPECT_GT(r.host->done - before, 0u) << "the host's requests went on beside the command";
    }
    HostWorkload& host = *r.host;
    host.end();
    EXPECT_EQ(host.failed(), 0u) << host.statuses[SRB_STATUS_BUSY] << " busy, " << host.statuses[SRB_STATUS_INVALID_PATH_ID]
                                 << " invalid path, " << host.statuses[SRB_STATUS_NO_DEVICE] << " no device";
    EXPECT_EQ(host.wrongData, 0u);
    EXPECT_EQ(sp::counters(r.s.adapters[0]).bus_change, r.busChanges) << "the host saw the same disk all along";
    EXPECT_TRUE(r.s.shutdown().empty());
}

// A command that takes the LUN away for good: what the host sent meanwhile is answered as a gone disk's
// requests are once the command has ended, and the bus change is announced.
TEST(EngineReset, HostRequestsBesideADeleteAreAnsweredAsGoneOnceItEnds)
{
    BesideRig r;
    ASSERT_TRUE(r.start()) << "the start-up made no drive on a host path";
    const Reply deleted = run(r.client, "-d t=0 f");
    ASSERT_EQ(deleted.status(), 0) << deleted.log.text;
    EXPECT_LT(onHostPath().path, 0) << "the drive is gone";
    HostWorkload& host = *r.host;
    host.end();
    EXPECT_EQ(host.done, host.statuses[SRB_STATUS_SUCCESS] + host.statuses[SRB_STATUS_INVALID_PATH_ID])
        << host.statuses[SRB_STATUS_BUSY] << " busy, " << host.statuses[SRB_STATUS_NO_DEVICE] << " no device";
    EXPECT_GT(host.statuses[SRB_STATUS_INVALID_PATH_ID], 0u) << "requests after the delete find no disk";
    EXPECT_EQ(host.wrongData, 0u);
    EXPECT_GT(sp::counters(r.s.adapters[0]).bus_change, r.busChanges);
    std::vector<uint8_t> data(kBlocks * 512);
    EXPECT_EQ(SRB_STATUS(hostReadWrite16(r.s, r.first.path, false, 0, data).srb_status), SRB_STATUS_INVALID_PATH_ID);
    EXPECT_TRUE(r.s.shutdown().empty());
}

// Rescans from the members beside the host's requests, the second after the engine's own reset and rescan:
// neither imports the drive the engine holds, which stays on its one path with every request going through
// (held while the rescan takes it away and brings it back); a drive on its path gets no second one.
TEST(EngineReset, RescansLeaveTheDriveOnItsOnePathBesideTheHostsRequests)
{
    BesideRig r;
    ASSERT_TRUE(r.start()) << "the start-up made no drive on a host path";
    const struct {
        const char* line;
        int status;
    } lines[] = {{"-s c=97 s=0", 0}, {"-s c=97 s=1", 0}, {"-s c=97 s=0", 0}, {"-s c=120 t=0", 71}, {"-s c=97 s=0", 0}};
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        const uint32_t before = r.host->done;
        const Reply reply = run(r.client, l.line);
        EXPECT_EQ(reply.status(), l.status) << reply.log.text;
        const Drive back = onHostPath();
        EXPECT_EQ(back.path, r.first.path) << "on its own path";
        EXPECT_TRUE(back.sameDrive(r.first));
        uint32_t paths = 0;
        for (uint32_t p = 0; p < VIRTSTOR_MAX_PATHS; ++p)
            paths += VirtStorDevExt->hostLun[p] != nullptr && VirtStorDevExt->hostLun[p]->type == QX_LUN_TDISK;
        EXPECT_EQ(paths, 1u) << "one path for the one drive";
        EXPECT_EQ(VirtStorDevExt->zid->numt, 1u);
        sim::run_for(10 * sim::kMillisecond);
        EXPECT_GT(r.host->done - before, 0u) << "the host's requests went on";
    }
    HostWorkload& host = *r.host;
    host.end();
    EXPECT_EQ(host.failed(), 0u) << host.statuses[SRB_STATUS_BUSY] << " busy, " << host.statuses[SRB_STATUS_INVALID_PATH_ID]
                                 << " invalid path, " << host.statuses[SRB_STATUS_NO_DEVICE] << " no device";
    EXPECT_EQ(host.wrongData, 0u);
    EXPECT_EQ(sp::counters(r.s.adapters[0]).bus_change, r.busChanges) << "the host saw the same disk all along";
    EXPECT_TRUE(r.s.shutdown().empty());
}

// A sample of the code walk on the frame (the whole walk runs over the engine's test host): lines of every
// kind of effect the code table declares, made for the maker's drive as the start-up made it, each sent
// through the client while the host writes and reads beside it. A line is refused where it would change what
// the host reads, or takes away a place the drive's pages live, and the host's requests go through every
// line, the engine's own reset and rescans among them; the drive stays on its one path with its data, and
// the next boot over the same medium finds it so.
TEST(CodeSampleOnTheFrame, LinesBesideTheHostKeepItsDriveOnItsPathWithItsData)
{
    std::shared_ptr<sim::MemoryStorage> medium;
    Drive first;
    const std::vector<Written> written = {{0, 1}, {123457, 1}, {0x18000000, 1}};
    {
        BesideRig r;
        medium = r.s.media[0];
        first = r.first;
        ASSERT_GE(first.path, 0) << "the start-up made no drive on a host path";
        VirtStorInstallHostPath();
        for (const Written& w : written) {
            std::vector<uint8_t> data = pattern(w.lba, w.generation);
            ASSERT_EQ(hostReadWrite16(r.s, first.path, true, w.lba, data).srb_status, SRB_STATUS_SUCCESS) << w.lba;
        }
        ASSERT_TRUE(r.start());
        codelines::Machine m;
        m.vdisk = 1;
        m.member = 0;
        m.members = "0";
        m.lun = VirtStorDevExt->zid->tdisks[0].lun;
        m.tref = first.tref;
        const pdisk& member = VirtStorDevExt->zid->pdisks[0];
        m.member_name.assign(member.name, strnlen(member.name, sizeof member.name));
        uint32_t sent = 0;
        for (const codelines::Line& l : sample(m)) {
            SCOPED_TRACE(codelines::describe(l));
            const Reply reply = run(r.client, l.text.c_str());
            sent++;
            const Drive back = onHostPath();
            ASSERT_EQ(back.path, first.path) << "on its own path after the line:\n" << reply.log.text;
            EXPECT_TRUE(back.sameDrive(first)) << reply.log.text;
            expectData(r.s, back, written, "after the line");
        }
        EXPECT_GT(sent, 20u);
        HostWorkload& host = *r.host;
        host.end();
        EXPECT_EQ(host.failed(), 0u) << host.statuses[SRB_STATUS_BUSY] << " busy, "
                                     << host.statuses[SRB_STATUS_INVALID_PATH_ID] << " invalid path, "
                                     << host.statuses[SRB_STATUS_NO_DEVICE] << " no device";
        EXPECT_EQ(host.wrongData, 0u);
        EXPECT_EQ(sp::counters(r.s.adapters[0]).bus_change, r.busChanges) << "the host saw the same disk all along";
        EXPECT_TRUE(r.s.shutdown().empty());
    }
    LayerStack again(productMachine(medium, kCapacity));
    const Drive next = onHostPath();
    ASSERT_GE(next.path, 0) << "the next boot found no drive";
    EXPECT_TRUE(next.sameDrive(first));
    VirtStorInstallHostPath();
    expectData(again, next, written, "on the next boot");
}
