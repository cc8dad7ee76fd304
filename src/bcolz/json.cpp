#include "bcolz/json.h"

#include <stdexcept>

namespace kx::bcolz {

Error::Error(const std::string& path, const std::string& message)
    : std::runtime_error(path + ": " + message), path(path) {}

Json Json::parse(std::string_view, const std::string& origin) {
    throw Error(origin, "JSON reader not built yet");
}
bool Json::as_bool() const { throw std::logic_error("not built yet"); }
int64_t Json::as_int() const { throw std::logic_error("not built yet"); }
double Json::as_double() const { throw std::logic_error("not built yet"); }
const std::string& Json::as_string() const { throw std::logic_error("not built yet"); }
const std::vector<Json>& Json::as_array() const { throw std::logic_error("not built yet"); }
const std::vector<Json::Member>& Json::as_object() const { throw std::logic_error("not built yet"); }
const Json* Json::find(std::string_view) const { return nullptr; }
size_t Json::size() const { return 0; }

}  // namespace kx::bcolz
