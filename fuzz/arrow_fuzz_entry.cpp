// The Arrow import over structures built from the input: a table or one array, given directly or
// through a stream (which may fail), in batches of chunks with offsets, nulls, string layouts,
// dictionaries and string views. Every buffer is an exact-size allocation of the harness, so that
// AddressSanitizer sees any read outside it. The harness keeps the values it put in; a clean
// structure must import with exactly those values, and one corrupted in a way a consumer can see
// must be refused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_decode.hpp"
#include "fuzz_entry.hpp"
#include "text.hpp"

namespace korvante::fuzz {
namespace {

using arrow::Refusal;

// Prints which property broke and aborts, so the fuzzer keeps the input as a crash; every failed
// check of the harness ends here.
[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

// A false condition never returns, so code after a require may rely on what it checked.
void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

// Used by corrupt to push an offset next to the int64 maximum, and to make lengths of null chunks
// whose sum passes it.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The fuzz input, read front to back; zeros once it runs out.
class Input {
 public:
  // Holds the pointer without copying, so the input bytes must outlive the Input.
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end every call yields 0, so a short input still builds a whole plan: each later pick
  // gives 0 and each flip false.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A value in [0, count); count must be non-zero because it divides. Example: byte 7 with count 4
  // gives 3.
  std::size_t pick(std::size_t count) { return byte() % count; }
  // Only the lowest bit counts, so bytes 2 and 4 both give false.
  bool flip() { return byte() & 1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// How the buffers of a type are laid out. fixed: a bitmap and width-byte values; bits: a bitmap
// and value bits; offsets32/64: a bitmap, offsets and bytes; views: a bitmap, 16-byte views, data
// buffers and maybe a sizes list; null: no buffers; dictionary: indexes into a string array.
enum class Layout { fixed, bits, offsets32, offsets64, views, null, dictionary };

// format is the string given to the import; for a dictionary it names the index type, and the
// entries' type sits in the schema's dictionary.
struct Type {
  const char* format;
  Layout layout;
  std::size_t width;  // bytes per value (or per index of a dictionary)
  const char* kind;   // the kind the import gives it
};

// build draws an entry from this table by index. Entries 12 to 14 are also read by position into
// kStringTypes, so reordering the table changes what that holds.
constexpr Type kTypes[] = {
    {"c", Layout::fixed, 1, "int"},         {"s", Layout::fixed, 2, "int"},
    {"i", Layout::fixed, 4, "int"},         {"l", Layout::fixed, 8, "int"},
    {"C", Layout::fixed, 1, "uint"},        {"S", Layout::fixed, 2, "uint"},
    {"I", Layout::fixed, 4, "uint"},        {"L", Layout::fixed, 8, "uint"},
    {"e", Layout::fixed, 2, "float"},       {"f", Layout::fixed, 4, "float"},
    {"g", Layout::fixed, 8, "float"},       {"b", Layout::bits, 0, "bool"},
    {"u", Layout::offsets32, 4, "string"},  {"U", Layout::offsets64, 8, "string"},
    {"vu", Layout::views, 16, "string"},    {"n", Layout::null, 0, "null"},
    {"c", Layout::dictionary, 1, "string"}, {"s", Layout::dictionary, 2, "string"},
    {"i", Layout::dictionary, 4, "string"}, {"l", Layout::dictionary, 8, "string"},
    {"C", Layout::dictionary, 1, "string"}, {"S", Layout::dictionary, 2, "string"},
    {"I", Layout::dictionary, 4, "string"}, {"L", Layout::dictionary, 8, "string"},
    {"tdD", Layout::fixed, 4, "other"},
};
// The string layouts a dictionary may hold. build_leaf finds the entry type by comparing format
// pointers, not text, with these. That matches only because build takes the dictionary's format
// from this same array.
constexpr Type kStringTypes[] = {kTypes[12], kTypes[13], kTypes[14]};

// One name per field; a table has at most four fields, since build picks 1 + pick(4) of them.
constexpr const char* kNames[] = {"a", "b", "c", "d"};

// A value as the harness put it: nothing for a null, else its bytes (one byte 0/1 for a bool).
using Value = std::optional<std::string>;

// Memory the harness owns: every buffer an exact-size allocation, freed at the end of the input.
class Arena {
 public:
  // make_unique value-initialises the array, so every block starts zeroed. Bitmaps can then be
  // built by OR-ing bits in, and unused view bytes stay zero.
  std::uint8_t* bytes(std::size_t count) {
    blocks_.push_back(std::make_unique<std::uint8_t[]>(count));
    return blocks_.back().get();
  }
  // A zeroed block of count * sizeof(T) bytes, seen as T.
  template <typename T>
  T* items(std::size_t count) {
    return reinterpret_cast<T*>(bytes(count * sizeof(T)));
  }
  // Zeroed structures whose addresses never move, because the vectors hold pointers to them.
  ArrowArray* array() { return arrays_.emplace_back(std::make_unique<ArrowArray>()).get(); }
  ArrowSchema* schema() { return schemas_.emplace_back(std::make_unique<ArrowSchema>()).get(); }

 private:
  // Everything is freed together when the Arena goes out of scope at the end of fuzz_import_arrow.
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::unique_ptr<ArrowArray>> arrays_;
  std::vector<std::unique_ptr<ArrowSchema>> schemas_;
};

// Releases of the structures handed to the import are counted, to prove each happens once.
void count_array_release(ArrowArray* array) {
  // private_data points at Plan::releases. Clearing release marks the structure released, as the C
  // data interface expects of a release callback.
  ++*static_cast<int*>(array->private_data);
  array->release = nullptr;
}
void count_schema_release(ArrowSchema* schema) {
  ++*static_cast<int*>(schema->private_data);
  schema->release = nullptr;
}
// Children, dictionaries and field schemas are owned by the Arena, so releasing them only marks
// them released.
void no_release(ArrowArray* array) {
  array->release = nullptr;
}
void no_release(ArrowSchema* schema) {
  schema->release = nullptr;
}

// A buffer of `count` bytes, which the input may make NULL when it is empty.
std::uint8_t* buffer(Input& in, Arena& arena, std::size_t count) {
  // Only an empty buffer may become NULL. A non-empty one always gets exactly count bytes, so a
  // read past its end is outside the allocation.
  if (count == 0 && in.flip()) return nullptr;
  return arena.bytes(count);
}

// The pointer list starts zeroed, so any slot the caller leaves unset (such as a missing bitmap in
// slot 0) is NULL.
const void** buffer_list(Arena& arena, ArrowArray& array, std::int64_t count) {
  array.n_buffers = count;
  array.buffers = arena.items<const void*>(static_cast<std::size_t>(count));
  return array.buffers;
}

// The validity of `items` values: a bitmap (or none) and a null count, exact or unknown.
std::vector<bool> validity(Input& in, Arena& arena, ArrowArray& array, std::int64_t items) {
  std::vector<bool> nulls(static_cast<std::size_t>(items), false);
  // Half the time there is no bitmap: every value is valid, and the null count is either 0 or the
  // unknown -1.
  if (!in.flip()) {
    array.null_count = in.flip() ? -1 : 0;
    return nulls;
  }
  // The bitmap covers the values before the offset too. With no items it may be NULL, and then the
  // loop below never writes to it.
  auto* bitmap = buffer(in, arena, static_cast<std::size_t>((items + 7) / 8));
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < items; ++i) {
    // About one value in four is null; a null leaves its bit clear.
    nulls[i] = in.pick(4) == 0;
    if (!nulls[i]) bitmap[i / 8] |= std::uint8_t(1u << (i % 8));
    // Only values from the offset on are counted, since items = offset + length. Example: offset 2
    // with nulls at 0 and 3 gives a count of 1.
    count += nulls[i] && i >= array.offset;
  }
  array.buffers[0] = bitmap;
  // Either the exact count of visible nulls or -1, which a consumer must work out from the bitmap.
  array.null_count = in.flip() ? -1 : count;
  return nulls;
}

std::string random_text(Input& in) {
  // One text in four is 13 to 32 bytes, too long to sit inline in a view. The rest are 0 to 12
  // bytes.
  std::string text(in.pick(4) == 0 ? 13 + in.pick(20) : in.pick(13), '\0');
  // A third of the characters are arbitrary bytes, so texts may be invalid UTF-8. The rest are
  // lowercase letters.
  for (char& c : text) c = static_cast<char>(in.pick(3) == 0 ? in.byte() : 'a' + in.pick(26));
  return text;
}

// Declared ahead because build_leaf builds both plain string arrays and dictionary entries through
// it.
void build_strings(Input& in, Arena& arena, const Type& type, ArrowArray& array, std::int64_t items,
                   std::vector<Value>& values);

// Fills `array` (already holding its offset and length) with `items` = offset + length values
// of the type, and gives them in `values`.
void build_leaf(Input& in, Arena& arena, const ArrowSchema& schema, const Type& type,
                ArrowArray& array, std::vector<Value>& values) {
  // Values before the offset are built too, so the import must skip them. values is indexed from
  // 0, not from the offset.
  const std::int64_t items = array.offset + array.length;
  // The array belongs to the Arena; a release only marks it released.
  array.release = no_release;
  values.assign(static_cast<std::size_t>(items), Value{});
  // A null array keeps n_buffers at 0 and every value absent. Its null count is its length or
  // unknown.
  if (type.layout == Layout::null) {
    array.null_count = in.flip() ? -1 : array.length;
    return;
  }
  if (type.layout == Layout::offsets32 || type.layout == Layout::offsets64 ||
      type.layout == Layout::views) {
    return build_strings(in, arena, type, array, items, values);
  }
  // Slot 0 holds the bitmap, slot 1 the values, or the indexes for a dictionary.
  buffer_list(arena, array, 2);
  const std::vector<bool> nulls = validity(in, arena, array, items);
  if (type.layout == Layout::bits) {
    // Value bits get their own bitmap. The expected value is one byte 0 or 1, kept only for valid
    // rows.
    auto* bits = buffer(in, arena, static_cast<std::size_t>((items + 7) / 8));
    for (std::int64_t i = 0; i < items; ++i) {
      const bool bit = in.flip();
      if (bit) bits[i / 8] |= std::uint8_t(1u << (i % 8));
      if (!nulls[i]) values[i] = std::string(1, static_cast<char>(bit));
    }
    array.buffers[1] = bits;
    return;
  }
  // items * width bytes; for a dictionary these are the indexes.
  auto* data = buffer(in, arena, static_cast<std::size_t>(items) * type.width);
  array.buffers[1] = data;
  if (type.layout == Layout::fixed) {
    for (std::int64_t i = 0; i < items; ++i) {
      // Raw input bytes, so floats may be any bit pattern, NaNs included. The expected value is
      // those same bytes.
      for (std::size_t b = 0; b < type.width; ++b) data[i * type.width + b] = in.byte();
      if (!nulls[i])
        values[i] = std::string(reinterpret_cast<char*>(data + i * type.width), type.width);
    }
    return;
  }
  // A dictionary of strings: its entries (with their own offset and nulls), then the indexes.
  const Type& entry_type =
      *std::find_if(std::begin(kStringTypes), std::end(kStringTypes),
                    [&](const Type& type) { return type.format == schema.dictionary->format; });
  // The dictionary array has its own offset of 0 to 2 and length of 1 to 5. Its entries are built
  // for offset + length values, and may include nulls.
  ArrowArray* entries = arena.array();
  entries->offset = static_cast<std::int64_t>(in.pick(3));
  entries->length = 1 + static_cast<std::int64_t>(in.pick(5));
  std::vector<Value> entry_values;
  build_strings(in, arena, entry_type, *entries, entries->offset + entries->length, entry_values);
  entries->release = no_release;
  array.dictionary = entries;
  for (std::int64_t i = 0; i < items; ++i) {
    // Indexes lie in [0, length) and count from the dictionary's offset. Example: dictionary
    // offset 2 and index 1 expect entry_values[3].
    const std::uint64_t index = in.pick(static_cast<std::size_t>(entries->length));
    // An index is at most 4, so keeping only the low width bytes loses nothing, even for a
    // one-byte index.
    std::memcpy(data + i * type.width, &index, type.width);  // little-endian
    if (!nulls[i]) values[i] = entry_values[static_cast<std::size_t>(entries->offset + index)];
  }
}

void build_strings(Input& in, Arena& arena, const Type& type, ArrowArray& array, std::int64_t items,
                   std::vector<Value>& values) {
  // Every value starts out null; only valid rows are filled in below.
  values.assign(static_cast<std::size_t>(items), Value{});
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (std::int64_t i = 0; i < items; ++i) {
    texts.push_back(random_text(in));
    total += texts.back().size();
  }
  if (type.layout == Layout::views) {
    // Zero to two data buffers for texts longer than 12 bytes.
    const std::int64_t data_buffers = static_cast<std::int64_t>(in.pick(3));
    // The list of buffer sizes may be left out only when there are no data buffers. The array then
    // has just the bitmap and the views.
    const bool sizes_left_out = data_buffers == 0 && in.flip();
    // The order is bitmap, views, each data buffer, then the sizes list.
    buffer_list(arena, array, sizes_left_out ? 2 : 3 + data_buffers);
    const std::vector<bool> nulls = validity(in, arena, array, items);
    // Long values go to a data buffer of the input's choice; each buffer is sized to its share.
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(data_buffers), 0);
    std::vector<std::pair<std::int32_t, std::int32_t>> places(texts.size(), {0, 0});
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Texts of up to 12 bytes sit inline in their view.
      if (texts[i].size() <= 12) continue;
      // With no data buffer a long text is cut to 12 bytes so it fits inline. The cut text is also
      // what is expected.
      if (data_buffers == 0)
        texts[i].resize(12);
      else {
        // Each long text is appended to a buffer of the input's choice; places records the buffer
        // index and start. Example: texts of 20 and 15 bytes both in buffer 1 start at 0 and 20,
        // and size it 35.
        const auto b = static_cast<std::int32_t>(in.pick(static_cast<std::size_t>(data_buffers)));
        places[i] = {b, static_cast<std::int32_t>(sizes[b])};
        sizes[b] += static_cast<std::int64_t>(texts[i].size());
      }
    }
    std::vector<std::uint8_t*> data;
    for (std::int64_t b = 0; b < data_buffers; ++b) {
      // A buffer that got no long text has size 0 and may be NULL.
      data.push_back(buffer(in, arena, static_cast<std::size_t>(sizes[b])));
      array.buffers[2 + b] = data.back();
    }
    if (!sizes_left_out) {
      // One int64 per data buffer; with none the list is NULL but still present as a slot.
      auto* size_list = data_buffers == 0 ? nullptr : arena.items<std::int64_t>(data_buffers);
      for (std::int64_t b = 0; b < data_buffers; ++b) size_list[b] = sizes[b];
      array.buffers[2 + data_buffers] = size_list;
    }
    auto* views = buffer(in, arena, static_cast<std::size_t>(items) * 16);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::uint8_t* view = views + i * 16;
      const auto length = static_cast<std::int32_t>(texts[i].size());
      // Each view starts with its 4-byte length.
      std::memcpy(view, &length, 4);
      if (length <= 12) {
        // Inline texts take bytes 4 to 15; bytes past the text stay zero from the Arena.
        std::memcpy(view + 4, texts[i].data(), texts[i].size());
      } else {
        // Long texts keep a 4-byte prefix, then the buffer index and the offset, while the full
        // text goes into the data buffer.
        std::memcpy(view + 4, texts[i].data(), 4);
        std::memcpy(view + 8, &places[i].first, 4);
        std::memcpy(view + 12, &places[i].second, 4);
        std::memcpy(data[places[i].first] + places[i].second, texts[i].data(), texts[i].size());
      }
      if (!nulls[i]) values[i] = texts[i];
    }
    array.buffers[1] = views;
    return;
  }
  // Slots are bitmap, offsets and bytes.
  buffer_list(arena, array, 3);
  const std::vector<bool> nulls = validity(in, arena, array, items);
  const bool large = type.layout == Layout::offsets64;
  // items + 1 offsets of 8 or 4 bytes. The bytes buffer holds exactly total bytes and may be NULL
  // when every text is empty.
  auto* offsets = buffer(in, arena, static_cast<std::size_t>(items + 1) * (large ? 8 : 4));
  auto* data = buffer(in, arena, total);
  std::int64_t at = 0;
  // Offset i is written before text i is appended, so the last pass writes only the end offset.
  // Example: "ab", "", "c" give offsets 0, 2, 2, 3.
  for (std::int64_t i = 0; i <= items; ++i) {
    if (large)
      std::memcpy(offsets + i * 8, &at, 8);
    else {
      const auto small = static_cast<std::int32_t>(at);
      std::memcpy(offsets + i * 4, &small, 4);
    }
    if (i == items) break;
    // Empty texts are skipped because data may be NULL when total is 0.
    if (!texts[i].empty()) std::memcpy(data + at, texts[i].data(), texts[i].size());
    at += static_cast<std::int64_t>(texts[i].size());
    if (!nulls[i]) values[i] = texts[i];
  }
  array.buffers[1] = offsets;
  array.buffers[2] = data;
}

// One column of the harness: its type, schema, and per batch its array and the values read.
struct Field {
  // Points into kTypes.
  const Type* type;
  // Owned by the Arena; a table's struct schema points to it as a child.
  ArrowSchema* schema;
  std::vector<ArrowArray*> arrays;        // per batch
  std::vector<std::vector<Value>> items;  // per batch, every value of the array
  // Only rows a consumer sees, batch after batch. For batch b these are batch-length values
  // starting at the array offset plus the batch offset.
  std::vector<Value> expected;            // the column's rows
};

// Everything built from the input, and what the checks compare against. The Plan must not move,
// because releases is reached through private_data pointers.
struct Plan {
  bool table = false;
  bool stream = false;
  // Calls are counted across the schema and the batches by StreamState::calls.
  int fail_at = -1;  // the stream call that fails: 0 for the schema, k for the k-th batch
  // Set only by corrupt, and only when a change was actually made.
  bool corrupted = false;
  ArrowSchema schema{};
  // In a table these are struct arrays whose children are the fields' arrays. Otherwise each is
  // the one field's array itself.
  std::vector<ArrowArray> batches;
  std::vector<Field> fields;
  // Counts releases of the top-level schema and of each batch; fuzz_import_arrow expects batches +
  // 1.
  int releases = 0;
};

// A field's metadata block (a count, then lengths and bytes), well formed: its size is not
// given to a consumer, so it cannot be checked.
const char* metadata(Input& in, Arena& arena) {
  // Half of the fields get metadata: one pair whose key length 13 matches the key, with the
  // decimal text of a byte as value.
  if (!in.flip()) return nullptr;
  const std::string key = "korvante.size", value = std::to_string(in.byte());
  const std::int32_t pairs = 1, key_size = 13, value_size = static_cast<std::int32_t>(value.size());
  // Three int32 lengths plus the key and value bytes, in an exact-size block.
  char* block = reinterpret_cast<char*>(arena.bytes(12 + key.size() + value.size()));
  std::memcpy(block, &pairs, 4);
  std::memcpy(block + 4, &key_size, 4);
  std::memcpy(block + 8, key.data(), key.size());
  std::memcpy(block + 8 + key.size(), &value_size, 4);
  std::memcpy(block + 12 + key.size(), value.data(), value.size());
  return block;
}

// Decides the shape first, then each field's schema, then each batch's arrays and expected rows,
// and only at the end hooks up the release counters.
void build(Input& in, Arena& arena, Plan& plan) {
  plan.table = in.flip();
  plan.stream = in.flip();
  // A table has 1 to 4 fields; a single array has one.
  const std::size_t field_count = plan.table ? 1 + in.pick(4) : 1;
  // A stream yields 0 to 4 batches; without a stream there is exactly one.
  const std::size_t batch_count = plan.stream ? in.pick(5) : 1;
  // One stream in four fails, at a call from 0 (the schema) to batch_count (the last batch).
  if (plan.stream && in.pick(4) == 0) plan.fail_at = static_cast<int>(in.pick(batch_count + 1));
  for (std::size_t f = 0; f < field_count; ++f) {
    Field field;
    field.type = &kTypes[in.pick(std::size(kTypes))];
    field.schema = arena.schema();
    field.schema->format = field.type->format;
    field.schema->name = kNames[f];
    field.schema->flags = ARROW_FLAG_NULLABLE;
    field.schema->metadata = metadata(in, arena);
    field.schema->release = no_release;
    if (field.type->layout == Layout::dictionary) {
      field.schema->dictionary = arena.schema();
      // The format pointer comes from kStringTypes, which is what build_leaf's pointer comparison
      // relies on.
      field.schema->dictionary->format = kStringTypes[in.pick(3)].format;
      field.schema->dictionary->release = no_release;
    }
    plan.fields.push_back(field);
  }
  ArrowSchema** children = arena.items<ArrowSchema*>(field_count);
  for (std::size_t f = 0; f < field_count; ++f) children[f] = plan.fields[f].schema;
  // A table is a struct schema with the fields as children. A single array uses a copy of the
  // field's schema, so the top-level copy carries its own release callback.
  plan.schema =
      plan.table
          ? ArrowSchema{"+s",     "",      nullptr, 0,      static_cast<std::int64_t>(field_count),
                        children, nullptr, nullptr, nullptr}
          : *plan.fields[0].schema;
  plan.schema.release = count_schema_release;
  plan.schema.private_data = &plan.releases;

  for (std::size_t b = 0; b < batch_count; ++b) {
    // A table batch gets its own offset of 0 to 3; a single array has none.
    const auto batch_offset = plan.table ? static_cast<std::int64_t>(in.pick(4)) : 0;
    // One batch in four is empty; the others have 0 to 23 rows.
    const auto batch_length = static_cast<std::int64_t>(in.pick(4) == 0 ? 0 : in.pick(24));
    ArrowArray batch{};
    for (Field& field : plan.fields) {
      // In a table each field gets its own child array; a single array is built straight into the
      // batch.
      ArrowArray* array = plan.table ? arena.array() : &batch;
      array->offset = static_cast<std::int64_t>(in.pick(5));
      // A child's length covers the batch's offset and length, plus 0 to 2 spare rows.
      array->length = batch_offset + batch_length + static_cast<std::int64_t>(in.pick(3));
      if (!plan.table) array->length = batch_length;
      field.items.emplace_back();
      build_leaf(in, arena, *field.schema, *field.type, *array, field.items.back());
      field.arrays.push_back(array);
      // A child's visible rows begin at its own offset plus the batch offset. Example: child
      // offset 3 and batch offset 2 with length 4 expect items 5 to 8.
      const std::int64_t first = array->offset + batch_offset;
      for (std::int64_t r = 0; r < batch_length; ++r)
        field.expected.push_back(field.items.back()[first + r]);
    }
    if (plan.table) {
      batch.offset = batch_offset;
      batch.length = batch_length;
      // The struct has one buffer slot left NULL and a null count of 0, so no table row is null at
      // the struct level.
      batch.null_count = 0;
      buffer_list(arena, batch, 1);
      batch.n_children = static_cast<std::int64_t>(field_count);
      batch.children = arena.items<ArrowArray*>(field_count);
      for (std::size_t f = 0; f < field_count; ++f) batch.children[f] = plan.fields[f].arrays[b];
    }
    // push_back copies the batch and may reallocate, so no pointer into batches is taken until the
    // loop ends.
    plan.batches.push_back(batch);
  }
  // The batches' addresses are fixed from here on.
  for (ArrowArray& batch : plan.batches) {
    // Hooked only now that the vector no longer grows.
    batch.release = count_array_release;
    batch.private_data = &plan.releases;
  }
  if (!plan.table) {
    // The field's pointer aimed at the local batch, which has gone; it now points at the plan's
    // copy, so corrupt changes what the import sees.
    for (std::size_t b = 0; b < batch_count; ++b) plan.fields[0].arrays[b] = &plan.batches[b];
  }
}

// The first row of the chunk of `array` in batch `b` that is not null, or nothing.
std::optional<std::int64_t> non_null_row(const Plan& plan, const Field& field, std::size_t b) {
  // The result is an index into items, counted from the array's start, not a row of the chunk.
  const ArrowArray& array = *field.arrays[b];
  const std::int64_t first = array.offset + (plan.table ? plan.batches[b].offset : 0);
  const std::int64_t rows = plan.table ? plan.batches[b].length : array.length;
  for (std::int64_t r = 0; r < rows; ++r) {
    if (field.items[b][first + r]) return first + r;
  }
  return std::nullopt;
}

// In a table the batch sets the visible rows; a single array uses its own length.
std::int64_t chunk_rows(const Plan& plan, const Field& field, std::size_t b) {
  return plan.table ? plan.batches[b].length : field.arrays[b]->length;
}

// Breaks one thing a consumer can see, when the input asks for it and it applies.
void corrupt(Input& in, Arena& arena, Plan& plan) {
  // An empty plan, or two inputs in three, leave everything intact. Otherwise one batch and field
  // are drawn and one of 21 changes is tried; done is set only where the change applies.
  if (plan.batches.empty() || in.pick(3) != 0) return;
  const std::size_t b = in.pick(plan.batches.size());
  Field& field = plan.fields[in.pick(plan.fields.size())];
  ArrowArray& array = *field.arrays[b];
  ArrowArray& batch = plan.batches[b];
  const Layout layout = field.type->layout;
  // Cases that rely on values being read skip kinds reported as "other", whose values
  // check_columns does not read either.
  const bool read = std::string_view(field.type->kind) != "other";
  // A varying amount from 0 to 255 for the changes below.
  const auto k = static_cast<std::int64_t>(in.byte());
  bool& done = plan.corrupted;
  switch (in.pick(21)) {
    case 0:
      array.length = -1 - k;
      done = true;
      break;
    case 1:
      array.offset = -1 - k;
      done = true;
      break;
    case 2:
      // An offset at or one below the int64 maximum, with a length of at least 2, so offset +
      // length overflows.
      array.offset = kMaxInt64 - (k % 2);
      array.length = std::max<std::int64_t>(array.length, 2);
      done = true;
      break;
    case 3:
      // Below -1, the only negative count that means unknown.
      array.null_count = -2 - k;
      done = true;
      break;
    case 4:
      // Only arrays that have buffers; a null array legitimately has a NULL list.
      if (array.n_buffers > 0) {
        array.buffers = nullptr;
        done = true;
      }
      break;
    case 5:
      // Claims children while giving no list of them.
      array.n_children = 1 + k;
      array.children = nullptr;
      done = true;
      break;
    case 6:
      if (read) {
        // A leaf array given a zeroed child it should not have.
        array.n_children = 1;
        array.children = arena.items<ArrowArray*>(1);
        array.children[0] = arena.array();
        done = true;
      }
      break;
    case 7:
      // One buffer more or fewer than the layout needs. Views are left out because their count
      // varies; null arrays because they have none.
      if (read && layout != Layout::views && layout != Layout::null) {
        array.n_buffers += k % 2 ? 1 : -1;
        done = true;
      }
      break;
    case 8:
      if (read && layout != Layout::null) {
        // Drops the bitmap while claiming at least one null.
        array.buffers[0] = nullptr;
        array.null_count = 1 + k;
        done = true;
      }
      break;
    case 9:
      // Drops the value, offset or view buffer of a chunk that has rows.
      if (read && layout != Layout::null && chunk_rows(plan, field, b) > 0) {
        array.buffers[1] = nullptr;
        done = true;
      }
      break;
    case 10:
      if (layout == Layout::dictionary) {
        array.dictionary = nullptr;
        done = true;
      }
      break;
    case 11:
      if (layout == Layout::dictionary) {
        array.dictionary->offset = -1 - k;
        done = true;
      }
      break;
    case 12:
      // Puts an out-of-range index in a valid visible row. A signed index with odd k gets a
      // negative one, otherwise it is at least the dictionary length; k % 100 keeps it within
      // one-byte types. Example: k 7 on "i" gives -8, k 6 gives length + 6.
      if (auto row = non_null_row(plan, field, b); row && layout == Layout::dictionary) {
        const bool is_signed =
            std::string_view("csil").find(field.type->format[0]) != std::string_view::npos;
        const std::int64_t index =
            is_signed && k % 2 ? -1 - k % 100 : array.dictionary->length + k % 100;
        auto* data = static_cast<std::uint8_t*>(const_cast<void*>(array.buffers[1]));
        std::memcpy(data + *row * field.type->width, &index, field.type->width);
        done = true;
      }
      break;
    case 13:
      if ((layout == Layout::offsets32 || layout == Layout::offsets64) &&
          chunk_rows(plan, field, b) > 0) {
        // An absolute item index of a visible row.
        const std::int64_t row =
            array.offset + (plan.table ? batch.offset : 0) + k % chunk_rows(plan, field, b);
        auto* offsets = static_cast<std::uint8_t*>(const_cast<void*>(array.buffers[1]));
        if (layout == Layout::offsets64) {
          std::int64_t value;
          std::memcpy(&value, offsets + row * 8, 8);
          // With odd k the row's start offset turns negative. With even k its end offset becomes
          // its start minus one. Example: start 10, even k, end becomes 9.
          value = k % 2 ? -1 - k : value - 1;
          std::memcpy(offsets + (k % 2 ? row : row + 1) * 8, &value, 8);
        } else {
          std::int32_t value;
          std::memcpy(&value, offsets + row * 4, 4);
          value = k % 2 ? static_cast<std::int32_t>(-1 - k) : value - 1;
          std::memcpy(offsets + (k % 2 ? row : row + 1) * 4, &value, 4);
        }
        done = true;
      }
      break;
    case 14:
      if (auto row = non_null_row(plan, field, b); row && layout == Layout::views) {
        auto* view = static_cast<std::uint8_t*>(const_cast<void*>(array.buffers[1])) + *row * 16;
        // When k % 3 is 0 the length is negative; otherwise it is at least 13, forcing a view into
        // a data buffer.
        std::int32_t length =
            k % 3 == 0 ? -1 - static_cast<std::int32_t>(k) : 13 + static_cast<std::int32_t>(k);
        // When k % 3 is 1 the index is the count of data buffers, one past the last; with no data
        // buffers it is 0, which names none.
        const std::int32_t buffer_index =
            k % 3 == 1 ? static_cast<std::int32_t>(std::max<std::int64_t>(array.n_buffers - 3, 0))
                       : 0;
        const std::int32_t offset = 0;
        if (k % 3 == 2 && array.n_buffers <= 3) break;  // no data buffer to overrun
        // The sizes list is the last buffer, and its first entry is data buffer 0's size. A length
        // one longer than that, from offset 0, runs past the buffer.
        if (k % 3 == 2) {
          std::int64_t size;
          std::memcpy(&size, array.buffers[array.n_buffers - 1], 8);
          length = static_cast<std::int32_t>(std::max<std::int64_t>(size + 1, 13));
        }
        std::memcpy(view, &length, 4);
        std::memcpy(view + 8, &buffer_index, 4);
        std::memcpy(view + 12, &offset, 4);
        done = true;
      }
      break;
    case 15:
      if (plan.table) {
        // The struct claims one child more than its list and its schema hold.
        batch.n_children += 1;
        done = true;
      }
      break;
    case 16:
      if (plan.table) {
        // &field - data() gives the field's position, which is its child slot.
        batch.children[&field - plan.fields.data()] = nullptr;
        done = true;
      }
      break;
    case 17:
      if (plan.table && batch.offset + batch.length > 0) {
        // Shorter than the batch's offset plus length even at child offset 0. Example: batch
        // offset 1, length 4 and k 7 give 5 - 1 - 2 = 2.
        array.length = batch.offset + batch.length - 1 - k % (batch.offset + batch.length);
        done = true;
      }
      break;
    case 18:
      if (plan.table && batch.length > 0) {
        // A struct bitmap with one visible row null and a null count of 1 or unknown; the harness
        // counts a null at struct level as malformed.
        const std::int64_t bits = batch.offset + batch.length;
        auto* bitmap = arena.bytes(static_cast<std::size_t>((bits + 7) / 8));
        std::memset(bitmap, 0xff, static_cast<std::size_t>((bits + 7) / 8));
        const std::int64_t row = batch.offset + k % batch.length;
        bitmap[row / 8] &= static_cast<std::uint8_t>(~(1u << (row % 8)));
        batch.buffers[0] = bitmap;
        batch.null_count = k % 2 ? -1 : 1;
        done = true;
      }
      break;
    case 19:
      // Chunks of nulls (which have no buffers) whose lengths add up beyond 64 bits.
      if (!plan.table && layout == Layout::null && plan.batches.size() >= 2) {
        // Example: two chunks of 2^62 + 1 rows each total 2^63 + 2, past the int64 maximum.
        for (ArrowArray& each : plan.batches) each.length = kMaxInt64 / 2 + 1;
        done = true;
      }
      break;
    default:
      if (plan.table) {
        // The struct claims two buffers while its list holds one.
        batch.n_buffers = 2;
        done = true;
      }
      break;
  }
}

// The columns the import gives are those the harness put in.
void check_columns(const Plan& plan, const std::vector<arrow::Column>& columns) {
  require(columns.size() == plan.fields.size(), "a column count differs");
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const arrow::Column& column = columns[c];
    const Field& field = plan.fields[c];
    // The kind is compared by its name with the one the harness expects for the type.
    require(std::string_view(arrow::kind_name(column.kind)) == field.type->kind, "a kind differs");
    require(column.rows == static_cast<std::int64_t>(field.expected.size()), "a row count differs");
    // Columns of kind "other" are checked only for kind and row count.
    if (column.kind == arrow::Kind::other) continue;
    const auto rows = static_cast<std::size_t>(column.rows);
    // nulls starts all false and is filled only when the column may have nulls, so a column
    // claiming none must have no expected null.
    auto nulls = std::make_unique<bool[]>(rows);
    if (arrow::may_have_nulls(column)) arrow::fill_nulls(column, nulls.get());
    for (std::size_t r = 0; r < rows; ++r) {
      require(nulls[r] == !field.expected[r].has_value(), "a null differs");
    }
    std::vector<std::string> got(rows);
    if (column.kind == arrow::Kind::string) {
      const arrow::PackedStrings packed = arrow::pack_strings(column);
      // Row r spans offsets r to r + 1 in the packed bytes.
      require(packed.offsets.size() == rows + 1, "a packed offset count differs");
      std::int64_t bad = -1;
      for (std::size_t r = 0; r < rows; ++r) {
        got[r].assign(packed.bytes.data() + packed.offsets[r],
                      packed.offsets[r + 1] - packed.offsets[r]);
        // The first row that is not valid UTF-8 is found here on its own, and -1 means none, to
        // compare with the import's answer.
        if (bad < 0 && !is_valid_utf8(got[r])) bad = static_cast<std::int64_t>(r);
        require(field.expected[r] || got[r].empty(), "a null string is not empty");
      }
      require(packed.bad_utf8_row == bad, "the first row that is not UTF-8 differs");
      // When the strings can be seen without copying, that view must agree on UTF-8 and on every
      // valid row.
      if (const auto in_place = arrow::strings_in_place(column)) {
        require(in_place->bad_utf8_row == bad, "the first row not UTF-8 differs in place");
        for (std::size_t r = 0; r < rows; ++r) {
          const std::string value(in_place->bytes + in_place->offsets[r],
                                  in_place->offsets[r + 1] - in_place->offsets[r]);
          require(!field.expected[r] || value == got[r], "a string in place differs");
        }
      }
    } else if (column.kind == arrow::Kind::boolean) {
      auto bools = std::make_unique<bool[]>(rows);
      arrow::unpack_booleans(column, bools.get());
      // Each boolean becomes one byte 0 or 1, the form build_leaf expects.
      for (std::size_t r = 0; r < rows; ++r) got[r] = std::string(1, static_cast<char>(bools[r]));
    } else if (column.kind != arrow::Kind::null) {
      auto bytes = std::make_unique<std::byte[]>(rows * column.width);
      arrow::copy_numbers(column, bytes.get());
      // Where the numbers lie in place, those bytes must equal the copy.
      if (const std::byte* in_place = arrow::numbers_in_place(column)) {
        require(std::memcmp(in_place, bytes.get(), rows * column.width) == 0,
                "numbers in place differ");
      }
      for (std::size_t r = 0; r < rows; ++r) {
        got[r].assign(reinterpret_cast<const char*>(bytes.get()) + r * column.width, column.width);
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      // Null rows and null columns have no value to compare.
      if (field.expected[r] && column.kind != arrow::Kind::null) {
        require(got[r] == *field.expected[r], "a value differs");
      }
    }
  }
}

// The stream over the plan's schema and batches, failing at the planned call.
struct StreamState {
  // Borrowed; the Plan outlives the stream.
  Plan* plan;
  std::size_t next = 0;
  // Counts every call, schema and batches alike, so fail_at picks exactly one.
  int calls = 0;
};

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  // Any non-zero code is a failure; stream_last_error then gives the message.
  if (state->plan->fail_at == state->calls++) return 5;
  *out = state->plan->schema;
  state->plan->schema.release = nullptr;
  return 0;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  if (state->plan->fail_at == state->calls++) return 5;
  *out = ArrowArray{};
  if (state->next == state->plan->batches.size()) return 0;
  ArrowArray& batch = state->plan->batches[state->next++];
  *out = batch;
  // As with the schema, the plan's copy gives up its release once the import has it.
  batch.release = nullptr;
  return 0;
}

const char* stream_last_error(ArrowArrayStream*) {
  return "the harness failed the stream";
}

// Releases only what the import never took, so every structure is released once whether the stream
// failed or not.
void stream_release(ArrowArrayStream* stream) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  for (ArrowArray& batch : state->plan->batches) {
    if (batch.release != nullptr) batch.release(&batch);
  }
  if (state->plan->schema.release != nullptr) state->plan->schema.release(&state->plan->schema);
  stream->release = nullptr;
}

}  // namespace

// Returns 0 unless a property breaks, and a broken one aborts; every outcome of the import is
// checked against the plan.
int fuzz_import_arrow(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Arena arena;
  Plan plan;
  build(in, arena, plan);
  corrupt(in, arena, plan);
  // Every batch plus the top-level schema.
  const int structures = static_cast<int>(plan.batches.size()) + 1;
  std::optional<Refusal::Kind> refused;
  StreamState state{&plan};
  {
    arrow::Imported imported;
    try {
      if (plan.stream) {
        arrow::read_stream(
            {stream_get_schema, stream_get_next, stream_last_error, stream_release, &state},
            imported);
      } else {
        // Without a stream there is exactly one batch, so clearing batch 0's release hands over
        // the only one.
        imported.schema = plan.schema;
        plan.schema.release = nullptr;
        imported.batches = plan.batches;
        plan.batches[0].release = nullptr;
      }
      // Throws Refusal for input it declines; values are compared only when no corruption was
      // made.
      const std::vector<arrow::Column> columns = arrow::checked_columns(imported);
      if (!plan.corrupted) check_columns(plan, columns);
    } catch (const Refusal& refusal) {
      refused = refusal.kind();
    }
  }
  require(plan.releases == structures, "a structure was not released exactly once");
  // A stream failure is expected even when a corruption was also made, because the failing call is
  // reported first.
  if (plan.fail_at >= 0) {
    require(refused == Refusal::Kind::stream_failed, "a failing stream was not reported");
  } else if (plan.corrupted) {
    require(refused == Refusal::Kind::malformed, "a malformed structure was accepted");
  } else {
    require(!refused, "a well-formed structure was refused");
  }
  return 0;
}

}  // namespace korvante::fuzz
