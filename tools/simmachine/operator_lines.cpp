// The operator's own changes: the management lines the machine serves, and what each changes of the
// drives, from the effect the driver's command table declares for its code.

#include "operator_lines.h"

#include <algorithm>
#include <cstring>

#include "manifest.h"
#include "mgmt_commands.h"
#include "mgmt_protocol.h"
#include "qx_code_table.h"
#include "qx_opt_walk.h"

namespace simmachine {

namespace {

constexpr uint32_t kNoneGiven = 255;  // the driver's value of an index option not given
constexpr uint32_t kDriveByName = 241;  // a delete's t= that names the drive by its name (n=)

// The options a line's effect and reach depend on, as the driver reads them (its defaults where not given).
struct LineOptions {
    uint32_t t = kNoneGiven, s = 0, m = kNoneGiven, o = 0, f = 0, p = 0, e = 0, n = 0, v_number = kNoneGiven;
    bool v = false, d = false;
    std::string name;  // n= as a name (the rest of the line, its trailing blanks left off)
};

LineOptions read_options(char command, std::string_view text)
{
    LineOptions l;
    qx_opt_walk w;
    qx_opt_walk_start(&w, command, text.data(), static_cast<uint32_t>(text.size()));
    qx_opt o;
    while (qx_opt_next(&w, &o) == 1) {
        const uint32_t n = o.form == QX_OPT_NUMBER ? static_cast<uint32_t>(o.number) : 0;
        switch (o.letter) {
        case 't': l.t = n; break;
        case 's': l.s = n; break;
        case 'm': l.m = n; break;
        case 'o': l.o = n; break;
        case 'f': l.f = 1; break;
        case 'p': l.p = n; break;
        case 'e': l.e = n; break;
        case 'n':
            l.n = n;
            if (o.form == QX_OPT_NAME) {
                l.name.assign(text.substr(o.value_at, o.value_len));
                l.name.erase(l.name.find_last_not_of(" \t\r\n") + 1);
            }
            break;
        case 'v':
            l.v = true;
            if (o.form == QX_OPT_NUMBER)
                l.v_number = n;
            else if (o.form == QX_OPT_LIST && o.list_count == 1)
                l.v_number = o.list[0];
            break;
        case 'd': l.d = true; break;
        default: break;
        }
    }
    return l;
}

// The row of the line's code; delete's row by the thing it names.
const qx_code_row* line_row(char command, int32_t code, const LineOptions& l)
{
    if (command == 'd')
        return qx_code_row_of('d', int32_t(l.t != kNoneGiven ? QX_TARGET_TDISK
                                           : l.v             ? QX_TARGET_DEL_VDISK
                                           : l.d             ? QX_TARGET_DEL_PDISK
                                                             : QX_TARGET_TDISK));
    return command == 'c' ? nullptr : qx_code_row_of(command, code);
}

}  // namespace

// Contract: what the guard lets through decides the reach. A line that names its drive (t=) changes that
// drive; sectors written through a member or tier device alone never reach a drive's (the guard refuses
// them there); any other change may reach every drive. A drive a line creates is found as new anyway.
LineChange line_change(std::string_view line)
{
    const pellmor::mgmt::LineReading r = pellmor::mgmt::read_command_line(line);
    LineChange c;
    pellmor::mgmt::OptionFault fault;
    if (r.command == nullptr || !r.runs || r.code < 0 || pellmor::mgmt::find_option_fault(line, &fault))
        return c;  // the driver runs none of it
    const char command = r.command->letter;
    const LineOptions l = read_options(command, line.substr(line.size() - r.text_length));
    const qx_code_row* row = line_row(command, r.code, l);
    c.members = command == 'c' || command == 'd';  // a create or delete writes its members' records
    if (row == nullptr)
        return c;
    const auto value_of = [&l](char letter) {
        switch (letter) {
        case 's': return l.s;
        case 'm': return l.m;
        case 'o': return l.o;
        case 'f': return l.f;
        default: return uint32_t(QX_VALUE_ANY);
        }
    };
    const qx_effect fx = qx_line_effect(*row, value_of);
    switch (fx) {
    case QX_FX_SECTORS:
    case QX_FX_SPARE:
    case QX_FX_ADDS:
    case QX_FX_MAP:
    case QX_FX_LEAVES:
    case QX_FX_REMOVES: c.members = true; break;
    default: c.members = c.members || qx_line_member_writes(*row, value_of) != QX_FX_READS; break;
    }
    const bool names_drive = (row->names & QX_NAMES_T) && l.t != kNoneGiven;
    c.drive = names_drive ? int32_t(l.t) : -1;
    if ((row->names & QX_NAMES_V) && l.v_number != kNoneGiven)
        c.device = int32_t(l.v_number);
    if (command == 'd' && l.t == kDriveByName)
        c.name = l.name;
    switch (fx) {
    case QX_FX_MAP:
        c.change = kChangeMap;
        c.keeps = qx_map_keeps_of(command, r.code, value_of);
        c.from_page = l.p;
        c.to_page = l.e;
        c.pages = l.n;
        break;
    case QX_FX_LEAVES:
        c.change = kChangeLeaves;
        c.keeps = qx_map_keeps_of(command, r.code, value_of);
        break;
    case QX_FX_SECTORS:
        if (names_drive || (row->names & QX_NAMES_EVERY))
            c.change = kChangeSectors;
        break;
    case QX_FX_REMOVES:
        if (names_drive)
            c.change = kChangeRemoves;
        break;
    case QX_FX_HOST: c.host = true; break;
    default: break;
    }
    return c;
}

LineChange recorded_change(std::string_view line, const std::string& change)
{
    const LineChange c = line_change(line);
    if (c.change != nullptr && change == c.change)
        return c;
    LineChange other;
    other.change = change == kChangeMap ? kChangeMap : change == kChangeLeaves ? kChangeLeaves
                   : change == kChangeRemoves                                   ? kChangeRemoves
                                                                                : kChangeSectors;
    other.members = true;
    return other;
}

bool names_drive(const LineChange& c, int32_t number, const std::string& sysname, const std::string& product)
{
    if (c.drive < 0 || number < 0)
        return false;
    if (c.name.empty())
        return number == c.drive;
    return sysname == c.name || (!product.empty() && product.compare(0, c.name.size(), c.name) == 0);
}

std::vector<BlockRange> changed_blocks(const LineChange& c, uint64_t page_blocks, uint64_t blocks)
{
    const bool map = c.change != nullptr && std::string(c.change) == kChangeMap;
    if (c.change != nullptr && c.keeps == QX_KEEPS_BELOW_END)
        return {};
    if (!map || c.keeps != QX_KEEPS_OUTSIDE_PAIRS || page_blocks == 0)
        return {{0, blocks}};
    std::vector<BlockRange> out;
    for (const uint32_t first : {c.from_page, c.to_page}) {
        const uint64_t lba = uint64_t(first) * page_blocks;
        if (lba >= blocks || c.pages == 0)
            continue;
        out.push_back({lba, std::min<uint64_t>(uint64_t(c.pages) * page_blocks, blocks - lba)});
    }
    return out;
}

void forget_changed(const LineChange& c, uint64_t page_blocks, Expectation& e,
                    const std::function<void(const BlockRange&)>& noted)
{
    for (const BlockRange& r : changed_blocks(c, page_blocks, e.blocks())) {
        if (noted)
            noted(r);
        e.set(r.lba, r.count, kUnknown);
    }
}

const char* change_text(const std::string& change)
{
    if (change == kChangeMap)
        return "its page map";
    if (change == kChangeSectors)
        return "sectors of its members";
    if (change == kChangeLeaves)
        return "its tiers (a tier device left it)";
    return "the drive itself (removed)";
}

namespace {

// The command line of a written page, or empty where the page is no command page.
std::string command_line_of(const uint8_t* page, size_t size)
{
    using namespace pellmor::mgmt;
    if (page == nullptr || size < kPageBytes)
        return {};
    ReturnLog header;
    if (parse_return_log(page, kHeaderBytes, &header) != ParseError::None || header.command != kCmdLine ||
        header.log != kLogCommand)
        return {};
    const char* text = reinterpret_cast<const char*>(page + kHeaderBytes);
    return std::string(text, strnlen(text, kPageBytes - kHeaderBytes));
}

}  // namespace

uint8_t LineWatch::send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                            bool data_in)
{
    const std::string line = data_in ? std::string() : command_line_of(data, length);
    std::vector<uint8_t> page = line.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + length);
    if (!line.empty())
        before_(line);
    const uint8_t status = inner_.send_cdb(path, cdb, data, length, data_in);
    if (!line.empty())
        after_(line, status == pellmor::mgmt::kSrbSuccess && !pellmor::mgmt::write_was_busy(data, length) &&
                         ran(page.data()));
    return status;
}

uint8_t LineWatch::send_control(std::vector<uint8_t>& block)
{
    using namespace pellmor::mgmt;
    const bool write = block.size() > kCtlData && block[kCtlAta] == kAtaWriteLogDmaExt;
    const std::string line = write ? command_line_of(block.data() + kCtlData, block.size() - kCtlData) : "";
    std::vector<uint8_t> page = line.empty() ? std::vector<uint8_t>()
                                             : std::vector<uint8_t>(block.begin() + kCtlData, block.end());
    if (!line.empty())
        before_(line);
    const uint8_t status = inner_.send_control(block);
    if (!line.empty())
        after_(line, status == kSrbSuccess && control_return_code(block) != kReturnBusy && ran(page.data()));
    return status;
}

// The return log names the line by the tag of its page: another's reply is none of this line's. A line
// that failed changed nothing, but one the driver answers "finished at the next start" made its change on
// the members a start reads: it ran.
bool LineWatch::ran(const uint8_t* page)
{
    constexpr int32_t kToFinish = 127;  // not every member took it; the next start finishes it
    using namespace pellmor::mgmt;
    ReturnLog sent;
    parse_return_log(page, kHeaderBytes, &sent);
    ClientOptions global;
    global.carrier = Carrier::Control;
    global.lun = kNoLun;
    Client reader(inner_, global);
    const Reply r = reader.read_return_log();
    return r.outcome == Outcome::Ok && r.log.tag == sent.tag && r.log.command == kCmdLine &&
           (r.log.status == 0 || r.log.status == kToFinish);
}

}  // namespace simmachine
