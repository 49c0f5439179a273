// Reading a call's arguments into the command's parameter record (see
// dto/params.hpp), by the catalogue's argument list: each member in the
// declared order under its JSON key, through the reader its C++ type names.
// The dispatcher does this once per call, before the handler runs, so a
// handler only ever sees a record that decoded.
//
// A fault is the text the call is rejected with: "invalid args `KEY` for
// command `NAME`: " and the first fault in declared order ("missing required
// key KEY", "duplicate field `KEY`", the strict reader's "invalid type: ...",
// a payload decoder's message). A root that is not an object holds no keys.
//
// Everything here is pure and thread-safe; ParamsCodec values are immutable
// static data.
#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/dto/codec.hpp"
#include "app/ipc/catalogue.hpp"
#include "support/json_decode.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace quillmar::app::ipc {

// How one C++ member type is read from the wire and which declared wire
// types it stands for.
template <class T>
struct ArgType {
  // A payload type: a record or an enumeration with its own decoder.
  static qm::json::Decoded<T> decode(qm::json::Value v) { return dto::decode<T>(v); }
  static bool fits(const TypeSpec& t) noexcept {
    return t.kind == ValueKind::Payload && !t.list && !t.nullable;
  }
};

template <>
struct ArgType<std::string> {
  static qm::json::Decoded<std::string> decode(qm::json::Value v) {
    return qm::json::decode_string(v);
  }
  static bool fits(const TypeSpec& t) noexcept {
    return t.kind == ValueKind::Text && !t.list && !t.nullable;
  }
};

template <>
struct ArgType<bool> {
  static qm::json::Decoded<bool> decode(qm::json::Value v) { return qm::json::decode_bool(v); }
  static bool fits(const TypeSpec& t) noexcept {
    return t.kind == ValueKind::Flag && !t.list && !t.nullable;
  }
};

template <class T>
struct ArgType<std::vector<T>> {
  static qm::json::Decoded<std::vector<T>> decode(qm::json::Value v) {
    return qm::json::decode_seq(v, &ArgType<T>::decode);
  }
  static bool fits(const TypeSpec& t) noexcept {
    TypeSpec element = t;
    element.list = false;
    return t.list && !t.nullable && ArgType<T>::fits(element);
  }
};

template <class T>
struct ArgType<std::optional<T>> {
  static qm::json::Decoded<std::optional<T>> decode(qm::json::Value v) {
    return qm::json::decode_nullable(v, &ArgType<T>::decode);
  }
  static bool fits(const TypeSpec& t) noexcept {
    TypeSpec inner = t;
    inner.nullable = false;
    return t.nullable && ArgType<T>::fits(inner);
  }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

namespace detail {

std::string arg_fault(const CommandSpec& spec, std::string_view key, std::string_view fault);

// The member under `key` of `root`: absent, null (for optional ones), or
// present; a second member of that name is a fault of its own.
struct ArgLookup {
  std::optional<qm::json::Value> value;
  std::optional<qm::json::Value> duplicate_key;
};
ArgLookup lookup_arg(qm::json::Value root, std::string_view key);

// Reads one member; the fault text, or nothing when it decoded.
template <class T>
std::optional<std::string> read_arg(const CommandSpec& spec, const ArgSpec& arg,
                                    qm::json::Value root, T& out) {
  ArgLookup found = lookup_arg(root, arg.key);
  if (found.duplicate_key) {
    return arg_fault(spec, arg.key,
                     qm::json::duplicate_field(*found.duplicate_key, arg.key).message);
  }
  if constexpr (kIsOptional<T>) {
    if (!found.value || found.value->is_null()) return std::nullopt;
  } else {
    if (!found.value)
      return arg_fault(spec, arg.key, "missing required key " + std::string(arg.key));
  }
  auto decoded = ArgType<T>::decode(*found.value);
  if (!decoded) return arg_fault(spec, arg.key, decoded.error().message);
  out = std::move(decoded).value();
  return std::nullopt;
}

}  // namespace detail

// Reads the arguments of a call to `spec` into a P; the fault text, as the
// call's rejection, when one does not fit.
template <class P>
qm::Result<P, std::string> decode_params(const CommandSpec& spec, qm::json::Value root) {
  if (std::tuple_size_v<decltype(P::fields())> != spec.args.size())
    return qm::Unexpected{
        detail::arg_fault(spec, "", "the command's parameter record does not fit it")};
  P params;
  std::optional<std::string> fault;
  std::size_t index = 0;
  std::apply(
      [&](auto... member) {
        // Stops at the first fault: the later arguments are not read.
        ((fault ? void()
                : void(fault = detail::read_arg(spec, spec.args[index++], root, params.*member))),
         ...);
      },
      P::fields());
  if (fault) return qm::Unexpected{std::move(*fault)};
  return params;
}

// Whether P's members stand for `args`, one to one in declared order; the
// first mismatch in words when not.
template <class P>
std::optional<std::string> check_params(std::span<const ArgSpec> args) {
  constexpr std::size_t count = std::tuple_size_v<decltype(P::fields())>;
  if (count != args.size()) {
    return "the parameter record has " + std::to_string(count) + " members for " +
           std::to_string(args.size()) + " arguments";
  }
  std::optional<std::string> fault;
  std::size_t index = 0;
  std::apply(
      [&](auto... member) {
        auto check = [&](auto m) {
          using T = std::remove_cvref_t<decltype(std::declval<P&>().*m)>;
          const ArgSpec& arg = args[index++];
          if (!fault && !ArgType<T>::fits(arg.type))
            fault = "member for `" + std::string(arg.key) + "` has another wire type";
        };
        (check(member), ...);
        (void)check;  // a record without members checks nothing
      },
      P::fields());
  return fault;
}

// A command's parameter record, type-erased for the catalogue.
struct ParamsCodec {
  qm::Result<std::any, std::string> (*decode)(const CommandSpec& spec, qm::json::Value root);
  std::optional<std::string> (*check)(std::span<const ArgSpec> args);
  const std::type_info& (*type)() noexcept;
};

template <class P>
inline constexpr ParamsCodec kParamsCodec{
    [](const CommandSpec& spec, qm::json::Value root) -> qm::Result<std::any, std::string> {
      auto params = decode_params<P>(spec, root);
      if (!params) return qm::Unexpected{std::move(params).error()};
      return std::any(std::move(params).value());
    },
    &check_params<P>,
    []() noexcept -> const std::type_info& { return typeid(P); },
};

// The catalogue's argument list of commands taking a P.
template <class P, std::size_t N>
constexpr ArgList args_of(const ArgSpec (&args)[N]) noexcept {
  return {args, &kParamsCodec<P>};
}
template <class P>
constexpr ArgList args_of() noexcept {
  return {{}, &kParamsCodec<P>};
}

}  // namespace quillmar::app::ipc
