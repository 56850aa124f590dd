// The operator's own changes: which management lines change what a drive holds (the effect the driver's
// command table declares for the line's code), and a transport that sees each line the driver ran.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "check_state.h"
#include "mgmt_client.h"
#include "qx_map_keeps.h"

namespace simmachine {

// What a line changes of the drives it reaches.
struct LineChange {
    const char* change = nullptr;  // a kChange* word; null: nothing a drive holds
    int32_t drive = -1;            // the drive the line names (t=); -1: every drive it may reach
    std::string name;              // a delete of the drive named by its name (t=241 n=NAME): the name
    int32_t device = -1;           // the tier device the line names (v=); -1: none
    // The line's declared effect is the host's: a drive it reaches may leave the host (or join it), what
    // it holds unchanged.
    bool host = false;
    // A page-map line, or one a tier device leaves by: what it keeps of what the host reads (its code's
    // declaration), and the tpages its options name (p=, e= and n= of a copy).
    qx_map_keep keeps = QX_KEEPS_NOTHING;
    uint32_t from_page = 0, to_page = 0, pages = 0;
    // The line may write sectors of the members, a drive's or not: what a disk that is a member itself
    // (a machine of plain disks) holds.
    bool members = false;
};
LineChange line_change(std::string_view line);
// The change of a line as recorded (`change`, a kChange* word): the line's own where the record says it,
// else (a plain disk's sectors, which the line reached as a member) one that keeps nothing.
LineChange recorded_change(std::string_view line, const std::string& change);
// Whether a line of change `c` names the drive numbered `number` (whose system name and product id the
// driver showed as `sysname` and `product`), as the driver finds a drive by its name: its system name whole,
// or the start of its product id.
bool names_drive(const LineChange& c, int32_t number, const std::string& sysname, const std::string& product);
// The blocks [lba, lba + count) of a drive of `blocks` blocks and pages of `page_blocks` that a line of
// change `c` may have changed: all of them, or none but its pairs' pages, or none (a conversion keeps
// every block below its end).
struct BlockRange {
    uint64_t lba = 0, count = 0;
};
std::vector<BlockRange> changed_blocks(const LineChange& c, uint64_t page_blocks, uint64_t blocks);
// What a line of change `c` leaves of a disk's expectations, whether it ran or may have: the blocks it may
// have changed are unknown (each range given to `noted` first, which journals it), what it keeps stays.
void forget_changed(const LineChange& c, uint64_t page_blocks, Expectation& e,
                    const std::function<void(const BlockRange&)>& noted = {});
// "its page map", "sectors of its members", ...
const char* change_text(const std::string& change);

// Passes every request on; around each command line it is given, `before` is called with the line ahead
// of it and `after` once it was sent, `ran` true where the driver's return log (read at once, over the
// control request, so that a line that took away its own LUN is seen too) says the driver ran that very
// line: its status is 0 (any other is a refusal or a failure, which the driver undoes). A line answered
// busy or not delivered did not run.
class LineWatch : public pellmor::mgmt::Transport {
public:
    using Before = std::function<void(const std::string& line)>;
    using After = std::function<void(const std::string& line, bool ran)>;
    LineWatch(pellmor::mgmt::Transport& inner, Before before, After after)
        : inner_(inner), before_(std::move(before)), after_(std::move(after))
    {
    }
    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override;
    uint8_t send_control(std::vector<uint8_t>& block) override;
    void pause(uint32_t ms) override { inner_.pause(ms); }

private:
    bool ran(const uint8_t* page);
    pellmor::mgmt::Transport& inner_;
    Before before_;
    After after_;
};

}  // namespace simmachine
