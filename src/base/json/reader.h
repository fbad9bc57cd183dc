// The pull readers behind every record: one over JSON text, one over values
// already parsed (buffered content of tagged and flattened records, or a
// generic value). Codecs are written once against Reader; the three modes
// differ only in positions, surplus-element texts and integer variant tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace cov::json::detail {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One scalar token. A string view stays valid until the next reader call.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, U64, I64, Double, String } type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
};

enum class Mode : std::uint8_t {
  Text,      // positions, "trailing characters" for surplus elements, string tags
  Buffered,  // "N elements in sequence", integer variant tags, {} as unit
  Generic,   // "fewer elements in array", string tags only
};

// The state of one read operation, shared by the readers it creates.
struct Context {
  Error error;
  std::vector<PathStep> reversed_path;  // innermost first
  Error take();
};

class Reader {
 public:
  Reader(Context& ctx, Mode mode) : ctx_(ctx), mode_(mode) {}
  virtual ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Mode mode() const { return mode_; }
  Context& context() { return ctx_; }

  // The kind of the next value; nothing is consumed.
  virtual bool peek(Kind& kind) = 0;
  // Consumes the scalar at point (peek said it is one).
  virtual bool scalar(Scalar& out) = 0;

  virtual bool begin_object() = 0;
  // has = false at the end of the object (which stays for end_object).
  virtual bool next_key(bool& has, std::string_view& key) = 0;
  // Between a key and its value.
  virtual bool begin_value() = 0;
  // ok: the body succeeded; the closing brace is consumed. !ok: the error
  // stays; a text reader gives it the position reached, as the parse would.
  virtual bool end_object(bool ok) = 0;
  virtual bool begin_array() = 0;
  virtual bool next_element(bool& has) = 0;
  // ok: a surplus element fails ("trailing characters" or "invalid length").
  virtual bool end_array(bool ok) = 0;
  // Skips the value at point.
  virtual bool skip() = 0;
  // The value at point in full: objects sorted (generic value) or in text
  // order with repeats (buffered content).
  bool take(Value& out, bool sorted);

  // Object form of an externally tagged enumeration: {"name": value}. The
  // text reader reads the name as a value (not as a key).
  virtual bool begin_enum_object() = 0;
  virtual bool end_enum_object(bool ok) = 0;
  // The node at point when this reads parsed values; null for text.
  virtual const Value* node() const { return nullptr; }

  // Failures. All return false.
  // At point: the text reader gives the position reached (last byte read).
  bool fail_here(std::string description);
  // At the next byte (text reader only; others have no positions).
  virtual bool fail_peek(std::string description);
  // No position yet; the enclosing text container supplies one.
  bool fail(std::string description);
  bool invalid_type(std::string_view found, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  // The value at point has the wrong kind: a scalar is consumed and shown,
  // an array or object is shown as "sequence" / "map" without reading it.
  bool wrong_kind(Kind kind, std::string_view expected);

  // Path of a failure, recorded by the text reader while unwinding.
  virtual void note_key(std::string_view) {}
  virtual void note_index(std::size_t) {}
  virtual void note_variant(std::string_view) {}

 protected:
  virtual void position_here(Error&) {}
  Context& ctx_;
  Mode mode_;
};

class TextReader final : public Reader {
 public:
  TextReader(Context& ctx, std::string_view text, const ReadOptions& options, bool record_path);

  bool peek(Kind& kind) override;
  bool scalar(Scalar& out) override;
  bool begin_object() override;
  bool next_key(bool& has, std::string_view& key) override;
  bool begin_value() override;
  bool end_object(bool ok) override;
  bool begin_array() override;
  bool next_element(bool& has) override;
  bool end_array(bool ok) override;
  bool skip() override;
  bool begin_enum_object() override;
  bool end_enum_object(bool ok) override;
  bool fail_peek(std::string description) override;
  void note_key(std::string_view key) override;
  void note_index(std::size_t index) override;
  void note_variant(std::string_view name) override;

  // What may follow the value, per the options.
  bool finish();

 protected:
  void position_here(Error& e) override;

 private:
  void skip_ws();
  bool at_end() const { return p_ == end_; }
  void locate(Error& e, std::size_t index) const;
  bool error_at(std::size_t index, const char* description);
  bool err_here(const char* d) { return error_at(index(), d); }
  bool err_peek(const char* d) { return error_at(peek_index(), d); }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t peek_index() const { return p_ == end_ ? index() : index() + 1; }
  bool enter();
  void leave() { ++remaining_depth_; }
  bool ident(const char* rest);
  bool number(Scalar& out, bool positive);
  bool string(std::string_view& out, bool key);
  bool escape();
  bool hex4(std::uint32_t& out);
  bool ignore_string();
  bool ignore_number();

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_;
  bool ignore_trailing_;
  bool record_path_;
  std::vector<char> first_;  // per open container: no member read yet
  std::string scratch_;
  std::deque<std::string> keys_;  // keys that needed unescaping, stable
};

class TreeReader final : public Reader {
 public:
  TreeReader(Context& ctx, Mode mode, const Value& root) : Reader(ctx, mode), cur_(&root) {}

  bool peek(Kind& kind) override;
  bool scalar(Scalar& out) override;
  bool begin_object() override;
  bool next_key(bool& has, std::string_view& key) override;
  bool begin_value() override;
  bool end_object(bool ok) override;
  bool begin_array() override;
  bool next_element(bool& has) override;
  bool end_array(bool ok) override;
  bool skip() override { return true; }
  bool begin_enum_object() override;
  bool end_enum_object(bool ok) override;
  const Value* node() const override { return cur_; }

 private:
  struct Frame {
    const Value* node;
    std::size_t next;
  };
  const Value* cur_;
  std::vector<Frame> stack_;
  // Inside {"name": value} of an enumeration: the name is read first.
  const std::string* enum_key_ = nullptr;
  const Value* enum_value_ = nullptr;
};

// Texts shared by the codecs.
std::string found_text(const Scalar& s);
std::string found_text(const Value& v);  // for values already parsed
// "floating point" rendering: plain decimal, ".0" when integral.
std::string float_text(double d);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string quoted_debug(std::string_view s);

// Generic value codec, shared by every mode.
bool read_any(Reader& r, Value& out, bool sorted);

}  // namespace cov::json::detail
