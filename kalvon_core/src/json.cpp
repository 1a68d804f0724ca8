// The truth rule for JSON values shared by settings, reports and routes.
#include "kalvon_core/json.hpp"

namespace kalvon_core {

bool true_like(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    // json::empty() is false for every string and binary, so those ask
    // their own content.
    case json::value_t::string:
      return !value.get_ref<const json::string_t&>().empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
  }
  return true;
}

}  // namespace kalvon_core
