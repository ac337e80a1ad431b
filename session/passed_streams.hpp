#pragma once
// Descriptors sent along with a line over the session socket (SCM_RIGHTS,
// the same on Linux and macOS): a relay hands the daemon its standard input
// and output with its attach request.
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

// The most descriptors one message may carry; a message with more is refused.
constexpr std::size_t kMaxPassed = 2;

// Writes text on a blocking socket, the descriptors going with its first
// byte; false at an error.
bool sendWithDescriptors(int socket, std::string_view text, std::initializer_list<int> fds);

// Reads up to size bytes like read(2), and appends the descriptors that came
// with them to passed, marked close-on-exec. Returns -1 with errno EBADMSG
// when more descriptors came than kMaxPassed (those are closed).
ssize_t receiveWithDescriptors(int socket, char* buffer, std::size_t size, std::vector<korvel::UniqueFd>& passed);

}  // namespace korvel::session
