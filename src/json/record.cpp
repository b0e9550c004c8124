/*
 * Reads parsed nodes into records, enumerations and unions by walking their description tables,
 * and writes them back the same way. Codecs and the table readers return false on the first
 * failure, which the Reader keeps as one message plus, for text reads, the node it concerns.
 * Members are filled through untyped pointers, so the tables alone decide which key goes where.
 * Positions are not tracked while reading: after a failure `locate` numbers the node within its
 * tree, rescans the text for the value of that number and turns the offset into a line and column.
 */
#include "json/record.hpp"

#include <charconv>
#include <cstring>

#include "json/text.hpp"

namespace tavik::json {

// ---------------------------------------------------------------------------
// Failure texts
// ---------------------------------------------------------------------------

namespace detail {

namespace {

// Characters a failure shows as \u{..}: controls, format characters,
// separators other than the blank, and private use.
bool prints(std::uint32_t cp) {
  // The second range takes DEL, the C1 controls and the no-break space (0xA0) together.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x061C || cp == 0x06DD || cp == 0x070F) return false;
  if (cp >= 0x0600 && cp <= 0x0605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

void append_quoted_for_message(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        if (prints(cp)) {
          out.append(s.data() + i, len);
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out.append("\\u{");
          out.append(buf, r.ptr);
          out.push_back('}');
        }
    }
    i += len;
  }
  out.push_back('"');
}

// No names give an empty string, which `unknown_field` tests to choose its other wording. Two
// names are joined by "or"; from three on the form is "one of `a`, `b`, `c`".
std::string alternatives(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      out.append("`").append(names[i]).append("`");
    }
  }
  return out;
}

// An empty `union_name` marks a plain record: {"Read", "ToolCall"} gives "struct variant
// ToolCall::Read", {"Shell", {}} gives "struct Shell".
std::string TypeName::text() const {
  std::string out;
  if (union_name.empty()) {
    out.append("struct ").append(record);
  } else {
    out.append("struct variant ").append(union_name).append("::").append(record);
  }
  return out;
}

// An `emitted` test that refuses every record, so `write_record_fields` skips the field each time.
bool never_emitted(const void*) { return false; }
// Does nothing when run. It is not constexpr, so a description evaluated as a constant does not
// compile if it reaches this call.
void bad_description(const char*) {}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

std::string Reader::found(const Node& v) const {
  std::string out;
  switch (v.kind()) {
    // The word for null is the caller's choice, through the reader's options.
    case Kind::Null: out.append(options_->null_name); break;
    case Kind::Bool: out.append(v.as_bool() ? "boolean `true`" : "boolean `false`"); break;
    case Kind::Unsigned: out.append("integer `").append(std::to_string(v.as_unsigned())).append("`"); break;
    case Kind::Negative: out.append("integer `").append(std::to_string(v.as_negative())).append("`"); break;
    case Kind::Float:
      out.append("floating point `");
      append_float(out, v.as_float());
      out.append("`");
      break;
    case Kind::String:
      out.append("string ");
      detail::append_quoted_for_message(out, v.as_string());
      break;
    case Kind::Array: out.append("sequence"); break;
    case Kind::Object: out.append("map"); break;
  }
  return out;
}

// Returns false in every case so that a reader can write `return r.fail(...)`. A later failure
// replaces an earlier one.
bool Reader::fail(std::string message, const Node* at, Anchor anchor) {
  failed_ = true;
  message_ = std::move(message);
  // Only a text read has a text in which to look the node up; on the other paths the failure stays
  // without a place.
  anchor_node_ = path_ == Path::Text ? at : nullptr;
  anchor_ = anchor;
  return false;
}

bool Reader::invalid_type(const Node& v, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found(v);
  m += ", expected ";
  m += expected;
  // A text reader refuses a container before entering it, a scalar after
  // reading it.
  return fail(std::move(m), &v, v.is_array() || v.is_object() ? Anchor::Begin : Anchor::End);
}

// For a node of an acceptable kind whose content is refused, such as a number out of range;
// `invalid_type` is for the wrong kind.
bool Reader::invalid_value(const Node& v, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found(v);
  m += ", expected ";
  m += expected;
  return fail(std::move(m), &v, Anchor::End);
}

// Lets `read_untagged` try the next variant. `anchor_` may keep its old setting, as it means
// nothing without a node and `fail` sets both.
void Reader::clear_failure() noexcept {
  failed_ = false;
  message_.clear();
  anchor_node_ = nullptr;
}

// ---------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------

bool Codec<bool>::read(bool& out, const Node& v, Reader& r) {
  if (!v.is_bool()) return r.invalid_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

bool Codec<std::string>::read(std::string& out, const Node& v, Reader& r) {
  if (!v.is_string()) return r.invalid_type(v, "a string");
  // Copies the characters, so the record does not depend on the parsed tree staying alive.
  out.assign(v.as_string());
  return true;
}

namespace detail {

// `name` is what the message says was expected, `max` the largest value taken. With max 255, 256
// and -1 are invalid values, while a Float node is an invalid type even if it holds a whole
// number.
bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name, const Node& v, Reader& r) {
  switch (v.kind()) {
    case Kind::Unsigned:
      if (v.as_unsigned() > max) return r.invalid_value(v, name);
      out = v.as_unsigned();
      return true;
    case Kind::Negative: return r.invalid_value(v, name);
    default: return r.invalid_type(v, name);
  }
}

bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name, const Node& v,
                 Reader& r) {
  switch (v.kind()) {
    case Kind::Unsigned:
      // Compared as unsigned, before the cast below: a number above the int64 range is refused
      // here instead of turning negative. `max` must therefore not be negative. With the range
      // -128 to 127, 128 fails here and -128 passes the test under Negative.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max)) return r.invalid_value(v, name);
      out = static_cast<std::int64_t>(v.as_unsigned());
      return true;
    case Kind::Negative:
      if (v.as_negative() < min) return r.invalid_value(v, name);
      out = v.as_negative();
      return true;
    default: return r.invalid_type(v, name);
  }
}

bool read_double(double& out, std::string_view name, const Node& v, Reader& r) {
  if (!v.is_number()) return r.invalid_type(v, name);
  out = v.as_number();
  return true;
}

}  // namespace detail

// Takes a node of any kind, null included, and reports no failure of its own.
bool Codec<Value>::read(Value& out, const Node& v, Reader&) {
  out = Value::merged_copy_of(v);
  return true;
}

// The reading is a parameter because the two codecs differ only there: one follows the reader's
// option, LenientDateTime is lenient whatever the option says. The parser's own error text becomes
// the failure message.
static bool read_timestamp(base::Timestamp& out, const Node& v, Reader& r, base::DateTimeReading reading) {
  if (!v.is_string()) return r.invalid_type(v, "an RFC 3339 formatted date and time string");
  auto t = base::parse_rfc3339(v.as_string(), reading);
  if (!t) return r.fail(std::move(t).error(), &v, Anchor::End);
  out = *t;
  return true;
}

bool Codec<base::Timestamp>::read(base::Timestamp& out, const Node& v, Reader& r) {
  return read_timestamp(out, v, r, r.options().date_time);
}

void Codec<base::Timestamp>::write(const base::Timestamp& t, Writer& w) { w.string(base::format_rfc3339(t)); }

bool LenientDateTime::read(base::Timestamp& out, const Node& v, Reader& r) {
  return read_timestamp(out, v, r, base::DateTimeReading::Lenient);
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

namespace detail {

namespace {

// Gives the field's index, which is also its bit number in the `filled` masks, or -1. An alias
// gives the same index as the main key, so the two together count as a repeat. Flattened parts
// have no key of their own here and are passed over.
int match_field(const RecordInfo& info, std::string_view key) {
  const auto& fields = info.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    if (f.part) continue;
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

// Lists main keys only: aliases and the keys of flattened parts do not appear in the message.
std::string key_list(const RecordInfo& info) {
  std::vector<std::string_view> keys;
  for (const FieldInfo& f : info.fields)
    if (!f.part) keys.push_back(f.key);
  return alternatives(keys);
}

// For these kinds a null never reaches the field's codec; the member keeps the value it had before
// the read. For the others the codec decides whether null is acceptable.
bool takes_null_as_none(const FieldInfo& f) {
  return f.presence == Presence::Optional || f.presence == Presence::OptionalDefaultNone;
}

// Asked only for the array form. An Optional field is not in the list: its element must be there,
// even if it is null.
bool may_be_left_off(const FieldInfo& f) {
  return f.presence == Presence::Defaulted || f.presence == Presence::OptionalDefaultNone ||
         f.presence == Presence::Lenient;
}

// Unknown is kept apart from Failed because the caller chooses what an unknown key means: ignored,
// refused, or offered to a flattened part.
enum class Step { Read, Unknown, Failed };

// One entry of an object: read into its field, or report it unknown.
Step read_member(const RecordInfo& info, void* out, const Member& m, std::uint64_t& filled, Reader& r) {
  int fi = match_field(info, m.name());
  if (fi < 0) return Step::Unknown;
  const FieldInfo& f = info.fields[static_cast<std::size_t>(fi)];
  // One bit per field in a 64-bit mask, so a record can have at most 64 fields, parts counted; a
  // larger index would shift out of range.
  const std::uint64_t bit = std::uint64_t{1} << fi;
  if (filled & bit) {
    // Names the main key even when the repeat used the alias.
    r.fail("duplicate field `" + std::string(f.key) + "`", &m.value, Anchor::KeyEnd);
    return Step::Failed;
  }
  // Marked before the null test, so a null counts as present: `check_missing` does not report it,
  // and a second entry is still a duplicate.
  filled |= bit;
  if (m.value.is_null() && takes_null_as_none(f)) return Step::Read;
  return f.read(out, m.value, r) ? Step::Read : Step::Failed;
}

// Only a Required field is reported, the first in declaration order. Any other absent field keeps
// what `out` held, so the caller must pass an object that already has its initial values. Parts
// are skipped, as `read_part` checks each with a mask of its own.
bool check_missing(const RecordInfo& info, std::uint64_t filled, const Node& object, Reader& r) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    if (f.part || (filled & (std::uint64_t{1} << i))) continue;
    if (f.presence == Presence::Required)
      return r.fail("missing field `" + std::string(f.key) + "`", &object, Anchor::End);
  }
  return true;
}

// `m` is the offending entry. Keys are not nodes, so the failure is tied to the entry's value and
// the KeyEnd anchor leads back to the key. For fields a and b, a key c gives "unknown field `c`,
// expected `a` or `b`".
bool unknown_field(const RecordInfo& info, const Member& m, Reader& r) {
  std::string msg = "unknown field `" + std::string(m.name()) + "`, ";
  std::string keys = key_list(info);
  msg += keys.empty() ? "there are no fields" : "expected " + keys;
  return r.fail(std::move(msg), &m.value, Anchor::KeyEnd);
}

// A flattened part takes its own keys (repeats included) out of `rest`, in
// order; what it does not know stays for the next part.
bool read_part(const RecordInfo& info, void* out, std::vector<const Member*>& rest, const Node& object, Reader& r) {
  // A mask of its own, since the bit numbers are indexes into this part's fields and would clash
  // with those of the enclosing record.
  std::uint64_t filled = 0;
  std::vector<const Member*> mine;
  std::vector<const Member*> left;
  for (const Member* m : rest) {
    if (match_field(info, m->name()) >= 0)
      mine.push_back(m);
    else
      left.push_back(m);
  }
  // Unknown cannot come back here: every entry in `mine` has already matched a field.
  for (const Member* m : mine)
    if (read_member(info, out, *m, filled, r) == Step::Failed) return false;
  if (!check_missing(info, filled, object, r)) return false;
  // Done before the nested parts are read, so they are offered only what this part did not take.
  rest = std::move(left);
  for (const FieldInfo& f : info.fields)
    if (f.part && !read_part(*f.part, f.part_of(out), rest, object, r)) return false;
  return true;
}

}  // namespace

// `skip` is the entry already used as a union's tag, or null. It is recognised by address, so the
// record never sees the tag as one of its keys and cannot refuse it as unknown.
bool read_record_members(const RecordInfo& info, TypeName, void* out, const Node& object, const Member* skip,
                         Reader& r) {
  std::uint64_t filled = 0;
  std::vector<const Member*> rest;
  for (const Member& m : object.members()) {
    if (&m == skip) continue;
    switch (read_member(info, out, m, filled, r)) {
      case Step::Read: break;
      case Step::Failed: return false;
      case Step::Unknown:
        // With parts, a key unknown here may belong to one of them, so the verdict waits until all
        // have taken theirs. Without parts a strict record fails at the first unknown key, and
        // another record ignores it.
        if (info.has_parts)
          rest.push_back(&m);
        else if (info.deny_unknown)
          return unknown_field(info, m, r);
        break;
    }
  }
  // The record's own missing fields are reported before any part is read.
  if (!check_missing(info, filled, object, r)) return false;
  if (info.has_parts) {
    for (const FieldInfo& f : info.fields)
      if (f.part && !read_part(*f.part, f.part_of(out), rest, object, r)) return false;
    // Whatever is left was known to nobody; the first such key in document order is reported.
    if (info.deny_unknown && !rest.empty()) return unknown_field(info, *rest.front(), r);
  }
  return true;
}

// Element i goes to field i in declaration order, so reordering the fields in a description
// changes the array form. For an internally tagged union `items` leaves out the tag, and the
// counts in the messages do so too.
bool read_record_items(const RecordInfo& info, TypeName name, void* out, std::span<const Node> items,
                       const Node& array, Reader& r) {
  const std::size_t count = info.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const FieldInfo& f = info.fields[i];
    if (i < items.size()) {
      const Node& item = items[i];
      if (item.is_null() && takes_null_as_none(f)) continue;
      if (!f.read(out, item, r)) return false;
    } else if (!may_be_left_off(f)) {
      // With three fields of which only the last is Defaulted, two elements are enough; one
      // element fails at i = 1 with "invalid length 1, expected ... with 3 elements".
      return r.fail("invalid length " + std::to_string(items.size()) + ", expected " + name.text() + " with " +
                        std::to_string(count) + (count == 1 ? " element" : " elements"),
                    &array, Anchor::End);
    }
  }
  // Tested after the fields are read, so a bad element is reported ahead of a surplus one.
  if (items.size() > count) {
    // A reader that asks for "fewer elements in array" gets it on every path,
    // from text too (with the position of the array's end).
    if (r.path() == Path::Parsed || r.options().surplus == Surplus::FewerInArray)
      return r.fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array", &array);
    // Points at the first surplus element, not at the array: for [1,2,3] and two fields that is
    // the 3.
    if (r.path() == Path::Text) return r.fail("trailing characters", &items[count], Anchor::Peek);
    return r.fail("invalid length " + std::to_string(items.size()) + ", expected " + std::to_string(count) +
                      (count == 1 ? " element in sequence" : " elements in sequence"),
                  &array);
  }
  return true;
}

// An object is matched by key, an array by position unless the record takes objects only.
bool read_record(const RecordInfo& info, TypeName name, void* out, const Node& v, Reader& r) {
  if (v.is_object()) return read_record_members(info, name, out, v, nullptr, r);
  if (v.is_array() && !info.object_only) return read_record_items(info, name, out, v.items(), v, r);
  return r.invalid_type(v, name.text());
}

// Writes keys without the braces, so a flattened part's keys land among those of the enclosing
// object, and `write_union` can put a tag in front of them. Output follows declaration order.
void write_record_fields(const RecordInfo& info, const void* record, Writer& w) {
  for (const FieldInfo& f : info.fields) {
    if (f.part) {
      write_record_fields(*f.part, f.const_part_of(record), w);
      continue;
    }
    // A field without an `emitted` test is always written.
    if (f.emitted && !f.emitted(record)) continue;
    w.key(f.key);
    f.write(record, w);
  }
}

void write_record(const RecordInfo& info, const void* record, Writer& w) {
  w.begin_object();
  write_record_fields(info, record, w);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Enumerations and unions
// ---------------------------------------------------------------------------

namespace {

bool unknown_variant(std::string_view given, std::span<const std::string_view> names, const Node& at, Anchor anchor,
                     Reader& r) {
  std::string msg = "unknown variant `" + std::string(given) + "`, ";
  msg += names.empty() ? "there are no variants" : "expected " + alternatives(names);
  return r.fail(std::move(msg), &at, anchor);
}

int find_name(std::span<const std::string_view> names, std::string_view given) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == given) return static_cast<int>(i);
  return -1;
}

// The value under a unit variant's single key.
bool read_unit_value(const Node& v, Reader& r) {
  if (v.is_null()) return true;
  if (r.in_tagged_copy() && v.is_object() && v.size() == 0) return true;
  return r.invalid_type(v, "unit");
}

// The shared shape of an enumeration or externally tagged union: a name, or
// an object with a single key. `content` reads what stood under the key.
template <class Content>
bool read_named(std::span<const std::string_view> names, int fallback, std::size_t& index, const Node& v, Reader& r,
                Content&& content, bool& from_string) {
  // The wording and the order of the checks differ between text and the other paths, so each
  // branch below has to keep both forms.
  const bool text = r.path() == Path::Text;
  auto lookup = [&](std::string_view given, const Node& at, Anchor anchor) {
    int i = find_name(names, given);
    // A fallback of -1 means there is none, and the name is then refused. Otherwise an
    // unrecognised name quietly selects the fallback's index.
    if (i < 0) i = fallback;
    if (i < 0) return unknown_variant(given, names, at, anchor, r);
    index = static_cast<std::size_t>(i);
    return true;
  };
  if (v.is_string()) {
    from_string = true;
    return lookup(v.as_string(), v, Anchor::End);
  }
  from_string = false;
  if (v.is_object()) {
    auto ms = v.members();
    if (ms.empty()) return text ? r.fail("expected value", &v, Anchor::End) : r.invalid_value(v, "map with a single key");
    // Off the text path a second key is refused before anything is read. From text the first entry
    // is read first, so a failure inside it wins over the surplus key reported at the end.
    if (ms.size() > 1 && !text) return r.invalid_value(v, "map with a single key");
    const Member& m = ms[0];
    if (!lookup(m.name(), m.value, Anchor::KeyEnd)) return false;
    if (!content(index, m.value)) return false;
    // The place is the first character after the value and any blanks: in {"a":1 ,"b":2} that is
    // the comma at offset 7.
    if (ms.size() > 1) return r.fail("expected value", &m.value, Anchor::AfterValue);
    return true;
  }
  if (text) return r.fail("expected value", &v, Anchor::Peek);
  return r.invalid_type(v, "string or map");
}

bool read_tag(const UnionInfo& info, std::size_t& index, const Node& v, Reader& r) {
  std::vector<std::string_view> names;
  names.reserve(info.variants.size());
  for (const VariantInfo& var : info.variants) names.push_back(var.name);
  if (v.is_string()) {
    int i = find_name(names, v.as_string());
    if (i < 0) return unknown_variant(v.as_string(), names, v, Anchor::End, r);
    index = static_cast<std::size_t>(i);
    return true;
  }
  // On the buffered path a tag may also be the variant's index. With three variants 2 selects the
  // last, and 3 fails with "variant index 0 <= i < 3".
  if (v.kind() == Kind::Unsigned && r.path() == Path::Buffered) {
    if (v.as_unsigned() >= names.size())
      return r.invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size()));
    index = static_cast<std::size_t>(v.as_unsigned());
    return true;
  }
  return r.invalid_type(v, "variant identifier");
}

// Decides how messages name the variant: a Struct one by union and identifier, another by its
// record's own name, or by nothing when it has no record.
TypeName variant_name(const UnionInfo& info, const VariantInfo& var) {
  if (var.shape == Shape::Struct) return {var.ident, info.name};
  return {var.record ? var.record->name : std::string_view(), {}};
}

bool read_external(const UnionInfo& info, void* u, const Node& v, Reader& r) {
  std::vector<std::string_view> names;
  names.reserve(info.variants.size());
  for (const VariantInfo& var : info.variants) names.push_back(var.name);
  std::size_t index = 0;
  bool from_string = false;
  auto content = [&](std::size_t i, const Node& c) {
    const VariantInfo& var = info.variants[i];
    // The union must hold this alternative before its content is read, since `alt` points into it.
    // A failed read therefore leaves the union with the new alternative, perhaps half filled.
    void* alt = var.emplace(u);
    switch (var.shape) {
      case Shape::Unit: return read_unit_value(c, r);
      case Shape::Newtype: return var.read(alt, c, r);
      case Shape::Struct: return read_record(*var.record, variant_name(info, var), alt, c, r);
    }
    return false;
  };
  if (!read_named(names, -1, index, v, r, content, from_string)) return false;
  if (from_string) {
    const VariantInfo& var = info.variants[index];
    // A bare name carries no content, so it can only stand for a unit variant. `content` was not
    // called on this way, which is why the alternative is emplaced below.
    if (var.shape != Shape::Unit)
      return r.fail(std::string("invalid type: unit variant, expected ") +
                        (var.shape == Shape::Newtype ? "newtype variant" : "struct variant"),
                    &v, Anchor::End);
    var.emplace(u);
  }
  return true;
}

bool read_internal(const UnionInfo& info, void* u, const Node& v, Reader& r) {
  std::size_t index = 0;
  if (v.is_object()) {
    const Member* tag = nullptr;
    // Goes through all entries, because the tag may stand anywhere and a second one must be
    // refused. The tag is read as soon as it is met, so a bad first tag fails before a repeat is
    // noticed.
    for (const Member& m : v.members()) {
      if (m.name() != info.tag) continue;
      if (tag) return r.fail("duplicate field `" + std::string(info.tag) + "`", &m.value, Anchor::KeyEnd);
      tag = &m;
      if (!read_tag(info, index, m.value, r)) return false;
    }
    if (!tag) return r.fail("missing field `" + std::string(info.tag) + "`", &v, Anchor::End);
    const VariantInfo& var = info.variants[index];
    // Opened only after the tag is read, so tag failures are reported under the caller's path and
    // the variant's content under the buffered one.
    Reader::BufferedScope copy(r, true);
    void* alt = var.emplace(u);
    // The object's other keys are not looked at for a unit variant.
    if (var.shape == Shape::Unit) return true;
    if (var.record) return read_record_members(*var.record, variant_name(info, var), alt, v, tag, r);
    // A codec without a record description gets the whole object, tag included.
    return var.read(alt, v, r);
  }
  if (v.is_array()) {
    auto items = v.items();
    if (items.empty()) return r.fail("missing field `" + std::string(info.tag) + "`", &v, Anchor::End);
    if (!read_tag(info, index, items[0], r)) return false;
    const VariantInfo& var = info.variants[index];
    Reader::BufferedScope copy(r, true);
    void* alt = var.emplace(u);
    if (var.shape == Shape::Unit) return true;
    // The array form is the tag followed by the fields: for a variant "read" with one field
    // `path`, ["read","/a"] sets `path` to "/a".
    if (var.record) return read_record_items(*var.record, variant_name(info, var), alt, items.subspan(1), v, r);
    if (items.size() < 2) return r.invalid_type(v, "internally tagged enum " + std::string(info.name));
    return var.read(alt, items[1], r);
  }
  return r.invalid_type(v, "internally tagged enum " + std::string(info.name));
}

bool read_untagged(const UnionInfo& info, void* u, const Node& v, Reader& r) {
  {
    // The inner braces end this scope before the final failure is raised.
    Reader::BufferedScope copy(r, false);
    for (const VariantInfo& var : info.variants) {
      // Each try starts from a newly emplaced alternative, so nothing a failed try filled in
      // survives. The first variant that reads wins: one that accepts more must be declared after
      // the stricter ones or they are never reached.
      void* alt = var.emplace(u);
      bool ok = false;
      switch (var.shape) {
        case Shape::Unit: ok = v.is_null(); break;
        case Shape::Newtype: ok = var.read(alt, v, r); break;
        case Shape::Struct:
          // Only objects are tried here; unlike `read_record`, this does not accept the array
          // form.
          ok = v.is_object() && read_record_members(*var.record, variant_name(info, var), alt, v, nullptr, r);
          break;
      }
      if (ok) return true;
      r.clear_failure();
    }
  }
  // The single tries' failures are dropped; this one names no place.
  r.fail("data did not match any variant of untagged enum " + std::string(info.name));
  return false;
}

}  // namespace

// Besides a plain name this accepts an object with the name as its single key and a unit value, as
// in {"read-only":null}. Here it makes no difference which form was used, so `from_string` is
// dropped.
bool read_enum(const EnumInfo& info, std::size_t& index, const Node& v, Reader& r) {
  bool from_string = false;
  auto content = [&](std::size_t, const Node& c) { return read_unit_value(c, r); };
  return read_named(info.names, info.fallback, index, v, r, content, from_string);
}

bool read_union(const UnionInfo& info, void* u, const Node& v, Reader& r) {
  switch (info.tagging) {
    case Tagging::External: return read_external(info, u, v, r);
    case Tagging::Internal: return read_internal(info, u, v, r);
    case Tagging::Untagged: return read_untagged(info, u, v, r);
  }
  return false;
}

void write_union(const UnionInfo& info, const void* u, Writer& w) {
  // `index` must give a position in `variants`; this is why the variants are declared in the order
  // of the std::variant's alternatives.
  const VariantInfo& var = info.variants[info.index(u)];
  const void* alt = var.get(u);
  switch (info.tagging) {
    case Tagging::External:
      // Mirrors `read_external`: a unit variant is a bare name, any other an object whose single
      // key is the name.
      if (var.shape == Shape::Unit) {
        w.string(var.name);
        return;
      }
      w.begin_object();
      w.key(var.name);
      if (var.shape == Shape::Newtype)
        var.write(alt, w);
      else
        write_record(*var.record, alt, w);
      w.end_object();
      return;
    case Tagging::Internal:
      // The tag goes first and the record's fields follow at the same level, as in
      // {"kind":"read","path":"/a"}.
      w.begin_object();
      w.key(info.tag);
      w.string(var.name);
      if (var.record) write_record_fields(*var.record, alt, w);
      w.end_object();
      return;
    case Tagging::Untagged:
      switch (var.shape) {
        case Shape::Unit: w.null(); return;
        case Shape::Newtype: var.write(alt, w); return;
        case Shape::Struct: write_record(*var.record, alt, w); return;
      }
  }
}

// ---------------------------------------------------------------------------
// Positions of text reads
// ---------------------------------------------------------------------------

namespace {

// Pre-order number of `target` among the values of the tree (member keys
// are not counted), or -1.
bool number_of(const Node& node, const Node* target, std::size_t& counter) {
  // Returns before counting the target, so `counter` is then its number. In {"a":1,"b":[2,3]} the
  // object is 0, the 1 is 1, the array 2, and its elements 3 and 4.
  if (&node == target) return true;
  ++counter;
  for (const Node& item : node.items())
    if (number_of(item, target, counter)) return true;
  for (const Member& m : node.members())
    if (number_of(m.value, target, counter)) return true;
  return false;
}

// Walks well-formed text in the same pre-order and notes where value number
// `target` begins and ends, and where the key before it ends.
class Locator {
 public:
  // The text must be the one the tree was parsed from: the walk checks bounds but not syntax.
  Locator(std::string_view text, std::size_t target) : s_(text), target_(target) {}

  // The root has no key before it, which npos stands for.
  void run() { value(std::string_view::npos); }

  // Byte offsets, the ends being one past the last byte. For the value in {"a":true} they are
  // begin 5, end 9 and key_end 4.
  std::size_t begin = 0, end = 0, key_end = 0;
  bool found = false;

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  void skip_string() {  // at the opening quote
    // A backslash takes the next byte with it below, so an escaped quote does not end the string.
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }
  void value(std::size_t key_end_before) {
    if (found) return;
    ws();
    // Numbered before its children are visited, exactly as `number_of` does; the two orders must
    // stay the same or failures point at the wrong value.
    const std::size_t number = count_++;
    const std::size_t b = i_;
    if (i_ >= s_.size()) return;
    char c = s_[i_];
    if (c == '"') {
      skip_string();
    } else if (c == '[') {
      ++i_;
      for (;;) {
        ws();
        // Once a nested value was the target, the rest of the text need not be walked.
        if (i_ >= s_.size() || found) return;
        if (s_[i_] == ']') {
          ++i_;
          break;
        }
        if (s_[i_] == ',') ++i_;
        value(std::string_view::npos);
      }
    } else if (c == '{') {
      ++i_;
      for (;;) {
        ws();
        if (i_ >= s_.size() || found) return;
        if (s_[i_] == '}') {
          ++i_;
          break;
        }
        if (s_[i_] == ',') {
          ++i_;
          ws();
        }
        skip_string();
        // Just past the key's closing quote; handed down so that the value can report where its
        // key ended.
        std::size_t ke = i_;
        ws();
        ++i_;  // the colon
        value(ke);
      }
    } else {
      while (i_ < s_.size() && !std::strchr(" \n\t\r,]}:", s_[i_])) ++i_;
    }
    // Noted only after the value has been walked, as its end is not known earlier.
    if (number == target_ && !found) {
      found = true;
      begin = b;
      end = i_;
      // An array element or the root has no key, so its own beginning serves instead.
      key_end = key_end_before == std::string_view::npos ? b : key_end_before;
    }
  }

  std::string_view s_;
  std::size_t target_;
  std::size_t i_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

Error unlocated(Reader& r) { return Error{r.message(), 0, 0}; }

// `root` must be the tree read from `text` and still be alive, since the node is found by address.
// A failure with no node, or with one outside that tree, keeps its message and gets no place.
Error locate(std::string_view text, const Node& root, Reader& r) {
  const Node* at = r.anchor_node();
  if (!at) return unlocated(r);
  std::size_t number = 0;
  if (!number_of(root, at, number)) return unlocated(r);
  Locator loc(text, number);
  loc.run();
  if (!loc.found) return unlocated(r);
  std::size_t p = loc.end;
  switch (r.anchor()) {
    case Anchor::End: p = loc.end; break;
    case Anchor::Begin: p = loc.begin; break;
    // One past the value's first character, where End would be past the whole value.
    case Anchor::Peek: p = loc.begin + 1; break;
    case Anchor::KeyEnd: p = loc.key_end; break;
    case Anchor::AfterValue:
      // Moves on from the value's end over blanks to the character that follows it.
      p = loc.end;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\n' || text[p] == '\t' || text[p] == '\r')) ++p;
      break;
  }
  auto pos = position_of(text, p);
  return Error{r.message(), pos.line, pos.column};
}

}  // namespace detail

}  // namespace tavik::json
