// The one strict JSON reader every answer of the service and every file we read goes through,
// a small record decoder on top of it, and the writers.
//
// The text must be one JSON value with only blanks, tabs, line feeds and carriage returns around
// it: a byte-order mark, a NUL byte anywhere, anything after the value, empty input and nesting
// of 128 levels or more are refused. A repeated key keeps its last value; read as a Document the
// reader also remembers where keys repeated, and a record refuses a repeat among its own members
// (never one inside a member it skips, nor inside a free value it holds). Numbers keep their
// kind (unsigned, signed, float). Errors never quote the input.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulvo::json {

using Value = nlohmann::json;           // free values: keys in byte order
using Record = nlohmann::ordered_json;  // records with a writer of their own: keys in field order

inline constexpr int kMaxDepth = 127;  // arrays/objects nested 128 deep are refused

// What went wrong, never the input itself.
struct JsonError {
  enum Kind { Syntax, ByteOrderMark, Nul, Empty, TooDeep, Shape };
  Kind kind = Syntax;
  std::string what;  // a short fixed text, or a member path for Shape ("repeated member id")
};

// A free value: a repeated key keeps its last value.
std::expected<Value, JsonError> parse(std::string_view text);
inline std::expected<Value, JsonError> parse_free(std::string_view text) { return parse(text); }

// A text read for its records: the value as parse() gives it, and the keys that repeated in each
// of its objects. Not copyable: the repeats are known by the address of the objects they are in.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& value() const { return root_; }
  // Whether `key` stood more than once in `object`, an object of this document.
  bool repeated(const Value& object, std::string_view key) const;
  // A key that stood more than once in `object`, if any.
  std::optional<std::string> first_repeat(const Value& object) const;
  // Wipes every string value the document holds, those a repeated key replaced too.
  void wipe_strings();

 private:
  friend std::expected<Document, JsonError> read_document(std::string_view text);
  friend std::expected<Document, JsonError> read_secret_document(std::string_view text);
  Value root_;
  // The values a repeated key replaced: kept, so that no object's address is handed out twice.
  std::vector<Value> replaced_;
  std::set<std::pair<const void*, std::string>> repeats_;
};

std::expected<Document, JsonError> read_document(std::string_view text);

// The same reading for text that holds a secret (a token, a password): the reader's own buffers
// wipe what they free, and every string of the tree it gives sits in one block of its exact
// size, so that wiping the tree's strings (wipe_strings in base/secret_json.hpp, or the
// document's) leaves no copy in freed memory. Wiping them is the caller's part.
std::expected<Value, JsonError> parse_secret(std::string_view text);
std::expected<Document, JsonError> read_secret_document(std::string_view text);

// ---- writers -------------------------------------------------------------------------------
// Invalid UTF-8 in a text we write becomes U+FFFD instead of throwing.
std::string compact(const Value& v);
std::string compact(const Record& v);
std::string pretty(const Value& v);   // two-space indent, for the data folder's files
std::string pretty(const Record& v);

// A record's field order kept through a conversion to a free value is lost, so writers that
// feed both forms use this to turn a free value into a Record with keys in byte order.
Record to_record(const Value& v);

// JSON text ready for the page: a command answer or an event payload.
struct JsonText {
  std::string text = "null";
  JsonText() = default;
  JsonText(const Value& v) : text(compact(v)) {}    // NOLINT: implicit on purpose
  JsonText(const Record& v) : text(compact(v)) {}   // NOLINT
  static JsonText raw(std::string already_json) {
    JsonText t;
    t.text = std::move(already_json);
    return t;
  }
  static JsonText null() { return {}; }
  bool operator==(const JsonText&) const = default;
};

// ---- record decoding -----------------------------------------------------------------------
// A record type opts in with a free function found by lookup:
//   void read_record(ulvo::json::Reader& r, Me& out) {
//     r.required("id", out.id);
//     r.optional("email", out.email);     // absent or null -> nullopt
//     r.defaulted("role", out.role, std::string("user"));
//   }
// and is read with decode<Me>(value). Unknown keys are skipped; the first problem is kept.
class Reader;

// The forms a record may take. Answers of the service also accept a record written as a JSON
// array of its members' values in declared order: a missing trailing element takes the member's
// default (a required or optional member must be there, null allowed for optional), an extra
// element fails.
enum class RecordForms { Object, ObjectOrArray };

template <class T>
concept RecordType = requires(Reader& r, T& t) { read_record(r, t); };

class Reader {
 public:
  // Over a value built in memory (it has no repeated keys), or over a document read from text.
  explicit Reader(const Value& v, std::string path = {}, RecordForms forms = RecordForms::Object,
                  const Document* doc = nullptr);
  explicit Reader(const Document& doc, RecordForms forms = RecordForms::Object)
      : Reader(doc.value(), {}, forms, &doc) {}

  bool ok() const { return !error_; }
  const std::optional<JsonError>& error() const { return error_; }
  void fail(std::string what);
  const Value& value() const { return v_; }
  bool has(std::string_view key) const;

  template <class T>
  void required(std::string_view key, T& out) {
    if (!ok()) return;
    const Value* m = find(key);
    if (!ok()) return;
    if (!m) return fail("missing member " + sub(key));
    read_value(*m, out, sub(key));
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (!ok()) return;
    const Value* m = find(key);
    if (!ok()) return;
    if (!m && v_.is_array()) return fail("missing element " + sub(key));
    if (!m || m->is_null()) {
      out.reset();
      return;
    }
    T t{};
    read_value(*m, t, sub(key));
    if (ok()) out = std::move(t);
  }

  template <class T, class D>
  void defaulted(std::string_view key, T& out, D&& dflt) {
    if (!ok()) return;
    const Value* m = find(key);
    if (!ok()) return;
    if (!m) {
      out = std::forward<D>(dflt);
      return;
    }
    read_value(*m, out, sub(key));
  }

  // Reads one value of the supported kinds into out, recording a type error at path.
  template <class T>
  void read_value(const Value& v, T& out, const std::string& path);

 private:
  // In the array form, each member read takes the next element.
  const Value* member(std::string_view key) const;
  // member(), and a member whose key repeated fails the record.
  const Value* find(std::string_view key);
  // After read_record: an array form must not hold elements no member took.
  void finish();
  std::string sub(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }
  void type_error(const std::string& path, const char* want) { fail("member " + path + " is not " + want); }

  const Value& v_;
  const Document* doc_ = nullptr;
  std::string path_;
  std::optional<JsonError> error_;
  RecordForms forms_ = RecordForms::Object;
  mutable std::size_t next_ = 0;  // the array form's next element
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void Reader::read_value(const Value& v, T& out, const std::string& path) {
  if (!ok()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return type_error(path, "a string");
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return type_error(path, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return type_error(path, "a number");
    out = v.get<T>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (!v.is_number_unsigned()) return type_error(path, "an unsigned whole number");
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return type_error(path, "in range");
    out = static_cast<T>(n);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (!v.is_number_integer()) return type_error(path, "a whole number");
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return type_error(path, "in range");
      out = static_cast<T>(n);
    } else {
      auto n = v.get<std::int64_t>();
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return type_error(path, "in range");
      out = static_cast<T>(n);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type t{};
      read_value(v, t, path);
      if (ok()) out = std::move(t);
    }
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return type_error(path, "a list");
    out.clear();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      typename T::value_type t{};
      read_value(e, t, path + "[" + std::to_string(i++) + "]");
      if (!ok()) return;
      out.push_back(std::move(t));
    }
  } else if constexpr (RecordType<T>) {
    if (!v.is_object() && !(forms_ == RecordForms::ObjectOrArray && v.is_array()))
      return type_error(path, "an object");
    Reader inner(v, path, forms_, doc_);
    // A key given twice at the record's own level fails it, known or not; what a skipped
    // member holds is never judged.
    if (doc_ && v.is_object()) {
      if (auto key = doc_->first_repeat(v)) return fail("repeated member " + inner.sub(*key));
    }
    read_record(inner, out);
    inner.finish();
    if (!inner.ok()) error_ = inner.error();
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

// Decodes a whole value (built in memory, or one read as a document) into T.
template <class T>
std::expected<T, JsonError> decode(const Value& v, RecordForms forms = RecordForms::Object,
                                   const Document* doc = nullptr) {
  Reader r(v, {}, forms, doc);
  T out{};
  r.read_value(v, out, "");
  if (!r.ok()) return std::unexpected(*r.error());
  return out;
}
template <class T>
std::expected<T, JsonError> decode(const Document& doc, RecordForms forms = RecordForms::Object) {
  return decode<T>(doc.value(), forms, &doc);
}

// Reads text strictly and decodes it into T.
template <class T>
std::expected<T, JsonError> read(std::string_view text, RecordForms forms = RecordForms::Object) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  return decode<T>(*doc, forms);
}

// read() for text that holds a secret: the document is wiped before it goes. The record's own
// copies of its texts are the caller's to wipe (Secret::take).
template <class T>
std::expected<T, JsonError> read_secret(std::string_view text, RecordForms forms = RecordForms::Object) {
  auto doc = read_secret_document(text);
  if (!doc) return std::unexpected(doc.error());
  auto out = decode<T>(*doc, forms);
  doc->wipe_strings();
  return out;
}

}  // namespace ulvo::json
