// Command chains: IDENTIFY with the log directory and device statistics (on REPORT LUNS), the restore
// of preserved SET FEATURES settings, the init-command list, and the date and time at shutdown.
#include "ahciStd.h"

// General-purpose log addresses taken by READ LOG EXT: 00h lists how many pages each log has, 04h
// holds the device statistics, 10h describes the last NCQ error.
#define LOG_DIRECTORY 0x00
#define LOG_DEVICE_STATISTICS 0x04
#define LOG_NCQ_ERROR 0x10
// Bits of DeviceStatisticsFlags. The first says that the statistics log can be read, the second
// that its list of pages names page 1, the general statistics.
#define STATS_SUPPORTED 0x1
#define STATS_GENERAL 0x2
#define MS_1601_TO_1970 11644473600000ull
#define SYSTEM_TIME_PER_MS 10000ull

// ReadLogExtCompletion sets DateTimeSupported but has no branch that clears it, so a device
// attached later would inherit the answer of the one before unless both fields go back to zero
// here.
void AhciClearLogSupport(PAhciChannelExtension channel)
{
    channel->DeviceStatisticsFlags = 0;
    channel->DateTimeSupported = 0;
}

// Rebuilds the channel's single internal request from nothing. LocalSrb and LocalExtension are
// shared by the restore chain, the init chain and the NCQ error log read, so a caller first makes
// sure that none of them still has it out, and fills in its command only after this call, which
// would wipe it.
static void AhciLocalPrepare(PAhciChannelExtension channel)
{
    PSCSI_REQUEST_BLOCK srb = &channel->LocalSrb;
    memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = (UCHAR)channel->PortNumber;
    srb->TimeOutValue = 1;
    srb->SrbExtension = channel->LocalExtension;
    memset(channel->LocalExtension, 0, AHCI_SRB_EXTENSION_CLEAR_BYTES);
    // Slot 0 is a real slot, so a cleared extension would look as if it held one; 0xFF stands for
    // none yet.
    channel->LocalExtension->Slot = 0xFF;
}

// ---- IDENTIFY and logs -----------------------------------------------------------------------------------

void AtaIdentifyRequest(PAhciChannelExtension channel, PVOID srb)
{
    // Turns the caller's request itself into the IDENTIFY. The data goes to the channel's own
    // buffer and not to the requester's, so a REPORT LUNS or INQUIRY can carry it and still be
    // answered afterwards by IdentifyDeviceCompletion.
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->Flags = ATA_FLAGS_DATA_IN;
    ext->AtaFunction = ATA_FUNCTION_ATA_IDENTIFY;
    AhciUseDriverBuffer(ext, channel->IdentifyData, channel->IdentifyPhysical, AHCI_IDENTIFY_BYTES);
    ext->CompletionRoutine = IdentifyDeviceCompletion;
    SrbSetSrbStatus(srb, 0);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    ext->TaskFile.Device = 0xA0;
    ext->TaskFile.Command = 0xFF;  // IDENTIFY DEVICE or PACKET DEVICE, chosen from the signature
}

static void ReadLogExtCompletion(PAhciChannelExtension channel, PVOID srb);

// Reuses the request for a one-page READ LOG EXT into LogBuffer. The log address goes in LBA bits
// 0-7, and the page number is split over bits 8-15 and 32-39: page 1 of log 04h gives Lba0 = 4,
// Lba1 = 1, Lba4 = 0. The previous command's status is reset, as the same request may just have
// completed.
static void AtaReadLogExt(PAhciChannelExtension channel, PVOID srb, UCHAR log, USHORT page)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->Flags = ATA_FLAGS_DATA_IN | ATA_FLAGS_48BIT;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->CompletionRoutine = ReadLogExtCompletion;
    AhciUseDriverBuffer(ext, channel->LogBuffer, channel->LogPhysical, AHCI_LOG_BYTES);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    ext->TaskFile.Count = 1;
    ext->TaskFile.Lba0 = log;
    ext->TaskFile.Lba1 = (UCHAR)page;
    ext->TaskFile.Lba4 = (UCHAR)(page >> 8);
    ext->TaskFile.Device = 0xE0;
    ext->TaskFile.Command = 0x2F;
    SrbSetSrbStatus(srb, 0);
}

static BOOLEAN AhciIsReportLuns(PVOID srb)
{
    PCDB cdb = SrbGetCdb(srb);
    return cdb != NULL && SrbGetSrbFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI && cdb->AsByte[0] == SCSIOP_REPORT_LUNS;
}

// Takes the device type from the finished IDENTIFY, then continues whatever request carried it. A
// bus reset changes nothing; a failure other than "no device" leaves the earlier DeviceType in
// place.
void IdentifyDeviceCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    if (status == SRB_STATUS_BUS_RESET) {
        return;
    }
    if (status == SRB_STATUS_SUCCESS) {
        // A1h is IDENTIFY PACKET DEVICE, so the command that was really sent tells the two kinds
        // of device apart.
        channel->DeviceType = ext->TaskFile.Command == 0xA1 ? DEVICE_ATAPI : DEVICE_ATA;
        UpdateDeviceParameters(channel);
    } else if (status == SRB_STATUS_NO_DEVICE) {
        channel->DeviceType = DEVICE_NONE;
    }
    if (AhciIsReportLuns(srb)) {
        const USHORT* id = channel->IdentifyData;
        // Word 84 bit 5 reports general-purpose logging and word 83 bit 10 the 48-bit commands;
        // READ LOG EXT is tried only on a disk that has both. Otherwise REPORT LUNS is finished
        // without the log steps.
        if (status == SRB_STATUS_SUCCESS && channel->DeviceType == DEVICE_ATA && (id[84] & 0x20) && (id[83] & 0x400)) {
            AtaReadLogExt(channel, srb, LOG_DIRECTORY, 0);
            return;
        }
        ReportLunsCompletion(channel, srb);
        return;
    }
    if (channel->AdapterExtension->DumpMode) {
        PCDB cdb = SrbGetCdb(srb);
        if (cdb != NULL && cdb->AsByte[0] == SCSIOP_INQUIRY) {
            // The IDENTIFY left the driver's buffer and length in the extension. With
            // TransferLength at zero, AhciSrbTransferLength falls back to the length of the
            // INQUIRY itself.
            ext->DataBuffer = NULL;
            ext->TransferLength = 0;
            InquiryComplete(channel, srb);
        }
    }
}

// Steps REPORT LUNS through the log reads: directory, statistics page 0, statistics page 1. The
// task file still holds the log and page that were asked for, and these select the branch. A
// branch either issues the next read and returns, or falls through to ReportLunsCompletion, so a
// failed read ends the chain.
static void ReadLogExtCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    BOOLEAN ok = SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS;
    const UCHAR* log = channel->LogBuffer;
    UCHAR which = ext->TaskFile.Lba0;
    USHORT page = (USHORT)(ext->TaskFile.Lba1 | ext->TaskFile.Lba4 << 8);
    if (which == LOG_DIRECTORY) {
        BOOLEAN version1 = ok && (log[0] | log[1] << 8) == 1;
        // The directory has one 16-bit page count per log address, so log 04h has its count at
        // byte 2 * 4 = 8. Without a readable version 1 directory, the decision rests on IDENTIFY
        // word 76 bit 8 (NCQ): the statistics log is tried only when that bit is clear.
        if (version1 ? (log[8] | log[9] << 8) != 0 : !AhciIdentifyBit(channel, 76, 8)) {
            channel->DeviceStatisticsFlags |= STATS_SUPPORTED;
            AtaReadLogExt(channel, srb, LOG_DEVICE_STATISTICS, 0);
            return;
        }
    } else if (which == LOG_DEVICE_STATISTICS && page == 0) {
        if (!ok) {
            channel->DeviceStatisticsFlags &= ~(ULONG)STATS_SUPPORTED;
        } else if ((log[0] | log[1] << 8) == 1 && log[2] == 0 && log[8] >= 2) {
            // Byte 8 counts the supported pages and their numbers start at byte 9. With a count of
            // 3 and the entries 0, 1, 3, the match is at i = 1, byte 10. The second condition
            // keeps a count reported by the device from running past the buffer.
            for (ULONG i = 0; i < log[8] && 9 + i < AHCI_LOG_BYTES; i++) {
                if (log[9 + i] == 1) {
                    channel->DeviceStatisticsFlags |= STATS_GENERAL;
                    AtaReadLogExt(channel, srb, LOG_DEVICE_STATISTICS, 1);
                    return;
                }
            }
        }
    } else if (which == LOG_DEVICE_STATISTICS && page == 1) {
        if (!ok) {
            channel->DeviceStatisticsFlags &= ~(ULONG)STATS_GENERAL;
        } else {
            ULONGLONG header = 0, stamp = 0;
            memcpy(&header, log, 8);
            memcpy(&stamp, log + 56, 8);
            // A page that starts with the bytes 02 00 01 reads as 0x010002: revision 2 in the low
            // word, page number 1 above it. The date and time statistic is the quadword at byte
            // 56, and its top bit says that the device supports it.
            if ((header & 0xFFFF) == 2 && ((header >> 16) & 0xFF) == 1 && (stamp >> 63)) {
                channel->DateTimeSupported = 1;
            }
        }
    }
    ext->TaskFile.Command = 0x2F;
    ReportLunsCompletion(channel, srb);
}

BOOLEAN AhciPortReadNcqErrorLog(PAhciChannelExtension channel, PAHCI_COMPLETION_ROUTINE routine)
{
    // The internal request must be idle: bit 0 of the busy mask clear, no chain running, no error
    // log read out and no completion routine left on it. FALSE means that nothing was issued or
    // changed.
    if ((AhciSlotsBusy(channel) & 1) || (channel->PortFlags & (PORT_CHAIN_RUNNING | PORT_NCQ_LOG_OUT)) ||
        channel->LocalExtension->CompletionRoutine != NULL) {
        return FALSE;
    }
    InterlockedOr(&channel->PortFlags, PORT_NCQ_LOG_OUT);
    AhciLocalPrepare(channel);
    AtaReadLogExt(channel, &channel->LocalSrb, LOG_NCQ_ERROR, 0);
    // Has to follow AtaReadLogExt, which installs ReadLogExtCompletion; that routine would end
    // this internal request through ReportLunsCompletion.
    channel->LocalExtension->CompletionRoutine = routine;
    AhciProcessIo(channel, &channel->LocalSrb, TRUE);
    return TRUE;
}

// ---- preserved settings ----------------------------------------------------------------------------------

BOOLEAN AhciPortUpdateSetting(PAhciChannelExtension channel, UCHAR oldFeature, UCHAR newFeature, UCHAR oldCount,
                              UCHAR newCount)
{
    // Records a SET FEATURES pair so that a restore sends the latest choice only. An entry equal
    // to the old pair is overwritten in place: {02h, 0} updated to {82h, 0} leaves one write-cache
    // entry, not two. A new pair that is already stored adds nothing.
    for (ULONG i = 0; i < AHCI_SETTINGS_ENTRIES; i++) {
        if (!(channel->SettingsValid & (1u << i))) {
            continue;
        }
        UCHAR* e = channel->Settings[i];
        if (e[0] == oldFeature && e[1] == oldCount) {
            e[0] = newFeature;
            e[1] = newCount;
            return TRUE;
        }
        if (e[0] == newFeature && e[1] == newCount) {
            return TRUE;
        }
    }
    // A new entry goes behind the highest one in use, not into a gap, which keeps the restore in
    // the order of recording: valid bits 101b give index 3. FALSE therefore means that the last
    // entry is taken, even if lower ones are free.
    ULONG index = 0;
    for (ULONG i = 0; i < AHCI_SETTINGS_ENTRIES; i++) {
        if (channel->SettingsValid & (1u << i)) {
            index = i + 1;
        }
    }
    if (index >= AHCI_SETTINGS_ENTRIES) {
        return FALSE;
    }
    channel->Settings[index][0] = newFeature;
    channel->Settings[index][1] = newCount;
    channel->SettingsValid |= 1u << index;
    return TRUE;
}

// Both the first step and the completion routine of the restore chain: each call prepares one
// command or ends the chain. It does not look at the status of the previous command, so a setting
// that the device rejects does not stop the ones after it.
void AhciPortNextRestoreCommand(PAhciChannelExtension channel, PVOID srb)
{
    UNREFERENCED_PARAMETER(srb);
    if (AhciSlotsBusy(channel) & 1) {
        return;
    }
    if (channel->SettingsPending == 0) {
        // The power reference goes before PORT_CHAIN_RUNNING is cleared. The other way round, a
        // new chain could start in between and have its own reference dropped here.
        if (channel->PortFlags & PORT_CHAIN_POWER_REF) {
            AhciPortIdleUnit(channel, NULL);
            InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_CHAIN_POWER_REF);
        }
        InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_CHAIN_RUNNING);
        return;
    }
    ULONG index = 0;
    // Takes the lowest pending entry; the loop ends because the mask is not zero. With 0110b,
    // entry 1 is sent and 0100b remains.
    while (!(channel->SettingsPending & (1u << index))) {
        index++;
    }
    channel->SettingsPending &= ~(1u << index);
    AhciLocalPrepare(channel);
    PAhciSrbExtension ext = channel->LocalExtension;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->TaskFile.Feature = channel->Settings[index][0];
    ext->TaskFile.Count = channel->Settings[index][1];
    ext->TaskFile.Device = 0xA0;
    ext->TaskFile.Command = 0xEF;
    ext->CompletionRoutine = AhciPortNextRestoreCommand;
}

// Sends what a chain step has prepared. The starters set AtaFunction to NONE before the first
// step, so a chain with nothing to send issues no stale command here.
static void AhciIssueLocal(PAhciChannelExtension channel)
{
    if (channel->LocalExtension->AtaFunction != ATA_FUNCTION_NONE && channel->LocalSrb.SrbExtension != NULL) {
        AhciProcessIo(channel, &channel->LocalSrb, TRUE);
        ActivateQueue(channel);
    }
}

// The restore a port reset or a recovery starts inline, under the interrupt lock.
void AhciPortStartRestoreInline(PAhciChannelExtension channel)
{
    // Refreshed even when a chain is already running: that chain then goes through all the valid
    // settings again, and no second user of LocalSrb is started.
    channel->SettingsPending = channel->SettingsValid;
    if (InterlockedOr(&channel->PortFlags, PORT_CHAIN_RUNNING) & PORT_CHAIN_RUNNING) {
        return;
    }
    channel->LocalExtension->AtaFunction = ATA_FUNCTION_NONE;
    AhciPortNextRestoreCommand(channel, NULL);
    AhciIssueLocal(channel);
}

// A runtime-power activation answered busy does not hold the restore: it goes on without the reference,
// so a setting the user changed is never lost after a COMRESET.
void AhciPortRestoreSettings(PAhciChannelExtension channel, BOOLEAN atInterruptLevel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    channel->SettingsPending = channel->SettingsValid;
    if (InterlockedOr(&channel->PortFlags, PORT_CHAIN_RUNNING) & PORT_CHAIN_RUNNING) {
        return;
    }
    if (!atInterruptLevel) {
        // PENDING_RESTORE decides who goes on after the power activation. If the bit is already
        // gone at the second test, another path has taken the restore over, and this call leaves
        // LocalSrb alone.
        if (InterlockedOr(&channel->PendingWork, PENDING_RESTORE) & PENDING_RESTORE) {
            return;
        }
        if (AhciPortActivateUnit(channel, NULL)) {
            InterlockedOr(&channel->PortFlags, PORT_CHAIN_POWER_REF);
        }
        if (!(InterlockedAnd(&channel->PendingWork, ~(LONG)PENDING_RESTORE) & PENDING_RESTORE)) {
            return;
        }
    }
    STOR_LOCK_HANDLE lock;
    // A caller at interrupt level must not take the spin lock again, since it would wait for
    // itself.
    BOOLEAN takeLock = !atInterruptLevel && adapter->UseInterruptLock;
    if (takeLock) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    channel->LocalExtension->AtaFunction = ATA_FUNCTION_NONE;
    AhciPortNextRestoreCommand(channel, NULL);
    AhciIssueLocal(channel);
    if (takeLock) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
}

// ---- init commands ---------------------------------------------------------------------------------------

void AhciPortNextInitCommand(PAhciChannelExtension channel, PVOID srb)
{
    // Works like the restore step, but over the InitCommands list. When the list is missing or
    // used up, the chain passes to the preserved settings under the same PORT_CHAIN_RUNNING flag,
    // and the restore step then drops the power reference and the flag.
    UNREFERENCED_PARAMETER(srb);
    if (AhciSlotsBusy(channel) & 1) {
        return;
    }
    if (channel->InitCommands == NULL || channel->InitCommandIndex >= channel->InitCommandCount) {
        channel->SettingsPending = channel->SettingsValid;
        AhciPortNextRestoreCommand(channel, NULL);
        return;
    }
    AhciLocalPrepare(channel);
    PAhciSrbExtension ext = channel->LocalExtension;
    channel->InitCommands[channel->InitCommandIndex].Device = 0xA0;
    ext->TaskFile = channel->InitCommands[channel->InitCommandIndex];
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->CompletionRoutine = AhciPortNextInitCommand;
    channel->InitCommandIndex++;
}

void AhciPortIssueInitCommands(PAhciChannelExtension channel)
{
    // Set before the running test, so an init chain already under way starts its list again from
    // the first command.
    channel->InitCommandIndex = 0;
    if (InterlockedOr(&channel->PortFlags, PORT_CHAIN_RUNNING) & PORT_CHAIN_RUNNING) {
        return;
    }
    if (AhciPortActivateUnit(channel, NULL)) {
        InterlockedOr(&channel->PortFlags, PORT_CHAIN_POWER_REF);
    }
    channel->LocalExtension->AtaFunction = ATA_FUNCTION_NONE;
    AhciPortNextInitCommand(channel, NULL);
    AhciIssueLocal(channel);
}

// ---- date and time at shutdown ---------------------------------------------------------------------------

static void StandbyAfterDateTime(PAhciChannelExtension channel, PVOID srb)
{
    // Runs when the date and time command ends, whatever its status, and turns the same request
    // into STANDBY IMMEDIATE (E0h). Flags lose the 48-bit mark, and the routine is cleared so that
    // the request finishes next time instead of coming back here.
    UNREFERENCED_PARAMETER(channel);
    PAhciSrbExtension ext = AhciExtension(srb);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    ext->Flags = 0;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->TaskFile.Command = 0xE0;
    ext->CompletionRoutine = NULL;
    SrbSetSrbStatus(srb, 0);
}

// The SHUTDOWN request itself carries SET DATE & TIME EXT (then STANDBY IMMEDIATE when due); FALSE when
// the device does not take the date and time.
BOOLEAN AhciShutdownDateTime(PAhciChannelExtension channel, PVOID srb, BOOLEAN sendStandby)
{
    if (!channel->DateTimeSupported) {
        return FALSE;
    }
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    // System time counts 100 ns units from 1601 and the device wants milliseconds from 1970. A
    // count of 133444736000000000 gives 13344473600000 ms, less the offset 1700000000000 ms, or
    // 018BCFE56800h: Lba5 = 01h down to Lba0 = 00h. A clock before 1970 sends 0 and does not wrap
    // round.
    ULONGLONG ms = (ULONGLONG)now.QuadPart / SYSTEM_TIME_PER_MS;
    ms = ms > MS_1601_TO_1970 ? ms - MS_1601_TO_1970 : 0;
    PAhciSrbExtension ext = AhciExtension(srb);
    SrbSetSrbStatus(srb, 0);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->Flags = ATA_FLAGS_48BIT;
    ext->TaskFile.Lba0 = (UCHAR)ms;
    ext->TaskFile.Lba1 = (UCHAR)(ms >> 8);
    ext->TaskFile.Lba2 = (UCHAR)(ms >> 16);
    ext->TaskFile.Lba3 = (UCHAR)(ms >> 24);
    ext->TaskFile.Lba4 = (UCHAR)(ms >> 32);
    ext->TaskFile.Lba5 = (UCHAR)(ms >> 40);
    ext->TaskFile.Device = 0xA0;
    ext->TaskFile.Command = 0x77;
    ext->CompletionRoutine = sendStandby ? StandbyAfterDateTime : NULL;
    return TRUE;
}
