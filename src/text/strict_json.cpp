#include "src/text/strict_json.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "src/text/json_text.h"

namespace vexa::desktop {

const JsonShape kJsonBoolean{JsonShape::Kind::boolean, "a boolean"};
const JsonShape kJsonString{JsonShape::Kind::string, "a string"};
const JsonShape kJsonU64{JsonShape::Kind::u64, "u64"};
const JsonShape kJsonF64{JsonShape::Kind::f64, "f64"};

namespace {

using nlohmann::json;

// Walks the text for the parser and remembers how far it has read, so that an
// error found by the shape check can say where it was.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** furthest = nullptr;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

std::string expected_text(const JsonShape& shape) {
  switch (shape.kind) {
    case JsonShape::Kind::list:
      return "a sequence";
    default:
      return shape.name;
  }
}

class ShapeChecker {
 public:
  ShapeChecker(const JsonShape& root, const char* begin, const char** furthest)
      : root_(root), begin_(begin), furthest_(furthest) {}

  // SAX interface.
  bool null() { return scalar(json()); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return number(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return number(json(v)); }
  bool string(std::string& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return failure("binary values are not JSON"); }

  bool start_object(std::size_t) {
    Slot slot = next_slot();
    if (!slot.shape) return push(nullptr, nullptr, false);
    if (slot.shape->kind != JsonShape::Kind::record)
      return failure(invalid_type_text(json::object(), expected_text(*slot.shape)));
    return push(slot.shape, place(slot, json::object()), false);
  }
  bool key(std::string& key) {
    Frame& top = stack_.back();
    if (!top.keys.insert(key).second) return failure(duplicate_field_text(key));
    top.field = nullptr;
    if (top.shape) {
      for (const auto& f : top.shape->fields)
        if (f.key == key) top.field = &f;
    }
    return true;
  }
  bool end_object() {
    Frame& top = stack_.back();
    if (top.shape) {
      for (const auto& f : top.shape->fields)
        if (f.required && !top.keys.count(f.key)) return failure(missing_field_text(f.key));
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Slot slot = next_slot();
    if (!slot.shape) return push(nullptr, nullptr, true);
    if (slot.shape->kind == JsonShape::Kind::list)
      return push(slot.shape, place(slot, json::array()), true);
    if (slot.shape->kind == JsonShape::Kind::record && slot.shape->accepts_array)
      return push(slot.shape, place(slot, json::object()), true);
    return failure(invalid_type_text(json::array(), expected_text(*slot.shape)));
  }
  bool end_array() {
    Frame& top = stack_.back();
    if (top.shape && top.shape->kind == JsonShape::Kind::record) {
      const auto& fields = top.shape->fields;
      if (top.index < top.shape->array_min)
        return failure(invalid_length_text(top.index, top.shape->name + " with " +
                                                          std::to_string(fields.size()) +
                                                          " elements"));
      if (top.index > fields.size())
        return failure(invalid_length_text(top.index, "fewer elements in array"));
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." ->
    // the part after the bracketed tag.
    std::string what = e.what();
    std::size_t tag_end = what.find("] ");
    error_ = tag_end == std::string::npos ? what : what.substr(tag_end + 2);
    return false;
  }

  json take_result() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    const JsonShape* shape;  // null: skipped value (undeclared key)
    json* node;
    bool is_array;
    std::set<std::string> keys;
    const JsonField* field = nullptr;  // object: the field of the current key
    std::size_t index = 0;             // array: elements seen
  };
  // Where the next value goes and what it must look like.
  struct Slot {
    const JsonShape* shape = nullptr;  // null: skip
    const JsonField* field = nullptr;  // null: root or list element
    Frame* parent = nullptr;
  };

  Slot next_slot() {
    if (stack_.empty()) return {&root_, nullptr, nullptr};
    Frame& top = stack_.back();
    if (!top.shape) return {};
    if (!top.is_array) return {top.field ? top.field->shape : nullptr, top.field, &top};
    std::size_t i = top.index++;
    if (top.shape->kind == JsonShape::Kind::list) return {top.shape->element, nullptr, &top};
    if (i < top.shape->fields.size())
      return {top.shape->fields[i].shape, &top.shape->fields[i], &top};
    return {};  // surplus element: reported by the length check
  }

  json* place(const Slot& slot, json value) {
    if (!slot.parent) {
      result_ = std::move(value);
      return &result_;
    }
    json& node = *slot.parent->node;
    if (slot.field) return &(node[slot.field->key] = std::move(value));
    node.push_back(std::move(value));
    return &node.back();
  }

  bool push(const JsonShape* shape, json* node, bool is_array) {
    stack_.push_back(Frame{shape, node, is_array});
    return true;
  }

  // The parser has read one character past a number to see where it ends.
  bool number(json value) {
    lookahead_ = 1;
    bool ok = scalar(std::move(value));
    lookahead_ = 0;
    return ok;
  }

  bool scalar(json value) {
    Slot slot = next_slot();
    if (!slot.shape) return true;
    bool optional = slot.field && !slot.field->required;
    if (value.is_null() && optional) return true;
    using Kind = JsonShape::Kind;
    switch (slot.shape->kind) {
      case Kind::boolean:
        if (!value.is_boolean()) return failure(invalid_type_text(value, slot.shape->name));
        break;
      case Kind::string:
        if (!value.is_string()) return failure(invalid_type_text(value, slot.shape->name));
        break;
      case Kind::u64:
        if (value.is_number_integer() && !value.is_number_unsigned())
          return failure(invalid_value_text(value, slot.shape->name));
        if (!value.is_number_unsigned()) return failure(invalid_type_text(value, slot.shape->name));
        break;
      case Kind::f64:
        if (!value.is_number()) return failure(invalid_type_text(value, slot.shape->name));
        value = value.get<double>();
        break;
      case Kind::u64_or_string:
        if (!value.is_number_unsigned() && !value.is_string())
          return failure("data did not match any variant of untagged enum " + slot.shape->name);
        break;
      case Kind::record:
      case Kind::list:
        return failure(invalid_type_text(value, expected_text(*slot.shape)));
    }
    place(slot, std::move(value));
    return true;
  }

  bool failure(std::string text) {
    std::size_t offset = static_cast<std::size_t>(*furthest_ - begin_) - lookahead_;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = text + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  const JsonShape& root_;
  const char* begin_;
  const char** furthest_;
  std::vector<Frame> stack_;
  json result_;
  std::string error_;
  std::size_t lookahead_ = 0;
};

}  // namespace

Result<nlohmann::json> read_strict_json(std::string_view text, const JsonShape& shape) {
  const char* furthest = text.data();
  TrackingIterator first{text.data(), &furthest};
  TrackingIterator last{text.data() + text.size(), &furthest};
  ShapeChecker checker(shape, text.data(), &furthest);
  if (!json::sax_parse(first, last, &checker, json::input_format_t::json, true))
    return fail(checker.error());
  return checker.take_result();
}

}  // namespace vexa::desktop
