// The test programs of the test build only (VEXA_PRECOMPILE): each of their
// unity batches would otherwise instantiate and compile, with the sanitizers,
// its own copy of nlohmann::json's members, serializer and containers, about a
// third of a batch's object code. Declared extern here (forced into every
// batch with the precompiled headers), they are compiled once, in
// json_instances.cpp.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// iter_impl<json> itself cannot be instantiated whole: its members that take a
// const iterator only compile for iter_impl<const json>.
#define VEXA_JSON_INSTANCES(prefix)                                                          \
  prefix template class nlohmann::basic_json<>;                                              \
  prefix template class nlohmann::detail::serializer<nlohmann::json>;                        \
  prefix template class nlohmann::detail::iter_impl<const nlohmann::json>;                   \
  prefix template class nlohmann::detail::json_ref<nlohmann::json>;                          \
  prefix template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;               \
  prefix template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;      \
  prefix template class std::vector<nlohmann::json>;                                         \
  prefix template class std::map<std::string, nlohmann::json, std::less<>>;

VEXA_JSON_INSTANCES(extern)
