#pragma once
// Whether every backslash of a line starts an escape a full JSON parse accepts. Backslashes are
// paired from the start of the line, which matches the strings of any line that is valid JSON
// otherwise. Tool output is full of escapes, so this runs over most of the bytes counted: whole
// blocks of 64 bytes go through the processor's vector units where it has them.
#include <string_view>
#include <vector>

namespace project_activity {

// The ways to check: the portable byte loop, and the vector kernels.
enum class EscapeKernel { Bytes, Sse2, Avx512, Neon };

// The kernels this build and processor can run, the byte loop first.
std::vector<EscapeKernel> available_escape_kernels();

// With the fastest kernel available.
bool escapes_ok(std::string_view line);
// With `kernel`, which must be one of available_escape_kernels().
bool escapes_ok(std::string_view line, EscapeKernel kernel);

}  // namespace project_activity
