// Frames on a running machine's management socket. A request carries what one SRB carries (an ATA
// PASS-THROUGH(16) CDB and its data, or a private control block), a pause in the machine's own time, or
// the word to stop serving; the answer carries the SRB status and the data as the driver left it.
//
// The machine reads requests from any local process, so every length is checked against a bound before
// anything is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pellmor::mgmt::wire {

inline constexpr uint32_t kMagic = 0x514D4D50u;  // "PMMQ"
inline constexpr uint32_t kMaxData = 0x10000 + 0x1000;  // the largest log transfer and a control block's head
inline constexpr uint32_t kMaxPauseMs = 60000;
inline constexpr uint32_t kRequestHeadBytes = 32;
inline constexpr uint32_t kMaxRequestBytes = kRequestHeadBytes + kMaxData;  // a whole request frame at most

enum class Kind : uint8_t { Cdb = 1, Control = 2, Pause = 3, Stop = 4 };

struct Request {
    Kind kind = Kind::Cdb;
    uint8_t path = 0;            // Cdb: the host LUN's path
    bool data_in = false;        // Cdb: the data moves to the sender
    uint32_t pause_ms = 0;       // Pause
    std::array<uint8_t, 16> cdb{};
    std::vector<uint8_t> data;   // Cdb: the data buffer; Control: the whole block
};

struct Answer {
    uint8_t srb_status = 0;
    std::vector<uint8_t> data;
};

// Blocking transfers on a connected stream socket; false when the peer went away, sent a malformed
// frame or a length beyond the bounds (`error` says which).
bool send_request(int fd, const Request& r);
bool read_request(int fd, Request* r, std::string* error);
bool send_answer(int fd, const Answer& a);
bool read_answer(int fd, Answer* a, std::string* error);

// A request from the bytes received so far, for a reader that does not wait for the rest: Incomplete
// (nothing taken), Done (`*used` bytes were the frame), or Bad (`error` says why). A head is checked as
// soon as it is whole, so a bad one is refused before its data arrives.
enum class Decode { Incomplete, Done, Bad };
Decode decode_request(const uint8_t* bytes, size_t size, Request* r, size_t* used, std::string* error);
// An answer's bytes as send_answer writes them.
std::vector<uint8_t> encode_answer(const Answer& a);

}  // namespace pellmor::mgmt::wire
