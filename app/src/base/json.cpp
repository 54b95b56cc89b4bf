#include "base/json.hpp"

namespace ulvo::json {
namespace {

// Builds the tree event by event so that duplicates and depth are judged while reading, before
// a large document is ever held twice.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  StrictBuilder(Value& root, ReadMode mode) : root_(root), mode_(mode) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  bool number_float(number_float_t n, const string_t&) { return put(Value(n)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return stop(JsonError::Syntax, "binary value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Value& obj = *stack_.back();
    auto it = obj.find(k);
    if (it != obj.end()) {
      if (mode_ == ReadMode::Record) return stop(JsonError::DuplicateKey, "repeated key");
      // A free value keeps the last of a repeated key: the slot is overwritten in place.
      slot_ = &*it;
      return true;
    }
    slot_ = &obj[k];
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
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return stop(JsonError::TooDeep, "nested too deeply");
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  ReadMode mode_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::optional<JsonError> error_;
};

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text, ReadMode mode) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::unexpected(JsonError{JsonError::ByteOrderMark, "byte-order mark"});
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::unexpected(JsonError{JsonError::Empty, "empty input"});

  Value root;
  StrictBuilder b(root, mode);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (b.error()) return std::unexpected(*b.error());
    return std::unexpected(JsonError{JsonError::Syntax, "not valid JSON"});
  }
  return root;
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, kReplace); }
std::string compact(const Record& v) { return v.dump(-1, ' ', false, kReplace); }
std::string pretty(const Value& v) { return v.dump(2, ' ', false, kReplace); }
std::string pretty(const Record& v) { return v.dump(2, ' ', false, kReplace); }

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

Reader::Reader(const Value& v, std::string path, RecordForms forms)
    : v_(v), path_(std::move(path)), forms_(forms) {}

void Reader::fail(std::string what) {
  if (!error_) error_ = JsonError{JsonError::Shape, std::move(what)};
}

bool Reader::has(std::string_view key) const {
  if (v_.is_array()) return next_ < v_.size();
  return member(key) != nullptr;
}

const Value* Reader::member(std::string_view key) const {
  if (v_.is_array()) return next_ < v_.size() ? &v_[next_++] : nullptr;
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  return it == v_.end() ? nullptr : &*it;
}

void Reader::finish() {
  if (ok() && v_.is_array() && next_ < v_.size()) fail("extra element in " + (path_.empty() ? std::string("record") : path_));
}

}  // namespace ulvo::json
