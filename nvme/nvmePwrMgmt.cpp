// Power: the decision shared by power requests and adapter power control, normal shutdown, and the
// adapter's power down and power up.
#include "nvmeSnti.h"

ULONG NVMePowerDecision(PNVMeAdapterExtension pAE, ULONG deviceState, ULONG action, BOOLEAN adapterControl)
{
    if (deviceState == StorPowerDeviceUnspecified) {
        if (adapterControl) {
            NVMePrint("NVMePowerControl: <Error> Unsupported Device Power State received %d\n", deviceState);
        } else {
            NVMePrint("Unsupported Device Power State received %d\n", deviceState);
        }
        return NVME_POWER_NOTHING;
    }
    if (adapterControl) {
        NVMePrint("NVMePowerControl: <Info> Device Power State request %d\n", deviceState);
    } else {
        NVMePrint("Device Power State request %d\n", deviceState);
    }
    if (deviceState > StorPowerDeviceD3) {
        return NVME_POWER_NOTHING;
    }
    if (deviceState == StorPowerDeviceD1 || deviceState == StorPowerDeviceD2 || action == StorPowerActionNone) {
        return NVME_POWER_NOTHING;
    }
    if (action >= StorPowerActionShutdown && action <= StorPowerActionWarmEject) {
        return NVME_POWER_SHUTDOWN;
    }
    if (action == StorPowerActionSleep || action == StorPowerActionHibernate) {
        if (deviceState == StorPowerDeviceD0) {
            return NVME_POWER_UP;
        }
        pAE->LastPowerAction = action;
        return NVME_POWER_DOWN;
    }
    if (adapterControl) {
        NVMePrint("NVMePowerControl: <Error> Unsupported Device Power Action requested %d\n", action);
    } else {
        NVMePrint("Unsupported Power Action requested %d\n", action);
    }
    return NVME_POWER_NOTHING;
}

BOOLEAN NVMeSrbPowerHandler(PNVMeAdapterExtension pAE, PVOID srb)
{
    ULONG flags;
    ULONG state;
    ULONG action;
    if (SrbIsExtended(srb)) {
        PSRBEX_DATA_POWER power =
            (PSRBEX_DATA_POWER)SrbGetSrbExDataByType((PSTORAGE_REQUEST_BLOCK)srb, SrbExDataTypePower);
        if (power == NULL) {
            return TRUE;
        }
        flags = power->SrbPowerFlags;
        state = power->DevicePowerState;
        action = power->PowerAction;
    } else {
        PSCSI_POWER_REQUEST_BLOCK power = (PSCSI_POWER_REQUEST_BLOCK)srb;
        flags = power->SrbPowerFlags;
        state = power->DevicePowerState;
        action = power->PowerAction;
    }
    if ((flags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) {
        return TRUE;
    }
    switch (NVMePowerDecision(pAE, state, action, FALSE)) {
    case NVME_POWER_SHUTDOWN:
        return NVMeNormalShutdown(pAE);
    case NVME_POWER_DOWN:
        return NvmeAdapterControlPowerDown(pAE) == 0;
    case NVME_POWER_UP:
        return NvmeAdapterControlPowerUp(pAE, TRUE);  // start-I/O holds the StartIo lock
    default:
        return TRUE;
    }
}

// Power about to go while the cache may hold acknowledged writes that never reached the media: the
// controller says so through every later flush.
static void NVMeCacheLost(PNVMeAdapterExtension pAE, const char* why)
{
    if ((pAE->identifyController[IDCTL_VWC] & 1) == 0) {
        return;  // no volatile write cache: every acknowledged write is on the media already
    }
    NVMePrint("NVMePowerDown: <Error> %s: the volatile write cache may be lost, later flushes fail\n", why);
    pAE->CacheMayBeLost = TRUE;
}

// The shutdown notice (CC.SHN) makes the controller write its volatile cache back before power goes. It is
// given while the controller is still enabled: a disabled controller takes no notice. TRUE once the
// controller reports the shutdown complete (CSTS.SHST) within CAP.TO.
static BOOLEAN NVMeShutdownNotice(PNVMeAdapterExtension pAE)
{
    ULONG cc = NVMeReadReg(pAE, NVME_REG_CC);
    if (cc == 0xFFFFFFFF || NVMeReadReg(pAE, NVME_REG_VS) == 0xFFFFFFFF) {
        NVMeCacheLost(pAE, "the controller is gone");
        return FALSE;
    }
    if ((cc & NVME_CC_EN) == 0) {
        NVMeCacheLost(pAE, "the controller is disabled and takes no shutdown notice");
        return FALSE;
    }
    NVMePrint("NVMeInit: Issue Shutdown Notification\n");
    NVMeWriteReg(pAE, NVME_REG_CC, (cc & ~NVME_CC_SHN_MASK) | NVME_CC_SHN_NORMAL);
    ULONG polls = pAE->CapToUs / NVME_STATE_PERIOD_US;
    for (ULONG i = 0; i <= polls; i++) {
        if ((NVMeReadReg(pAE, NVME_REG_CSTS) & NVME_CSTS_SHST_MASK) == NVME_CSTS_SHST_COMPLETE) {
            NVMePrint("NVMeInit: Shutdown Successful\n");
            return TRUE;
        }
        if (i < polls) {
            StorPortStallExecution(NVME_STATE_PERIOD_US);
        }
    }
    NVMeCacheLost(pAE, "the shutdown did not complete within CAP.TO");
    return FALSE;
}

BOOLEAN NVMeHaltController(PNVMeAdapterExtension pAE, UCHAR endStatus, BOOLEAN notice)
{
    BOOLEAN halted = TRUE;
    if (pAE->pCtrlRegister != NULL) {
        if (notice) {
            NVMeShutdownNotice(pAE);
        }
        // Disabled, the controller drops every command it holds: nothing it fetched moves data or posts a
        // completion any more.
        ULONG cc = NVMeReadReg(pAE, NVME_REG_CC);
        if (cc != 0xFFFFFFFF && (cc & NVME_CC_EN) != 0 && !NVMeResetAdapter(pAE)) {
            NVMePrint("NVMeHaltController: <Error> the controller did not acknowledge its reset\n");
            halted = FALSE;
        }
    }
    // Whoever sent them hears the end now: StorPort, or the tiered-drive layer's piece or command, which
    // takes the error as its member's failure.
    NVMeDetectPendingCmds(pAE, TRUE, endStatus);
    return halted;
}

BOOLEAN NVMeNormalShutdown(PNVMeAdapterExtension pAE)
{
    if (pAE->pCtrlRegister == NULL) {
        return FALSE;
    }
    // Power goes after this: commands still out (the layer's own, which StorPort does not hold back) end
    // failed rather than run on into queues that are given back.
    NVMeHaltController(pAE, SRB_STATUS_ERROR, TRUE);
    NVMeFreeControllerResources(pAE);
    return TRUE;
}

ULONG NvmeAdapterControlPowerDown(PNVMeAdapterExtension pAE)
{
    ASSERT(pAE != NULL);
    if (NVMeFlag(&pAE->PoweredDown)) {
        NVMePrint("NvmeAdapterControlPowerDown: returning %d\n", 1);
        return 1;
    }
    NVMeSetFlag(&pAE->PoweredDown, TRUE);
    if (pAE->pCtrlRegister == NULL) {
        return 0;
    }
    // Power may go once this returns: the cache is written back first (the reset alone keeps it only while
    // power lasts), and a command still out ends failed rather than with the power.
    NVMeHaltController(pAE, SRB_STATUS_ERROR, TRUE);
    NVMePrint("NvmeAdapterControlPowerDown: returning %d\n", 0);
    return 0;
}

void NVMeStopController(PNVMeAdapterExtension pAE, BOOLEAN freeResources)
{
    const BOOLEAN notice = !NVMeFlag(&pAE->PoweredDown);
    NVMeSetFlag(&pAE->PoweredDown, TRUE);
    if (!pAE->ntldrDump) {
        // The initialisation machine's timer must not run over queues that are going.
        StorPortNotification(RequestTimerCall, pAE, (PHW_TIMER)NVMeRunning, 0);
    }
    NVMeHaltController(pAE, SRB_STATUS_NO_DEVICE, notice);
    if (freeResources) {
        NVMeFreeControllerResources(pAE);
    }
}

BOOLEAN NvmeAdapterControlPowerUp(PNVMeAdapterExtension pAE, BOOLEAN underStartIo)
{
    if (underStartIo ? NVMeResetAndReinitializeUnderStartIo(pAE) : NVMeResetAndReinitialize(pAE)) {
        NVMeSetFlag(&pAE->PoweredDown, FALSE);
        NVMePrint("NvmeAdapterControlPowerUp: returning TRUE\n");
        return TRUE;
    }
    NVMeFreeControllerResources(pAE);
    return FALSE;
}
