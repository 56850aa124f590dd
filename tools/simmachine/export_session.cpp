// An export session: the machine's first disk served to an outside tool.

#include "machine_internal.h"

#include <cinttypes>

#include "simkernel.h"

namespace simmachine {

// An export session: the first disk served to an outside tool. Its writes are no stamps of this machine:
// the blocks it is about to change are journaled as unknown before each request, so that a process killed
// while serving leaves images the next start checks, everything else as the last run left it.
bool stage_export(Run& run, Rig& rig)
{
    run.generation = run.plan.manifest.generation + 1;
    run.plan.manifest.failed_flushes.clear();
    run.plan.manifest.operator_lines.clear();  // named by the check of this start
    if (!save_manifest(run, rig, true) || !new_journal(run, rig))
        return false;
    DiskState& d = *rig.disks[0];
    say("stage: serve %s (%u:%u:%u, %" PRIu64 " blocks of %u bytes) to the outside tool", d.name.c_str(),
        d.disk.path, d.disk.target, d.disk.lun, d.disk.blocks, d.disk.block_size);
    std::shared_ptr<Journal> journal = run.journal;
    DiskState* dp = &d;
    ExportAccess access{*d.host, d.host_disk(), [journal, dp](uint64_t lba, uint64_t blocks) {
                            if (lba >= dp->exp.blocks() || blocks == 0)
                                return true;
                            blocks = std::min<uint64_t>(blocks, dp->exp.blocks() - lba);
                            // Blocks already unknown need no record: an outside tool rewrites the same ones often.
                            if (dp->exp.known_blocks(lba, blocks) == 0)
                                return true;
                            if (!journal->forget(dp->index, lba, blocks))
                                return false;
                            dp->exp.set(lba, blocks, kUnknown);
                            dp->unknown_by |= kByOutside;
                            return true;
                        }};
    tdisk* td = rig.client_drive ? product_drive(*d.host, d.disk) : nullptr;
    const TierFigures before = td ? tier_figures(td, 0, d.disk.blocks) : TierFigures{};
    const uint64_t t0 = sim::now();
    run.manage_result = (*run.serve)(access);
    drain_debug(run.o);
    if (td != nullptr) {
        const TierFigures f = tier_figures(td, 0, d.disk.blocks);
        say("tier: while serving (%.1f s %s, scan period %u ms): %u scans, %" PRIu64 " pages promoted, %" PRIu64
            " demoted; %u of %u pages on the fast tier now",
            double(sim::now() - t0) / double(sim::kSecond), clock_word(), f.period_ms, f.scans - before.scans,
            f.promoted - before.promoted, f.demoted - before.demoted, f.fast_pages, f.pages);
    }
    std::string error;
    if (journal->failed(error))
        run.fail(error);
    say("stage: the export ended (%s)", run.manage_result == kExitPassed ? access.ended.c_str() : "FAILED");
    return run.failures.empty() && settle_images(run, rig);
}

}  // namespace simmachine
