// Which system this is built for, as a constant, so that code outside this
// folder can tell the systems apart (in if constexpr, or in what a test
// expects) without a preprocessor condition of its own.
#pragma once

namespace vault {

inline constexpr bool kIsWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

}  // namespace vault
