#pragma once
#include <string>

namespace korvel::test {

// prefix followed by n in decimal (g++ 12 warns falsely on a one-letter
// literal plus std::to_string).
inline std::string numbered(std::string prefix, long n) {
  prefix += std::to_string(n);
  return prefix;
}

}  // namespace korvel::test
