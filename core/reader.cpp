#include "reader.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "header.hpp"
#include "parallel_record.hpp"
#include "record.hpp"
#include "schema_record.hpp"
#include "spdcap.hpp"

namespace korvante {
namespace {

// A lookup-table error points just past its record, whatever position the decoder saw.
Result<LookupTable> read_lookup_table(RecordReader& reader, const RecordTag& tag,
                                      bool scale_speed) {
  KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_record(tag.name));
  const std::uint64_t end = reader.consumed();
  KORV_TRY(expect_tag(payload.bytes(), tag, end));
  auto table = decode_lookup_table(payload.bytes(), scale_speed);
  if (!table.ok()) table.error().set_offset(end);
  return table;
}

Result<TableSchema> read_schema(RecordReader& reader, const RecordTag& tag, TableKind kind) {
  KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_record(tag.name));
  KORV_TRY(expect_tag(payload.bytes(), tag, reader.consumed()));
  return decode_schema_record(payload.bytes(), tag.name, kind);
}

// A refilled window must hold a whole row beyond what is left of the last.
static_assert(kDataWindowSize >= 2 * DataRecordDecoder::kMaxRowSpan &&
              kParallelWindowSize >= 2 * DataRecordDecoder::kMaxRowSpan);

// Reads and decodes a payload of size bytes piece by piece, through a window of window_size
// bytes. Whatever is wrong in the bytes read so far is reported only once the rest has been read
// too, so that a record cut short fails as it does when read whole: at the payload's start,
// before its content is looked at.
template <typename Decoder>
Result<DecodedRecord> stream_data_record(RecordReader& reader, const RecordTag& tag,
                                         std::size_t size, const DataRecordContext& context,
                                         std::size_t window_size, Decoder& decoder) {
  const std::uint64_t payload_start = reader.consumed();
  const auto window = std::make_unique_for_overwrite<std::uint8_t[]>(window_size);
  std::size_t held = 0;       // bytes in the window
  std::size_t unread = size;  // bytes of the payload still to read
  const auto fill = [&]() -> Status {
    const std::size_t n = std::min(window_size - held, unread);
    KORV_TRY(reader.read_payload_piece(window.get() + held, n, payload_start));
    held += n;
    unread -= n;
    return {};
  };

  KORV_TRY(fill());
  Status problem = expect_tag({window.get(), held}, tag, context.record_offset);
  std::size_t taken = 4;  // bytes of the window already decoded, the tag first
  while (problem.ok()) {
    auto decoded = decoder.decode({window.get() + taken, held - taken}, unread == 0);
    if (!decoded.ok()) {
      problem = std::move(decoded).status();
      break;
    }
    if (unread == 0) break;
    taken += *decoded;
    std::memmove(window.get(), window.get() + taken, held - taken);
    held -= taken;
    taken = 0;
    KORV_TRY(fill());
  }
  while (!problem.ok() && unread > 0) {
    held = 0;
    KORV_TRY(fill());
  }
  KORV_TRY(problem);
  return decoder.finish();
}

// Reads a payload of size bytes and decodes it with a Decoder made of context, the body's size
// and extra: through a window of window_size bytes when the payload is larger and the file holds
// it, else whole.
template <typename Decoder, typename... Extra>
Result<DecodedRecord> decode_payload(RecordReader& reader, const RecordTag& tag, std::size_t size,
                                     const DataRecordContext& context, std::size_t window_size,
                                     const Extra&... extra) {
  if (size > window_size && reader.file_holds(size)) {
    Decoder decoder(context, size - 4, extra...);
    return stream_data_record(reader, tag, size, context, window_size, decoder);
  }
  KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_payload(size));
  KORV_TRY(expect_tag(payload.bytes(), tag, context.record_offset));
  const std::span<const std::uint8_t> body = payload.bytes().subspan(4);
  Decoder decoder(context, body.size(), extra...);
  KORV_TRY(decoder.decode(body, true));
  return decoder.finish();
}

// A payload decoded by ParallelRecordDecoder: read and decoded a part at a time when the file
// holds it and it is larger than a part, each part read while the one before it decodes; else
// read whole. As in stream_data_record, a failure of the rows or of the tag is reported only once
// the rest of the payload has been read, so that a failure to read it comes first.
Result<DecodedRecord> read_parallel_record(RecordReader& reader, const RecordTag& tag,
                                           std::size_t size, const DataRecordContext& context,
                                           const ReadPlan& plan) {
  assert(plan.parallel_window >= 2 * DataRecordDecoder::kMaxRowSpan);
  if (size <= plan.parallel_window || !reader.file_holds(size)) {
    KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_payload(size));
    KORV_TRY(expect_tag(payload.bytes(), tag, context.record_offset));
    const std::span<const std::uint8_t> body = payload.bytes().subspan(4);
    ParallelRecordDecoder decoder(context, body.size(), plan.parallelism, plan.parallel_window);
    KORV_TRY(decoder.decode(body));
    return decoder.finish();
  }
  const std::uint64_t payload_start = reader.consumed();
  std::size_t unread = size;
  bool read_failed = false;
  const BodyRead read = [&](std::uint8_t* dest, std::size_t n) {
    Status status = reader.read_payload_piece(dest, n, payload_start);
    unread -= n;
    read_failed = !status.ok();
    return status;
  };
  std::array<std::uint8_t, 4> head;
  KORV_TRY(read(head.data(), head.size()));
  ParallelRecordDecoder decoder(context, size - 4, plan.parallelism, plan.parallel_window);
  Status problem = expect_tag(head, tag, context.record_offset);
  if (problem.ok()) problem = decoder.decode(read);
  if (read_failed) return problem;
  if (!problem.ok()) {
    const auto rest = std::make_unique_for_overwrite<std::uint8_t[]>(plan.parallel_window);
    while (unread > 0) KORV_TRY(read(rest.get(), std::min(unread, plan.parallel_window)));
    return problem;
  }
  return decoder.finish();
}

// Reads one NOD or LNK record and decodes its body; the payload is freed on return.
Result<DecodedRecord> read_data_record(RecordReader& reader, const RecordTag& tag, TableKind kind,
                                       const TableSchema& schema, std::uint32_t expected_rows,
                                       const std::optional<FieldSelection>& selection,
                                       const ReadPlan& plan, bool skip) {
  KORV_ASSIGN_OR_RETURN(const std::size_t size, reader.read_payload_size(tag.name));
  const DataRecordContext context{
      .record_name = tag.name,
      .structural_names = structural_names(kind),
      .schema = &schema,
      .expected_rows = expected_rows,
      .selection = selection ? &*selection : nullptr,
      .record_offset = reader.consumed() + size,
  };
  if (skip) {
    return decode_payload<RecordFrameChecker>(reader, tag, size, context, kDataWindowSize);
  }
  if (plan.parallelism.parallel()) return read_parallel_record(reader, tag, size, context, plan);
  return decode_payload<DataRecordDecoder>(reader, tag, size, context, kDataWindowSize);
}

// No list means every field: no selection at all.
Result<std::optional<FieldSelection>> resolve_selection(const TableSchema& schema,
                                                        const std::vector<std::string>* names) {
  if (names == nullptr) return std::optional<FieldSelection>();
  KORV_ASSIGN_OR_RETURN(FieldSelection selection, select_fields(schema, *names));
  return std::optional<FieldSelection>(std::move(selection));
}

}  // namespace

// Each payload lives only until its decoder returns.
Result<HeaderRead> read_header(ByteSource& source) {
  RecordReader reader(source);
  std::string banner;
  std::string run_id;
  {
    KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_record("NET"));
    KORV_ASSIGN_OR_RETURN(banner, parse_banner_record(payload.bytes()));
  }
  {
    KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_record("ID"));
    KORV_ASSIGN_OR_RETURN(run_id, parse_id_record(payload.bytes()));
  }
  NetworkHeader header;
  {
    KORV_ASSIGN_OR_RETURN(const Payload payload, reader.read_record("PAR"));
    KORV_ASSIGN_OR_RETURN(header, parse_par_record(payload.bytes(), banner, run_id));
  }
  KORV_ASSIGN_OR_RETURN(LookupTable speed, read_lookup_table(reader, kSpdTag, true));
  KORV_ASSIGN_OR_RETURN(LookupTable capacity, read_lookup_table(reader, kCapTag, false));
  KORV_ASSIGN_OR_RETURN(TableSchema node_schema, read_schema(reader, kNvrTag, TableKind::node));
  KORV_ASSIGN_OR_RETURN(TableSchema link_schema, read_schema(reader, kLvrTag, TableKind::link));
  return HeaderRead{
      .header = std::move(header),
      .speed_table = speed,
      .capacity_table = capacity,
      .node_schema = std::move(node_schema),
      .link_schema = std::move(link_schema),
  };
}

Result<Network> read_network(ByteSource& source) {
  return read_network_selected(source, nullptr, nullptr);
}

Result<Network> read_network_selected(ByteSource& source,
                                      const std::vector<std::string>* node_names,
                                      const std::vector<std::string>* link_names,
                                      const ReadPlan& plan) {
  KORV_ASSIGN_OR_RETURN(HeaderRead head, read_header(source));
  // Both selections are resolved before any data record is read, so a bad name is reported
  // even when the data records are damaged, and a bad node name before a bad link name.
  KORV_ASSIGN_OR_RETURN(const std::optional<FieldSelection> node_selection,
                        resolve_selection(head.node_schema, node_names));
  KORV_ASSIGN_OR_RETURN(const std::optional<FieldSelection> link_selection,
                        resolve_selection(head.link_schema, link_names));

  RecordReader reader(source);
  KORV_ASSIGN_OR_RETURN(DecodedRecord nodes,
                        read_data_record(reader, kNodTag, TableKind::node, head.node_schema,
                                         head.header.node_recs, node_selection,
                                         plan, plan.skip_nodes));
  KORV_ASSIGN_OR_RETURN(DecodedRecord links,
                        read_data_record(reader, kLnkTag, TableKind::link, head.link_schema,
                                         head.header.links, link_selection,
                                         plan, plan.skip_links));
  {
    KORV_ASSIGN_OR_RETURN(const Payload end, reader.read_record("END"));
    KORV_TRY(expect_tag(end.bytes(), kEndTag, reader.consumed()));
  }
  return Network{
      .header = std::move(head.header),
      .node_ids = std::move(nodes.ids[0]),
      .node_table = std::move(nodes.table),
      .link_a = std::move(links.ids[0]),
      .link_b = std::move(links.ids[1]),
      .link_table = std::move(links.table),
      .speed_table = head.speed_table,
      .capacity_table = head.capacity_table,
  };
}

Result<FieldSelection> select_fields(const TableSchema& schema,
                                     std::span<const std::string> names) {
  FieldSelection selection(schema.field_count(), false);
  for (const std::string& name : names) {
    // Only the first field of a repeated name can be selected.
    const std::optional<std::size_t> position = schema.position_of(name);
    if (!position) return NetworkError::field_not_found(name);
    selection[*position] = true;
  }
  return selection;
}

}  // namespace korvante
