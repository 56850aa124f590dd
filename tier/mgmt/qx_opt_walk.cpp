// The option walk shared by the driver's commands and the management client (see the header).
#include "qx_opt_walk.h"

#include <cstdio>

namespace {

// The number parsers' limits: this many leading blanks make a value none (decimal, hexadecimal, a list),
// and a run of this many digits is none either.
constexpr uint32_t kDecBlanks = 80;
constexpr uint32_t kHexBlanks = 16;
constexpr uint32_t kListBlanks = 15;
constexpr uint32_t kDigitsLimit = 20;
constexpr uint32_t kLetters = 26;
static_assert(kLetters <= 32, "the letters given take a bit each of a 32-bit word");

// How each list option reads its list.
constexpr qx_opt_list_form kVDriveList = {15, 2, true};              // v= of create and set
constexpr qx_opt_list_form kMemberList = {127, 16, false};           // d= of create
constexpr qx_opt_list_form kAddressList = {16, 6, false};            // s= of set code 29
constexpr qx_opt_list_form kMdList = {15, QX_OPT_LIST_MAX, false};   // s= of set codes 31 and 34

constexpr int32_t kInitCodeDefault = 1;
constexpr int32_t kInitHexCode = 3;             // init's s= is a tDrive reference in hexadecimal
constexpr int32_t kGetLbaMapCode = 158;         // get's s= in hexadecimal
constexpr int32_t kGetRawCountCode = 141;       // get's n= a count without a range
constexpr uint32_t kGetRowsMost = 63;
constexpr uint32_t kGetHistoryMost = 511;
constexpr int32_t kSetHexCountCode = 82;        // set's n= a hexadecimal count
constexpr int32_t kSetCodeLast = 416;

const int16_t kGetRowCountCodes[] = {4, 7, 8, 38, 48, 53, 80, 81, 104, 157, 201, 202, 210};
const int16_t kGetHistoryCountCodes[] = {5, 15, 39, 42};
const int16_t kSetCountCodes[] = {81, 85, 86, 93, 140, 141, 142};
const int16_t kSetLbaCodes[] = {200, 414};                     // s= and e= decimal 64-bit
const int16_t kSetHex32Codes[] = {65, 93, 134};
const int16_t kSetHex64Codes[] = {119, 152, 246, 249, 251, 254};
const int16_t kSetMdListCodes[] = {31, 34};
constexpr int32_t kSetAddressListCode = 29;

template <size_t N>
bool one_of(int32_t code, const int16_t (&codes)[N]) {
    for (int16_t c : codes)
        if (c == code) return true;
    return false;
}

constexpr qx_opt_reading none() { return {QX_OPT_NONE, QX_NUM_DEC31, nullptr}; }
constexpr qx_opt_reading flag() { return {QX_OPT_FLAG, QX_NUM_DEC31, nullptr}; }
constexpr qx_opt_reading number(qx_num_field f) { return {QX_OPT_NUMBER, f, nullptr}; }
constexpr qx_opt_reading list(const qx_opt_list_form& l, qx_num_field f) { return {QX_OPT_LIST, f, &l}; }
constexpr qx_opt_reading name() { return {QX_OPT_NAME, QX_NUM_DEC31, nullptr}; }

bool in(char c, const char* letters) {
    for (; *letters; letters++)
        if (*letters == c) return true;
    return false;
}

qx_opt_reading create_reading(char c) {
    if (in(c, "fthx")) return flag();
    if (c == 'v') return {QX_OPT_FLAG_OR_LIST, QX_NUM_DEC32, &kVDriveList};
    if (c == 'd') return list(kMemberList, QX_NUM_DEC31);
    if (c == 'n') return name();
    if (in(c, "mrilpz")) return number(QX_NUM_DEC31);
    if (in(c, "bs")) return number(QX_NUM_HEX64);
    return none();
}

qx_opt_reading delete_reading(char c) {
    if (c == 'f') return flag();
    if (c == 'n') return name();
    return in(c, "tvds") ? number(QX_NUM_DEC31) : none();
}

qx_opt_reading reset_reading(char c) {
    if (c == 'f') return flag();
    if (c == 'b') return number(QX_NUM_HEX64);
    if (c == 's') return number(QX_NUM_DEC32);
    return in(c, "cdt") ? number(QX_NUM_DEC31) : none();
}

qx_opt_reading init_reading(char c, int32_t code) {
    if (c == 'f') return flag();
    if (c == 'n') return name();
    if (c == 's') return number(code == kInitHexCode ? QX_NUM_HEX32 : QX_NUM_DEC31);
    return in(c, "cdvm") ? number(QX_NUM_DEC31) : none();
}

qx_opt_reading get_reading(char c, int32_t code) {
    switch (c) {
    case 'f': return flag();
    case 'b': return number(QX_NUM_HEX64);
    case 'p': return number(QX_NUM_HEX32);
    case 's': return number(code == kGetLbaMapCode ? QX_NUM_HEX64 : QX_NUM_DEC32);
    case 'o': case 'r': return number(QX_NUM_DEC32);
    case 'n':
        if (qx_opt_get_count_most(code)) return number(QX_NUM_DEC31);
        return code == kGetRawCountCode ? number(QX_NUM_DEC32) : name();
    default: return in(c, "cdtvl") ? number(QX_NUM_DEC31) : none();
    }
}

qx_opt_reading set_value_reading(int32_t code) {
    if (code > kSetCodeLast) return number(QX_NUM_DEC32);
    if (one_of(code, kSetLbaCodes)) return number(QX_NUM_DEC64);
    if (code == kSetAddressListCode) return list(kAddressList, QX_NUM_DEC32);
    if (one_of(code, kSetMdListCodes)) return list(kMdList, QX_NUM_DEC32);
    if (one_of(code, kSetHex32Codes)) return number(QX_NUM_HEX32);
    if (one_of(code, kSetHex64Codes)) return number(QX_NUM_HEX64);
    return number(QX_NUM_DEC32);
}

qx_opt_reading set_reading(char c, int32_t code) {
    switch (c) {
    case 'f': return flag();
    case 'b': return number(QX_NUM_HEX64);
    case 'p': return number(QX_NUM_HEX32);
    case 'r': return number(QX_NUM_DEC32);
    case 'e': return number(one_of(code, kSetLbaCodes) ? QX_NUM_DEC64 : QX_NUM_HEX32);
    case 'n':
        if (one_of(code, kSetCountCodes)) return number(QX_NUM_DEC32);
        return code == kSetHexCountCode ? number(QX_NUM_HEX32) : name();
    case 's': return set_value_reading(code);
    case 'v': return list(kVDriveList, QX_NUM_DEC32);
    default: return in(c, "cimtdl") ? number(QX_NUM_DEC31) : none();
    }
}

// ---- reading values ---------------------------------------------------------------------------------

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
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character at `i`, NUL beyond the text.
char at(const qx_opt_walk* w, uint32_t i) { return i < w->len ? w->text[i] : '\0'; }

bool ends_value(char c) { return c == ' ' || c == '\0'; }

// Past blanks from `i`; false when `limit` of them stand there.
bool skip_blanks(const qx_opt_walk* w, uint32_t* i, uint32_t limit) {
    for (uint32_t n = 0; at(w, *i) == ' '; (*i)++)
        if (++n >= limit) return false;
    return true;
}

// The digit run at `i` as `rule` reads it, `*end` past it: false when it is no number of the field. The
// digit limit is the parsers' (a run of 20 is none, whatever its value).
bool read_digits(const qx_opt_walk* w, uint32_t i, num_rule rule, uint64_t* out, uint32_t* end) {
    const uint64_t base = rule.hex ? 16u : 10u;
    uint64_t v = 0;
    uint32_t n = 0;
    for (int32_t d; (d = digit_of(at(w, i + n), rule.hex)) >= 0; n++) {
        if (n + 1 >= kDigitsLimit) return false;
        if (v > (rule.highest - (uint64_t)d) / base) return false;
        v = v * base + (uint64_t)d;
    }
    if (n == 0) return false;
    *out = v;
    *end = i + n;
    return true;
}

// A number of `field` at `i` (blanks first), ended by a blank or the end of the text.
bool read_number(const qx_opt_walk* w, uint32_t i, qx_num_field field, uint64_t* out, uint32_t* end) {
    const num_rule rule = rule_of(field);
    return skip_blanks(w, &i, rule.hex ? kHexBlanks : kDecBlanks) && read_digits(w, i, rule, out, end) &&
           ends_value(at(w, *end));
}

// A list "n,n,..." of `field` at `i`, ended by a blank or the end of the text, within its form's
// characters and count.
bool read_list(const qx_opt_walk* w, uint32_t i, const qx_opt_list_form& form, qx_num_field field, qx_opt* o,
               uint32_t* end) {
    if (form.blanks_first && !skip_blanks(w, &i, kListBlanks)) return false;
    const uint32_t first = i;
    o->list_count = 0;
    for (;;) {
        uint64_t n = 0;
        if (!read_digits(w, i, rule_of(field), &n, &i)) return false;
        if (o->list_count >= form.most) return false;
        o->list[o->list_count++] = (uint32_t)n;
        if (at(w, i) != ',') break;
        i++;
    }
    if (!ends_value(at(w, i)) || i - first > form.chars) return false;
    *end = i;
    return true;
}

uint32_t word_end(const qx_opt_walk* w, uint32_t i) {
    while (!ends_value(at(w, i))) i++;
    return i;
}

// Past a value at `i`: its blanks, then up to the next blank.
uint32_t value_end(const qx_opt_walk* w, uint32_t i) {
    while (at(w, i) == ' ') i++;
    return word_end(w, i);
}

uint32_t skip_spaces(const qx_opt_walk* w, uint32_t i) {
    while (at(w, i) == ' ') i++;
    return i;
}

bool has_codes(char command) { return command == 'g' || command == 's' || command == 'i' || command == 'r'; }

// Whether n= of the command is a count or a name by the code.
bool n_by_code(char command) { return command == 'g' || command == 's'; }

bool is_name(const qx_opt_walk* w) { return qx_opt_reading_of(w->command, 'n', w->code).form == QX_OPT_NAME; }

// A word "c=" after the word at `i`.
bool code_word_after(const qx_opt_walk* w, uint32_t i) {
    for (i = word_end(w, i); (i = skip_spaces(w, i)) < w->len; i = word_end(w, i))
        if (at(w, i) == 'c' && at(w, i + 1) == '=') return true;
    return false;
}

// The code of the line, before the walk: its first c=, up to an n= that takes the rest of the text as a
// name. A second c=, or a c= that is no code, is left for the walk to refuse where it stands.
void find_code(qx_opt_walk* w) {
    for (uint32_t i = skip_spaces(w, 0); i < w->len; i = skip_spaces(w, i)) {
        const char c = at(w, i);
        if (at(w, i + 1) != '=') {
            i = word_end(w, i);
            continue;
        }
        if (c == 'c') {
            uint64_t code = 0;
            if (!read_number(w, i + 2, QX_NUM_DEC31, &code, &i)) {
                w->code_refused = true;
                return;
            }
            if (w->code_given) return;
            w->code = (int32_t)code;
            w->code_given = true;
            continue;
        }
        if (c == 'n' && w->command == 'i') return;
        if (c == 'n' && n_by_code(w->command)) {
            if (w->code_given ? is_name(w) : !code_word_after(w, i)) return;
            if (!w->code_given) {
                w->before_code_at = i;
                return;
            }
        }
        i = value_end(w, i + 2);
    }
}

int32_t refuse(qx_opt_walk* w, qx_opt_fault fault, char letter, uint32_t word) {
    w->fault = fault;
    w->fault_letter = letter;
    w->fault_at = word;
    w->ended = true;
    return -22;
}

int32_t refuse_value(qx_opt_walk* w, const qx_opt& o, bool is_list) {
    w->fault_value_at = o.value_at;
    w->fault_field = o.field;
    w->fault_list = is_list;
    return refuse(w, QX_OPT_NOT_NUMBER, o.letter, o.at);
}

// The value of option `o` (its letter and reading set), past its '='.
int32_t take_value(qx_opt_walk* w, qx_opt* o, const qx_opt_reading& r) {
    const uint32_t v = o->value_at;
    uint32_t end = v;
    if (r.form == QX_OPT_NAME) {
        o->form = QX_OPT_NAME;
        o->value_len = w->len - v;
        if (o->value_len > QX_OPT_NAME_MAX) return refuse(w, QX_OPT_NAME_LONG, o->letter, o->at);
        w->pos = w->len;
        w->ended = true;
        return 1;
    }
    if (r.form == QX_OPT_NUMBER) {
        o->form = QX_OPT_NUMBER;
        if (!read_number(w, v, r.field, &o->number, &end)) return refuse_value(w, *o, false);
    } else {
        o->form = QX_OPT_LIST;
        if (!read_list(w, v, *r.list, r.field, o, &end)) return refuse_value(w, *o, true);
    }
    o->value_len = end - v;
    w->pos = end;
    return 1;
}

}  // namespace

uint32_t qx_opt_get_count_most(int32_t code) {
    if (one_of(code, kGetRowCountCodes)) return kGetRowsMost;
    if (one_of(code, kGetHistoryCountCodes)) return kGetHistoryMost;
    return 0;
}

qx_opt_reading qx_opt_reading_of(char command, char letter, int32_t code) {
    switch (command) {
    case 'c': return create_reading(letter);
    case 'd': return delete_reading(letter);
    case 'r': return reset_reading(letter);
    case 'i': return init_reading(letter, code);
    case 'g': return get_reading(letter, code);
    case 's': return set_reading(letter, code);
    default: return none();
    }
}

void qx_opt_walk_start(qx_opt_walk* w, char command, const char* text, uint32_t len) {
    *w = qx_opt_walk{};
    w->text = text;
    uint32_t n = 0;
    while (n < len && text[n]) n++;
    w->len = n;
    w->command = command;
    w->code = !has_codes(command) ? QX_OPT_NO_CODE : command == 'i' ? kInitCodeDefault : 0;
    w->before_code_at = n;
    if (has_codes(command)) find_code(w);
}

int32_t qx_opt_next(qx_opt_walk* w, qx_opt* o) {
    if (w->fault != QX_OPT_OK) return -22;
    w->pos = skip_spaces(w, w->pos);
    if (w->ended || w->pos >= w->len) {
        w->ended = true;
        return 0;
    }
    const uint32_t i = w->pos;
    const char c = at(w, i);
    *o = qx_opt{};
    o->letter = c;
    o->at = i;
    const qx_opt_reading r = qx_opt_reading_of(w->command, c, w->code);
    o->field = r.field;
    const char next = at(w, i + 1);
    if (r.form == QX_OPT_NONE) return refuse(w, QX_OPT_NOT_OPTION, c, i);
    if ((r.form == QX_OPT_FLAG || r.form == QX_OPT_FLAG_OR_LIST) && ends_value(next)) {
        o->form = QX_OPT_FLAG;
        w->pos = i + 1;
        return 1;
    }
    if (r.form == QX_OPT_FLAG || (r.form == QX_OPT_FLAG_OR_LIST && next != '='))
        return refuse(w, QX_OPT_NOT_OPTION, c, i);
    if (next != '=') return refuse(w, QX_OPT_NO_VALUE, c, i);
    if (i == w->before_code_at) return refuse(w, QX_OPT_BEFORE_CODE, c, i);
    const uint32_t bit = c >= 'a' && c <= 'z' ? 1u << (uint32_t)(c - 'a') : 0;
    if (w->given & bit) return refuse(w, QX_OPT_TWICE, c, i);
    w->given |= bit;
    o->value_at = i + 2;
    return take_value(w, o, r);
}

qx_opt_fault qx_opt_check(qx_opt_walk* w, char command, const char* text, uint32_t len) {
    qx_opt_walk_start(w, command, text, len);
    qx_opt o;
    while (qx_opt_next(w, &o) > 0) {
    }
    return w->fault;
}

uint32_t qx_opt_describe(const qx_opt_walk* w, char* out, uint32_t size, uint32_t shown_max) {
    const uint32_t word = w->fault_at;
    const uint32_t value = w->fault_value_at;
    const uint32_t word_len = word_end(w, word) - word;
    uint32_t value_len = 0;
    while (!ends_value(at(w, value + value_len))) value_len++;
    const int shown_word = (int)(word_len < shown_max ? word_len : shown_max);
    const int shown_value = (int)(value_len < shown_max ? value_len : shown_max);
    const char c = w->fault_letter;
    int n = 0;
    switch (w->fault) {
    case QX_OPT_OK: n = snprintf(out, size, "no fault"); break;
    case QX_OPT_NOT_NUMBER:
        n = snprintf(out, size, "%c=%.*s is not a number the option takes", c, shown_value, w->text + value);
        break;
    case QX_OPT_NO_VALUE:
        n = snprintf(out, size, "%.*s is not an option of the command: %c takes a value after '='", shown_word,
                     w->text + word, c);
        break;
    case QX_OPT_NOT_OPTION:
        n = snprintf(out, size, "%.*s is not an option of the command", shown_word, w->text + word);
        break;
    case QX_OPT_TWICE: n = snprintf(out, size, "%c= is given twice", c); break;
    case QX_OPT_BEFORE_CODE:
        n = snprintf(out, size, "n= stands before c=, whose code says whether n= is a count or a name: give c= first");
        break;
    case QX_OPT_NAME_LONG:
        n = snprintf(out, size, "n= takes a name of at most %u characters", QX_OPT_NAME_MAX);
        break;
    }
    return n < 0 ? 0 : (uint32_t)n;
}
