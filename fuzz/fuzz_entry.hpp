// Fuzz entry points over the network reader. Each takes arbitrary bytes, must never crash, and
// aborts (after printing what broke) when a property of the reader and writer does not hold.
// They are shared by the libFuzzer binaries and by the plain replay driver that CI runs over
// the seed corpus and the regression inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvante::fuzz {

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

// The whole-file read from bytes. A file that reads is written back and read again: the first
// round trip keeps every value except where the format changes it, and from the second write
// on the image is stable.
int fuzz_read_network(const std::uint8_t* data, std::size_t size);

// The header-only read: the same result over a file and over bytes, and the same error as the
// whole-file read whenever it fails.
int fuzz_read_header(const std::uint8_t* data, std::size_t size);

// The selective read, with field names chosen from the decoded schemas by the input's last
// bytes: when the full read succeeds it gives the full network restricted to those fields.
int fuzz_read_selected(const std::uint8_t* data, std::size_t size);

// Reads on several threads, in slices of one to four rows, against one thread's: the same
// network or the same error; a read that leaves the links out gives the same nodes; a network
// that reads is written on several threads into one thread's bytes, or refused as by one.
int fuzz_read_parallel(const std::uint8_t* data, std::size_t size);

// The Arrow import over schemas, arrays and streams built from the input over memory the
// harness owns: a well-formed structure imports with the values put in, a malformed one is
// refused, a failing stream is reported, and every structure is released once.
int fuzz_import_arrow(const std::uint8_t* data, std::size_t size);

// The copy of a packed string column a caller hands to the write: the values of a reading that
// checks each one, or the same first row at fault.
int fuzz_packed_strings(const std::uint8_t* data, std::size_t size);

// The entry of that name ("read_network", "read_header", "read_selected", "read_parallel",
// "import_arrow", "packed_strings"), or null.
FuzzEntry find_fuzz_entry(std::string_view name);

}  // namespace korvante::fuzz
