// Pieces of host requests fired through NtkrnlFireCommand by a test driver that stands where the
// layer's remap will: each request addressed to the layer is cut into the pieces a plan names, on two
// members, and completes when its last piece does. The data is checked on the controller models' media.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "layer_rig.h"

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
