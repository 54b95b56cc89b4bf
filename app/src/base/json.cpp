#include "base/json.hpp"

#include <memory>
#include <new>
#include <type_traits>

#include "base/secret.hpp"
#include "base/secret_json.hpp"

// ---- the reader's types for secret-bearing text ----------------------------------------------
// nlohmann's lexer keeps the token it reads twice: decoded, in a buffer of the JSON type's own
// string type, and as the raw characters, in a std::vector of the input's character type. Both
// grow as a token grows, and neither is wiped when freed. Read as bytes of their own type, and
// with a JSON type whose strings wipe what they free, both buffers come from allocators that
// wipe: the vector's from the std::allocator of that byte type, which the standard lets a
// program define for a type of its own.
namespace ulvo::json::wiping {

enum class Byte : unsigned char {};

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p, n * sizeof(T));
  }
  friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t, double, Allocator>;

}  // namespace ulvo::json::wiping

template <>
struct std::allocator<ulvo::json::wiping::Byte> : ulvo::json::wiping::Allocator<ulvo::json::wiping::Byte> {
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  allocator() noexcept = default;
  template <class U>
  allocator(const std::allocator<U>&) noexcept {}  // NOLINT: rebinding
};

namespace ulvo::json {
namespace {

// The tree's own string of a token: moved out of an ordinary reader's buffer, copied into one
// block of its exact size from a wiping one (whose buffer wipes itself).
std::string tree_text(std::string& s) { return std::move(s); }
std::string tree_text(const wiping::String& s) { return std::string(s.data(), s.size()); }

// Builds the tree event by event, judging depth while reading. A repeated key keeps its last
// value; for a document it is also noted, and the value it replaces is kept aside. Read through
// the JSON type J's lexer; the tree is always a Value.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  using Repeats = std::set<std::pair<const void*, std::string>>;

  // Pass both pointers or neither: key() tests only repeats before it writes to both.
  StrictBuilder(Value& root, Repeats* repeats = nullptr, std::vector<Value>* replaced = nullptr)
      : root_(root), repeats_(repeats), replaced_(replaced) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  // Any text: sax_parse also instantiates the binary readers, which hand over a std::string.
  template <class Text>
  bool number_float(number_float_t n, const Text&) {
    return put(Value(n));
  }
  bool string(string_t& s) { return put(Value(tree_text(s))); }
  bool binary(binary_t&) { return stop(JsonError::Syntax, "binary value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Value& obj = *stack_.back();
    const std::string k(name.data(), name.size());
    auto it = obj.find(k);
    if (it == obj.end()) {
      slot_ = &obj[k];
      return true;
    }
    // The slot is overwritten in place by the value that follows.
    if (repeats_) {
      repeats_->emplace(obj.get_ptr<const Value::object_t*>(), k);
      replaced_->push_back(std::move(*it));
    }
    slot_ = &*it;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!error_) error_ = JsonError{JsonError::Syntax, "not valid JSON"};
    return false;
  }

  const std::optional<JsonError>& error() const { return error_; }

 private:
  bool stop(JsonError::Kind k, const char* what) {
    error_ = JsonError{k, what};
    return false;
  }

  // Stores a finished value or a just opened container and returns where it now lives. A pointer
  // into an array stays valid while that child is open, since the array gains no element until the
  // child closes.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& v) {
    // Tested before pushing: with 127 containers open the 128th is refused, while a plain value
    // inside the 127th still passes.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return stop(JsonError::TooDeep, "nested too deeply");
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // slot_ needs no restoring, because the enclosing object's next event is either a new key, which
  // sets it, or its end.
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  Repeats* repeats_;
  std::vector<Value>* replaced_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::optional<JsonError> error_;
};

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;


// Runs before the parser, which would silently skip a byte-order mark.
std::optional<JsonError> refuse_outright(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return JsonError{JsonError::ByteOrderMark, "byte-order mark"};
  // The parser takes a NUL for the end of the input and would ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos) return JsonError{JsonError::Nul, "NUL byte"};
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return JsonError{JsonError::Empty, "empty input"};
  return std::nullopt;
}

template <class J>
std::optional<JsonError> run(std::string_view text, StrictBuilder<J>& b) {
  if (auto e = refuse_outright(text)) return e;
  bool ok = false;
  try {
    if constexpr (std::is_same_v<J, wiping::Json>) {
      const auto* first = reinterpret_cast<const wiping::Byte*>(text.data());
      ok = J::sax_parse(first, first + text.size(), &b, nlohmann::json::input_format_t::json, true);
    } else {
      ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return std::nullopt;
  if (b.error()) return b.error();
  return JsonError{JsonError::Syntax, "not valid JSON"};
}

// Reads text into root; a reader of secret-bearing text wipes what it read before a fault.
template <class J>
std::optional<JsonError> read_into(std::string_view text, Value& root, typename StrictBuilder<J>::Repeats* repeats,
                                   std::vector<Value>* replaced) {
  StrictBuilder<J> b(root, repeats, replaced);
  auto e = run(text, b);
  if (e && std::is_same_v<J, wiping::Json>) {
    wipe_strings(root);
    if (replaced)
      for (Value& v : *replaced) wipe_strings(v);
  }
  return e;
}

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) {
  Value root;
  if (auto e = read_into<Value>(text, root, nullptr, nullptr)) return std::unexpected(std::move(*e));
  return root;
}

std::expected<Value, JsonError> parse_secret(std::string_view text) {
  Value root;
  if (auto e = read_into<wiping::Json>(text, root, nullptr, nullptr)) return std::unexpected(std::move(*e));
  return root;
}

std::expected<Document, JsonError> read_document(std::string_view text) {
  Document doc;
  if (auto e = read_into<Value>(text, doc.root_, &doc.repeats_, &doc.replaced_)) return std::unexpected(std::move(*e));
  return doc;
}

std::expected<Document, JsonError> read_secret_document(std::string_view text) {
  Document doc;
  if (auto e = read_into<wiping::Json>(text, doc.root_, &doc.repeats_, &doc.replaced_))
    return std::unexpected(std::move(*e));
  return doc;
}

void Document::wipe_strings() {
  ulvo::wipe_strings(root_);
  for (Value& v : replaced_) ulvo::wipe_strings(v);
}

bool Document::repeated(const Value& object, std::string_view key) const {
  if (repeats_.empty() || !object.is_object()) return false;
  return repeats_.contains({object.get_ptr<const Value::object_t*>(), std::string(key)});
}

std::optional<std::string> Document::first_repeat(const Value& object) const {
  if (repeats_.empty() || !object.is_object()) return std::nullopt;
  const void* at = object.get_ptr<const Value::object_t*>();
  // The set sorts by address, then key, so the empty string lands on this object's smallest
  // repeated key, or on another object's entry when it has none.
  auto it = repeats_.lower_bound({at, std::string()});
  if (it == repeats_.end() || it->first != at) return std::nullopt;
  return it->second;
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, kReplace); }
std::string compact(const Record& v) { return v.dump(-1, ' ', false, kReplace); }
std::string pretty(const Value& v) { return v.dump(2, ' ', false, kReplace); }
std::string pretty(const Record& v) { return v.dump(2, ' ', false, kReplace); }

// Recurses through the value, keeping each number's kind: 5 stays unsigned, -5 signed. Kinds
// without a case of their own, null among them, become null.
Record to_record(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      Record r = Record::object();
      for (const auto& [k, e] : v.items()) r[k] = to_record(e);
      return r;
    }
    case Value::value_t::array: {
      Record r = Record::array();
      for (const auto& e : v) r.push_back(to_record(e));
      return r;
    }
    case Value::value_t::string: return v.get_ref<const std::string&>();
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// Only references to the value and document are kept, so both must outlive the Reader.
Reader::Reader(const Value& v, std::string path, RecordForms forms, const Document* doc)
    : v_(v), doc_(doc), path_(std::move(path)), forms_(forms) {}

void Reader::fail(std::string what) {
  if (!error_) error_ = JsonError{JsonError::Shape, std::move(what)};
}

// In the array form the key is ignored and the cursor stays put; the answer is only whether an
// element is left.
bool Reader::has(std::string_view key) const {
  if (v_.is_array()) return next_ < v_.size();
  return member(key) != nullptr;
}

// In the array form each call consumes an element whatever the key: for ["x",7] the calls give
// "x", 7, then null.
const Value* Reader::member(std::string_view key) const {
  if (v_.is_array()) return next_ < v_.size() ? &v_[next_++] : nullptr;
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  return it == v_.end() ? nullptr : &*it;
}

// Null means either absent or refused as a repeat, so callers check ok() before treating it as
// missing.
const Value* Reader::find(std::string_view key) {
  const Value* m = member(key);
  if (m && doc_ && v_.is_object() && doc_->repeated(v_, key)) {
    fail("repeated member " + sub(key));
    return nullptr;
  }
  return m;
}

// With two members read from ["a",1,2] the cursor stands at 2 of 3, so the record fails. An
// earlier error is left as it is.
void Reader::finish() {
  if (ok() && v_.is_array() && next_ < v_.size()) fail("extra element in " + (path_.empty() ? std::string("record") : path_));
}

}  // namespace ulvo::json
