// The command-line parser: finds the option of a command line, copies its parameter text into the
// command block and runs the command: its options, the guard, its action; the option walks the commands
// read their options with.
//
// All input here is outside input: every walk is bounded by the line limit, the 80-byte parameter text or
// the parser's own digit limits, and a malformed option gives -22 with a line, never a partial command.
#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_get.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "qx_set.h"
#include "qx_code_table.h"
#include "qx_user_opts.h"

#define QX_ENGINE_BANNER "Quolbex Tiering Engine 2.1.22.18167"

static_assert(sizeof(qx_cmd_params) <= QX_CMD_PARAMS_BYTES, "the command block lives in its fixed allocation");


namespace {

void set_defaults(qx_cmd_params* cp, uint32_t origin) {
    cp->origin = origin;
    cp->scan_count = 0;
    memset(cp->param, 0, sizeof cp->param);
    cp->param_len = 0;
    cp->target = QX_TARGET_TDISK;
    cp->init_code = 1;
    cp->tnum = cp->vnum = cp->tmode = cp->vmode = cp->init_mode = QX_NONE;
    cp->devicenum = -1;
    for (uint32_t i = 0; i < QX_CMD_MAX_PDISKS; i++) {
        cp->pdisks[i] = -1;
        cp->base_address[i] = ~0ull;
        cp->size[i] = 0;
    }
    cp->value = 0;
    cp->force = 0;
    cp->name_len = 0;
    cp->lun = cp->mode_sel = QX_NONE;
    cp->page = cp->end_page = cp->count = cp->region = cp->override = 0;
    cp->start_lba = cp->end_lba = cp->value_hex = 0;
    cp->base = ~0ull;
    memset(cp->s_list, 0, sizeof cp->s_list);
    cp->s_list_count = 0;
}

const char* const kHelp[] = {
    "  -c (create) v (vdisk) r=zz (vmode) d=p1 (pdisks) using whole disk\n",
    "              v (vdisk) r=zz (vmode) d=p1 (pdisk) b=<base_address> s=<size> partial disk\n",
    "              t (tdisk) m=xx (tmode) v=v1,v2 (vdisks) i=<init mode>\n",
    "  -d (delete) t=n (tnum)\n",
    "              v=n (vdisk)\n",
    "              d=n (devicenum)\n",
    "  -g (get parameter) c=<get_code> t=<tnum> v=<vnum> d=<devicenum> p=<pagenum> s=<value>\n",
    "  -i (init parameter) c=<set_code> d=<devicenum>\n",
    "  -s (set parameter) c=<set_code> t=<tnum> v=<vnum> d=<devicenum> s=<value>\n",
    "  -r (reset parameter) c=<reset_code> {t=<tnum>} {s=<value>}\n",
    "  optional flags:\n",
    "          f - force\n",
};

// Each command in two halves: its options read into the block (answering the command's result when the
// line ends there), then its action; the guard stands between them.
struct command {
    char letter;
    uint32_t kind;
    const char* name;  // in the failure line
    const char* done;  // the completion trace; NULL none
    int32_t (*options)(qx_cmd_params* cp, bool* act);
    int32_t (*action)(qx_cmd_params* cp);
};

int32_t other_options(qx_cmd_params*, bool* act) {
    *act = true;
    return 0;
}

// A line of no command does nothing: answered as refused, so that no script takes it as done.
int32_t other_action(qx_cmd_params*) {
    qx_log_ret_printf("Error, no such command - nothing done\n");
    qx_log_ret_printf("  The way: -c, -d, -g, -i, -r and -s are the commands (qxmgmt --codes lists their codes)\n");
    return QX_ERROR_INVALID;
}

const command kCommands[] = {
    {'c', QX_KIND_CREATE, "cmd_create", nullptr, qx_user_create_options, qx_user_create_action},
    {'d', QX_KIND_DELETE, "cmd_delete", nullptr, qx_user_delete_options, qx_user_delete_action},
    {'g', QX_KIND_GET, "cmd_get", nullptr, qx_user_get_options, qx_user_get_action},
    {'s', QX_KIND_SET, "cmd_set", "qx_user: set complete: %s\n", qx_user_set_options, qx_user_set_code},
    {'i', QX_KIND_INIT, "cmd_init", "qx_user: cmd_init complete: %s\n", qx_user_init_options, qx_user_init_code},
    {'r', QX_KIND_RESET, "cmd_reset", "qx_user: cmd_reset complete: %s\n", qx_user_reset_options,
     qx_user_reset_code},
    {'-', QX_KIND_OTHER, nullptr, nullptr, other_options, other_action},
};

const command* command_of_kind(uint32_t kind) {
    for (const command& c : kCommands)
        if (c.kind == kind) return &c;
    return nullptr;
}

// The code a line of the command runs (create and delete: their target).
int32_t code_of(const qx_cmd_params* cp) {
    switch (cp->kind) {
    case QX_KIND_GET: return cp->get_code;
    case QX_KIND_SET: return cp->set_code;
    case QX_KIND_RESET: return cp->reset_code;
    case QX_KIND_INIT: return cp->init_code;
    default: return (int32_t)cp->target;
    }
}

// The meaning of a result a refusal gave without a line of its own (the set command's results).
struct said_result {
    int32_t rc;
    const char* reason;
};
const said_result kResultReasons[] = {
    {QX_ERROR_NODEV, "a member device failed the request"},
    {QX_ERROR_NOMEM, "no memory for the request, or no such host LUN"},
    {QX_ERROR_BUSY, "busy - try again"},
    {QX_ERROR_NOROOT, "an option's value is out of its range"},
    {QX_ERROR_UNREGISTER, "the device is on no host LUN"},
    {QX_ERROR_MODE, "what the line names is in the wrong state for it"},
    {QX_ERROR_TIMEOUT, "the metadata update did not end in time"},
    {-51, "a pDrive the line needs is missing"},
    {-60, "the pages the line names pass the drive's last page"},
    {-65, "no free host LUN"},
    {-70, "the drive's promotes are on - turn them off first (-s c=50 t=N s=0)"},
    {-71, "the drive is online - take it offline first (-s c=121 t=N)"},
    {-72, "the drive cannot be brought online"},
    {-73, "the line names no pDrive"},
    {-74, "the line names no vDrive"},
    {-75, "the line names no tDrive (-g c=11 lists them)"},
    {-76, "the drive has errors"},
    {-79, "the drive's detach mode is on"},
    {-84, "no tier change"},
    {-85, "the drive's page map is locked"},
    {-91, "the tier could not be attached or detached"},
    {-94, "the mode the line gives is not one of the code's"},
    {-100, "the drive's promotes did not stop in time"},
};

// A refusal that wrote no line of its own: the reason its result stands for, so no refusal reaches the
// operator as a bare status. The codes' own lines say more; this is what holds when they say nothing.
void say_unsaid_refusal(char letter, int32_t code, int32_t rc) {
    for (const said_result& r : kResultReasons)
        if (r.rc == rc) {
            qx_log_ret_printf("Error, %s - nothing done\n", r.reason);
            return;
        }
    const qx_code_row* row = qx_code_row_of(letter, code);
    char options[48] = {};  // a row names a few letters
    uint32_t n = 0;
    for (const char* o = row ? row->options : ""; *o && n + 3 < sizeof options; o++) {
        if (*o == ' ') continue;
        if (n) options[n++] = ' ';
        options[n++] = *o;
        options[n++] = '=';
    }
    if (letter == 'c' || letter == 'd')
        qx_log_ret_printf("Error, -%c takes %s naming what exists - nothing done\n", letter, n ? options : "its options");
    else
        qx_log_ret_printf("Error, -%c c=%d takes %s - nothing done\n", letter, (int)code, n ? options : "no other option");
    qx_log_ret_printf("  The way: qxmgmt --codes lists each code with its options\n");
}

int32_t run_command(const command& c, qx_cmd_params* cp) {
    cp->kind = c.kind;
    zid* z = qx_global_zid;
    const uint32_t said = qx_log_ret_len(z);
    bool act = false;
    int32_t rc = c.options(cp, &act);
    if (act) rc = qx_user_guard(cp, c.letter, code_of(cp));
    if (act && rc == 0) rc = c.action(cp);
    if (rc < 0 && c.name && qx_log_ret_len(z) == said) say_unsaid_refusal(c.letter, code_of(cp), rc);
    // The force switches live for one command, on every way out.
    if (z) {
        z->force_switch = 0;
        z->f_switch = 0;
    }
    return rc;
}

// Runs the option at the cursor (past the letter); the command's result.
int32_t run_option(const command& c, const char** cursor, qx_cmd_params* cp, zid* z) {
    cp->kind = c.kind;
    int32_t rc = get_param_string(cursor, cp);
    if (rc < 0) {
        qx_printk_level("qx_user: *** get_param_string error rc=%d\n", (int)rc);
        return rc;
    }
    rc = run_command(c, cp);
    if (rc < 0) {
        if (c.kind == QX_KIND_RESET)
            qx_printk_level("qx_user: *** cmd_reset error rc=%d: %s\n", (int)rc, cp->param);
        else if (c.name)
            qx_printk_level("qx_user: *** %s error %d: %s\n", c.name, (int)rc, cp->param);
        return rc;
    }
    if (c.done && z && z->display_lvl >= 1) qx_printk_level(c.done, cp->param);
    return rc;
}

}  // namespace

int32_t qx_user_run_command(uint32_t kind, qx_cmd_params* cp) {
    const command* c = command_of_kind(kind);
    QX_ASSERT(c && cp);
    return run_command(*c, cp);
}

void qx_user_help(void) {
    qx_log_ret_printf("%s Low Level Command Line Help\n", QX_ENGINE_BANNER);
    for (const char* line : kHelp) qx_log_ret_printf("%s", line);
}

int32_t get_param_string(const char** cursor, qx_cmd_params* cp) {
    memset(cp->param, 0, sizeof cp->param);
    cp->param_len = 0;
    const char* p = *cursor;
    size_t n = strlen(p);
    // A longer text would be cut, and a cut value may mean something else: refused.
    if (*p == '-' || *p == 0 || n >= sizeof cp->param) {
        qx_log_ret_printf("*** qx_user: error, get_param_string\n");
        qx_printk_level("*** qx_user: error, get_param_string\n");
        return QX_ERROR_INVALID;
    }
    memcpy(cp->param, p, n);
    cp->param_len = (uint32_t)n;
    *cursor = p + n;
    return 0;
}

int32_t qx_user_command(const char* line, qx_cmd_params* cp, uint32_t origin) {
    if (!line || !cp) return QX_ERROR_INVALID;
    zid* z = qx_global_zid;
    qx_cpustat_fold_all(z);
    set_defaults(cp, origin);
    const char* p = line;
    bool ran = false;
    while (*p) {
        if (cp->scan_count >= QX_CMD_SCAN_STEPS || cp->scan_count >= cp->line_limit) break;
        cp->scan_count++;
        if (*p != '-') {
            p++;
            continue;
        }
        char letter = p[1];
        if (!letter) break;
        p += 2;
        if (letter == 'h') {
            qx_user_help();
            ran = true;
            continue;
        }
        for (const command& c : kCommands) {
            if (c.letter != letter) continue;
            ran = true;
            int32_t rc = run_option(c, &p, cp, z);
            if (rc < 0) return rc;
            break;
        }
    }
    // A line in which no command was found did nothing: refused, so that no script takes it as done.
    if (!ran) {
        qx_log_ret_printf("Error, the line holds no command - nothing done\n");
        qx_log_ret_printf("  The way: -c, -d, -g, -i, -r and -s are the commands, -h the help (docs/operator.md)\n");
        return QX_ERROR_INVALID;
    }
    if (z && z->log_echo) qx_user_echo_return_log(z);
    return 0;
}

int32_t qx_user_check_params(qx_cmd_params* cp, uint32_t needed) {
    if (cp->param_count >= needed) return 0;
    qx_log_ret_printf("Error, insufficient params - need at least %d. Provided %d\n", (int)needed,
                      (int)cp->param_count);
    return QX_ERROR_INVALID;
}

// ---- option walks of the commands ---------------------------------------------------------------------

#define QX_SHOWN_VALUE_MAX 24  // characters of a refused value or word the error line repeats
#define QX_REFUSAL_LINE 160

static_assert(QX_OPT_NAME_MAX + 1 == QX_CMD_NAME_BYTES, "a name the walk takes fits the block");
static_assert(QX_OPT_LIST_MAX >= QX_CMD_S_LIST_MAX && QX_OPT_LIST_MAX >= QX_CMD_MAX_VDISKS, "lists fit the walk's");

namespace {

int32_t refuse_line(const qx_opt_walk* w) {
    char text[QX_REFUSAL_LINE];
    qx_opt_describe(w, text, sizeof text, QX_SHOWN_VALUE_MAX);
    qx_log_ret_printf("*** qx_user: error, %s\n", text);
    return QX_ERROR_INVALID;
}

// The walk of the block's text, checked whole first.
int32_t walk_start(qx_opt_walk* w, char command, qx_cmd_params* cp) {
    const uint32_t len = cp->param_len < sizeof cp->param ? cp->param_len : (uint32_t)sizeof cp->param - 1;
    if (qx_opt_check(w, command, cp->param, len) != QX_OPT_OK) return refuse_line(w);
    qx_opt_walk_start(w, command, cp->param, len);
    if (!w->code_given) return 0;
    switch (command) {
    case 'g': cp->get_code = w->code; break;
    case 's': cp->set_code = w->code; break;
    case 'i': cp->init_code = w->code; break;
    case 'r': cp->reset_code = w->code; break;
    default: break;
    }
    return 0;
}

}  // namespace

int32_t qx_user_walk(char command, qx_cmd_params* cp, uint32_t most, qx_user_take take, void* ctx) {
    qx_opt_walk w;
    if (int32_t rc = walk_start(&w, command, cp)) return rc;
    qx_opt o;
    while (most == 0 || cp->param_count < most) {
        int32_t rc = qx_opt_next(&w, &o);
        if (rc < 0) return refuse_line(&w);
        if (rc == 0) break;
        rc = take(&w, o, cp, ctx);
        if (rc < 0) return rc;
        if (rc == QX_WALK_TAKEN || rc == QX_WALK_LAST) cp->param_count++;
        if (rc >= QX_WALK_LAST) break;
    }
    return 0;
}

void qx_opt_name(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp) {
    QX_ASSERT(o.form == QX_OPT_NAME && o.value_len < sizeof cp->name);
    memset(cp->name, 0, sizeof cp->name);
    memcpy(cp->name, w->text + o.value_at, o.value_len);
    cp->name_len = o.value_len;
}

int32_t qx_opt_out_of_range(char letter, uint64_t n, uint32_t slots) {
    const char* what = letter == 't' ? "tDrives" : letter == 'v' ? "vDrives" : letter == 'd' ? "pDrives" : "host LUNs";
    qx_log_ret_printf("Error, %c=%llu is out of range: %s are numbered 0 to %u - nothing done\n", letter,
                      (unsigned long long)n, what, slots - 1);
    return QX_ERROR_INVALID;
}

void qx_opt_force(qx_cmd_params* cp) {
    cp->force = 1;
    zid* z = qx_global_zid;
    if (z) {
        z->force_switch = 1;
        z->f_switch = 1;
    }
}

namespace {

int32_t take_reset_option(const qx_opt_walk*, const qx_opt& o, qx_cmd_params* cp, void*) {
    switch (o.letter) {
    case 'b': cp->base_address[0] = o.number; break;
    case 'c': cp->reset_code = (int32_t)o.number; break;
    case 'd':
        if (o.number >= QX_MAX_PDISKS) return qx_opt_out_of_range('d', o.number, QX_MAX_PDISKS);
        cp->devicenum = (int32_t)o.number;
        break;
    case 't':
        if (o.number >= QX_MAX_TDISKS) return qx_opt_out_of_range('t', o.number, QX_MAX_TDISKS);
        cp->tnum = (uint32_t)o.number;
        break;
    case 's': cp->value = (uint32_t)o.number; break;
    case 'f': qx_opt_force(cp); return QX_WALK_SKIP;
    default: return QX_WALK_SKIP;
    }
    return QX_WALK_TAKEN;
}

}  // namespace

int32_t qx_user_reset_options(qx_cmd_params* cp, bool* act) {
    int32_t rc = qx_user_walk('r', cp, 0, take_reset_option, nullptr);
    // A line short of its options is refused as such, whatever the state of its drive.
    if (rc >= 0) rc = qx_user_reset_count_check(cp);
    *act = rc >= 0;
    return rc;
}
