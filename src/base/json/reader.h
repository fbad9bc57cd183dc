// The pull readers behind every record: one over JSON text, one over values
// already parsed (buffered content of tagged and flattened records, or a
// generic value). Codecs are written once against Reader; the three modes
// differ only in positions, surplus-element texts and integer variant tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/scan.h"
#include "base/json/value.h"

namespace cov::json::detail {

class TextReader;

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
  // This reader when it reads text, for the codecs' short paths.
  TextReader* text() { return text_; }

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
  // Zeroes whatever unescaped text the reader keeps for the last string:
  // called by readers of secret fields once they have taken their copy.
  virtual void wipe_scratch() {}

 protected:
  virtual void position_here(Error&) {}
  Context& ctx_;
  Mode mode_;
  TextReader* text_ = nullptr;
};

class TextReader final : public Reader {
 public:
  void wipe_scratch() override {
    scratch_.resize(scratch_.capacity());
    volatile char* p = scratch_.data();
    for (std::size_t i = 0; i < scratch_.size(); ++i) p[i] = 0;
    scratch_.clear();
  }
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

  // The short path of reading a string value, inline: a string at point
  // whose raw bytes are ASCII without escapes is consumed into s. Otherwise
  // false, with nothing consumed (peek and scalar then read it).
  bool plain_string(std::string_view& s) {
    const char* p = after_ws(p_);
    if (p == end_ || *p != '"') return false;
    std::uint64_t high = 0;
    const char* at = find_special(begin_, p + 1, end_, high);
    if (at == end_ || *at != '"' || high != 0) return false;
    s = std::string_view(p + 1, static_cast<std::size_t>(at - p - 1));
    p_ = at + 1;
    return true;
  }
  // The short path of next_key when the key is expected to be `name`
  // (ASCII without bytes that need escapes): the next key when it is
  // exactly that, consumed into key. Otherwise false, nothing consumed.
  bool plain_key(std::string_view name, std::string_view& key) {
    const char* p = after_ws(p_);
    if (!first_) {
      if (p == end_ || *p != ',') return false;
      p = after_ws(p + 1);
    }
    if (p == end_ || *p != '"') return false;
    ++p;
    std::size_t n = name.size();
    if (static_cast<std::size_t>(end_ - p) <= n || p[n] != '"' || !same_bytes(p, name.data(), n)) {
      return false;
    }
    key = std::string_view(p, n);
    p_ = p + n + 1;
    first_ = false;
    return true;
  }
  // next_key at the end of the object, inline: true there (the brace
  // stays), false with nothing consumed elsewhere.
  bool plain_close() {
    const char* p = after_ws(p_);
    if (p == end_ || *p != '}') return false;
    p_ = p;
    return true;
  }
  // begin_value, the colon right at point handled inline.
  bool colon() {
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return begin_value();
  }

 protected:
  void position_here(Error& e) override;

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  const char* after_ws(const char* p) const {
    // Whitespace is at most ' '; most calls stand on a byte above it.
    while (p != end_ && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
    return p;
  }
  void skip_ws() { p_ = after_ws(p_); }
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
  bool string_rest(std::string_view& out, bool key, const char* at, std::uint64_t high);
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
  // The innermost open container has no member read yet. Those around it
  // always have one (the member being read), so one flag is the whole stack.
  bool first_ = false;
  std::string scratch_;
  std::forward_list<std::string> keys_;  // keys that needed unescaping, stable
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

// Generic value codec, shared by every mode.
bool read_any(Reader& r, Value& out, bool sorted);
// out = s; a value read again keeps its string's capacity.
void set_string(Value& out, std::string_view s);

}  // namespace cov::json::detail
