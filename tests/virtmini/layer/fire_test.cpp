// Pieces of host requests fired through NtkrnlFireCommand by a test driver that stands where the
// layer's remap will: each request addressed to the layer is cut into the pieces a plan names, on two
// members, and completes when its last piece does. The data is checked on the controller models' media.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "layer_rig.h"
#include "qx_host.h"
#include "sweep.h"

using namespace layertest;

namespace {

struct Piece {
    uint8_t object;
    uint64_t memberLba;
    uint32_t blocks;
    uint32_t byteOffset;
};

std::vector<Piece> g_plan;
std::atomic<int> g_pieceErrors{0};

VirtStorSrbExtension* header(PVOID srb) { return static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb)); }

void finishOne(PSCSI_REQUEST_BLOCK parent)
{
    VirtStorSrbExtension* h = header(parent);
    if (__atomic_sub_fetch(&h->opRef.opDepth, 1u, __ATOMIC_ACQ_REL) == 0) {
        SrbSetSrbStatus(parent, g_pieceErrors.load() == 0 ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
        NtkrnlCompleteSrb(parent);
    }
}

void pieceDone(OpContext* op, PVOID srb)
{
    if (SRB_STATUS(static_cast<PSCSI_REQUEST_BLOCK>(srb)->SrbStatus) != SRB_STATUS_SUCCESS) ++g_pieceErrors;
    finishOne(op->header.parentSrb);
}

uint32_t parentBlocks(const uint8_t* cdb)
{
    if (cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16) {
        return (uint32_t(cdb[10]) << 24) | (uint32_t(cdb[11]) << 16) | (uint32_t(cdb[12]) << 8) | cdb[13];
    }
    return (uint32_t(cdb[7]) << 8) | cdb[8];
}

// Build-I/O cuts the request into pieces, which park on it; start-I/O submits them in order.
BOOLEAN testDriver(PVOID adapter, PSCSI_REQUEST_BLOCK srb, BOOLEAN startIo)
{
    if (SrbGetSrbFunction(srb) != SRB_FUNCTION_EXECUTE_SCSI) return FALSE;
    VirtStorSrbExtension* h = header(srb);
    if (startIo) {
        h->issuing = 1;
        OpContext* next = nullptr;
        for (OpContext* op = h->firstChild; op != nullptr; op = next) {
            next = op->nextPiece;  // a piece may complete inline and go back to its pool
            if (!NtkrnlSubmitOp(op, adapter)) {
                ++g_pieceErrors;
                __atomic_store_n(&op->header.inFlightSrb, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), __ATOMIC_RELEASE);
                NtkrnlDynRelease(VirtStorDevExt, op);
                finishOne(srb);
            }
        }
        finishOne(srb);
        return TRUE;
    }
    VirtualDeviceExtension* ext = VirtStorDevExt;
    const uint8_t* cdb = reinterpret_cast<const uint8_t*>(SrbGetCdb(srb));
    h->cdb16 = cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16;
    h->remapped = 1;
    h->opRef.opDepth = 1;  // the issuer's own count until every piece is out
    const uint32_t blocks = parentBlocks(cdb);
    for (size_t i = 0; i < g_plan.size(); ++i) {
        OpContext* op = static_cast<OpContext*>(NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0));
        EXPECT_NE(op, nullptr);
        if (op == nullptr) continue;
        op->header.aggregate = &ext->virtStorObject->aggregate;
        op->header.objectIndex = g_plan[i].object;
        op->header.memberLba = g_plan[i].memberLba;
        op->header.blockCount = g_plan[i].blocks;
        op->header.byteOffset = g_plan[i].byteOffset;
        op->header.wholeRequest = g_plan[i].blocks == blocks;
        op->header.pieceIndex = uint8_t(i);
        EXPECT_TRUE(NtkrnlInitializeOpContextEx(op, srb));
        op->header.CompletionHandler = pieceDone;
        op->header.completionContext = op;
        op->header.outstanding = &h->opRef;
        __atomic_add_fetch(&h->opRef.opDepth, 1u, __ATOMIC_ACQ_REL);
        if (!NtkrnlFireCommand(op)) {
            ++g_pieceErrors;
            __atomic_sub_fetch(&h->opRef.opDepth, 1u, __ATOMIC_ACQ_REL);
            NtkrnlDynRelease(ext, op);
        }
    }
    return TRUE;
}

sp::Request hostRequest(uint8_t op, uint64_t lba, uint32_t blocks, void* buffer)
{
    sp::Request r;
    r.target = 1;  // a host LUN address: the layer's
    if (op == SCSIOP_READ16 || op == SCSIOP_WRITE16) {
        r.cdb.assign(16, 0);
        for (int i = 0; i < 8; ++i) r.cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) r.cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    } else {
        r.cdb = {0, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(blocks >> 8),
                 uint8_t(blocks), 0};
    }
    r.cdb[0] = op;
    r.buffer = buffer;
    r.length = blocks * 512u;
    r.srb_flags = (op == SCSIOP_WRITE || op == SCSIOP_WRITE16) ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.timeout_s = 30;
    return r;
}

std::vector<uint8_t> onMedia(sim::MemoryStorage& media, uint64_t lba, uint32_t blocks)
{
    std::vector<uint8_t> out(blocks * 512u);
    media.read(lba, blocks, out.data());
    return out;
}

constexpr uint64_t kHigh = (1ull << 32) + 100;  // a member LBA beyond 32 bits

struct PieceCase {
    const char* name;
    uint8_t writeOp, readOp;
    uint32_t blocks;
    std::vector<Piece> plan;
};

}  // namespace

TEST(LayerPieces, FiredPiecesLandExactlyOnTheirMembers)
{
    LayerOptions o;
    o.controllers = 2;
    o.engineSeams = false;
    o.blocks = {8192, (1ull << 32) + 8192};
    // Pieces beyond 33 pages need controllers that take them in one command.
    o.tune = [](sim::nvme::ControllerConfig& cfg) { cfg.mdts = 8; };
    o.beforeStart = [] { sp::set_registry_dword("MaxTXSize", 0x100000); };
    LayerStack s(o);
    ASSERT_NE(VirtStorDevExt, nullptr);
    VirtStorLayerRequestHook = testDriver;
    // 300 and 212 blocks: pieces of 38 and 27 pages, the first far beyond 33 page entries.
    const std::vector<PieceCase> cases = {
        {"mirror pair: two whole pieces", SCSIOP_WRITE, SCSIOP_READ, 16, {{0, 100, 16, 0}, {1, 200, 16, 0}}},
        {"partial pieces across members", SCSIOP_WRITE16, SCSIOP_READ16, 24,
         {{0, 300, 8, 0}, {1, 400, 10, 8 * 512}, {0, 500, 6, 18 * 512}}},
        {"member LBA above 2^32 under a 10-byte parent", SCSIOP_WRITE, SCSIOP_READ, 8,
         {{1, kHigh, 5, 0}, {0, 600, 3, 5 * 512}}},
        {"pieces larger than 33 pages", SCSIOP_WRITE16, SCSIOP_READ16, 512,
         {{0, 1000, 300, 0}, {1, 2000, 212, 300 * 512}}},
    };
    std::mt19937 rng(7);
    auto poolCount = [] {
        std::vector<void*> taken;
        for (void* op; (op = NtkrnlDynAllocate(VirtStorDevExt, NTKRNL_OPCONTEXT_BYTES, 0)) != nullptr;) taken.push_back(op);
        for (void* op : taken) NtkrnlDynRelease(VirtStorDevExt, op);
        return taken.size();
    };
    // The second controller's post-initialise tried the engine's start again: the pools stay whole.
    EXPECT_EQ(poolCount(), 2u * VirtStorDevExt->MaxOpDepth);
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_plan = c.plan;
        g_pieceErrors = 0;
        // A buffer that does not start on a page: every piece crosses scrambled physical pages.
        std::vector<uint8_t> backing(c.blocks * 512u + 4096);
        uint8_t* data = backing.data() + 1024;
        for (uint32_t b = 0; b < c.blocks * 512u; ++b) data[b] = uint8_t(rng());
        ASSERT_EQ(sp::execute(s.adapters[0], hostRequest(c.writeOp, 0, c.blocks, data)).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(g_pieceErrors.load(), 0);
        for (const Piece& p : c.plan) {
            const std::vector<uint8_t> got = onMedia(*s.media[p.object], p.memberLba, p.blocks);
            EXPECT_EQ(0, std::memcmp(got.data(), data + p.byteOffset, got.size()))
                << "member " << int(p.object) << " lba " << p.memberLba;
        }
        // Read back through the same pieces; a mirror pair reads the same bytes twice.
        std::vector<uint8_t> back(c.blocks * 512u + 4096, 0xEE);
        uint8_t* into = back.data() + 2048;
        ASSERT_EQ(sp::execute(s.adapters[1], hostRequest(c.readOp, 0, c.blocks, into)).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(into, data, c.blocks * 512u));
    }
    EXPECT_EQ(poolCount(), 2u * VirtStorDevExt->MaxOpDepth) << "every context went back to its pool";
    std::vector<std::string> v;
    for (auto& x : sim::violations()) v.push_back(std::string(sim::rule_name(x.rule)) + ": " + x.text);
    EXPECT_TRUE(v.empty()) << v[0];
}

namespace {

// The ways a member controller leaves, or loses its power, as the port and the power manager send them.
enum class Leave { kRemoval, kSurpriseRemoval, kPnpStop, kHibernate, kSleep, kShutdown };
// What is outstanding on the controller then: a piece the layer sent it for a request StorPort holds on
// another adapter, the layer's own synchronous read (the engine's metadata I/O), StorPort's own read or
// admin command on it, or nothing but its standing event request.
enum class Outstanding { kMemberPiece, kLayerCommand, kHostRead, kAdminCommand, kNothing };

const char* leaveName(Leave l)
{
    static const char* const names[] = {"removal", "surprise removal", "PnP stop", "hibernation", "sleep", "shutdown"};
    return names[int(l)];
}

const char* outstandingName(Outstanding o)
{
    static const char* const names[] = {"member piece", "layer command", "host read", "admin command", "nothing"};
    return names[int(o)];
}

bool powerOnly(Leave l) { return l == Leave::kHibernate || l == Leave::kSleep; }

void leave(sp::Adapter* a, Leave l)
{
    switch (l) {
    case Leave::kRemoval: sp::stop_adapter(a, sp::StopKind::kRemoval); break;
    case Leave::kSurpriseRemoval: sp::stop_adapter(a, sp::StopKind::kSurpriseRemoval); break;
    case Leave::kPnpStop: sp::stop_adapter(a, sp::StopKind::kPnpStop); break;
    case Leave::kHibernate: EXPECT_TRUE(sp::power_transition({a}, StorPowerDeviceD3, StorPowerActionHibernate)); break;
    case Leave::kSleep: EXPECT_TRUE(sp::power_transition({a}, StorPowerDeviceD3, StorPowerActionSleep)); break;
    case Leave::kShutdown: EXPECT_TRUE(sp::power_transition({a}, StorPowerDeviceD3, StorPowerActionShutdown)); break;
    }
}

// The command that stays out on the member controller: what it is sent as, and the model's rule that
// completes it only two seconds later.
struct Pending {
    sp::Adapter* adapter;
    sp::Request request;
    sim::nvme::FaultRule late;
};

Pending pendingOn(LayerStack& s, Outstanding o, std::vector<uint8_t>& buffer)
{
    sim::nvme::FaultRule late;
    late.action = sim::nvme::FaultRule::Action::kDelay;
    late.delay = 2 * sim::kSecond;
    late.times = 1;
    late.queue = sim::nvme::FaultRule::Queue::kIo;
    late.opcode = 0x02;  // Read
    if (o == Outstanding::kMemberPiece) {
        g_plan = {{1, 100, 8, 0}};
        return {s.adapters[0], hostRequest(SCSIOP_READ, 0, 8, buffer.data()), late};
    }
    sp::Request r;
    r.buffer = buffer.data();
    r.srb_flags = SRB_FLAGS_DATA_IN;
    if (o == Outstanding::kHostRead) {
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 10, 0, 0, 8, 0};
        r.length = 8 * 512;
    } else {
        // LOG SENSE of the informational exceptions page: the controller's health log, by Get Log Page.
        r.cdb = {SCSIOP_LOG_SENSE, 0, 0x40 | 0x2F, 0, 0, 0, 0, 0x02, 0x00, 0};
        r.length = 512;
        late.queue = sim::nvme::FaultRule::Queue::kAdmin;
    }
    return {s.adapters[1], r, late};
}

// Two member controllers under the test driver's pieces, without the engine's doubles.
LayerOptions twoMembersNoEngine()
{
    LayerOptions opt;
    opt.controllers = 2;
    opt.engineSeams = false;
    return opt;
}

void armTestDriver()
{
    VirtStorLayerRequestHook = testDriver;
    g_pieceErrors = 0;
}

}  // namespace

// The removal of a member controller while the layer's piece is out on it: the controller is reset before
// its queues are freed (the freed pages unmapped), so its late completion is never written into them; the
// piece ends as its member's failure and fails its host request.
TEST(LayerPieces, RemovalWithAPieceOutResetsTheControllerBeforeItsQueuesGo)
{
    LayerStack s(twoMembersNoEngine());
    ASSERT_NE(VirtStorDevExt, nullptr);
    armTestDriver();
    std::vector<uint8_t> buffer(8 * 512);
    Pending p = pendingOn(s, Outstanding::kMemberPiece, buffer);
    s.controllers[1]->add_fault(p.late);
    std::optional<sp::Completion> answer;
    sp::submit(p.adapter, p.request, [&](const sp::Completion& c) { answer = c; });
    sim::run_for(20 * sim::kMillisecond);
    ASSERT_FALSE(answer.has_value());
    sp::stop_adapter(s.adapters[1]);
    EXPECT_EQ(s.controllers[1]->mmio_read32(0, sim::nvme::reg::kCc) & 1u, 0u) << "CC.EN cleared at the removal";
    sim::run_for(3 * sim::kSecond);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(SRB_STATUS(answer->srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(g_pieceErrors.load(), 1);
    for (auto& x : sim::violations()) ADD_FAILURE() << sim::rule_name(x.rule) << ": " << x.text;
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// A member controller leaves, or loses its power, while a command is out on it; every freed block of
// memory is unmapped, so a controller still running after its queues or the request's pages went would
// fault with a DMA of an unmapped address. Whatever leaves is stopped first (CC.EN clear, with the shutdown
// notice) and what it held ends: StorPort's own requests are waited for before a removal or stop reaches
// the driver, the layer's piece, which StorPort does not count on that adapter, ends as its member's
// failure. A controller that only lost its power comes back and serves the layer's pieces again.
TEST(LayerPieces, AMemberControllerThatLeavesWithCommandsOutEndsThemBeforeItsMemoryGoes)
{
    const Leave leaves[] = {Leave::kRemoval, Leave::kSurpriseRemoval, Leave::kPnpStop,
                            Leave::kHibernate, Leave::kSleep,          Leave::kShutdown};
    const Outstanding outs[] = {Outstanding::kMemberPiece, Outstanding::kLayerCommand, Outstanding::kHostRead,
                                Outstanding::kAdminCommand, Outstanding::kNothing};
    // CI takes every way out with the layer's own commands and half the rest, every column among them; a sweep
    // takes them all.
    const bool everyCell = pellmor::sweep_factor() > 1;
    for (size_t li = 0; li < std::size(leaves); ++li) {
        for (size_t oi = 0; oi < std::size(outs); ++oi) {
            const Leave l = leaves[li];
            const Outstanding o = outs[oi];
            const bool layerOwn = o == Outstanding::kMemberPiece || o == Outstanding::kLayerCommand;
            if (!everyCell && !layerOwn && (li + oi) % 2 != 0) continue;
            SCOPED_TRACE(std::string(leaveName(l)) + " with " + outstandingName(o) + " outstanding");
            LayerStack s(twoMembersNoEngine());
            ASSERT_NE(VirtStorDevExt, nullptr);
            armTestDriver();
            std::vector<uint8_t> buffer(8 * 512);
            bool done = false;
            sp::Completion answer;
            // The engine's read of 4 KiB on the member, from a thread of its own: it polls until it ends.
            void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 4096, 'tsTQ');
            int32_t layerAnswer = 0;
            sim::ThreadId reader = 0;
            if (o == Outstanding::kLayerCommand) {
                s.controllers[1]->add_fault(pendingOn(s, Outstanding::kHostRead, buffer).late);
                FilterObject* member = VirtStorDevExt->virtStorObject->aggregate.objects[1];
                reader = sim::spawn([&, member] {
                    layerAnswer = qx_block_read(member, 100, block, 4096);
                    done = true;
                });
                sim::run_for(20 * sim::kMillisecond);
                ASSERT_FALSE(done) << "the command is out, its completion two seconds away";
            } else if (o != Outstanding::kNothing) {
                Pending p = pendingOn(s, o, buffer);
                s.controllers[1]->add_fault(p.late);
                sp::submit(p.adapter, p.request, [&](const sp::Completion& c) {
                    answer = c;
                    done = true;
                });
                sim::run_for(20 * sim::kMillisecond);
                ASSERT_FALSE(done) << "the command is out, its completion two seconds away";
            }
            leave(s.adapters[1], l);
            sim::run_for(3 * sim::kSecond);
            EXPECT_EQ(s.controllers[1]->mmio_read32(0, sim::nvme::reg::kCc) & 1u, 0u) << "the controller was reset";
            if (o == Outstanding::kLayerCommand) {
                ASSERT_TRUE(sim::join(reader));
                EXPECT_EQ(layerAnswer, -6) << "the engine hears its member's failure";
            } else if (o != Outstanding::kNothing) {
                ASSERT_TRUE(done);
                // StorPort waits for its own requests before a removal or stop; the surprise removal ends
                // them, as every way out ends the layer's piece, which its request answers.
                const bool waited = o != Outstanding::kMemberPiece && !powerOnly(l) && l != Leave::kSurpriseRemoval &&
                                    l != Leave::kShutdown;
                if (waited) {
                    EXPECT_EQ(answer.srb_status, SRB_STATUS_SUCCESS);
                } else {
                    EXPECT_NE(SRB_STATUS(answer.srb_status), SRB_STATUS_SUCCESS);
                }
            }
            if (powerOnly(l)) {
                ASSERT_TRUE(sp::power_transition({s.adapters[1]}, StorPowerDeviceD0, l == Leave::kSleep
                                                                                         ? StorPowerActionSleep
                                                                                         : StorPowerActionHibernate));
                g_plan = {{1, 200, 8, 0}};
                g_pieceErrors = 0;
                EXPECT_EQ(sp::execute(s.adapters[0], hostRequest(SCSIOP_READ, 0, 8, buffer.data())).srb_status,
                          SRB_STATUS_SUCCESS)
                    << "the member serves pieces again after its power came back";
            }
            ExFreePoolWithTag(block, 'tsTQ');
            EXPECT_TRUE(s.controllers[1]->protocol_faults().empty()) << s.controllers[1]->protocol_faults()[0];
            std::vector<std::string> v;
            for (auto& x : sim::violations()) v.push_back(std::string(sim::rule_name(x.rule)) + ": " + x.text);
            EXPECT_TRUE(v.empty()) << v[0];
            const std::vector<std::string> leaks = s.shutdown();
            EXPECT_TRUE(leaks.empty()) << leaks[0];
        }
    }
}
