#pragma once
// The agent's seam to the operating system: every call that differs between
// macOS and Linux is declared here and defined once per system (darwin.cpp,
// linux.cpp). Code outside this folder never asks which system it runs on.

namespace korvel::platform {

// ---- file system ----

// ---- processes ----

}  // namespace korvel::platform
