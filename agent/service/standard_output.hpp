#pragma once
#include "core/wire/output_writer.hpp"

namespace korvel {

// The writer of standard output every reply, event and hello goes through.
OutputWriter& standardOutput();

}  // namespace korvel
