#pragma once
// Every bound the protocol sets, in one place. The texts of the errors that
// report them stay beside the checks.
#include <cstddef>
#include <cstdint>

namespace korvel {

// The longest JSON text of one line, each way, the line feed not included.
inline constexpr std::size_t kMaxLineBytes = 100663296;  // 96 MiB
// How deeply arrays and objects of a request may nest.
inline constexpr std::size_t kMaxNesting = 127;
// The largest request id; ids start at 1.
inline constexpr std::uint64_t kMaxRequestId = 9007199254740991;  // 2^53 - 1
// Requests in flight at once, and file handles open at once.
inline constexpr std::size_t kMaxRequestsInFlight = 128;
inline constexpr std::size_t kMaxOpenHandles = 128;

// File content read or written in one request: this length is accepted, one
// byte more is refused.
inline constexpr std::size_t kContentLimit = std::size_t{64} << 20;
// Entries one "readdir" answers with; also its default.
inline constexpr std::uint64_t kReaddirLimit = 100001;

// Arguments of one git run, and the range of its "maxOutputBytes" (standard
// output and standard error together); the top of the range is the default.
inline constexpr std::size_t kMaxGitArguments = 4096;
inline constexpr std::uint64_t kMinOutputLimit = 1024;
inline constexpr std::uint64_t kMaxOutputLimit = 67108864;  // 64 MiB

}  // namespace korvel
