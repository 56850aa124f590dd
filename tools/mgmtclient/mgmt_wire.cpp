#include "mgmt_wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace pellmor::mgmt::wire {

namespace {

// Request head: magic, kind, path, data_in, 0, data length, pause_ms, CDB.
constexpr size_t kRequestHead = 32;
// Answer head: magic, SRB status, 3 zero bytes, data length.
constexpr size_t kAnswerHead = 12;

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
uint32_t get32(const uint8_t* p) { uint32_t v; memcpy(&v, p, sizeof v); return v; }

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
    if (get32(head) != kMagic) return *error = "not a management frame", false;
    const uint8_t kind = head[4];
    if (kind < static_cast<uint8_t>(Kind::Cdb) || kind > static_cast<uint8_t>(Kind::Stop))
        return *error = "unknown request kind " + std::to_string(kind), false;
    const uint32_t length = get32(head + 8);
    if (length > kMaxData) return *error = "data length " + std::to_string(length) + " beyond the bound", false;
    r->kind = static_cast<Kind>(kind);
    r->path = head[5];
    r->data_in = head[6] != 0;
    r->pause_ms = get32(head + 12);
    if (r->pause_ms > kMaxPauseMs) return *error = "pause beyond the bound", false;
    memcpy(r->cdb.data(), head + 16, r->cdb.size());
    r->data.assign(length, 0);
    if (!read_all(fd, r->data.data(), length)) return *error = "connection closed inside a frame", false;
    return true;
}

bool send_answer(int fd, const Answer& a)
{
    uint8_t head[kAnswerHead] = {};
    put32(head, kMagic);
    head[4] = a.srb_status;
    put32(head + 8, static_cast<uint32_t>(a.data.size()));
    return write_all(fd, head, sizeof head) && write_all(fd, a.data.data(), a.data.size());
}

bool read_answer(int fd, Answer* a, std::string* error)
{
    uint8_t head[kAnswerHead];
    if (!read_all(fd, head, sizeof head)) return *error = "the machine closed the connection", false;
    if (get32(head) != kMagic) return *error = "not a management answer", false;
    const uint32_t length = get32(head + 8);
    if (length > kMaxData) return *error = "answer length beyond the bound", false;
    a->srb_status = head[4];
    a->data.assign(length, 0);
    if (!read_all(fd, a->data.data(), length)) return *error = "the machine closed the connection", false;
    return true;
}

}  // namespace pellmor::mgmt::wire
