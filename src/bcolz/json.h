// A small JSON reader for the metadata files of bcolz tables (__rootdirs__,
// __attrs__, meta/sizes, meta/storage). It accepts what Python's json.loads
// accepts, including the bare NaN / Infinity / -Infinity tokens, and keeps object
// members in file order.
#pragma once

#include "bcolz/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::bcolz {

class Json {
  public:
    enum class Type { Null, Bool, Int, Double, String, Array, Object };
    using Member = std::pair<std::string, Json>;

    Json() = default; // null

    // Parses a whole document; on a syntax error throws Error(origin, "invalid JSON ...").
    static Json parse(std::string_view text, const std::string &origin);

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_int() const { return type_ == Type::Int; }       // an integer that fits int64
    bool is_double() const { return type_ == Type::Double; } // any other number
    bool is_number() const { return is_int() || is_double(); }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }

    // Each accessor throws std::logic_error when the value is of another type.
    bool as_bool() const;
    int64_t as_int() const;
    double as_double() const;             // ints too
    const std::string &as_string() const; // UTF-8
    const std::vector<Json> &as_array() const;
    const std::vector<Member> &as_object() const; // in file order; a repeated key keeps
                                                  // its first place and its last value

    // Object member lookup: nullptr when this is not an object or has no such key.
    const Json *find(std::string_view key) const;
    size_t size() const; // elements of an array, members of an object, else 0

  private:
    friend class JsonParser;
    Type type_ = Type::Null;
    bool b_ = false;
    int64_t i_ = 0;
    double d_ = 0;
    std::string s_;
    std::vector<Json> a_;
    std::vector<Member> o_;
    std::vector<uint32_t> index_; // member positions sorted by key, for find()
};

} // namespace kx::bcolz
