// Conversions between Python argument objects and core values, each failing with the
// module's argument messages ("argument '{name}': ...").
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_blocks.hpp"
#include "owned_ref.hpp"
#include "table.hpp"

namespace korvante::py {

// A str's UTF-8 bytes, strictly (a lone surrogate raises UnicodeEncodeError).
std::string utf8_of(PyObject* text);
// A new str from UTF-8 bytes.
OwnedRef str_object(std::string_view utf8);
// A new list holding each value of the column as a str.
OwnedRef string_list(const StringColumn& strings);

// `name` must be a str.
std::string text_argument(const char* name, PyObject* value);
// None (or not given) or a str.
std::optional<std::string> optional_text_argument(const char* name, PyObject* value);
// The os.fspath protocol, a str result only, encoded with the file-system encoding.
std::string path_argument(PyObject* value);
// A bytes object (subclasses too); the view lives as long as the object.
std::span<const std::uint8_t> bytes_argument(PyObject* value);
// None (or not given) or an int from 0 to 4294967295 (OverflowError outside).
std::optional<std::uint32_t> optional_u32_argument(const char* name, PyObject* value);
// None (or not given) or any object with __index__ (NumPy integer scalars too) from 0 to
// 4294967295 (OverflowError outside).
std::optional<std::uint32_t> optional_index_u32_argument(const char* name, PyObject* value);
// None (or not given) or an int from 0 to 65535 (OverflowError outside).
std::optional<std::uint16_t> optional_u16_argument(const char* name, PyObject* value);
// An int from 0 to 65535 as it is, or nothing for any other object or value; never raises.
std::optional<std::uint16_t> u16_value(PyObject* value);
// A Python bool or a NumPy boolean scalar; `fallback` when not given.
bool bool_argument(const char* name, PyObject* value, bool fallback);
// A new bytes object holding the blocks' content. Each block is released as soon as it has
// been copied (with the interpreter lock released), so the bytes are never held twice.
OwnedRef bytes_from_blocks(ByteBlocks blocks);
// A sequence of str that is not itself a str.
std::vector<std::string> name_list_argument(const char* name, PyObject* value);

}  // namespace korvante::py
