#include "util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace util {

std::string uuid_v4() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

std::string uuid_v4_simple() {
    std::string s = uuid_v4();
    std::erase(s, '-');
    return s;
}

}  // namespace util
