// The layer's side of the miniport's build-I/O and start-I/O: host reads and writes are remapped in
// build-I/O and their queued pieces issued in start-I/O; every other request of the layer is answered in
// start-I/O by the command set or the private interface.
#include "virtstor_host.h"
#include "virtstor_hostpath.h"
#include "scsi.h"

static VirtStorSrbExtension* layer_header(PVOID srb) { return static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb)); }

static bool owns_path(VirtualDeviceExtension* ext, PVOID adapter, UCHAR path)
{
    return path < VIRTSTOR_MAX_PATHS && ext->lunController[path] == adapter;
}

// A management command that sleeps in one of its waits lets the host flushes waiting beside it go first.
static void engine_sleeps(void) { VirtStorLetFlushThrough(VirtStorGetDevExt()); }

// A drive fenced off for a teardown under a management command keeps its host requests waiting.
static void engine_holds(const void* drive) { VirtStorHoldLunOf(VirtStorGetDevExt(), drive); }

void VirtStorInstallHostPath(void)
{
    VirtStorHostPath.buildIo = VirtStorLayerBuildIo;
    VirtStorHostPath.startIo = VirtStorLayerStartIo;
    __atomic_store_n(&NtkrnlEngineSleepHook, &engine_sleeps, __ATOMIC_RELEASE);
    __atomic_store_n(&NtkrnlEngineHoldLunHook, &engine_holds, __ATOMIC_RELEASE);
}

BOOLEAN VirtStorLayerBuildIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    VirtStorSrbExtension* header = layer_header(srb);
    if (ext == nullptr || SrbGetSrbFunction(srb) != SRB_FUNCTION_EXECUTE_SCSI) {
        return TRUE;
    }
    header->srb = srb;
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    // Only the owner adapter maps a host LUN's reads and writes; start-I/O answers the others.
    if (!owns_path(ext, adapter, path) || ext->systemShutdown) {
        return TRUE;
    }
    // Whatever a path a management command holds is sent waits in the port until the command ends.
    if (VirtStorPathHeld(ext, path)) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
        header->remapped = 1;
        header->remapResult = 0;
        return TRUE;
    }
    PCDB cdb = SrbGetCdb(srb);
    const UCHAR op = cdb != nullptr ? cdb->AsByte[0] : 0;
    if (op == SCSIOP_READ || op == SCSIOP_WRITE) {
        header->remapped = 1;
        header->remapResult = qx_wrap_remap_srb(ext, srb);
    } else if (op == SCSIOP_READ16 || op == SCSIOP_WRITE16) {
        header->cdb16 = 1;
        header->remapped = 1;
        header->remapResult = qx_wrap_remap_srb16(ext, srb);
    }
    return TRUE;
}

static void start_scsi(VirtualDeviceExtension* ext, PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    PCDB cdb = SrbGetCdb(srb);
    const UCHAR op = cdb != nullptr ? cdb->AsByte[0] : 0;
    if (!owns_path(ext, adapter, path)) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_PATH_ID);
    } else if (SrbGetSrbStatus(srb) == SRB_STATUS_PENDING && !ext->systemShutdown) {
        if (VirtStorStartIoScsiOp(ext, srb)) {
            return;
        }
    }
    if (ext->systemShutdown) {
        SrbSetSrbStatus(srb, SRB_STATUS_NO_DEVICE);
    }
    NtkrnlDebugPrint("VirtStorHwStartIo: SRB_FUNCTION_EXECUTE_SCSI: Path: %d: ScsiOp: %X: completed with SrbStatus: %X: "
                     "Srb: %X...\n",
                     path, op, SrbGetSrbStatus(srb), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb)));
    NtkrnlCompleteSrb(srb);
}

void VirtStorLayerStartIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    VirtStorSrbExtension* header = layer_header(srb);
    if (ext == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_PATH_ID);
        NtkrnlCompleteSrb(srb);
        return;
    }
    if (header->remapped && !header->issuing) {
        if (header->remapResult == 0) {
            NtkrnlCompleteSrb(srb);
        } else {
            VirtStorIssueQueuedPieces(adapter, srb);
        }
        return;
    }
    if (SrbGetSrbFunction(srb) != SRB_FUNCTION_EXECUTE_SCSI) {
        VirtStorStartIoFunctional(ext, srb);
        return;
    }
    start_scsi(ext, adapter, srb);
}
