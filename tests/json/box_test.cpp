/*
 * Checks that a Box behaves like the value it holds: when copied, compared and moved, inside
 * variants, and in JSON. Boxed and Plain describe the same union, once with its large alternative
 * boxed and once inline, so running the same input through both shows any difference the box
 * makes. round_trip turns a read into one string, either the JSON written back or the failure
 * text.
 */
#include "json/box.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tavik::json::testing {
namespace {

struct Small {
  std::string text;
  friend bool operator==(const Small&, const Small&) = default;
  static constexpr auto json = record<Small>("Small", field<&Small::text>("text"));
};

struct Large {
  std::string id;
  std::optional<std::uint64_t> bytes;
  std::vector<std::string> lines;
  // Only adds size, for the sizeof check on Boxed and Plain. Neither the comparison nor the JSON
  // description includes it, so it can't affect the other results.
  char padding[512] = {};
  friend bool operator==(const Large& a, const Large& b) {
    return a.id == b.id && a.bytes == b.bytes && a.lines == b.lines;
  }
  static constexpr auto json =
      record<Large>("Large", field<&Large::id>("id"), field<&Large::bytes, Usize>("bytes", optional_default_none),
                    field<&Large::lines>("lines", defaulted, omitted_when_empty));
};

// The same union with its large variant boxed and not.
struct Boxed {
  std::variant<Small, Box<Large>> value;
  friend bool operator==(const Boxed&, const Boxed&) = default;
  static constexpr auto json = internally_tagged<&Boxed::value>(
      "Part", "kind", struct_variant<Small>("small", "Small"), struct_variant<Box<Large>>("large", "Large"));
};
struct Plain {
  std::variant<Small, Large> value;
  static constexpr auto json = internally_tagged<&Plain::value>(
      "Part", "kind", struct_variant<Small>("small", "Small"), struct_variant<Large>("large", "Large"));
};

struct Wrapped {
  std::variant<Box<Small>, std::string> value;
  static constexpr auto json = externally_tagged<&Wrapped::value>("Wrapped", newtype<Box<Small>>("small"),
                                                                  newtype<std::string>("name"));
};

struct Holder {
  Box<Large> large;
  // Pairs a boxed integer with a codec chosen by the field, so the codec has to reach through both
  // the optional and the box.
  std::optional<Box<std::uint64_t>> count;
  static constexpr auto json = record<Holder>("Holder", field<&Holder::large>("large"),
                                              field<&Holder::count, Usize>("count", optional_default_none));
};

template <class T>
std::string round_trip(std::string_view text) {
  auto r = read_text<T>(text);
  if (!r) return r.error().display();
  return to_text(*r);
}

TEST(Box, HasTheSemanticsOfItsValue) {
  Box<Large> a(Large{.id = "a", .bytes = 3});
  Box<Large> copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_NE(&*copy, &*a);  // a copy of the value, not of the pointer
  copy->lines.push_back("x");
  EXPECT_NE(copy, a);
  EXPECT_TRUE(a->lines.empty());

  a = copy;  // copy assignment keeps the block it holds
  EXPECT_EQ(a, copy);
  a = Large{.id = "b"};
  EXPECT_EQ(a, (Large{.id = "b"}));

  // Remembers the address of the held value, to show that a move passes on the same block instead
  // of making a new value.
  const Large* held = &*a;
  Box<Large> moved = std::move(a);
  EXPECT_EQ(&*moved, held);  // a move hands the block over
  EXPECT_TRUE(a.valueless_after_move());
  EXPECT_NE(a, moved);
  Box<Large> empty = std::move(moved);
  EXPECT_TRUE(moved.valueless_after_move());
  EXPECT_EQ(moved, a);  // both hold nothing
  a = copy;             // a box moved from takes a value again
  EXPECT_EQ(a, copy);
  Box<Large> again = a;
  // A move assignment onto a box that already holds a value; it leaves `a` empty again for the
  // copy below.
  again = std::move(a);
  Box<Large> from_valueless = a;  // copying nothing gives nothing
  EXPECT_TRUE(from_valueless.valueless_after_move());

  static_assert(std::is_nothrow_move_constructible_v<Box<Large>>);
  static_assert(std::is_nothrow_move_assignable_v<Box<Large>>);
  // Plain stores the large alternative inline and so takes more than 512 bytes whichever one is
  // active. Boxed must stay below a quarter of that.
  static_assert(sizeof(Boxed) < sizeof(Plain) / 4);
}

TEST(Box, VariantHelpersSeeTheBoxedValue) {
  Boxed part{Large{.id = "l"}};
  EXPECT_TRUE(holds_unboxed<Large>(part.value));
  EXPECT_FALSE(holds_unboxed<Small>(part.value));
  ASSERT_NE(get_unboxed_if<Large>(&part.value), nullptr);
  get_unboxed_if<Large>(&part.value)->bytes = 9;
  EXPECT_EQ(get_unboxed<Large>(std::as_const(part.value)).bytes, 9u);
  EXPECT_EQ(get_unboxed_if<Small>(&part.value), nullptr);
  // Asking for the alternative that isn't active throws, as std::get does, while the pointer form
  // above returns null.
  EXPECT_THROW((void)get_unboxed<Small>(part.value), std::bad_variant_access);

  // The visitor must be handed a Large, not a Box<Large>: for a box the test would choose the
  // second branch, and p.text would not compile.
  auto id = [](const auto& p) -> std::string {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(p)>, Large>)
      return p.id;
    else
      return p.text;
  };
  EXPECT_EQ(visit_unboxed(id, part.value), "l");
  part.value = Small{"s"};
  EXPECT_EQ(visit_unboxed(id, part.value), "s");
  EXPECT_EQ(get_unboxed<Small>(part.value).text, "s");
}

// A boxed variant reads, writes and fails as the unboxed one does.
TEST(Box, UnionVariantsReadAsTheUnboxedOnes) {
  constexpr std::string_view kInputs[] = {
      R"({"kind":"large","id":"l","bytes":4,"lines":["a","b"]})",
      R"({"kind":"large","id":"l"})",
      R"(["large","l",null])",
      R"({"kind":"small","text":"t"})",
      R"({"kind":"large"})",
      R"({"kind":"large","id":"l","bytes":-1})",
      R"(["large"])",
      R"({"kind":"huge"})",
  };
  for (std::string_view input : kInputs) {
    EXPECT_EQ(round_trip<Boxed>(input), round_trip<Plain>(input)) << input;
    auto v = parse(input);
    ASSERT_TRUE(v);
    auto boxed = read_value<Boxed>(**v);
    auto plain = read_value<Plain>(**v);
    // Stops the test if only one side failed, because the comparison below calls error() on both.
    ASSERT_EQ(boxed.has_value(), plain.has_value()) << input;
    if (!boxed) {
      EXPECT_EQ(boxed.error().display(), plain.error().display()) << input;
    }
  }
  // The tag is not counted, so the array has length 0 against the three fields of Large. The
  // message names the variant and gives no hint of a box.
  EXPECT_EQ(round_trip<Boxed>(R"(["large"])"), "invalid length 0, expected struct variant Part::Large with 3 elements");
  EXPECT_EQ(round_trip<Wrapped>(R"({"small":{"text":"t"}})"), R"({"small":{"text":"t"}})");
  EXPECT_EQ(round_trip<Wrapped>(R"({"small":{"text":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 18");
}

TEST(Box, FieldsReadTheirValueWithTheFieldsCodec) {
  EXPECT_EQ(round_trip<Holder>(R"({"large":{"id":"x"},"count":5})"), R"({"large":{"id":"x"},"count":5})");
  // The field's codec reaches the boxed value: "usize" names it.
  EXPECT_EQ(round_trip<Holder>(R"({"large":{"id":"x"},"count":-5})"),
            "invalid value: integer `-5`, expected usize at line 1 column 30");
  // The failure names the struct inside the box, and column 10 is where the 5 stands.
  EXPECT_EQ(round_trip<Holder>(R"({"large":5})"), "invalid type: integer `5`, expected struct Large at line 1 column 10");

  // Reading into a box moved from fills it afresh.
  Box<Small> box;
  // Leaves `box` without a value, the state the read below has to cope with.
  Box<Small> taken = std::move(box);
  auto v = parse(R"({"text":"again"})");
  ASSERT_TRUE(v);
  // Calls the codec directly, since read_value returns a new object and could not be pointed at an
  // existing, emptied box.
  Reader r(Path::Parsed, ReadOptions{});
  ASSERT_TRUE(Codec<Box<Small>>::read(box, **v, r));
  EXPECT_EQ(box->text, "again");
}

}  // namespace
}  // namespace tavik::json::testing
