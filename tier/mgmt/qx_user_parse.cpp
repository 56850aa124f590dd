// The command-line parser: finds the option of a command line, copies its parameter text into the
// command block and runs the command; the number and list parsers the commands read their options with.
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
#include "qx_user_opts.h"

#define QX_BLANKS_U32_LIMIT 80u
#define QX_BLANKS_HEX_LIMIT 16u
#define QX_BLANKS_LIST_LIMIT 15u
#define QX_DIGITS_LIMIT 20u
#define QX_LIST_WALK 15u
#define QX_ENGINE_BANNER "Quolbex Tiering Engine 2.1.22.18167"

static_assert(sizeof(qx_cmd_params) <= QX_CMD_PARAMS_BYTES, "the command block lives in its fixed allocation");


namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips at most `limit - 1` blanks; NULL when `limit` blanks stand there.
const char* skip_blanks(const char* text, uint32_t limit) {
    uint32_t n = 0;
    while (text[n] == ' ') {
        if (++n >= limit) return nullptr;
    }
    return text + n;
}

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

struct command {
    char letter;
    uint32_t kind;
    const char* name;  // in the failure line
    const char* done;  // the completion trace; NULL none
};

const command kCommands[] = {
    {'c', QX_KIND_CREATE, "cmd_create", nullptr},
    {'d', QX_KIND_DELETE, "cmd_delete", nullptr},
    {'g', QX_KIND_GET, "cmd_get", nullptr},
    {'s', QX_KIND_SET, "cmd_set", "qx_user: set complete: %s\n"},
    {'i', QX_KIND_INIT, "cmd_init", "qx_user: cmd_init complete: %s\n"},
    {'r', QX_KIND_RESET, "cmd_reset", "qx_user: cmd_reset complete: %s\n"},
    {'-', QX_KIND_OTHER, nullptr, nullptr},
};

int32_t run_command(const command& c, qx_cmd_params* cp) {
    switch (c.kind) {
    case QX_KIND_CREATE: return cmd_create(cp);
    case QX_KIND_DELETE: return cmd_delete(cp);
    case QX_KIND_GET: return cmd_get(cp);
    case QX_KIND_SET: return cmd_set(cp);
    case QX_KIND_INIT: return cmd_init(cp);
    case QX_KIND_RESET: {
        int32_t rc = qx_user_reset_options(cp);
        return rc < 0 ? rc : cmd_reset(cp);
    }
    default:
        qx_log_ret_printf("Other commands not implemented yet\n");
        return 0;
    }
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
    if (z) {
        z->force_switch = 0;
        z->f_switch = 0;
    }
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
            continue;
        }
        for (const command& c : kCommands) {
            if (c.letter != letter) continue;
            int32_t rc = run_option(c, &p, cp, z);
            if (rc < 0) return rc;
            break;
        }
    }
    if (z && z->log_echo) qx_user_echo_return_log(z);
    return 0;
}

int32_t qx_user_parse_u32(const char* text) { return (int32_t)(uint32_t)qx_user_parse_u64(text); }

uint64_t qx_user_parse_u64(const char* text) {
    const char* p = skip_blanks(text, QX_BLANKS_U32_LIMIT);
    if (!p) return QX_PARSE_U64_ERROR;
    uint64_t v = 0;
    uint32_t n = 0;
    for (; is_digit(p[n]); n++) {
        if (n + 1 >= QX_DIGITS_LIMIT) return QX_PARSE_U64_ERROR;
        v = v * 10 + (uint64_t)(p[n] - '0');
    }
    return v;
}

uint64_t qx_user_parse_hex64(const char* text) {
    const char* p = skip_blanks(text, QX_BLANKS_HEX_LIMIT);
    if (!p) return ~0ull;
    uint64_t v = 0;
    for (uint32_t n = 0;; n++) {
        char c = p[n];
        uint32_t d;
        if (is_digit(c))
            d = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = (uint32_t)(c - 'A' + 10);
        else
            return v;
        if (n + 1 >= QX_DIGITS_LIMIT) return ~0ull;
        v = v << 4 | d;
    }
}

int32_t qx_user_parse_list(const char* text, qx_cmd_params* cp) {
    const char* p = skip_blanks(text, QX_BLANKS_LIST_LIMIT);
    if (!p) return QX_ERROR_INVALID;
    uint32_t count = 0;
    bool in_number = false;
    for (uint32_t i = 0; i < QX_LIST_WALK && p[i] && p[i] != ' '; i++) {
        if (p[i] == ',') {
            in_number = false;
            continue;
        }
        if (!is_digit(p[i])) break;
        if (in_number) continue;
        in_number = true;
        if (count >= QX_CMD_MAX_VDISKS) return QX_ERROR_INVALID;
        cp->vdisks[count++] = (uint32_t)qx_user_parse_u32(p + i);
    }
    cp->vdisk_count = (int32_t)count;
    return 0;
}

int32_t qx_user_check_params(qx_cmd_params* cp, uint32_t needed) {
    if (cp->param_count >= needed) return 0;
    qx_log_ret_printf("Error, insufficient params - need at least %d. Provided %d\n", (int)needed,
                      (int)cp->param_count);
    return QX_ERROR_INVALID;
}

// ---- option walks shared by the commands ------------------------------------------------------------------

const char* qx_opt_value(const char* at) { return at[1] == '=' ? at + 2 : nullptr; }

namespace {

#define QX_SHOWN_VALUE_MAX 24  // characters of a refused value the error line repeats

struct num_rule {
    bool hex;
    uint64_t highest;
};

num_rule rule_of(qx_num_field field) {
    switch (field) {
    case QX_NUM_DEC31: return {false, 0x7FFFFFFFull};
    case QX_NUM_DEC32: return {false, 0xFFFFFFFFull};
    case QX_NUM_DEC64: return {false, ~0ull};
    case QX_NUM_HEX32: return {true, 0xFFFFFFFFull};
    case QX_NUM_HEX64: break;
    }
    return {true, ~0ull};
}

int32_t digit_of(char c, bool hex) {
    if (is_digit(c)) return c - '0';
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int32_t refuse_value(char letter, const char* v) {
    size_t n = 0;
    while (v[n] && v[n] != ' ' && n < QX_SHOWN_VALUE_MAX) n++;
    qx_log_ret_printf("*** qx_user: error, %c=%.*s is not a number the option takes\n", letter, (int)n, v);
    return QX_ERROR_INVALID;
}

// The digit run at `p` as `rule` reads it: false when it is no number of the field. The digit limit is
// the parsers' (a run of 20 is refused, whatever its value).
bool read_digits(const char* p, num_rule rule, uint64_t* out) {
    uint32_t base = rule.hex ? 16u : 10u;
    uint64_t v = 0;
    uint32_t n = 0;
    for (int32_t d; (d = digit_of(p[n], rule.hex)) >= 0; n++) {
        if (n + 1 >= QX_DIGITS_LIMIT) return false;
        if (v > (rule.highest - (uint64_t)d) / base) return false;
        v = v * base + (uint64_t)d;
    }
    if (n == 0) return false;
    *out = v;
    return true;
}

}  // namespace

int32_t qx_opt_read(char letter, const char* v, qx_num_field field, uint64_t* out) {
    num_rule rule = rule_of(field);
    const char* p = skip_blanks(v, rule.hex ? QX_BLANKS_HEX_LIMIT : QX_BLANKS_U32_LIMIT);
    if (!p || !read_digits(p, rule, out)) return refuse_value(letter, v);
    return 0;
}

int32_t qx_opt_check_list(char letter, const char* v, uint32_t walk, bool blanks_first, uint32_t most,
                          qx_num_field field) {
    const char* p = v;
    if (blanks_first && !(p = skip_blanks(v, QX_BLANKS_LIST_LIMIT))) return refuse_value(letter, v);
    num_rule rule = rule_of(field);
    uint32_t count = 0;
    bool in_number = false;
    for (uint32_t i = 0; i < walk && p[i] && p[i] != ' '; i++) {
        if (p[i] == ',') {
            in_number = false;
            continue;
        }
        if (!is_digit(p[i])) {
            if (!in_number) return refuse_value(letter, v);  // where a number starts: a sign, a letter
            break;
        }
        if (in_number) continue;
        in_number = true;
        if (count++ >= most) return 0;  // the walk reads no further: the parser answers for the rest
        uint64_t n = 0;
        if (!read_digits(p + i, rule, &n)) return refuse_value(letter, v);
    }
    return count ? 0 : refuse_value(letter, v);
}

int32_t qx_opt_check_vdisks(char letter, const char* v) {
    return qx_opt_check_list(letter, v, QX_LIST_WALK, true, QX_CMD_MAX_VDISKS, QX_NUM_DEC32);
}

int32_t qx_opt_number(const char* at, uint32_t highest, uint32_t* out) {
    const char* v = qx_opt_value(at);
    if (!v) return QX_ERROR_INVALID;
    uint64_t n = 0;
    qx_num_field field = highest <= 0x7FFFFFFFu ? QX_NUM_DEC31 : QX_NUM_DEC32;
    if (int32_t rc = qx_opt_read(*at, v, field, &n)) return rc;
    if (n > highest) return QX_ERROR_INVALID;
    *out = (uint32_t)n;
    return 0;
}

int32_t qx_opt_name(const char* at, qx_cmd_params* cp) {
    const char* v = qx_opt_value(at);
    if (!v) return QX_ERROR_INVALID;
    size_t n = strlen(v);
    if (n >= sizeof cp->name) return QX_ERROR_INVALID;
    memset(cp->name, 0, sizeof cp->name);
    memcpy(cp->name, v, n);
    cp->name_len = (uint32_t)n;
    return 0;
}

void qx_opt_force(qx_cmd_params* cp) {
    cp->force = 1;
    zid* z = qx_global_zid;
    if (z) {
        z->force_switch = 1;
        z->f_switch = 1;
    }
}

int32_t qx_user_reset_options(qx_cmd_params* cp) {
    const char* text = cp->param;
    int32_t rc = 0;
    for (uint32_t i = 0; i < cp->param_len && rc == 0; i++) {
        const char* at = text + i;
        uint32_t n = 0;
        switch (*at) {
        case 'b': {
            const char* v = qx_opt_value(at);
            rc = v ? qx_opt_read('b', v, QX_NUM_HEX64, &cp->base_address[0]) : QX_ERROR_INVALID;
            break;
        }
        case 'c': {
            const char* v = qx_opt_value(at);
            uint64_t code = 0;
            rc = v ? qx_opt_read('c', v, QX_NUM_DEC31, &code) : QX_ERROR_INVALID;
            if (rc == 0) cp->reset_code = (int32_t)code;
            break;
        }
        case 'd':
            if ((rc = qx_opt_number(at, QX_MAX_PDISKS - 1, &n)) == 0) cp->devicenum = (int32_t)n;
            break;
        case 't':
            rc = qx_opt_number(at, QX_MAX_TDISKS - 1, &cp->tnum);
            break;
        case 's':
            rc = qx_opt_number(at, 0xFFFFFFFFu, &cp->value);
            break;
        case 'f':
            qx_opt_force(cp);
            continue;
        default:
            continue;
        }
        if (rc == 0) cp->param_count++;
    }
    return rc;
}
