/*
 * Moves management requests and answers over a stream socket as a fixed-size head followed by as
 * many data bytes as the head announces. Requests can be read in two ways, by blocking on the
 * socket or from a buffer that is still filling, and both pass the head through the same checks.
 * The checks come before the data is stored, so a refused length never sizes a buffer. After a
 * failed read the stream may stand in the middle of a frame, so the connection cannot be picked up
 * again at a frame boundary.
 */
#include "mgmt_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace pellmor::mgmt::wire {

namespace {

// Request head: magic, kind, path, data_in, 0, data length, pause_ms, CDB.
constexpr size_t kRequestHead = kRequestHeadBytes;
// Answer head: magic, SRB status, 3 zero bytes, data length.
constexpr size_t kAnswerHead = 12;

// Numbers travel in the host's byte order, so both ends must share it; memcpy lets the field sit
// at any alignment.
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
uint32_t get32(const uint8_t* p) { uint32_t v; memcpy(&v, p, sizeof v); return v; }

// A stream socket may take only part of the bytes, so this loops until all are sent. MSG_NOSIGNAL
// turns a vanished peer into a false return instead of a SIGPIPE. With n = 0 it succeeds without a
// call, which frames without data rely on.
bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A recv of 0 means the peer closed, which counts as failure while bytes are still owed.
bool read_all(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The head of a request: false (with the reason) when it is malformed or beyond the bounds; the data's
// length in `*length`.
bool take_head(const uint8_t* head, Request* r, uint32_t* length, std::string* error)
{
    if (get32(head) != kMagic) return *error = "not a management frame", false;
    const uint8_t kind = head[4];
    // The range is checked before the cast, so `r->kind` holds only 1 to 4.
    if (kind < static_cast<uint8_t>(Kind::Cdb) || kind > static_cast<uint8_t>(Kind::Stop))
        return *error = "unknown request kind " + std::to_string(kind), false;
    *length = get32(head + 8);
    if (*length > kMaxData) return *error = "data length " + std::to_string(*length) + " beyond the bound", false;
    r->kind = static_cast<Kind>(kind);
    r->path = head[5];
    r->data_in = head[6] != 0;
    r->pause_ms = get32(head + 12);
    // Applies to every kind, not just Pause. By now other fields of `*r` are already written, so a
    // refused request must not be used.
    if (r->pause_ms > kMaxPauseMs) return *error = "pause beyond the bound", false;
    memcpy(r->cdb.data(), head + 16, r->cdb.size());
    return true;
}

}  // namespace

bool send_request(int fd, const Request& r)
{
    uint8_t head[kRequestHead] = {};
    put32(head, kMagic);
    head[4] = static_cast<uint8_t>(r.kind);
    head[5] = r.path;
    head[6] = r.data_in ? 1 : 0;
    put32(head + 8, static_cast<uint32_t>(r.data.size()));
    put32(head + 12, r.pause_ms);
    memcpy(head + 16, r.cdb.data(), r.cdb.size());
    return write_all(fd, head, sizeof head) && write_all(fd, r.data.data(), r.data.size());
}

bool read_request(int fd, Request* r, std::string* error)
{
    uint8_t head[kRequestHead];
    if (!read_all(fd, head, sizeof head)) return *error = "connection closed", false;
    uint32_t length = 0;
    if (!take_head(head, r, &length, error)) return false;
    r->data.assign(length, 0);
    if (!read_all(fd, r->data.data(), length)) return *error = "connection closed inside a frame", false;
    return true;
}

Decode decode_request(const uint8_t* bytes, size_t size, Request* r, size_t* used, std::string* error)
{
    if (size < kRequestHead) return Decode::Incomplete;
    uint32_t length = 0;
    if (!take_head(bytes, r, &length, error)) return Decode::Bad;
    // The size is known to be at least 32 here, so the subtraction cannot wrap. With 40 bytes
    // received and a length of 16, 8 < 16 means wait; the caller comes back with the same frame
    // from its first byte.
    if (size - kRequestHead < length) return Decode::Incomplete;
    r->data.assign(bytes + kRequestHead, bytes + kRequestHead + length);
    *used = kRequestHead + length;
    // Bytes past `*used` belong to the next request: a length of 16 uses 48 bytes.
    return Decode::Done;
}

std::vector<uint8_t> encode_answer(const Answer& a)
{
    // Zero filling also sets bytes 5 to 7 of the head, which are not written below.
    std::vector<uint8_t> bytes(kAnswerHead + a.data.size(), 0);
    put32(bytes.data(), kMagic);
    bytes[4] = a.srb_status;
    put32(bytes.data() + 8, static_cast<uint32_t>(a.data.size()));
    std::copy(a.data.begin(), a.data.end(), bytes.begin() + kAnswerHead);
    return bytes;
}

bool send_answer(int fd, const Answer& a)
{
    const std::vector<uint8_t> bytes = encode_answer(a);
    return write_all(fd, bytes.data(), bytes.size());
}

bool read_answer(int fd, Answer* a, std::string* error)
{
    uint8_t head[kAnswerHead];
    if (!read_all(fd, head, sizeof head)) return *error = "the machine closed the connection before answering", false;
    if (get32(head) != kMagic) return *error = "not a management answer", false;
    const uint32_t length = get32(head + 8);
    if (length > kMaxData) return *error = "answer length beyond the bound", false;
    a->srb_status = head[4];
    a->data.assign(length, 0);
    if (!read_all(fd, a->data.data(), length)) return *error = "the machine closed the connection before answering", false;
    return true;
}

}  // namespace pellmor::mgmt::wire
