/*
 * Builds and tears down the simulated machine the driver tests run on, and wraps common SCSI
 * requests for them. The constructor goes from machine to DriverEntry to controller to adapter
 * start; the destructor goes back, so the adapter always stops while its controller and machine
 * still exist. Requests built here pass through sp::execute on the one adapter and come back as
 * completions. The free functions read state the simulator keeps globally, such as violations,
 * logged errors and debug text, so their answers cover the whole run so far and not just the last
 * request.
 */
#include "nvme_stack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <random>

#include "virtstor.h"

extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace nvmetest {

Stack::Stack(StackOptions o)
{
    sim::MachineConfig mc;
    mc.processors = o.processors;
    mc.seed = o.seed;
    mc.mode = o.mode;
    // The emulated controller runs in real time, so this backend overrides the scheduling mode the
    // caller asked for.
    if (o.backend == Backend::Qemu) {
        mc.mode = sim::Mode::FreeRunning;
        mc.real_time = true;
    }
    machine.emplace(mc);
    // The port and registry are emptied before DriverEntry, since clearing them afterwards would
    // discard what the driver has just registered.
    sp::reset();
    sp::clear_registry();
    // The crash-dump stack loads the driver without a driver object.
    EXPECT_EQ(DriverEntry(o.adapter.dump ? nullptr : &driverObject, nullptr), ULONG(STATUS_SUCCESS));
    // The separating space is added only behind existing arguments: "dump=1" becomes "dump=1
    // PASSTHROUGH", an empty string just "PASSTHROUGH".
    if (!o.layer) o.adapter.arguments += o.adapter.arguments.empty() ? "PASSTHROUGH" : " PASSTHROUGH";
    if (o.backend == Backend::Qemu) {
        sim::qtest::QemuConfig qc;
        qc.images = o.images;
        qc.fresh_image_bytes = o.blocks * 512;
        qemu = std::make_unique<sim::qtest::QemuNvme>(qc);
        // On this path adapter stays null, so a test has to check started() before it sends
        // requests.
        if (!qemu->started()) {
            ADD_FAILURE() << "QEMU did not start: " << qemu->start_error();
            return;
        }
        if (o.before_start) o.before_start();
        o.adapter.function = qemu.get();
        adapter = sp::start_adapter(o.adapter, &result);
        return;
    }
    scheduler = std::make_unique<sim::KernelScheduler>();
    media = std::make_shared<sim::MemoryStorage>(512, o.blocks);
    sim::nvme::ControllerConfig cfg;
    // Namespace 1 is added before tune runs, so a test can alter or extend it. Injection needs the
    // constructed model, and before_start comes last so that its allocation faults hit the adapter
    // start and not the model's setup.
    cfg.namespaces.push_back({1, media});
    if (o.tune) o.tune(cfg);
    controller = std::make_unique<sim::nvme::Controller>(*scheduler, cfg);
    if (o.inject) o.inject(*controller);
    if (o.before_start) o.before_start();
    o.adapter.function = controller.get();
    adapter = sp::start_adapter(o.adapter, &result);
}

Stack::~Stack()
{
    // Fault rules a test left behind are dropped first, so they cannot make the teardown itself
    // fail.
    sim::clear_fail_rules();
    for (auto* a : sp::adapters()) sp::stop_adapter(a);
    sp::reset();
    sp::clear_registry();
    controller.reset();
    if (qemu) {
        // The errors are read before the reset because they are held by the object it destroys.
        for (auto& e : qemu->errors()) ADD_FAILURE() << "QEMU: " << e;
        for (auto& f : sim::PhysMem::instance().faults()) ADD_FAILURE() << "DMA: " << f;
        qemu.reset();
    }
    machine.reset();
}

uint64_t Stack::blocks() const
{
    // The model knows its own size; for QEMU it is derived from the length of namespace 1's image
    // file. The result is 0 when there is neither, or when the file cannot be examined.
    if (media) return media->block_count();
    struct stat st{};
    return qemu && stat(qemu->image_path(1).c_str(), &st) == 0 ? uint64_t(st.st_size) / 512 : 0;
}

sp::Request Stack::rwRequest(uint8_t op, uint32_t lba, uint16_t blocks, void* buffer) const
{
    sp::Request r;
    // LBA and block count are big-endian: LBA 200 puts 0xC8 in byte 5, and 256 blocks put 1 in
    // byte 7 and 0 in byte 8, for a length of 131072 bytes.
    r.cdb = {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
             uint8_t(blocks >> 8), uint8_t(blocks), 0};
    r.buffer = buffer;
    r.length = blocks * 512u;
    r.srb_flags = op == SCSIOP_WRITE ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return r;
}

sp::Completion Stack::io(uint8_t op, uint32_t lba, uint16_t blocks, void* buffer, uint32_t timeout_s)
{
    sp::Request r = rwRequest(op, lba, blocks, buffer);
    r.timeout_s = timeout_s;
    return sp::execute(adapter, r);
}

sp::Completion Stack::scsi(std::vector<uint8_t> cdb, void* buffer, uint32_t length, uint32_t flags)
{
    sp::Request r;
    r.cdb = std::move(cdb);
    r.buffer = buffer;
    r.length = length;
    // Without a buffer the caller's flags are ignored, so the default data-in flag does no harm on
    // commands that carry no data.
    r.srb_flags = buffer != nullptr ? flags : SRB_FLAGS_NO_DATA_TRANSFER;
    return sp::execute(adapter, r);
}

sp::Completion Stack::function(uint32_t srbFunction)
{
    sp::Request r;
    r.function = srbFunction;
    return sp::execute(adapter, r);
}

void onProcessor(uint32_t processor, std::function<void()> fn)
{
    sim::ThreadOptions t;
    t.processor = int(processor);
    sim::ThreadId id = sim::spawn(std::move(fn), t);
    // A failed join ends only this helper; the calling test carries on with a failure recorded.
    ASSERT_TRUE(sim::join(id));
}

std::vector<std::string> violations()
{
    std::vector<std::string> out;
    for (auto& v : sim::violations()) out.push_back(std::string(sim::rule_name(v.rule)) + ": " + v.text);
    return out;
}

std::string firstViolation()
{
    auto v = violations();
    return v.empty() ? std::string() : v[0];
}

std::vector<ULONG> fatalCodes()
{
    std::vector<ULONG> codes;
    for (auto& e : sp::logged_errors()) {
        if (e.error_code == SP_INTERNAL_ADAPTER_ERROR) codes.push_back(e.unique_id);
    }
    return codes;
}

bool logged(const std::string& text) { return sim::debug_text().find(text) != std::string::npos; }

void exerciseDisk(Stack& s, uint32_t seed, uint16_t maxBlocks)
{
    std::mt19937 rng(seed);
    // Buffers start anywhere in a page (dword aligned): the PRP entries cross scrambled physical pages.
    std::vector<uint8_t> wb(maxBlocks * 512u + 4096), rb(maxBlocks * 512u + 4096);
    // Random transfers stay at LBA 200 and above, leaving LBA 100 to 115 for the unmap step. With
    // 8192 blocks and maxBlocks 256 the last possible transfer starts at 7935 and ends at 8190.
    // The disk must hold more than 200 + maxBlocks blocks, or the range for the modulo is empty.
    uint32_t span = uint32_t(s.blocks()) - 200;
    for (int i = 0; i < 8; i++) {
        uint32_t lba = 200 + rng() % (span - maxBlocks);
        uint16_t blocks = (uint16_t)(1 + rng() % maxBlocks);
        // The offset is at most 1023 * 4 = 4092, which the extra 4096 bytes of each buffer cover.
        uint8_t* w = wb.data() + (rng() % 1024) * 4;
        uint8_t* r = rb.data() + (rng() % 1024) * 4;
        for (uint32_t b = 0; b < blocks * 512u; b++) w[b] = (uint8_t)rng();
        sp::Completion c = s.io(SCSIOP_WRITE, lba, blocks, w);
        ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS)
            << "write lba " << lba << " blocks " << blocks << " sense "
            << (c.sense.size() > 13 ? (c.sense[2] & 0xF) * 0x10000 + c.sense[12] * 0x100 + c.sense[13] : 0);
        // Clearing the buffer keeps data from an earlier pass from passing as a successful read.
        std::memset(r, 0, blocks * 512u);
        ASSERT_EQ(s.io(SCSIOP_READ, lba, blocks, r).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(0, std::memcmp(w, r, blocks * 512u)) << "lba " << lba << " blocks " << blocks;
    }
    // Flush, then unmap a written range: it reads back as zeros.
    std::vector<uint8_t> ones(16 * 512, 0xFF);
    ASSERT_EQ(s.io(SCSIOP_WRITE, 100, 16, ones.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.scsi({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    std::vector<uint8_t> list(24, 0);
    // The 24 bytes are an 8-byte header and one 16-byte descriptor. The first length excludes its
    // own two bytes, hence 22. All values fit in the low byte of their big-endian fields.
    list[1] = 22;
    list[3] = 16;
    list[8 + 7] = 104;  // LBA 104, 8 blocks
    list[8 + 11] = 8;
    EXPECT_EQ(s.scsi({SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list.data(), 24, SRB_FLAGS_DATA_OUT).srb_status,
              SRB_STATUS_SUCCESS);
    std::vector<uint8_t> back(16 * 512, 0xEE);
    ASSERT_EQ(s.io(SCSIOP_READ, 100, 16, back.data()).srb_status, SRB_STATUS_SUCCESS);
    for (size_t i = 0; i < back.size(); i++) {
        // The read starts at LBA 100, so the unmapped LBAs 104 to 111 are bytes 2048 to 6143. The
        // blocks on both sides must still hold 0xFF, which shows that the unmap did not spill
        // over.
        bool trimmed = i >= 4 * 512 && i < 12 * 512;
        ASSERT_EQ(back[i], trimmed ? 0 : 0xFF) << "byte " << i;
    }
}

}  // namespace nvmetest
