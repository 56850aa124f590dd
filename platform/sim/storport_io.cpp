// The request path of the simulated StorPort: SRBs built for the caller's requests, HwBuildIo then
// HwStartIo under the StartIo lock, completion with its checks, busy retries, time-outs, the quarantine
// of completed requests, and the synchronous path of the dump stack.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>

#include "physmem.h"
#include "storport_internal.h"

namespace sim::storport {

namespace {

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

constexpr size_t kPoisonRun = 4096;  // bytes compared at a time by the poison check

// The three CDB-carrying extended-data layouts differ only in the CDB room and the width of CdbLength.
template <typename T>
void fill_cdb_data(uint8_t* ex, SRBEXDATATYPE type, ULONG length, const Request& q, RequestRec* r)
{
    auto* d = reinterpret_cast<T*>(ex);
    d->Type = type;
    d->Length = length;
    d->CdbLength = static_cast<decltype(d->CdbLength)>(q.cdb.size());
    std::memcpy(d->Cdb, q.cdb.data(), q.cdb.size());
    d->SenseInfoBuffer = r->sense;
    d->SenseInfoBufferLength = q.sense_length;
}

bool is_read_write(const Request& q)
{
    if (q.function != SRB_FUNCTION_EXECUTE_SCSI || q.cdb.empty())
        return false;
    switch (q.cdb[0]) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        return true;
    default:
        return false;
    }
}

// An SRB extension block: page-aligned and mapped for DMA, the extension placed at an offset that varies
// with the request so that no miniport comes to rely on where its extension starts in a page.
void take_extension(RequestRec* r, size_t bytes)
{
    Port& P = port();
    r->ext_bytes = bytes;
    if (bytes == 0)
        return;
    size_t block = (bytes + 2048 + 4095) & ~size_t(4095);
    {
        Port::BlockCache& cache = P.block_cache(r->per_cpu_blocks);
        std::lock_guard<sim::AdaptiveMutex> g(cache.mu);
        for (size_t i = 0; i < cache.ext.size(); i++) {
            if (cache.ext[i].second == block) {
                r->ext_block = cache.ext[i].first;
                cache.ext.erase(cache.ext.begin() + long(i));
                break;
            }
        }
    }
    if (r->ext_block == nullptr) {
        // Physically contiguous, as the real port's extensions are: a controller driver may place DMA
        // structures (an AHCI command table) in the extension.
        r->ext_block = static_cast<uint8_t*>(alloc_pages(block, true));
        std::lock_guard<PortMutex> g(P.mu);
        P.regions[uintptr_t(r->ext_block)] = block;
    }
    r->ext_block_bytes = block;
    size_t offset = size_t((r->id * 528) % 2048) & ~size_t(15);
    r->extension = r->ext_block + offset;
    std::memset(r->extension, kExtensionPattern, bytes);
}

// The form of the request block: the caller's choice, else the one the miniport registered for.
bool uses_storage_block(const Adapter* a, const Request& q)
{
    switch (q.form) {
    case SrbForm::Storage:
        return true;
    case SrbForm::Classic:
        return false;
    default:
        return (a->reg.hw.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) != 0;
    }
}

// Data: the host's pages are mapped for DMA; a read or write request's DataBuffer is an alias that
// faults when dereferenced unless the miniport asked for buffers of read/write requests to be mapped.
void map_request_data(RequestRec* r)
{
    const Adapter* a = r->adapter;
    const Request& q = r->req;
    r->data_buffer = nullptr;
    if (q.buffer == nullptr || q.length == 0)
        return;
    map_data_pages(r);
    uint8_t map = a->config.MapBuffers;
    bool mapped = !is_read_write(q) || map == STOR_MAP_ALL_BUFFERS || map == STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    if (mapped) {
        r->data_buffer = q.buffer;
        return;
    }
    uintptr_t off = uintptr_t(q.buffer) & 4095;
    r->alias_bytes = (off + q.length + 4095) & ~size_t(4095);
    void* m = take_alias(r->alias_bytes);
    if (m == nullptr) {
        r->alias_bytes = 0;
        r->data_buffer = q.buffer;
    } else {
        r->alias = m;
        r->data_buffer = static_cast<uint8_t*>(m) + off;
    }
}

void build_classic_srb(RequestRec* r)
{
    const Request& q = r->req;
    r->block_bytes = sizeof(SCSI_REQUEST_BLOCK);
    take_srb_block(r);
    auto* s = reinterpret_cast<SCSI_REQUEST_BLOCK*>(r->block);
    s->Length = sizeof(SCSI_REQUEST_BLOCK);
    s->Function = UCHAR(q.function);
    s->PathId = q.path;
    s->TargetId = q.target;
    s->Lun = q.lun;
    s->SrbFlags = q.srb_flags;
    s->DataTransferLength = q.length;
    s->TimeOutValue = q.timeout_s;
    s->DataBuffer = r->data_buffer;
    s->OriginalRequest = r;
    s->SrbExtension = r->extension;
    if (q.function == SRB_FUNCTION_EXECUTE_SCSI) {
        s->CdbLength = UCHAR(q.cdb.size() > 16 ? 16 : q.cdb.size());
        std::memcpy(s->Cdb, q.cdb.data(), s->CdbLength);
        s->SenseInfoBuffer = r->sense;
        s->SenseInfoBufferLength = q.sense_length;
    } else if (q.function == SRB_FUNCTION_POWER) {
        auto* p = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(s);
        p->SrbPowerFlags = UCHAR(q.power_flags);
        p->DevicePowerState = q.power_state;
        p->PowerAction = q.power_action;
    } else if (q.function == SRB_FUNCTION_PNP) {
        auto* p = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(s);
        p->PnPAction = q.pnp_action;
        p->SrbPnPFlags = q.pnp_flags;
    } else if (q.function == SRB_FUNCTION_WMI) {
        auto* w = reinterpret_cast<SCSI_WMI_REQUEST_BLOCK*>(s);
        w->WMISubFunction = q.wmi_subfunction;
        w->WMIFlags = q.wmi_flags;
        w->DataPath = q.wmi_data_path;
    }
}

// The one extended-data element a request carries (type 0: none) and its size.
struct ExData {
    uint32_t type = 0;
    size_t bytes = 0;
};

ExData ex_data_of(const Request& q)
{
    if (q.function == SRB_FUNCTION_EXECUTE_SCSI) {
        if (q.cdb.size() <= 16)
            return {SrbExDataTypeScsiCdb16, sizeof(SRBEX_DATA_SCSI_CDB16)};
        if (q.cdb.size() <= 32)
            return {SrbExDataTypeScsiCdb32, sizeof(SRBEX_DATA_SCSI_CDB32)};
        return {SrbExDataTypeScsiCdbVar, align8(offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + q.cdb.size())};
    }
    if (q.function == SRB_FUNCTION_POWER)
        return {SrbExDataTypePower, sizeof(SRBEX_DATA_POWER)};
    if (q.function == SRB_FUNCTION_PNP)
        return {SrbExDataTypePnP, sizeof(SRBEX_DATA_PNP)};
    if (q.function == SRB_FUNCTION_WMI)
        return {SrbExDataTypeWmi, sizeof(SRBEX_DATA_WMI)};
    return {};
}

void fill_ex_data(uint8_t* ex, const ExData& kind, const Request& q, RequestRec* r)
{
    switch (kind.type) {
    case SrbExDataTypeScsiCdb16:
        fill_cdb_data<SRBEX_DATA_SCSI_CDB16>(ex, SrbExDataTypeScsiCdb16, SRBEX_DATA_SCSI_CDB16_LENGTH, q, r);
        break;
    case SrbExDataTypeScsiCdb32:
        fill_cdb_data<SRBEX_DATA_SCSI_CDB32>(ex, SrbExDataTypeScsiCdb32, SRBEX_DATA_SCSI_CDB32_LENGTH, q, r);
        break;
    case SrbExDataTypeScsiCdbVar:
        fill_cdb_data<SRBEX_DATA_SCSI_CDB_VAR>(ex, SrbExDataTypeScsiCdbVar, ULONG(kind.bytes - 8), q, r);
        break;
    case SrbExDataTypePower: {
        auto* d = reinterpret_cast<SRBEX_DATA_POWER*>(ex);
        d->Type = SrbExDataTypePower;
        d->Length = SRBEX_DATA_POWER_LENGTH;
        d->SrbPowerFlags = q.power_flags;
        d->DevicePowerState = q.power_state;
        d->PowerAction = q.power_action;
        break;
    }
    case SrbExDataTypePnP: {
        auto* d = reinterpret_cast<SRBEX_DATA_PNP*>(ex);
        d->Type = SrbExDataTypePnP;
        d->Length = SRBEX_DATA_PNP_LENGTH;
        d->PnPAction = q.pnp_action;
        d->SrbPnPFlags = q.pnp_flags;
        break;
    }
    case SrbExDataTypeWmi: {
        auto* d = reinterpret_cast<SRBEX_DATA_WMI*>(ex);
        d->Type = SrbExDataTypeWmi;
        d->Length = SRBEX_DATA_WMI_LENGTH;
        d->WMISubFunction = q.wmi_subfunction;
        d->WMIFlags = q.wmi_flags;
        d->DataPath = q.wmi_data_path;
        break;
    }
    default:
        break;
    }
}

// STORAGE_REQUEST_BLOCK: header, one extended-data offset, the BTL8 address, the extended data.
void build_storage_srb(RequestRec* r)
{
    const Request& q = r->req;
    ExData kind = ex_data_of(q);
    uint32_t n_ex = kind.type != 0 ? 1 : 0;
    size_t addr_off = align8(SRB_HEADER_SIZE + sizeof(ULONG) * (n_ex ? n_ex : 1));
    size_t ex_off = align8(addr_off + sizeof(STOR_ADDR_BTL8));
    r->block_bytes = ex_off + kind.bytes;
    take_srb_block(r);
    auto* s = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(r->block);
    s->Length = sizeof(STORAGE_REQUEST_BLOCK);
    s->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    s->Signature = SRB_SIGNATURE;
    s->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
    s->SrbLength = ULONG(r->block_bytes);
    s->SrbFunction = q.function;
    s->SrbFlags = q.srb_flags;
    s->RequestTag = ULONG(r->id);
    s->TimeOutValue = q.timeout_s;
    s->AddressOffset = ULONG(addr_off);
    s->NumSrbExData = n_ex;
    s->DataTransferLength = q.length;
    s->DataBuffer = r->data_buffer;
    s->OriginalRequest = r;
    s->MiniportContext = r->extension;
    auto* addr = reinterpret_cast<STOR_ADDR_BTL8*>(r->block + addr_off);
    addr->Type = STOR_ADDRESS_TYPE_BTL8;
    addr->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    addr->Path = q.path;
    addr->Target = q.target;
    addr->Lun = q.lun;
    if (n_ex == 0)
        return;
    s->SrbExDataOffset[0] = ULONG(ex_off);
    fill_ex_data(r->block + ex_off, kind, q, r);
}

void build_srb(RequestRec* r)
{
    Adapter* a = r->adapter;
    const Request& q = r->req;
    r->extended = uses_storage_block(a, q);
    r->per_cpu_blocks = a->cpu_done_count != 0;
    take_extension(r, a->config.SrbExtensionSize != 0 ? a->config.SrbExtensionSize : a->reg.hw.SrbExtensionSize);
    if (q.sense_length != 0) {
        // Mapped for DMA (a controller may fetch sense data into it) and placed at the end of its page,
        // so that writing past it leaves the allocation.
        r->sense_block = take_sense_page(r->per_cpu_blocks);
        r->sense = r->sense_block + sim::PhysMem::kPageSize - q.sense_length;
    }
    map_request_data(r);
    if (r->extended)
        build_storage_srb(r);
    else
        build_classic_srb(r);
}

// The SRB fields a retry starts from.
void rearm_srb(RequestRec* r)
{
    void* srb = r->srb();
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    SrbSetScsiStatus(srb, SCSISTAT_GOOD);
    SrbSetDataTransferLength(srb, r->req.length);
    SrbSetMiniportContext(srb, r->extension);
    if (r->extension != nullptr)
        std::memset(r->extension, kExtensionPattern, r->ext_bytes);
}

bool unit_blocked(Adapter* a, const Request& q, uint64_t now)
{
    auto it = a->units.find(UnitKey{q.path, q.target, q.lun});
    uint32_t depth = a->config.InitialLunQueueDepth;
    if (it == a->units.end())
        return false;
    const UnitState& u = it->second;
    if (u.queue_depth != 0)
        depth = u.queue_depth;
    return u.busy || (u.paused_until != 0 && now < u.paused_until) || (depth != 0 && u.outstanding >= depth);
}

// A request leaves the miniport (completed, handed back busy, or dropped at stop). io_mu held.
void leave_unit(Adapter* a, const Request& q)
{
    auto it = a->units.find(UnitKey{q.path, q.target, q.lun});
    if (it != a->units.end() && it->second.outstanding > 0)
        it->second.outstanding--;
}

void live_insert(Adapter* a, RequestRec* r)  // io_mu held
{
    r->live_lane = a->cpu_done_count != 0 ? KeGetCurrentProcessorNumber() % Adapter::kLiveLanes : 0;
    Adapter::LiveLane& lane = a->live_lanes[r->live_lane];
    r->live_prev = lane.tail;
    r->live_next = nullptr;
    if (lane.tail != nullptr)
        lane.tail->live_next = r;
    else
        lane.head = r;
    lane.tail = r;
    a->live_count++;
}

void live_erase(Adapter* a, RequestRec* r)  // io_mu held
{
    Adapter::LiveLane& lane = a->live_lanes[r->live_lane];
    if (r->live_prev != nullptr)
        r->live_prev->live_next = r->live_next;
    else
        lane.head = r->live_next;
    if (r->live_next != nullptr)
        r->live_next->live_prev = r->live_prev;
    else
        lane.tail = r->live_prev;
    r->live_prev = r->live_next = nullptr;
    a->live_count--;
}

// The SRB's view of the request, copied before the SRB is poisoned.
void capture(RequestRec* r)
{
    void* srb = r->srb();
    Completion& c = r->comp;
    c.id = r->id;
    c.srb_status = SrbGetSrbStatus(srb);
    c.scsi_status = SrbGetScsiStatus(srb);
    c.transfer_length = SrbGetDataTransferLength(srb);
    c.busy_retries = r->busy_retries;
    c.reset_seen = r->reset_seen;
    c.completed_at = sim::now();
    c.sense.clear();
    if (r->sense != nullptr && (c.srb_status & SRB_STATUS_AUTOSENSE_VALID)) {
        PVOID buffer;
        UCHAR length;
        SrbGetSenseInfo(srb, &buffer, &length);
        size_t n = length < r->req.sense_length ? length : r->req.sense_length;
        c.sense.assign(r->sense, r->sense + n);
    }
}

void poison(RequestRec* r)
{
    std::memset(r->block, kPoison, r->block_bytes);
    if (r->extension != nullptr)
        std::memset(r->extension, kPoison, r->ext_bytes);
    if (r->sense != nullptr)
        std::memset(r->sense, kPoison, r->req.sense_length);
    if (r->sg != nullptr)
        std::memset(r->sg, kPoison, r->sg_room.size() * sizeof(uint64_t));
}

void start_request(Adapter* a, RequestRec* r)
{
    void* srb = r->srb();
    bump(a, &Counters::build_io);
    unsigned long long id = r->id;
    BOOLEAN go = TRUE;
    if (a->reg.hw.HwBuildIo != nullptr)
        go = a->reg.hw.HwBuildIo(a->device_extension, static_cast<PSCSI_REQUEST_BLOCK>(srb));
    // Completed (or handed back busy) inside HwBuildIo: no longer live, and the record may serve
    // another request by now.
    const bool live = record_at(srb) == r && r->now() == ReqState::InMiniport && r->id == id;
    if (!go) {
        if (live)
            report(sfmt("adapter %u: HwBuildIo returned FALSE for request %llu without completing it", a->index, id));
        return;
    }
    if (!live) {
        report(sfmt("adapter %u: HwBuildIo completed request %llu and still asked for start-I/O", a->index, id));
        return;
    }
    if (a->dump) {
        a->in_startio = true;
        a->reg.hw.HwStartIo(a->device_extension, static_cast<PSCSI_REQUEST_BLOCK>(srb));
        a->in_startio = false;
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&a->startio_lock, &old);
    a->in_startio = true;
    a->startio_dropped = false;
    bump(a, &Counters::start_io);
    a->reg.hw.HwStartIo(a->device_extension, static_cast<PSCSI_REQUEST_BLOCK>(srb));
    a->in_startio = false;
    if (!a->startio_dropped)
        KeReleaseSpinLock(&a->startio_lock, old);
    a->startio_dropped = false;
}

// Whether the adapter takes another request now: started, not paused or busy, below its limit. io_mu held.
bool may_start(const Adapter* a)
{
    if (!a->started || a->paused || a->busy)
        return false;
    uint32_t max = a->options.max_outstanding != 0 ? a->options.max_outstanding : a->config.MaxNumberOfIO;
    return max == 0 || a->live_count < max;
}

// While the adapter is being removed or stopped, only its own PnP request goes to the miniport.
bool held_for_removal(const Adapter* a, const Request& q)
{
    return a->removing && !(q.function == SRB_FUNCTION_PNP && (q.pnp_flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0);
}

// A request the adapter starts now: into the miniport's bookkeeping. io_mu held.
void hand_over(Adapter* a, RequestRec* r, uint64_t now)
{
    r->deadline = r->req.timeout_s != 0 ? now + uint64_t(r->req.timeout_s) * sim::kSecond : 0;
    live_insert(a, r);
    a->units[UnitKey{r->req.path, r->req.target, r->req.lun}].outstanding++;
    r->set(ReqState::InMiniport);
}

// The first queued request the adapter may start now (or only `only`, when given), handed to the
// miniport's bookkeeping; nullptr when there is none.
RequestRec* take_startable(Adapter* a, const RequestRec* only)  // io_mu held
{
    if (!may_start(a))
        return nullptr;
    uint64_t now = sim::now();
    for (auto it = a->queue.begin(); it != a->queue.end(); ++it) {
        RequestRec* r = *it;
        if ((only != nullptr && r != only) || r->retry_at > now || unit_blocked(a, r->req, now) ||
            held_for_removal(a, r->req))
            continue;
        a->queue.erase(it);
        a->queued.store(uint32_t(a->queue.size()), std::memory_order_relaxed);
        hand_over(a, r, now);
        return r;
    }
    return nullptr;
}

// Free-running submission into an empty queue: `r` itself when the adapter may start it now, without
// passing through the queue (whose lines every processor would write); else nullptr. io_mu held.
RequestRec* take_unqueued(Adapter* a, RequestRec* r)
{
    if (!may_start(a))
        return nullptr;
    const uint64_t now = sim::now();
    if (r->retry_at > now || unit_blocked(a, r->req, now) || held_for_removal(a, r->req))
        return nullptr;
    hand_over(a, r, now);
    return r;
}

RequestRec* next_startable(Adapter* a, const RequestRec* only = nullptr)
{
    if (only == nullptr && a->queued == 0)
        return nullptr;  // what is queued after this look is started by its submitter
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    return take_startable(a, only);
}

void finish_sync(Adapter* a, RequestRec* r);

void dispatch_sync(Adapter* a)
{
    IrqlGuard irql(DISPATCH_LEVEL);
    for (int guard = 0; guard < 100000; guard++) {
        RequestRec* r = next_startable(a);
        if (r == nullptr)
            break;
        start_request(a, r);
        // No interrupts in the dump stack: poll the interrupt routine until the request completes.
        uint64_t limit_us = uint64_t(r->req.timeout_s != 0 ? r->req.timeout_s : 10) * 1000000;
        for (uint64_t waited = 0; !r->sync_done && waited < limit_us; waited += 1000) {
            if (a->reg.hw.HwInterrupt != nullptr)
                a->reg.hw.HwInterrupt(a->device_extension);
            if (!r->sync_done)
                KeStallExecutionProcessor(1000);
        }
        finish_sync(a, r);
    }
}

void finish_sync(Adapter* a, RequestRec* r)
{
    if (!r->sync_done) {
        report(sfmt("adapter %u (dump): request %llu not completed within its time-out", a->index,
                    (unsigned long long)r->id));
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        live_erase(a, r);
        leave_unit(a, r->req);
        capture(r);
        r->comp.srb_status = SRB_STATUS_TIMEOUT;
        poison(r);
        unmap_data_pages(r);
        r->set(ReqState::Completed);
    } else {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        for (auto it = a->done.begin(); it != a->done.end(); ++it) {
            if (*it == r) {
                a->done.erase(it);
                break;
            }
        }
    }
    deliver_and_quarantine(r);
}

}  // namespace

void dispatch(Adapter* a)
{
    if (a->dump) {
        dispatch_sync(a);
        return;
    }
    IrqlGuard irql(DISPATCH_LEVEL);
    for (int guard = 0; guard < 100000; guard++) {
        RequestRec* r = next_startable(a);
        if (r == nullptr)
            break;
        start_request(a, r);
    }
}

// An SRB_IO_CONTROL request must carry its whole header, a HeaderLength of at least the header's size,
// and HeaderLength + Length within the buffer.
static bool io_control_header_ok(const Request& request)
{
    if (request.function != SRB_FUNCTION_IO_CONTROL)
        return true;
    if (request.buffer == nullptr || request.length < sizeof(SRB_IO_CONTROL))
        return false;
    SRB_IO_CONTROL h;
    std::memcpy(&h, request.buffer, sizeof h);
    return h.HeaderLength >= sizeof(SRB_IO_CONTROL) && uint64_t(h.HeaderLength) + h.Length <= request.length;
}

// Free-running: ids stay unique and rise on each thread, but no longer follow the order of submission
// across processors, which submit at once anyway; the deterministic machine numbers them one by one.
namespace {
constexpr uint64_t kIdBlock = 256;
struct IdBlock {
    uint64_t next = 0, end = 0, generation = 0;
};
thread_local IdBlock tls_ids;

uint64_t take_request_id(const Adapter* a)
{
    Port& P = port();
    if (a->cpu_done_count == 0)
        return P.next_request.fetch_add(1, std::memory_order_relaxed);
    const uint64_t generation = P.id_generation.load(std::memory_order_acquire);
    if (tls_ids.next == tls_ids.end || tls_ids.generation != generation) {
        tls_ids.next = P.next_request.fetch_add(kIdBlock, std::memory_order_relaxed);
        tls_ids.end = tls_ids.next + kIdBlock;
        tls_ids.generation = generation;
    }
    return tls_ids.next++;
}
}  // namespace

uint64_t submit(Adapter* a, const Request& request, CompletionCallback callback)
{
    RequestRec* r = new_request();
    r->id = take_request_id(a);
    r->adapter = a;
    r->req = request;
    r->cb = std::move(callback);
    build_srb(r);
    uint64_t id = r->id;
    if (!io_control_header_ok(request)) {
        // The port checks a miniport control request's header before any miniport sees it.
        answer_no_device(r, SRB_STATUS_INVALID_REQUEST);
        return id;
    }
    // Free-running: each submitter starts its own request, on its own processor, so that it completes
    // there; what cannot start now is started by the completion that frees its way.
    const bool own_start = a->cpu_done_count != 0 && !a->dump;
    bool refuse;
    RequestRec* own = nullptr;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        refuse = !a->started;
        if (!refuse && own_start && a->queue.empty())
            own = take_unqueued(a, r);
        if (!refuse && own == nullptr) {
            const bool first = a->queue.empty();
            a->queue.push_back(r);
            a->queued.store(uint32_t(a->queue.size()), std::memory_order_relaxed);
            // Into an empty queue the look above already decided: it waits for a completion.
            if (own_start && !first)
                own = take_startable(a, r);
        }
    }
    if (refuse) {
        // No adapter to take it: the port answers at once.
        answer_no_device(r, SRB_STATUS_NO_DEVICE);
        return id;
    }
    if (own_start) {
        if (own != nullptr) {
            IrqlGuard irql(DISPATCH_LEVEL);
            start_request(a, own);
        }
        return id;
    }
    dispatch(a);
    return id;
}

Completion execute(Adapter* a, const Request& request, uint64_t limit)
{
    // Shared with the callback, which may outlive a wait that gave up.
    struct Wait {
        KEVENT done;
        Completion out;
    };
    auto w = std::make_shared<Wait>();
    KeInitializeEvent(&w->done, NotificationEvent, FALSE);
    submit(a, request, [w](const Completion& c) {
        w->out = c;
        KeSetEvent(&w->done, 0, FALSE);
    });
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(limit);
    NTSTATUS s = KeWaitForSingleObject(&w->done, Executive, KernelMode, FALSE, limit != 0 ? &timeout : nullptr);
    if (s == STATUS_TIMEOUT) {
        Completion c;
        c.srb_status = SRB_STATUS_TIMEOUT;
        c.completed_at = sim::now();
        return c;
    }
    return w->out;
}

size_t outstanding(Adapter* a)
{
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    return a->live_count;
}

size_t queued(Adapter* a)
{
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    return a->queue.size();
}

namespace {

// The port's record of a completed SRB, with the checks of how it came back, its adapter's io_mu taken
// into `held`; nullptr for an SRB the port does not know (completed twice, or never handed out).
RequestRec* completed_record(Adapter* a, void* srb, std::unique_lock<sim::SpinningMutex>& held)
{
    RequestRec* r = record_at(srb);
    if (r != nullptr) {
        held = std::unique_lock<sim::SpinningMutex>(r->adapter->io_mu);
        const ReqState state = r->now();
        if (state == ReqState::Completed) {
            const unsigned long long id = r->id;
            held.unlock();
            report(sfmt("adapter %u: request %llu completed twice", a->index, id));
            return nullptr;
        }
        if (state != ReqState::InMiniport) {
            held.unlock();
            r = nullptr;
        }
    }
    if (r == nullptr) {
        report(sfmt("adapter %u: completion of %p, which is no request of the port", a->index, srb));
        return nullptr;
    }
    if (r->adapter != a)
        report(sfmt("request %llu arrived on adapter %u and was completed through adapter %u",
                    (unsigned long long)r->id, r->adapter->index, a->index));
    a = r->adapter;
    void* ext_now = SrbGetMiniportContext(srb);
    if (ext_now != r->extension) {
        report(sfmt("adapter %u: request %llu completed with its SRB extension pointer not put back (%p, "
                    "handed out %p)",
                    a->index, (unsigned long long)r->id, ext_now, r->extension));
        SrbSetMiniportContext(srb, r->extension);
    }
    if (SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_PENDING)
        report(sfmt("adapter %u: request %llu completed with SRB status pending", a->index,
                    (unsigned long long)r->id));
    return r;
}

// The port offers a busy request again a little later. io_mu held.
void requeue_busy(Adapter* a, RequestRec* r)
{
    r->busy_retries++;
    rearm_srb(r);
    r->set(ReqState::Queued);
    r->retry_at = sim::now() + uint64_t(kBusyRetryUs) * 10;
    a->queue.push_front(r);
    a->queued.store(uint32_t(a->queue.size()), std::memory_order_relaxed);
}

// A completed request leaves the flow control: from here on its SRB is known as completed. io_mu held.
void retire_locked(Adapter* a, RequestRec* r)
{
    r->set(ReqState::Completed);
    if (a->busy && a->busy_count > 0 && --a->busy_count == 0)
        a->busy = false;
    auto u = a->units.find(UnitKey{r->req.path, r->req.target, r->req.lun});
    if (u != a->units.end() && u->second.busy && u->second.busy_count > 0 && --u->second.busy_count == 0)
        u->second.busy = false;
}

// The rest of a completion, without io_mu: no list of the adapter holds the request until it joins a
// completion list, so that the poisoning and the unmapping hold up no other processor. Returns the
// processor whose completion list took the request.
uint32_t retire_unlocked(Adapter* a, RequestRec* r)
{
    capture(r);
    poison(r);
    unmap_data_pages(r);  // DMA to the buffer after completion faults from now on
    bump(a, &Counters::completed);
    const uint32_t processor = KeGetCurrentProcessorNumber();
    if (a->dump) {
        r->sync_done = true;
    } else if (a->cpu_done_count != 0) {
        CpuCompletions& cpu = a->cpu_done[processor % a->cpu_done_count];
        std::lock_guard<std::mutex> g(cpu.mu);
        cpu.done.push_back(r);
    } else {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        a->done.push_back(r);
    }
    return processor;
}

// The quarantine a completed request joins: the processor's in the free-running machine.
Port::Quarantine& quarantine_of(RequestRec* r)
{
    Port& P = port();
    if (r->adapter == nullptr || r->adapter->cpu_done_count == 0)
        return P.quarantine;
    return P.cpu_quarantine[KeGetCurrentProcessorNumber() % Port::kCpuQuarantines];
}

}  // namespace

void complete_request(Adapter* a, void* srb)
{
    bool retry = false;
    RequestRec* r = nullptr;
    {
        std::unique_lock<sim::SpinningMutex> held;
        r = completed_record(a, srb, held);
        if (r == nullptr)
            return;
        a = r->adapter;
        live_erase(a, r);
        leave_unit(a, r->req);
        UCHAR status = SrbGetSrbStatus(srb);
        retry = SRB_STATUS(status) == SRB_STATUS_BUSY && !a->dump &&
                r->busy_retries < a->options.max_retries_busy && a->started;
        if (retry)
            requeue_busy(a, r);
        else
            retire_locked(a, r);
    }
    if (retry) {
        // The tick picks it up too; a DPC after the retry delay keeps retries quick.
        sim::schedule_after(uint64_t(kBusyRetryUs) * 10, [a] {
            std::lock_guard<PortMutex> g(port().mu);
            if (adapter_alive(a) && a->started)
                queue_port_dpc(a);
        });
        return;
    }
    queue_completion_dpc(a, retire_unlocked(a, r));
}

void tick(Adapter* a)
{
    std::vector<uint8_t> paths;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        if (!a->started)
            return;
        uint64_t now = sim::now();
        std::vector<RequestRec*> late;
        for (const Adapter::LiveLane& lane : a->live_lanes)
            for (RequestFields* f = lane.head; f != nullptr; f = f->live_next)
                if (f->deadline != 0 && now >= f->deadline)
                    late.push_back(rec(f));
        // The buses are reset in the order of the requests' numbers.
        std::sort(late.begin(), late.end(), [](const RequestRec* x, const RequestRec* y) { return x->id < y->id; });
        for (RequestRec* r : late) {
            r->reset_seen = true;
            r->deadline = now + uint64_t(r->req.timeout_s) * sim::kSecond;
            bool seen = false;
            for (uint8_t p : paths)
                seen |= p == r->req.path;
            if (!seen)
                paths.push_back(r->req.path);
        }
    }
    for (uint8_t path : paths) {
        sim::trace_event(sfmt("storport: adapter %u request time-out, reset bus %u", a->index, path));
        bump(a, &Counters::reset_bus_calls);
        KIRQL old;
        KeAcquireSpinLock(&a->startio_lock, &old);
        a->reg.hw.HwResetBus(a->device_extension, path);
        KeReleaseSpinLock(&a->startio_lock, old);
    }
    dispatch(a);  // unit pauses that ran out
}

std::vector<RequestRec*> take_live(Adapter* a)
{
    std::vector<RequestRec*> out;
    out.reserve(a->live_count);
    for (Adapter::LiveLane& lane : a->live_lanes) {
        while (lane.head != nullptr) {
            RequestRec* r = rec(lane.head);
            live_erase(a, r);
            out.push_back(r);
        }
    }
    std::sort(out.begin(), out.end(), [](const RequestRec* x, const RequestRec* y) { return x->id < y->id; });
    return out;
}

void answer_no_device(RequestRec* r, uint8_t status)
{
    r->comp.id = r->id;
    r->comp.srb_status = status;
    r->comp.completed_at = sim::now();
    if (r->cb)
        r->cb(r->comp);
    release_request_memory(r);
    recycle_request(r);
}

void deliver_and_quarantine(RequestRec* r)
{
    if (r->cb)
        r->cb(r->comp);
    std::vector<RequestRec*> evicted;
    {
        Port::Quarantine& q = quarantine_of(r);
        std::lock_guard<sim::AdaptiveMutex> qg(q.mu);
        q.records.push_back(r);
        while (q.records.size() > kQuarantine) {
            evicted.push_back(q.records.front());
            q.records.pop_front();
        }
    }
    for (auto* e : evicted)
        check_and_release(e);
}

void check_and_release(RequestRec* r)
{
    auto first_bad = [](const uint8_t* p, size_t n) -> long {
        // Whole runs against a poisoned page first (this runs on every completion, over extensions of
        // some KiB); the byte loop finds the offending byte.
        static const auto* poisoned = [] {
            auto* page = new uint8_t[kPoisonRun];
            std::memset(page, kPoison, kPoisonRun);
            return page;
        }();
        size_t i = 0;
        for (size_t run = kPoisonRun; i < n; i += run) {
            run = n - i < kPoisonRun ? n - i : kPoisonRun;
            if (std::memcmp(p + i, poisoned, run) != 0)
                break;
        }
        for (; i < n; i++)
            if (p[i] != kPoison)
                return long(i);
        return -1;
    };
    long bad = first_bad(r->block, r->block_bytes);
    if (bad >= 0)
        report(sfmt("request %llu: its SRB was written after completion (byte %ld)", (unsigned long long)r->id, bad));
    if (r->extension != nullptr) {
        bad = first_bad(static_cast<uint8_t*>(r->extension), r->ext_bytes);
        if (bad >= 0)
            report(sfmt("request %llu: its SRB extension was written after completion (byte %ld)",
                        (unsigned long long)r->id, bad));
    }
    release_request_memory(r);
    recycle_request(r);
}

void check_quarantine()
{
    Port& P = port();
    std::deque<RequestRec*> all;
    {
        std::lock_guard<sim::AdaptiveMutex> qg(P.quarantine.mu);
        all.swap(P.quarantine.records);
    }
    for (auto& q : P.cpu_quarantine) {
        std::lock_guard<sim::AdaptiveMutex> qg(q.mu);
        all.insert(all.end(), q.records.begin(), q.records.end());
        q.records.clear();
    }
    for (auto* r : all)
        check_and_release(r);
}

}  // namespace sim::storport
