// The management lines a run sends beside its workload (--mgmt-script): an operator's script at work while
// the host reads and writes, sent from a simulated thread of the machine, so that the seed replays where
// each command meets the workload (a client on the socket would meet it where real time puts it).

#include "machine_internal.h"

#include "host_transport.h"
#include "mgmt_client.h"
#include "simkernel.h"

namespace simmachine {

// What the script's thread leaves for the end of the script.
struct ScriptProgress {
    pellmor::mgmt::ScriptResult result;
    uint32_t lines = 0;  // command lines in the script
    uint32_t last = 0;   // the number of the last line sent, in the file
};

namespace {

// Sends of one line answered busy before it is given up: the copies wait for host I/O on their pages.
constexpr uint32_t kScriptBusyTries = 200;

// The host's requests, until the power is cut: from then on nothing reaches the driver (the line never
// ran), as no command reaches a machine that is off.
class ScriptTransport : public pellmor::mgmt::Transport {
public:
    ScriptTransport(sim::Host& host, const std::atomic<bool>& power_off)
        : host_(host, kDriveTarget), power_off_(power_off)
    {
    }
    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override
    {
        return power_off_ ? pellmor::mgmt::kSrbNotDelivered : host_.send_cdb(path, cdb, data, length, data_in);
    }
    uint8_t send_control(std::vector<uint8_t>& block) override
    {
        return power_off_ ? pellmor::mgmt::kSrbNotDelivered : host_.send_control(block);
    }
    void pause(uint32_t ms) override { host_.pause(ms); }

private:
    pellmor::mgmt::HostTransport host_;
    const std::atomic<bool>& power_off_;
};

void run_lines(const std::string& text, sim::Host& host, const std::atomic<bool>& power_off, ScriptProgress& progress)
{
    ScriptTransport transport(host, power_off);
    pellmor::mgmt::ClientOptions co;
    co.carrier = pellmor::mgmt::Carrier::Control;
    co.busy_tries = kScriptBusyTries;
    pellmor::mgmt::Client client(transport, co);
    const pellmor::mgmt::Script script = pellmor::mgmt::read_script(text);
    progress.lines = uint32_t(script.lines.size());
    progress.result = pellmor::mgmt::run_script(
        client, script, [&progress](const pellmor::mgmt::ScriptLine& line, const pellmor::mgmt::Reply& r) {
            progress.last = line.number;
            say("management script: line %u: %s -> %s, status %d, at %.3f s %s", line.number, line.text.c_str(),
                pellmor::mgmt::to_string(r.outcome), r.status(), double(sim::now()) / double(sim::kSecond),
                clock_word());
            for (auto& l : r.lines)
                say("management script:   %s", l.c_str());
        });
}

}  // namespace

void start_management_script(Run& run, Rig& rig)
{
    if (run.o.mgmt_script.empty())
        return;
    sim::Host& host = rig.disks.empty() ? *rig.controllers[0].host : *rig.disks[0]->host;
    say("management script: %s, beside the workload", run.o.mgmt_script_path.c_str());
    rig.script = std::make_shared<ScriptProgress>();
    sim::ThreadOptions t;
    t.name = "mgmt-script";
    rig.script_thread = sim::spawn(
        [text = run.o.mgmt_script, &host, off = &rig.power_off, progress = rig.script] {
            run_lines(text, host, *off, *progress);
        },
        t);
    rig.script_running = true;
}

void end_management_script(Run& run, Rig& rig)
{
    if (!rig.script_running)
        return;
    sim::join(rig.script_thread);
    rig.script_running = false;
    drain_debug(run.o);
    const pellmor::mgmt::ScriptResult& r = rig.script->result;
    std::string end;
    if (r.outcome != pellmor::mgmt::Outcome::Ok)
        end = std::string("; it stopped at its line ") + std::to_string(rig.script->last) + " (" +
              pellmor::mgmt::to_string(r.outcome) + (rig.power_off ? ": the power was cut" : "") + ")";
    say("management script: %u of its %u lines sent, %u answered with an error status%s%s, at %.3f s %s", r.commands,
        rig.script->lines, r.failed,
        r.failed != 0 ? (" (the first: line " + std::to_string(r.first_failed.number) + ", status " +
                         std::to_string(r.first_failed_status) + ")")
                            .c_str()
                      : "",
        end.c_str(), double(sim::now()) / double(sim::kSecond), clock_word());
}

}  // namespace simmachine
