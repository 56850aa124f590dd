// IRPs: the trip down a device stack and back through completion routines, and the rules that catch a
// caller breaking an IRP's life.
#include <gtest/gtest.h>

#include "sim_io.h"
#include "simkernel.h"

namespace {

// Sends IRPs down simulated device stacks and checks their way back up, first with callers that
// behave and then with ones that break a rule. send() builds the IRP, the driver's dispatch
// function completes or keeps it, and on_completion() records the call in the Trip it gets as
// context. The Trip also steers the routine: by default it frees the IRP and answers
// STATUS_MORE_PROCESSING_REQUIRED, which ends the trip there. A Trip must therefore live until its
// IRP has completed. The broken cases are judged by the violation counts of the machine they ran
// on.
struct Trip {
    int routineCalls = 0;
    PDEVICE_OBJECT routineDevice = nullptr;
    NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
    bool freeInRoutine = true;
};

NTSTATUS complete_at_once(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// With a default Trip the first completion runs on_completion(), which frees the IRP, so the
// second call passes a pointer to an IRP that is already gone. The simulator has to recognise that
// and count it.
NTSTATUS complete_twice(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// IoCompleteRequest calls the completion routines before it returns, so they run at the IRQL
// raised here. The old level is restored afterwards, as the caller of the dispatch function
// expects its own IRQL back.
NTSTATUS complete_raised(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
    return STATUS_SUCCESS;
}

// Marking the IRP pending and returning STATUS_PENDING belong together. The IRP stays with this
// driver, so the completion routine does not run.
NTSTATUS keep_it(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

NTSTATUS on_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* t = static_cast<Trip*>(context);
    t->routineCalls++;
    t->routineDevice = device;
    // Freed only when the answer stops the completion. With another answer the I/O manager goes on
    // working on the IRP after this routine returns, so it must still exist.
    if (t->freeInRoutine && t->answer == STATUS_MORE_PROCESSING_REQUIRED) IoFreeIrp(irp);
    return t->answer;
}

// Sends an IRP with the caller's own location above `device`, as a driver reaching a disk would.
NTSTATUS send(PDEVICE_OBJECT device, PDEVICE_OBJECT own, Trip* trip, PIRP* out = nullptr)
{
    // One location more than the device's stack needs: for a StackSize of 1 that makes two, the
    // lower for the driver and the top one for the caller.
    PIRP irp = IoAllocateIrp(CCHAR(device->StackSize + 1), FALSE);
    // Steps into the caller's own location. From here on "current" is the caller's and "next" is
    // the one the lower driver will see.
    IoSetNextIrpStackLocation(irp);
    // This is the device the completion routine is handed; the first test compares it with
    // trip.routineDevice.
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = own;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
    // The three TRUE flags run the routine on success, on error and on cancel, so it sees the IRP
    // however it ends.
    IoSetCompletionRoutine(irp, on_completion, trip, TRUE, TRUE, TRUE);
    // Handed out before the call, because the IRP may be completed and freed by the time
    // IoCallDriver returns.
    if (out != nullptr) *out = irp;
    return IoCallDriver(device, irp);
}

size_t count(sim::Rule rule) { return sim::violation_count(rule); }

TEST(KernelIrps, CompletionRoutineRunsOnceWithTheCallersDevice)
{
    sim::Machine m;
    PDRIVER_OBJECT driver = sim::create_driver("\\Driver\\Lower", complete_at_once);
    PDEVICE_OBJECT device = sim::create_device(driver, 0);
    DEVICE_OBJECT own{};
    Trip trip;
    EXPECT_EQ(send(device, &own, &trip), STATUS_SUCCESS);
    EXPECT_EQ(trip.routineCalls, 1);
    EXPECT_EQ(trip.routineDevice, &own);
    EXPECT_EQ(sim::live_irps(), 0u);
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelIrps, StacksAndPropertiesAreWalked)
{
    sim::Machine m;
    PDRIVER_OBJECT bus = sim::create_driver("\\Driver\\Bus", complete_at_once);
    PDRIVER_OBJECT disk = sim::create_driver("\\Driver\\Disk", complete_at_once);
    PDEVICE_OBJECT pdo = sim::create_device(bus, 0);
    PDEVICE_OBJECT fdo = sim::create_device(disk, 0);
    sim::attach_device(fdo, pdo);
    // One level for the device below and one for fdo itself.
    EXPECT_EQ(fdo->StackSize, 2);
    // The device comes back with a reference that the caller must drop. The same goes for
    // IoGetLowerDeviceObject and for each entry of the enumerated list below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, fdo);
    ObDereferenceObject(top);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(fdo);
    EXPECT_EQ(lower, pdo);
    ObDereferenceObject(lower);
    sim::set_device_property(pdo, DevicePropertyFriendlyName, "SIM DISK");
    WCHAR name[16];
    ULONG bytes = 0;
    // 4 bytes hold two characters, while "SIM DISK" needs 8 and a terminator, 18 bytes in all.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, 4, name, &bytes), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof(name), name, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 9u * sizeof(WCHAR));
    EXPECT_EQ(name[3], WCHAR(' '));
    PDEVICE_OBJECT list[2];
    ULONG n = 0;
    // The size is given in bytes and the count comes back in entries. Only devices of this driver
    // are listed, so pdo, which belongs to the bus driver, is absent.
    ASSERT_EQ(IoEnumerateDeviceObjectList(disk, list, sizeof(list), &n), STATUS_SUCCESS);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0], fdo);
    ObDereferenceObject(list[0]);
    EXPECT_TRUE(m.shutdown().clean());
}

// Each rule fires on a deliberately broken caller.
TEST(KernelIrps, RulesCatchBrokenCallers)
{
    {
        // Each block boots its own machine, so its counts start from zero and a violation from one
        // case cannot be taken for one of the next.
        sim::Machine m;
        PDEVICE_OBJECT device = sim::create_device(sim::create_driver("\\Driver\\Twice", complete_twice), 0);
        DEVICE_OBJECT own{};
        Trip trip;
        send(device, &own, &trip);
        EXPECT_EQ(count(sim::Rule::IrpMisuse), 1u) << "completed twice";
        m.shutdown();
    }
    {
        sim::Machine m;
        PDEVICE_OBJECT device = sim::create_device(sim::create_driver("\\Driver\\Raised", complete_raised), 0);
        DEVICE_OBJECT own{};
        Trip trip;
        send(device, &own, &trip);
        EXPECT_EQ(count(sim::Rule::IrpMisuse), 1u) << "completion routine above DISPATCH_LEVEL";
        m.shutdown();
    }
    {
        sim::Machine m;
        PDEVICE_OBJECT device = sim::create_device(sim::create_driver("\\Driver\\Keeps", keep_it), 0);
        DEVICE_OBJECT own{};
        Trip trip;
        PIRP irp = nullptr;
        // STATUS_PENDING means the completion routine has not run and nothing has freed the IRP,
        // so the pointer handed out is still good for the early free below.
        EXPECT_EQ(send(device, &own, &trip, &irp), STATUS_PENDING);
        IoFreeIrp(irp);
        EXPECT_EQ(count(sim::Rule::IrpMisuse), 1u) << "freed while the lower driver holds it";
        m.shutdown();
    }
    {
        sim::Machine m;
        PDEVICE_OBJECT device = sim::create_device(sim::create_driver("\\Driver\\Lower", complete_at_once), 0);
        DEVICE_OBJECT own{};
        Trip trip;
        trip.answer = STATUS_SUCCESS;  // hands the IRP on up, where nobody takes it back
        // As the answer is not STATUS_MORE_PROCESSING_REQUIRED, on_completion() does not free the
        // IRP either. The same IRP is thus counted twice: as misuse when it reaches its top, and
        // as a leak at shutdown.
        send(device, &own, &trip);
        EXPECT_EQ(count(sim::Rule::IrpMisuse), 1u) << "completed to its top";
        sim::ShutdownReport r = m.shutdown();
        EXPECT_EQ(count(sim::Rule::IrpLeak), 1u) << "never freed";
    }
    {
        sim::Machine m;
        PIRP irp = IoAllocateIrp(1, FALSE);
        PMDL mdl = IoAllocateMdl(irp, 64, FALSE, FALSE, nullptr);
        irp->MdlAddress = mdl;
        m.shutdown();
        EXPECT_EQ(count(sim::Rule::IrpLeak), 1u);
        // The sum accepts the lost MDL under either rule, but requires that it is counted exactly
        // once.
        EXPECT_EQ(count(sim::Rule::MdlLeak) + count(sim::Rule::PoolLeak), 1u) << "the MDL hanging on it";
    }
}

}  // namespace
