#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/test_env.h"

namespace quillory::fuzz {

// One test home for the whole fuzz process (made on first use, removed at exit): the
// targets call this from LLVMFuzzerInitialize or their first input.
test::TestEnv& env();

// The input as a string, NUL bytes and all.
inline std::string bytes(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Ends the process with a message, so libFuzzer records the input as a finding.
[[noreturn]] void violation(const std::string& what, const std::string& detail = "");

}  // namespace quillory::fuzz
