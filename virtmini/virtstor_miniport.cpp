// The driver's entry into StorPort: DriverEntry registers one miniport whose routines are thin
// dispatchers on the adapter's controller type, and the routing of every request either to the
// controller's own namespace or to the tiered-drive layer.
#include "ahciEntry.h"
#include "ahciStd.h"
#include "nvmeSnti.h"
#include "ntkrnl_op.h"
#include "virtstor.h"
#include "virtstor_hostpath.h"
#include "virtstor_srb.h"

static_assert(sizeof(VirtStorSrbExtension) == NVME_VIRTSTOR_HEADER_SIZE);
static_assert(offsetof(VirtStorSrbExtension, adapter) == AHCI_LAYER_ADAPTER_OFFSET);
static_assert(offsetof(VirtStorSrbExtension, savedSrbExtension) == AHCI_LAYER_SAVED_EXTENSION_OFFSET);

#define VIRTSTOR_MAX_CONTROLLERS 16
#define VIRTSTOR_DEVICE_EXTENSION_SIZE 1186408u
#define VIRTSTOR_MINIMAL_DEVICE_EXTENSION_SIZE 57936u
#define VIRTSTOR_MINIMAL_LAYER_SIZE 52576u
#define VIRTSTOR_PCI_CONFIG_BYTES 48
#define VIRTSTOR_CONTROLLER_AHCI 1
#define VIRTSTOR_CONTROLLER_NVME 2
#define VIRTSTOR_PCI_BARS 6           // base address registers of a type-0 PCI header
#define VIRTSTOR_AHCI_BAR_INDEX 5     // the sixth: AHCI's ABAR, which NVMe controllers leave 0
#define VIRTSTOR_NO_OPCODE 0xFF       // stands for the operation code of a request without a CDB

static const char VirtStorPrivateSignature[] = "WETVLY";

PVOID LoadedControllerTable[VIRTSTOR_MAX_CONTROLLERS];
VirtStorHostPathCalls VirtStorHostPath;
PDRIVER_OBJECT DriverObjectGlobal;
static BOOLEAN VirtStorMinimalMode;
KMUTEX VirtStorLifeMutex;
static BOOLEAN VirtStorLifeMutexReady;

// The dump stack has no threads to order and runs above passive level: it takes no lock.
static bool VirtStorLifeLockable(void)
{
    return VirtStorLifeMutexReady && !VirtStorMinimalMode && KeGetCurrentIrql() == PASSIVE_LEVEL;
}

bool VirtStorLockLife(void)
{
    if (!VirtStorLifeLockable()) {
        return false;
    }
    KeWaitForSingleObject(&VirtStorLifeMutex, Executive, KernelMode, FALSE, NULL);
    return true;
}

void VirtStorUnlockLife(bool locked)
{
    if (locked) {
        KeReleaseMutex(&VirtStorLifeMutex, FALSE);
    }
}

VirtualDeviceExtension* VirtStorGetDevExt() { return __atomic_load_n(&VirtStorDevExt, __ATOMIC_ACQUIRE); }

static PNVMeAdapterExtension VirtStorAdapter(PVOID extension) { return (PNVMeAdapterExtension)extension; }

static VirtStorSrbExtension* VirtStorHeader(PVOID srb) { return (VirtStorSrbExtension*)SrbGetMiniportContext(srb); }

static void VirtStorCompleteNow(PVOID adapter, PVOID srb, UCHAR status)
{
    SrbSetSrbStatus(srb, status);
    StorPortNotification(RequestComplete, adapter, srb);
}

// ---- find-adapter ------------------------------------------------------------------------------------
static BOOLEAN VirtStorHasPassthrough(PCSTR argumentString)
{
    static const char kWord[] = "PASSTHROUGH";
    if (argumentString == NULL) {
        return FALSE;
    }
    for (const char* p = argumentString; *p != 0; p++) {
        if (strncmp(p, kWord, sizeof(kWord) - 1) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

void VirtStorEnterController(PVOID adapter)
{
    // Slots are read without a lock (see NtkrnlLoadedController): set them atomically.
    if (VirtStorMinimalMode) {
        __atomic_store_n(&LoadedControllerTable[0], adapter, __ATOMIC_RELEASE);
        return;
    }
    // Once: a controller found again (a restart) keeps its one entry.
    if (NtkrnlControllerLoaded(adapter)) {
        return;
    }
    for (ULONG i = 0; i < VIRTSTOR_MAX_CONTROLLERS; i++) {
        PVOID empty = NULL;
        if (__atomic_compare_exchange_n(&LoadedControllerTable[i], &empty, adapter, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            DbgPrint("VirtStorHwFindAdapter: Loaded controller: %llX at %u.\n", (unsigned long long)(ULONG_PTR)adapter,
                     i);
            return;
        }
    }
}

// The first NVMe adapter without "PASSTHROUGH" creates the tiered-drive layer; in minimal mode every
// such adapter carries its own record, the last one prepared current. A failed creation leaves the adapter a plain controller and lets the
// next suitable one try.
static void VirtStorCreateLayer(PVOID adapter, PCSTR argumentString, PPORT_CONFIGURATION_INFORMATION pPCI)
{
    if (VirtStorHasPassthrough(argumentString)) {
        return;
    }
    if (VirtStorMinimalMode) {
        VirtStorHwFindAdapterMin(adapter, 0);
        DbgPrint("[min] NVME. virtualDeviceExtension: %llX. realDeviceExtension: %llX. delta: %u.\n",
                 (unsigned long long)(ULONG_PTR)VirtStorGetDevExt(), (unsigned long long)(ULONG_PTR)adapter,
                 NVME_ADAPTER_EXTENSION_SIZE);
        return;
    }
    if (VirtStorGetDevExt() != NULL) {
        return;
    }
    if (VirtStorHwFindAdapter(adapter, pPCI) == 0) {
        DbgPrint("VirtStorHwFindAdapter: layer not created on %llX.\n", (unsigned long long)(ULONG_PTR)adapter);
    }
}

extern "C" ULONG VirtStorHwFindAdapterDispatch(PVOID adapter, PVOID context, PVOID busInfo, PCHAR argumentString,
                                               PPORT_CONFIGURATION_INFORMATION pPCI, PBOOLEAN again)
{
    DbgPrint("VirtStorHwFindAdapter\n");
    PCI_COMMON_CONFIG config;
    memset(&config, 0, sizeof(config));
    ULONG length = StorPortGetBusData(adapter, PCIConfiguration, pPCI->SystemIoBusNumber, pPCI->SlotNumber, &config,
                                      VIRTSTOR_PCI_CONFIG_BYTES);
    StorPortDebugPrint(0, "{!!!} PCI Config Length: %u\n", length);
    StorPortDebugPrint(0, "{!!!} PCI Vendor Id: %X\n", config.VendorID);
    StorPortDebugPrint(0, "{!!!} PCI Device Id: %X\n", config.DeviceID);
    for (ULONG i = 0; i < VIRTSTOR_PCI_BARS; i++) {
        StorPortDebugPrint(0, "{!!!} PCI Base Address[%u]: 0x%llX\n", i, (unsigned long long)config.BaseAddresses[i]);
    }
    // A sixth base address register marks an AHCI controller, which this driver does not take.
    if (config.BaseAddresses[VIRTSTOR_AHCI_BAR_INDEX] != 0) {
        StorPortDebugPrint(0, "{!!!} AHCI MODE\n");
        return SP_RETURN_ERROR;
    }
    StorPortDebugPrint(0, "{!!!} NVME MODE\n");
    if (VirtStorMinimalMode) {
        StorPortDebugPrint(0, "[min] NVME find adapter...\n");
    }
    ULONG result = NVMeFindAdapter(adapter, context, busInfo, argumentString, pPCI, again);
    VirtStorAdapter(adapter)->controllerType = VIRTSTOR_CONTROLLER_NVME;
    // Only a controller StorPort keeps is entered: the table must not point at a released extension. The
    // entry and the layer's creation are one step against a teardown that counts the controllers left.
    if (result == SP_RETURN_FOUND) {
        const bool locked = VirtStorLockLife();
        VirtStorEnterController(adapter);
        VirtStorCreateLayer(adapter, argumentString, pPCI);
        VirtStorUnlockLife(locked);
    }
    if (!VirtStorMinimalMode) {
        memset(&config, 0, sizeof(config));
        if (StorPortGetBusData(adapter, PCIConfiguration, pPCI->SystemIoBusNumber, pPCI->SlotNumber, &config,
                               VIRTSTOR_PCI_CONFIG_BYTES) == VIRTSTOR_PCI_CONFIG_BYTES) {
            VirtStorAdapter(adapter)->pciVendorId = config.VendorID;
            VirtStorAdapter(adapter)->pciDeviceId = config.DeviceID;
        }
    }
    return result;
}

// ---- thin dispatchers --------------------------------------------------------------------------
// A request that reads or writes the disk's blocks (the class driver's identification does neither).
static BOOLEAN VirtStorIsDataCommand(PVOID srb)
{
    PCDB cdb = SrbGetCdb(srb);
    if (cdb == NULL) {
        return FALSE;
    }
    switch (cdb->AsByte[0]) {
    case SCSIOP_READ6: case SCSIOP_WRITE6: case SCSIOP_READ: case SCSIOP_WRITE: case SCSIOP_WRITE_VERIFY:
    case SCSIOP_WRITE_SAME: case SCSIOP_UNMAP: case SCSIOP_READ16: case SCSIOP_WRITE16: case SCSIOP_WRITE_SAME16:
    case SCSIOP_COMPARE_AND_WRITE: case SCSIOP_READ12: case SCSIOP_WRITE12:
        return TRUE;
    default:
        return FALSE;
    }
}

static BOOLEAN VirtStorIsAhci(PVOID adapter) { return VirtStorAdapter(adapter)->controllerType == VIRTSTOR_CONTROLLER_AHCI; }

// Find-adapter never creates an AHCI adapter; one made otherwise (type 1) is served by the AHCI driver.
// A controller whose initialisation fails is gone for the layer: StorPort sends it no stop.
extern "C" BOOLEAN VirtStorHwInitialize(PVOID adapter)
{
    const BOOLEAN ok = VirtStorIsAhci(adapter) ? AhciHwInitialize(adapter) : NVMeInitialize(adapter);
    if (!ok) {
        DbgPrint("VirtStorHwInitialize: ***initialisation of %llX failed: it leaves...\n",
                 (unsigned long long)(ULONG_PTR)adapter);
        VirtStorControllerLeaves(adapter);
    }
    return ok;
}

extern "C" BOOLEAN VirtStorHwInterrupt(PVOID adapter)
{
    return VirtStorIsAhci(adapter) ? AhciHwInterrupt(adapter) : NVMeLegacyIsr(adapter);
}

extern "C" BOOLEAN VirtStorHwResetBus(PVOID adapter, ULONG path)
{
    if (VirtStorIsAhci(adapter)) {
        return AhciHwResetBus(adapter, path);
    }
    if (VirtStorAdapter(adapter)->ntldrDump) {
        return TRUE;
    }
    return NVMeResetAndReinitializeUnderStartIo(adapter);  // the port calls its bus reset under the lock
}

extern "C" SCSI_ADAPTER_CONTROL_STATUS VirtStorHwAdapterControl(PVOID adapter, SCSI_ADAPTER_CONTROL_TYPE type,
                                                               PVOID parameters)
{
    DbgPrint("VirtStorHwAdapterControl: ControlType: %u.\n", (unsigned)type);
    // Both only record and kick the layer's passive work: a stop comes at device IRQL under the
    // interrupt lock, adapter power at DISPATCH_LEVEL.
    if (type == ScsiStopAdapter) {
        VirtStorAdapterStop(adapter);
    } else if (type == ScsiAdapterPower) {
        VirtStorAdapterPower(adapter, (const STOR_ADAPTER_CONTROL_POWER*)parameters);
    }
    const SCSI_ADAPTER_CONTROL_STATUS status = VirtStorIsAhci(adapter) ? AhciAdapterControl(adapter, type, parameters)
                                                                        : NVMeAdapterControl(adapter, type, parameters);
    // The stop took the controller out; restarted, it comes back as a first start brings it.
    if (type == ScsiRestartAdapter && status == ScsiAdapterControlSuccess) {
        VirtStorAdapterRestart(adapter);
    }
    return status;
}

// ---- routing -------------------------------------------------------------------------------------
BOOLEAN VirtStorIsPhysicalSrb(PVOID adapter, PVOID srb)
{
    UNREFERENCED_PARAMETER(adapter);
    VirtualDeviceExtension* layer = VirtStorGetDevExt();
    if (layer == NULL) {
        return TRUE;
    }
    switch (SrbGetSrbFunction(srb)) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
        UCHAR path, target, lun;
        SrbGetPathTargetLun(srb, &path, &target, &lun);
        if (target == 0) {
            return TRUE;
        }
        PCDB cdb = SrbGetCdb(srb);
        UCHAR op = cdb != NULL ? cdb->AsByte[0] : VIRTSTOR_NO_OPCODE;
        return op == SCSIOP_MODE_SELECT || op == SCSIOP_MODE_SENSE || op == SCSIOP_MODE_SELECT10 ||
               op == SCSIOP_MODE_SENSE10;
    }
    case SRB_FUNCTION_IO_CONTROL: {
        if (layer->minimalMode) {
            return TRUE;
        }
        PSRB_IO_CONTROL ioctl = (PSRB_IO_CONTROL)SrbGetDataBuffer(srb);
        if (ioctl == NULL || SrbGetDataTransferLength(srb) < sizeof(SRB_IO_CONTROL)) {
            return TRUE;
        }
        return memcmp(ioctl->Signature, VirtStorPrivateSignature, sizeof(VirtStorPrivateSignature) - 1) != 0;
    }
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_DUMP_POINTERS:
    case SRB_FUNCTION_FREE_DUMP_POINTERS:
        return FALSE;
    case SRB_FUNCTION_POWER:
    case SRB_FUNCTION_PNP: {
        // A host LUN's unit requests are the layer's; adapter requests and target 0 the controller's.
        UCHAR path, target, lun;
        SrbGetPathTargetLun(srb, &path, &target, &lun);
        return target == 0 || path >= VIRTSTOR_MAX_PATHS || layer->lunController[path] == NULL ||
               VirtStorIsAdapterRequest(srb);
    }
    default:
        return TRUE;
    }
}

// A host request for a port's disk (target 0): refused while the port's path is hidden, else the disk is
// the host's own from its first data command on (the engine's guard keeps its lines off it). False: answered.
static BOOLEAN VirtStorAhciHostRequest(PVOID adapter, PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    PAhciAdapterExtension ahci = (PAhciAdapterExtension)adapter;
    if (target != 0 || path >= sizeof(ahci->blockedPath)) {
        return TRUE;
    }
    if (ahci->blockedPath[path]) {
        VirtStorCompleteNow(adapter, srb, SRB_STATUS_NO_DEVICE);
        return FALSE;
    }
    // Marked once: a locked write on every host command would bounce the line between processors.
    const ULONG bit = 1u << path;
    if ((__atomic_load_n(&ahci->hostReadPorts, __ATOMIC_RELAXED) & bit) == 0 && VirtStorIsDataCommand(srb)) {
        __atomic_or_fetch(&ahci->hostReadPorts, bit, __ATOMIC_RELEASE);
    }
    return TRUE;
}

extern "C" BOOLEAN VirtStorHwBuildIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = VirtStorHeader(srb);
    if (!VirtStorIsPhysicalSrb(adapter, srb)) {
        memset(header, 0, sizeof(*header));
        header->adapter = adapter;
        header->savedSrbExtension = header;
        // A test driver may take layer requests first (piece tests); then the layer's host path.
        VirtStorLayerRequestRoutine* routine = __atomic_load_n(&VirtStorLayerRequestHook, __ATOMIC_ACQUIRE);
        if (routine != NULL && routine(adapter, srb, FALSE)) {
            return TRUE;
        }
        if (VirtStorHostPath.buildIo != NULL) {
            return VirtStorHostPath.buildIo(adapter, srb);
        }
        // Without the layer's host path nothing on this adapter answers a host-LUN address.
        VirtStorCompleteNow(adapter, srb, SRB_STATUS_INVALID_PATH_ID);
        return FALSE;
    }
    ULONG function = SrbGetSrbFunction(srb);
    // The power data is read before the controller driver may complete the request.
    VirtStorPowerData power;
    BOOLEAN isPower = function == SRB_FUNCTION_POWER && VirtStorReadPowerData(srb, &power);
    if (function == SRB_FUNCTION_PNP) {
        VirtStorAdapterRemovalNotice(adapter, (PSCSI_REQUEST_BLOCK)srb);
    }
    if (VirtStorIsAhci(adapter)) {
        if (function == SRB_FUNCTION_EXECUTE_SCSI && !VirtStorAhciHostRequest(adapter, srb)) {
            return FALSE;
        }
        BOOLEAN built = AhciHwBuildIo(adapter, srb);
        if (built) {
            VirtStorHeader(srb)->physical = 1;
        }
        if (isPower) {
            VirtStorPowerNotice(adapter, built ? srb : NULL, &power);
        }
        return built;
    }
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    if (function == SRB_FUNCTION_EXECUTE_SCSI && target == 0 && VirtStorAdapter(adapter)->blockedPath[0]) {
        DbgPrint("Block path: %u\n", path);
        VirtStorCompleteNow(adapter, srb, SRB_STATUS_NO_DEVICE);
        return FALSE;
    }
    if (function == SRB_FUNCTION_EXECUTE_SCSI && target == 0 &&
        __atomic_load_n(&VirtStorAdapter(adapter)->hostReadPath, __ATOMIC_RELAXED) == 0 && VirtStorIsDataCommand(srb)) {
        // The namespace is the host's own disk now: the engine's guard keeps its lines off it.
        __atomic_store_n(&VirtStorAdapter(adapter)->hostReadPath, 1u, __ATOMIC_RELEASE);
    }
    VirtualDeviceExtension* layer = VirtStorGetDevExt();
    if (layer != NULL && target != 0 && path < VIRTSTOR_MAX_PATHS && layer->lunController[path] == adapter) {
        // A mode page command of a host LUN is answered by its owner controller's namespace; target 0
        // of any path stays where it was addressed.
        SrbSetPathTargetLun(srb, 0, 0, lun);
    }
    BOOLEAN result = BuildIo(adapter, srb);
    // A request completed in build-I/O is StorPort's again and is not touched.
    if (result) {
        header->physical = 1;
    }
    if (isPower) {
        VirtStorPowerNotice(adapter, result ? srb : NULL, &power);
    }
    return result;
}

extern "C" BOOLEAN VirtStorHwStartIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = VirtStorHeader(srb);
    if (header->physical) {
        if (SrbGetSrbFunction(srb) == SRB_FUNCTION_POWER && VirtStorHoldPowerRequest(adapter, srb)) {
            return TRUE;
        }
        if (VirtStorIsAhci(adapter)) {
            return AhciHwStartIo(adapter, srb);
        }
        return NVMeStartIo(adapter, srb);
    }
    VirtStorLayerRequestRoutine* routine = __atomic_load_n(&VirtStorLayerRequestHook, __ATOMIC_ACQUIRE);
    if (routine != NULL && routine(adapter, srb, TRUE)) {
        return TRUE;
    }
    if (VirtStorHostPath.startIo != NULL) {
        VirtStorHostPath.startIo(adapter, srb);
        return TRUE;
    }
    VirtStorCompleteNow(adapter, srb,
                        SrbGetSrbFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI ? SRB_STATUS_INVALID_PATH_ID
                                                                             : SRB_STATUS_INVALID_REQUEST);
    return TRUE;
}

// ---- registration ------------------------------------------------------------------------------
extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath)
{
    HW_INITIALIZATION_DATA init;
    memset(&init, 0, sizeof(init));
    init.HwInitializationDataSize = sizeof(init);
    init.HwInitialize = VirtStorHwInitialize;
    init.HwStartIo = VirtStorHwStartIo;
    init.HwInterrupt = VirtStorHwInterrupt;
    init.HwFindAdapter = VirtStorHwFindAdapterDispatch;
    init.HwResetBus = VirtStorHwResetBus;
    init.HwAdapterControl = VirtStorHwAdapterControl;
    init.HwBuildIo = VirtStorHwBuildIo;
    init.AdapterInterfaceType = PCIBus;
    init.NumberOfAccessRanges = VIRTSTOR_PCI_BARS;
    init.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    init.NeedPhysicalAddresses = TRUE;
    init.TaggedQueuing = TRUE;
    init.AutoRequestSense = TRUE;
    init.MultipleRequestPerLu = TRUE;
    init.SrbExtensionSize = NVME_SRB_EXTENSION_SIZE;
    init.FeatureSupport = STOR_FEATURE_ATA_PASS_THROUGH | STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES |
                          STOR_FEATURE_DUMP_POINTERS | STOR_FEATURE_DEVICE_NAME_NO_SUFFIX |
                          STOR_FEATURE_DUMP_RESUME_CAPABLE | STOR_FEATURE_DEVICE_DESCRIPTOR_FROM_ATA_INFO_VPD;
    init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    VirtStorMinimalMode = driverObject == NULL;
    if (!VirtStorMinimalMode) {
        KeInitializeMutex(&VirtStorLifeMutex, 0);
        VirtStorLifeMutexReady = TRUE;
    }
    // Every controller's bring-up ends in the frame, with or without a layer: one that failed leaves.
    NVMePostInitializeHook = VirtStorControllerInitialized;
    if (VirtStorMinimalMode) {
        init.DeviceExtensionSize = VIRTSTOR_MINIMAL_DEVICE_EXTENSION_SIZE;
        DbgPrint("GetDeviceExtensionSize: %u. %u.\n", VIRTSTOR_MINIMAL_LAYER_SIZE, VIRTSTOR_MINIMAL_DEVICE_EXTENSION_SIZE);
        DbgPrint("=========================\n");
        DbgPrint("MINIMAL MODE DRIVER ENTRY\n");
        DbgPrint("=========================\n");
    } else {
        init.DeviceExtensionSize = VIRTSTOR_DEVICE_EXTENSION_SIZE;
    }
    DbgPrint("VIRTSTOR: DriverEntry: DeviceExtensionSize: %d: SrbExtensionSize: %d...\n", (int)init.DeviceExtensionSize,
             (int)init.SrbExtensionSize);
    VirtStorBindEngine();
    ULONG status = StorPortInitialize(driverObject, registryPath, &init, NULL);
    DriverObjectGlobal = (PDRIVER_OBJECT)driverObject;
    return status;
}
