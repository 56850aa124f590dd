// The host interface's member side: binding the probed members into the engine's member table, adding
// members found later, host LUNs on the layer's paths, hiding the members' own paths, and the engine's
// synchronous block reads and writes of metadata.
#include <cstring>

#include "ntkrnl_ahci.h"
#include "ntkrnl_nonlocal.h"
#include "ntkrnl_op.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "scsi.h"
#include "virtstor_host.h"

// Stands in wherever no block length is known: block_length_of uses it when the aggregate holds
// none, and qx_wrap_bind_pdisk when a descriptor's sector size is zero.
static constexpr uint32_t DefaultBlockLength = 512;
static constexpr uint64_t BrandBlocks = 1;  // the device's last block: the layer's brand block
// Written to the engine root's timer by qx_register_tdisk once a host LUN exists.
static constexpr uint32_t ScanPeriodWithLunMs = 2000;
// Minimal mode prints one progress line per this many successful transfers in one direction, so
// that a long run does not flood the debug output.
static constexpr uint32_t MinimalPrintEvery = 1000;
// The codes are negative so that a caller can tell them from the byte count a successful transfer
// returns.
static constexpr int32_t ErrTimeout = -101;
static constexpr int32_t ErrBusy = -16;  // QX_ERROR_BUSY: the engine tries again
static constexpr int32_t ErrDevice = -6;
static constexpr int32_t ErrOther = -1;
static constexpr int32_t ErrInvalid = -22;

// Finds the layer's extension through the engine root. A missing root, or one whose host_context
// is not set yet, falls back to the global extension, so the result is null only if that one is.
static VirtualDeviceExtension* layer_of_root(zid* z)
{
    return z != nullptr && z->host_context != nullptr ? static_cast<VirtualDeviceExtension*>(z->host_context) : VirtStorDevExt;
}

// A length of zero in the aggregate's table, or no aggregate, gives the default. Callers divide by
// the result, so it must not be zero.
static uint32_t block_length_of(const FilterObject* filter)
{
    const AggregateObject* aggregate = filter->aggregate;
    const uint32_t length = aggregate != nullptr ? aggregate->ObjectBlockLength[filter->objectId] : 0;
    return length != 0 ? length : DefaultBlockLength;
}

// Blocks one command may carry on the member: the driver's page list and the controller's own limit.
static uint32_t max_blocks_per_command(const FilterObject* filter, uint32_t blockLength)
{
    // Starts from the general limit, replaces it by that of the member's kind, and after that only
    // lowers it.
    uint32_t bytes = NTKRNL_MAX_TRANSFER_BYTES;
    if (filter->directCoupled == VIRTSTOR_COUPLED_AHCI) {
        bytes = NTKRNL_AHCI_MAX_TRANSFER_BYTES;
    } else if (filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL) {
        bytes = NTKRNL_NONLOCAL_MAX_TRANSFER_BYTES;
    }
    // The adapter extension is read as an NVMe one for an NVMe member only; for the other kinds
    // the pointer stays null and the controller's limit is not looked at.
    const PNVMeAdapterExtension controller = filter->directCoupled == VIRTSTOR_COUPLED_NVME
                                                 ? static_cast<PNVMeAdapterExtension>(filter->adapterExtension)
                                                 : nullptr;
    // A MaxTXSize of zero means no limit is known, and the driver's own limit stands.
    if (controller != nullptr && controller->InitInfo.MaxTXSize != 0 && controller->InitInfo.MaxTXSize < bytes) {
        bytes = controller->InitInfo.MaxTXSize;
    }
    const VirtualDeviceExtension* ext = filter->extension;
    if (ext != nullptr && ext->minimalMode && bytes > NTKRNL_MINIMAL_TRANSFER_BYTES) {
        bytes = NTKRNL_MINIMAL_TRANSFER_BYTES;
    }
    // Rounds down to whole blocks: 131072 bytes with 4096-byte blocks give 32. A block larger than
    // the limit still gives 1, because block_io advances by this number and would loop forever on
    // zero.
    const uint32_t blocks = bytes / blockLength;
    return blocks != 0 ? blocks : 1;
}

// ---- binding -----------------------------------------------------------------------------------------
static void fill_description(const FilterObject* filter, uint64_t blocks, uint32_t blockLength, qx_device_desc* desc)
{
    memset(desc, 0, sizeof(*desc));
    desc->device_number = filter->UINumber;
    memcpy(desc->name, filter->rootName, sizeof(desc->name));
    // The offsets are those of standard INQUIRY data: vendor at 8, product at 16, revision at 32.
    // The 20 bytes from 36 serve as the serial number until NtkrnlGetSerialNumber has a better
    // one.
    memcpy(desc->vendor, filter->inquiryData + 8, 8);
    memcpy(desc->product, filter->inquiryData + 16, 16);
    memcpy(desc->revision, filter->inquiryData + 32, 4);
    memcpy(desc->serialnum, filter->inquiryData + 36, 20);
    desc->sector_size = static_cast<uint16_t>(blockLength);
    desc->phys_sector_size = static_cast<uint16_t>(blockLength);
    desc->logical_sector_size = static_cast<uint16_t>(blockLength);
    desc->sectors = blocks;
    // The brand block lies behind the blocks the engine may use. With a highest usable LBA of 999
    // the callers pass 1000 blocks, and the device counts 1001.
    desc->device_sectors = blocks + BrandBlocks;
    desc->bytes = blocks * blockLength;
    desc->max_transfer = max_blocks_per_command(filter, blockLength) * blockLength;
    // The engine keeps this pointer as the member's dev_handle, and the code here casts it back to
    // the FilterObject. The record must therefore outlive the binding.
    desc->handle = const_cast<FilterObject*>(filter);
    desc->solid_state = 1;
}

// Puts a described device into the member slot that its device number selects. Returns 0 when it
// is bound and ErrInvalid when the arguments or the number do not fit; the table is left unchanged
// in that case.
int32_t qx_wrap_bind_pdisk(zid* z, const qx_device_desc* d)
{
    if (z == nullptr || d == nullptr || z->pdisks == nullptr) {
        return ErrInvalid;
    }
    // The member table has 127 slots (2 in minimal mode); a larger device number has none.
    if (d->device_number >= qx_pdisk_slots(z)) {
        qx_printk("qx_wrap_bind_pdisk: *** device number %u has no member slot\n", d->device_number);
        return ErrInvalid;
    }
    pdisk* pd = &z->pdisks[d->device_number];
    // A returning device takes this short way: its status and reference are not changed here and
    // nump_f does not go up, since only fresh binds are counted.
    if (pd->status == QX_PD_UNPLUGGED) {
        pd->dev_handle = d->handle;  // back in its old slot, identity and size as they were
        return 0;
    }
    qx_clear_pdisk(pd, d->device_number);
    qx_copy_blank_padded(d->name, pd->name, sizeof(d->name), sizeof(pd->name));
    qx_copy_blank_padded(d->vendor, pd->vendor, sizeof(d->vendor), sizeof(pd->vendor));
    qx_copy_blank_padded(d->product, pd->product, sizeof(pd->product), sizeof(pd->product));
    qx_copy_blank_padded(d->revision, pd->rev, 4, sizeof(pd->rev));
    qx_copy_blank_padded(d->serialnum, pd->serialnum, sizeof(d->serialnum), sizeof(pd->serialnum));
    pd->minor = d->device_number;
    pd->secsize = d->sector_size != 0 ? d->sector_size : DefaultBlockLength;
    pd->p_sectsize = pd->secsize;
    pd->logical_sectsize = pd->secsize;
    // The shift turns a block number into a byte address: 9 for 512-byte blocks, 12 for 4096-byte
    // ones.
    pd->addr_shift = static_cast<uint16_t>(qx_ilog2(pd->secsize));
    pd->raw_size = d->sectors;
    // Takes the larger of the two, so a descriptor that leaves device_sectors at zero still gets
    // at least its usable size.
    pd->dev_sectors = d->device_sectors > d->sectors ? d->device_sectors : d->sectors;
    // maxaddr is a size in bytes while last_lba counts from zero: 1000 sectors of 512 bytes give
    // 512000 and 999. Zero sectors give a last_lba of 0 instead of wrapping around.
    pd->maxaddr = d->bytes;
    pd->last_lba = d->sectors != 0 ? d->sectors - 1 : 0;
    pd->max_transfer_size = d->max_transfer;
    pd->media = static_cast<uint16_t>(d->solid_state);
    pd->dev_handle = d->handle;
    pd->status = QX_PD_BOUND;
    z->pd_order[d->device_number] = 0;
    qx_assign_pdisk_ref(z, d->device_number);
    z->nump_f++;
    return 0;
}

// Binds the records the aggregate holds, skipping those that do not qualify and those the engine
// has no slot for. One failed bind does not stop the others, and the result is 0 even when nothing
// was bound.
int32_t qx_setup_backend_devices(zid* z)
{
    VirtualDeviceExtension* ext = layer_of_root(z);
    AggregateObject* aggregate = &ext->virtStorObject->aggregate;
    // Zero means no number of slots was configured, and the full table is walked. The loop also
    // checks the table's own size, so a larger configured number cannot index past its end.
    const uint32_t slots = ext->slotsPerAggregate != 0 ? ext->slotsPerAggregate : VIRTSTOR_AGGREGATE_SLOTS;
    for (uint32_t slot = 0; aggregate->aggregated && slot < slots && slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        // Only a signed record that is not stale and whose number is in range is bound; the number
        // later serves as an index into the engine's member table.
        if (filter == nullptr || !filter->signedDevice || filter->stale || filter->UINumber > VIRTSTOR_MAX_UINUMBER) {
            continue;
        }
        NtkrnlDebugPrint("qx_setup_backend_devices: ObjectLbaMax: %X: ObjectLbaMaxEx: %llX..\n", aggregate->ObjectLbaMax[slot],
                         static_cast<unsigned long long>(aggregate->ObjectLbaMaxEx[slot]));
        const uint32_t blockLength = block_length_of(filter);
        qx_device_desc desc;
        // The device's size: every block up to the one that holds the brand block.
        fill_description(filter, aggregate->ObjectLbaMaxEx[slot] + 1, blockLength, &desc);
        if (qx_wrap_bind_pdisk(z, &desc) != 0) {
            NtkrnlDebugPrint("qx_setup_backend_devices: ***UINumber %d not bound...\n", filter->UINumber);
            continue;
        }
        pdisk* pd = &z->pdisks[filter->UINumber];
        // From here on the record counts as bound: qx_wrap_add_to_config sees the pointer and
        // checks the member instead of adding it a second time.
        filter->pHandle = pd;
        NtkrnlDebugPrint("qx_setup_backend_devices: Registered UINumber: %d: objectId: %d: aggregateId: %d: ident: %.8s...\n",
                         filter->UINumber, slot, aggregate->aggregateId, pd->vendor);
        NtkrnlDebugPrint("qx_setup_backend_devices: pdisk configuration: maxaddr: %llX: sectorsize: %d: sector_byte_shift: "
                         "%d: name: %.16s...\n",
                         static_cast<unsigned long long>(pd->maxaddr), pd->secsize, pd->addr_shift, pd->name);
        // Overwrites the serial number the bind took from the inquiry data. When none can be read,
        // the inquiry's bytes stay.
        char serial[20];
        if (NtkrnlGetSerialNumber(filter, serial) != nullptr) {
            memcpy(pd->serialnum, serial, sizeof(serial));
        }
        // Goes down again in qx_unregister_pdisk, qx_backend_release and check_bound_member.
        ++aggregate->boundCount;
    }
    NtkrnlDebugPrint("qx_setup_backend_devices: number of devices found = %d\n", z->nump_f);
    // Publishes the number of fresh binds as the engine's member count once the walk is over.
    z->nump = z->nump_f;
    return 0;
}

// The 248-byte device record handed to the engine's add: where each field sits.
static constexpr uint32_t RecNumber = 0, RecName = 44, RecVendor = 84, RecProduct = 92, RecRevision = 132;
// RecSectorSizes is the first of three 16-bit lengths at 176, 178 and 180. The counts at 184 and
// 200 and the pointer at 216 are 8 bytes each, so the last field ends at 224, inside the record.
static constexpr uint32_t RecSerial = 140, RecSectorSizes = 176, RecBlocks = 184, RecBytes = 200, RecHandle = 216;
// The name's 40 bytes from offset 44 end at 84, exactly where the vendor begins.
static constexpr uint32_t RecNameBytes = 40, RecRevisionBytes = 4, RecSerialBytes = 20;

// Writes the same facts as fill_description, but flat, at fixed offsets. VirtStorDescribeRecord
// reads them back, so an offset or a width must change in both. Fields are copied bytewise because
// a byte array promises no alignment.
static void build_device_record(FilterObject* filter, uint64_t blocks, uint32_t blockLength,
                                uint8_t (&record)[VIRTSTOR_DEVICE_RECORD_BYTES])
{
    memset(record, 0, sizeof(record));
    const uint32_t number = filter->UINumber;
    memcpy(record + RecNumber, &number, sizeof(number));
    memcpy(record + RecName, filter->rootName, RecNameBytes);
    memcpy(record + RecVendor, filter->inquiryData + 8, 8);
    memcpy(record + RecProduct, filter->inquiryData + 16, 16);
    memcpy(record + RecRevision, filter->inquiryData + 32, RecRevisionBytes);
    memcpy(record + RecSerial, filter->inquiryData + 36, RecSerialBytes);
    char serial[RecSerialBytes];
    // The inquiry's serial number is already in place; it is replaced only when a serial number
    // could be obtained.
    if (NtkrnlGetSerialNumber(filter, serial) != nullptr) {
        memcpy(record + RecSerial, serial, sizeof(serial));
    }
    const uint16_t length16 = static_cast<uint16_t>(blockLength);
    for (uint32_t i = 0; i < 3; ++i) {
        memcpy(record + RecSectorSizes + 2 * i, &length16, 2);
    }
    memcpy(record + RecBlocks, &blocks, 8);
    const uint64_t bytes = blocks * blockLength;
    memcpy(record + RecBytes, &bytes, 8);
    // Copies the pointer itself, not the record it points to.
    memcpy(record + RecHandle, &filter, sizeof(filter));
}

// Rebuilds a descriptor from a flat record. What the record does not carry, the device's full size
// and the transfer limit, is worked out again here.
void VirtStorDescribeRecord(const uint8_t* record, qx_device_desc* desc)
{
    memset(desc, 0, sizeof(*desc));
    memcpy(&desc->device_number, record + RecNumber, sizeof(desc->device_number));
    memcpy(desc->name, record + RecName, sizeof(desc->name));
    // The record has no model field, so the model repeats the start of the name.
    memcpy(desc->model, record + RecName, sizeof(desc->model));
    memcpy(desc->vendor, record + RecVendor, sizeof(desc->vendor));
    // Only 16 bytes of the product are taken, as many as build_device_record puts there; the rest
    // stays zero.
    memcpy(desc->product, record + RecProduct, 16);
    memcpy(desc->revision, record + RecRevision, RecRevisionBytes);
    memcpy(desc->serialnum, record + RecSerial, sizeof(desc->serialnum));
    memcpy(&desc->sector_size, record + RecSectorSizes, 2);
    memcpy(&desc->phys_sector_size, record + RecSectorSizes + 2, 2);
    memcpy(&desc->logical_sector_size, record + RecSectorSizes + 4, 2);
    memcpy(&desc->sectors, record + RecBlocks, 8);
    memcpy(&desc->bytes, record + RecBytes, 8);
    memcpy(&desc->handle, record + RecHandle, sizeof(desc->handle));
    desc->device_sectors = desc->sectors + BrandBlocks;
    const FilterObject* filter = static_cast<const FilterObject*>(desc->handle);
    // The transfer limit depends on the member's controller and divides by the sector size. With
    // no handle or a zero size it is skipped, and max_transfer stays zero.
    if (filter != nullptr && desc->sector_size != 0) {
        desc->max_transfer = max_blocks_per_command(filter, desc->sector_size) * desc->sector_size;
    }
    desc->solid_state = 1;
}

// The configuration's add request for a member the engine just took: its slot and its device name.
static void build_add_request(const FilterObject* filter, const pdisk* pd, qx_pdisk_add_desc* request)
{
    memset(request, 0, sizeof(*request));
    // add_member compares the engine's answer with this same number to tell success from refusal.
    request->device_number = pd->num;
    memcpy(request->name, filter->rootName, sizeof(request->name));
}

// A member the configuration refused leaves no trace in the engine's table: a fresh slot is emptied, an
// unplugged one keeps waiting for its own device.
static void forget_refused_member(zid* z, pdisk* pd)
{
    if (pd->status == QX_PD_UNPLUGGED) {
        // Without a handle the slot no longer matches in pdisk_by_ref, while its identity stays
        // for the device it waits for.
        pd->dev_handle = nullptr;
    } else if (pd->status == QX_PD_UNUSED && z->pd_order[pd->num] == QX_NO_REF) {
        // Emptied only when the slot is unused and its order entry holds no reference; a slot in
        // some other state is left as it is.
        qx_clear_pdisk(pd, pd->num);
    }
}

static void print_registered(const FilterObject* filter, const pdisk* pd, uint32_t slot, uint8_t aggregateId)
{
    // Vendor and name are fixed-width fields, so they are printed with a precision and need no
    // terminator.
    NtkrnlDebugPrint("qx_wrap_add_to_config: Registered UINumber: %d: objectId: %d: aggregateId: %d: ident: %.8s...\n",
                     filter->UINumber, slot, aggregateId, pd->vendor);
    NtkrnlDebugPrint("qx_wrap_add_to_config: LibraryHandle(pdisk): %p: on filterObject: %p: filename: %.16s pnum: %d...\n",
                     static_cast<const void*>(pd), static_cast<const void*>(filter), pd->name, pd->num);
    NtkrnlDebugPrint("qx_wrap_add_to_config: pdisk configuration: maxaddr: %llX: sectorsize: %d: sector_byte_shift: %d: "
                     "name: %.16s...\n",
                     static_cast<unsigned long long>(pd->maxaddr), pd->secsize, pd->addr_shift, pd->name);
}

// Adds one signed, unbound member to the running engine; false ends the pass.
static bool add_member(VirtualDeviceExtension* ext, zid* z, AggregateObject* aggregate, uint32_t slot, uint8_t* added)
{
    // Works in two steps: addPdisk gives the device a member, then addPdiskToController enters
    // that member into the configuration. Failure of the first step ends the pass, refusal in the
    // second drops only this device.
    FilterObject* filter = aggregate->objects[slot];
    uint8_t record[VIRTSTOR_DEVICE_RECORD_BYTES];
    // One size for a device on every path: the blocks up to the brand block.
    build_device_record(filter, aggregate->ObjectLbaMaxEx[slot] + 1, block_length_of(filter), record);
    pdisk* pd = VirtStorEngine.addPdisk(ext, z, filter, filter->UINumber, record);
    if (pd == nullptr) {
        NtkrnlDebugPrint("qx_wrap_add_to_config: qx_ddf_add_pdisk_to_controller: failed: UINumber: %d..\n", filter->UINumber);
        // Both ways of failing leave the record unbound and unsigned. Later passes skip it, and
        // given_up recognises it by exactly this state once its device is seen and its controller
        // loaded.
        filter->pHandle = nullptr;
        filter->signedDevice = 0;
        return false;
    }
    // The record is bound before the configuration is asked, and unbound again below if it
    // refuses.
    filter->pHandle = pd;
    filter->pdiskWord = pd->ref;
    print_registered(filter, pd, slot, aggregate->aggregateId);
    qx_pdisk_add_desc request;
    build_add_request(filter, pd, &request);
    const int32_t rc = VirtStorEngine.addPdiskToController(z, &request);
    // Success is the member's own number, not zero: member 3 is in when the answer is 3, and 0
    // means success only for member 0.
    if (rc == static_cast<int32_t>(pd->num)) {
        filter->added = 1;
        ++aggregate->boundCount;
        ++*added;
        NtkrnlDebugPrint("qx_wrap_add_to_config: qx_ddf_add_pdisk_to_controller: success: rc: %d..\n", rc);
        return true;
    }
    NtkrnlDebugPrint("qx_wrap_add_to_config: Invalidation for filterObject: %p: UINumber: %d: objectId: %d: aggregateId: %d...\n",
                     static_cast<void*>(filter), filter->UINumber, slot, aggregate->aggregateId);
    forget_refused_member(z, pd);
    filter->pHandle = nullptr;
    filter->signedDevice = 0;
    NtkrnlDebugPrint("qx_wrap_add_to_config: qx_ddf_add_pdisk_to_controller: failed: rc: %d..\n", rc);
    // The refusal has been dealt with, so the pass goes on to the next slot.
    return true;
}

// A bound member: still there, or gone since the last pass and unplugged from the engine.
static void check_bound_member(zid* z, AggregateObject* aggregate, FilterObject* filter, uint32_t slot)
{
    NtkrnlDebugPrint("qx_wrap_add_to_config: Already registered: objectId: %d: aggregateId: %d: ident: %.8s...\n", slot,
                     aggregate->aggregateId, filter->inquiryData + 8);
    NtkrnlDebugPrint("qx_wrap_add_to_config: Already registered: LibraryHandle(pdisk): %p: on filterObject: %p...\n",
                     static_cast<void*>(filter->pHandle), static_cast<void*>(filter));
    // The flag tells whether the last walk over the devices found this one; a member that was
    // found needs nothing more.
    if (filter->seen) {
        return;
    }
    NtkrnlDebugPrint("qx_wrap_add_to_config: Not seen: unplugging: objectId: %d: aggregateId: %d...\n", slot,
                     aggregate->aggregateId);
    // The engine is called while the record still names the member; the pointer is dropped only
    // afterwards. The signature is not touched here.
    qx_wrap_unplug_pdisk(z, filter->pHandle);
    filter->pHandle = nullptr;
    filter->added = 0;
    // The count stops at zero rather than wrapping around.
    if (aggregate->boundCount != 0) {
        --aggregate->boundCount;
    }
}

// One pass over the aggregate: bound members whose device was not seen are unplugged, signed ones
// without a member are added. Returns how many were added, so 0 can also mean that only an unplug
// took place.
uint8_t qx_wrap_add_to_config(zid* z, uint8_t aggregateId)
{
    VirtualDeviceExtension* ext = layer_of_root(z);
    AggregateObject* aggregate = &ext->virtStorObject->aggregate;
    if (aggregateId != aggregate->aggregateId || !aggregate->aggregated) {
        NtkrnlDebugPrint("qx_wrap_add_to_config: aggregation not complete!\n");
        return 0;
    }
    uint8_t added = 0;
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        if (filter == nullptr || !filter->signedDevice) {
            continue;
        }
        // Bound records are handled before the stale test below, so a member whose record went
        // stale can still be unplugged.
        if (filter->pHandle != nullptr) {
            check_bound_member(z, aggregate, filter, slot);
            continue;
        }
        if (filter->UINumber > VIRTSTOR_MAX_UINUMBER || filter->stale) {
            continue;
        }
        // Without the configuration's add a member would sit in the engine's table unconfigured.
        if (VirtStorEngine.addPdisk == nullptr || VirtStorEngine.addPdiskToController == nullptr) {
            NtkrnlDebugPrint("qx_wrap_add_to_config: ***engine cannot add members: UINumber: %d not added...\n",
                             filter->UINumber);
            // Members added earlier in the pass stay in and are reported.
            return added;
        }
        // The members already taken in still need their rescan, a returning one above all.
        if (!add_member(ext, z, aggregate, slot, &added)) {
            return added;
        }
    }
    return added;
}

// A record the engine gave up while its device stayed: seen by the last walk, not stale, its controller
// loaded, bound to no member.
static bool given_up(const FilterObject* filter)
{
    // The pointer is only compared with null and nothing is read through it, so a relaxed load is
    // enough.
    return filter != nullptr && filter->seen && !filter->stale && !filter->signedDevice &&
           __atomic_load_n(&filter->pHandle, __ATOMIC_RELAXED) == nullptr && NtkrnlMemberReachable(filter);
}

// Reads the signature of devices the engine had given up and lets the normal add pass take them in
// again. Returns the number of members added, 0 when there was nothing to do or it cannot be done
// here.
uint32_t qx_wrap_take_back_devices(zid* z)
{
    VirtualDeviceExtension* ext = layer_of_root(z);
    // The wait for the mutex below has no time limit and may block, which the kernel allows only
    // at low interrupt levels; hence the check for passive level before it.
    if (ext == nullptr || ext->virtStorObject == nullptr || ext->minimalMode || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return 0;
    }
    // The records change under DeferredOpMutex, as at a controller's arrival; a management command's thread
    // holds it already, and takes it again.
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    AggregateObject* aggregate = &ext->virtStorObject->aggregate;
    uint32_t probed = 0;
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        // given_up is tested first, so a signature is read only from records that qualify and not
        // from bound, stale or unseen ones.
        if (given_up(filter) && NtkrnlGetDeviceSignature(filter)) {
            NtkrnlDebugPrint("qx_wrap_take_back_devices: objectId: %d: UINumber: %d: signed again...\n", slot,
                             filter->UINumber);
            ++probed;
        }
    }
    // Without a device that answered, no pass runs and nobody is unplugged either. When it does
    // run, the count covers every member the pass added, not just the ones signed again here.
    const uint8_t added = probed != 0 ? qx_wrap_add_to_config(z, aggregate->aggregateId) : 0;
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    return added;
}

int32_t qx_wrap_unplug_pdisk(zid* z, pdisk* member)
{
    // An engine that offers no unplug answers -1, and the callers' own records are then all that
    // changes.
    return VirtStorEngine.unplugPdisk != nullptr ? VirtStorEngine.unplugPdisk(z, member) : -1;
}

// Cuts a record off from its member and takes its signature away, so that neither the start-up
// bind nor the add pass picks it up until it is signed again. Compare qx_backend_release, which
// leaves the signature.
void qx_unregister_pdisk(FilterObject* filter)
{
    if (filter == nullptr) {
        return;
    }
    if (filter->aggregate != nullptr && filter->aggregate->boundCount != 0) {
        --filter->aggregate->boundCount;
    }
    NtkrnlDebugPrint("qx_unregister_pdisk: Deregistration event for filterObject: %p: UINumber: %d: objectId: %d...\n",
                     static_cast<void*>(filter), filter->UINumber, filter->objectId);
    filter->pHandle = nullptr;
    filter->signedDevice = 0;
}

void close_backend_file(pdisk* pd)
{
    // A member without a device has no record to release. The member's own dev_handle is not
    // cleared here.
    if (pd != nullptr && pd->dev_handle != nullptr) {
        NtkrnlDebugPrint("close_backend_file: qx_dev: %p...\n", pd->dev_handle);
        qx_unregister_pdisk(static_cast<FilterObject*>(pd->dev_handle));
    }
}

int32_t open_backend_file(zid* z, pdisk* pd, uint32_t slot)
{
    (void)z;
    (void)pd;
    (void)slot;
    // There is nothing to open: a member gets its device when it is bound, through dev_handle.
    return 0;
}

// The member stays signed: qx_setup_backend_devices binds it again.
void qx_backend_release(void* device)
{
    FilterObject* filter = static_cast<FilterObject*>(device);
    if (filter == nullptr) {
        return;
    }
    NtkrnlDebugPrint("qx_backend_release: device: %p...\n", device);
    // The count goes down only for a record that is still bound, so releasing the same one twice
    // lowers it once.
    if (filter->pHandle != nullptr && filter->aggregate != nullptr && filter->aggregate->boundCount != 0) {
        --filter->aggregate->boundCount;
    }
    filter->pHandle = nullptr;
    filter->added = 0;
}

// ---- host LUNs -----------------------------------------------------------------------------------------
static pdisk* pdisk_by_ref(zid* z, uint32_t ref)
{
    // A slot with the right reference but no device does not match, so a caller may use the
    // dev_handle of the result without testing it. Null means no such member is present.
    for (uint32_t p = 0; z->pdisks != nullptr && p < QX_MAX_PDISKS; ++p) {
        if (z->pdisks[p].ref == ref && z->pdisks[p].dev_handle != nullptr) {
            return &z->pdisks[p];
        }
    }
    return nullptr;
}

static PVOID controller_of_pdisk(const pdisk* pd)
{
    // A missing member, device or controller all give null, which makes the callers try the next
    // member.
    const FilterObject* filter = pd != nullptr ? static_cast<const FilterObject*>(pd->dev_handle) : nullptr;
    return filter != nullptr ? filter->adapterExtension : nullptr;
}

static PVOID controller_of_vdisk(zid* z, const vdisk* vd)
{
    // disk_map holds member references, not slot numbers, so each one is looked up. A null vdisk,
    // or one whose members are all absent, gives null.
    for (uint32_t m = 0; vd != nullptr && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; ++m) {
        PVOID controller = controller_of_pdisk(pdisk_by_ref(z, vd->disk_map[m]));
        if (controller != nullptr) {
            return controller;
        }
    }
    return nullptr;
}

// The adapter that answers a host LUN: that of its first member, tier by tier, member by member.
static PVOID controller_for_hlun(zid* z, VirtualDeviceExtension* ext, hlun* lun)
{
    PVOID controller = nullptr;
    if (lun->type == QX_LUN_PDISK) {
        controller = controller_of_pdisk(static_cast<pdisk*>(lun->dev_ptr));
    } else if (lun->type == QX_LUN_VDISK) {
        controller = controller_of_vdisk(z, static_cast<vdisk*>(lun->dev_ptr));
    } else if (lun->type == QX_LUN_TDISK && z->vdisks != nullptr) {
        const tdisk* td = static_cast<tdisk*>(lun->dev_ptr);
        // The second tier is asked only when the first gave no controller.
        for (uint32_t tier = 0; td != nullptr && tier < 2 && controller == nullptr; ++tier) {
            // An entry that is no index into the vdisk table stands for a tier that is not there
            // and is passed over.
            if (td->vdiskmap[tier] < QX_MAX_VDISKS) {
                controller = controller_of_vdisk(z, &z->vdisks[td->vdiskmap[tier]]);
            }
        }
    }
    // With no member present, or for a LUN of some other type, the layer's own adapter answers.
    return controller != nullptr ? controller : ext->layerAdapter;
}

// Null when there is no engine or no LUN. Minimal mode looks up no members: the layer's adapter
// answers for each LUN there.
PVOID qx_wrap_get_controller_for_hlun(hlun* lun)
{
    zid* z = qx_global_zid;
    if (z == nullptr || lun == nullptr) {
        return nullptr;
    }
    VirtualDeviceExtension* ext = layer_of_root(z);
    if (ext->minimalMode) {
        return ext->layerAdapter;
    }
    return controller_for_hlun(z, ext, lun);
}

static void hide_members_of(zid* z, const vdisk* vd)
{
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; ++m) {
        pdisk* pd = pdisk_by_ref(z, vd->disk_map[m]);
        if (pd == nullptr) {
            continue;
        }
        NtkrnlDebugPrint("pdisk: %llX. visible_to_host: %u.\n",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pd)), pd->visible_to_host);
        // A member marked visible to the host keeps its own path although a LUN uses it.
        if (!pd->visible_to_host) {
            VirtStorHideRawDevice(static_cast<FilterObject*>(pd->dev_handle));
        }
    }
}

static void hide_lun_members(zid* z, hlun* lun)
{
    if (lun->type == QX_LUN_VDISK && lun->dev_ptr != nullptr) {
        hide_members_of(z, static_cast<vdisk*>(lun->dev_ptr));
    } else if (lun->type == QX_LUN_TDISK && z->vdisks != nullptr) {
        for (uint32_t v = 0; v < QX_MAX_VDISKS; ++v) {
            // A tdisk's vdisks are found by their owner, not through its tier map. The null test
            // matters: without it a LUN with no dev_ptr would match each vdisk that has no owner.
            if (z->vdisks[v].owner == lun->dev_ptr && lun->dev_ptr != nullptr) {
                hide_members_of(z, &z->vdisks[v]);
            }
        }
    }
}

// Gives a LUN a path, links it with the layer and, outside minimal mode, hides its members and
// tells the host. Returns 0, -1 when no path is free, or -2 for a LUN type minimal mode does not
// take.
int32_t qx_register_tdisk(hlun* lun, uint64_t capacity, uint32_t sectorSize, void* descriptor)
{
    (void)descriptor;
    zid* z = qx_global_zid;
    VirtualDeviceExtension* ext = layer_of_root(z);
    uint32_t path = 0;
    bool returning = false;  // to the path a running command took it from: the host sees the same disk
    PVOID controller = controller_for_hlun(z, ext, lun);
    if (ext->minimalMode) {
        // Minimal mode serves tdisks only and puts them on path 0, the value path starts with.
        if (lun->type != QX_LUN_TDISK) {
            return -2;
        }
    } else {
        path = VirtStorPathForLun(ext, lun, capacity, controller, &returning);
        // A path equal to the table's size means that none was found. It must be caught here,
        // before it is used as an index.
        if (path == VIRTSTOR_MAX_PATHS) {
            NtkrnlDebugPrint("qx_register_tdisk: Unable to add tdisk: table full...\n");
            return -1;
        }
    }
    // Moves on to the path behind this one; after the last it starts again at 0.
    ext->nextHostLunPath = (path + 1) % VIRTSTOR_MAX_PATHS;
    NtkrnlDebugPrint("qx_register_tdisk: [!!!] Load under controller: %llX.\n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(controller)));
    lun->controller = controller;
    ext->hostLun[path] = lun;
    ext->lunController[path] = controller;
    lun->size = capacity;
    // The way back from the LUN to the layer: qx_unregister_tdisk starts from this pointer and
    // refuses a LUN that has none.
    lun->host_handle = ext;
    if (z != nullptr) {
        z->timer = ScanPeriodWithLunMs;
    }
    ++ext->hostLunCount;
    NtkrnlDebugPrint("qx_register_tdisk: Received hlun indication: hlun: %p: capacity: %llX: sector_size: %d...\n",
                     static_cast<void*>(lun), static_cast<unsigned long long>(capacity), sectorSize);
    // Hiding members and announcing a bus change are left out in minimal mode.
    if (ext->minimalMode) {
        return 0;
    }
    // The members' own paths are hidden before the bus change is announced, so that a host looking
    // again does so after they have been dealt with.
    if (z != nullptr) {
        hide_lun_members(z, lun);
    }
    // During the first engine start that start announces the bus change itself.
    // The layer may be between adapters (its last one left, the next not yet up): nobody to announce it.
    if (ext->scanTimerStarted && !returning &&
        NtkrnlNotifyBusChange(__atomic_load_n(&ext->layerAdapter, __ATOMIC_ACQUIRE), static_cast<UCHAR>(path))) {
        NtkrnlDebugPrint("qx_register_tdisk: +++BusChangeDetected: path: %d...\n", path);
    }
    return 0;
}

// Takes a LUN off its path. Returns 0 when it was found, whether removed or held, -1 when it has
// no link to the layer and -2 when it is on no path.
int32_t qx_unregister_tdisk(hlun* lun)
{
    VirtualDeviceExtension* ext = static_cast<VirtualDeviceExtension*>(lun->host_handle);
    if (ext == nullptr) {
        NtkrnlDebugPrint("qx_unregister_tdisk: Unable to delete: hlun not valid: no driver handle: hlun: %p...\n",
                         static_cast<void*>(lun));
        return -1;
    }
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        if (ext->hostLun[path] != lun) {
            continue;
        }
        NtkrnlDebugPrint("qx_unregister_tdisk: Deleting: hlun: %p: path: %d...\n", static_cast<void*>(lun), path);
        // Lowered before the two outcomes part, so a LUN that is only held is no longer counted
        // either.
        --ext->hostLunCount;
        // Taken away by a running command: held until the command ends, to come back or be gone then.
        if (!ext->minimalMode && VirtStorTakeAwayHeld(ext, lun, path)) {
            // Leaves early: the path's entries are not cleared here and no bus change is announced
            // while the LUN is held.
            return 0;
        }
        // The entries are emptied before the bus change is announced, so a host that looks at once
        // finds the path empty.
        ext->hostLun[path] = nullptr;
        ext->lunController[path] = nullptr;
        // A stopping layer adapter takes its paths with it; its extension may already be gone.
        if (NtkrnlNotifyBusChange(__atomic_load_n(&ext->layerAdapter, __ATOMIC_ACQUIRE), static_cast<UCHAR>(path))) {
            NtkrnlDebugPrint("qx_unregister_tdisk: ---BusChangeDetected: path: %d...\n", path);
        }
        return 0;
    }
    NtkrnlDebugPrint("qx_unregister_tdisk: Unable to delete: hlun not found: hlun: %p...\n", static_cast<void*>(lun));
    // Nothing was changed: the LUN count goes down only when a path matches.
    return -2;
}

void qx_wrap_hide_device(pdisk* pd)
{
    if (pd != nullptr && pd->dev_handle != nullptr) {
        VirtStorHideRawDevice(static_cast<FilterObject*>(pd->dev_handle));
    }
}

void qx_wrap_unhide_device(pdisk* pd)
{
    if (pd != nullptr && pd->dev_handle != nullptr) {
        VirtStorUnhideRawDevice(static_cast<FilterObject*>(pd->dev_handle));
    }
}

bool qx_wrap_device_host_reads(const pdisk* pd)
{
    // A missing member or one without a device answers false without the layer being asked.
    return pd != nullptr && pd->dev_handle != nullptr &&
           VirtStorRawDeviceHostReads(static_cast<const FilterObject*>(pd->dev_handle));
}

// ---- block I/O ---------------------------------------------------------------------------------------
static int32_t engine_code(NTSTATUS status)
{
    // Turns a command's status into the engine's code. A context still in use and a busy device
    // share one code, as both are worth another try; a failure of the device itself is not mixed
    // with them.
    switch (status) {
    case STATUS_TIMEOUT:
        return ErrTimeout;
    case NTKRNL_STATUS_STILL_IN_FLIGHT:
    case STATUS_DEVICE_BUSY:
        return ErrBusy;
    case STATUS_IO_DEVICE_ERROR:
        return ErrDevice;
    default:
        // Takes in what is left, such as a member that is gone or a lack of memory.
        return ErrOther;
    }
}

// The READ or WRITE CDB for `blocks` at `lba`; its length.
static uint8_t rw_cdb(const FilterObject* filter, bool write, uint64_t lba, uint32_t blocks, uint8_t* cdb)
{
    // The buffer must hold 16 bytes even when the 10-byte form is built. Clearing it leaves the
    // flag, group and control bytes at zero.
    memset(cdb, 0, 16);
    // The 10-byte form has 32 bits for the address and 16 for the count. LBA 0x100000000 or 65536
    // blocks therefore need the 16-byte form, which LargeCDB asks for in any case.
    if (filter->LargeCDB || lba > 0xFFFFFFFFull || blocks > 0xFFFFu) {
        cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
        // The address goes in with its highest byte first, at bytes 2 to 9: LBA 0x1234 puts 0x12
        // in byte 8 and 0x34 in byte 9.
        for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        // The count follows in bytes 10 to 13 in the same order, so 8 blocks put 8 in byte 13.
        for (int i = 0; i < 4; ++i) cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
        return 16;
    }
    cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
    for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
    // Byte 6 is skipped and the count is split over 7 and 8: 300 blocks, 0x012C, give 0x01 and
    // 0x2C.
    cdb[7] = uint8_t(blocks >> 8);
    cdb[8] = uint8_t(blocks);
    return 10;
}

static NTSTATUS block_command(FilterObject* filter, bool write, uint64_t lba, uint8_t* buffer, uint32_t blocks,
                              uint32_t blockLength)
{
    uint8_t cdb[16];
    const uint8_t length = rw_cdb(filter, write, lba, blocks, cdb);
    // Each member has one context for reads and one for writes, so the two directions do not block
    // each other. A second command in the same direction finds the context taken and comes back as
    // still in flight, which engine_code turns into ErrBusy.
    OpContextHeader* ctx = &filter->context[write ? VIRTSTOR_CTX_WRITE : VIRTSTOR_CTX_READ];
    ctx->filterObject = filter;
    return NtkrnlIssueScsiCommand(ctx, cdb, length, buffer, blocks * blockLength, true, write, false);
}

// The last, partial block goes through a block of its own, so the caller's buffer is never overrun.
static NTSTATUS bounced_block(FilterObject* filter, bool write, uint64_t lba, uint8_t* data, uint32_t bytes,
                              uint32_t blockLength)
{
    uint8_t* bounce = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, blockLength, QX_TAG_LAYER));
    if (bounce == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // On a write the bytes behind the caller's data reach the device as zeros: 100 bytes in a
    // 512-byte block are followed by 412 zeros, and what the block held there before is lost.
    memset(bounce, 0, blockLength);
    if (write) {
        memcpy(bounce, data, bytes);
    }
    const NTSTATUS status = block_command(filter, write, lba, bounce, 1, blockLength);
    // Only a successful read is copied out; otherwise the caller's last bytes stay as they were.
    if (!write && status == STATUS_SUCCESS) {
        memcpy(data, bounce, bytes);
    }
    // After a time-out the device may still move data into the block: it stays with the device.
    if (status != STATUS_TIMEOUT) {
        ExFreePoolWithTag(bounce, QX_TAG_LAYER);
    }
    return status;
}

// Counts one transfer of `blocks` to the member and answers it as the engine's block calls do.
static int32_t transfer_result(FilterObject* filter, bool write, uint64_t lba, uint32_t bytes, uint32_t blocks,
                               NTSTATUS status)
{
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    if (status != STATUS_SUCCESS) {
        // The counters are plain statistics that guard no other data, so relaxed atomic adds are
        // enough.
        __atomic_add_fetch(&ext->memberCommandErrors, 1u, __ATOMIC_RELAXED);
        NtkrnlDebugPrint(write ? "qx_block_write: ***Write command failed: status: %X: UINum: %d: blocks: %d: lba: %llX...\n"
                               : "qx_block_read: ***Read command failed: status: %X: UINum: %d: blocks: %d: lba: %llX...\n",
                         status, filter->UINumber, blocks, static_cast<unsigned long long>(lba));
        return engine_code(status);
    }
    // Only successful transfers are counted here. A transfer that block_io split into several
    // commands counts as one, in memberCommands too.
    const uint32_t count = __atomic_add_fetch(write ? &ext->memberWrites : &ext->memberReads, 1u, __ATOMIC_RELAXED);
    __atomic_add_fetch(&ext->memberCommands, 1u, __ATOMIC_RELAXED);
    // The number comes from this transfer's own add, so two transfers ending together do not both
    // see the same multiple of 1000.
    if (ext->minimalMode && count % MinimalPrintEvery == 0) {
        NtkrnlDebugPrint(write ? "qx_block_write: +Write complete: WriteOpCount: %d plba: %llX blocks %u pdnum %u...\n"
                               : "qx_block_read: +Read complete: ReadOpCount: %d plba: %llX blocks %u pdnum %u\n",
                         count, static_cast<unsigned long long>(lba), blocks, filter->UINumber);
    }
    // Success is the full byte count; the batch functions compare it with the size of the piece.
    return static_cast<int32_t>(bytes);
}

static int32_t block_io(FilterObject* filter, bool write, uint64_t lba, uint8_t* buffer, uint32_t bytes)
{
    // Bad arguments and an unreachable member are answered before anything is sent, and do not
    // enter the error counter.
    if (filter == nullptr || buffer == nullptr) {
        return ErrOther;
    }
    if (!NtkrnlMemberReachable(filter)) {
        return ErrDevice;  // its controller has stopped
    }
    const uint32_t blockLength = block_length_of(filter);
    // With 512-byte blocks, 1300 bytes are 2 whole blocks and a tail of 276. The tail goes to lba
    // + 2 through the bounce block, and the transfer is counted as 3 blocks.
    const uint32_t wholeBlocks = bytes / blockLength;
    const uint32_t tail = bytes % blockLength;
    const uint32_t perCommand = max_blocks_per_command(filter, blockLength);
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t done = 0;
    while (status == STATUS_SUCCESS && done < wholeBlocks) {
        // Cuts the run into pieces the member accepts: 300 blocks at 128 per command go out as
        // 128, 128 and 44. The first failure ends the loop.
        const uint32_t blocks = wholeBlocks - done < perCommand ? wholeBlocks - done : perCommand;
        // The offset is computed in size_t, so that the product does not overflow 32 bits.
        status = block_command(filter, write, lba + done, buffer + static_cast<size_t>(done) * blockLength, blocks,
                               blockLength);
        done += blocks;
    }
    // After a failure the tail is not tried any more.
    if (status == STATUS_SUCCESS && tail != 0) {
        status = bounced_block(filter, write, lba + wholeBlocks, buffer + static_cast<size_t>(wholeBlocks) * blockLength,
                               tail, blockLength);
    }
    // The answer is all or nothing: if a later command fails, the caller gets an error code and
    // does not learn how much was moved before.
    return transfer_result(filter, write, lba, bytes, wholeBlocks + (tail != 0), status);
}

// The device is the member's FilterObject. Returns the number of bytes asked for, or a negative
// code.
int32_t qx_block_read(void* device, uint64_t lba, void* buffer, uint32_t bytes)
{
    return block_io(static_cast<FilterObject*>(device), false, lba, static_cast<uint8_t*>(buffer), bytes);
}

int32_t qx_block_write(void* device, uint64_t lba, const void* buffer, uint32_t bytes)
{
    // Reads and writes share one routine that takes a writable buffer, hence the cast; on a write
    // the data is only read.
    return block_io(static_cast<FilterObject*>(device), true, lba, static_cast<uint8_t*>(const_cast<void*>(buffer)), bytes);
}

// Pieces a batch sends together: each needs a command context of its own, held for the batch.
static constexpr uint32_t MaxBatchCommands = 32;

// Whether every piece fits one command of whole blocks, so that the batch sends each as one command.
static bool pieces_fit_commands(const FilterObject* filter, const qx_block_piece* pieces, uint32_t count)
{
    const uint32_t blockLength = block_length_of(filter);
    const uint32_t perCommand = max_blocks_per_command(filter, blockLength);
    for (uint32_t i = 0; i < count; ++i) {
        const qx_block_piece* p = &pieces[i];
        // An empty piece, one without a buffer, one that is not a multiple of the block length and
        // one too large for a single command all disqualify the batch. One such piece sends the
        // whole batch one after another.
        if (p->buffer == nullptr || p->bytes == 0 || p->bytes % blockLength != 0 || p->bytes / blockLength > perCommand) {
            return false;
        }
    }
    return true;
}

// One after another, each through the member's own command context: minimal mode, a member behind another
// driver, pieces that need several commands, or no memory for the batch's contexts.
static uint32_t block_batch_in_turn(FilterObject* filter, bool write, qx_block_piece* pieces, uint32_t count)
{
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        qx_block_piece* piece = &pieces[i];
        piece->result = block_io(filter, write, piece->lba, piece->buffer, piece->bytes);
        // An error code differs from the size of the piece, and the comparison adds 1 for it. The
        // sum is the number of failed pieces, and a failure does not stop the rest.
        failed += piece->result != static_cast<int32_t>(piece->bytes);
    }
    return failed;
}

// Every piece is sent, also after one has failed; the device overlaps their access time.
static uint32_t block_batch(FilterObject* filter, bool write, qx_block_piece* pieces, uint32_t count)
{
    // The null test comes first because the later ones read through the record. A null device goes
    // on to block_io, which marks each piece with ErrOther; a single piece has nothing to overlap
    // with.
    if (filter == nullptr || count <= 1 || count > MaxBatchCommands || !NtkrnlBatchAllowed(filter) || !pieces_fit_commands(filter, pieces, count)) {
        return block_batch_in_turn(filter, write, pieces, count);
    }
    const uint32_t bytes = count * static_cast<uint32_t>(sizeof(NtkrnlBatchCommand));
    NtkrnlBatchCommand* commands =
        static_cast<NtkrnlBatchCommand*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QX_TAG_LAYER));
    // Lack of memory costs only the overlap: the pieces still go out one by one.
    if (commands == nullptr) {
        return block_batch_in_turn(filter, write, pieces, count);
    }
    // The zeros are needed, not just tidy: sending a command claims its context by finding
    // inFlightSrb null, and leftover bytes there would make it look taken.
    memset(commands, 0, bytes);
    const uint32_t blockLength = block_length_of(filter);
    for (uint32_t i = 0; i < count; ++i) {
        NtkrnlBatchCommand* c = &commands[i];
        // Only the request itself is filled in; the batch call sets each command's context, block
        // and status.
        c->cdbLength = rw_cdb(filter, write, pieces[i].lba, pieces[i].bytes / blockLength, c->cdb);
        c->dataOut = write;
        c->buffer = pieces[i].buffer;
        c->length = pieces[i].bytes;
    }
    // Returns once each command has completed, been refused or timed out, so the statuses read
    // below are final.
    NtkrnlIssueScsiBatch(filter, commands, count);
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        qx_block_piece* piece = &pieces[i];
        piece->result = transfer_result(filter, write, piece->lba, piece->bytes, piece->bytes / blockLength,
                                        commands[i].status);
        failed += piece->result != static_cast<int32_t>(piece->bytes);
    }
    // A command that timed out may still be with the device. Its block was marked abandoned, and a
    // late completion then deals with that block alone and does not touch the contexts freed here.
    ExFreePoolWithTag(commands, QX_TAG_LAYER);
    return failed;
}

uint32_t qx_block_read_batch(void* device, qx_block_piece* pieces, uint32_t count)
{
    return block_batch(static_cast<FilterObject*>(device), false, pieces, count);
}

uint32_t qx_block_write_batch(void* device, qx_block_piece* pieces, uint32_t count)
{
    return block_batch(static_cast<FilterObject*>(device), true, pieces, count);
}

// ---- accessors -----------------------------------------------------------------------------------------
// The engine reads a loaded controller as its PCI ids (vendor, then device), which sit in the header every
// controller's extension shares. It walks the entries up to the first empty one, so a controller that left
// leaves no hole in what it sees: entry i is the i-th loaded controller. The ids are copied under a hold
// into the layer's own entry, which outlives the controller.
static USHORT LoadedControllerIds[VIRTSTOR_MAX_CONTROLLER_SLOTS][2];

void* qx_wrap_get_adapter(uint32_t slot)
{
    uint32_t seen = 0;
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        PVOID controller = NtkrnlLoadedController(i);
        // Empty entries are skipped before the counter moves. With controllers loaded at 0 and 2,
        // slot 1 answers with the one at 2.
        if (controller == nullptr || seen++ != slot) {
            continue;
        }
        NtkrnlLoadedHold hold;
        // The controller may leave between the lookup and this point, so its extension is read
        // only when the hold was granted.
        const bool loaded = NtkrnlHoldLoaded(controller, &hold);
        if (loaded) {
            // The index is within the table: a match needs more than slot loaded entries, and
            // there are no more entries than slots.
            LoadedControllerIds[slot][0] = static_cast<PNVMeAdapterExtension>(controller)->pciVendorId;
            LoadedControllerIds[slot][1] = static_cast<PNVMeAdapterExtension>(controller)->pciDeviceId;
        }
        NtkrnlReleaseLoaded(&hold);
        // The result points into the static table, so the caller frees nothing, and a later call
        // for the same slot overwrites the same entry.
        return loaded ? LoadedControllerIds[slot] : nullptr;
    }
    return nullptr;
}

// Read once: the private interface asks from start-I/O while a stopping controller may unbind the record.
uint8_t qx_wrap_get_pnum(FilterObject* filter)
{
    const pdisk* bound = filter != nullptr ? __atomic_load_n(&filter->pHandle, __ATOMIC_RELAXED) : nullptr;
    // The local copy is both tested and used, so a record unbound in between cannot turn into a
    // null pointer here. An unbound record gives VIRTSTOR_NO_UINUMBER.
    return bound == nullptr ? VIRTSTOR_NO_UINUMBER : bound->num;
}

bool qx_wrap_is_full_mode(zid* z) { return layer_of_root(z)->localFlushOnly != 0; }

void qx_wrap_config_change(void) { NtkrnlConfigChange(); }
