// The shutdown: SHUTDOWN to every disk, the adapters stopped, and what the write checkers and the host's
// file system saw of the members.

#include "machine_internal.h"

#include "physmem.h"
#include "simkernel.h"

namespace simmachine {

namespace {

constexpr uint32_t kShutdownTimeoutS = 60;  // the port's time-out for SHUTDOWN, as the system gives it

// Reads and writes of an image that the host's file system refused (a full file system: ENOSPC; past the
// file size limit: EFBIG) reached the driver as media errors; the host's reason is said here, and the limit
// where the image outgrows it. No fault rule asks for them: they fail the run.
void collect_host_errors(Run& run, const Rig& rig)
{
    for (auto& c : rig.controllers)
        for (auto& m : c.members) {
            const sim::ImageFileStorage::HostErrors e = m.image ? m.image->host_errors()
                                                                : sim::ImageFileStorage::HostErrors{};
            if (e.count != 0)
                run.fail(m.image->path() + ": " + std::to_string(e.count) + " of its reads and writes failed on the "
                         "host's file system, the first a " + e.first + size_limit_note(run));
        }
}

}  // namespace

// The write checkers' verdict on what passed through the members.
void collect_write_checks(Run& run, Rig& rig)
{
    for (auto& c : rig.controllers)
        for (auto& m : c.members) {
            if (!m.checker)
                continue;
            m.checker->verify_all();
            for (auto& v : m.checker->violations())
                run.fail("write checker: " + v);
        }
}

// Stage: the system goes down in order: each disk hears SHUTDOWN, as the operating system sends it, so
// that the tiered-drive layer stops promotion and its scan before the controllers under it stop.
void stage_shutdown(Run& run, Rig& rig)
{
    say("stage: shutdown request to every disk");
    for (auto& d : rig.disks) {
        if (!d->host)
            continue;
        const sim::Disk& disk = d->host_disk();
        sp::Request r;
        r.function = SRB_FUNCTION_SHUTDOWN;
        r.path = disk.path;
        r.target = disk.target;
        r.lun = disk.lun;
        r.timeout_s = kShutdownTimeoutS;
        const uint64_t since = sim::now();
        const sp::Completion c = sp::execute(d->host->adapter(), r);
        if (SRB_STATUS(c.srb_status) == SRB_STATUS_SUCCESS)
            continue;
        // After a power cut nothing the host sees counts; else a failed request is the disk's, as any other.
        if (run.workload.cut)
            say("%s: shutdown request answered with SRB status 0x%02x", d->name.c_str(), unsigned(c.srb_status));
        else
            say("%s", note_failure(*d, "shutdown request to " + d->name, sim::host_status(c), !run.o.faults.empty(),
                                   Below{since, kAnyOp, true, true})
                          .c_str());
    }
    drain_debug(run.o);
}

// Stage: the adapters stop, whatever the workload did. Outstanding requests fail, so that workers blocked
// in them end before the hosts they use go away.
void stage_stop(Run& run, Rig& rig)
{
    say("stage: stop the adapters");
    for (auto& c : rig.controllers)
        if (c.adapter != nullptr)
            sp::stop_adapter(c.adapter);
    bool idle = sim::run_until_idle();
    drain_debug(run.o);
    for (auto& c : rig.controllers) {
        if (c.model)
            for (auto& f : c.model->protocol_faults())
                run.protocol_faults.push_back(c.serial + ": " + f);
        if (c.hba)
            for (auto& f : c.hba->protocol_faults())
                run.protocol_faults.push_back(c.serial + ": " + f);
        if (c.qemu)
            for (auto& e : c.qemu->errors())
                run.fail(c.serial + ": QEMU: " + e);
    }
    collect_host_errors(run, rig);
    if (run.o.backend == Backend::kQemu) {
        for (auto& f : sim::PhysMem::instance().faults())
            run.fail("DMA outside guest RAM: " + f);
        sim::PhysMem::instance().clear_faults();
    }
    // Ended threads keep their functions, and with them the disks, until the kernel shuts down: the hosts
    // must go now, while their adapters exist. A thread still blocked in a host keeps it for ever instead.
    static auto* kept_for_blocked_threads = new std::vector<std::shared_ptr<sim::Host>>;
    for (auto& d : rig.disks) {
        if (!idle)
            kept_for_blocked_threads->push_back(d->host);
        d->host.reset();
    }
    rig.disks.clear();
    for (auto& c : rig.controllers)
        c.host.reset();
    sp::reset();
    sp::clear_registry();
    // The first QEMU owns the guest RAM the others share: it goes last.
    for (size_t i = rig.controllers.size(); i-- > 0;)
        rig.controllers[i].qemu.reset();
    rig.controllers.clear();
    rig.scheduler.reset();
}

}  // namespace simmachine
