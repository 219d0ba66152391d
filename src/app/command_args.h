// Reading a command's arguments and writing its answer. A command is declared as
// its name, its argument keys in reading order and a function whose parameters
// have the kinds of those keys:
//
//   add_command(table, "connect", keys("host", "username", "password"),
//               [](std::string host, std::string username, std::string password) { ... });
//
// Parameter types give the kinds: std::string a text, std::uint64_t an unsigned
// 64-bit number, std::optional<DetectDeviceResponse> / std::optional<DeployPreseed>
// the optional records (absent or null: no record). A parameter ApplicationHandle&
// takes the shell's handle and reads no key. Keys are read one after another; the
// first that fails ends the call with the shell's argument error, which names
// the key and the command, and the function is not called. The function answers
// a record, a path text or an optional quickstart record (each bare or as a
// Result); the answer is the record's JSON text, an error text is the call's error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/local/application_handle.h"
#include "src/app/command_table.h"
#include "src/app/record_json.h"
#include "src/records.h"
#include "src/result.h"

namespace vexa::desktop::app {

// The argument object of a call from its JSON text; nothing when the text is
// not JSON. A key given twice in an object (the arguments' own or a record's
// inside one) is kept on the side, so that reading the argument it belongs to
// fails with "duplicate field `<key>`" instead of taking the last value.
std::optional<nlohmann::json> parse_command_arguments(std::string_view text);

// "invalid args `<key>` for command `<command>`: <detail>"
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

// The value under `key`, or null when the key is absent; an argument error when
// `args` is no object (every key of such a body fails), when a `required` key
// is absent, or when a key was given twice in it or in its record. A JSON null is handed on: each kind says what null means to it.
Result<const nlohmann::json*> argument_value(const nlohmann::json& args, std::string_view command,
                                             std::string_view key, bool required);

// How one parameter type is read from its key.
template <class T>
struct ArgumentKind;

template <>
struct ArgumentKind<std::string> {
  static Result<std::string> read(const nlohmann::json& value) { return read_text_value(value); }
  static constexpr bool required = true;
};
template <>
struct ArgumentKind<std::uint64_t> {
  static Result<std::uint64_t> read(const nlohmann::json& value) { return read_unsigned_value(value); }
  static constexpr bool required = true;
};
template <>
struct ArgumentKind<std::optional<DetectDeviceResponse>> {
  static Result<std::optional<DetectDeviceResponse>> read(const nlohmann::json& value) {
    return read_device_info(&value);
  }
  static constexpr bool required = false;
};
template <>
struct ArgumentKind<std::optional<DeployPreseed>> {
  static Result<std::optional<DeployPreseed>> read(const nlohmann::json& value) { return read_preseed(&value); }
  static constexpr bool required = false;
};

template <class T>
Result<T> read_argument(const nlohmann::json& args, std::string_view command, std::string_view key) {
  auto value = argument_value(args, command, key, ArgumentKind<T>::required);
  if (!value) return fail(value.error());
  if (*value == nullptr) return T{};  // an optional record whose key is absent
  auto read = ArgumentKind<T>::read(**value);
  if (!read) return fail(argument_error(command, key, read.error()));
  return std::move(*read);
}

template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> keys(K... names) {
  return {std::string_view(names)...};
}

// ---- answers ----

template <class T>
JsonAnswer answer_text(const T& value) {
  return JsonAnswer{to_json_text(value)};
}
template <class T>
CommandValue to_answer(T value) {
  return answer_text(value);
}
template <class T>
CommandValue to_answer(Result<T> value) {
  if (!value) return fail(value.error());
  return answer_text(*value);
}

// ---- the glue ----

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> {
  using Params = std::tuple<P...>;
};

template <class P>
inline constexpr bool is_handle = std::is_same_v<std::remove_cvref_t<P>, ApplicationHandle>;

// One parameter's value while the keys are read.
template <class P, bool Handle = is_handle<P>>
struct Slot {
  std::optional<std::remove_cvref_t<P>> value;
  std::remove_cvref_t<P>&& take(ApplicationHandle&) { return std::move(*value); }
};
template <class P>
struct Slot<P, true> {
  ApplicationHandle& take(ApplicationHandle& app) { return app; }
};

// Index of the key that parameter I reads: the parameters before it that are not the handle.
template <class Params, std::size_t I>
constexpr std::size_t key_index() {
  return []<std::size_t... J>(std::index_sequence<J...>) {
    return ((is_handle<std::tuple_element_t<J, Params>> ? 0 : 1) + ... + 0);
  }(std::make_index_sequence<I>{});
}

template <class Params>
constexpr std::size_t key_count() {
  return key_index<Params, std::tuple_size_v<Params>>();
}

template <class F, std::size_t N, class... P, std::size_t... I>
CommandValue call_with_arguments(const F& call, const std::string& command, const std::array<std::string_view, N>& names,
                                 const nlohmann::json& args, ApplicationHandle& app, std::tuple<P...>*,
                                 std::index_sequence<I...>) {
  using Params = std::tuple<P...>;
  std::tuple<Slot<P>...> slots;
  std::string error;
  [[maybe_unused]] auto read_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Param = std::tuple_element_t<K, Params>;
    if constexpr (is_handle<Param>) {
      return true;
    } else {
      auto value = read_argument<std::remove_cvref_t<Param>>(args, command, names[key_index<Params, K>()]);
      if (!value) {
        error = value.error();
        return false;
      }
      std::get<K>(slots).value = std::move(*value);
      return true;
    }
  };
  // In key order, stopping at the first key that fails.
  if (!(read_one(std::integral_constant<std::size_t, I>{}) && ...)) return fail(error);
  return to_answer(call(std::get<I>(slots).take(app)...));
}

}  // namespace detail

template <class F, std::size_t N>
CommandHandler command_handler(std::string name, std::array<std::string_view, N> names, F call) {
  using Params = typename detail::Signature<F>::Params;
  static_assert(detail::key_count<Params>() == N, "one key per parameter that is not the application handle");
  return [name = std::move(name), names, call = std::move(call)](const nlohmann::json& args,
                                                                 ApplicationHandle& app) -> CommandValue {
    return detail::call_with_arguments(call, name, names, args, app, static_cast<Params*>(nullptr),
                                       std::make_index_sequence<std::tuple_size_v<Params>>{});
  };
}

// A command that runs on the command pool and answers when its function returns.
template <class F, std::size_t N>
void add_command(CommandTable& table, std::string name, std::array<std::string_view, N> names, F call) {
  table.add(name, command_handler(name, names, std::move(call)));
}

// A run that excludes the others (a flash, an upgrade), on the command pool.
template <class F, std::size_t N>
void add_run_command(CommandTable& table, std::string name, std::array<std::string_view, N> names, F call) {
  table.add_run(name, command_handler(name, names, std::move(call)));
}

// A run that excludes the others and whose work runs on the blocking pool (the deploy).
template <class F, std::size_t N>
void add_blocking_run_command(CommandTable& table, std::string name, std::array<std::string_view, N> names,
                              F call) {
  table.add_blocking_run(name, command_handler(name, names, std::move(call)));
}

}  // namespace vexa::desktop::app
