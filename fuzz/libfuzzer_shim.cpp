// libFuzzer's entry, bound at build time to one entry point of fuzz_entry.hpp.
#include "fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvante::fuzz::KORVANTE_FUZZ_ENTRY(data, size);
}
